// The quantiser's output on its corpus is pinned byte for byte: speed work on the quantiser
// keeps every palette and index image, and a CPU without AVX2 gets what one with it gets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corpus.h"
#include "koColorPalette.h"
#include "koImage.h"
#include "koImageProcessor.h"
#include "pictures.h"
#include "png_read.h"

namespace {

struct Setting {
  int colours;
  int dither;
};

constexpr Setting kSettings[] = {{256, 0}, {256, 1}, {64, 0}, {64, 1}, {16, 0}, {16, 1}};
constexpr int kSettingCount = sizeof kSettings / sizeof kSettings[0];

struct PictureCase {
  const char* stem;
  // FNV-1a of the palette's RGB bytes and then the index image's bytes, per setting in the
  // order of kSettings.
  std::uint64_t hashes[kSettingCount];
};

std::string caseName(const testing::TestParamInfo<PictureCase>& info) {
  return info.param.stem;
}

void PrintTo(const PictureCase& c, std::ostream* os) {
  *os << c.stem;
}

class Fnv1a {
 public:
  void add(const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) state = (state ^ bytes[i]) * 0x100000001B3u;
  }
  std::uint64_t value() const { return state; }

 private:
  std::uint64_t state = 0xCBF29CE484222325u;
};

std::uint64_t hashOf(const koColorPalette& palette, const koImageBase& indices) {
  Fnv1a hash;
  for (int i = 0; i < palette.size_color(); ++i) {
    const Color& c = palette[static_cast<unsigned>(i)];
    const unsigned char rgb[] = {c.red, c.green, c.blue};
    hash.add(rgb, sizeof rgb);
  }
  hash.add(indices.getData(), indices.getDataSize());
  return hash.value();
}

// Converts the image at every setting and compares each result's hash with the pinned one.
void expectPinnedOutput(const koImageBase& image, const std::uint64_t (&hashes)[kSettingCount]) {
  for (int s = 0; s < kSettingCount; ++s) {
    const Setting& setting = kSettings[s];
    SCOPED_TRACE(testing::Message()
                 << setting.colours << (setting.dither ? " dithered" : " plain"));
    koImageProcessor processor;
    processor.setProp(koImageProcessor::PaletteSize, static_cast<float>(setting.colours));
    processor.setProp(koImageProcessor::Ditherer, static_cast<float>(setting.dither));
    koColorPalette* palette = new koColorPalette(setting.colours);
    std::unique_ptr<koImageBase> indices(processor.convert(&image, palette));
    EXPECT_NE(indices, nullptr);
    if (indices != nullptr) {
      const std::uint64_t hash = hashOf(*palette, *indices);
      EXPECT_EQ(hash, hashes[s]) << std::hex << "got 0x" << hash;
    }
    palette->unref();
  }
}

class QuantiserCorpus : public testing::TestWithParam<PictureCase> {};

TEST_P(QuantiserCorpus, GivesThePinnedPaletteAndIndices) {
  const PictureCase& c = GetParam();
  const std::string path = kogif_test::corpusDir("quant") + "/" + c.stem + ".png";
  std::unique_ptr<koImageBase> image = kogif_test::readPngImage(path);
  ASSERT_NE(image, nullptr) << path;
  expectPinnedOutput(*image, c.hashes);
}

// Noise on ramps gives many near ties between centres: a tie going to the later centre in a
// wide search, or a pruning margin too tight, changes some index.
TEST(QuantiserPinned, NoisyGradientGivesThePinnedPaletteAndIndices) {
  std::unique_ptr<koImageBase> image(new koImage);
  image->setDimensions(192, 192);
  ASSERT_EQ(image->setPixelType(PixelType::ofComponents(3)), 1);
  ASSERT_EQ(image->allocateData(), 1);
  const std::vector<unsigned char> bytes = kogif_test::noisyGradientPixels(192, 192, 7, 40);
  ASSERT_EQ(image->getDataSize(), bytes.size());
  std::copy(bytes.begin(), bytes.end(), image->getData());
  const std::uint64_t hashes[kSettingCount] = {0x76884412e8c1beecu, 0x6ca94e40ed147447u,
                                               0xea7cf8149e505834u, 0xaf24cf5e3480e5b2u,
                                               0x9f9d074acabe4ceeu, 0xe50dcaa4b08588f5u};
  expectPinnedOutput(*image, hashes);
}

const PictureCase kPictures[] = {
    {"alpha_icon",
     {0x5e59a7d3c587faafu, 0xa9a1ef9bed5c3787u, 0x1e7303ab54910994u, 0x8b30a158f46dc0d9u,
      0x3df675172a1ad8a8u, 0x8bfaf2fe85e5962du}},
    {"few_colours_grey",
     {0xbf2b30bdab94d46bu, 0xbf2b30bdab94d46bu, 0xe814e804c372f707u, 0x2423763c56b3d1eeu,
      0x551ef72f0b84628eu, 0x9908a38d4d4a997bu}},
    {"graphic_screenshot",
     {0x85630872e3c7ed33u, 0x8c0c67227a96a8c4u, 0xf306e3b472dbc76au, 0xa0007c3ba3ec33b1u,
      0x3f9151f00806bca8u, 0xea87d1cbf37a39f1u}},
    {"photo_astronaut",
     {0x7a75e48df87a9257u, 0x4ed58b572e34355bu, 0x1ac3d422607cf661u, 0x965de144f22c1ac1u,
      0x4c270ad9480ef665u, 0xc3b873d275c13b22u}},
    {"photo_boats_large",
     {0x88b9180a4e15df7fu, 0x5c5defaf4e4f32d0u, 0x63f501474c011829u, 0x1ebfdc238d904dd3u,
      0x23effd7fe51d1f04u, 0x47347e1e712e18f4u}},
    {"photo_dusk_gradient",
     {0x18c9e26a7b74cd82u, 0xf91a1251c2c98498u, 0xb97214cae00e2846u, 0xbbff978266431db7u,
      0x9d9178218264e122u, 0x1edae5833e15d753u}},
};

INSTANTIATE_TEST_SUITE_P(Pictures, QuantiserCorpus, testing::ValuesIn(kPictures), caseName);

}  // namespace
