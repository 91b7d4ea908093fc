// One image: descriptor, colour tables and maps, the gamma curve, interlace and row order, and
// the planar buffer of readgifimage, which the read driver's own result must match.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read_support.h"
#include "settings_guards.h"

namespace {

using namespace read_test;

constexpr int kSeparator = 0x2C;

// What readgifimage gave for the first image of a stream that has it right after the screen.
struct Planes {
  int status = -1;
  unsigned char* pixels = nullptr;
  int width = -1;
  int height = -1;
  int cmapsize = -1;
  unsigned char* colorcodes[3] = {};
  Bytes bytes;  // the planar buffer, whole
};

// Sentinels that show which out-parameters were written.
unsigned char gUnwritten;

Planes decodeFirstImage(koImageLoader_gif* loader, const Bytes& gif, int transidx) {
  koMemFile file(gif.data(), gif.size(), "planes.gif");
  EXPECT_EQ(loader->checksignature(&file), 0);
  loader->makegamtab();
  loader->readscreen(&file);
  unsigned char ch = 0;
  EXPECT_EQ(file.read(&ch, 1, -1), 1);
  EXPECT_EQ(ch, kSeparator);
  Planes p;
  p.pixels = &gUnwritten;
  for (auto& c : p.colorcodes) c = &gUnwritten;
  p.status = loader->readgifimage(&p.pixels, &p.width, &p.height, &p.cmapsize, &p.colorcodes[0],
                                  &p.colorcodes[1], &p.colorcodes[2], &file, transidx);
  if (p.pixels != nullptr && p.pixels != &gUnwritten) {
    p.bytes.assign(p.pixels, p.pixels + koAllocRef::getBlockSize(p.pixels));
    KO_FREE(p.pixels);
  }
  return p;
}

Planes decodeFirstImage(const Bytes& gif, int transidx) {
  LoaderHandle loader;
  return decodeFirstImage(loader.loader, gif, transidx);
}

// The planes put side by side as the read driver's result holds them.
Bytes interleave(const Bytes& planes, std::size_t count, int components) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) {
    for (int c = 0; c < components; ++c) out.push_back(planes[c * count + i]);
  }
  return out;
}

TEST(ReadImagePlanes, RowsBottomUpOnePlaneAfterAnother) {
  // Stream rows A = (1, 2) on top and B = (3, 0).
  Planes p = decodeFirstImage(simpleGif({1, 2, 3, 0}, 2, 2), -1);
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(p.width, 2);
  EXPECT_EQ(p.height, 2);
  EXPECT_EQ(p.cmapsize, 0);
  for (auto* c : p.colorcodes) EXPECT_EQ(c, nullptr);
  EXPECT_EQ(p.bytes, (Bytes{167, 0, 255, 91,     // red: B then A
                            4, 0, 255, 32,       // green
                            255, 0, 255, 11}));  // blue
}

TEST(ReadImagePlanes, TransparencyAddsAnAlphaPlane) {
  struct Case {
    int transidx;
    std::size_t size;
    Bytes alpha;
  };
  // Stream rows 3 1 / 0 3: memory order 0 3 3 1.
  const Case cases[] = {{-1, 12, {}}, {3, 16, {255, 0, 0, 255}}, {2, 16, {255, 255, 255, 255}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transidx);
    Planes p = decodeFirstImage(simpleGif({3, 1, 0, 3}, 2, 2), c.transidx);
    ASSERT_EQ(p.status, 0);
    ASSERT_EQ(p.bytes.size(), c.size);
    EXPECT_EQ(Bytes(p.bytes.begin(), p.bytes.begin() + 4), (Bytes{0, 167, 167, 255}));
    EXPECT_EQ(Bytes(p.bytes.begin() + 12, p.bytes.end()), c.alpha);
  }
}

TEST(ReadImagePlanes, FailuresAndWhatThePixelsPointerHolds) {
  GifBuilder shortDescriptor;
  shortDescriptor.header().screen(2, 2, fourColors()).raw({0x2C, 0, 0, 0, 0, 2, 0, 2, 0});
  Planes p = decodeFirstImage(shortDescriptor.bytes(), -1);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.pixels, &gUnwritten);
  EXPECT_EQ(p.width, -1);

  GifBuilder noTable;
  noTable.header().screen(3, 2).image(0, 0, 3, 2).pixels({0, 1, 0, 1, 0, 1}, 2);
  p = decodeFirstImage(noTable.bytes(), 5);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.bytes.size(), 3u * 2u * 4u);  // the new buffer, the caller's to release
  EXPECT_EQ(p.width, -1);
  EXPECT_EQ(p.cmapsize, -1);
  EXPECT_EQ(p.colorcodes[0], &gUnwritten);
}

