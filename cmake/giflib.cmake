# giflib, a black-box oracle for the tests and fuzzers and a baseline for the benchmarks, looked
# up once for all of them. When it is found, giflib::giflib carries its header folder, its library
# and HAVE_GIFLIB; code that needs it is built without it otherwise and says so when it runs.
find_path(GIFLIB_INCLUDE_DIR gif_lib.h)
find_library(GIFLIB_LIBRARY gif)
if(GIFLIB_INCLUDE_DIR AND GIFLIB_LIBRARY)
  add_library(giflib::giflib UNKNOWN IMPORTED)
  set_target_properties(giflib::giflib PROPERTIES
    IMPORTED_LOCATION "${GIFLIB_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${GIFLIB_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS HAVE_GIFLIB=1)
  message(STATUS "giflib: ${GIFLIB_LIBRARY}")
else()
  add_library(giflib::giflib INTERFACE IMPORTED)
  message(STATUS "giflib: not found; its oracle checks and baselines are left out")
endif()
