#include "vira_gif.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "attributes.h"
#include "divo_vad2_0A/properties.h"
#include "gif_lzw_decoder.h"
#include "gif_lzw_encoder.h"
#include "koAllocRef.h"
#include "koColorPalette.h"
#include "koFile.h"
#include "koImage.h"
#include "koImageProcessor.h"
#include "koNotify.h"
#include "koStatus.h"
#include "row_mapping.h"

// =============================================================================================
// Constants
// =============================================================================================

namespace {

constexpr int kDefaultColorDepth = 256;
constexpr int kDefaultFileType = 89;
constexpr float kDefaultTransThreshold = 0.502f;
constexpr float kUnknownPropertyValue = -32767.0f;

// Stream level: header, logical screen descriptor, block introducers, extensions.
constexpr char kSignature[] = "GIF";
constexpr int kSignatureLength = 3;
constexpr int kHeaderSize = 6;            // "GIF" and three version bytes, not examined
constexpr int kScreenDescriptorSize = 7;  // width, height (2 bytes each), packed, bg, aspect
constexpr int kScreenPackedByte = 4;      // bit 7 global table, bits 0-2 its size
constexpr int kScreenBackgroundByte = 5;
constexpr unsigned char kExtensionIntroducer = 0x21;
constexpr unsigned char kImageSeparator = 0x2C;
constexpr unsigned char kTrailer = 0x3B;
constexpr unsigned char kStreamEnd = 0xFF;  // not a GIF block; ends the loop as the trailer does
constexpr unsigned char kBlockPadding = 0x00;
constexpr unsigned char kGraphicControlLabel = 0xF9;
constexpr int kGcePackedByte = 0;  // bit 0: transparent colour flag
constexpr int kGceTransIndexByte = 3;
constexpr int kTransparentFlag = 0x01;
constexpr int kNoTransparency = -1;
constexpr int kMaxSubBlockSize = 255;

// Image level: descriptor, colour tables, raster.
constexpr int kImageDescriptorSize = 9;  // left, top, width, height (2 bytes each), packed
constexpr int kImageWidthByte = 4;
constexpr int kImageHeightByte = 6;
constexpr int kImagePackedByte = 8;  // bit 7 local table, bit 6 interlace, bits 0-2 size
constexpr int kColorTableFlag = 0x80;
constexpr int kInterlaceFlag = 0x40;
constexpr int kColorTableSizeMask = 0x07;
constexpr int kMaxColors = 256;
constexpr int kBytesPerColor = 3;
// Bytes past the last pixel of the raster and the row copy, more than the decoder's.
constexpr int kRasterSlack = 128;
static_assert(kRasterSlack >= static_cast<int>(duduruz_ozo::kLzwRasterSlack), "decoder's slack");
constexpr int kColorPlanes = 3;
constexpr int kColorAlphaPlanes = 4;
constexpr double kGammaExponent = 1.5;
constexpr double kFullScale = 255.0;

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
      lzw(),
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

koImageLoader* create_koImageLoader_gif() {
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
    case divo_vad2_0A::kColorDepth:
      if (!acceptColorDepth(value, &colorDepth)) reportRejectedValue("Color Depth");
      return;
    case divo_vad2_0A::kDitherer:
      if (!acceptFlag(value, &ditherer)) reportRejectedValue("Ditherer");
      return;
    case divo_vad2_0A::kInterlace:
      if (!acceptFlag(value, &interlace)) reportRejectedValue("Interlace");
      return;
    case divo_vad2_0A::kFileType:
      if (!acceptFileType(value, &fileType)) reportRejectedValue("File Type");
      return;
    case divo_vad2_0A::kTransparencyThreshold:
      if (!acceptThreshold(value, &transThreshold)) reportRejectedValue("Transparency Threshold");
      return;
    default:
      koNotify::print(koNotify::Error, nullptr, "duduruz_ozo::setProp - Unknown Property");
      return;
  }
}

float koImageLoader_gif::getProp(int id) const {
  switch (id) {
    case divo_vad2_0A::kColorDepth:
      return static_cast<float>(colorDepth);
    case divo_vad2_0A::kDitherer:
      return static_cast<float>(ditherer);
    case divo_vad2_0A::kInterlace:
      return static_cast<float>(interlace);
    case divo_vad2_0A::kFileType:
      return static_cast<float>(fileType);
    case divo_vad2_0A::kTransparencyThreshold:
      return transThreshold;
    default:
      koNotify::print(koNotify::Error, nullptr, "duduruz_ozo::getProp - Unknown Property");
      return kUnknownPropertyValue;
  }
}

// =============================================================================================
// Read driver and block parser
// =============================================================================================

namespace {

constexpr const char* kNullFileMessage = "koImageLoader_gif::read - NULL file pointer provided";
constexpr const char* kNotOpenMessage = "koImageLoader_gif::read - Provided file is not open";
constexpr const char* kNoNameMessage =
    "koImageLoader_gif::read - Provided file has no name (or extension)";
constexpr const char* kEmptyMessage = "koImageLoader_gif::read Provided file is empty";
constexpr const char* kBadTypeMessage = "duduruz_ozo::read - IO Error (TXTIO_BAD_FILE_TYPE )";
constexpr const char* kReadErrorMessage = "duduruz_ozo::read - IO Error (TXTIO_READ_ERR)";
constexpr const char* kBadDataMessage = "duduruz_ozo::read - IO Error (TXTIO_BAD_DATA)";
constexpr const char* kNoImageMessage = "koImageLoader_gif::read - Provided file holds no image";
constexpr const char* kOutOfMemoryMessage = "koImageLoader_gif::read - Out of memory";
constexpr const char* kFormatMessage =
    "vira_gif::read: file format doesn't match koImageBase format for %s.";
constexpr const char* kImageReport =
    "duduruz_ozo::read\nImage Info : \n\t  Dimensions : %dx%d\n\t  NumComponents: %d";

// A block from the host allocator, sizes formed in 64 bits; null when it refuses; tagged with
// the caller's line.
unsigned char* allocateBytes(std::uint64_t size, int line);
// Whether the host allocator grants a request of this size now.
bool allocationGranted(std::uint64_t size, int line);
std::uint64_t pixelCount(int width, int height);
// Reads the data sub-blocks that follow a length byte already read, up to and including the
// terminator; at the end of the file it simply stops.
void skipSubBlocks(koFile* file, int length);

// The loader's members that reading one image works on, handed over by the member that calls it.
struct ImageState {
  koImageLoader_gif* loader;
  int& imagewidth;
  int& imageheight;
  int hasglobalmap;
  int globalbits;
  unsigned char (*globalmap)[3];
  signed char background;
};

// An image's descriptor as read, then the colour table that applies to it, *colormap with
// ncolors entries.
struct ImageHead {
  int interlaced;
  bool hasLocalMap;
  int localColors;
  unsigned char localmap[kMaxColors][kBytesPerColor];
  unsigned char (*colormap)[kBytesPerColor];
  int ncolors;
};

// The descriptor of an image whose separator was just read, its size into the loader's members;
// false when it does not come whole.
bool readImageHead(const ImageState& s, koFile* file, ImageHead* head);
// The image's local colour table, read here, or else the global one; false when there is
// neither, since an image needs a colour table.
bool readColorTable(const ImageState& s, koFile* file, ImageHead* head);

// Failures are kept out of the way of the read that succeeds, whose code a small read then
// finds in fewer cache lines.
DUDURUZ_COLD koImageBase* failRead(const char* message) {
  koNotify::print(koNotify::Error, nullptr, "%s", message);
  return nullptr;
}

// Null when the stream ended (trailer, 0xFF or end of file) after at least one image; otherwise
// the message of the failure. takeImage(transidx) takes the image whose separator was just read
// and gives false when that fails.
template <typename TakeImage>
const char* walkBlocks(koImageLoader_gif* loader, koFile* file, TakeImage takeImage) {
  int transidx = kNoTransparency;
  bool taken = false;
  unsigned char ch = 0;
  while (file->read(&ch, 1, -1) != 0) {
    if (ch == kTrailer || ch == kStreamEnd) break;
    if (ch == kBlockPadding) continue;
    if (ch == kExtensionIntroducer) {
      loader->readextension(file, &transidx);
      continue;
    }
    if (ch != kImageSeparator) return kBadDataMessage;
    if (!takeImage(transidx)) return kReadErrorMessage;
    taken = true;
  }
  return taken ? nullptr : kNoImageMessage;
}

// allocateData can report success and still leave less storage than the pixels need, or none;
// that counts as no memory, since no pixel may be written without storage.
bool allocateImageData(koImageBase* image, std::uint64_t required) {
  if (image->allocateData() == 0) return false;
  if (required == 0) return true;
  return image->getData() != nullptr && image->getDataSize() >= required;
}

// An image as its descriptor gives it, with the transparency index in force at its descriptor,
// which decides the result's format.
struct ImageShape {
  int width = 0;
  int height = 0;
  int interlaced = 0;
  int transidx = kNoTransparency;
};

// The bytes of the image's planes, which are those of its pixels in the result.
std::uint64_t planarBytes(const ImageShape& image) {
  return pixelCount(image.width, image.height) *
         static_cast<std::uint64_t>(image.transidx >= 0 ? kColorAlphaPlanes : kColorPlanes);
}

enum class Shaped { kDone, kTypeRefused, kNoStorage };

// Gives the image the decoded image's size and format and storage for its pixels.
Shaped shapeResult(koImageBase* image, const ImageShape& decoded) {
  image->setDimensions(decoded.width, decoded.height);
  const PixelType type(PixelType::RGB, 8, 8, 8, decoded.transidx >= 0 ? 8 : 0);
  if (image->setPixelType(type) != 1) return Shaped::kTypeRefused;
  return allocateImageData(image, planarBytes(decoded)) ? Shaped::kDone : Shaped::kNoStorage;
}

// A new image shaped as the decoded one; null, without a report, when there is no memory.
DUDURUZ_READ_PATH koImageBase* makeOwnResult(const ImageShape& decoded) {
  koImageBase* image = new koImage;
  if (image == nullptr) return nullptr;
  if (shapeResult(image, decoded) == Shaped::kDone) return image;
  delete image;
  return nullptr;
}

// Gives the caller's image, or a new one, the decoded image's size and format and storage for
// its pixels; null after reporting the failure. A new image is deleted on failure, a caller's
// image never is.
DUDURUZ_NOINLINE koImageBase* prepareResult(koFile* file, koImageBase* callerImage,
                                            const ImageShape& decoded) {
  if (callerImage == nullptr) {
    koImageBase* image = makeOwnResult(decoded);
    return image != nullptr ? image : failRead(kOutOfMemoryMessage);
  }
  switch (shapeResult(callerImage, decoded)) {
    case Shaped::kDone:
      return callerImage;
    case Shaped::kTypeRefused:
      koNotify::print(koNotify::Error, nullptr, kFormatMessage, file->getFileName());
      return nullptr;
    case Shaped::kNoStorage:
      break;
  }
  return failRead(kOutOfMemoryMessage);
}

DUDURUZ_READ_PATH void reportImage(const koImageBase* image) {
  int size_x = 0;
  int size_y = 0;
  image->getDimensions(&size_x, &size_y);
  koNotify::print(koNotify::Info, nullptr, kImageReport, size_x, size_y, image->getNumComponents());
}

// The four passes of an interlaced image: every 8th row from 0, every 8th from 4, every 4th from
// 2, every 2nd from 1; together they take each row once, whatever the height.
constexpr int kPasses = 4;
constexpr int kPassFirst[kPasses] = {0, 4, 2, 1};
constexpr int kPassStep[kPasses] = {8, 8, 4, 2};

// A stream row of an interlaced image as its pass and its image row; kPasses and the height for a
// stream row past the last.
struct PassRow {
  int pass;
  int image;
};

PassRow passRowOf(int streamRow, int height) {
  for (int pass = 0; pass < kPasses; ++pass) {
    const int rows = (height - kPassFirst[pass] + kPassStep[pass] - 1) / kPassStep[pass];
    if (streamRow < rows) return {pass, kPassFirst[pass] + kPassStep[pass] * streamRow};
    streamRow -= rows;
  }
  return {kPasses, height};
}

// The stream row after this one.
void nextPassRow(PassRow* row, int height) {
  row->image += kPassStep[row->pass];
  while (row->image >= height && ++row->pass < kPasses) row->image = kPassFirst[row->pass];
}

// The image row of each stream row: the identity, or its row in the passes.
int imageRowOf(int streamRow, int height, int interlaced) {
  return interlaced == 0 ? streamRow : passRowOf(streamRow, height).image;
}

// Image rows in the order the stream delivers them, as visit(streamRow, imageRow).
template <typename Visit>
void forEachStreamRow(int height, int interlaced, Visit visit) {
  for (int streamRow = 0; streamRow < height; ++streamRow) {
    visit(streamRow, imageRowOf(streamRow, height, interlaced));
  }
}

// Host images hold the bottom row of the picture first: image row r is row height - 1 - r in
// memory.
std::size_t memoryRowOf(int imageRow, int height) {
  return static_cast<std::size_t>(height - 1 - imageRow);
}

// Part of an image's code stream as the file gave it, the bytes of its data sub-blocks run
// together. It grows to twice its size at the least, so that holding n bytes copies fewer than n,
// and to no more than its ceiling beyond what a request needs.
class HeldData {
 public:
  explicit HeldData(std::size_t most) : ceiling(most) {}
  HeldData(const HeldData&) = delete;
  HeldData& operator=(const HeldData&) = delete;
  ~HeldData() { KO_FREE(bytes); }

