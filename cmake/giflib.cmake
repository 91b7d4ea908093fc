# giflib, a black-box oracle for the tests and fuzzers and a baseline for the benchmarks, looked
# up once for all of them through CMake's own module. giflib::giflib carries GIF::GIF and
# HAVE_GIFLIB when it is found, and nothing otherwise: code that needs it is then built without
# it and says so when it runs.
find_package(GIF)
add_library(giflib::giflib INTERFACE IMPORTED)
if(GIF_FOUND)
  target_link_libraries(giflib::giflib INTERFACE GIF::GIF)
  target_compile_definitions(giflib::giflib INTERFACE HAVE_GIFLIB=1)
else()
  message(STATUS "giflib not found: its oracle checks and baselines are left out")
endif()
