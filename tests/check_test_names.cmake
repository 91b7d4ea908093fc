# Lists the tests of the build tree and fails on a name that carries a printed parameter (raw
# bytes, addresses, absolute paths) or anything but letters, digits and the separators GoogleTest
# uses. Run with -DBUILD_DIR=... -DCTEST=...
execute_process(COMMAND ${CTEST} --test-dir ${BUILD_DIR} -N OUTPUT_VARIABLE listing
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest -N failed")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^ *Test +#[0-9]+: (.*)$")
    set(name "${CMAKE_MATCH_1}")
    math(EXPR count "${count} + 1")
    if(NOT name MATCHES "^[A-Za-z0-9_./]+$")
      message(SEND_ERROR "unreadable test name: ${name}")
    endif()
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no tests listed")
endif()
message(STATUS "${count} test names checked")
