// The quantiser's output on its corpus is pinned byte for byte, so that no change to it goes
// unseen, and a CPU without AVX2 gets what one with it gets. Where a change is meant, the PSNR
// of each picture at each setting may not fall below the table's by more than kPsnrSlack.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
  // PSNR in dB per setting as the quantiser reached it before the dithered rows ran as a
  // wavefront; kExactPsnr for no error.
  double psnr[kSettingCount];
};

constexpr double kPsnrSlack = 0.02;
constexpr double kExactPsnr = 99.0;
constexpr int kVisibleAlpha = 128;  // pixels below are left out, as the benchmark does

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

// PSNR in dB over RGB of the pixels whose alpha is at least kVisibleAlpha; kExactPsnr for no
// error.
double psnrOf(const koImageBase& input, const koImageBase& indices, const koColorPalette& palette) {
  int width = 0;
  int height = 0;
  input.getDimensions(&width, &height);
  const int components = input.getNumComponents();
  const int step = indices.getNumComponents();
  const bool alpha = components == 2 || components == 4;
  double sum = 0;
  double samples = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
    const unsigned char* pixel = input.getData() + i * components;
    if (alpha && pixel[components - 1] < kVisibleAlpha) continue;
    const Color& got = palette[indices.getData()[i * step]];
    const int want[] = {pixel[0], pixel[components < 3 ? 0 : 1], pixel[components < 3 ? 0 : 2]};
    const int have[] = {got.red, got.green, got.blue};
    for (int c = 0; c < 3; ++c) sum += (want[c] - have[c]) * (want[c] - have[c]);
    samples += 3;
  }
  if (sum == 0) return kExactPsnr;
  return 10 * std::log10(255.0 * 255.0 / (sum / samples));
}

// Converts the image at every setting and gives each result to check.
template <typename Check>
void convertAtEverySetting(const koImageBase& image, Check check) {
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
    if (indices != nullptr) check(s, *palette, *indices);
    palette->unref();
  }
}

// Converts the image at every setting and compares each result's hash with the pinned one.
void expectPinnedOutput(const koImageBase& image, const std::uint64_t (&hashes)[kSettingCount]) {
  convertAtEverySetting(image,
                        [&](int s, const koColorPalette& palette, const koImageBase& indices) {
                          const std::uint64_t hash = hashOf(palette, indices);
                          EXPECT_EQ(hash, hashes[s]) << std::hex << "got 0x" << hash;
                        });
}

class QuantiserCorpus : public testing::TestWithParam<PictureCase> {};

TEST_P(QuantiserCorpus, GivesThePinnedPaletteAndIndices) {
  const PictureCase& c = GetParam();
  const std::string path = kogif_test::corpusDir("quant") + "/" + c.stem + ".png";
  std::unique_ptr<koImageBase> image = kogif_test::readPngImage(path);
  ASSERT_NE(image, nullptr) << path;
  expectPinnedOutput(*image, c.hashes);
}

TEST_P(QuantiserCorpus, KeepsItsPsnr) {
  const PictureCase& c = GetParam();
  const std::string path = kogif_test::corpusDir("quant") + "/" + c.stem + ".png";
  std::unique_ptr<koImageBase> image = kogif_test::readPngImage(path);
  ASSERT_NE(image, nullptr) << path;
  convertAtEverySetting(*image,
                        [&](int s, const koColorPalette& palette, const koImageBase& indices) {
                          EXPECT_GE(psnrOf(*image, indices, palette), c.psnr[s] - kPsnrSlack);
                        });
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
  const std::uint64_t hashes[kSettingCount] = {0x76884412e8c1beecu, 0xd99e41336fb433abu,
                                               0xea7cf8149e505834u, 0x7a7b57607fba0b47u,
                                               0x9f9d074acabe4ceeu, 0x8a377c8ab88d7456u};
  expectPinnedOutput(*image, hashes);
}

// A dithered picture's shape: the rows running many at a time meet the picture's edges at its
// first and last columns, its last rows and its alpha.
struct ShapeCase {
  int width;
  int height;
  int components;
  int colours;
  std::uint64_t hash;  // of palette and indices, as hashOf gives it
};

// Noise over ramps, with every fifth pixel invisible where there is alpha.
std::unique_ptr<koImageBase> noisyShape(const ShapeCase& c) {
  std::unique_ptr<koImageBase> image(new koImage);
  image->setDimensions(c.width, c.height);
  if (image->setPixelType(PixelType::ofComponents(c.components)) != 1 || image->allocateData() != 1)
    return nullptr;
  std::uint32_t state = 12345;
  unsigned char* byte = image->getData();
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      for (int b = 0; b < c.components; ++b, ++byte) {
        state = state * 1664525u + 1013904223u;
        const bool alpha = (c.components == 2 || c.components == 4) && b == c.components - 1;
        *byte = alpha ? ((state >> 28) % 5 == 0 ? 0 : 255)
                      : static_cast<unsigned char>((x * 7 + y * 3 + 40 * b + (state >> 27)) & 0xFF);
      }
    }
  }
  return image;
}