  // Room for this many bytes past the data; false when there is no memory for them.
  bool makeRoom(std::size_t count);
  unsigned char* room() { return bytes + size; }
  // The room's first bytes become part of the data.
  void take(std::size_t count) { size += count; }
  void clear() { size = 0; }
  const unsigned char* data() const { return bytes; }
  std::size_t length() const { return size; }

 private:
  const std::size_t ceiling;
  unsigned char* bytes = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
};

DUDURUZ_READ_PATH bool HeldData::makeRoom(std::size_t count) {
  if (capacity - size >= count) return true;
  const std::size_t needed = size + count;
  std::size_t grown = capacity * 2 < ceiling ? capacity * 2 : ceiling;
  if (grown < needed) grown = needed;
  auto* bigger = static_cast<unsigned char*>(KO_MALLOC(grown));
  if (bigger == nullptr) return false;
  if (size != 0) std::memcpy(bigger, bytes, size);
  KO_FREE(bytes);
  bytes = bigger;
  capacity = grown;
  return true;
}

// A code stream's minimum code size, or none: no data, or a size the decoder does not take.
constexpr int kNoCodeStream = -1;

// The indices a code stream of this minimum code size can give: a root's low byte, or 0 where
// no code reaches.
int indexRange(int minCodeSize) {
  if (minCodeSize == kNoCodeStream || minCodeSize >= 8) return kMaxColors;
  return 1 << minCodeSize;
}

// Rasters of two pages and more go into the result, whose pages the read writes anyway: fresh
// pages of a block of their own cost a first read more than the moves of mapDeferred. A smaller
// one stays out, in part of a page that the code stream's block touches anyway.
constexpr std::uint64_t kRasterInResultMin = std::uint64_t{1} << 13;

// The result's rows, bottom row of the picture first, whose pixels the index raster covers when it
// is decoded into the start of the result itself: 0 when it is small or that leaves too little
// room, the raster then a block of its own. RowMapper::mapDeferred needs them to be at most half
// the rows. A raster too large to be small leaves too little room only in an image of fewer than
// six rows, so that a block of its own is never more than five rows of 65535 indices.
std::size_t rowsUnderRaster(const ImageShape& image) {
  const std::uint64_t count = pixelCount(image.width, image.height);
  if (count < kRasterInResultMin) return 0;
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(image.width) *
                                 (image.transidx >= 0 ? kColorAlphaPlanes : kColorPlanes);
  const std::uint64_t rows = (count + kRasterSlack + rowBytes - 1) / rowBytes;
  return 2 * rows <= static_cast<std::uint64_t>(image.height) ? static_cast<std::size_t>(rows) : 0;
}

// Where an image's indices are decoded: the start of the result when rows lie under the raster
// (rowsUnderRaster), so that the raster of a large image costs no memory beyond the result; else
// the room past a code stream held whole, which saves a block; else a block of its own, freed
// with this.
class RasterPlace {
 public:
  RasterPlace(const ImageShape& image, koImageBase* result, HeldData* held)
      : under(rowsUnderRaster(image)) {
    const std::uint64_t bytes = pixelCount(image.width, image.height) + kRasterSlack;
    if (under != 0) {
      at = result->getData();
    } else if (held != nullptr) {
      if (bytes <= SIZE_MAX && held->makeRoom(static_cast<std::size_t>(bytes))) at = held->room();
    } else {
      own = allocateBytes(bytes, __LINE__);
      at = own;
    }
  }
  RasterPlace(const RasterPlace&) = delete;
  RasterPlace& operator=(const RasterPlace&) = delete;
  ~RasterPlace() { KO_FREE(own); }

  // Null when there is no memory for it.
  unsigned char* indices() const { return at; }
  std::size_t rowsUnder() const { return under; }

 private:
  const std::size_t under;
  unsigned char* own = nullptr;
  unsigned char* at = nullptr;
};

// The loader's gamma-corrected colour of each index.
struct ColorMaps {
  const unsigned char* red;
  const unsigned char* green;
  const unsigned char* blue;
};

// Fills the result from the index raster in stream order, a run of stream rows at a time, while
// they are fresh from the decoder: rows put in place, the bottom row of the picture first in
// memory, every index through the colour maps. When the raster is the start of the result, the
// rows whose pixels lie over it wait until decoding is done (mapDeferred).
class RowMapper {
 public:
  RowMapper(const ImageShape& image, int colors, const ColorMaps& maps, const RasterPlace& raster,
            koImageBase* result)
      : mapping(maps.red, maps.green, maps.blue, image.transidx, colors),
        width(static_cast<std::size_t>(image.width)),
        height(image.height),
        interlaced(image.interlaced),
        rowBytes(width * mapping.pixelBytes()),
        deferred(raster.rowsUnder()),
        indices(raster.indices()),
        data(result->getData()) {}

