/*
 * Checks that koImageProcessor turns grey or RGB images, with or without alpha, into 8-bit index
 * images and fills the caller's palette. Most tests build pixels, wrap them with makeImage, run
 * the convert helper and check the shape with expectIndexImageOf before they look colours up in
 * the palette. Further tests pin down the processor's properties, refused input, failed
 * allocations, memory use and picture quality. Pixel data is either computed or drawn from seeded
 * generators, so a failure repeats. The memory checks compare koAllocRef counters read before and
 * after a conversion, so nothing else may allocate between the readings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "koAllocRef.h"
#include "koColorPalette.h"
#include "koImage.h"
#include "koImageProcessor.h"
#include "pictures.h"
#include "settings_guards.h"

namespace {

using ImagePtr = std::unique_ptr<koImageBase>;

// A palette released with its one reference.
struct PaletteHolder {
  explicit PaletteHolder(int capacity = 0) : palette(new koColorPalette(capacity)) {}
  ~PaletteHolder() { palette->unref(); }
  // Copying is ruled out because two holders would each give up the same single reference.
  PaletteHolder(const PaletteHolder&) = delete;
  PaletteHolder& operator=(const PaletteHolder&) = delete;
  koColorPalette* operator->() const { return palette; }
  koColorPalette* get() const { return palette; }
  koColorPalette* palette;
};

// The caller passes exactly the bytes that the type and size call for, since the copy takes its
// length from bytes. The checks are EXPECT rather than ASSERT because ASSERT cannot be used in a
// function that returns a value.
ImagePtr makeImage(const PixelType& type, int width, int height,
                   const std::vector<unsigned char>& bytes) {
  ImagePtr image(new koImage);
  // Size and type go in before allocateData, and the data size compared below has to follow from
  // them: 2 x 1 pixels of 3 components need 6 bytes.
  image->setDimensions(width, height);
  EXPECT_EQ(image->setPixelType(type), 1);
  EXPECT_EQ(image->allocateData(), 1);
  EXPECT_EQ(image->getDataSize(), bytes.size());
  // With no bytes the data pointer is not touched, so images of zero width or height can be built
  // here as well.
  if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), image->getData());
  return image;
}

ImagePtr makeImage(int components, int width, int height, const std::vector<unsigned char>& bytes) {
  return makeImage(PixelType::ofComponents(components), width, height, bytes);
}

using kogif_test::gradientPixels;
using kogif_test::Lcg;
using kogif_test::noisyGradientPixels;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
  // Orders by red, then green, then blue. This is a strict ordering that agrees with operator==,
  // which std::set needs to recognise duplicates.
  bool operator<(const Rgb& o) const { return r != o.r ? r < o.r : (g != o.g ? g < o.g : b < o.b); }
};

// Greys are spread over the three channels, so the checks can compare grey and colour input
// against the palette in the same way. Alpha is left out.
Rgb pixelRgb(const unsigned char* pixel, int components) {
  if (components < 3) return {pixel[0], pixel[0], pixel[0]};
  return {pixel[0], pixel[1], pixel[2]};
}

// Two components are grey and alpha, four are RGB and alpha; in both the alpha byte is the last of
// the pixel.
bool hasAlpha(int components) {
  return components == 2 || components == 4;
}

// Pixels drawn at random from `colours` distinct colours (all of them used), alpha from the
// caller's function.
template <typename AlphaOf>
std::vector<unsigned char> fewColourPixels(int components, int width, int height, int colours,
                                           std::uint32_t seed, AlphaOf alphaOf) {
  Lcg random(seed);
  std::vector<Rgb> table;
  std::set<Rgb> seen;
  // Repeats until enough distinct colours have turned up, so the caller must not ask for more than
  // exist: with one or two components that is 256, and a larger number would loop forever.
  while (static_cast<int>(table.size()) < colours) {
    std::uint32_t v = random.next();
    Rgb c{static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF),
          static_cast<int>((v >> 16) & 0xFF)};
    // Reduced to a grey before the duplicate check. Otherwise two draws that differ only in green
    // would count as two colours and yield the same grey twice.
    if (components < 3) c.g = c.b = c.r;
    if (seen.insert(c).second) table.push_back(c);
  }
  std::vector<unsigned char> bytes;
  for (int i = 0; i < width * height; ++i) {
    // The first pixels walk through the table in order and the rest are drawn at random. Every
    // colour therefore appears once the image has at least as many pixels as colours, which the
    // exactness tests depend on when they count used entries.
    const Rgb& c = table[i < colours ? i : random.next() % colours];
    bytes.push_back(static_cast<unsigned char>(c.r));
    if (components >= 3) {
      bytes.push_back(static_cast<unsigned char>(c.g));
      bytes.push_back(static_cast<unsigned char>(c.b));
    }
    if (hasAlpha(components)) bytes.push_back(alphaOf(i));
  }
  return bytes;
}

// Makes a new processor for each call, so no setting carries over from one conversion to the next.
// The result is owned by the caller and outlives the processor. An out-of-range number would be
// ignored by setProp and leave the default in force, so callers stay within 1 to 256 colours and 0
// or 1 for dither.
ImagePtr convert(const koImageBase* image, koColorPalette* palette, int colours, int dither) {
  koImageProcessor processor;
  processor.setProp(koImageProcessor::PaletteSize, static_cast<float>(colours));
  processor.setProp(koImageProcessor::Ditherer, static_cast<float>(dither));
  return ImagePtr(processor.convert(image, palette));
}

// Checks the result's shape against the input and that every index is inside the palette.
void expectIndexImageOf(const koImageBase& input, const koImageBase& result, int paletteSize) {
  bool alpha = hasAlpha(input.getNumComponents());
  EXPECT_EQ(result.getPixelType().type, PixelType::Index);
  EXPECT_EQ(result.getPixelType().bits[0], 8);
  EXPECT_EQ(result.getPixelType().bits[1], alpha ? 8 : 0);
  EXPECT_EQ(result.getNumComponents(), alpha ? 2 : 1);
  EXPECT_EQ(result.getDimensions(), input.getDimensions());
  int width = 0;
  int height = 0;
  input.getDimensions(&width, &height);
  std::size_t pixels = static_cast<std::size_t>(width) * height;
  // Stops here if the size is wrong, because the loop below reads that many bytes. An ASSERT
  // leaves this function alone; the calling test carries on.
  ASSERT_EQ(result.getDataSize(), pixels * result.getNumComponents());
  // The index is the first byte of each pixel, so with alpha the loop looks at bytes 0, 2, 4 and
  // so on. For an empty image it does not run.
  for (std::size_t i = 0; i < pixels; ++i)
    ASSERT_LT(result.getData()[i * result.getNumComponents()], paletteSize) << "pixel " << i;
}

// Mean squared error over RGB of the pixels whose alpha is not 0, as PSNR in dB.
double psnr(const koImageBase& input, const koImageBase& result, const koColorPalette& palette) {
  int width = 0;
  int height = 0;
  input.getDimensions(&width, &height);
  int components = input.getNumComponents();
  int step = result.getNumComponents();
  double sum = 0;
  double samples = 0;
  for (int i = 0; i < width * height; ++i) {
    const unsigned char* pixel = input.getData() + static_cast<std::size_t>(i) * components;
    // Invisible pixels count neither as error nor as samples, so their palette choice cannot
    // change the figure.
    if (hasAlpha(components) && pixel[components - 1] == 0) continue;
    Rgb want = pixelRgb(pixel, components);
    const Color& got = palette[result.getData()[static_cast<std::size_t>(i) * step]];
    sum += (want.r - got.red) * (want.r - got.red) + (want.g - got.green) * (want.g - got.green) +
           (want.b - got.blue) * (want.b - got.blue);
    samples += 3;
  }
  // Covers an exact result as well as an image without a visible pixel, where samples is 0 too;
  // both would otherwise divide by zero.
  if (sum == 0) return std::numeric_limits<double>::infinity();
  // A mean squared error of 1 gives 10 * log10(65025), about 48.1 dB; a larger error gives a lower
  // figure.
  return 10 * std::log10(255.0 * 255.0 / (sum / samples));
}

// ---- properties ------------------------------------------------------------------------------

struct PropCase {
  const char* name;
  // Given as a plain number so that ids the processor does not know can be listed too. Id 1
  // reaches the palette size and 2 the ditherer.
  int id;
  float value;
  float paletteSize;  // expected afterwards, from a start of 100 colours
  float ditherer;     // expected afterwards, from a start of 1
};

TEST(ImageProcessorProps, DefaultsAre256ColoursWithoutDither) {
  koImageProcessor processor;
  EXPECT_EQ(processor.getProp(koImageProcessor::PaletteSize), 256.0f);
  EXPECT_EQ(processor.getProp(koImageProcessor::Ditherer), 0.0f);
  // Ids 0 and 3 lie just outside the two known ones, and reading them gives this marker value
  // instead of a setting.
  EXPECT_EQ(processor.getProp(0), -32767.0f);
  EXPECT_EQ(processor.getProp(3), -32767.0f);
}

TEST(ImageProcessorProps, TruncatesAndIgnoresWhatIsOutOfRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The fraction is dropped before the range is checked. So 256.7 becomes 256 and is taken, -0.5
  // becomes 0 and is a valid ditherer, but 0.9 becomes 0 and is no valid palette size. A refused
  // value leaves the earlier setting, not the default.
  const PropCase cases[] = {
      {"size 1, what a transparent two-colour palette asks", 1, 1.0f, 1, 1},
      {"size 1.9 truncates to 1", 1, 1.9f, 1, 1},
      {"size 16.9 truncates", 1, 16.9f, 16, 1},
      {"size 256.7 truncates", 1, 256.7f, 256, 1},
      {"size 0.9 truncates to 0", 1, 0.9f, 100, 1},
      {"size 257", 1, 257.0f, 100, 1},
      {"size -3", 1, -3.0f, 100, 1},
      {"size NaN", 1, nan, 100, 1},
      {"size infinity", 1, inf, 100, 1},
      {"dither 0", 2, 0.0f, 100, 0},
      {"dither -0.5 truncates to 0", 2, -0.5f, 100, 0},
      {"dither 1.99 truncates to 1", 2, 1.99f, 100, 1},
      {"dither 0.9 truncates to 0", 2, 0.9f, 100, 0},
      {"dither 2", 2, 2.0f, 100, 1},
      {"dither -1", 2, -1.0f, 100, 1},
      {"dither NaN", 2, nan, 100, 1},
      {"unknown id 0", 0, 16.0f, 100, 1},
      {"unknown id 3", 3, 0.0f, 100, 1},
  };
  for (const PropCase& c : cases) {
    SCOPED_TRACE(c.name);
    koImageProcessor processor;
    // The start values differ from the defaults of 256 and 0, so a refused value that reset the
    // property would be noticed.
    processor.setProp(koImageProcessor::PaletteSize, 100.0f);
    processor.setProp(koImageProcessor::Ditherer, 1.0f);
    processor.setProp(c.id, c.value);
    // Both properties are read back whichever one was set, which also catches a call that changes
    // the wrong one.
    EXPECT_EQ(processor.getProp(koImageProcessor::PaletteSize), c.paletteSize);
    EXPECT_EQ(processor.getProp(koImageProcessor::Ditherer), c.ditherer);
  }
}

// ---- exactness -------------------------------------------------------------------------------

struct ExactCase {
  const char* name;
  int components;
  // Must not exceed paletteSize, or an exact result could not be expected.
  int colours;  // distinct colours in the image
  int paletteSize;
  int dither;
};

// The name goes into the test name, so entries of kExactCases use letters and digits alone and do
// not repeat.
std::string exactCaseName(const testing::TestParamInfo<ExactCase>& info) {
  return info.param.name;
}

// Without this, GoogleTest would describe a failing case by the raw bytes of the struct.
void PrintTo(const ExactCase& c, std::ostream* os) {
  *os << c.name;
}

class ImageProcessorExact : public testing::TestWithParam<ExactCase> {};

// An image with no more colours than the palette holds comes back pixel for pixel, dithered
// or not; the palette holds them first, then black.
TEST_P(ImageProcessorExact, FewColoursComeBackExactly) {
  const ExactCase& c = GetParam();
  // 61 * 37 = 2257 pixels, well above the largest case of 256 colours, so fewColourPixels gets to
  // use its whole table.
  const int width = 61;
  const int height = 37;
  // Runs from 1 to 255 and leaves out 0. Each pixel is therefore visible and has to come back
  // exactly.
  auto alphaOf = [](int i) { return static_cast<unsigned char>(1 + i % 255); };
  ImagePtr image = makeImage(c.components, width, height,
                             fewColourPixels(c.components, width, height, c.colours, 7, alphaOf));
  PaletteHolder palette;
  ImagePtr result = convert(image.get(), palette.get(), c.paletteSize, c.dither);
  ASSERT_NE(result, nullptr);
  // Checked before the palette is indexed below; expectIndexImageOf then holds the indices to the
  // same size.
  ASSERT_EQ(palette->size_color(), c.paletteSize);
  expectIndexImageOf(*image, *result, c.paletteSize);
  int step = result->getNumComponents();
  std::set<int> used;
  for (int i = 0; i < width * height; ++i) {
    const unsigned char* pixel = image->getData() + i * c.components;
    const unsigned char* out = result->getData() + i * step;
    Rgb want = pixelRgb(pixel, c.components);
    const Color& got = (*palette.get())[out[0]];
    ASSERT_EQ(got.red, want.r) << "pixel " << i;
    ASSERT_EQ(got.green, want.g) << "pixel " << i;
    ASSERT_EQ(got.blue, want.b) << "pixel " << i;
    if (step == 2) {
      ASSERT_EQ(out[1], pixel[c.components - 1]) << "alpha of pixel " << i;
    }
    used.insert(out[0]);
  }
  // Since each pixel already matched its colour, at least c.colours indices are in use. Equality
  // rules out the same colour being stored under two indices that are both used.
  EXPECT_EQ(static_cast<int>(used.size()), c.colours);
  // For 5 colours in a palette of 16 these are entries 5 to 15.
  for (int i = c.colours; i < c.paletteSize; ++i)
    EXPECT_EQ((*palette.get())[i], Color(0, 0, 0)) << "padding entry " << i;
}

// Each shape runs plain and dithered. When a palette entry equals the pixel there is no error to
// spread, so dithering must not alter the picture. The cases where both numbers agree leave no
// spare entry to hide a wasted one.
const ExactCase kExactCases[] = {
    {"Rgb256Of256", 3, 256, 256, 0},   {"Rgb256Of256Dithered", 3, 256, 256, 1},
    {"Rgb1Of1", 3, 1, 1, 0},           {"Rgb1Of1Dithered", 3, 1, 1, 1},
    {"Rgb2Of2", 3, 2, 2, 0},           {"Rgb2Of2Dithered", 3, 2, 2, 1},
    {"Rgb5Of16Padded", 3, 5, 16, 0},   {"Rgb5Of16PaddedDithered", 3, 5, 16, 1},
    {"Rgba64Of64", 4, 64, 64, 0},      {"Rgba64Of64Dithered", 4, 64, 64, 1},
    {"Grey200Of256", 1, 200, 256, 0},  {"Grey200Of256Dithered", 1, 200, 256, 1},
    {"GreyAlpha16Of16", 2, 16, 16, 0}, {"GreyAlpha16Of16Dithered", 2, 16, 16, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, ImageProcessorExact, testing::ValuesIn(kExactCases), exactCaseName);

// ---- alpha -----------------------------------------------------------------------------------

// Invisible pixels of a thousand other colours do not take entries from the visible colours,
// which still come back exactly; every alpha byte is copied.
TEST(ImageProcessorAlpha, InvisiblePixelsDoNotStealEntries) {
  const int width = 64;
  const int height = 48;
  const int visibleColours = 16;
  // Visible colours two steps apart, so that any error reaching them from an invisible pixel
  // moves them to a neighbour.
  std::vector<unsigned char> bytes;
  for (int i = 0; i < width * height; ++i) {
    // 7 and 16 share no factor, so any 16 neighbouring pixels show all 16 colours: k runs 0, 7,
    // 14, 5 and so on.
    int k = (i * 7) % visibleColours;
    bytes.insert(bytes.end(),
                 {static_cast<unsigned char>(120 + 2 * k), static_cast<unsigned char>(60 + 2 * k),
                  static_cast<unsigned char>(200 - 2 * k), 200});
  }
  Lcg random(11);
  // Makes each third pixel invisible, 1024 of the 3072. As 3 and 16 share no factor, all 16
  // visible colours still occur among the others.
  for (int i = 0; i < width * height; i += 3) {
    std::uint32_t v = random.next();
    unsigned char* p = &bytes[static_cast<std::size_t>(i) * 4];
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
    p[2] = (v >> 16) & 0xFF;
    p[3] = 0;
  }
  ImagePtr image = makeImage(4, width, height, bytes);
  for (int dither = 0; dither <= 1; ++dither) {
    SCOPED_TRACE(dither ? "dithered" : "plain");
    PaletteHolder palette;
    // The palette has exactly one entry per visible colour, so a single entry spent on an
    // invisible one would push a visible pixel off its colour.
    ImagePtr result = convert(image.get(), palette.get(), visibleColours, dither);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(palette->size_color(), visibleColours);
    expectIndexImageOf(*image, *result, visibleColours);
    for (int i = 0; i < width * height; ++i) {
      const unsigned char* pixel = image->getData() + i * 4;
      const unsigned char* out = result->getData() + i * 2;
      ASSERT_EQ(out[1], pixel[3]) << "alpha of pixel " << i;
      // The alpha byte has been checked by now. The index of an invisible pixel may be any one
      // inside the palette, so its colour is not compared.
      if (pixel[3] == 0) continue;
      const Color& got = (*palette.get())[out[0]];
      ASSERT_EQ(Color(pixel[0], pixel[1], pixel[2]), got) << "pixel " << i;
    }
  }
}

TEST(ImageProcessorAlpha, FullyTransparentImageGetsABlackPalette) {
  ImagePtr image = makeImage(2, 5, 3, std::vector<unsigned char>(30, 0));
  // Gives the invisible pixels greys from 0 to 238. A black palette then shows that they were
  // ignored, not that the input was black.
  for (int i = 0; i < 15; ++i) image->getData()[i * 2] = static_cast<unsigned char>(i * 17);
  PaletteHolder palette;
  ImagePtr result = convert(image.get(), palette.get(), 4, 1);
  ASSERT_NE(result, nullptr);
  expectIndexImageOf(*image, *result, 4);
  ASSERT_EQ(palette->size_color(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ((*palette.get())[i], Color(0, 0, 0));
  for (int i = 0; i < 15; ++i) EXPECT_EQ(result->getData()[i * 2 + 1], 0);
}

// ---- grey ------------------------------------------------------------------------------------

// All 256 greys into 16 colours: the palette stays grey and every pixel lands within the
// half-step of an even 16-level split.
TEST(ImageProcessorGrey, RampQuantisesToGreyLevels) {
  for (int components = 1; components <= 2; ++components) {
    SCOPED_TRACE(components == 1 ? "grey" : "grey and alpha");
    std::vector<unsigned char> bytes;
    // 1024 pixels fill 64 x 16 and give each grey four neighbouring pixels, so all greys weigh the
    // same.
    for (int i = 0; i < 256 * 4; ++i) {
      bytes.push_back(static_cast<unsigned char>(i / 4));
      // Alpha stays between 249 and 255, so no pixel drops out as invisible.
      if (components == 2) bytes.push_back(static_cast<unsigned char>(255 - i % 7));
    }
    ImagePtr image = makeImage(components, 64, 16, bytes);
    PaletteHolder palette;
    ImagePtr result = convert(image.get(), palette.get(), 16, 0);
    ASSERT_NE(result, nullptr);
    expectIndexImageOf(*image, *result, 16);
    ASSERT_EQ(palette->size_color(), 16);
    for (int i = 0; i < 16; ++i) {
      const Color& c = (*palette.get())[i];
      EXPECT_TRUE(c.red == c.green && c.green == c.blue) << "entry " << i;
    }
    for (int i = 0; i < 256 * 4; ++i) {
      const unsigned char* out = result->getData() + i * components;
      int grey = bytes[static_cast<std::size_t>(i) * components];
      // Sixteen even levels cover 16 greys each, and no grey is then more than 8 from a rounded
      // middle. The bound of 9 allows one step beyond that.
      EXPECT_LE(std::abs((*palette.get())[out[0]].red - grey), 9) << "pixel " << i;
      if (components == 2) {
        EXPECT_EQ(out[1], bytes[static_cast<std::size_t>(i) * 2 + 1]);
      }
    }
  }
}

// ---- sizes -----------------------------------------------------------------------------------

TEST(ImageProcessorSizes, EmptyImagesGiveEmptyIndexImagesAndAFullPalette) {
  // Either side, or both, may be zero. The other side has to survive in the result, which
  // expectIndexImageOf checks through the dimensions.
  const std::pair<int, int> sizes[] = {{0, 0}, {0, 7}, {9, 0}};
  for (const auto& size : sizes) {
    for (int components = 1; components <= 4; ++components) {
      SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second) + " with " +
                   std::to_string(components) + " components");
      ImagePtr image = makeImage(components, size.first, size.second, {});
      PaletteHolder palette;
      ImagePtr result = convert(image.get(), palette.get(), 32, 1);
      ASSERT_NE(result, nullptr);
      expectIndexImageOf(*image, *result, 32);
      EXPECT_EQ(result->getDataSize(), 0u);
      // Even without a pixel to look at, the palette is filled up to the requested size.
      EXPECT_EQ(palette->size_color(), 32);
    }
  }
}

// One colour in a palette of two: the pixel must point to its own colour and not to the black that
// fills the other entry, and alpha 78 must pass through unchanged.
TEST(ImageProcessorSizes, SinglePixelKeepsItsColour) {
  ImagePtr image = makeImage(4, 1, 1, {12, 34, 56, 78});
  for (int dither = 0; dither <= 1; ++dither) {
    PaletteHolder palette;
    ImagePtr result = convert(image.get(), palette.get(), 2, dither);
    ASSERT_NE(result, nullptr);
    expectIndexImageOf(*image, *result, 2);
    EXPECT_EQ((*palette.get())[result->getData()[0]], Color(12, 34, 56));
    EXPECT_EQ(result->getData()[1], 78);
    EXPECT_EQ(palette->size_color(), 2);
  }
}

// Two colours for one palette entry: the entry is their pixel-weighted mean, for every pixel.
// The large picture's light colour has more than 2^22 pixels, a count that the histogram's
// listing cannot hold beside the colour's key and slot.
TEST(ImageProcessorSizes, OneColourIsTheWeightedMean) {
  const unsigned char dark[] = {0, 0, 0};
  const unsigned char light[] = {200, 100, 40};
  // The large size has 2^23 = 8388608 pixels. Three quarters of them, 6291456, are light, which is
  // above 2^22 = 4194304.
  const int sizes[][2] = {{4, 4}, {4096, 2048}};
  for (const auto& size : sizes) {
    const int width = size[0];
    const int height = size[1];
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const int pixels = width * height;
    std::vector<unsigned char> bytes;
    bytes.reserve(static_cast<std::size_t>(pixels) * 3);
    // The first quarter is dark and the rest light: in the 4 x 4 picture 4 pixels against 12. The
    // mean is 3/4 of the light colour, so 200, 100, 40 become 150, 75, 30.
    for (int i = 0; i < pixels; ++i)
      for (int c = 0; c < 3; ++c) bytes.push_back(i < pixels / 4 ? dark[c] : light[c]);
    ImagePtr image = makeImage(3, width, height, bytes);
    for (int dither = 0; dither <= 1; ++dither) {
      PaletteHolder palette;
      ImagePtr result = convert(image.get(), palette.get(), 1, dither);
      ASSERT_NE(result, nullptr);
      expectIndexImageOf(*image, *result, 1);
      ASSERT_EQ(palette->size_color(), 1);
      EXPECT_EQ((*palette.get())[0], Color(150, 75, 30));
    }
  }
}

TEST(ImageProcessorSizes, ExistingPaletteContentsAreReplaced) {
  ImagePtr image = makeImage(3, 2, 1, {1, 2, 3, 4, 5, 6});
  // Starts from an empty palette, from one with fewer entries than the 8 requested, and from one
  // with more than the 256 a conversion can ask for, so the palette has to both grow and shrink.
  const int before[] = {0, 3, 300};
  for (int count : before) {
    SCOPED_TRACE(count);
    PaletteHolder palette;
    for (int i = 0; i < count; ++i) ASSERT_TRUE(palette->push_back_color(Color(255, 255, 255)));
    ImagePtr result = convert(image.get(), palette.get(), 8, 0);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(palette->size_color(), 8);
    // A set folds the six black padding entries into one, which leaves three colours. A white
    // entry surviving from before would add a fourth.
    std::set<Rgb> colours;
    for (int i = 0; i < 8; ++i) {
      const Color& c = (*palette.get())[i];
      colours.insert({c.red, c.green, c.blue});
    }
    EXPECT_EQ(colours, (std::set<Rgb>{{0, 0, 0}, {1, 2, 3}, {4, 5, 6}}));
  }
}

// ---- unsupported input -----------------------------------------------------------------------

TEST(ImageProcessorInput, UnsupportedInputGivesNullAndLeavesThePalette) {
  ImagePtr index1 = makeImage(PixelType(PixelType::Index, 8, 0, 0, 0), 2, 2, {0, 1, 2, 3});
  ImagePtr index2 = makeImage(PixelType(PixelType::Index, 8, 8, 0, 0), 1, 2, {0, 9, 1, 9});
  // Has a size and a type, but allocateData is not called, so there are no pixels to read.
  ImagePtr noData(new koImage);
  noData->setDimensions(4, 4);
  ASSERT_EQ(noData->setPixelType(PixelType::ofComponents(3)), 1);
  ImagePtr negative(new koImage);
  negative->setDimensions(-1, 3);
  ASSERT_EQ(negative->setPixelType(PixelType::ofComponents(3)), 1);
  const struct {
    const char* name;
    const koImageBase* image;
  } cases[] = {{"null image", nullptr},
               {"index image", index1.get()},
               {"index and alpha image", index2.get()},
               {"image without data", noData.get()},
               {"negative width", negative.get()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PaletteHolder palette;
    ASSERT_TRUE(palette->push_back_color(Color(1, 2, 3)));
    // Read once the palette has its entry, so a difference afterwards can only come from the
    // conversion.
    std::size_t blocks = koAllocRef::getLiveBlocks();
    EXPECT_EQ(convert(c.image, palette.get(), 16, 0), nullptr);
    EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
    ASSERT_EQ(palette->size_color(), 1);
    EXPECT_EQ((*palette.get())[0], Color(1, 2, 3));
  }
  // The image is a valid one here, so the null palette alone must account for the refusal.
  ImagePtr fine = makeImage(3, 1, 1, {1, 2, 3});
  EXPECT_EQ(convert(fine.get(), nullptr, 16, 0), nullptr);
}

// ---- out of memory ---------------------------------------------------------------------------

struct MemoryCase {
  const char* name;
  int components;
  int width;
  int height;
  int colours;  // distinct colours, or 0 for noise with far more than the exact table takes
  int dither;
};

// Both ways use fixed seeds, so the repeated conversions in a case see the same picture. With few
// colours and an alpha channel, each third pixel is invisible; noise fills all bytes at random,
// alpha included.
std::vector<unsigned char> memoryCasePixels(const MemoryCase& c) {
  if (c.colours > 0)
    return fewColourPixels(c.components, c.width, c.height, c.colours, 5,
                           [](int i) { return static_cast<unsigned char>(i % 3 ? 255 : 0); });
  Lcg random(99);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(c.width) * c.height * c.components);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random.next());
  return bytes;
}

// Failing each allocation of a conversion in turn: null every time, nothing left behind, the
// palette as it was; then, with no failure, a result.
TEST(ImageProcessorMemory, EveryFailedAllocationGivesNullAndLeaksNothing) {
  // The cases are chosen to take different routes through a conversion: few colours, many colours
  // with dither and alpha, more colours than the exact table takes, and no pixels at all.
  const MemoryCase cases[] = {
      {"few colours", 3, 40, 30, 12, 0},
      {"many colours dithered with alpha", 4, 300, 200, 1000, 1},
      {"noise beyond the exact table", 3, 512, 512, 0, 0},
      {"empty image", 1, 0, 0, 1, 0},
  };
  for (const MemoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr image = makeImage(c.components, c.width, c.height, memoryCasePixels(c));
    int failures = 0;
    // Fails the first allocation, then the second, and so on. The first k that yields a result is
    // past the last allocation the conversion makes, which ends the loop.
    for (unsigned long k = 1; k < 100; ++k) {
      PaletteHolder palette;
      ASSERT_TRUE(palette->push_back_color(Color(7, 7, 7)));
      // Taken after the palette is filled and before the guard starts, so the palette's own memory
      // is part of the baseline.
      std::size_t blocks = koAllocRef::getLiveBlocks();
      ImagePtr result;
      {
        // The guard lives in its own scope, so it is gone before the checks below and before the
        // next round sets up its palette.
        kogif_test::FailAllocationGuard fault(k);
        result = convert(image.get(), palette.get(), 64, c.dither);
      }
      if (result != nullptr) {
        EXPECT_EQ(palette->size_color(), 64);
        break;
      }
      ++failures;
      EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks) << "after failing allocation " << k;
      EXPECT_EQ(palette->size_color(), 1) << "after failing allocation " << k;
    }
    // At least three failures show that the fault really hit allocations of the conversion. The
    // loop makes at most 99 rounds, so a count of 99 means that not one of them succeeded.
    EXPECT_GE(failures, 3);
    EXPECT_LT(failures, 99) << "never succeeded";
  }
}

// A conversion's memory follows the image and its colour count: a small picture converts with
// no single request above 1 MiB and holds less than that in all, for any palette size.
TEST(ImageProcessorMemory, SmallImagesConvertWithinOneMebibyte) {
  const std::size_t limit = std::size_t{1} << 20;
  // The larger picture holds at most 64 * 48 * 4 = 12288 bytes of pixels, far below the limit.
  // Going over it would mean working memory that does not scale with the picture.
  const int sizes[][2] = {{2, 2}, {64, 48}};
  for (const auto& size : sizes) {
    for (int components : {3, 4}) {
      const MemoryCase noise{"noise", components, size[0], size[1], 0, 0};
      ImagePtr image = makeImage(components, size[0], size[1], memoryCasePixels(noise));
      for (int colours : {256, 2}) {
        for (int dither = 0; dither <= 1; ++dither) {
          SCOPED_TRACE(testing::Message()
                       << size[0] << "x" << size[1] << ", " << components << " components, "
                       << colours << " colours" << (dither ? ", dithered" : ""));
          PaletteHolder palette;
          // Image and palette already exist here and are part of this reading. The peak is reset
          // right after it, so the difference below is what the conversion itself adds at its
          // highest point.
          const std::size_t before = koAllocRef::getLiveBytes();
          koAllocRef::resetPeakBytes();
          ImagePtr result;
          {
            // Makes a single request above the limit fail, which would show as a null result. The
            // peak check below covers the sum of smaller requests.
            kogif_test::AllocLimitGuard guard(limit);
            result = convert(image.get(), palette.get(), colours, dither);
          }
          ASSERT_NE(result, nullptr);
          EXPECT_LT(koAllocRef::getPeakBytes() - before, limit);
        }
      }
    }
  }
}

// ---- determinism and quality -----------------------------------------------------------------

// Two conversions gave the same palette and the same index image.
void expectSameOutput(const PaletteHolder& first, const ImagePtr& a, const PaletteHolder& second,
                      const ImagePtr& b) {
  // Both pointers are checked first because the comparisons dereference them. Equal palette sizes
  // are asserted for the same reason: the loop uses the first size to index both.
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(first->size_color(), second->size_color());
  for (int i = 0; i < first->size_color(); ++i)
    EXPECT_EQ((*first.get())[i], (*second.get())[i]) << "entry " << i;
  // The length comes from the first image alone, so both results must stem from the same input.
  EXPECT_TRUE(std::equal(a->getData(), a->getData() + a->getDataSize(), b->getData()));
}

TEST(ImageProcessorQuality, SameInputAndSettingsGiveTheSameOutput) {
  ImagePtr image = makeImage(3, 128, 128, noisyGradientPixels(128, 128, 1, 24));
  for (int dither = 0; dither <= 1; ++dither) {
    SCOPED_TRACE(dither ? "dithered" : "plain");
    // Each conversion gets its own empty palette, and the convert helper its own processor, so the
    // two runs share nothing but the input image.
    PaletteHolder first;
    PaletteHolder second;
    ImagePtr a = convert(image.get(), first.get(), 100, dither);
    ImagePtr b = convert(image.get(), second.get(), 100, dither);
    expectSameOutput(first, a, second, b);
  }
}

// Works in whole numbers, so distances can be compared for equality. The largest, 3 * 255 * 255 =
// 195075, fits an int easily.
int squaredDistance(const Rgb& a, const Color& b) {
  return (a.r - b.red) * (a.r - b.red) + (a.g - b.green) * (a.g - b.green) +
         (a.b - b.blue) * (a.b - b.blue);
}

// Without dither every pixel takes a palette colour nearest to it, checked against all entries;
// with alpha, invisible pixels (which choose nothing) too, and every pixel keeps its alpha.
TEST(ImageProcessorQuality, PlainMappingChoosesTheNearestColour) {
  const int width = 96;
  const int height = 64;
  for (int components : {3, 4}) {
    SCOPED_TRACE(components);
    Lcg random(21);
    std::vector<unsigned char> bytes;
    for (int i = 0; i < width * height * components; ++i) {
      const bool alpha = components == 4 && i % 4 == 3;
      // With four components the bytes at 3, 15, 27 and so on are the alpha of pixels 0, 3, 6:
      // each third pixel is made invisible. The other bytes are random, which gives nearly as many
      // colours as pixels and forces real choices.
      bytes.push_back(alpha && i % 12 == 3 ? 0 : static_cast<unsigned char>(random.next()));
    }
    ImagePtr image = makeImage(components, width, height, bytes);
    const int step = components == 4 ? 2 : 1;
    for (int colours : {2, 7, 64, 256}) {
      SCOPED_TRACE(colours);
      PaletteHolder palette;
      ImagePtr result = convert(image.get(), palette.get(), colours, 0);
      ASSERT_NE(result, nullptr);
      for (int i = 0; i < width * height; ++i) {
        const unsigned char* pixel = &bytes[static_cast<std::size_t>(i) * components];
        Rgb rgb = pixelRgb(pixel, components);
        // Compares distances, not indices, because two entries can be equally near and either is
        // then a correct answer.
        int best = std::numeric_limits<int>::max();
        for (int k = 0; k < colours; ++k)
          best = std::min(best, squaredDistance(rgb, (*palette.get())[k]));
        const unsigned char* out = result->getData() + static_cast<std::size_t>(i) * step;
        ASSERT_EQ(squaredDistance(rgb, (*palette.get())[out[0]]), best) << "pixel " << i;
        if (step == 2) {
          ASSERT_EQ(out[1], pixel[3]) << "pixel " << i;
        }
      }
    }
  }
}

// Mean grey of each 16 x 16 block of a picture, given as greys or as indices into a palette.
std::vector<double> blockMeans(int width, int height,
                               const std::function<double(int)>& greyOfPixel) {
  // Width and height must be multiples of 16, since each block reads a full 16 x 16 pixels and
  // divides by 256. Means are listed row by row, so with a width of 256 entry 17 is the second
  // block of the second row.
  std::vector<double> means;
  for (int by = 0; by < height; by += 16) {
    for (int bx = 0; bx < width; bx += 16) {
      double sum = 0;
      for (int y = by; y < by + 16; ++y)
        for (int x = bx; x < bx + 16; ++x) sum += greyOfPixel(y * width + x);
      means.push_back(sum / 256);
    }
  }
  return means;
}

// What error diffusion is for: with four greys for a ramp of 256, the dithered picture keeps the
// local mean brightness that the plain mapping loses between its levels. Blocks beyond the
// darkest or the lightest palette grey cannot be matched by any mix and are left out.
TEST(ImageProcessorQuality, DitherKeepsLocalMeansOfARamp) {
  const int width = 256;
  const int height = 64;
  std::vector<unsigned char> greys;
  // Each grey equals its column number, so the block in column n of the picture covers 16n to 16n
  // + 15 and has a mean of 16n + 7.5.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) greys.push_back(static_cast<unsigned char>(x));
  ImagePtr image = makeImage(1, width, height, greys);
  std::vector<double> want = blockMeans(width, height, [&greys](int i) { return greys[i]; });
  // Average distance per compared block, indexed by dither: 0 for the plain mapping, 1 for the
  // dithered one.
  double distance[2] = {0, 0};
  for (int dither = 0; dither <= 1; ++dither) {
    PaletteHolder palette;
    ImagePtr result = convert(image.get(), palette.get(), 4, dither);
    ASSERT_NE(result, nullptr);
    const koColorPalette& colours = *palette.get();
    std::vector<double> got =
        blockMeans(width, height, [&](int i) { return colours[result->getData()[i]].red; });
    // Found by search, as nothing here relies on the palette being sorted.
    int darkest = 255;
    int lightest = 0;
    for (int k = 0; k < 4; ++k) {
      darkest = std::min<int>(darkest, colours[k].red);
      lightest = std::max<int>(lightest, colours[k].red);
    }
    int blocks = 0;
    for (std::size_t b = 0; b < want.size(); ++b) {
      // Darkest grey of the block, from its column: block 17 lies in column 1 and covers 16 to 31.
      // It counts only if the palette's range encloses that whole span.
      int first = static_cast<int>(b % (width / 16)) * 16;
      if (first < darkest || first + 15 > lightest) continue;
      distance[dither] += std::abs(want[b] - got[b]);
      ++blocks;
    }
    // Shows that some blocks were compared, and keeps the average below from dividing by zero.
    ASSERT_GT(blocks, 0);
    distance[dither] /= blocks;
  }
  // Dithering has to cut the average error to under a third of the plain mapping's; being merely
  // better is not enough.
  EXPECT_LT(distance[1], distance[0] / 3);
}

// A smooth ramp of 16384 colours spread evenly over a plane in RGB, hard for any palette: the
// quantiser reaches 35.6, 33.8, 29.5 and 23.6 dB; the floors leave about 2.5 dB of margin,
// and an even split of the channels (6 x 7 x 6 levels for 256 colours) gets 26.7 dB.
TEST(ImageProcessorQuality, GradientStaysAboveAQualityFloor) {
  ImagePtr image = makeImage(3, 128, 128, gradientPixels(128, 128));
  // At 256 colours even the dithered floor of 31 dB lies above the 26.7 dB of an even split, so a
  // fixed colour grid could not pass. Dither gets a lower floor because it trades error per pixel
  // for better local means.
  const struct {
    int colours;
    int dither;
    double floor;
  } cases[] = {{256, 0, 33.0}, {256, 1, 31.0}, {64, 0, 27.0}, {16, 0, 21.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.colours) + (c.dither ? " dithered" : " plain"));
    PaletteHolder palette;
    ImagePtr result = convert(image.get(), palette.get(), c.colours, c.dither);
    ASSERT_NE(result, nullptr);
    // The input has no alpha, so all 16384 pixels enter the figure. An exact result would count as
    // infinity and pass.
    EXPECT_GE(psnr(*image, *result, *palette.get()), c.floor);
  }
}

}  // namespace
