# giflib, looked up once for everything that uses it through CMake's own module: kogif walks a
# file's structure with it, and the tests, fuzzers and benchmarks use it as a black-box oracle
# and baseline. The plug-in never links it. Without giflib the build stops here rather than
# leave its checks out.
find_package(GIF REQUIRED)
add_library(giflib::giflib INTERFACE IMPORTED)
target_link_libraries(giflib::giflib INTERFACE GIF::GIF)
