#include "png_io.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstring>

#include "input.h"
#include "koAllocRef.h"
#include "koImage.h"
#include "report.h"

namespace kogif {

namespace {

constexpr int kMaxComponents = 4;
constexpr int kMaxPaletteEntries = 256;
// libpng's own bounds, behind the chunk filter below, which lets no large chunk through.
constexpr png_alloc_size_t kChunkMallocMax = 8 * 1024 * 1024;
constexpr png_uint_32 kChunkCacheMax = 1000;
constexpr double kScreenGamma = 2.2;  // sRGB's, as libpng's simplified read assumes

// libpng keeps its memory in the host's ledger like the rest of the program.
png_voidp allocateForPng(png_structp /*png*/, png_alloc_size_t size) {
  return KO_MALLOC(size);
}

void freeForPng(png_structp /*png*/, png_voidp block) {
  KO_FREE(block);
}

// A reason kept from a warning, the cause of the error that follows it, is not overwritten.
[[noreturn]] void failPng(png_structp png, png_const_charp message) {
  auto* reason = static_cast<Reason*>(png_get_error_ptr(png));
  if (reason->empty()) reason->set("%s", message);
  png_longjmp(png, 1);
}

void showPngWarning(png_structp png, png_const_charp message) {
  if (verbosity() == Verbosity::Verbose) std::fprintf(stderr, "kogif: libpng: %s\n", message);
  // A side beyond the limits set from --max-pixels: the header is refused next.
  if (png != nullptr && std::strstr(message, "user limit") != nullptr) {
    auto* reason = static_cast<Reason*>(png_get_error_ptr(png));
    if (reason->empty()) reason->set("%s", message);
  }
}

// Row pointers in picture order, top row first, over host data that holds the bottom row first.
png_bytep* topFirstRows(unsigned char* data, int width, int height, int components) {
  auto* rows = static_cast<png_bytep*>(
      KO_MALLOC(sizeof(png_bytep) * static_cast<std::size_t>(height > 0 ? height : 1)));
  if (rows == nullptr) return nullptr;
  std::size_t rowBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(components);
  for (int y = 0; y < height; ++y) {
    rows[y] = data + static_cast<std::size_t>(height - 1 - y) * rowBytes;
  }
  return rows;
}

// Input is handed to libpng's progressive reader in pieces of this size; once the last row is
// in, no more is handed over, so surplus image data after it is never inflated.
constexpr std::size_t kFeedSize = 4096;
constexpr std::size_t kSignatureSize = 8;
constexpr std::size_t kChunkHeaderSize = 8;  // length and type
constexpr std::size_t kCrcSize = 4;
// The largest chunk besides image data that an image needs: a full palette is 768 bytes.
constexpr png_uint_32 kMaxSmallChunk = 4096;

// Hands libpng the chunks a read uses, the critical ones and tRNS, gAMA and sRGB, and skips the
// rest unread: libpng's progressive reader would gather every ancillary chunk whole, copying it
// again with each piece, before it applies its chunk limits.
class ChunkFilter {
 public:
  explicit ChunkFilter(std::FILE* input) : file(input) {}

  // Fills the buffer with the next bytes for libpng; 0 at the end of the input, or with the
  // reason set when a chunk is refused.
  std::size_t next(unsigned char* out, std::size_t size, Reason* reason);

 private:
  bool skip(std::uint64_t count);

