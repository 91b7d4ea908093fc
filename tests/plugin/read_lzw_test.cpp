// The LZW decoder: worked code sequences, the decoder's rulings on corrupt data (where decoding
// ends, and that the next block is read in step), and a differential check of readraster
// against a model of the decoding rules over random and corrupt code streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gif_lzw_decoder.h"
#include "read_support.h"

namespace {

using namespace read_test;

// A 256-colour table whose colours stay distinct after the gamma curve (red 128 to 255, green
// 128 or 192, both where the curve is steeper than 1), so that a result's pixels give back the
// indices.
std::vector<Rgb> indexTable() {
  std::vector<Rgb> table;
  for (int i = 0; i < 256; ++i) {
    table.push_back({static_cast<unsigned char>(128 + i / 2),
                     static_cast<unsigned char>(i % 2 != 0 ? 192 : 128), 0});
  }
  return table;
}

// The colour each index of indexTable() becomes, learnt from a read of every index.
const std::map<Bytes, int>& indexOfColor() {
  static const std::map<Bytes, int> map = [] {
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<unsigned char>(i));
    GifBuilder b;
    b.header().screen(256, 1, indexTable()).image(0, 0, 256, 1).pixels(all, 8).trailer();
    ReadResult r = readGif(b.bytes());
    std::map<Bytes, int> m;
    for (int i = 0; r.image != nullptr && i < 256; ++i) {
      m[Bytes(r.pixels.begin() + 3 * i, r.pixels.begin() + 3 * i + 3)] = i;
    }
    EXPECT_EQ(m.size(), 256u) << "the colours of the index table are distinct";
    return m;
  }();
  return map;
}

// The indices of an RGB result of one row per image row, top row first (-1: unknown colour).
std::vector<int> indicesOf(const ReadResult& r) {
  std::vector<int> indices;
  for (int row = r.height - 1; row >= 0; --row) {
    for (int col = 0; col < r.width; ++col) {
      std::size_t at = (static_cast<std::size_t>(row) * r.width + col) * 3;
      auto found = indexOfColor().find(Bytes(r.pixels.begin() + at, r.pixels.begin() + at + 3));
      indices.push_back(found == indexOfColor().end() ? -1 : found->second);
    }
  }
  return indices;
}

std::vector<int> toInts(const Bytes& bytes) {
  return std::vector<int>(bytes.begin(), bytes.end());
}

// One image of width x height over the index table, its data the given codes.
Bytes codesGif(int width, int height, int minCodeSize, const std::vector<Code>& codes,
               const DataLayout& layout = {}) {
  GifBuilder b;
  b.header().screen(width, height, indexTable());
  b.image(0, 0, width, height).codes(minCodeSize, codes, layout).trailer();
  return b.bytes();
}

struct WorkedCase {
  const char* name;
  int minCodeSize;
  std::vector<Code> codes;
  std::vector<int> indices;  // the whole raster; pixels not decoded are 0
};

std::vector<WorkedCase> workedCases() {
  const Code clear2(4), end2(5);
  return {
      {"clear and end: no pixels", 2, {clear2, end2}, {0, 0, 0, 0}},
      {"code equal to nextcode, then through the new entry",
       2,
       {clear2, 1, 6, 6, end2},
       {1, 1, 1, 1, 1, 0}},
      // Entry 7 is (6, 1), and defining it brings nextcode to 8: the end code comes in 4 bits.
      {"entry 7 and the width after it", 2, {clear2, 1, 6, 6, 7, end2}, {1, 1, 1, 1, 1, 1, 1, 1}},
      // After the first code nextcode is 6; 7 lies above it.
      {"code above nextcode ends decoding", 2, {clear2, 1, 7, 1, end2}, {1, 0, 0, 0}},
      {"end code in the middle: the codes after it are not decoded",
       2,
       {clear2, 3, end2, 1, 2, 3},
       {3, 0, 0, 0}},
      {"a clear in the middle starts the table again",
       2,
       {clear2, 2, 6, clear2, 3, 6, end2},
       {2, 2, 2, 3, 3, 3, 0, 0}},
      // Roots above 255 stand for their low 8 bits.
      {"roots of a 9-bit code size", 9, {Code(512), 300, 511, 257, Code(513)}, {44, 255, 1, 0}},
      {"roots of an 11-bit code size",
       11,
       {Code(2048), 2047, 1000, 1, Code(2049)},
       {255, 232, 1, 0}},
      // A first code after a reset must be a root: any other ends decoding like a code above
      // nextcode, the pixels before it kept.
      {"first code after a clear above the roots", 2, {clear2, 7, 1, end2}, {0, 0, 0, 0}},
      {"first code of the data above the roots", 2, {6, 1, end2}, {0, 0, 0}},
      {"first code after a later clear above the roots",
       2,
       {clear2, 1, 2, 6, clear2, 6, 1, end2},
       {1, 2, 1, 2, 0, 0}},
  };
}

