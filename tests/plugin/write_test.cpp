#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "divo_vad2_0A/properties.h"
#include "giflib_view.h"
#include "koAllocRef.h"
#include "koColorPalette.h"
#include "koFile.h"
#include "koImage.h"
#include "koImageProcessor.h"
#include "loader_handle.h"
#include "notify_capture.h"
#include "vira_gif.h"

namespace {

using divo_vad2_0A::kColorDepth;
using divo_vad2_0A::kFileType;
using divo_vad2_0A::kInterlace;
using divo_vad2_0A::kTransparencyThreshold;

using kogif_test::GiflibView;
using kogif_test::LoaderHandle;
using kogif_test::NotifyCapture;
using kogif_test::viewWithGiflib;

// Pixel (x, y) of the picture, y = 0 the top row, as components bytes.
using PixelFn = std::function<std::vector<unsigned char>(int x, int y)>;

// A host image: rows bottom row first.
koImage* makeImage(int width, int height, int components, const PixelFn& pixel) {
  // The caller owns the image. The checks below are EXPECT because ASSERT returns without a value
  // and does not compile in a function that returns a pointer.
  auto* image = new koImage;
  image->setDimensions(width, height);
  EXPECT_EQ(image->setPixelType(PixelType::ofComponents(components)), 1);
  EXPECT_EQ(image->allocateData(), 1);
  unsigned char* data = image->getData();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The function may return more bytes than the image has components, as tile does with its
      // four; the surplus is ignored. Fewer would be read past their end.
      std::vector<unsigned char> p = pixel(x, y);
      // Flips the row: in a 2 by 2 RGB image the top right pixel (1, 0) goes to (1 * 2 + 1) * 3 =
      // byte 9, in the last stored row.
      std::size_t at = (static_cast<std::size_t>(height - 1 - y) * width + x) * components;
      for (int c = 0; c < components; ++c) data[at + c] = p[c];
    }
  }
  return image;
}

struct Written {
  int status;
  std::vector<unsigned char> bytes;
};

// The bytes are copied out whatever the status, so that tests of a refusal can also check that
// nothing was written.
Written writeToMemory(koImageLoader_gif* loader, const koImageBase* image) {
  koMemFile file("out.gif");
  int status = loader->write(&file, image);
  return {status, std::vector<unsigned char>(file.getBytes(), file.getBytes() + file.getSize())};
}

// Writes the image with the loader's settings and deletes it; the write must succeed.
Written writeAndDelete(koImageLoader_gif* loader, koImage* image) {
  Written out = writeToMemory(loader, image);
  delete image;
  EXPECT_EQ(out.status, 0);
  return out;
}

// A few distinct colours, so that quantisation is exact.
std::vector<unsigned char> tile(int x, int y) {
  // k runs from 0 to 4 and every channel stays within a byte; pixel (1, 0) has k = 2 and gives 80,
  // 195, 36. Images of two components take the second byte as alpha, which then lies between 135
  // and 255.
  int k = (x * 7 + y * 3) % 5;
  return {static_cast<unsigned char>(40 * k), static_cast<unsigned char>(255 - 30 * k),
          static_cast<unsigned char>(k * k * 9), 255};
}

// ---- entry checks ----------------------------------------------------------------------------