  std::FILE* file;
  bool signatureDone = false;
  std::uint64_t passLeft = 0;  // bytes of the current chunk, data and CRC, still to hand over
};

bool ChunkFilter::skip(std::uint64_t count) {
  unsigned char scratch[kFeedSize];
  while (count > 0) {
    std::size_t want = count < sizeof scratch ? static_cast<std::size_t>(count) : sizeof scratch;
    std::size_t got = std::fread(scratch, 1, want, file);
    if (got == 0) return false;
    count -= got;
  }
  return true;
}

std::size_t ChunkFilter::next(unsigned char* out, std::size_t size, Reason* reason) {
  if (!signatureDone) {
    signatureDone = true;
    return std::fread(out, 1, kSignatureSize, file);
  }
  while (passLeft == 0) {
    unsigned char header[kChunkHeaderSize];
    if (std::fread(header, 1, sizeof header, file) != sizeof header) return 0;
    png_uint_32 length = png_get_uint_32(header);
    const unsigned char* type = header + 4;
    bool ancillary = (type[0] & 0x20) != 0;
    bool used = !ancillary || std::memcmp(type, "tRNS", 4) == 0 ||
                std::memcmp(type, "gAMA", 4) == 0 || std::memcmp(type, "sRGB", 4) == 0;
    if (!used) {
      if (!skip(std::uint64_t{length} + kCrcSize)) return 0;
      continue;
    }
    if (length > kMaxSmallChunk && std::memcmp(type, "IDAT", 4) != 0) {
      reason->set("a %.4s chunk of %u bytes, more than any image needs", type, length);
      return 0;
    }
    std::memcpy(out, header, sizeof header);
    passLeft = std::uint64_t{length} + kCrcSize;
    return sizeof header;
  }
  std::size_t want = passLeft < size ? static_cast<std::size_t>(passLeft) : size;
  std::size_t got = std::fread(out, 1, want, file);
  passLeft -= got;
  return got;
}

// Everything a PNG read holds, kept outside the frame that calls setjmp so that nothing in that
// frame changes between the jump point and a jump back to it.
struct PngJob {
  std::FILE* file;
  koImageBase* image;
  Reason* reason;
  unsigned long long maxPixels;
  png_structp png;
  png_infop info;
  png_bytep* rows;
  png_uint_32 height;
  int passes;
  bool complete;  // every row of the last pass is in
  ChunkFilter input;
  unsigned char feed[kFeedSize];
};

void requestEightBitComponents(png_structp png, png_infop info) {
  int colorType = png_get_color_type(png, info);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
  double fileGamma = 0.0;
  if (png_get_valid(png, info, PNG_INFO_sRGB) == 0 && png_get_gAMA(png, info, &fileGamma) != 0 &&
      fileGamma > 0.0) {
    png_set_gamma(png, kScreenGamma, fileGamma);
  }
  if (png_get_bit_depth(png, info) == 16) png_set_scale_16(png);
}

bool prepareImage(koImageBase* image, png_uint_32 width, png_uint_32 height, int components,
                  Reason* reason) {
  if (width > INT32_MAX || height > INT32_MAX || components < 1 || components > kMaxComponents) {
    reason->set("unsupported PNG layout");
    return false;
  }
  image->setDimensions(static_cast<int>(width), static_cast<int>(height));
  if (image->setPixelType(PixelType::ofComponents(components)) != 1 || image->allocateData() != 1 ||
      image->getData() == nullptr) {
    reason->set("not enough memory for a %ux%u image", width, height);
    return false;
  }
  return true;
}

// After the header: the size check, the transformations and the image to fill.
void startImage(png_structp png, png_infop info) {
  auto* job = static_cast<PngJob*>(png_get_progressive_ptr(png));
  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  unsigned long long pixels = static_cast<unsigned long long>(width) * height;
  if (pixels > job->maxPixels) {
    job->reason->set("the image is %ux%u, %llu pixels, above --max-pixels %llu", width, height,
                     pixels, job->maxPixels);
    png_error(png, "image too large");
  }
  requestEightBitComponents(png, info);
  job->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  int components = png_get_channels(png, info);
  if (!prepareImage(job->image, width, height, components, job->reason)) png_error(png, "no image");
  job->height = height;
  job->rows = topFirstRows(job->image->getData(), static_cast<int>(width), static_cast<int>(height),
                           components);
  if (job->rows == nullptr) {
    job->reason->set("not enough memory");
    png_error(png, "no rows");
  }
}

// With interlace handling every pass delivers every row, null where the pass has no pixels.
void takeRow(png_structp png, png_bytep row, png_uint_32 number, int pass) {
  auto* job = static_cast<PngJob*>(png_get_progressive_ptr(png));
  if (number >= job->height) return;
  png_progressive_combine_row(png, job->rows[number], row);
  if (pass == job->passes - 1 && number == job->height - 1) job->complete = true;
}

void endImage(png_structp png, png_infop /*info*/) {
  static_cast<PngJob*>(png_get_progressive_ptr(png))->complete = true;
}

bool decodePng(PngJob* job) {
  if (setjmp(png_jmpbuf(job->png)) != 0) return false;
  png_set_progressive_read_fn(job->png, job, startImage, takeRow, endImage);
  png_set_chunk_malloc_max(job->png, kChunkMallocMax);
  png_set_chunk_cache_max(job->png, kChunkCacheMax);
  // No side may be longer than the whole image may be large.
  auto side =
      static_cast<png_uint_32>(job->maxPixels < PNG_UINT_31_MAX ? job->maxPixels : PNG_UINT_31_MAX);
  png_set_user_limits(job->png, side, side);
  while (!job->complete) {
    std::size_t got = job->input.next(job->feed, sizeof job->feed, job->reason);
    if (got == 0) {
      if (job->reason->empty()) {
        job->reason->set(std::ferror(job->file) != 0 ? "cannot read the file"
                                                     : "the file ends before the image does");
      }
      return false;
    }
    png_process_data(job->png, job->info, job->feed, got);
  }
  return true;
}

// The simplified API's format of a host image that can be written, or -1.
int pngFormat(const koImageBase& image) {
  int type = image.getPixelType().type;
  int components = image.getNumComponents();
  if (type == PixelType::Grey && components == 1) return PNG_FORMAT_GRAY;
  if (type == PixelType::Grey && components == 2) return PNG_FORMAT_GA;
  if (type == PixelType::RGB && components == 3) return PNG_FORMAT_RGB;
  if (type == PixelType::RGB && components == 4) return PNG_FORMAT_RGBA;
  return -1;
}

bool checkWritable(const koImageBase& image, Reason* reason) {
  if (pngFormat(image) < 0) {
    reason->set("cannot store an image of pixel type %d with %d components",
                image.getPixelType().type, image.getNumComponents());
    return false;
  }
  return true;
}

// The colours of an RGB or RGBA image as a palette and one index per pixel, when there are at
// most 256 of them.
class Palette {
 public:
  ~Palette() { KO_FREE(indices); }
  Palette() = default;
  Palette(const Palette&) = delete;
  Palette& operator=(const Palette&) = delete;

