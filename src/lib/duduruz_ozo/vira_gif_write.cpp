#include <cstdint>
#include <cstring>

#include "gif_lzw_encoder.h"
#include "koAllocRef.h"
#include "koColorPalette.h"
#include "koFile.h"
#include "koImage.h"
#include "koImageProcessor.h"
#include "koNotify.h"
#include "koStatus.h"
#include "vira_gif.h"

// =============================================================================================
// Write driver
// =============================================================================================

namespace {

constexpr int kWriteFailed = koStatusFailure;
constexpr int kMaxGifDimension = 65535;
constexpr int kMaxGifColors = 256;

void reportOutOfMemory() {
  koNotify::print(koNotify::Error, nullptr, "koImageLoader_gif::write - Out of memory");
}

void reportWriteError() {
  koNotify::print(koNotify::Error, nullptr, "duduruz_ozo::write - IO Error (TXTIO_WRITE_ERR)");
}

// transThreshold x 255 in double precision, truncated, as a byte: 0.502 gives 128.
unsigned char thresholdByte(float threshold) {
  double product = static_cast<double>(threshold) * 255.0;
  if (!(product >= 0.0 && product < 4294967296.0)) return 0;
  return static_cast<unsigned char>(static_cast<std::uint32_t>(product) & 0xFFu);
}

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

koImageBase* stripAlphaToIndex(koImageBase* image, bool transparent, float threshold,
                               unsigned char transindex);
int flipRows(koImageBase* image);
int interlaceRows(koImageBase* image);

}  // namespace

int koImageLoader_gif::write(const char* filename, const koImageBase* image) {
  koFile file;
  if (file.open(filename, "wb") == koStatusFailure) {
    koNotify::print(koNotify::Error, nullptr, "duduruz_ozo::write - IO Error (TXTIO_OPEN_ERR)");
    return kWriteFailed;
  }
  return write(&file, image);
}

int koImageLoader_gif::write(koFile* file, const koImageBase* image) {
  if (file == nullptr) {
    koNotify::print(koNotify::Error, nullptr,
                    "koImageLoader_gif::write - NULL file pointer provided");
    return kWriteFailed;
  }
  if (!file->isOpen()) {
    koNotify::print(koNotify::Error, nullptr,
                    "koImageLoader_gif::write - Provided file is not open");
    return kWriteFailed;
  }
  if (file->getFileName() == nullptr) {
    koNotify::print(koNotify::Error, nullptr,
                    "koImageLoader_gif::write Provided file has no name (or extension)");
    return kWriteFailed;
  }
  if (image == nullptr) {
    koNotify::print(koNotify::Error, nullptr, "koImageLoader_gif::write No image to write");
    return kWriteFailed;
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
    if (prepared == nullptr) {
      reportOutOfMemory();
      return kWriteFailed;
    }
    working = prepared;
    if (flipRows(prepared) != 0) return kWriteFailed;
    if (interlace != 0 && interlaceRows(prepared) != 0) return kWriteFailed;
    return transparent ? GIF89a_Write(file, prepared, palette, true, transindex)
                       : GIF87a_Write(file, prepared, palette);
  };

  if (palette == nullptr || !palette->setName("optimized", true)) {
    reportOutOfMemory();
  } else {
    imgproc.setProp(koImageProcessor::PaletteSize, static_cast<float>(colorCount));
    imgproc.setProp(koImageProcessor::Ditherer, static_cast<float>(ditherer));
    working = imgproc.convert(image, palette);
    bool ready = working != nullptr;
    if (ready && transparent) {
      ready = palette->push_back_color(findTransparentColor(*palette, colorCount));
    }
    if (!ready) {
      reportOutOfMemory();
    } else {
      status = prepareAndWrite();
    }
  }

  int closed = file->close();
  if (status == 0 && closed != 0) {
    reportWriteError();
    status = kWriteFailed;
  }
  delete working;
  if (palette != nullptr) palette->unref();
  return status;
}

// =============================================================================================
// GIF stream writers
// =============================================================================================

