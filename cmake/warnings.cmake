# Warnings for the project's own targets.
function(kogif_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(KOGIF_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
