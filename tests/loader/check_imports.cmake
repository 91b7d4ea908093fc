# Fails when LIBRARY takes from the host library HOST anything but the operations the host
# interface offers, and what deriving a loader from koImageLoader and koMemBase brings with it.
# A symbol is the host's when HOST defines it. Run with -DLIBRARY=path -DHOST=path, and with
# -DVPTR_CHECKS=ON for a build under UndefinedBehaviorSanitizer, whose checks of dynamic types
# refer to the type information of every host class the plug-in calls through.
set(allowed
  # Allocation and messages.
  "koAllocRef::malloc(unsigned long, char const*, int)"
  "koAllocRef::free(void*, char const*, int)"
  "koMemBase::operator new(unsigned long)"
  "koMemBase::operator delete(void*, unsigned long)"
  "koImageBase::operator new(unsigned long)"
  "koImageBase::operator delete(void*, unsigned long)"
  "koNotify::print(koNotify::Level, koClassType const*, char const*, ...)"
  # Files: everything else of a file goes through its virtual table.
  "koFile::koFile()"
  "koFile::~koFile()"
  "koFile::open(char const*, char const*)"
  # Images.
  "koImage::koImage()"
  "koImage::~koImage()"
  "koImageBase::setDimensions(int, int)"
  "koImageBase::setDimensions(std::pair<int, int> const&)"
  "koImageBase::getDimensions(int*, int*) const"
  "koImageBase::getDimensions() const"
  "koImageBase::getNumComponents() const"
  # The quantiser and its palette.
  "koImageProcessor::koImageProcessor()"
  "koImageProcessor::~koImageProcessor()"
  "koImageProcessor::setProp(int, float)"
  "koImageProcessor::convert(koImageBase const*, koColorPalette*)"
  "koColorPalette::koColorPalette(int)"
  "koColorPalette::push_back_color(Color const&)"
  "koBase::setName(char const*, bool)"
  # The loader's bases: construction, destruction, inherited virtuals, type information.
  "koMemBase::koMemBase()"
  "koImageLoader::~koImageLoader()"
  "koMemBase::ref() const"
  "koMemBase::unref() const"
  "koMemBase::getRef() const"
  "koMemBase::getSizeRequested() const"
  "koMemBase::getSizeAllocated() const"
  "typeinfo for koImageLoader"
  "vtable for koImageLoader")

include(${CMAKE_CURRENT_LIST_DIR}/dynamic_symbols.cmake)

dynamic_symbols(${LIBRARY} --undefined-only imports)
dynamic_symbols(${HOST} --defined-only host)
set(count 0)
foreach(symbol IN LISTS imports)
  list(FIND host "${symbol}" at)
  if(at EQUAL -1)
    continue()
  endif()
  list(FIND allowed "${symbol}" ok)
  if(VPTR_CHECKS AND symbol MATCHES "^typeinfo for ko[A-Za-z]+$")
    set(ok 0)
  endif()
  if(ok EQUAL -1)
    message(FATAL_ERROR "import outside the host interface: ${symbol}")
  endif()
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no host symbol imported: the listings were not read")
endif()
message(STATUS "${count} host symbols imported, all of them the host interface's")
