// What one read leaves in a loader reaches no later read: a file read after another on the same
// loader gives what it gives on a new loader, for the table entries of the decoder and for the
// colour maps alike.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read_support.h"

namespace {

using namespace read_test;

// 256 colours that stay distinct after the gamma curve.
std::vector<Rgb> distinctColors() {
  std::vector<Rgb> colors;
  for (int i = 0; i < 256; ++i) {
    colors.push_back({static_cast<unsigned char>(255 - i), static_cast<unsigned char>(i),
                      static_cast<unsigned char>((i * 7) % 256)});
  }
  return colors;
}

Bytes everyIndex() {
  Bytes indices;
  for (int i = 0; i < 256; ++i) indices.push_back(static_cast<unsigned char>(i));
  return indices;
}

// A 16 x 16 image of every index, over a table of every colour: it defines entries up to the
// 9-bit codes and every colour map entry.
Bytes fullFile() {
  GifBuilder b;
  b.header().screen(16, 16, distinctColors()).image(0, 0, 16, 16);
  b.pixels(everyIndex(), 8).trailer();
  return b.bytes();
}

struct LeakCase {
  const char* name;
  Bytes second;
  // The pixels the second file must give, top row first, as colours of index 0 (entries of a
  // decoder that stopped) or of black (map entries no table of the read has set).
  Bytes expected;
};

std::vector<LeakCase> leakCases() {
  const Bytes black(3, 0);
  std::vector<LeakCase> cases;
  {
    // A corrupt stream whose first code after the clear names entry 300 of the first file;
    // then codes that would go on through its entries.
    GifBuilder b;
    b.header().screen(16, 16, distinctColors()).image(0, 0, 16, 16);
    b.codes(8, {Code(256), 300, 301, 258, 259, Code(257)}).trailer();
    // Index 0, (255, 0, 0), where decoding never wrote.
    Bytes expected;
    for (int i = 0; i < 256; ++i) expected.insert(expected.end(), {255, 0, 0});
    cases.push_back({"table entries", b.bytes(), expected});
  }
  {
    // A 2-entry table and pixels of every index: those beyond the table are black.
    GifBuilder b;
    b.header().screen(16, 16, {{255, 255, 255}, {0, 0, 0}}).image(0, 0, 16, 16);
    b.pixels(everyIndex(), 8).trailer();
    Bytes expected = {255, 255, 255, 0, 0, 0};
    for (int i = 2; i < 256; ++i) expected.insert(expected.end(), black.begin(), black.end());
    cases.push_back({"colour maps", b.bytes(), expected});
  }
  return cases;
}

// The RGB result top row first.
Bytes topRowFirst(const ReadResult& r) {
  Bytes out;
  const auto rowBytes = static_cast<std::size_t>(r.width) * 3;
  for (int row = r.height - 1; row >= 0; --row) {
    out.insert(out.end(), r.pixels.begin() + static_cast<long>(row * rowBytes),
               r.pixels.begin() + static_cast<long>((row + 1) * rowBytes));
  }
  return out;
}

TEST(ReadState, SecondFileOnOneLoaderReadsAsOnANewLoader) {
  for (const LeakCase& c : leakCases()) {
    SCOPED_TRACE(c.name);
    ReadResult fresh = readGif(c.second);
    ASSERT_NE(fresh.image, nullptr) << fresh.error();
    EXPECT_EQ(topRowFirst(fresh), c.expected);

    LoaderHandle loader;
    ReadResult first = readWith(loader.loader, fullFile());
    ASSERT_NE(first.image, nullptr) << first.error();
    ReadResult after = readWith(loader.loader, c.second);
    ASSERT_NE(after.image, nullptr) << after.error();
    EXPECT_EQ(after.pixels, fresh.pixels);
    EXPECT_EQ(after.at(5), fresh.at(5));
    EXPECT_EQ(after.at(3), fresh.at(3));
  }
}

}  // namespace
