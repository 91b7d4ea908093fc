// Write target: the input gives an image (width, height, components), raw float settings for
// every property id, and pixels. Every such image must be written, and the GIF must read back,
// through this loader and through giflib when it is present, as the same picture. The spare bits
// of the components byte may make one allocation of the write fail: the write then either still
// succeeds or fails with one report, and gives back every block either way.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_checks.h"
#include "koAllocRef.h"
#include "koFile.h"
#include "koImage.h"
#include "koNotify.h"
#include "vira_gif.h"

#ifdef HAVE_GIFLIB
#include <gif_lib.h>
#endif

namespace {

using kogif_fuzz::require;

// Width, height and components; five settings; one more id and its value.
constexpr std::size_t kHeaderBytes = 3 + 5 * 4 + 1 + 4;

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  float raw() {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(byte()) << (8 * i);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
};

// Components byte: bits 0-1 the components less one, bits 2-6 (when not 0) the number of the
// write's allocation that fails, bit 7 four times the width and height: up to 192 x 192 pixels,
// enough codes to fill the encoder's string table.
koImage* makeImage(Input& in, unsigned* failAt) {
  int width = 1 + in.byte() % 48;
  int height = 1 + in.byte() % 48;
  std::uint8_t shape = in.byte();
  int components = 1 + (shape & 3);
  *failAt = (shape >> 2) & 31;
  if ((shape & 0x80) != 0) {
    width *= 4;
    height *= 4;
  }
  auto* image = new koImage;
  require(image != nullptr, "no memory for the input image");
  image->setDimensions(width, height);
  require(image->setPixelType(PixelType::ofComponents(components)) == 1, "pixel type");
  require(image->allocateData() == 1, "image storage");
  return image;
}

void applySettings(koImageLoader_gif* loader, Input& in) {
  for (int id = 0; id < 5; ++id) loader->setProp(id, in.raw());
  // One more setting under an id that may be out of range.
  int id = static_cast<int>(static_cast<std::int8_t>(in.byte()));
  loader->setProp(id, in.raw());
}

void fillPixels(koImage* image, const Input& in) {
  std::size_t available = in.size > kHeaderBytes ? in.size - kHeaderBytes : 0;
  unsigned char* data = image->getData();
  for (std::size_t i = 0; i < image->getDataSize(); ++i) {
    data[i] =
        available == 0 ? static_cast<unsigned char>(i) : in.data[kHeaderBytes + (i % available)];
  }
}

unsigned char gamma(unsigned char v) {
  return static_cast<unsigned char>(255.0 * std::pow(v / 255.0, 1.5) + 0.5);
}

#ifdef HAVE_GIFLIB
struct Reader {
  const unsigned char* bytes;
  std::size_t size;
  std::size_t at;
};

int readMemory(GifFileType* gif, GifByteType* to, int count) {
  auto* r = static_cast<Reader*>(gif->UserData);
  std::size_t take = static_cast<std::size_t>(count);
  if (take > r->size - r->at) take = r->size - r->at;
  std::memcpy(to, r->bytes + r->at, take);
  r->at += take;
  return static_cast<int>(take);
}

// giflib's indices through its colour table and the gamma curve must equal our read of the file.
void compareWithGiflib(const koMemFile& gifFile, const koImageBase* ours) {
  Reader reader{gifFile.getBytes(), gifFile.getSize(), 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, readMemory, &error);
  require(gif != nullptr, "giflib opens the written file");
  require(DGifSlurp(gif) == GIF_OK && gif->ImageCount == 1, "giflib reads the written file");
  const SavedImage& image = gif->SavedImages[0];
  int transparent = -1;
  GraphicsControlBlock gcb;
  if (DGifSavedExtensionToGCB(gif, 0, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
  const ColorMapObject* map = gif->SColorMap;
  require(map != nullptr, "a global colour table");
  int width = 0;
  int height = 0;
  ours->getDimensions(&width, &height);
  require(image.ImageDesc.Width == width && image.ImageDesc.Height == height, "same size");
  int components = ours->getNumComponents();
  require(components == (transparent >= 0 ? 4 : 3), "alpha exactly when transparent");
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int index = image.RasterBits[y * width + x];
      require(index < map->ColorCount, "index within the table");
      // Our rows are bottom row first.
      const unsigned char* p =
          ours->getData() + (static_cast<std::size_t>(height - 1 - y) * width + x) * components;
      const GifColorType& c = map->Colors[index];
      require(p[0] == gamma(c.Red) && p[1] == gamma(c.Green) && p[2] == gamma(c.Blue),
              "colours agree with giflib");
      if (components == 4) require(p[3] == (index == transparent ? 0 : 255), "alpha agrees");
    }
  }
  DGifCloseFile(gif, &error);
}
#endif

void checkReadBack(koImageLoader_gif* loader, const koMemFile& gif, const koImage& image,
                   const kogif_fuzz::MessageLog& log) {
  koMemFile back(gif.getBytes(), gif.getSize(), "back.gif");
  koImageBase* read = loader->read(&back, nullptr, nullptr);
  kogif_fuzz::checkReadOutcome(read, nullptr, log);
  require(read != nullptr, "the written file reads back");
  require(read->getDimensions() == image.getDimensions(), "same size read back");
#ifdef HAVE_GIFLIB
  compareWithGiflib(gif, read);
#endif
  delete read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size, 0};
  std::size_t blocks = koAllocRef::getLiveBlocks();
  {
    kogif_fuzz::MessageLog log;
    unsigned failAt = 0;
    koImage* image = makeImage(in, &failAt);
    koImageLoader_gif* loader = koImageLoader_gif::create();
    require(loader != nullptr, "a loader");
    applySettings(loader, in);
    fillPixels(image, in);
    log.messages.clear();

    koMemFile gif("fuzz.gif");
    unsigned long before = koAllocRef::getAllocationCount();
    if (failAt != 0) koAllocRef::failAllocation(failAt);
    int status = loader->write(&gif, image);
    koAllocRef::failAllocation(0);
    bool faulted = failAt != 0 && koAllocRef::getAllocationCount() - before >= failAt;
    if (faulted && status != 0) {
      require(status == koStatusFailure, "a failed write returns the failure status");
      require(log.count(koNotify::Error) == 1, "a failed write reports exactly once");
    } else {
      require(status == 0, "every image of 1 to 192 pixels each way is written");
      require(log.count(koNotify::Error) == 0, "a successful write reports nothing");
      checkReadBack(loader, gif, *image, log);
    }
    delete image;
    loader->unref();
  }
  require(koAllocRef::getLiveBlocks() == blocks, "nothing leaked");
  return 0;
}