TEST(ReadLzw, WorkedCodeSequences) {
  for (const WorkedCase& c : workedCases()) {
    SCOPED_TRACE(c.name);
    const int width = static_cast<int>(c.indices.size());
    ReadResult r = readGif(codesGif(width, 1, c.minCodeSize, c.codes));
    ASSERT_NE(r.image, nullptr) << r.error();
    EXPECT_EQ(indicesOf(r), c.indices);
  }
}

// Minimum code size 1 (clear 2, end 3): codes 1 0 1 0 0 bring nextcode to 8 and the width to 3,
// and the mask to 3 + 8 = 0b1011, which takes bits 0, 1 and 3. Of the next fields 4, 3 and 0 the
// decoder so reads 0 | (1 << 3) = 8, the code equal to nextcode (two pixels of 0), then
// 3 | (0 << 3) = 3, the end code.
TEST(ReadLzw, SmallCodeSizesFollowTheMaskRuleLiterally) {
  std::vector<Code> codes = {Code(2, 2), Code(1, 2), Code(0, 2), Code(1, 2), Code(0, 2),
                             Code(0, 2), Code(4, 3), Code(3, 3), Code(0, 3)};
  ReadResult r = readGif(codesGif(8, 1, 1, codes));
  ASSERT_NE(r.image, nullptr) << r.error();
  EXPECT_EQ(indicesOf(r), (std::vector<int>{1, 0, 1, 0, 0, 0, 0, 0}));
}

TEST(ReadLzw, TableFillsToTwelveBitsWithAndWithoutClears) {
  // Enough varied pixels that the table of minimum code size 8 fills more than once.
  std::mt19937 random(7);
  Bytes indices(160 * 120);
  for (auto& v : indices) v = static_cast<unsigned char>(random() % 40 + (random() % 3) * 60);
  for (bool clearWhenFull : {true, false}) {
    for (std::size_t subBlock : {std::size_t{255}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::to_string(clearWhenFull) + " sub-block " + std::to_string(subBlock));
      DataLayout layout;
      layout.clearWhenFull = clearWhenFull;
      layout.subBlockSize = subBlock;  // 1: every code straddles sub-blocks
      GifBuilder b;
      b.header().screen(160, 120, indexTable()).image(0, 0, 160, 120);
      b.pixels(indices, 8, layout).trailer();
      ReadResult r = readGif(b.bytes());
      ASSERT_NE(r.image, nullptr) << r.error();
      EXPECT_EQ(indicesOf(r), toInts(indices));
    }
  }
}

// The image after the one under test: its pixels show that the block loop went on in step.
void addMarkerImage(GifBuilder& b) {
  b.image(0, 0, 2, 1).pixels({9, 8}, 8).trailer();
}

