# Installs the build tree into a fresh prefix, builds a host application against it with
# find_package and runs it. Run with -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=...
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
foreach(file include/vadu2_0V/vadu2_0V.h include/vadu2_0V/divo_vad2_0A/properties.h
        lib/pkgconfig/vadu2_0V.pc
        lib/vadu2_0V/plugins/libdivo_vad2_0A.so lib/cmake/vadu2_0V/vadu2_0VConfig.cmake)
  if(NOT EXISTS ${WORK_DIR}/prefix/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# pkg-config's include folder reaches the plug-in's header as the package config's does.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${WORK_DIR}/prefix/lib/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --variable=includedir vadu2_0V OUTPUT_VARIABLE includedir
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT EXISTS ${includedir}/divo_vad2_0A/properties.h)
  message(FATAL_ERROR "pkg-config's include folder does not hold divo_vad2_0A/properties.h")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/consumer
                -B ${WORK_DIR}/consumer -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "find_package(vadu2_0V) failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer RESULT_VARIABLE status
                OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the consumer did not build")
endif()
execute_process(COMMAND ${WORK_DIR}/consumer/consumer RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the consumer failed against the installed plug-in")
endif()
message(STATUS "installed package builds and runs a host")