  // Maps the stream rows up to `rows`, those not mapped yet.
  void mapUpTo(int rows) {
    if (width == 0) return;
    int row = mapped;
    if (interlaced == 0) {
      // Each stream row lies one row below the one before in memory, and the rows over the raster
      // are the last ones.
      const int end =
          rows < height - static_cast<int>(deferred) ? rows : height - static_cast<int>(deferred);
      if (row < end) {
        mapping.mapRows(indices + static_cast<std::size_t>(row) * width, width,
                        static_cast<std::size_t>(end - row),
                        data + memoryRowOf(row, height) * rowBytes,
                        -static_cast<std::ptrdiff_t>(rowBytes));
        row = end;
      }
      if (row < rows) row = rows;
    }
    // Rows left here are an interlaced image's, taken through the passes.
    if (row < rows) row = mapPassRows(row, rows);
    mapped = row;
  }

  // Once every row is decoded, the rows over the raster, in three steps that never write over an
  // index still to be read: their indices to the top slots of the raster, in stream order; from
  // there each to the slot of its memory row, below them; then the rows mapped from the top
  // down, each one's pixels landing above the indices of the rows below it. Row 0's pixels cover
  // its own indices, so it goes through a copy, a piece at a time from its end.
  void mapDeferred() {
    if (deferred != 0) mapRowsOverRaster();
  }

 private:
  // The stream rows from `row` up to `rows` of an interlaced image; rows. A pass's rows lie a
  // pass step apart in memory, so that its rows here go in one call, but for those over the
  // raster, which are its last.
  DUDURUZ_NOINLINE DUDURUZ_READ_PATH int mapPassRows(int row, int rows) {
    // The last image row whose pixels do not lie over the raster.
    const int lastClear = height - 1 - static_cast<int>(deferred);
    for (PassRow at = passRowOf(row, height); row < rows;) {
      const int step = kPassStep[at.pass];
      const int inPass = (height - at.image + step - 1) / step;
      const int run = rows - row < inPass ? rows - row : inPass;
      const int clear = at.image > lastClear ? 0 : (lastClear - at.image) / step + 1;
      if (clear > 0) {
        mapping.mapRows(indices + static_cast<std::size_t>(row) * width, width,
                        static_cast<std::size_t>(run < clear ? run : clear),
                        data + memoryRowOf(at.image, height) * rowBytes,
                        -static_cast<std::ptrdiff_t>(rowBytes) * step);
      }
      row += run;
      at.image += (run - 1) * step;
      nextPassRow(&at, height);
    }
    return row;
  }

  DUDURUZ_NOINLINE void mapRowsOverRaster() {
    unsigned char* const raster = data;
    auto slotAt = [raster, this](std::size_t slot) { return raster + slot * width; };
    const auto rows = static_cast<std::size_t>(height);
    std::size_t slot = rows;
    for (int streamRow = height - 1; streamRow >= 0; --streamRow) {
      if (memoryRowOfStreamRow(streamRow) >= deferred) continue;
      --slot;
      if (slot != static_cast<std::size_t>(streamRow)) {
        std::memmove(slotAt(slot), slotAt(static_cast<std::size_t>(streamRow)), width);
      }
    }
    for (int streamRow = 0; streamRow < height; ++streamRow) {
      const std::size_t memoryRow = memoryRowOfStreamRow(streamRow);
      if (memoryRow >= deferred) continue;
      std::memcpy(slotAt(memoryRow), slotAt(slot++), width);
    }
    for (std::size_t memoryRow = deferred - 1; memoryRow > 0; --memoryRow) {
      mapping.mapRow(slotAt(memoryRow), width, data + memoryRow * rowBytes);
    }
    constexpr std::size_t kPiece = 256;
    unsigned char piece[kPiece];
    for (std::size_t end = width; end > 0;) {
      const std::size_t begin = end > kPiece ? end - kPiece : 0;
      std::memcpy(piece, raster + begin, end - begin);
      mapping.mapRow(piece, end - begin, data + begin * mapping.pixelBytes());
      end = begin;
    }
  }

  std::size_t memoryRowOfStreamRow(int streamRow) const {
    return memoryRowOf(imageRowOf(streamRow, height, interlaced), height);
  }

  const duduruz_ozo::RowMapping mapping;
  const std::size_t width;
  const int height;
  const int interlaced;
  const std::size_t rowBytes;
  const std::size_t deferred;
  const unsigned char* const indices;
  unsigned char* const data;
  int mapped = 0;
};

// One colour map zeroed by sixteen-byte stores written out one after another, with no loop for
// the compiler to turn into a string instruction, whose start-up costs a small read more than
// the stores do.
constexpr std::size_t kMapStore = 16;
template <std::size_t... k>
DUDURUZ_ALWAYS_INLINE void clearColorMap(unsigned char* map, std::index_sequence<k...>) {
  const unsigned char none[kMapStore] = {};
  (std::memcpy(map + k * kMapStore, none, kMapStore), ...);
}

DUDURUZ_READ_PATH void clearColorMaps(unsigned char* red, unsigned char* green,
                                      unsigned char* blue) {
  constexpr auto kStores = std::make_index_sequence<kMaxColors / kMapStore>();
  clearColorMap(red, kStores);
  clearColorMap(green, kStores);
  clearColorMap(blue, kStores);
}

// The data sub-blocks of one image, from the length byte of the first on. Each is read together
// with the length byte of the next, so that the block loop goes on in step once the terminator
// is read; one cut short by the end of the file goes as far as it came and is the last.
class SubBlocks {
 public:
  SubBlocks(koFile* source, int firstLength) : file(source), length(firstLength) {}

  bool done() const { return length == 0; }
  // Sub-blocks appended to held until it holds `upTo` bytes or they end; false when there is no
  // memory for them.
  bool hold(HeldData* held, std::size_t upTo);
  void skipRest() {
    skipSubBlocks(file, length);
    length = 0;
  }

 private:
  koFile* const file;
  int length;  // of the next sub-block
};

DUDURUZ_READ_PATH bool SubBlocks::hold(HeldData* held, std::size_t upTo) {
  while (length != 0 && held->length() < upTo) {
    const int wanted = length + 1;
    if (!held->makeRoom(static_cast<std::size_t>(wanted))) return false;
    unsigned char* at = held->room();
    const int got = file->read(at, wanted, -1);
    const bool whole = got == wanted;
    held->take(static_cast<std::size_t>(whole ? length : got > 0 ? got : 0));
    length = whole ? at[length] : 0;
  }
  return true;
}

// Every image's planar buffer, as readgifimage makes it, is asked of the host allocator and
// given back untouched, so that an image too large for its planes fails the read wherever it
// stands in the stream. A size granted once is not asked again in the read: a stream of many
// large frames then asks once, not once a frame.
class PlaneRequests {
 public:
  bool grant(std::uint64_t bytes) {
    if (bytes <= largest) return true;
    if (!allocationGranted(bytes, __LINE__)) return false;
    largest = bytes;
    return true;
  }
  // A block of this size was granted in another form.
  void granted(std::uint64_t bytes) {
    if (bytes > largest) largest = bytes;
  }

 private:
  std::uint64_t largest = 0;
};

// The decoder and its tables are too large for the stack of a host's thread: the first image a
// read decodes takes room for them from the host allocator, for the rest of the read.
class DecoderRoom {
 public:
  DecoderRoom() = default;
  DecoderRoom(const DecoderRoom&) = delete;
  DecoderRoom& operator=(const DecoderRoom&) = delete;
  ~DecoderRoom() { KO_FREE(bytes); }

  // Null when there is no memory for it.
  void* get() {
    if (bytes == nullptr) bytes = KO_MALLOC(sizeof(duduruz_ozo::LzwDecoder));
    return bytes;
  }

 private:
  void* bytes = nullptr;
};

// Rows are handed on after every slice of this many bytes of code stream, a few thousand indices
// at most, while they are still in the first-level cache.
constexpr std::size_t kDecodeSlice = 512;

// A decoder built in room, from a reset for the minimum code size; null without a code stream.
DUDURUZ_READ_PATH duduruz_ozo::LzwDecoder* startDecoder(int minCodeSize, void* room,
                                                        unsigned char* raster, std::size_t count) {
  if (minCodeSize == kNoCodeStream) return nullptr;
  return new (room) duduruz_ozo::LzwDecoder(
      duduruz_ozo::lzwStart(static_cast<unsigned char>(minCodeSize)), raster, count);
}

// One image's code stream decoded into its raster, in pieces of any size as the file gives
// them, and its rows mapped into the result as they come (RowMapper).
class ImageDecoding {
 public:
  // Decoding from a reset for the minimum code size by a decoder built in room
  // (sizeof(LzwDecoder) bytes), which leaves its state in *kept; without a code stream
  // (kNoCodeStream, room null) every index is 0.
  ImageDecoding(duduruz_ozo::LzwState* kept, int minCodeSize, void* room, const ImageShape& image,
                const ColorMaps& maps, const RasterPlace& place, koImageBase* result);
  ImageDecoding(const ImageDecoding&) = delete;
  ImageDecoding& operator=(const ImageDecoding&) = delete;
  ~ImageDecoding() {
    if (decoder != nullptr) decoder->~LzwDecoder();
  }

  // The next piece of the code stream; false once decoding has ended, when nothing after it
  // changes a pixel.
  bool feed(const unsigned char* data, std::size_t size);
  // Every index the stream did not reach becomes 0, and every row is mapped.
  void finish();