TEST(ReadImagePlanes, PositionFieldsChangeNothing) {
  GifBuilder placed;
  placed.header().screen(2, 2, fourColors()).image(100, 50, 2, 2).pixels({1, 2, 3, 0}, 2);
  EXPECT_EQ(decodeFirstImage(placed.bytes(), -1).bytes,
            decodeFirstImage(simpleGif({1, 2, 3, 0}, 2, 2), -1).bytes);
}

TEST(ReadGamma, CurveThroughTheColourMaps) {
  // One pixel per component value, the value in all three channels.
  std::vector<Rgb> ramp;
  Bytes indices;
  for (int v = 0; v < 256; ++v) {
    auto c = static_cast<unsigned char>(v);
    ramp.push_back({c, c, c});
    indices.push_back(c);
  }
  GifBuilder b;
  b.header().screen(256, 1, ramp).image(0, 0, 256, 1).pixels(indices, 8);
  Planes p = decodeFirstImage(b.bytes(), -1);
  ASSERT_EQ(p.status, 0);
  ASSERT_EQ(p.bytes.size(), 768u);
  const Bytes red(p.bytes.begin(), p.bytes.begin() + 256);
  for (const GammaPoint& g : kGammaPoints) EXPECT_EQ(red[g.in], g.out) << int(g.in);
  for (int v = 1; v < 256; ++v) {
    EXPECT_LE(red[v - 1], red[v]) << v;
    if (v < 254) {
      EXPECT_LT(red[v], v) << "every value but 0, 254 and 255 is lowered";
    }
  }
  EXPECT_EQ(Bytes(p.bytes.begin() + 256, p.bytes.begin() + 512), red);
  EXPECT_EQ(Bytes(p.bytes.begin() + 512, p.bytes.end()), red);
}

struct InterlaceCase {
  int height;
  std::vector<int> imageRowOfStreamRow;
};

TEST(ReadInterlace, StreamRowsGoToTheirPassRows) {
  const InterlaceCase cases[] = {
      {1, {0}},
      {5, {0, 4, 2, 1, 3}},
      {10, {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}},
      {3, {0, 2, 1}},
  };
  for (const InterlaceCase& c : cases) {
    SCOPED_TRACE(c.height);
    // Each stream row has its own colour (index = its position mod 4, width 2 with a marker of
    // the row number's upper bits in the second pixel), so rows can be told apart.
    Bytes streamRows;
    for (int s = 0; s < c.height; ++s) {
      streamRows.push_back(static_cast<unsigned char>(s % 4));
      streamRows.push_back(static_cast<unsigned char>((s / 4) % 4));
    }
    Bytes imageRows(streamRows.size());
    for (int s = 0; s < c.height; ++s) {
      imageRows[2 * c.imageRowOfStreamRow[s]] = streamRows[2 * s];
      imageRows[2 * c.imageRowOfStreamRow[s] + 1] = streamRows[2 * s + 1];
    }
    const Bytes expected = expectedRgb(imageRows, 2, c.height);
    const Bytes interlaced = simpleGif(streamRows, 2, c.height, true);
    ReadResult r = readGif(interlaced);
    ASSERT_NE(r.image, nullptr) << r.error();
    EXPECT_EQ(r.pixels, expected);
    Planes p = decodeFirstImage(interlaced, -1);
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(interleave(p.bytes, 2u * c.height, 3), expected);
  }
}