void PrintTo(const ShapeCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << ", " << c.components << " components, " << c.colours
      << " colours";
}

class DitheredShapes : public testing::TestWithParam<ShapeCase> {};

TEST_P(DitheredShapes, GiveThePinnedPaletteAndIndices) {
  const ShapeCase& c = GetParam();
  std::unique_ptr<koImageBase> image = noisyShape(c);
  ASSERT_NE(image, nullptr);
  koImageProcessor processor;
  processor.setProp(koImageProcessor::PaletteSize, static_cast<float>(c.colours));
  processor.setProp(koImageProcessor::Ditherer, 1.0f);
  koColorPalette* palette = new koColorPalette(c.colours);
  std::unique_ptr<koImageBase> indices(processor.convert(image.get(), palette));
  ASSERT_NE(indices, nullptr);
  const std::uint64_t hash = hashOf(*palette, *indices);
  EXPECT_EQ(hash, c.hash) << std::hex << "got 0x" << hash;
  palette->unref();
}

std::string shapeName(const testing::TestParamInfo<ShapeCase>& info) {
  const ShapeCase& c = info.param;
  return std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
         std::to_string(c.components) + "_" + std::to_string(c.colours);
}

const ShapeCase kShapes[] = {
    {1, 40, 3, 4, 0x75ea57f43601be5eu},    {2, 3, 3, 2, 0x1ec81eb85a488fb9u},
    {5, 33, 1, 4, 0xce7ccd40e54e1a11u},    {93, 7, 2, 8, 0x2e5d58e02c8b48fau},
    {94, 33, 4, 16, 0x7edd447ca8d9d1bcu},  {131, 65, 3, 16, 0x4b4605d906142834u},
    {200, 40, 4, 64, 0x535c557d33ec3b8bu}, {97, 70, 3, 256, 0x9caf3c8da64c97adu},
};

INSTANTIATE_TEST_SUITE_P(Shapes, DitheredShapes, testing::ValuesIn(kShapes), shapeName);

const PictureCase kPictures[] = {
    {"alpha_icon",
     {0x5e59a7d3c587faafu, 0xd59c50dd9be617f4u, 0x1e7303ab54910994u, 0x16491612722f9cc3u,
      0x3df675172a1ad8a8u, 0x745647febc93ab71u},
     {46.218, 44.379, 39.248, 37.237, 31.957, 29.739}},
    {"few_colours_grey",
     {0xbf2b30bdab94d46bu, 0xbf2b30bdab94d46bu, 0xe814e804c372f707u, 0x9d0ac5a3794cb383u,
      0x551ef72f0b84628eu, 0xf7d24f731b7fb9afu},
     {kExactPsnr, kExactPsnr, 51.112, 49.847, 39.772, 38.048}},
    {"graphic_screenshot",
     {0x85630872e3c7ed33u, 0x167eacad3d846976u, 0xf306e3b472dbc76au, 0xc654957772a7b549u,
      0x3f9151f00806bca8u, 0x6ad490048ce604ddu},
     {52.893, 51.652, 43.156, 41.692, 32.164, 30.688}},
    {"photo_astronaut",
     {0x7a75e48df87a9257u, 0xe1eccf6264698f5fu, 0x1ac3d422607cf661u, 0xa0596230feae0892u,
      0x4c270ad9480ef665u, 0xa2b727c72f76a28u},
     {38.298, 37.007, 33.551, 31.904, 27.530, 25.901}},
    {"photo_boats_large",
     {0x88b9180a4e15df7fu, 0x95fe54cb9b8460ceu, 0x63f501474c011829u, 0x9abe3699351decc1u,
      0x23effd7fe51d1f04u, 0x85380dc83d1211bdu},
     {36.165, 34.469, 31.663, 30.124, 26.078, 24.473}},
    {"photo_dusk_gradient",
     {0x18c9e26a7b74cd82u, 0x9ba4805b00305b72u, 0xb97214cae00e2846u, 0x19cee708dea13a13u,
      0x9d9178218264e122u, 0x57df05c9772995c9u},
     {42.231, 40.605, 37.095, 35.242, 30.479, 28.457}},
};

INSTANTIATE_TEST_SUITE_P(Pictures, QuantiserCorpus, testing::ValuesIn(kPictures), caseName);

}  // namespace