 private:
  const std::size_t count;
  const std::size_t width;
  const int height;
  unsigned char* const raster;
  duduruz_ozo::LzwState* const kept;
  duduruz_ozo::LzwDecoder* const decoder;
  RowMapper mapper;
  bool more;
};

ImageDecoding::ImageDecoding(duduruz_ozo::LzwState* keptState, int minCodeSize, void* room,
                             const ImageShape& image, const ColorMaps& maps,
                             const RasterPlace& place, koImageBase* result)
    : count(static_cast<std::size_t>(pixelCount(image.width, image.height))),
      width(static_cast<std::size_t>(image.width)),
      height(image.height),
      raster(place.indices()),
      kept(keptState),
      decoder(startDecoder(minCodeSize, room, raster, count)),
      mapper(image, indexRange(minCodeSize), maps, place, result),
      more(decoder != nullptr) {}

DUDURUZ_READ_PATH bool ImageDecoding::feed(const unsigned char* data, std::size_t size) {
  while (more && size != 0) {
    const std::size_t slice = size < kDecodeSlice ? size : kDecodeSlice;
    more = decoder->feed(data, slice);
    data += slice;
    size -= slice;
    mapper.mapUpTo(static_cast<int>(decoder->written() / width));
  }
  return more;
}

DUDURUZ_READ_PATH void ImageDecoding::finish() {
  std::size_t written = 0;
  if (decoder != nullptr) {
    *kept = decoder->finish();
    written = kept->written;
  }
  std::memset(raster + written, 0, count - written);
  mapper.mapUpTo(height);
  mapper.mapDeferred();
}

// The loader's members a read works on, handed over by the member that runs it.
struct ReadParts {
  ImageState image;
  ColorMaps maps;
  duduruz_ozo::LzwState* lzw;
};

// The most of one image's code stream that a read into an image of its own holds, and the piece
// in which the rest of a longer one is read and decoded.
constexpr std::size_t kHoldLimit = std::size_t{256} << 10;
constexpr std::size_t kStreamPiece = std::size_t{16} << 10;

// Room for an image's code stream, to begin with: no more than the file holds, nor than twelve
// bits a pixel (a root code for each), which is more than most streams take and half the image's
// planes, nor than the most the read holds; and past it room for the raster when that does not go
// in the result (RasterPlace). Most files hold one image, whose stream and raster then take one
// block of about their own size.
std::size_t firstRoom(const ImageShape& image, long fileLength, std::size_t holdLimit) {
  const std::uint64_t count = pixelCount(image.width, image.height);
  std::uint64_t bytes = count * 3 / 2;
  if (fileLength > 0 && static_cast<std::uint64_t>(fileLength) < bytes) {
    bytes = static_cast<std::uint64_t>(fileLength);
  }
  if (bytes > holdLimit) bytes = holdLimit;
  bytes += kMaxSubBlockSize + 1;
  if (rowsUnderRaster(image) == 0) bytes += count + kRasterSlack;
  return static_cast<std::size_t>(bytes);
}

// The image the block loop met last, which the read returns. Whether another image follows is
// known only at the next block, and the stream cannot be read back, so its code stream is held
// and decoded once the loop has ended: no pixel of an image depends on an earlier image's data,
// so an image that turns out not to be the last needs no decoding at all. What does carry from
// image to image (the colour maps, the transparency index, the failures of the structure) is
// taken as each image comes. A code stream longer than kHoldLimit is decoded as the rest of it
// comes in, into a result of the read's own, which a later image discards; so what a read holds
// is bounded by its largest image, whatever the length of the file or of its images' data. A
// caller's image is not touched before the loop has ended, so into one the code stream is held
// whole.
class LastImage {
 public:
  LastImage(const ReadParts& loaderParts, bool intoCallersImage)
      : parts(loaderParts),
        makesOwn(!intoCallersImage),
        holdLimit(intoCallersImage ? SIZE_MAX : kHoldLimit),
        held(intoCallersImage ? SIZE_MAX : kHoldLimit + kMaxSubBlockSize + 1) {}
  LastImage(const LastImage&) = delete;
  LastImage& operator=(const LastImage&) = delete;
  ~LastImage() { delete own; }

  // The image whose separator was just read: its descriptor and colour table, its planes asked
  // for, its colours taken and its code stream held or decoded. False when it fails the read.
  bool take(koFile* file, int transidx);
  // The read's result: the last image in the caller's image or one of the read's own, decoded
  // now when its code stream was held. Null after reporting the failure.
  koImageBase* finish(koFile* file, koImageBase* callerImage);

 private:
  bool requestPlanes();
  bool takeCodeStream(koFile* file);
  bool decodeAsItStreams(SubBlocks* rest);
  bool decode(koImageBase* result, SubBlocks* rest);

  const ReadParts& parts;
  const bool makesOwn;
  const std::size_t holdLimit;
  PlaneRequests planes;
  DecoderRoom room;
  HeldData held;
  ImageShape shape;
  int minCodeSize = kNoCodeStream;
  bool first = true;
  koImageBase* own = nullptr;  // made for the image, the result so far
  bool ownDecoded = false;
};

DUDURUZ_READ_PATH bool LastImage::take(koFile* file, int transidx) {
  delete own;
  own = nullptr;
  ownDecoded = false;
  ImageHead head;
  if (!readImageHead(parts.image, file, &head)) return false;
  shape = {parts.image.imagewidth, parts.image.imageheight, head.interlaced, transidx};
  if (!requestPlanes() || !readColorTable(parts.image, file, &head)) return false;
  parts.image.loader->initcolors(head.colormap, head.ncolors, parts.image.background);
  return takeCodeStream(file);
}

// The first image's planes are requested as the result itself, when the read makes its own:
// most files hold one image, which then takes no request besides its result.
DUDURUZ_READ_PATH bool LastImage::requestPlanes() {
  const bool asResult = first && makesOwn;
  first = false;
  if (!asResult) return planes.grant(planarBytes(shape));
  own = makeOwnResult(shape);
  if (own == nullptr) return false;
  planes.granted(planarBytes(shape));
  return true;
}

DUDURUZ_READ_PATH bool LastImage::takeCodeStream(koFile* file) {
  held.clear();
  minCodeSize = kNoCodeStream;
  // The minimum code size and the first length byte.
  unsigned char head[2] = {};
  const int got = file->read(head, 2, -1);
  SubBlocks blocks(file, got == 2 ? head[1] : 0);
  if (got == 0) return true;
  if (head[0] > duduruz_ozo::kLzwMaxMinCodeSize || pixelCount(shape.width, shape.height) == 0) {
    // Nothing to decode: every index is 0.
    blocks.skipRest();
    return true;
  }
  minCodeSize = head[0];
  if (!held.makeRoom(firstRoom(shape, file->getLength(), holdLimit)) ||
      !blocks.hold(&held, holdLimit)) {
    return false;
  }
  return blocks.done() || decodeAsItStreams(&blocks);
}

bool LastImage::decodeAsItStreams(SubBlocks* rest) {
  if (own == nullptr) own = makeOwnResult(shape);
  if (own == nullptr) return false;
  ownDecoded = decode(own, rest);
  return ownDecoded;
}

// The held code stream decoded into result and, with rest, the remainder of it as the file
// gives it, read up to its terminator; false when there is no memory for the raster or the
// decoder.
DUDURUZ_READ_PATH bool LastImage::decode(koImageBase* result, SubBlocks* rest) {
  const RasterPlace raster(shape, result, rest == nullptr ? &held : nullptr);
  void* decoderRoom = minCodeSize == kNoCodeStream ? nullptr : room.get();
  if (raster.indices() == nullptr || (minCodeSize != kNoCodeStream && decoderRoom == nullptr)) {
    return false;
  }
  ImageDecoding decoding(parts.lzw, minCodeSize, decoderRoom, shape, parts.maps, raster, result);
  bool more = decoding.feed(held.data(), held.length());
  while (more && rest != nullptr && !rest->done()) {
    held.clear();
    if (!rest->hold(&held, kStreamPiece)) return false;
    more = decoding.feed(held.data(), held.length());
  }
  if (rest != nullptr) rest->skipRest();
  decoding.finish();
  return true;
}

DUDURUZ_READ_PATH koImageBase* LastImage::finish(koFile* file, koImageBase* callerImage) {
  koImageBase* result = own != nullptr ? own : prepareResult(file, callerImage, shape);
  own = nullptr;
  if (result == nullptr) return nullptr;
  if (!ownDecoded && !decode(result, nullptr)) {
    if (result != callerImage) delete result;
    return failRead(kReadErrorMessage);
  }
  reportImage(result);
  return result;
}

}  // namespace

koImageBase* koImageLoader_gif::read(const char* filename, koFileIOMgr* mgr, koImageBase* image) {
  koFile file;
  // An open failure is reported by the driver's own open test.
  file.open(filename, "rb");
  return read(&file, mgr, image);
}

// The planes of readgifimage and their interleaving are fused: the last image's index raster is
// mapped, row by row as it is decoded, into the result, which holds the same bytes. Only the last
// image is decoded, as a rule (LastImage).
DUDURUZ_READ_PATH koImageBase* koImageLoader_gif::read(koFile* file, koFileIOMgr* mgr,
                                                       koImageBase* image) {
  // Nothing an earlier read left may reach this one: an index beyond this file's colour tables
  // takes the colour a new loader has for it.
  clearColorMaps(redmap, greenmap, bluemap);
  if (file == nullptr) return failRead(kNullFileMessage);
  if (!file->isOpen()) return failRead(kNotOpenMessage);
  if (file->getFileName() == nullptr) return failRead(kNoNameMessage);
  ioMgr = mgr;
  if (file->getLength() == 0) return failRead(kEmptyMessage);
  if (checksignature(file) != 0) return failRead(kBadTypeMessage);
  makegamtab();
  readscreen(file);

  const ReadParts parts{
      {this, imagewidth, imageheight, hasglobalmap, globalbits, globalmap, background},
      {redmap, greenmap, bluemap},
      &lzw};
  LastImage last(parts, image != nullptr);
  const char* failure =
      walkBlocks(this, file, [&](int transidx) { return last.take(file, transidx); });
  if (failure != nullptr) return failRead(failure);
  return last.finish(file, image);
}