// The driver maps the last image's raster straight into its result; readgifimage builds planes.
// Both must give the same bytes.
TEST(ReadImagePlanes, DriverResultEqualsInterleavedPlanes) {
  struct Case {
    const char* name;
    int width;
    int height;
    bool interlace;
    int transidx;
  };
  const Case cases[] = {
      {"plain", 7, 5, false, -1},
      {"interlaced", 5, 19, true, -1},
      {"transparent", 9, 4, false, 2},
      {"interlaced and transparent", 3, 9, true, 0},
      {"one column", 1, 6, false, -1},
      {"one row", 11, 1, true, 1},
      // Large enough for the raster to be decoded into the start of the result (2^13 indices or
      // more); the rows over it are mapped last, the first of them in pieces.
      {"one index short of the raster in the result", 91, 90, false, -1},
      {"smallest raster in the result", 128, 64, false, -1},
      {"small raster in the result, interlaced and transparent", 97, 85, true, 1},
      {"raster in the result", 400, 330, false, -1},
      {"raster in the result, interlaced", 367, 401, true, -1},
      {"raster in the result, transparent", 370, 360, false, 1},
      {"raster in the result, interlaced and transparent", 363, 367, true, 3},
      {"raster over exactly half the rows", 32768, 4, false, -1},
      {"one row short of room for the raster", 43691, 3, true, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes indices;
    for (int i = 0; i < c.width * c.height; ++i) {
      indices.push_back(static_cast<unsigned char>((i * 7 + i / 3) % 4));
    }
    GifBuilder b;
    b.header().screen(c.width, c.height, fourColors());
    if (c.transidx >= 0) b.graphicControl(1, 0, c.transidx);
    b.image(0, 0, c.width, c.height, {}, c.interlace).pixels(indices, 2).trailer();
    ReadResult r = readGif(b.bytes());
    ASSERT_NE(r.image, nullptr) << r.error();

    GifBuilder planesOnly;
    planesOnly.header().screen(c.width, c.height, fourColors());
    planesOnly.image(0, 0, c.width, c.height, {}, c.interlace).pixels(indices, 2);
    Planes p = decodeFirstImage(planesOnly.bytes(), c.transidx);
    ASSERT_EQ(p.status, 0);
    const int components = c.transidx >= 0 ? 4 : 3;
    EXPECT_EQ(r.components, components);
    EXPECT_EQ(r.pixels,
              interleave(p.bytes, static_cast<std::size_t>(c.width * c.height), components));
  }
}

TEST(ReadColorTables, LocalTableWinsAndCoversOnlyItsEntries) {
  const std::vector<Rgb> eight = {{255, 0, 0},  {0, 255, 0},   {0, 0, 255},  {128, 128, 128},
                                  {64, 64, 64}, {192, 0, 255}, {16, 32, 64}, {255, 255, 255}};
  GifBuilder b;
  b.header().screen(3, 1, fourColors());
  // The first image leaves entry 5 of the maps set; the second has 2 local entries only.
  b.image(0, 0, 1, 1, eight).pixels({0}, 3);
  b.image(0, 0, 3, 1, {{255, 255, 255}, {0, 0, 0}}).pixels({0, 1, 5}, 3).trailer();
  ReadResult r = readGif(b.bytes());
  ASSERT_NE(r.image, nullptr) << r.error();
  EXPECT_EQ(r.pixels, (Bytes{255, 255, 255, 0, 0, 0, 167, 0, 255}));
}

TEST(ReadColorTables, EntriesNoTableSetAreBlackOnANewLoader) {
  GifBuilder b;
  b.header().screen(3, 1, {{255, 255, 255}, {128, 128, 128}});
  b.image(0, 0, 3, 1).pixels({1, 0, 6}, 3).trailer();
  ReadResult r = readGif(b.bytes());
  ASSERT_NE(r.image, nullptr) << r.error();
  EXPECT_EQ(r.pixels, (Bytes{91, 91, 91, 255, 255, 255, 0, 0, 0}));
}

TEST(ReadRaster, PixelsTheDataNeverReachesTakeIndexZero) {
  // Allocations come poisoned, so a pixel taken from memory nobody wrote would show.
  kogif_test::FillByteGuard poison(0xA5);
  struct Case {
    const char* name;
    std::vector<Code> codes;
    DataLayout layout;
  };
  DataLayout noEnd;
  noEnd.terminator = false;
  const Case cases[] = {
      {"end code after two pixels", {Code(4), Code(3), Code(2), Code(5)}, {}},
      {"data cut off by the end of the file", {Code(4), Code(3), Code(2)}, noEnd},
      {"clear and end only", {Code(4), Code(5)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GifBuilder b;
    b.header().screen(3, 2, fourColors()).image(0, 0, 3, 2).codes(2, c.codes, c.layout);
    ReadResult r = readGif(b.bytes());
    ASSERT_NE(r.image, nullptr) << r.error();
    Bytes indices(6, 0);
    for (std::size_t i = 1, k = 0; i < c.codes.size() && c.codes[i].value < 4; ++i, ++k) {
      indices[k] = static_cast<unsigned char>(c.codes[i].value);
    }
    EXPECT_EQ(r.pixels, expectedRgb(indices, 3, 2));
  }
}

}  // namespace
