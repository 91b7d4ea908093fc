# dynamic_symbols(LIBRARY FILTER OUT): the demangled names of LIBRARY's dynamic symbols that nm
# lists with FILTER (--defined-only, --undefined-only), without their version, into OUT.
function(dynamic_symbols library filter out)
  execute_process(COMMAND nm -D ${filter} -C ${library} OUTPUT_VARIABLE listing
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${library}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-f]* *[A-Za-z] " "" symbol "${line}")
    string(REGEX REPLACE "@.*$" "" symbol "${symbol}")
    if(NOT symbol STREQUAL "")
      list(APPEND names "${symbol}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