DUDURUZ_READ_PATH int koImageLoader_gif::checksignature(koFile* file) {
  // Zeroed, so that a file shorter than the header never matches on bytes it does not hold.
  char buf[kHeaderSize] = {};
  file->read(buf, kHeaderSize, -1);
  return std::strncmp(buf, kSignature, kSignatureLength) == 0 ? 0 : 1;
}

DUDURUZ_READ_PATH void koImageLoader_gif::readscreen(koFile* file) {
  // A descriptor cut short by the end of the file reads as zeros where it stops.
  unsigned char buf[kScreenDescriptorSize] = {};
  file->read(buf, kScreenDescriptorSize, -1);
  const int packed = buf[kScreenPackedByte];
  hasglobalmap = packed & kColorTableFlag;
  if (hasglobalmap != 0) {
    globalbits = (packed & kColorTableSizeMask) + 1;
    const int bytes = kBytesPerColor << globalbits;
    // Entries a short file does not deliver stay black.
    std::memset(globalmap, 0, static_cast<std::size_t>(bytes));
    file->read(globalmap, bytes, -1);
  }
  background = static_cast<signed char>(buf[kScreenBackgroundByte]);
}

DUDURUZ_READ_PATH void koImageLoader_gif::readextension(koFile* file, int* transidx) {
  unsigned char code = 0;
  if (file->read(&code, 1, -1) == 0) return;
  // Each data sub-block is read over the start of buf, so a short one leaves the bytes of an
  // earlier sub-block of this extension (or zeros) behind it.
  unsigned char buf[kMaxSubBlockSize] = {};
  bool hasData = false;
  unsigned char count = 0;
  while (file->read(&count, 1, -1) != 0 && count != 0) {
    hasData = true;
    if (file->read(buf, count, -1) == 0) break;
  }
  // A graphic control extension without a data sub-block carries no index and changes nothing.
  if (code != kGraphicControlLabel || !hasData) return;
  *transidx =
      (buf[kGcePackedByte] & kTransparentFlag) != 0 ? buf[kGceTransIndexByte] : kNoTransparency;
}

// =============================================================================================
// Image descriptor, colour maps, raster
// =============================================================================================

namespace {

// Sizes are formed in 64 bits (65535 x 65535 x 4 does not fit in 32); a size the host allocator
// refuses, or one that does not fit in size_t, is a failed allocation. Tagged with the caller's
// line.
unsigned char* allocateBytes(std::uint64_t size, int line) {
  const auto bytes = static_cast<std::size_t>(size);
  if (static_cast<std::uint64_t>(bytes) != size) return nullptr;
  return static_cast<unsigned char*>(koAllocRef::malloc(bytes, __FILE__, line));
}

// Whether the host allocator grants a request of this size now: the request is made and the
// block given back untouched.
bool allocationGranted(std::uint64_t size, int line) {
  unsigned char* block = allocateBytes(size, line);
  if (block == nullptr) return false;
  koAllocRef::free(block, __FILE__, line);
  return true;
}

// Reads the data sub-blocks that follow a length byte already read, up to and including the
// terminator, so that the block loop goes on in step; at the end of the file it simply stops.
void skipSubBlocks(koFile* file, int length) {
  unsigned char buf[kMaxSubBlockSize + 1];
  while (length != 0) {
    // The sub-block together with the length byte after it.
    if (file->read(buf, length + 1, -1) != length + 1) return;
    length = buf[length];
  }
}

// Reads the data sub-blocks that follow a length byte already read, each sub-block and the
// length byte of the next in one read, and hands each to take(bytes, size); one cut short by the
// end of the file goes as far as it came. When take gives false, the rest is skipped up to the
// terminator.
template <typename Take>
void readSubBlocks(koFile* file, int length, Take take) {
  unsigned char buf[kMaxSubBlockSize + 1];
  while (length != 0) {
    const int wanted = length + 1;
    const int n = file->read(buf, wanted, -1);
    if (n == 0) return;
    const bool whole = n == wanted;
    const int next = whole ? buf[length] : 0;
    if (!take(static_cast<const unsigned char*>(buf), whole ? length : n)) {
      skipSubBlocks(file, next);
      return;
    }
    if (!whole) return;
    length = next;
  }
}

int readLittleEndian16(const unsigned char* bytes) {
  return bytes[0] | (bytes[1] << 8);
}

struct ImageDescriptor {
  int width;
  int height;
  int packed;
};

// A descriptor that comes short is as unusable as one that does not come at all.
bool readImageDescriptor(koFile* file, ImageDescriptor* descriptor) {
  unsigned char buf[kImageDescriptorSize] = {};
  if (file->read(buf, kImageDescriptorSize, -1) != kImageDescriptorSize) return false;
  descriptor->width = readLittleEndian16(buf + kImageWidthByte);
  descriptor->height = readLittleEndian16(buf + kImageHeightByte);
  descriptor->packed = buf[kImagePackedByte];
  return true;
}

std::uint64_t pixelCount(int width, int height) {
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
}

bool readImageHead(const ImageState& s, koFile* file, ImageHead* head) {
  ImageDescriptor descriptor{};
  if (!readImageDescriptor(file, &descriptor)) return false;
  s.imagewidth = descriptor.width;
  s.imageheight = descriptor.height;
  head->interlaced = descriptor.packed & kInterlaceFlag;
  head->hasLocalMap = (descriptor.packed & kColorTableFlag) != 0;
  head->localColors = 2 << (descriptor.packed & kColorTableSizeMask);
  return true;
}

bool readColorTable(const ImageState& s, koFile* file, ImageHead* head) {
  if (head->hasLocalMap) {
    // Entries a short file does not deliver stay black.
    std::memset(head->localmap, 0, sizeof head->localmap);
    file->read(head->localmap, kBytesPerColor * head->localColors, -1);
    head->colormap = head->localmap;
    head->ncolors = head->localColors;
    return true;
  }
  if (s.hasglobalmap == 0) return false;
  head->colormap = s.globalmap;
  head->ncolors = 1 << s.globalbits;
  return true;
}

}  // namespace

namespace {

// One component of eight colour table entries through the gamma curve, as the bytes of one word,
// the terms written out so that no build leaves a loop of variable shifts.
template <std::size_t... k>
DUDURUZ_ALWAYS_INLINE std::uint64_t correctEight(const short* gamtab,
                                                 const unsigned char (*colors)[3], int component,
                                                 std::index_sequence<k...>) {
  return ((static_cast<std::uint64_t>(static_cast<unsigned char>(gamtab[colors[k][component]]))
           << (8 * k)) |
          ...);
}

}  // namespace

DUDURUZ_READ_PATH void koImageLoader_gif::initcolors(unsigned char (*colormap)[3], int ncolors,
                                                     int /*bgindex*/) {
  const int n = ncolors < kMaxColors ? ncolors : kMaxColors;
  if (n <= 0) return;
  // Where the CPU runs it, the row mapping's wide twin does the same in 64-byte lanes.
  if (duduruz_ozo::chosenRowTwin() == duduruz_ozo::RowTwin::kWide) {
    duduruz_ozo::correctColorsWide(gamtab, colormap, n, redmap, greenmap, bluemap);
    return;
  }
  int i = 0;
  // Eight entries to a step, each map's eight bytes (little-endian, as the decoder's words)
  // gathered into one store: with a store for every byte, 768 for a full table, the work after
  // them waits on the stores to drain.
  constexpr auto kEight = std::make_index_sequence<8>();
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t red = correctEight(gamtab, colormap + i, 0, kEight);
    const std::uint64_t green = correctEight(gamtab, colormap + i, 1, kEight);
    const std::uint64_t blue = correctEight(gamtab, colormap + i, 2, kEight);
    std::memcpy(redmap + i, &red, sizeof red);
    std::memcpy(greenmap + i, &green, sizeof green);
    std::memcpy(bluemap + i, &blue, sizeof blue);
  }
  for (; i < n; ++i) {
    redmap[i] = static_cast<unsigned char>(gamtab[colormap[i][0]]);
    greenmap[i] = static_cast<unsigned char>(gamtab[colormap[i][1]]);
    bluemap[i] = static_cast<unsigned char>(gamtab[colormap[i][2]]);
  }
}

DUDURUZ_READ_PATH void koImageLoader_gif::makegamtab() {
  // Nothing else writes the table and it always comes out the same, so once the last entry
  // holds its value (255; 0 in a new loader) the 256 powers of a rebuild would change nothing.
  if (gamtab[kMaxColors - 1] == kMaxColors - 1) return;
  for (int v = 0; v < kMaxColors; ++v) {
    const double corrected = kFullScale * std::pow(v / kFullScale, kGammaExponent);
    gamtab[v] = static_cast<short>(corrected + 0.5);
  }
}

// =============================================================================================
// Steps for direct callers
// =============================================================================================

