// The row mapping's twins: each row of indices through the colour maps and the transparency
// index, as the rule gives it, with nothing written beside the row; the wide twin byte for byte
// as the plain one, for every palette size, transparency index and row width it meets; and the
// wide twin of the colour maps' gamma correction.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "row_mapping.h"

namespace {

using duduruz_ozo::RowMapping;
using duduruz_ozo::RowTwin;
using Bytes = std::vector<unsigned char>;

constexpr unsigned char kUntouched = 0xA5;
constexpr std::size_t kMargin = 80;  // beyond a lane of the wide twin on either side

struct Maps {
  unsigned char red[256];
  unsigned char green[256];
  unsigned char blue[256];
};

Maps randomMaps(std::mt19937* random) {
  Maps maps{};
  for (int c = 0; c < 256; ++c) {
    maps.red[c] = static_cast<unsigned char>((*random)());
    maps.green[c] = static_cast<unsigned char>((*random)());
    maps.blue[c] = static_cast<unsigned char>((*random)());
  }
  return maps;
}

// Indices below colors, the first and last of them among them wherever the row has room.
Bytes randomRow(std::size_t width, int colors, std::mt19937* random) {
  Bytes row(width);
  for (auto& index : row) index = static_cast<unsigned char>((*random)() % colors);
  if (width >= 2) {
    row.front() = 0;
    row.back() = static_cast<unsigned char>(colors - 1);
  }
  return row;
}

// The rule itself: each pixel its three map entries, and alpha when transidx is 0 or more.
Bytes expectedPixels(const Maps& maps, int transidx, const Bytes& row) {
  Bytes out;
  for (unsigned char c : row) {
    out.push_back(maps.red[c]);
    out.push_back(maps.green[c]);
    out.push_back(maps.blue[c]);
    if (transidx >= 0) out.push_back(c == transidx ? 0 : 255);
  }
  return out;
}

// The row mapped into the middle of a buffer of untouched bytes; the bytes of the row, and
// whether every byte around it stayed untouched.
struct Mapped {
  Bytes pixels;
  bool around = true;
};

Mapped mapIntoBuffer(const RowMapping& mapping, const Bytes& row) {
  const std::size_t bytes = row.size() * mapping.pixelBytes();
  Bytes buffer(kMargin + bytes + kMargin, kUntouched);
  // The indices are copied so that a read past the row would meet bytes no test chose.
  Bytes indices(row);
  mapping.mapRow(indices.data(), indices.size(), buffer.data() + kMargin);
  Mapped mapped;
  mapped.pixels.assign(buffer.begin() + kMargin, buffer.begin() + kMargin + bytes);
  for (std::size_t i = 0; i < kMargin; ++i) {
    mapped.around =
        mapped.around && buffer[i] == kUntouched && buffer[kMargin + bytes + i] == kUntouched;
  }
  return mapped;
}

const int kColors[] = {1, 2, 3, 4, 8, 16, 17, 64, 127, 128, 129, 200, 255, 256};
const std::size_t kWidths[] = {0,  1,  2,  3,   4,   5,   7,   8,   9,   15,  16,  17,  31,
                               63, 64, 65, 127, 128, 129, 191, 192, 193, 255, 256, 257, 1000};

// Transparency indices worth a case for a palette: none, its first and last entry, one past
// it (no pixel then transparent), and 255.
std::vector<int> transparencies(int colors) {
  std::vector<int> list = {-1, 0, colors - 1, 255};
  if (colors < 256) list.push_back(colors);
  return list;
}

void checkTwin(RowTwin twin) {
  std::mt19937 random(19);
  for (int colors : kColors) {
    const Maps maps = randomMaps(&random);
    for (int transidx : transparencies(colors)) {
      const RowMapping mapping(maps.red, maps.green, maps.blue, transidx, colors, twin);
      for (std::size_t width : kWidths) {
        SCOPED_TRACE("colours " + std::to_string(colors) + ", transparency index " +
                     std::to_string(transidx) + ", width " + std::to_string(width));
        const Bytes row = randomRow(width, colors, &random);
        const Mapped mapped = mapIntoBuffer(mapping, row);
        ASSERT_EQ(mapped.pixels, expectedPixels(maps, transidx, row));
        ASSERT_TRUE(mapped.around) << "a byte beside the row was written";
      }
    }
  }
}

// Rows mapped in one call, bottom row last in memory as the driver puts them (a negative stride),
// each as the rule gives it, and nothing written beside them.
void checkRowsInOneCall(RowTwin twin) {
  std::mt19937 random(23);
  const Maps maps = randomMaps(&random);
  constexpr std::size_t kRows = 5;
  for (int transidx : {-1, 3}) {
    const RowMapping mapping(maps.red, maps.green, maps.blue, transidx, 256, twin);
    for (std::size_t width : {1, 3, 36, 63, 64, 65, 90, 160, 300}) {
      SCOPED_TRACE("transparency index " + std::to_string(transidx) + ", width " +
                   std::to_string(width));
      Bytes indices;
      Bytes expected;
      std::vector<Bytes> rows;
      for (std::size_t r = 0; r < kRows; ++r) {
        rows.push_back(randomRow(width, 256, &random));
        indices.insert(indices.end(), rows.back().begin(), rows.back().end());
      }
      for (std::size_t r = kRows; r-- > 0;) {
        const Bytes pixels = expectedPixels(maps, transidx, rows[r]);
        expected.insert(expected.end(), pixels.begin(), pixels.end());
      }
      const std::size_t rowBytes = width * mapping.pixelBytes();
      Bytes buffer(kMargin + kRows * rowBytes + kMargin, kUntouched);
      mapping.mapRows(indices.data(), width, kRows,
                      buffer.data() + kMargin + (kRows - 1) * rowBytes,
                      -static_cast<std::ptrdiff_t>(rowBytes));
      EXPECT_EQ(Bytes(buffer.begin() + kMargin, buffer.end() - kMargin), expected);
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + kMargin), Bytes(kMargin, kUntouched));
      EXPECT_EQ(Bytes(buffer.end() - kMargin, buffer.end()), Bytes(kMargin, kUntouched));
    }
  }
}

