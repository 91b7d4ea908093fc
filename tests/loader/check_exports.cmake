# Fails unless the dynamic symbols that LIBRARY defines are the loader class's and the three entry
# points. Run with -DLIBRARY=path.
execute_process(COMMAND nm -D --defined-only -C ${LIBRARY} OUTPUT_VARIABLE listing
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(count 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" symbol "${line}")
  if(symbol MATCHES "^koImageLoader_gif::" OR symbol MATCHES "^(vtable|typeinfo|typeinfo name) for koImageLoader_gif$"
     OR symbol MATCHES "^(create|initialize|shutdown)_koImageLoader_gif$")
    math(EXPR count "${count} + 1")
  else()
    message(FATAL_ERROR "unexpected export: ${symbol}")
  endif()
endforeach()
foreach(required create_koImageLoader_gif initialize_koImageLoader_gif shutdown_koImageLoader_gif
        "koImageLoader_gif::create()" "vtable for koImageLoader_gif")
  string(FIND "${listing}" "${required}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing export: ${required}")
  endif()
endforeach()
message(STATUS "${count} exported symbols, all of them the loader's API")
