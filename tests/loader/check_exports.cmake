# Fails unless the dynamic symbols that LIBRARY defines are exactly the loader class's members,
# its virtual table and type information, and the three entry points. Run with -DLIBRARY=path.
set(expected
  "koImageLoader_gif::koImageLoader_gif()"
  "koImageLoader_gif::~koImageLoader_gif()"
  "koImageLoader_gif::read(koFile*, koFileIOMgr*, koImageBase*)"
  "koImageLoader_gif::read(char const*, koFileIOMgr*, koImageBase*)"
  "koImageLoader_gif::write(koFile*, koImageBase const*)"
  "koImageLoader_gif::write(char const*, koImageBase const*)"
  "koImageLoader_gif::setProp(int, float)"
  "koImageLoader_gif::getProp(int) const"
  "koImageLoader_gif::create()"
  "koImageLoader_gif::initialize()"
  "koImageLoader_gif::shutdown()"
  "koImageLoader_gif::checksignature(koFile*)"
  "koImageLoader_gif::readscreen(koFile*)"
  "koImageLoader_gif::readextension(koFile*, int*)"
  "koImageLoader_gif::readgifimage(unsigned char**, int*, int*, int*, unsigned char**, unsigned char**, unsigned char**, koFile*, int)"
  "koImageLoader_gif::initcolors(unsigned char (*) [3], int, int)"
  "koImageLoader_gif::makegamtab()"
  "koImageLoader_gif::rasterize(int, unsigned char*, unsigned char*, int)"
  "koImageLoader_gif::rastertoimg(unsigned char*, unsigned char*, int, int, int)"
  "koImageLoader_gif::readraster(unsigned int, unsigned int, koFile*)"
  "koImageLoader_gif::process(int, unsigned char**)"
  "koImageLoader_gif::GIF87a_Write(koFile*, koImageBase const*, koColorPalette*)"
  "koImageLoader_gif::GIF89a_Write(koFile*, koImageBase const*, koColorPalette*, bool, unsigned char)"
  "vtable for koImageLoader_gif"
  "typeinfo for koImageLoader_gif"
  "typeinfo name for koImageLoader_gif"
  "create_koImageLoader_gif"
  "initialize_koImageLoader_gif"
  "shutdown_koImageLoader_gif")

include(${CMAKE_CURRENT_LIST_DIR}/dynamic_symbols.cmake)
dynamic_symbols(${LIBRARY} --defined-only found)
foreach(symbol IN LISTS found)
  list(FIND expected "${symbol}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "unexpected export: ${symbol}")
  endif()
endforeach()
foreach(symbol IN LISTS expected)
  list(FIND found "${symbol}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing export: ${symbol}")
  endif()
endforeach()
list(LENGTH expected count)
message(STATUS "the ${count} exports of the loader's API, and nothing else")
