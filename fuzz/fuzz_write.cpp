// Write target: the input gives an image (width, height, components), raw float settings for
// every property id, and pixels. Every such image must be written, and the GIF must read back,
// through this loader and through giflib when it is present, as the same picture. The spare bits
// of the components byte may make one allocation of the write fail: the write then either still
// succeeds or fails with one report, and gives back every block either way.
#include <cstdint>
#include <cstring>
#include <vector>

#include "divo_vad2_0A/properties.h"
#include "fuzz_checks.h"
#include "giflib_view.h"
#include "koAllocRef.h"
#include "koFile.h"
#include "koImage.h"
#include "koNotify.h"
#include "settings_guards.h"
#include "vira_gif.h"

namespace {

using kogif_fuzz::require;

// Width, height and components; a setting for every id; one more id and its value.
constexpr std::size_t kHeaderBytes = 3 + divo_vad2_0A::kPropertyCount * 4 + 1 + 4;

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
  for (int id = 0; id < divo_vad2_0A::kPropertyCount; ++id) loader->setProp(id, in.raw());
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

#ifdef HAVE_GIFLIB
// giflib's indices through its colour table and the gamma curve must equal our read of the file.
void compareWithGiflib(const koMemFile& gifFile, const koImageBase* ours) {
  const kogif_test::GiflibFile gif(gifFile.getBytes(), gifFile.getSize());
  require(gif.ok() && gif->ImageCount == 1, "giflib reads the written file");
  const SavedImage& image = gif->SavedImages[0];
  int transparent = -1;
  GraphicsControlBlock gcb;
  if (DGifSavedExtensionToGCB(const_cast<GifFileType*>(gif.operator->()), 0, &gcb) == GIF_OK) {
    transparent = gcb.TransparentColor;
  }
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
      require(p[0] == kogif_test::expectedGamma(c.Red) &&
                  p[1] == kogif_test::expectedGamma(c.Green) &&
                  p[2] == kogif_test::expectedGamma(c.Blue),
              "colours agree with giflib");
      if (components == 4) require(p[3] == (index == transparent ? 0 : 255), "alpha agrees");
    }
  }
}
#endif

void checkReadBack(koImageLoader_gif* loader, const koMemFile& gif, const koImage& image,
                   const kogif_test::NotifyCapture& log) {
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
    kogif_test::NotifyCapture log;
    unsigned failAt = 0;
    koImage* image = makeImage(in, &failAt);
    koImageLoader_gif* loader = koImageLoader_gif::create();
    require(loader != nullptr, "a loader");
    applySettings(loader, in);
    fillPixels(image, in);
    log.clear();

    koMemFile gif("fuzz.gif");
    unsigned long before = koAllocRef::getAllocationCount();
    int status = 0;
    {
      kogif_test::FailAllocationGuard fault(failAt);
      status = loader->write(&gif, image);
    }
    bool faulted = failAt != 0 && koAllocRef::getAllocationCount() - before >= failAt;
    if (faulted && status != 0) {
      require(status == koStatusFailure, "a failed write returns the failure status");
      require(log.at(koNotify::Error).size() == 1, "a failed write reports exactly once");
    } else {
      require(status == 0, "every image of 1 to 192 pixels each way is written");
      require(log.at(koNotify::Error).size() == 0, "a successful write reports nothing");
      checkReadBack(loader, gif, *image, log);
    }
    delete image;
    loader->unref();
  }
  require(koAllocRef::getLiveBlocks() == blocks, "nothing leaked");
  return 0;
}