  bool build(const unsigned char* pixels, std::size_t count, int components);
  const unsigned char* entries() const { return colours; }
  int size() const { return used; }
  const unsigned char* indexData() const { return indices; }

 private:
  static constexpr int kSlots = 1024;  // a power of two, well above 256

  int find(std::uint32_t key);

  unsigned char colours[kMaxPaletteEntries * kMaxComponents] = {};
  std::uint32_t keys[kSlots] = {};
  short slotIndex[kSlots] = {};
  int used = 0;
  int components = 0;
  unsigned char* indices = nullptr;
};

// The palette index of the colour, added when new; -1 when the palette is full.
int Palette::find(std::uint32_t key) {
  std::uint32_t slot = (key * 2654435761u) >> 22;
  for (;; slot = (slot + 1) & (kSlots - 1)) {
    if (slotIndex[slot] == 0) break;
    if (keys[slot] == key) return slotIndex[slot] - 1;
  }
  if (used == kMaxPaletteEntries) return -1;
  keys[slot] = key;
  slotIndex[slot] = static_cast<short>(used + 1);
  std::memcpy(colours + used * components, &key, static_cast<std::size_t>(components));
  return used++;
}

bool Palette::build(const unsigned char* pixels, std::size_t count, int pixelComponents) {
  components = pixelComponents;
  indices = static_cast<unsigned char*>(KO_MALLOC(count > 0 ? count : 1));
  if (indices == nullptr) return false;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t key = 0;
    std::memcpy(&key, pixels + i * static_cast<std::size_t>(components),
                static_cast<std::size_t>(components));
    int index = find(key);
    if (index < 0) return false;
    indices[i] = static_cast<unsigned char>(index);
  }
  return true;
}

const char* pamTupleType(const koImageBase& image) {
  switch (pngFormat(image)) {
    case PNG_FORMAT_GRAY:
      return "GRAYSCALE";
    case PNG_FORMAT_GA:
      return "GRAYSCALE_ALPHA";
    case PNG_FORMAT_RGB:
      return "RGB";
    default:
      return "RGB_ALPHA";
  }
}

// The gAMA value of the read's output: its samples are sRGB's raised to the power 1.5, so light
// is a sample to the power 2.2 / 1.5, which PNG states as the inverse, 1.5 / 2.2.
constexpr png_fixed_point kReadCurveGamma = 68182;

// Everything a PNG write holds, kept outside the frame that calls setjmp.
struct PngWriteJob {
  std::FILE* file;
  int error;  // errno of a failed write, 0 when none failed
  png_structp png;
  png_infop info;
};

// A failed write keeps errno, so that the message can name it rather than libpng's words.
void writeToFile(png_structp png, png_bytep bytes, png_size_t length) {
  auto* job = static_cast<PngWriteJob*>(png_get_io_ptr(png));
  if (std::fwrite(bytes, 1, length, job->file) != length) {
    job->error = errno != 0 ? errno : EIO;
    png_error(png, "write error");
  }
}

void flushFile(png_structp png) {
  auto* job = static_cast<PngWriteJob*>(png_get_io_ptr(png));
  if (std::fflush(job->file) != 0) {
    job->error = errno != 0 ? errno : EIO;
    png_error(png, "write error");
  }
}

int pngColourType(int components) {
  switch (components) {
    case 1:
      return PNG_COLOR_TYPE_GRAY;
    case 2:
      return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3:
      return PNG_COLOR_TYPE_RGB;
    default:
      return PNG_COLOR_TYPE_RGB_ALPHA;
  }
}

// PLTE, and tRNS when an entry is not opaque, from a palette of RGB or RGBA entries.
void setPalette(png_structp png, png_infop info, const Palette& palette, int components) {
  png_color entries[kMaxPaletteEntries] = {};
  png_byte alpha[kMaxPaletteEntries] = {};
  bool translucent = false;
  for (int i = 0; i < palette.size(); ++i) {
    const unsigned char* entry = palette.entries() + i * components;
    entries[i] = {entry[0], entry[1], entry[2]};
    alpha[i] = components == 4 ? entry[3] : 255;
    translucent = translucent || alpha[i] != 255;
  }
  png_set_PLTE(png, info, entries, palette.size());
  if (translucent) png_set_tRNS(png, info, alpha, palette.size(), nullptr);
}

// The rows to write and their layout, settled before libpng starts.
struct PngLayout {
  int width;
  int height;
  int colourType;
  const unsigned char* rows;  // bottom row first, as the host keeps them
  std::size_t rowBytes;
  const Palette* palette;  // null unless indexed
  int components;
  PngColours colours;
};

bool encodePng(PngWriteJob* job, const PngLayout& layout) {
  if (setjmp(png_jmpbuf(job->png)) != 0) return false;
  png_set_write_fn(job->png, job, writeToFile, flushFile);
  png_set_IHDR(job->png, job->info, static_cast<png_uint_32>(layout.width),
               static_cast<png_uint_32>(layout.height), 8, layout.colourType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (layout.palette != nullptr) {
    setPalette(job->png, job->info, *layout.palette, layout.components);
  }
  if (layout.colours == PngColours::ReadCurve) {
    png_set_gAMA_fixed(job->png, job->info, kReadCurveGamma);
  } else {
    png_set_sRGB_gAMA_and_cHRM(job->png, job->info, PNG_sRGB_INTENT_PERCEPTUAL);
  }
  png_write_info(job->png, job->info);
  for (int y = layout.height - 1; y >= 0; --y) {
    png_write_row(job->png, layout.rows + static_cast<std::size_t>(y) * layout.rowBytes);
  }
  png_write_end(job->png, job->info);
  return true;
}

bool finishStream(std::FILE* file, bool ok, Reason* reason) {
  if (ok && (std::fflush(file) != 0 || std::ferror(file) != 0)) {
    reason->set("cannot write: %s", std::strerror(errno));
    return false;
  }
  return ok;
}

}  // namespace

bool readPng(const char* path, unsigned long long maxPixels, koImageBase* image, Reason* reason) {
  std::FILE* file = openInput(path, reason);
  if (file == nullptr) return false;
  PngJob job = {file,    image, reason, maxPixels, nullptr,           nullptr,
                nullptr, 0,     0,      false,     ChunkFilter(file), {}};
  job.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, reason, failPng, showPngWarning,
                                     nullptr, allocateForPng, freeForPng);
  if (job.png != nullptr) job.info = png_create_info_struct(job.png);
  bool ok = job.info != nullptr && decodePng(&job);
  if (job.info == nullptr) reason->set("not enough memory");
  if (!ok && std::strstr(reason->text(), "user limit") != nullptr) {
    reason->append(", --max-pixels %llu", maxPixels);
  }
  KO_FREE(job.rows);
  png_destroy_read_struct(&job.png, &job.info, nullptr);
  closeInput(file);
  return ok;
}

