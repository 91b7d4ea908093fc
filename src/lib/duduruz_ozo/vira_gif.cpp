#include "vira_gif.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "koAllocRef.h"
#include "koColorPalette.h"
#include "koFile.h"
#include "koImage.h"
#include "koImageProcessor.h"
#include "koNotify.h"
#include "koStatus.h"

// =============================================================================================
// Constants
// =============================================================================================

namespace {

// Property ids of setProp and getProp.
enum PropertyId {
  kColorDepth = 0,
  kDitherer = 1,
  kInterlace = 2,
  kFileType = 3,
  kTransparencyThreshold = 4
};

constexpr int kDefaultColorDepth = 256;
constexpr int kDefaultFileType = 89;
constexpr float kDefaultTransThreshold = 0.502f;
constexpr float kUnknownPropertyValue = -32767.0f;

}  // namespace

// =============================================================================================
// Construction, entry points, properties
// =============================================================================================

// Beyond the settings, every decoding member starts at zero: a corrupt stream's first code after
// a clear reads suffix directly, and an index beyond a short colour table reads the colour maps,
// so no pixel can take its value from memory nobody wrote.
koImageLoader_gif::koImageLoader_gif()
    : gamtab(),
      stacktop(stack),
      prefix(),
      suffix(),
      stack(),
      codesize(0),
      codemask(0),
      mincodesize(0),
      clearcode(0),
      eoicode(0),
      nextcode(0),
      prevcode(-1),
      firstbyte(0),
      hasglobalmap(0),
      globalbits(0),
      globalmap(),
      background(0),
      raster(nullptr),
      imagewidth(0),
      imageheight(0),
      redmap(),
      greenmap(),
      bluemap(),
      ioMgr(nullptr),
      colorDepth(kDefaultColorDepth),
      ditherer(0),
      interlace(0),
      fileType(kDefaultFileType),
      transThreshold(kDefaultTransThreshold) {}

koImageLoader_gif::~koImageLoader_gif() = default;

koImageLoader_gif* koImageLoader_gif::create() {
  // koMemBase's operator new is noexcept: a null from it constructs nothing.
  return new koImageLoader_gif;
}

int koImageLoader_gif::initialize() {
  return initialize_koImageLoader_gif();
}

int koImageLoader_gif::shutdown() {
  return shutdown_koImageLoader_gif();
}

extern "C" {

koImageLoader_gif* create_koImageLoader_gif() {
  return koImageLoader_gif::create();
}

int initialize_koImageLoader_gif() {
  return 1;
}

int shutdown_koImageLoader_gif() {
  return 1;
}

}  // extern "C"

namespace {

// The value truncated toward zero, when that is a 32-bit integer; false for a value that is not
// a number or lies outside that range, so that no undefined conversion happens.
bool truncateToInt(float value, int* truncated) {
  double v = static_cast<double>(value);
  if (!(v > -2147483649.0 && v < 2147483648.0)) return false;
  *truncated = static_cast<int>(v);
  return true;
}

// Color Depth takes 2 to 256 colours, with a fraction below 0.001 forgiven.
bool acceptColorDepth(float value, int* stored) {
  int whole = 0;
  if (!truncateToInt(value, &whole) || whole < 2 || whole > 256) return false;
  if (static_cast<double>(value) - whole >= 0.001) return false;
  *stored = whole;
  return true;
}

// Ditherer and Interlace take any value whose truncation is 0 or 1.
bool acceptFlag(float value, int* stored) {
  int whole = 0;
  if (!truncateToInt(value, &whole) || (whole != 0 && whole != 1)) return false;
  *stored = whole;
  return true;
}

bool acceptFileType(float value, int* stored) {
  int whole = 0;
  if (!truncateToInt(value, &whole) || (whole != 87 && whole != 89)) return false;
  *stored = whole;
  return true;
}

// The threshold is stored as given; a value that is not a number fails both comparisons and is
// refused.
bool acceptThreshold(float value, float* stored) {
  if (!(value >= 0.0f && value <= 1.0f)) return false;
  *stored = value;
  return true;
}

void reportRejectedValue(const char* property) {
  koNotify::print(koNotify::Error, nullptr,
                  "duduruz_ozo::setProp - Unknown Property Value for %s Property.", property);
}

}  // namespace