TEST(RowMapping, PlainTwinMapsEveryIndexAsTheRuleSays) {
  checkTwin(RowTwin::kPlain);
  checkRowsInOneCall(RowTwin::kPlain);
}

TEST(RowMapping, WideTwinMapsEveryIndexAsTheRuleSays) {
  if (!duduruz_ozo::wideRowTwinRuns()) GTEST_SKIP() << "this CPU does not run the wide twin";
  checkTwin(RowTwin::kWide);
  checkRowsInOneCall(RowTwin::kWide);
}

// Long rows of every index, so that each lane of the wide twin meets each map entry, against
// the plain twin.
TEST(RowMapping, WideTwinGivesThePlainTwinsBytes) {
  if (!duduruz_ozo::wideRowTwinRuns()) GTEST_SKIP() << "this CPU does not run the wide twin";
  std::mt19937 random(7);
  const Maps maps = randomMaps(&random);
  for (int transidx : {-1, 0, 77, 255}) {
    SCOPED_TRACE("transparency index " + std::to_string(transidx));
    const RowMapping plain(maps.red, maps.green, maps.blue, transidx, 256, RowTwin::kPlain);
    const RowMapping wide(maps.red, maps.green, maps.blue, transidx, 256, RowTwin::kWide);
    Bytes row;
    for (int shift = 0; shift < 64; ++shift) {
      for (int c = 0; c < 256; ++c) row.push_back(static_cast<unsigned char>(c * 5 + shift));
    }
    EXPECT_EQ(mapIntoBuffer(wide, row).pixels, mapIntoBuffer(plain, row).pixels);
  }
}

// The process's choice: the wide twin wherever it runs, unless the setting keeps the plain one.
TEST(RowMapping, ChosenTwinFollowsTheCpuAndTheSetting) {
  const char* setting = std::getenv("DUDURUZ_ROWS_AVX512");
  const bool plainAsked = setting != nullptr && std::string(setting) == "0";
  const RowTwin expected =
      duduruz_ozo::wideRowTwinRuns() && !plainAsked ? RowTwin::kWide : RowTwin::kPlain;
  EXPECT_EQ(duduruz_ozo::chosenRowTwin(), expected);
}

}  // namespace

// The colour maps' wide twin: for each of the first count entries, the low byte of the curve's
// entry for each component; the entries past them keep their bytes. The curve's entries here
// carry high bytes of their own, which the maps do not take.
TEST(ColorMapsWide, EveryEntryThroughTheCurveAndNoneBeyond) {
  if (!duduruz_ozo::wideRowTwinRuns()) GTEST_SKIP() << "this CPU does not run the wide twin";
  std::mt19937 random(3);
  short gamtab[256];
  for (short& g : gamtab) g = static_cast<short>(random());
  unsigned char colors[256][3];
  for (auto& entry : colors) {
    for (unsigned char& component : entry) component = static_cast<unsigned char>(random());
  }
  for (int count : {1, 2, 3, 4, 8, 16, 21, 32, 63, 64, 65, 100, 127, 128, 129, 192, 255, 256}) {
    SCOPED_TRACE("count " + std::to_string(count));
    Maps maps{};
    std::memset(&maps, kUntouched, sizeof maps);
    duduruz_ozo::correctColorsWide(gamtab, colors, count, maps.red, maps.green, maps.blue);
    unsigned char* const map[3] = {maps.red, maps.green, maps.blue};
    for (int c = 0; c < 3; ++c) {
      for (int i = 0; i < 256; ++i) {
        const auto expected =
            i < count ? static_cast<unsigned char>(gamtab[colors[i][c]] & 0xFF) : kUntouched;
        ASSERT_EQ(map[c][i], expected) << "component " << c << ", entry " << i;
      }
    }
  }
}