// The read driver runs none of these. readgifimage decodes one image into planes (rasterize,
// rastertoimg), and readraster and process decode codes, for callers that run a step on its own:
// the tests. They keep the driver's rules (buildPixelTable, imageRowOf, memoryRowOf), and
// ReadImagePlanes.DriverResultEqualsInterleavedPlanes (read_image_test.cpp) checks that both
// paths give the same bytes.

namespace {

// process's table at the start of a code stream: a root's prefix is 0 and its suffix its own
// low byte.
void setRoots(int* prefix, unsigned char* suffix, int roots) {
  for (int i = 0; i < roots; ++i) {
    prefix[i] = 0;
    suffix[i] = static_cast<unsigned char>(i);
  }
}

struct ProcessTable {
  int* prefix;
  unsigned char* suffix;
  unsigned char* stack;
};

// One code by the walk of its prefix chain onto the stack, popped to *fill; bytes at or past end
// are dropped. 0, or 1 for an invalid code: above nextcode, or not a root as the first code after
// a reset; it writes nothing and changes nothing. Every entry's prefix is a code below it (the
// previous code, which is at most the entry before), and only a root can follow a reset, so the
// walk only descends and ends at a root after fewer steps than the table has entries: the stack
// cannot overflow.
int walkCode(duduruz_ozo::LzwState* s, const ProcessTable& t, int code, unsigned char** fill,
             const unsigned char* end) {
  if (code == s->clearcode) {
    duduruz_ozo::lzwRestart(s);
    return 0;
  }
  if (s->prevcode < 0) {
    // Any other code would name an entry this reset has not defined.
    if (code > s->clearcode) return 1;
    if (*fill != end) *(*fill)++ = t.suffix[code];
    s->prevcode = code;
    s->firstbyte = static_cast<unsigned char>(code);
    return 0;
  }
  if (code > s->nextcode) return 1;
  unsigned char* top = t.stack;
  int walk = code;
  if (walk == s->nextcode) {
    *top++ = s->firstbyte;
    walk = s->prevcode;
  }
  while (walk > s->clearcode) {
    *top++ = t.suffix[walk];
    walk = t.prefix[walk];
  }
  s->firstbyte = t.suffix[walk];
  *top++ = s->firstbyte;
  if (s->nextcode < duduruz_ozo::kLzwMaxCodes) {
    t.prefix[s->nextcode] = s->prevcode;
    t.suffix[s->nextcode] = s->firstbyte;
    duduruz_ozo::lzwCountEntry(s);
  }
  s->prevcode = code;
  // The stack holds the string last byte first; it comes out first byte first.
  while (top != t.stack && *fill != end) *(*fill)++ = *--top;
  return 0;
}

void deinterlaceRows(const unsigned char* streamRows, unsigned char* imageRows, int width,
                     int height) {
  const auto rowBytes = static_cast<std::size_t>(width);
  forEachStreamRow(height, 1, [=](int streamRow, int imageRow) {
    std::memcpy(imageRows + static_cast<std::size_t>(imageRow) * rowBytes,
                streamRows + static_cast<std::size_t>(streamRow) * rowBytes, rowBytes);
  });
}

}  // namespace

int koImageLoader_gif::readgifimage(unsigned char** pixels, int* pwidth, int* pheight,
                                    int* cmapsize, unsigned char** colorcodesr,
                                    unsigned char** colorcodesg, unsigned char** colorcodesb,
                                    koFile* file, int transidx) {
  const ImageState state{this,       imagewidth, imageheight, hasglobalmap,
                         globalbits, globalmap,  background};
  ImageHead head;
  if (!readImageHead(state, file, &head)) return 1;
  const std::uint64_t count = pixelCount(imagewidth, imageheight);
  *pixels = allocateBytes(count * (transidx >= 0 ? kColorAlphaPlanes : kColorPlanes), __LINE__);
  if (*pixels == nullptr || !readColorTable(state, file, &head)) return 1;
  raster = allocateBytes(count + kRasterSlack, __LINE__);
  if (raster == nullptr) return 1;
  // Pixels the image data never reaches take index 0.
  std::memset(raster, 0, static_cast<std::size_t>(count + kRasterSlack));
  if (readraster(static_cast<unsigned int>(imagewidth), static_cast<unsigned int>(imageheight),
                 file) != 0) {
    KO_FREE(raster);
    raster = nullptr;
    return 1;
  }
  initcolors(head.colormap, head.ncolors, background);
  const int failed = rasterize(head.interlaced, raster, *pixels, transidx);
  KO_FREE(raster);
  raster = nullptr;
  if (failed != 0) return 1;

  *pwidth = imagewidth;
  *pheight = imageheight;
  *cmapsize = 0;
  *colorcodesr = nullptr;
  *colorcodesg = nullptr;
  *colorcodesb = nullptr;
  return 0;
}

int koImageLoader_gif::rasterize(int interlaced, unsigned char* rasterdata, unsigned char* planes,
                                 int transidx) {
  // Without interlace the stream order is the image order: the raster serves as its own copy.
  if (interlaced == 0) {
    rastertoimg(rasterdata, planes, imagewidth, imageheight, transidx);
    return 0;
  }
  const std::uint64_t count = pixelCount(imagewidth, imageheight);
  unsigned char* rows = allocateBytes(count + kRasterSlack, __LINE__);
  if (rows == nullptr) return 1;
  deinterlaceRows(rasterdata, rows, imagewidth, imageheight);
  rastertoimg(rows, planes, imagewidth, imageheight, transidx);
  KO_FREE(rows);
  return 0;
}

void koImageLoader_gif::rastertoimg(unsigned char* rows, unsigned char* planes, int width,
                                    int height, int transidx) {
  if (width <= 0 || height <= 0) return;
  duduruz_ozo::PixelTable table;
  duduruz_ozo::buildPixelTable(redmap, greenmap, bluemap, transidx, kMaxColors, table);
  const auto rowBytes = static_cast<std::size_t>(width);
  const std::size_t n = rowBytes * static_cast<std::size_t>(height);
  unsigned char* plane[kColorAlphaPlanes] = {planes, planes + n, planes + 2 * n,
                                             transidx >= 0 ? planes + 3 * n : nullptr};
  const int planeCount = transidx >= 0 ? kColorAlphaPlanes : kColorPlanes;
  for (int i = 0; i < height; ++i) {
    const unsigned char* from = rows + static_cast<std::size_t>(i) * rowBytes;
    const std::size_t to = memoryRowOf(i, height) * rowBytes;
    for (int k = 0; k < planeCount; ++k) {
      for (std::size_t j = 0; j < rowBytes; ++j) plane[k][to + j] = table[from[j]][k];
    }
  }
}

int koImageLoader_gif::readraster(unsigned int width, unsigned int height, koFile* file) {
  // The minimum code size and the first length byte.
  unsigned char head[2] = {};
  const int got = file->read(head, 2, -1);
  if (got == 0) return 0;
  int length = got == 2 ? head[1] : 0;
  if (head[0] > duduruz_ozo::kLzwMaxMinCodeSize) {
    lzw.mincodesize = head[0];
    skipSubBlocks(file, length);
    return 0;
  }
  lzw = duduruz_ozo::lzwStart(head[0]);
  setRoots(prefix, suffix, lzw.clearcode);
  stacktop = stack;
  // Without a raster (a direct caller's), nothing is decoded.
  const std::size_t count =
      raster != nullptr ? static_cast<std::size_t>(static_cast<std::uint64_t>(width) * height) : 0;
  DecoderRoom room;
  void* bytes = room.get();
  if (bytes == nullptr) {
    skipSubBlocks(file, length);
    return 1;
  }
  auto* decoder = new (bytes) duduruz_ozo::LzwDecoder(lzw, raster, count);
  readSubBlocks(file, length, [&](const unsigned char* data, int size) {
    return decoder->feed(data, static_cast<std::size_t>(size));
  });
  lzw = decoder->finish();
  decoder->~LzwDecoder();
  return 0;
}

int koImageLoader_gif::process(int code, unsigned char** fill) {
  // During a read the raster bounds the output; a direct caller's buffer must hold the longest
  // string, as many bytes as the table has entries.
  unsigned char* end = *fill + duduruz_ozo::kLzwMaxCodes;
  if (raster != nullptr) {
    end = raster + static_cast<std::uint64_t>(imagewidth) * imageheight;
  }
  if (code < 0 || code >= duduruz_ozo::kLzwMaxCodes) return 1;
  stacktop = stack;
  return walkCode(&lzw, ProcessTable{prefix, suffix, stack}, code, fill, end);
}

// =============================================================================================
// Index-image preparation
// =============================================================================================