void koImageLoader_gif::setProp(int id, float value) {
  switch (id) {
    case kColorDepth:
      if (!acceptColorDepth(value, &colorDepth)) reportRejectedValue("Color Depth");
      return;
    case kDitherer:
      if (!acceptFlag(value, &ditherer)) reportRejectedValue("Ditherer");
      return;
    case kInterlace:
      if (!acceptFlag(value, &interlace)) reportRejectedValue("Interlace");
      return;
    case kFileType:
      if (!acceptFileType(value, &fileType)) reportRejectedValue("File Type");
      return;
    case kTransparencyThreshold:
      if (!acceptThreshold(value, &transThreshold)) reportRejectedValue("Transparency Threshold");
      return;
    default:
      koNotify::print(koNotify::Error, nullptr, "duduruz_ozo::setProp - Unknown Property");
      return;
  }
}

float koImageLoader_gif::getProp(int id) const {
  switch (id) {
    case kColorDepth:
      return static_cast<float>(colorDepth);
    case kDitherer:
      return static_cast<float>(ditherer);
    case kInterlace:
      return static_cast<float>(interlace);
    case kFileType:
      return static_cast<float>(fileType);
    case kTransparencyThreshold:
      return transThreshold;
    default:
      koNotify::print(koNotify::Error, nullptr, "duduruz_ozo::getProp - Unknown Property");
      return kUnknownPropertyValue;
  }
}

// =============================================================================================
// Read driver and block parser
// =============================================================================================

koImageBase* koImageLoader_gif::read(const char* filename, koFileIOMgr* mgr, koImageBase* image) {
  koFile file;
  file.open(filename, "rb");
  return read(&file, mgr, image);
}

koImageBase* koImageLoader_gif::read(koFile* /*file*/, koFileIOMgr* /*mgr*/,
                                     koImageBase* /*image*/) {
  koNotify::print(koNotify::Error, nullptr, "duduruz_ozo::read - IO Error (TXTIO_READ_ERR)");
  return nullptr;
}

int koImageLoader_gif::checksignature(koFile* /*file*/) {
  return 1;
}

void koImageLoader_gif::readscreen(koFile* /*file*/) {}

void koImageLoader_gif::readextension(koFile* /*file*/, int* /*transidx*/) {}

// =============================================================================================
// Image descriptor, colour maps, raster
// =============================================================================================

int koImageLoader_gif::readgifimage(unsigned char** /*pixels*/, int* /*pwidth*/, int* /*pheight*/,
                                    int* /*cmapsize*/, unsigned char** /*colorcodesr*/,
                                    unsigned char** /*colorcodesg*/,
                                    unsigned char** /*colorcodesb*/, koFile* /*file*/,
                                    int /*transidx*/) {
  return 1;
}

void koImageLoader_gif::initcolors(unsigned char (* /*colormap*/)[3], int /*ncolors*/,
                                   int /*bgindex*/) {}

void koImageLoader_gif::makegamtab() {}

int koImageLoader_gif::rasterize(int /*interlaced*/, unsigned char* /*rasterdata*/,
                                 unsigned char* /*planes*/, int /*transidx*/) {
  return 1;
}

void koImageLoader_gif::rastertoimg(unsigned char* /*rows*/, unsigned char* /*planes*/,
                                    int /*width*/, int /*height*/, int /*transidx*/) {}

// =============================================================================================
// LZW decoder
// =============================================================================================

int koImageLoader_gif::readraster(unsigned int /*width*/, unsigned int /*height*/,
                                  koFile* /*file*/) {
  return 0;
}

int koImageLoader_gif::process(int /*code*/, unsigned char** /*fill*/) {
  return 1;
}