TEST(ReadLzw, DecodingThatEndsEarlySkipsToTheTerminator) {
  // The sub-blocks after the end of decoding have lengths and bytes that read as introducers
  // (0x3B, 0x21, 0x42, 0x2C) if they were taken for blocks.
  auto dataThen = [](int minCodeSize, const std::vector<Code>& codes) {
    DataLayout open;
    open.terminator = false;
    Bytes data = kogif_test::subBlocks(kogif_test::packCodes(minCodeSize, codes), open);
    data.insert(data.begin(), static_cast<unsigned char>(minCodeSize));
    data.insert(data.end(), {4, 0x3B, 0x21, 0x42, 0x2C, 0x3B});
    for (int i = 0; i < 0x3B; ++i) data.push_back(i % 2 == 0 ? 0x21 : 0x2C);
    data.insert(data.end(), {0x02, 0x21, 0x3B, 0x00});
    return data;
  };
  struct Case {
    const char* name;
    int width;
    Bytes data;
  };
  const Case cases[] = {
      {"end code", 4, dataThen(2, {Code(4), 1, Code(5)})},
      {"raster full without an end code", 2, dataThen(2, {Code(4), 1, 1, 1, 1})},
      {"invalid code", 4, dataThen(2, {Code(4), 1, 7})},
      {"first code no root", 4, dataThen(2, {Code(4), 1, Code(4), 6})},
      {"minimum code size 12", 4, dataThen(12, {Code(1, 8)})},
      {"minimum code size 255", 4, dataThen(255, {Code(1, 8)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GifBuilder b;
    b.header().screen(4, 1, indexTable()).image(0, 0, c.width, 1).raw(c.data);
    addMarkerImage(b);
    ReadResult r = readGif(b.bytes());
    ASSERT_NE(r.image, nullptr) << r.error();
    EXPECT_EQ(indicesOf(r), (std::vector<int>{9, 8}));
  }
}

TEST(ReadLzw, RulingsOnCorruptAndTruncatedData) {
  struct Case {
    const char* name;
    int width;
    int minCodeSize;
    Bytes data;  // after the minimum code size
    std::vector<int> indices;
  };
  // Two bytes of codes: clear 1 2 1 (3 bits each), then 2 in 4 bits.
  const Bytes codes = kogif_test::packCodes(2, {Code(4), 1, 2, 1, 2});
  const Case cases[] = {
      {"no terminator and no end code",
       5,
       2,
       {static_cast<unsigned char>(codes.size()), codes[0], codes[1]},
       {1, 2, 1, 2, 0}},
      // The length byte promises 10 bytes; the file ends after two.
      {"last sub-block cut short", 5, 2, {10, codes[0], codes[1]}, {1, 2, 1, 2, 0}},
      {"file ends after the minimum code size", 3, 2, {}, {0, 0, 0}},
      {"minimum code size above 11: no pixels", 3, 12, {2, 0xFF, 0xFF, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GifBuilder b;
    b.header().screen(c.width, 1, indexTable()).image(0, 0, c.width, 1);
    b.raw({static_cast<unsigned char>(c.minCodeSize)}).raw(c.data);
    ReadResult r = readGif(b.bytes());
    ASSERT_NE(r.image, nullptr) << r.error();
    EXPECT_EQ(indicesOf(r), c.indices);
  }
}

// Entries above the roots that an earlier image defined are never reached: a later image whose
// first code after a reset names one ends there, whatever the first image left.
TEST(ReadLzw, ALaterImageStartsFromTheRootsAlone) {
  struct Case {
    const char* name;
    std::vector<Code> first;
    std::vector<Code> second;
    std::vector<int> indices;
  };
  const Case cases[] = {
      // Entry 6 becomes (3, 3) in the first image; the second's first code 6 is invalid.
      {"first code an earlier entry",
       {Code(4), 3, 3, Code(5)},
       {Code(4), 6, 6, 1, Code(5)},
       {0, 0, 0, 0, 0, 0}},
      // The second image defines 6 = (2, 1) itself; its clear then makes 6 undefined again.
      {"an entry of the same image before its clear",
       {Code(4), 3, 3, Code(5)},
       {Code(4), 2, 1, 6, Code(4), 6, Code(5)},
       {2, 1, 2, 1, 0, 0}},
      // The first image's raster fills after two pixels while its codes go on defining entries.
      {"entries defined after a full raster",
       {Code(4), 1, 1, 2, 2, Code(5)},
       {Code(4), 7, 3, Code(5)},
       {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GifBuilder b;
    b.header().screen(6, 1, indexTable());
    b.image(0, 0, 2, 1).codes(2, c.first);
    b.image(0, 0, 6, 1).codes(2, c.second).trailer();
    ReadResult r = readGif(b.bytes());
    ASSERT_NE(r.image, nullptr) << r.error();
    EXPECT_EQ(indicesOf(r), c.indices);
  }
}

// process on its own, into a caller's buffer: every code equal to nextcode makes the string one
// byte longer, up to 4091 bytes when the table is full, and each comes out whole.
TEST(ReadLzwProcess, LongStringsComeOutWhole) {
  LoaderHandle loader;
  const Bytes reset = {2, 0};  // minimum code size 2, no data: resets the decoder
  koMemFile file(reset.data(), reset.size(), "reset.gif");
  EXPECT_EQ(loader->readraster(0, 0, &file), 0);
  Bytes buffer(4096);
  unsigned char* fill = buffer.data();
  ASSERT_EQ(loader->process(4, &fill), 0);
  EXPECT_EQ(fill, buffer.data());
  ASSERT_EQ(loader->process(3, &fill), 0);
  ASSERT_EQ(fill, buffer.data() + 1);
  for (int code = 6; code < 4096; ++code) {
    fill = buffer.data();
    ASSERT_EQ(loader->process(code, &fill), 0) << code;
    const auto length = static_cast<std::size_t>(fill - buffer.data());
    ASSERT_EQ(length, static_cast<std::size_t>(code - 4)) << code;
    ASSERT_EQ(std::count(buffer.begin(), buffer.begin() + length, 3), static_cast<long>(length));
  }
  // The table is full: 4095 decodes through it; 4096 is no 12-bit code and is refused.
  fill = buffer.data();
  EXPECT_EQ(loader->process(4095, &fill), 0);
  EXPECT_EQ(fill - buffer.data(), 4091);
  fill = buffer.data();
  EXPECT_EQ(loader->process(4096, &fill), 1);
  EXPECT_EQ(fill, buffer.data());
}

// ---- Differential check against a model of the rules -----------------------------------------

// The decoding rules written out plainly: 32-bit accumulator filled a byte at a time, the
// string walked onto a stack and popped, the end of the raster clipping the output, and only a
// root as the first code after a reset. Its tables outlive an image and start at zero, so that
// a decoder that still reached an earlier image's entries would differ from it.
class ModelDecoder {
 public:
  // Decodes the image data that starts at data[pos] (the minimum code size) into a raster of
  // `count` pixels, index 0 where nothing was decoded.
  Bytes decode(const Bytes& data, std::size_t count) {
    raster.assign(count, 0);
    fill = 0;
    std::size_t pos = 0;
    if (pos >= data.size()) return raster;
    mcs = data[pos++];
    if (mcs > 11) return raster;
    clear = 1 << mcs;
    restart();
    for (int i = 0; i < clear; ++i) {
      prefix[i] = 0;
      suffix[i] = static_cast<unsigned char>(i);
    }
    std::uint32_t acc = 0;
    int bits = 0;
    while (pos < data.size()) {
      const int length = data[pos++];
      if (length == 0) break;
      const std::size_t got = std::min<std::size_t>(length, data.size() - pos);
      for (std::size_t k = 0; k < got; ++k) {
        acc |= static_cast<std::uint32_t>(data[pos + k]) << bits;
        bits += 8;
        while (bits >= size) {
          const int code = static_cast<int>(acc & static_cast<std::uint32_t>(mask));
          acc >>= size;
          bits -= size;
          if (code == clear + 1 || handle(code) != 0) return raster;
        }
      }
      pos += got;
      if (got < static_cast<std::size_t>(length) || fill >= count) break;
    }
    return raster;
  }

 private:
  void restart() {
    size = mcs + 1;
    mask = (1 << size) - 1;
    next = clear + 2;
    prev = -1;
  }

  void emit(unsigned char byte) {
    if (fill < raster.size()) raster[fill++] = byte;
  }

  int handle(int code) {
    if (code == clear) {
      restart();
      return 0;
    }
    if (prev < 0) {
      if (code > clear) return 1;
      emit(suffix[code]);
      prev = code;
      first = static_cast<unsigned char>(code);
      return 0;
    }
    if (code > next) return 1;
    std::vector<unsigned char> stack;
    int walk = code;
    if (walk == next) {
      stack.push_back(first);
      walk = prev;
    }
    while (walk > clear) {
      stack.push_back(suffix[walk]);
      walk = prefix[walk];
    }
    const unsigned char root = suffix[walk];
    stack.push_back(root);
    first = root;
    if (next < 4096) {
      prefix[next] = prev;
      suffix[next] = first;
      ++next;
      if ((next & mask) == 0 && next < 4096) {
        ++size;
        mask += next;
      }
    }
    prev = code;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) emit(*it);
    return 0;
  }

  int prefix[4096] = {};
  unsigned char suffix[4096] = {};
  unsigned char first = 0;
  int mcs = 0, clear = 0, size = 0, mask = 0, next = 0, prev = -1;
  Bytes raster;
  std::size_t fill = 0;
};

// Code streams that a decoder mostly accepts, with the corruptions that matter mixed in: clear
// codes, first codes above the roots, codes equal to nextcode, codes above it, and widths that
// disagree with the decoder's.
Bytes randomImageData(std::mt19937& random, int minCodeSize, bool damaged) {
  const int clear = 1 << minCodeSize;
  std::vector<Code> codes = {Code(clear)};
  int next = clear + 2;
  bool afterClear = true;
  const int length = static_cast<int>(random() % 1500);
  for (int i = 0; i < length; ++i) {
    const unsigned roll = random() % 1000;
    int code;
    if (afterClear && roll < 300) {
      // A first code above the roots names an entry no longer defined: invalid.
      code = clear + 2 + static_cast<int>(random() % static_cast<unsigned>(4094 - clear));
    } else if (roll < 3) {
      code = clear;
    } else if (roll < 5) {
      code = next + 1 + static_cast<int>(random() % 5);
    } else if (roll < 60) {
      code = std::min(next, 4095);
    } else if (roll < 300) {
      code = static_cast<int>(random() % static_cast<unsigned>(clear));
    } else {
      code = static_cast<int>(random() % static_cast<unsigned>(std::min(next, 4096)));
    }
    if (code == clear + 1) code = clear + 2 < next ? clear + 2 : 0;
    const bool wrongWidth = random() % 2000 == 0;
    codes.push_back(wrongWidth ? Code(code, 12) : Code(code));
    if (code == clear) {
      next = clear + 2;
      afterClear = true;
    } else if (afterClear) {
      afterClear = false;
    } else if (next < 4096 && code <= next) {
      ++next;
    }
  }
  if (random() % 4 != 0) codes.push_back(Code(clear + 1));
  DataLayout layout;
  layout.subBlockSize = 1 + random() % 255;
  layout.terminator = !damaged || random() % 8 != 0;
  Bytes data = kogif_test::subBlocks(kogif_test::packCodes(minCodeSize, codes), layout);
  if (damaged && random() % 10 == 0) data.resize(random() % (data.size() + 1));
  data.insert(data.begin(), static_cast<unsigned char>(minCodeSize));
  return data;
}

TEST(ReadLzwDifferential, RandomStreamsDecodeAsTheRulesSay) {
  std::mt19937 random(20261222);
  for (int round = 0; round < 400; ++round) {
    const int minCodeSize = static_cast<int>(random() % 12);
    const int width = 1 + static_cast<int>(random() % 90);
    const int height = 1 + static_cast<int>(random() % 40);
    // Two images on one loader: the entries the first left behind must not reach the second.
    // Only the second may lose its terminator or its end, so that it is found.
    Bytes first = randomImageData(random, minCodeSize, false);
    const int secondSize = static_cast<int>(random() % 12);
    Bytes second = randomImageData(random, secondSize, true);
    SCOPED_TRACE("round " + std::to_string(round) + " code sizes " + std::to_string(minCodeSize) +
                 ", " + std::to_string(secondSize));

    ModelDecoder model;
    model.decode(first, static_cast<std::size_t>(width) * height);
    const Bytes expected = model.decode(second, static_cast<std::size_t>(width) * height);

    GifBuilder b;
    b.header().screen(width, height, indexTable());
    b.image(0, 0, width, height).raw(first);
    b.image(0, 0, width, height).raw(second);
    ReadResult r = readGif(b.bytes());
    ASSERT_NE(r.image, nullptr) << r.error();
    ASSERT_EQ(r.width, width);
    ASSERT_EQ(indicesOf(r), toInts(expected));
  }
}

// Streams of mostly roots, long enough to fill the table without a clear, over rasters that the
// output overruns or does not reach: runs of roots take a path of their own in the decoder.
TEST(ReadLzwDifferential, MostlyRootsDecodeAsTheRulesSay) {
  std::mt19937 random(20261223);
  for (int round = 0; round < 40; ++round) {
    const int minCodeSize = 2 + static_cast<int>(random() % 10);
    const int clear = 1 << minCodeSize;
    std::vector<Code> codes = {Code(clear), Code(0)};
    int next = clear + 2;
    const int length = 3000 + static_cast<int>(random() % 3000);
    for (int i = 0; i < length; ++i) {
      int code = static_cast<int>(random() % static_cast<unsigned>(clear));
      if (random() % 10 == 0) {
        code = random() % 2 == 0 ? std::min(next, 4095) : clear + 2;
      }
      if (random() % 3000 == 0) code = clear;
      codes.push_back(Code(code));
      if (code == clear) {
        next = clear + 2;
        codes.push_back(Code(0));
      } else if (next < 4096) {
        ++next;
      }
    }
    codes.push_back(Code(clear + 1));
    DataLayout layout;
    layout.subBlockSize = 255;
    Bytes data = kogif_test::subBlocks(kogif_test::packCodes(minCodeSize, codes), layout);
    data.insert(data.begin(), static_cast<unsigned char>(minCodeSize));
    const int width = 40 + static_cast<int>(random() % 60);
    // About one to one and a half indices for each code.
    const int height = length * (10 + static_cast<int>(random() % 6)) / 10 / width;
    SCOPED_TRACE("round " + std::to_string(round) + " code size " + std::to_string(minCodeSize));

    ModelDecoder model;
    const Bytes expected = model.decode(data, static_cast<std::size_t>(width) * height);
    GifBuilder b;
    b.header().screen(width, height, indexTable());
    b.image(0, 0, width, height).raw(data).trailer();
    ReadResult r = readGif(b.bytes());
    ASSERT_NE(r.image, nullptr) << r.error();
    ASSERT_EQ(indicesOf(r), toInts(expected));
  }
}

// ---- The decoder fed in pieces ---------------------------------------------------------------

// The code bytes of image data (minimum code size, sub-blocks, terminator), joined.
Bytes codeBytes(const Bytes& data) {
  Bytes codes;
  std::size_t pos = 1;
  while (pos < data.size() && data[pos] != 0) {
    const std::size_t end = std::min(data.size(), pos + 1 + data[pos]);
    codes.insert(codes.end(), data.begin() + static_cast<long>(pos) + 1,
                 data.begin() + static_cast<long>(end));
    pos = end;
  }
  return codes;
}

// Image data of these codes, in sub-blocks of 255 bytes.
Bytes imageData(int minCodeSize, const std::vector<Code>& codes) {
  return GifBuilder().codes(minCodeSize, codes).bytes();
}

// Runs of roots, long strings, strings growing by one (codes equal to nextcode), a table left
// full without a clear and a clear after it, an end code in the middle, and rasters that end
// inside a long string: every way of cutting them into pieces gives what the rules give.
TEST(LzwDecoderPieces, EverySplitDecodesAsTheRulesSay) {
  std::mt19937 random(20270103);
  struct Case {
    std::string name;
    Bytes data;
    std::size_t count;
  };
  std::vector<Case> cases;
  {
    // Roots, then a repeated pattern, then roots again, in a raster large enough that the
    // decoder's way of taking roots changes with them.
    Bytes indices;
    for (int i = 0; i < 30000; ++i) indices.push_back(static_cast<unsigned char>(random()));
    for (int i = 0; i < 60000; ++i) indices.push_back(static_cast<unsigned char>(i % 37));
    for (int i = 0; i < 30000; ++i) indices.push_back(static_cast<unsigned char>(random()));
    DataLayout keepFull;
    keepFull.clearWhenFull = false;
    for (const bool clearWhenFull : {true, false}) {
      DataLayout layout;
      layout.clearWhenFull = clearWhenFull;
      std::vector<Code> codes = kogif_test::lzwCodes(indices, 8, layout);
      // With the table full, a clear code late and more strings after it.
      if (!clearWhenFull) {
        codes.pop_back();
        const std::vector<Code> more =
            kogif_test::lzwCodes(Bytes(indices.begin(), indices.begin() + 500), 8);
        codes.insert(codes.end(), more.begin(), more.end());
      }
      const std::size_t total = indices.size() + (clearWhenFull ? 0 : 500);
      const std::string name = clearWhenFull ? "roots and patterns" : "full table, late clear";
      cases.push_back({name, imageData(8, codes), total});
      // The raster ends inside the strings of the pattern.
      cases.push_back({name + ", short raster", imageData(8, codes), 30000 + 54321});
    }
  }
  {
    // One index over and over: every code after the first equals nextcode, each string a byte
    // longer than the one before, up to a full table.
    const std::vector<Code> codes = kogif_test::lzwCodes(Bytes(200000, 7), 4);
    cases.push_back({"growing strings", imageData(4, codes), 200000});
    cases.push_back({"growing strings, short raster", imageData(4, codes), 99999});
    cases.push_back({"growing strings, small raster", imageData(4, codes), 9999});
  }
  {
    std::vector<Code> codes = kogif_test::lzwCodes(Bytes(300, 1), 2);
    codes.insert(codes.begin() + 10, Code(5));
    cases.push_back({"end code in the middle", imageData(2, codes), 300});
  }
  {
    // The raster full, or one index short, when a clear code, the end code, a string or a code
    // above nextcode comes: each is told apart from a string that does not fit.
    DataLayout noEnd;
    noEnd.endCode = false;
    const std::vector<Code> head = kogif_test::lzwCodes(Bytes(40, 2), 2, noEnd);
    const std::vector<std::pair<std::string, std::vector<Code>>> tails = {
        {"a clear code", {Code(4), Code(1), Code(6), Code(5)}},
        {"the end code", {Code(5), Code(1)}},
        {"a string", {Code(6), Code(5)}},
        {"a code above nextcode", {Code(30), Code(1)}}};
    for (const auto& [tail, more] : tails) {
      std::vector<Code> codes = head;
      codes.insert(codes.end(), more.begin(), more.end());
      for (std::size_t count : {std::size_t{40}, std::size_t{41}, std::size_t{44}}) {
        cases.push_back(
            {"raster of " + std::to_string(count) + " at " + tail, imageData(2, codes), count});
      }
    }
  }
  for (int minCodeSize : {0, 1, 2, 5, 11}) {
    for (std::size_t count : {std::size_t{3000}, std::size_t{70000}}) {
      cases.push_back({"random codes, minimum code size " + std::to_string(minCodeSize) +
                           ", raster of " + std::to_string(count),
                       randomImageData(random, minCodeSize, false), count});
    }
  }
  for (const Case& c : cases) {
    ModelDecoder model;
    const Bytes expected = model.decode(c.data, c.count);
    const Bytes codes = codeBytes(c.data);
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{8},
          std::size_t{9}, std::size_t{64}, std::size_t{255}, std::size_t{512}, codes.size() + 1}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      Bytes raster(c.count + duduruz_ozo::kLzwRasterSlack, 0);
      auto decoder = std::make_unique<duduruz_ozo::LzwDecoder>(duduruz_ozo::lzwStart(c.data[0]),
                                                               raster.data(), c.count);
      for (std::size_t at = 0; at < codes.size(); at += piece) {
        if (!decoder->feed(codes.data() + at, std::min(piece, codes.size() - at))) break;
      }
      const duduruz_ozo::LzwState state = decoder->finish();
      EXPECT_LE(state.written, c.count);
      raster.resize(c.count);
      ASSERT_EQ(toInts(raster), toInts(expected));
    }
  }
}

}  // namespace