namespace {

constexpr unsigned char kExtensionIntroducer = 0x21;
constexpr unsigned char kImageSeparator = 0x2C;
constexpr unsigned char kTrailer = 0x3B;
constexpr unsigned char kGraphicControlLabel = 0xF9;
constexpr unsigned char kGlobalTableFlag = 0x80;
constexpr unsigned char kInterlaceFlag = 0x40;
constexpr unsigned char kTransparentColorFlag = 0x01;
constexpr int kMinLzwCodeSize = 2;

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

// Bits of the smallest colour table of at least 2 entries that holds the palette.
int colorTableBits(int colors) {
  int bits = 1;
  while ((1 << bits) < colors) ++bits;
  return bits;
}

// What the GIF stream can hold: one 8-bit index per pixel, 1 to 65535 pixels each way, 1 to 256
// colours, every index within the palette. Checked before the first byte goes out, so a refused
// image leaves the file empty.
bool checkWritable(const koImageBase* image, const koColorPalette* palette) {
  int width = 0;
  int height = 0;
  image->getDimensions(&width, &height);
  if (image->getNumComponents() != 1 || image->getPixelType().type != PixelType::Index) {
    koNotify::print(koNotify::Error, nullptr,
                    "koImageLoader_gif::write - Unsupported image type.  Must be an index image "
                    "without Alpha at this point in the process.");
    return false;
  }
  if (width < 1 || height < 1 || width > kMaxGifDimension || height > kMaxGifDimension) {
    koNotify::print(koNotify::Error, nullptr,
                    "koImageLoader_gif::write - Image of %dx%d pixels cannot be written as GIF",
                    width, height);
    return false;
  }
  int colors = palette == nullptr ? 0 : palette->size_color();
  if (colors < 1 || colors > kMaxGifColors) {
    koNotify::print(koNotify::Error, nullptr,
                    "koImageLoader_gif::write - Palette of %d colours cannot be written as GIF",
                    colors);
    return false;
  }
  std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const unsigned char* data = image->getData();
  unsigned char highest = 0;
  if (data != nullptr) {
    for (std::size_t i = 0; i < pixels; ++i) highest = data[i] > highest ? data[i] : highest;
  }
  if (data == nullptr || highest >= colors) {
    koNotify::print(koNotify::Error, nullptr,
                    "koImageLoader_gif::write - Pixel index outside the palette");
    return false;
  }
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
  if (!checkWritable(image, palette)) return kWriteFailed;
  int width = 0;
  int height = 0;
  image->getDimensions(&width, &height);
  int bits = colorTableBits(palette->size_color());

  StreamHead head;
  head.text(gif89a ? "GIF89a" : "GIF87a");
  head.word(static_cast<unsigned int>(width));
  head.word(static_cast<unsigned int>(height));
  // packed: bit 7 global table, bits 4-6 colour resolution - 1, bit 3 sort, bits 0-2 size - 1
  head.byte(kGlobalTableFlag | static_cast<unsigned int>((bits - 1) << 4) |
            static_cast<unsigned int>(bits - 1));
  head.byte(0);  // background colour index
  head.byte(0);  // pixel aspect ratio: none given
  for (int i = 0; i < (1 << bits); ++i) {
    Color c = i < palette->size_color() ? (*palette)[static_cast<unsigned int>(i)] : Color();
    head.byte(c.red);
    head.byte(c.green);
    head.byte(c.blue);
  }
  if (gif89a) {
    head.byte(kExtensionIntroducer);
    head.byte(kGraphicControlLabel);
    head.byte(4);                                        // block size
    head.byte(transparent ? kTransparentColorFlag : 0);  // disposal 0, no user input
    head.word(0);                                        // delay
    head.byte(transindex);
    head.byte(0);  // block terminator
  }
  head.byte(kImageSeparator);
  head.word(0);
  head.word(0);
  head.word(static_cast<unsigned int>(width));
  head.word(static_cast<unsigned int>(height));
  head.byte(interlaced ? kInterlaceFlag : 0);  // no local table

  int minCodeSize = bits < kMinLzwCodeSize ? kMinLzwCodeSize : bits;
  std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  unsigned char trailer = kTrailer;
  bool written =
      head.writeTo(file) &&
      duduruz_ozo::writeLzwImageData(image->getData(), pixels, minCodeSize, sinkToFile, file) &&
      file->write(&trailer, 1) == 1 && file->flush() == 0;
  if (!written) {
    reportWriteError();
    return kWriteFailed;
  }
  return 0;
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

// =============================================================================================
// Index-image preparation
// =============================================================================================

namespace {

void reportUnsupportedForRows() {
  koNotify::print(koNotify::Error, nullptr,
                  "koImageLoader_gif::write - Unsupported image type.  Must be an index image "
                  "without Alpha at this point in the process.");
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
    koNotify::print(koNotify::Error, nullptr,
                    "koImageLoader_gif::write - Unsupported image type.  Must be an index image "
                    "with or without Alpha.");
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

// The rows of a plain index image, moved in place: row `to` of the data receives row
// sourceRow(to) of a copy taken first. 0, or 1 after a report (not an index image without
// alpha, or no memory for the copy).
template <typename SourceRow>
int moveRows(koImageBase* image, SourceRow sourceRow) {
  int width = 0;
  int height = 0;
  image->getDimensions(&width, &height);
  if (image->getNumComponents() != 1) {
    reportUnsupportedForRows();
    return 1;
  }
  std::size_t rowBytes = static_cast<std::size_t>(width);
  std::size_t bytes = rowBytes * static_cast<std::size_t>(height);
  auto* scratch = static_cast<unsigned char*>(KO_MALLOC(bytes));
  if (scratch == nullptr) {
    reportOutOfMemory();
    return 1;
  }
  unsigned char* data = image->getData();
  std::memcpy(scratch, data, bytes);
  for (int to = 0; to < height; ++to) {
    std::memcpy(data + static_cast<std::size_t>(to) * rowBytes,
                scratch + static_cast<std::size_t>(sourceRow(to, height)) * rowBytes, rowBytes);
  }
  KO_FREE(scratch);
  return 0;
}

// Reverses the row order in place: host images start with the bottom row, GIF streams with the
// top one.
int flipRows(koImageBase* image) {
  return moveRows(image, [](int to, int height) { return height - 1 - to; });
}

// The source row that an interlaced GIF stream sends k-th: every 8th row from 0, then every 8th
// from 4, every 4th from 2, every 2nd from 1.
int interlacedRow(int k, int height) {
  static const int kPassStart[] = {0, 4, 2, 1};
  static const int kPassStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    int rows = height > kPassStart[pass]
                   ? (height - kPassStart[pass] + kPassStep[pass] - 1) / kPassStep[pass]
                   : 0;
    if (k < rows) return kPassStart[pass] + k * kPassStep[pass];
    k -= rows;
  }
  return 0;
}

// Puts the rows (top row first) into the order an interlaced GIF stream sends them.
int interlaceRows(koImageBase* image) {
  return moveRows(image, interlacedRow);
}

}  // namespace