namespace {

// Messages of a write, each text once.
constexpr const char* kWriteOutOfMemoryMessage = "koImageLoader_gif::write - Out of memory";
constexpr const char* kWriteErrorMessage = "duduruz_ozo::write - IO Error (TXTIO_WRITE_ERR)";
constexpr const char* kWriteOpenErrorMessage = "duduruz_ozo::write - IO Error (TXTIO_OPEN_ERR)";
constexpr const char* kWriteNullFileMessage =
    "koImageLoader_gif::write - NULL file pointer provided";
constexpr const char* kWriteNotOpenMessage = "koImageLoader_gif::write - Provided file is not open";
constexpr const char* kWriteNoNameMessage =
    "koImageLoader_gif::write Provided file has no name (or extension)";
constexpr const char* kWriteNoImageMessage = "koImageLoader_gif::write No image to write";
constexpr const char* kWriteNotConvertedMessage =
    "koImageLoader_gif::write - Image could not be converted to palette indices";
constexpr const char* kWriteNotIndexMessage =
    "koImageLoader_gif::write - Unsupported image type.  Must be an index image with or without "
    "Alpha.";
constexpr const char* kWriteNotPlainIndexMessage =
    "koImageLoader_gif::write - Unsupported image type.  Must be an index image without Alpha at "
    "this point in the process.";
constexpr const char* kWriteBadSizeFormat =
    "koImageLoader_gif::write - Image of %dx%d pixels cannot be written as GIF";
constexpr const char* kWriteBadPaletteFormat =
    "koImageLoader_gif::write - Palette of %d colours cannot be written as GIF";
constexpr const char* kWriteIndexOutsideMessage =
    "koImageLoader_gif::write - Pixel index outside the palette";

// The write's status after a failure, as write and the stream writers return it.
constexpr int kWriteFailed = koStatusFailure;
// What a row step gives after it has reported why the write cannot go on; 0 when it is done.
constexpr int kStopWrite = 1;

int failWrite(const char* message) {
  koNotify::print(koNotify::Error, nullptr, "%s", message);
  return kWriteFailed;
}

// transThreshold x 255 in double precision, truncated, as a byte: 0.502 gives 128.
unsigned char thresholdByte(float threshold) {
  double product = static_cast<double>(threshold) * 255.0;
  if (!(product >= 0.0 && product < 4294967296.0)) return 0;
  return static_cast<unsigned char>(static_cast<std::uint32_t>(product) & 0xFFu);
}

// A plain index image of the given size with storage, or null when there is no memory.
koImageBase* makeIndexImage(const std::pair<int, int>& size) {
  koImageBase* made = new koImage;
  if (made == nullptr) return nullptr;
  made->setDimensions(size);
  made->setPixelType(PixelType(PixelType::Index, 8, 0, 0, 0));
  if (made->allocateData() != 1) {
    delete made;
    return nullptr;
  }
  return made;
}

// Takes the converted image over and returns the one to go on with: the image itself when it is
// a plain index image, or when its type is unsupported (reported); else a new index image in
// which alpha below the threshold byte became the transparent index, the input deleted. Null
// when the new image cannot be made; the input is then still the caller's.
koImageBase* stripAlphaToIndex(koImageBase* image, bool transparent, float threshold,
                               unsigned char transindex) {
  int components = image->getNumComponents();
  if (components == 1) return image;
  if (components != 2) {
    failWrite(kWriteNotIndexMessage);
    return image;
  }
  int width = 0;
  int height = 0;
  image->getDimensions(&width, &height);
  koImageBase* stripped = makeIndexImage(image->getDimensions());
  if (stripped == nullptr) return nullptr;

  const unsigned char* source = image->getData();
  unsigned char* destination = stripped->getData();
  std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // Index-plus-alpha pixels: the index byte, then the alpha byte.
  if (transparent) {
    unsigned char t = thresholdByte(threshold);
    for (std::size_t i = 0; i < pixels; ++i) {
      destination[i] = source[2 * i + 1] < t ? transindex : source[2 * i];
    }
  } else {
    for (std::size_t i = 0; i < pixels; ++i) destination[i] = source[2 * i];
  }
  delete image;
  return stripped;
}

// Scratch for moving the rows of a plain index image in place: one row, after `extra` bytes for
// the caller. Null after a report: not an index image without alpha, or no memory.
unsigned char* takeRowScratch(koImageBase* image, std::size_t extra, std::size_t* rowBytes) {
  if (image->getNumComponents() != 1) {
    failWrite(kWriteNotPlainIndexMessage);
    return nullptr;
  }
  int width = 0;
  int height = 0;
  image->getDimensions(&width, &height);
  *rowBytes = static_cast<std::size_t>(width);
  auto* scratch = static_cast<unsigned char*>(KO_MALLOC(extra + *rowBytes));
  if (scratch == nullptr) failWrite(kWriteOutOfMemoryMessage);
  return scratch;
}

// Reverses the row order in place, swapping rows through one row of scratch: host images start
// with the bottom row, GIF streams with the top one. 0, or kStopWrite after a report.
int flipRows(koImageBase* image) {
  std::size_t rowBytes = 0;
  unsigned char* scratch = takeRowScratch(image, 0, &rowBytes);
  if (scratch == nullptr) return kStopWrite;
  int width = 0;
  int height = 0;
  image->getDimensions(&width, &height);
  unsigned char* data = image->getData();
  for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
    unsigned char* upper = data + static_cast<std::size_t>(top) * rowBytes;
    unsigned char* lower = data + static_cast<std::size_t>(bottom) * rowBytes;
    std::memcpy(scratch, upper, rowBytes);
    std::memcpy(upper, lower, rowBytes);
    std::memcpy(lower, scratch, rowBytes);
  }
  KO_FREE(scratch);
  return 0;
}

// Puts the rows (top row first) into the order an interlaced GIF stream sends them, the order
// in which the reader takes them back. The permutation is applied in place cycle by cycle:
// one row waits in the scratch while the others of its cycle move up, and a table of the source
// of every row, set to the row itself once it holds its final content, marks what is done.
// 0, or kStopWrite after a report.
int interlaceRows(koImageBase* image) {
  int width = 0;
  int height = 0;
  image->getDimensions(&width, &height);
  const std::size_t tableBytes = static_cast<std::size_t>(height > 0 ? height : 0) * sizeof(int);
  std::size_t rowBytes = 0;
  unsigned char* scratch = takeRowScratch(image, tableBytes, &rowBytes);
  if (scratch == nullptr) return kStopWrite;
  int* source = reinterpret_cast<int*>(scratch);
  unsigned char* parked = scratch + tableBytes;
  forEachStreamRow(height, 1, [source](int streamRow, int row) { source[streamRow] = row; });
  unsigned char* data = image->getData();
  auto rowAt = [data, rowBytes](int row) {
    return data + static_cast<std::size_t>(row) * rowBytes;
  };
  for (int first = 0; first < height; ++first) {
    if (source[first] == first) continue;
    std::memcpy(parked, rowAt(first), rowBytes);
    int to = first;
    while (source[to] != first) {
      const int from = source[to];
      std::memcpy(rowAt(to), rowAt(from), rowBytes);
      source[to] = to;
      to = from;
    }
    std::memcpy(rowAt(to), parked, rowBytes);
    source[to] = to;
  }
  KO_FREE(scratch);
  return 0;
}

}  // namespace

// =============================================================================================
// Write driver
// =============================================================================================

namespace {

// The first of (1,0,0) ... (255,0,0), (0,0,0), (0,1,0) ... (0,255,0), (0,0,0), (0,0,1) ...
// (0,0,255) that the first colorCount entries of the palette do not hold; (0,0,0) when the blue
// byte wraps as well.
Color findTransparentColor(const koColorPalette& palette, int colorCount) {
  Color candidate(1, 0, 0);
  for (int phase = 1; phase < 4;) {
    int j = 0;
    while (j < palette.size_color()) {
      const Color& entry = palette[static_cast<unsigned int>(j)];
      if (entry.red == candidate.red && entry.green == candidate.green &&
          entry.blue == candidate.blue) {
        break;
      }
      ++j;
    }
    if (j == colorCount) break;
    unsigned char* channel = phase == 1   ? &candidate.red
                             : phase == 2 ? &candidate.green
                                          : &candidate.blue;
    *channel = static_cast<unsigned char>(*channel + 1);  // 255 wraps to 0: the next phase
    if (*channel == 0) ++phase;
  }
  return candidate;
}

}  // namespace

int koImageLoader_gif::write(const char* filename, const koImageBase* image) {
  koFile file;
  if (file.open(filename, "wb") == koStatusFailure) {
    return failWrite(kWriteOpenErrorMessage);
  }
  return write(&file, image);
}

int koImageLoader_gif::write(koFile* file, const koImageBase* image) {
  if (file == nullptr) {
    return failWrite(kWriteNullFileMessage);
  }
  if (!file->isOpen()) {
    return failWrite(kWriteNotOpenMessage);
  }
  if (file->getFileName() == nullptr) {
    return failWrite(kWriteNoNameMessage);
  }
  if (image == nullptr) {
    return failWrite(kWriteNoImageMessage);
  }

  int components = image->getNumComponents();
  bool transparent =
      fileType == 89 && (components == 2 || components == 4) && thresholdByte(transThreshold) != 0;
  koImageProcessor imgproc;
  int colorCount = transparent ? colorDepth - 1 : colorDepth;
  unsigned char transindex = static_cast<unsigned char>(colorCount);

  int status = kWriteFailed;
  koImageBase* working = nullptr;
  koColorPalette* palette = new koColorPalette(colorCount);
  // Reduces the converted image to plain indices in stream row order and hands it to the stream
  // writer; working stays the image to delete afterwards. Rows in the wrong order must not
  // reach the stream, so a report of either row step ends the write.
  auto prepareAndWrite = [&]() {
    koImageBase* prepared = stripAlphaToIndex(working, transparent, transThreshold, transindex);
    if (prepared == nullptr) return failWrite(kWriteOutOfMemoryMessage);
    working = prepared;
    if (flipRows(prepared) == kStopWrite) return kWriteFailed;
    if (interlace != 0 && interlaceRows(prepared) == kStopWrite) return kWriteFailed;
    return transparent ? GIF89a_Write(file, prepared, palette, true, transindex)
                       : GIF87a_Write(file, prepared, palette);
  };

  if (palette == nullptr || !palette->setName("optimized", true)) {
    failWrite(kWriteOutOfMemoryMessage);
  } else {
    imgproc.setProp(koImageProcessor::PaletteSize, static_cast<float>(colorCount));
    imgproc.setProp(koImageProcessor::Ditherer, static_cast<float>(ditherer));
    working = imgproc.convert(image, palette);
    if (working == nullptr) {
      // An index image, or one without data, is refused as well as one there is no memory for.
      failWrite(kWriteNotConvertedMessage);
    } else if (transparent &&
               !palette->push_back_color(findTransparentColor(*palette, colorCount))) {
      failWrite(kWriteOutOfMemoryMessage);
    } else {
      status = prepareAndWrite();
    }
  }

  int closed = file->close();
  if (status == 0 && closed != 0) status = failWrite(kWriteErrorMessage);
  delete working;
  if (palette != nullptr) palette->unref();
  return status;
}