bool pngCanHold(const koImageBase& image) {
  int width = 0;
  int height = 0;
  image.getDimensions(&width, &height);
  return width > 0 && height > 0 && image.getData() != nullptr;
}

bool writePng(std::FILE* file, const koImageBase& image, PngColours colours, Reason* reason) {
  if (!checkWritable(image, reason)) return false;
  if (!pngCanHold(image)) {
    reason->set("PNG cannot hold an image without pixels");
    return false;
  }
  int width = 0;
  int height = 0;
  image.getDimensions(&width, &height);
  int components = image.getNumComponents();
  std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  Palette palette;
  bool indexed = components >= 3 && palette.build(image.getData(), pixels, components);
  PngLayout layout = {width,
                      height,
                      indexed ? PNG_COLOR_TYPE_PALETTE : pngColourType(components),
                      indexed ? palette.indexData() : image.getData(),
                      static_cast<std::size_t>(width) * (indexed ? 1 : components),
                      indexed ? &palette : nullptr,
                      components,
                      colours};
  PngWriteJob job = {file, 0, nullptr, nullptr};
  job.png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, reason, failPng, showPngWarning,
                                      nullptr, allocateForPng, freeForPng);
  if (job.png != nullptr) job.info = png_create_info_struct(job.png);
  bool ok = job.info != nullptr && encodePng(&job, layout);
  if (job.info == nullptr) reason->set("not enough memory");
  if (!ok && job.error != 0) reason->set("cannot write: %s", std::strerror(job.error));
  png_destroy_write_struct(&job.png, &job.info);
  return finishStream(file, ok, reason);
}

bool writePam(std::FILE* file, const koImageBase& image, Reason* reason) {
  if (!checkWritable(image, reason)) return false;
  int width = 0;
  int height = 0;
  image.getDimensions(&width, &height);
  int components = image.getNumComponents();
  std::fprintf(file, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", width,
               height, components, pamTupleType(image));
  std::size_t rowBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(components);
  bool ok = true;
  for (int y = height - 1; y >= 0 && ok && rowBytes > 0; --y) {
    const unsigned char* row = image.getData() + static_cast<std::size_t>(y) * rowBytes;
    ok = std::fwrite(row, 1, rowBytes, file) == rowBytes;
  }
  if (!ok) reason->set("cannot write: %s", std::strerror(errno));
  return finishStream(file, ok, reason);
}

}  // namespace kogif
