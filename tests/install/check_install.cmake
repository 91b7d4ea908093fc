# Installs the build tree into a fresh prefix, builds a host application against it with
# find_package and runs it. Run with -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DCXX=the
# compiler, and -DSANITIZE=the sanitizers the tree was built with, if any, for the hosts too.
set(host_flags "")
if(SANITIZE)
  set(host_flags "-fsanitize=${SANITIZE} -fno-sanitize-recover=all")
endif()
set(host_cmake_options -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${host_flags}")
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
foreach(file include/vadu2_0V/vadu2_0V.h include/vadu2_0V/divo_vad2_0A/properties.h
        lib/pkgconfig/vadu2_0V.pc
        lib/vadu2_0V/plugins/libdivo_vad2_0A.so lib/cmake/vadu2_0V/vadu2_0VConfig.cmake
        share/doc/vadu2_0V_gif/LICENSE share/doc/vadu2_0V_gif/README.md share/man/man1/kogif.1)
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
                -B ${WORK_DIR}/consumer -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix ${host_cmake_options}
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

# The installed README is the users' one: kogif's commands, no word of CI or benchmarks.
file(READ ${WORK_DIR}/prefix/share/doc/vadu2_0V_gif/README.md users)
foreach(word "kogif decode" "--frames" "gAMA")
  string(FIND "${users}" "${word}" found)
  if(found LESS 0)
    message(FATAL_ERROR "the installed README does not tell users of '${word}'")
  endif()
endforeach()
foreach(word ".ci/run" "peers" "bench" "tests/data")
  string(FIND "${users}" "${word}" found)
  if(NOT found LESS 0)
    message(FATAL_ERROR "the installed README holds the developers' '${word}'")
  endif()
endforeach()

# The documents a user reads say that a read applies gamma.
foreach(file share/man/man1/kogif.1 share/doc/vadu2_0V_gif/README.md)
  file(READ ${WORK_DIR}/prefix/${file} text)
  string(FIND "${text}" "1.5" gamma)
  string(FIND "${text}" "gamma" word)
  if(gamma LESS 0 OR word LESS 0)
    message(FATAL_ERROR "${file} does not tell that a read applies gamma 1.5")
  endif()
endforeach()

# The README's host program, cut from the README, built with CMake and with pkg-config, and run
# on a GIF of the corpus with the private prefix's libraries.
set(prefix ${WORK_DIR}/prefix)
file(READ ${SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "```cpp\n// host.cpp" start)
if(start LESS 0)
  message(FATAL_ERROR "the README has no host program")
endif()
string(SUBSTRING "${readme}" ${start} -1 rest)
string(LENGTH "```cpp\n" fence)
string(SUBSTRING "${rest}" ${fence} -1 rest)
string(FIND "${rest}" "```" stop)
string(SUBSTRING "${rest}" 0 ${stop} program)
file(WRITE ${WORK_DIR}/host.cpp "${program}")

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/readme_host
                -B ${WORK_DIR}/readme_host -DCMAKE_PREFIX_PATH=${prefix} ${host_cmake_options}
                -DHOST_SOURCE=${WORK_DIR}/host.cpp RESULT_VARIABLE status OUTPUT_QUIET)
if(status EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/readme_host RESULT_VARIABLE status)
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the README's host program does not build with CMake")
endif()

set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs vadu2_0V OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
execute_process(COMMAND pkg-config --variable=plugindir vadu2_0V OUTPUT_VARIABLE plugindir
                OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(flags UNIX_COMMAND "${flags} ${host_flags}")
if(status EQUAL 0)
  execute_process(COMMAND ${CXX} ${WORK_DIR}/host.cpp -o ${WORK_DIR}/host-pc ${flags} -ldl
                  "-DPLUGIN_DIR=\"${plugindir}\"" RESULT_VARIABLE status)
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the README's host program does not build with pkg-config")
endif()

set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
foreach(host ${WORK_DIR}/readme_host/host ${WORK_DIR}/host-pc)
  file(REMOVE ${WORK_DIR}/copy.gif)
  execute_process(COMMAND ${host} ${SOURCE_DIR}/tests/data/conformance/wuffs/hat.gif
                  ${WORK_DIR}/copy.gif RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR NOT EXISTS ${WORK_DIR}/copy.gif)
    message(FATAL_ERROR "${host} failed against the installed tree: ${errors}")
  endif()
  if(NOT errors STREQUAL "")
    message(FATAL_ERROR "${host} printed messages although the report is turned off: ${errors}")
  endif()
endforeach()
message(STATUS "installed package builds and runs a host, and the README's host program")