TEST(WriteEntryChecks, EachRefusalHasItsMessageAndMakesNothing) {
  LoaderHandle loader;
  koImage* image = makeImage(2, 2, 3, tile);
  koFile closed;
  koMemFile unnamed(nullptr);
  koMemFile good("good.gif");
  // Each case breaks one precondition and keeps the others, so the message tells which check
  // fired. The order of the checks among themselves is not pinned.
  struct Case {
    koFile* file;
    const koImageBase* image;
    const char* message;
  } cases[] = {
      {nullptr, image, "koImageLoader_gif::write - NULL file pointer provided"},
      {&closed, image, "koImageLoader_gif::write - Provided file is not open"},
      {&unnamed, image, "koImageLoader_gif::write Provided file has no name (or extension)"},
      {&good, nullptr, "koImageLoader_gif::write No image to write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Counted anew for each case, so that a block kept by one refusal is not blamed on the next.
    std::size_t blocks = koAllocRef::getLiveBlocks();
    NotifyCapture capture;
    EXPECT_EQ(loader->write(c.file, c.image), -32767);
    EXPECT_EQ(capture.only(5), c.message);
    EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
  }
  EXPECT_TRUE(good.isOpen());  // not closed on an early refusal
  EXPECT_EQ(good.getSize(), 0u);
  delete image;
}

TEST(WriteByName, OpenFailureAndNullImage) {
  LoaderHandle loader;
  koImage* image = makeImage(2, 2, 3, tile);
  {
    NotifyCapture capture;
    // A missing directory makes the open fail for any user, where a read-only one would still let
    // root through.
    EXPECT_EQ(loader->write("/nonexistent-dir/out.gif", image), -32767);
    EXPECT_EQ(capture.only(5), "duduruz_ozo::write - IO Error (TXTIO_OPEN_ERR)");
  }
  std::string path = testing::TempDir() + "write-null-image.gif";
  {
    NotifyCapture capture;
    EXPECT_EQ(loader->write(path.c_str(), nullptr), -32767);
    EXPECT_EQ(capture.only(5), "koImageLoader_gif::write No image to write");
  }
  koFile made;
  EXPECT_EQ(made.open(path.c_str(), "rb"), 0);  // opened with "wb" before the image check
  EXPECT_EQ(made.getLength(), 0);
  std::remove(path.c_str());
  {
    NotifyCapture capture;
    // The same path now gets a real image, which shows that the refusals before left the loader
    // usable.
    EXPECT_EQ(loader->write(path.c_str(), image), 0);
    EXPECT_TRUE(capture.at(5).empty());
  }
  std::remove(path.c_str());
  delete image;
}

// An image the quantiser gives no index image for is refused as such, not as a lack of memory.
TEST(WriteConversion, ImagesTheQuantiserRefusesAreNamedSo) {
  LoaderHandle loader;
  koImage index;
  index.setDimensions(2, 2);
  ASSERT_EQ(index.setPixelType(PixelType(PixelType::Index, 8, 0, 0, 0)), 1);
  ASSERT_EQ(index.allocateData(), 1);
  // Gets dimensions and a pixel type but no allocateData call, so there are no pixels to quantise.
  koImage noData;
  noData.setDimensions(2, 2);
  ASSERT_EQ(noData.setPixelType(PixelType::ofComponents(3)), 1);
  const koImageBase* refused[] = {&index, &noData};
  for (const koImageBase* image : refused) {
    std::size_t blocks = koAllocRef::getLiveBlocks();
    NotifyCapture capture;
    Written out = writeToMemory(loader.loader, image);
    EXPECT_EQ(out.status, -32767);
    EXPECT_EQ(capture.only(5),
              "koImageLoader_gif::write - Image could not be converted to palette indices");
    EXPECT_TRUE(out.bytes.empty());
    EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
  }
}

// ---- transparency decision -------------------------------------------------------------------

TEST(TransparencyDecision, FileTypeComponentsAndThresholdByte) {
  const float thresholds[] = {0.0039f, 0.004f, 0.502f, 1.0f};
  for (int fileType : {87, 89}) {
    for (int components = 1; components <= 4; ++components) {
      for (float threshold : thresholds) {
        SCOPED_TRACE(testing::Message() << "type " << fileType << " components " << components
                                        << " threshold " << threshold);
        LoaderHandle loader;
        loader->setProp(kFileType, static_cast<float>(fileType));
        loader->setProp(kTransparencyThreshold, threshold);
        koImage* image = makeImage(4, 3, components, tile);
        Written out = writeToMemory(loader.loader, image);
        delete image;
        ASSERT_EQ(out.status, 0);
        GiflibView view = viewWithGiflib(out.bytes);
        ASSERT_TRUE(view.ok) << view.error;
        bool transparent =
            fileType == 89 && (components == 2 || components == 4) && threshold >= 0.004f;
        EXPECT_EQ(view.version, transparent ? "GIF89a" : "GIF87a");
        // Five colours at most, and the transparent one: a table of 8 holds them.
        const int entries = static_cast<int>(view.palette.size() / 3);
        EXPECT_LE(entries, 8);
        if (transparent) {
          EXPECT_GE(view.transparentIndex, 0);
          EXPECT_LT(view.transparentIndex, entries);
        } else {
          EXPECT_EQ(view.transparentIndex, -1);
        }
      }
    }
  }
}

// One of the two entries goes to the transparent colour, so the five colours of the tile share
// index 0 and the transparent index is 1. File type and threshold keep their defaults, which the
// result shows to allow transparency.
TEST(TransparencyDecision, ColourDepthTwoLeavesOneColourAndIndexOne) {
  LoaderHandle loader;
  loader->setProp(kColorDepth, 2.0f);
  koImage* image = makeImage(3, 3, 4, tile);
  Written out = writeToMemory(loader.loader, image);
  delete image;
  ASSERT_EQ(out.status, 0);
  GiflibView view = viewWithGiflib(out.bytes);
  ASSERT_TRUE(view.ok) << view.error;
  EXPECT_EQ(view.transparentIndex, 1);
  EXPECT_EQ(view.palette.size(), 2u * 3u);
}

// ---- transparent colour ----------------------------------------------------------------------

TEST(TransparentColour, FirstCandidateThePaletteLacks) {
  struct Case {
    const char* name;
    int colorDepth;
    PixelFn pixel;
    int index;
    std::vector<unsigned char> colour;
  } cases[] = {
      // (1,0,0) and (2,0,0) taken, (0,0,0) pads the third entry: (3,0,0) is free. In the stream
      // it follows the two colours the pixels use.
      {"ThirdRed",
       4,
       [](int x, int) {
         return std::vector<unsigned char>{static_cast<unsigned char>(1 + x % 2), 0, 0, 255};
       },
       2,
       {3, 0, 0}},
      // Every (r,0,0) for r from 1 to 255 taken: black is free.
      {"Black",
       256,
       [](int x, int y) {
         return std::vector<unsigned char>{static_cast<unsigned char>(1 + (y * 16 + x) % 255), 0, 0,
                                           255};
       },
       255,
       {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoaderHandle loader;
    loader->setProp(kColorDepth, static_cast<float>(c.colorDepth));
    koImage* image = makeImage(16, 16, 4, c.pixel);
    Written out = writeToMemory(loader.loader, image);
    delete image;
    ASSERT_EQ(out.status, 0);
    GiflibView view = viewWithGiflib(out.bytes);
    ASSERT_TRUE(view.ok) << view.error;
    ASSERT_EQ(view.transparentIndex, c.index);
    std::vector<unsigned char> entry(view.palette.begin() + 3 * c.index,
                                     view.palette.begin() + 3 * c.index + 3);
    EXPECT_EQ(entry, c.colour);
  }
}

// ---- alpha reduction -------------------------------------------------------------------------

TEST(AlphaReduction, BelowTheThresholdByteBecomesTransparent) {
  struct Case {
    float threshold;
    unsigned char alpha;
    bool transparent;
  } cases[] = {
      {0.502f, 127, true}, {0.502f, 128, false}, {0.502f, 129, false}, {1.0f, 254, true},
      {1.0f, 255, false},  {0.004f, 0, true},    {0.004f, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threshold << " alpha " << int(c.alpha));
    LoaderHandle loader;
    loader->setProp(kTransparencyThreshold, c.threshold);
    // The left column carries the alpha under test, the rest is opaque.
    koImage* image = makeImage(4, 2, 4, [&](int x, int y) {
      std::vector<unsigned char> p = tile(x, y);
      p[3] = x == 0 ? c.alpha : 255;
      return p;
    });
    Written out = writeAndDelete(loader.loader, image);
    GiflibView view = viewWithGiflib(out.bytes);
    ASSERT_TRUE(view.ok) << view.error;
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 4; ++x) {
        bool isTransparent = view.indices[y * 4 + x] == view.transparentIndex;
        EXPECT_EQ(isTransparent, x == 0 && c.transparent) << x << "," << y;
      }
    }
  }
}

// ---- rows and round trips --------------------------------------------------------------------

// Each row a colour of its own, so that any row out of place shows.
std::vector<unsigned char> rowColour(int x, int y) {
  // Stays within a byte for the sizes used here: row 16 gives 208 and column 2 gives 100. At most
  // 17 * 3 = 51 colours occur, so the palette holds each one exactly.
  return {static_cast<unsigned char>(y * 13), static_cast<unsigned char>(x * 50), 77, 255};
}

TEST(RoundTrip, RowsArriveInStreamOrderAndReadBackUnchanged) {
  for (int interlace = 0; interlace <= 1; ++interlace) {
    // An interlaced stream of 17 rows sends 0, 8, 16, then 4, 12, then 2, 6, 10, 14, then the odd
    // rows. The small heights leave passes empty: with 3 rows the second pass, which starts at row
    // 4, has none.
    for (int height = 1; height <= 17; ++height) {
      SCOPED_TRACE(testing::Message() << "interlace " << interlace << " height " << height);
      LoaderHandle loader;
      loader->setProp(kInterlace, static_cast<float>(interlace));
      koImage* image = makeImage(3, height, 3, rowColour);
      Written out = writeToMemory(loader.loader, image);
      ASSERT_EQ(out.status, 0);

      GiflibView view = viewWithGiflib(out.bytes);
      ASSERT_TRUE(view.ok) << view.error;
      EXPECT_EQ(view.interlaced, interlace == 1);
      ASSERT_EQ(view.width, 3);
      ASSERT_EQ(view.height, height);
      // giflib puts the rows of an interlaced stream in place, so any row the writer sent
      // out of its pass order lands elsewhere.
      for (int row = 0; row < height; ++row) {
        int k = row;
        for (int x = 0; x < 3; ++x) {
          int index = view.indices[k * 3 + x];
          std::vector<unsigned char> expected = rowColour(x, row);
          std::vector<unsigned char> got(view.palette.begin() + 3 * index,
                                         view.palette.begin() + 3 * index + 3);
          // Drops the alpha byte, which a palette entry does not have.
          expected.resize(3);
          EXPECT_EQ(got, expected) << "row " << row << " x " << x;
        }
      }

      koMemFile in(out.bytes.data(), out.bytes.size(), "back.gif");
      NotifyCapture quiet;
      koImageBase* back = loader->read(&in, nullptr, nullptr);
      ASSERT_NE(back, nullptr);
      ASSERT_EQ(back->getNumComponents(), 3);
      // Equal sizes let the loop below index both images with one counter. Both store the bottom
      // row first, so no row is flipped here.
      ASSERT_EQ(back->getDataSize(), image->getDataSize());
      for (std::size_t i = 0; i < image->getDataSize(); ++i) {
        // The read applies a gamma curve, so the source byte is passed through the same curve
        // before the comparison.
        ASSERT_EQ(back->getData()[i], kogif_test::expectedGamma(image->getData()[i]))
            << "byte " << i;
      }
      delete back;
      delete image;
    }
  }
}

TEST(RoundTrip, GreyAndGreyAlphaImages) {
  for (int components : {1, 2}) {
    SCOPED_TRACE(components);
    LoaderHandle loader;
    koImage* image = makeImage(5, 4, components, [](int x, int y) {
      // The 20 pixels get 20 different greys, from 0 to 163, so a misplaced pixel shows. The 255
      // is the alpha with two components and is ignored with one.
      return std::vector<unsigned char>{static_cast<unsigned char>(x * 40 + y), 255};
    });
    Written out = writeToMemory(loader.loader, image);
    ASSERT_EQ(out.status, 0);
    koMemFile in(out.bytes.data(), out.bytes.size(), "grey.gif");
    NotifyCapture quiet;
    koImageBase* back = loader->read(&in, nullptr, nullptr);
    ASSERT_NE(back, nullptr);
    // Grey and alpha is written with a transparent colour, which no opaque pixel takes.
    EXPECT_EQ(back->getNumComponents(), components == 2 ? 4 : 3);
    for (int i = 0; i < 20; ++i) {
      // The two images have different strides: pixel 7 of a grey and alpha image is at byte 14
      // here and at byte 28 in the RGBA image read back. One colour channel is enough to compare a
      // grey.
      unsigned char grey = image->getData()[i * components];
      EXPECT_EQ(back->getData()[i * back->getNumComponents()], kogif_test::expectedGamma(grey))
          << i;
    }
    delete back;
    delete image;
  }
}

// Rows move in place, so a write needs the input, the index image and little more: beyond what
// the quantiser takes for its tables and the index image, less than a megabyte, where a copy of
// the whole image for a row step would add 15 MB.
TEST(RoundTrip, RowStepsNeedNoSecondIndexImage) {
  const int width = 5000;
  const int height = 3000;
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  // 21 grey levels, so that quantisation is exact; rows and columns of 64 tell apart.
  auto grey = [](std::size_t x, std::size_t y) {
    // Ranges from 0 to 190. Rows 1, 2, 4 or 8 apart differ, because none of these distances is a
    // multiple of 7, so a row left in the wrong interlace place is noticed.
    return static_cast<unsigned char>(y % 7 * 30 + x / 64 % 3 * 5);
  };
  auto* image = new koImage;
  image->setDimensions(width, height);
  ASSERT_EQ(image->setPixelType(PixelType::ofComponents(1)), 1);
  ASSERT_EQ(image->allocateData(), 1);
  unsigned char* data = image->getData();
  // Storage starts at the bottom row, so i = 0 belongs to picture row 2999. The check at the end
  // has no such flip, as giflib delivers the top row first.
  for (std::size_t i = 0; i < pixels; ++i) data[i] = grey(i % width, height - 1 - i / width);

  koAllocRef::resetPeakBytes();
  // Read right after the reset and subtracted below, so that memory held already, such as the 15
  // MB input, does not count as the quantiser's.
  std::size_t before = koAllocRef::getPeakBytes();
  {
    koImageProcessor quantiser;
    koColorPalette* palette = new koColorPalette(256);
    // The index image belongs to the caller. It is dropped at once, as just the peak during the
    // conversion matters.
    delete quantiser.convert(image, palette);
    palette->unref();
  }
  const std::size_t quantiserPeak = koAllocRef::getPeakBytes() - before;
  // The index image alone takes a byte per pixel. A lower peak would mean that the counter misses
  // it, and the bound below would then prove nothing.
  ASSERT_GT(quantiserPeak, pixels);

  for (int interlace = 0; interlace <= 1; ++interlace) {
    SCOPED_TRACE(testing::Message() << "interlace " << interlace);
    LoaderHandle loader;
    loader->setProp(kInterlace, static_cast<float>(interlace));
    // Reset for each run, after the loader is made, so that neither the loader nor the peak of the
    // run before enters the measurement.
    koAllocRef::resetPeakBytes();
    before = koAllocRef::getPeakBytes();
    Written out = writeToMemory(loader.loader, image);
    ASSERT_EQ(out.status, 0);
    // The slack is 1,048,576 bytes, far below the 15,000,000 of a second index image.
    EXPECT_LT(koAllocRef::getPeakBytes() - before, quantiserPeak + (1u << 20));
    GiflibView view = viewWithGiflib(out.bytes);
    ASSERT_TRUE(view.ok) << view.error;
    ASSERT_EQ(view.indices.size(), pixels);
    // Mismatches are counted and checked once, as an EXPECT per pixel could print millions of
    // failures.
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
      wrong += view.palette[3 * view.indices[i]] != grey(i % width, i / width);
    }
    EXPECT_EQ(wrong, 0u);
  }
  delete image;
}