// =============================================================================================
// GIF stream writers
// =============================================================================================

namespace {

constexpr int kMinLzwCodeSize = 2;
constexpr int kMaxGifDimension = 65535;

// Bytes of the stream before the image data, gathered so that they go out in one write.
class StreamHead {
 public:
  void byte(unsigned int value) { bytes[length++] = static_cast<unsigned char>(value); }
  void word(unsigned int value) {
    byte(value & 0xFFu);  // GIF numbers are little-endian
    byte(value >> 8);
  }
  void text(const char* chars) {
    while (*chars != '\0') byte(static_cast<unsigned char>(*chars++));
  }
  bool writeTo(koFile* file) const { return file->write(bytes, length) == length; }

 private:
  // Header 6, screen 7, table 768, graphic control 8, descriptor 10, code size byte 1.
  unsigned char bytes[6 + 7 + 768 + 8 + 10 + 1];
  int length = 0;
};

// Bits of the smallest colour table of at least 2 entries that holds `entries` colours.
int colorTableBits(int entries) {
  int bits = 1;
  while ((1 << bits) < entries) ++bits;
  return bits;
}

// The colour table a stream gets: the palette's entries that the pixels use, up to the highest,
// and, with transparency, the transparent colour at the first entry after them. The quantiser
// pads a palette to the colours asked for and the driver puts the transparent colour after
// that, so tables are cut to the image's colours rather than to the palette's length.
struct TableLayout {
  int entries = 0;           // entries that matter: below the rest of the table is black
  int transparentSlot = -1;  // the transparent index in the stream; -1 without transparency
  bool remap = false;        // pixels of the palette's transparent index move to the slot
};

// The table for these used indices; transindex -1 without transparency. A transparent index
// beyond the other colours' entries moves to the first entry after them; one among them stays.
TableLayout layoutTable(const bool* used, int transindex) {
  int highestOther = -1;
  for (int i = 0; i < kMaxColors; ++i) {
    if (used[i] && i != transindex) highestOther = i;
  }
  TableLayout layout;
  layout.entries = highestOther + 1;
  if (transindex < 0) return layout;
  layout.transparentSlot = transindex <= highestOther ? transindex : highestOther + 1;
  if (layout.transparentSlot == layout.entries) ++layout.entries;
  layout.remap = layout.transparentSlot != transindex && used[transindex];
  return layout;
}

// The colour of stream table entry i.
Color tableColor(const koColorPalette& palette, const TableLayout& layout, int transindex, int i) {
  if (i == layout.transparentSlot) return palette[static_cast<unsigned int>(transindex)];
  if (i < layout.entries) return palette[static_cast<unsigned int>(i)];
  return Color();
}

// A copy of the indices with the palette's transparent index moved to the stream's; null when
// there is no memory.
unsigned char* moveTransparentIndex(const unsigned char* indices, std::size_t count, int transindex,
                                    int slot) {
  auto* moved = static_cast<unsigned char*>(KO_MALLOC(count));
  if (moved == nullptr) return nullptr;
  const auto from = static_cast<unsigned char>(transindex);
  const auto to = static_cast<unsigned char>(slot);
  for (std::size_t i = 0; i < count; ++i) moved[i] = indices[i] == from ? to : indices[i];
  return moved;
}

// What the stream can hold: one 8-bit index per pixel, 1 to 65535 pixels each way, 1 to 256
// colours, every index within the palette. Checked before the first byte goes out, so a refused
// image leaves the file empty. *layout is the image's table.
bool checkWritable(const koImageBase* image, const koColorPalette* palette, int transindex,
                   TableLayout* layout) {
  int width = 0;
  int height = 0;
  image->getDimensions(&width, &height);
  if (image->getNumComponents() != 1) {
    failWrite(kWriteNotPlainIndexMessage);
    return false;
  }
  if (width < 1 || height < 1 || width > kMaxGifDimension || height > kMaxGifDimension) {
    koNotify::print(koNotify::Error, nullptr, kWriteBadSizeFormat, width, height);
    return false;
  }
  int colors = palette == nullptr ? 0 : palette->size_color();
  if (colors < 1 || colors > kMaxColors) {
    koNotify::print(koNotify::Error, nullptr, kWriteBadPaletteFormat, colors);
    return false;
  }
  const unsigned char* data = image->getData();
  bool used[kMaxColors] = {};
  if (data != nullptr) {
    std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < pixels; ++i) used[data[i]] = true;
  }
  int highest = kMaxColors - 1;
  while (highest >= 0 && !used[highest]) --highest;
  if (data == nullptr || highest >= colors || transindex >= colors) {
    failWrite(kWriteIndexOutsideMessage);
    return false;
  }
  *layout = layoutTable(used, transindex);
  return true;
}

bool sinkToFile(void* context, const unsigned char* bytes, std::size_t count) {
  auto* file = static_cast<koFile*>(context);
  return file->write(bytes, static_cast<int>(count)) == static_cast<int>(count);
}
// The whole stream: header, logical screen descriptor and global colour table, for GIF89a a
// graphic control extension, one image descriptor at 0,0, the image data and the trailer.
int writeGifStream(koFile* file, const koImageBase* image, const koColorPalette* palette,
                   bool gif89a, bool transparent, unsigned char transindex, bool interlaced) {
  TableLayout layout;
  if (!checkWritable(image, palette, transparent ? transindex : -1, &layout)) return kWriteFailed;
  const duduruz_ozo::LzwEncoderRoom encoderRoom;
  if (!encoderRoom.taken()) return failWrite(kWriteOutOfMemoryMessage);
  int width = 0;
  int height = 0;
  image->getDimensions(&width, &height);
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const unsigned char* indices = image->getData();
  unsigned char* moved = nullptr;
  if (layout.remap) {
    moved = moveTransparentIndex(indices, pixels, transindex, layout.transparentSlot);
    if (moved == nullptr) return failWrite(kWriteOutOfMemoryMessage);
    indices = moved;
  }
  const int bits = colorTableBits(layout.entries);

  StreamHead head;
  head.text(gif89a ? "GIF89a" : "GIF87a");
  head.word(static_cast<unsigned int>(width));
  head.word(static_cast<unsigned int>(height));
  // packed: bit 7 global table, bits 4-6 colour resolution - 1, bit 3 sort, bits 0-2 size - 1
  head.byte(kColorTableFlag | static_cast<unsigned int>((bits - 1) << 4) |
            static_cast<unsigned int>(bits - 1));
  head.byte(0);  // background colour index
  head.byte(0);  // pixel aspect ratio: none given
  for (int i = 0; i < (1 << bits); ++i) {
    const Color c = tableColor(*palette, layout, transindex, i);
    head.byte(c.red);
    head.byte(c.green);
    head.byte(c.blue);
  }
  if (gif89a) {
    head.byte(kExtensionIntroducer);
    head.byte(kGraphicControlLabel);
    head.byte(4);                                   // block size
    head.byte(transparent ? kTransparentFlag : 0);  // disposal 0, no user input
    head.word(0);                                   // delay
    head.byte(transparent ? static_cast<unsigned int>(layout.transparentSlot) : 0u);
    head.byte(0);  // block terminator
  }
  head.byte(kImageSeparator);
  head.word(0);
  head.word(0);
  head.word(static_cast<unsigned int>(width));
  head.word(static_cast<unsigned int>(height));
  head.byte(interlaced ? kInterlaceFlag : 0);  // no local table

  // The minimum code size is at least 2, also for a table of 2 entries.
  const int minCodeSize = bits < kMinLzwCodeSize ? kMinLzwCodeSize : bits;
  unsigned char trailer = kTrailer;
  bool written =
      head.writeTo(file) &&
      duduruz_ozo::writeLzwImageData(encoderRoom, indices, pixels, minCodeSize, sinkToFile, file) &&
      file->write(&trailer, 1) == 1 && file->flush() == 0;
  if (moved != nullptr) KO_FREE(moved);
  return written ? 0 : failWrite(kWriteErrorMessage);
}

}  // namespace

int koImageLoader_gif::GIF87a_Write(koFile* file, const koImageBase* image,
                                    koColorPalette* palette) {
  return writeGifStream(file, image, palette, false, false, 0, interlace != 0);
}

int koImageLoader_gif::GIF89a_Write(koFile* file, const koImageBase* image, koColorPalette* palette,
                                    bool transparent, unsigned char transindex) {
  return writeGifStream(file, image, palette, true, transparent, transindex, interlace != 0);
}
