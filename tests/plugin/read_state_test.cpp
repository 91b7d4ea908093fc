// What one read leaves in a loader reaches no later read: a file read after another on the same
// loader gives what it gives on a new loader, for the table entries of the decoder and for the
// colour maps alike.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "read_support.h"
#include "settings_guards.h"

namespace {

using namespace read_test;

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

// Code streams of a 64 x 64 image over distinctColors() with this minimum code size, made to
// reach for table entries that their own resets have not defined: a first code after a clear
// above the roots or equal to the end code, codes above the next free entry or equal to it,
// long runs through a table that fills and stays full, and plain random bits.
std::vector<Bytes> probeStreams(int minCodeSize) {
  std::vector<Bytes> probes;
  auto image = [&](const std::vector<Code>& codes) {
    GifBuilder b;
    b.header().screen(64, 64, distinctColors()).image(0, 0, 64, 64);
    probes.push_back(b.codes(minCodeSize, codes).trailer().bytes());
  };
  std::mt19937 random(static_cast<unsigned>(minCodeSize) * 7919u + 1u);
  for (int round = 0; round < 3; ++round) {
    Bytes bits(600);
    for (unsigned char& byte : bits) byte = static_cast<unsigned char>(random());
    GifBuilder b;
    b.header().screen(64, 64, distinctColors()).image(0, 0, 64, 64);
    probes.push_back(b.raw({static_cast<unsigned char>(minCodeSize)})
                         .raw(kogif_test::subBlocks(bits))
                         .trailer()
                         .bytes());
  }
  // Automatic code widths follow the decoder for minimum code sizes of 2 and more.
  if (minCodeSize < 2) return probes;
  const int clear = 1 << minCodeSize;
  const int end = clear + 1;
  image({Code(clear), clear + 2, clear + 3, 2, clear + 2, Code(end)});
  image({Code(clear), Code(end), clear + 2, 1});
  image({Code(clear), 1, clear + 2, clear + 3, clear + 4, clear + 9, clear + 5, Code(end)});
  for (int mostlyRoots : {9, 2}) {
    std::vector<Code> codes = {Code(clear)};
    int next = clear + 2;
    bool first = true;
    for (int i = 0; i < 5000; ++i) {
      int code = static_cast<int>(random() % static_cast<unsigned>(next + 1));
      if (static_cast<int>(random() % 10) < mostlyRoots) code = static_cast<int>(random() % clear);
      if (i == 2500 && mostlyRoots == 2) code = clear;
      if (code == end) continue;
      if (first && code > clear) code %= clear;
      codes.push_back(code);
      if (code == clear) {
        next = clear + 2;
        first = true;
      } else if (first) {
        first = false;
      } else if (next < 4096) {
        ++next;
      }
    }
    codes.push_back(next + 1 < 4096 ? next + 1 : clear);
    image(codes);
  }
  return probes;
}

// Loaders that keep what their reads leave: every probe reads on one that has read long streams
// of every minimum code size, whose entries fill the table, as it reads on a new loader, with
// new blocks of the host allocator filled with another byte. So no read sees an entry or a byte
// that an earlier read, or no one, wrote.
TEST(ReadState, NoStreamReachesAnEntryItsResetsDidNotDefine) {
  LoaderHandle used;
  for (int minCodeSize = 2; minCodeSize <= 11; ++minCodeSize) {
    const unsigned colors = minCodeSize < 8 ? 1u << minCodeSize : 256u;
    const Bytes indices = noisyIndices(128 * 128, static_cast<unsigned>(minCodeSize), colors);
    DataLayout layout;
    layout.clearWhenFull = false;
    GifBuilder b;
    b.header().screen(128, 128, distinctColors()).image(0, 0, 128, 128);
    ReadResult filled =
        readWith(used.loader, b.pixels(indices, minCodeSize, layout).trailer().bytes());
    ASSERT_NE(filled.image, nullptr) << filled.error();
  }
  int count = 0;
  for (int minCodeSize = 0; minCodeSize <= 11; ++minCodeSize) {
    for (const Bytes& probe : probeStreams(minCodeSize)) {
      SCOPED_TRACE(testing::Message()
                   << "minimum code size " << minCodeSize << ", probe " << count++);
      ReadResult fresh;
      {
        kogif_test::FillByteGuard fill(0x00);
        fresh = readGif(probe);
      }
      ReadResult after;
      {
        kogif_test::FillByteGuard fill(0xA5);
        after = readWith(used.loader, probe);
      }
      ASSERT_NE(fresh.image, nullptr) << fresh.error();
      ASSERT_NE(after.image, nullptr) << after.error();
      EXPECT_TRUE(after.pixels == fresh.pixels);
      EXPECT_EQ(after.at(5), fresh.at(5));
    }
  }
}

}  // namespace