// ---- colour tables ---------------------------------------------------------------------------

// Colour c of an image of many colours; no two alike.
std::vector<unsigned char> distinctColour(int c) {
  return {static_cast<unsigned char>(c), static_cast<unsigned char>(255 - c),
          static_cast<unsigned char>(c * 7), 255};
}

// The minimum code size byte: after the header, screen, table, any graphic control extension and
// the image descriptor.
int minCodeSizeByte(const std::vector<unsigned char>& gif, const GiflibView& view) {
  const std::size_t at = 6 + 7 + view.palette.size() + (view.version == "GIF89a" ? 8 : 0) + 10;
  return at < gif.size() ? gif[at] : -1;
}

// The quantiser pads the palette to the colours asked for and the driver appends the transparent
// colour after the padding; the stream's table holds the colours the pixels use, rounded up to a
// power of two of at least 2, with the transparent colour right after them, and the code size
// goes with the table (2 at least). An RGBA image keeps its transparent colour even when no
// pixel takes it, so that it reads back with alpha.
TEST(ColourTables, SizedToTheColoursThePixelsUse) {
  struct Case {
    int colours;
    bool transparent;
    std::size_t entries;
    int minCodeSize;
    int components;
  } cases[] = {
      {1, false, 2, 2, 3},    {2, false, 2, 2, 3},   {3, false, 4, 2, 3},     {5, false, 8, 3, 3},
      {16, false, 16, 4, 3},  {17, false, 32, 5, 3}, {256, false, 256, 8, 3}, {1, true, 2, 2, 4},
      {2, true, 4, 2, 4},     {3, true, 4, 2, 4},    {15, true, 16, 4, 4},    {16, true, 32, 5, 4},
      {255, true, 256, 8, 4}, {2, false, 4, 2, 4},   {16, false, 32, 5, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.colours << " colours, transparent " << c.transparent
                                    << ", " << c.components << " components");
    const int width = 32;
    const int height = 32;
    auto colourOf = [&](int x, int y) { return (x + y * width) % c.colours; };
    // The transparent pixel is the last: its colour also shows elsewhere.
    auto transparentAt = [&](int x, int y) {
      return c.transparent && x == width - 1 && y == height - 1;
    };
    koImage* image = makeImage(width, height, c.components, [&](int x, int y) {
      std::vector<unsigned char> p = distinctColour(colourOf(x, y));
      if (transparentAt(x, y)) p[3] = 0;
      return p;
    });
    LoaderHandle loader;
    Written out = writeAndDelete(loader.loader, image);
    GiflibView view = viewWithGiflib(out.bytes);
    ASSERT_TRUE(view.ok) << view.error;
    EXPECT_EQ(view.palette.size(), c.entries * 3);
    EXPECT_EQ(minCodeSizeByte(out.bytes, view), c.minCodeSize);
    if (c.components == 4) {
      EXPECT_GE(view.transparentIndex, 0);
      EXPECT_LT(static_cast<std::size_t>(view.transparentIndex), c.entries);
    } else {
      EXPECT_EQ(view.transparentIndex, -1);
    }
    std::size_t wrong = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const int index = view.indices[static_cast<std::size_t>(y) * width + x];
        if (transparentAt(x, y)) {
          wrong += index != view.transparentIndex;
          continue;
        }
        std::vector<unsigned char> expected = distinctColour(colourOf(x, y));
        expected.resize(3);
        wrong += index == view.transparentIndex ||
                 std::vector<unsigned char>(view.palette.begin() + 3 * index,
                                            view.palette.begin() + 3 * index + 3) != expected;
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// ---- what the stream writers refuse ----------------------------------------------------------

TEST(StreamWriters, ImageWithoutPixelsIsRefusedBeforeAnyByte) {
  LoaderHandle loader;
  // One size lacks columns and the other rows. makeImage still succeeds for both, so the refusal
  // comes from the writer.
  for (auto size : {std::make_pair(0, 4), std::make_pair(4, 0)}) {
    koImage* image = makeImage(size.first, size.second, 3, tile);
    std::size_t blocks = koAllocRef::getLiveBlocks();
    NotifyCapture capture;
    Written out = writeToMemory(loader.loader, image);
    EXPECT_EQ(out.status, -32767);
    // Pins that there is exactly one message but leaves its wording open.
    EXPECT_EQ(capture.at(5).size(), 1u);
    EXPECT_TRUE(out.bytes.empty());
    EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
    delete image;
  }
}

TEST(StreamWriters, WriteErrorGivesTheFailureStatus) {
  LoaderHandle loader;
  koImage* image = makeImage(8, 8, 3, tile);
  koMemFile file("full.gif");
  // Set before the write, so the image passes the entry checks and the failure comes from the
  // file.
  file.failWrites(true);
  NotifyCapture capture;
  EXPECT_EQ(loader->write(&file, image), -32767);
  EXPECT_EQ(capture.only(5), "duduruz_ozo::write - IO Error (TXTIO_WRITE_ERR)");
  // Unlike an early refusal, which leaves the caller's file open, a write that fails while under
  // way closes it.
  EXPECT_FALSE(file.isOpen());
  delete image;
}

}  // namespace
