#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "corpus.h"
#include "gif_builder.h"
#include "gif_lzw_encoder.h"
#include "giflib_view.h"
#include "image_data_read_back.h"
#include "koAllocRef.h"
#include "settings_guards.h"

namespace {

using duduruz_ozo::LzwEncoderRoom;
using duduruz_ozo::writeLzwImageData;
using kogif_test::Bytes;
using kogif_test::codeAt;
using kogif_test::readerMismatches;

// Collects what the encoder hands over, and can refuse the n-th hand-over.
struct Collector {
  Bytes bytes;
  std::vector<std::size_t> chunks;
  std::size_t refuseCall = 0;  // 1-based; 0 never refuses
};

bool collect(void* context, const unsigned char* data, std::size_t count) {
  auto* collector = static_cast<Collector*>(context);
  collector->chunks.push_back(count);
  if (collector->chunks.size() == collector->refuseCall) return false;
  collector->bytes.insert(collector->bytes.end(), data, data + count);
  return true;
}

Bytes encode(const Bytes& indices, int minCodeSize) {
  Collector collector;
  const LzwEncoderRoom room;
  EXPECT_TRUE(
      writeLzwImageData(room, indices.data(), indices.size(), minCodeSize, collect, &collector));
  return collector.bytes;
}

// The image data cut apart: the code stream and the length of every data sub-block.
struct SubBlockView {
  int minCodeSize = -1;
  Bytes stream;
  std::vector<std::size_t> lengths;
  bool terminated = false;
  std::size_t bytesAfterTerminator = 0;
};

SubBlockView splitSubBlocks(const Bytes& data) {
  SubBlockView view;
  if (data.empty()) return view;
  view.minCodeSize = data[0];
  std::size_t at = 1;
  while (at < data.size()) {
    const std::size_t length = data[at++];
    if (length == 0) {
      view.terminated = true;
      view.bytesAfterTerminator = data.size() - at;
      break;
    }
    const std::size_t available = std::min(length, data.size() - at);
    view.stream.insert(view.stream.end(), data.begin() + at, data.begin() + at + available);
    view.lengths.push_back(length);
    at += available;
  }
  return view;
}

Bytes randomIndices(std::size_t count, int bits, unsigned seed) {
  std::mt19937 random(seed);
  Bytes indices(count);
  for (unsigned char& index : indices) index = static_cast<unsigned char>(random() >> (32 - bits));
  return indices;
}

// Runs of random length and colour, as in drawn pictures.
Bytes runIndices(std::size_t count, int bits, unsigned seed) {
  std::mt19937 random(seed);
  Bytes indices;
  while (indices.size() < count) {
    const std::size_t run = 1 + random() % 40;
    const auto index = static_cast<unsigned char>(random() >> (32 - bits));
    indices.insert(indices.end(), std::min(run, count - indices.size()), index);
  }
  return indices;
}

Bytes rampIndices(std::size_t count, int bits) {
  Bytes indices(count);
  for (std::size_t i = 0; i < count; ++i) indices[i] = static_cast<unsigned char>(i % (1u << bits));
  return indices;
}

// Random indices of the lower half of the palette, then runs of the upper half: a table filled
// on the first part knows none of the second part's strings.
Bytes switchIndices(std::size_t count, int bits) {
  Bytes indices = randomIndices(count, bits - 1, 13u + bits);
  const Bytes runs = runIndices(count, bits - 1, 17u + bits);
  const auto upper = static_cast<unsigned char>(1u << (bits - 1));
  for (std::size_t i = count * 3 / 5; i < count; ++i) indices[i] = upper | runs[i];
  return indices;
}

// Runs of up to 100 of four colours, then noise over the whole palette: a table the runs filled,
// kept, would cost 12 bits for nearly every index of the noise.
Bytes runsThenNoise(std::size_t count, int bits) {
  std::mt19937 random(5);
  Bytes indices;
  while (indices.size() < count / 2) {
    const std::size_t run = 1 + random() % 100;
    indices.insert(indices.end(), std::min(run, count / 2 - indices.size()),
                   static_cast<unsigned char>(random() % 4));
  }
  const Bytes noise = randomIndices(count - count / 2, bits, 23u);
  indices.insert(indices.end(), noise.begin(), noise.end());
  return indices;
}

// The pattern over and over, the last copy cut at count.
Bytes repeated(const Bytes& pattern, std::size_t count) {
  Bytes indices;
  while (indices.size() < count) {
    indices.insert(indices.end(), pattern.begin(),
                   pattern.begin() + std::min(pattern.size(), count - indices.size()));
  }
  return indices;
}

// A slow diagonal ramp with noise of a few steps, as a dithered photo has: short strings, which
// a table kept from the rows before codes well.
Bytes ditheredRamp(int width, int height, int bits) {
  std::mt19937 random(29);
  Bytes indices;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned level = static_cast<unsigned>(x + y) / 24 + random() % 3;
      indices.push_back(static_cast<unsigned char>(level % (1u << bits)));
    }
  }
  return indices;
}

struct RoundTripCase {
  const char* name;
  int minCodeSize;
  int width;
  int height;
  enum Kind { Random, Runs, Ramp, Same, Switch, RunsThenNoise, Dithered, Repeats } kind;
};

Bytes makeIndices(const RoundTripCase& c) {
  const std::size_t count = static_cast<std::size_t>(c.width) * c.height;
  switch (c.kind) {
    case RoundTripCase::Random:
      return randomIndices(count, c.minCodeSize, 7u + c.minCodeSize);
    case RoundTripCase::Runs:
      return runIndices(count, c.minCodeSize, 11u + c.minCodeSize);
    case RoundTripCase::Ramp:
      return rampIndices(count, c.minCodeSize);
    case RoundTripCase::Same:
      break;
    case RoundTripCase::Switch:
      return switchIndices(count, c.minCodeSize);
    case RoundTripCase::RunsThenNoise:
      return runsThenNoise(count, c.minCodeSize);
    case RoundTripCase::Dithered:
      return ditheredRamp(c.width, c.height, c.minCodeSize);
    case RoundTripCase::Repeats:
      return repeated(randomIndices(count / 25, c.minCodeSize, 31u), count);
  }
  return Bytes(count, static_cast<unsigned char>((1u << c.minCodeSize) - 1));
}

// Random data fills the table many times over; a single colour makes strings thousands of
// indices long, and over 7.4 million indices at code size 8 it fills the table once too.
const RoundTripCase kRoundTrips[] = {
    {"Random2", 2, 500, 400, RoundTripCase::Random},
    {"Random3", 3, 300, 300, RoundTripCase::Random},
    {"Random5", 5, 250, 200, RoundTripCase::Random},
    {"Random8", 8, 300, 200, RoundTripCase::Random},
    {"Runs4", 4, 640, 480, RoundTripCase::Runs},
    {"Runs8", 8, 1000, 700, RoundTripCase::Runs},
    {"Ramp6", 6, 64, 1000, RoundTripCase::Ramp},
    {"Ramp8", 8, 256, 300, RoundTripCase::Ramp},
    {"Same2", 2, 317, 211, RoundTripCase::Same},
    {"Same8Long", 8, 3000, 3000, RoundTripCase::Same},
    {"Switch8", 8, 400, 300, RoundTripCase::Switch},
    {"Switch3", 3, 400, 300, RoundTripCase::Switch},
    {"RunsThenNoise8", 8, 1000, 500, RoundTripCase::RunsThenNoise},
    {"Dithered8", 8, 900, 600, RoundTripCase::Dithered},
    {"Repeats2", 2, 500, 400, RoundTripCase::Repeats},
    {"Repeats6", 6, 500, 400, RoundTripCase::Repeats},
    {"OnePixel2", 2, 1, 1, RoundTripCase::Random},
    {"OnePixel8", 8, 1, 1, RoundTripCase::Same},
    {"TwoPixels", 2, 2, 1, RoundTripCase::Same},
    {"ThreePixels", 2, 3, 1, RoundTripCase::Ramp},
};

// The raster of the last image, as giflib decodes it; empty when giflib refuses the file.
Bytes giflibDecode(const Bytes& file) {
  return kogif_test::viewWithGiflib(file).indices;
}

// giflib's image data (code size byte to terminator) for the same indices and code size.
Bytes giflibEncode(const Bytes& indices, int width, int height, int minCodeSize) {
  Bytes file;
  std::size_t start = 0;
  const std::size_t size =
      kogif_test::encodeWithGiflib(indices, width, height, minCodeSize, &file, &start);
  return size == 0 ? Bytes() : Bytes(file.begin() + start, file.begin() + start + size);
}

void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.name;
}

class LzwRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(LzwRoundTrip, SubBlocksAreFullUpToTheLastAndTheTerminatorEndsTheData) {
  const RoundTripCase& c = GetParam();
  const SubBlockView view = splitSubBlocks(encode(makeIndices(c), c.minCodeSize));
  EXPECT_EQ(view.minCodeSize, c.minCodeSize);
  ASSERT_FALSE(view.lengths.empty());
  for (std::size_t i = 0; i + 1 < view.lengths.size(); ++i) ASSERT_EQ(view.lengths[i], 255u) << i;
  EXPECT_GE(view.lengths.back(), 1u);
  EXPECT_TRUE(view.terminated);
  EXPECT_EQ(view.bytesAfterTerminator, 0u);
}

TEST_P(LzwRoundTrip, GiflibDecodesTheIndicesBack) {
  const RoundTripCase& c = GetParam();
  const Bytes indices = makeIndices(c);
  const Bytes file =
      kogif_test::gifOfImageData(encode(indices, c.minCodeSize), c.width, c.height, c.minCodeSize);
  const Bytes decoded = giflibDecode(file);
  ASSERT_EQ(decoded.size(), indices.size());
  EXPECT_TRUE(decoded == indices);
}

TEST_P(LzwRoundTrip, OurReaderDecodesTheIndicesBack) {
  const RoundTripCase& c = GetParam();
  const Bytes indices = makeIndices(c);
  const Bytes file =
      kogif_test::gifOfImageData(encode(indices, c.minCodeSize), c.width, c.height, c.minCodeSize);
  EXPECT_EQ(readerMismatches(file, indices, c.width, c.height), 0u);
}

TEST_P(LzwRoundTrip, OutputIsNoLargerThanGiflibs) {
  const RoundTripCase& c = GetParam();
  const Bytes indices = makeIndices(c);
  const Bytes theirs = giflibEncode(indices, c.width, c.height, c.minCodeSize);
  ASSERT_FALSE(theirs.empty());
  ASSERT_EQ(theirs[0], c.minCodeSize);
  EXPECT_LE(encode(indices, c.minCodeSize).size(), theirs.size());
}

INSTANTIATE_TEST_SUITE_P(Images, LzwRoundTrip, testing::ValuesIn(kRoundTrips),
                         [](const testing::TestParamInfo<RoundTripCase>& param) {
                           return std::string(param.param.name);
                         });

// The last image of every conformance file that giflib reads, as index data of its own: both
// readers decode our encoding of it back, and it is no larger than giflib's.
TEST(LzwCorpus, ConformanceImagesRoundTripAndAreNoLargerThanGiflibs) {
  int images = 0;
  for (const char* set : {"peterdn", "pygif", "wuffs"}) {
    const std::string dir = kogif_test::corpusDir("conformance") + "/" + set;
    for (const std::string& path : kogif_test::listFiles(dir, ".gif")) {
      Bytes bytes;
      ASSERT_TRUE(kogif_test::readFile(path, &bytes));
      const kogif_test::GiflibView source = kogif_test::viewWithGiflib(bytes);
      if (!source.ok || source.indices.empty()) continue;
      SCOPED_TRACE(path);
      ++images;
      const int minCodeSize = kogif_test::minCodeSizeFor(source.indices);
      const Bytes data = encode(source.indices, minCodeSize);
      const Bytes file = kogif_test::gifOfImageData(data, source.width, source.height, minCodeSize);
      EXPECT_TRUE(giflibDecode(file) == source.indices);
      EXPECT_EQ(readerMismatches(file, source.indices, source.width, source.height), 0u);
      const Bytes theirs = giflibEncode(source.indices, source.width, source.height, minCodeSize);
      EXPECT_LE(data.size(), theirs.size());
    }
  }
  EXPECT_GT(images, 100);
}

// Image data worked out bit by bit. Five 1s at code size 2 are the codes clear, 1, 6, 6, end:
// the decoder defines entry 7 on the second 6, so the end code is already 4 bits wide.
struct ExactCase {
  const char* name;
  Bytes indices;
  int minCodeSize;
  Bytes expected;
};

TEST(LzwExactBytes, SmallInputsGiveTheBytesWorkedOutByHand) {
  const ExactCase cases[] = {
      {"empty, size 2: clear 4, end 5, 3 bits each", {}, 2, {0x02, 0x01, 0x2C, 0x00}},
      {"empty, size 8: clear 256, end 257, 9 bits each",
       {},
       8,
       {0x08, 0x03, 0x00, 0x03, 0x02, 0x00}},
      {"one 3, size 2: clear, 3, end", {3}, 2, {0x02, 0x02, 0x5C, 0x01, 0x00}},
      {"five 1s, size 2", {1, 1, 1, 1, 1}, 2, {0x02, 0x02, 0x8C, 0x5D, 0x00}},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.indices, c.minCodeSize), c.expected);
  }
}

// Thirteen indices that become eleven codes at code size 2: with the clear code 3 + 3 * 3 + 8 * 4
// = 44 bits. The entry the decoder defines on the eleventh code brings its next free code to 16,
// so it reads the end code with 5 bits: 49 bits, 7 bytes. A 4-bit end code would fit in 6.
TEST(LzwExactBytes, EndCodeIsAsWideAsTheDecoderReadsIt) {
  const Bytes stream = splitSubBlocks(encode({0, 0, 1, 1, 2, 2, 3, 3, 0, 0, 1, 1, 2}, 2)).stream;
  EXPECT_EQ(stream.size(), 7u);
  EXPECT_EQ(codeAt(stream, 44, 5), 5);
}

TEST(LzwExactBytes, BuilderCodeSequenceMatchesForTheSameStrings) {
  // 0 1 0 1 0 1 at code size 2: clear, 0, 1, 6 (0 1), 6 (0 1), end.
  const Bytes expected = kogif_test::GifBuilder().codes(2, {4, 0, 1, 6, 6, 5}).bytes();
  EXPECT_EQ(encode({0, 1, 0, 1, 0, 1}, 2), expected);
}

// Every code after a clear defines one entry, whatever the data, so with enough data the table
// is full after a fixed number of bits: at code size 8, one 9-bit clear, then 255 codes of 9 bits
// (next free code 258 to 512), 512 of 10, 1024 of 11 and 2047 of 12 (up to 4095). Code size 2:
// 3-bit clear, then 3, 8, 16, ..., 1024 codes of 3 to 11 bits and 2047 of 12. There the stream
// clears, or goes on with the full table when that codes the next cycle's stretch in clearly
// fewer bits. Random 8-bit indices gain nothing from a table of chance pairs, and a cycle after a
// 12-bit clear repeats the same codes; a short pattern of random 2-bit indices, repeated, is coded
// best by the table that has seen it whole, which the stream keeps.
struct ClearPointCase {
  int minCodeSize;
  std::size_t count;
  std::size_t period;
  std::size_t firstClearBit;
  bool clears;
};

TEST(LzwTableFill, AFullTableClearsOrStaysAsTheDataPays) {
  const ClearPointCase cases[] = {
      {8, 40000, 40000, 9 + 255 * 9 + 512 * 10 + 1024 * 11 + 2047 * 12, true},
      {2, 200000, 8000,
       3 + 3 * 3 + 8 * 4 + 16 * 5 + 32 * 6 + 64 * 7 + 128 * 8 + 256 * 9 + 512 * 10 + 1024 * 11 +
           2047 * 12,
       false},
  };
  for (const ClearPointCase& c : cases) {
    SCOPED_TRACE(c.minCodeSize);
    const int clearCode = 1 << c.minCodeSize;
    const Bytes indices = repeated(randomIndices(c.period, c.minCodeSize, 3), c.count);
    const Bytes stream = splitSubBlocks(encode(indices, c.minCodeSize)).stream;
    const std::size_t cycle = 12 + (c.firstClearBit - (c.minCodeSize + 1));
    EXPECT_EQ(codeAt(stream, 0, c.minCodeSize + 1), clearCode);
    EXPECT_NE(codeAt(stream, c.firstClearBit - 12, 12), clearCode);
    if (!c.clears) {
      EXPECT_NE(codeAt(stream, c.firstClearBit, 12), clearCode);
      continue;
    }
    EXPECT_EQ(codeAt(stream, c.firstClearBit, 12), clearCode);
    EXPECT_EQ(codeAt(stream, c.firstClearBit + cycle, 12), clearCode);
    EXPECT_EQ(codeAt(stream, c.firstClearBit + 2 * cycle, 12), clearCode);
  }
}

// However the encoder cuts its output into hand-overs, a refused one ends the encoding: it
// fails and calls the sink no more. The first, a middle and the last hand-over are refused.
TEST(LzwSink, ARefusedHandOverStopsTheEncodingAndFails) {
  const Bytes large = randomIndices(200000, 8, 5);
  const Bytes onePixel = {1};
  const LzwEncoderRoom room;
  for (const Bytes* indices : {&large, &onePixel}) {
    SCOPED_TRACE(testing::Message() << indices->size() << " indices");
    Collector all;
    ASSERT_TRUE(writeLzwImageData(room, indices->data(), indices->size(), 8, collect, &all));
    const std::size_t handOvers = all.chunks.size();
    ASSERT_GE(handOvers, 1u);
    for (std::size_t refuse : {std::size_t{1}, (handOvers + 1) / 2, handOvers}) {
      SCOPED_TRACE(testing::Message() << "refusing hand-over " << refuse << " of " << handOvers);
      Collector collector;
      collector.refuseCall = refuse;
      EXPECT_FALSE(
          writeLzwImageData(room, indices->data(), indices->size(), 8, collect, &collector));
      EXPECT_EQ(collector.chunks.size(), refuse);
    }
  }
}

TEST(LzwArguments, BadArgumentsFailBeforeAnyOutput) {
  const unsigned char fourAtSize2[] = {0, 1, 2, 3, 4};
  const unsigned char bigAtSize7[] = {0, 127, 128};
  const unsigned char fine[] = {0, 1, 2};
  struct Case {
    const char* name;
    const unsigned char* indices;
    std::size_t count;
    int minCodeSize;
    bool withSink;
  };
  const Case cases[] = {
      {"code size 1", fine, 3, 1, true},
      {"code size 9", fine, 3, 9, true},
      {"code size -1", fine, 3, -1, true},
      {"index 4 at size 2", fourAtSize2, 5, 2, true},
      {"index 128 at size 7", bigAtSize7, 3, 7, true},
      {"no indices", nullptr, 3, 8, true},
      {"no sink", fine, 3, 8, false},
  };
  const LzwEncoderRoom room;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector collector;
    EXPECT_FALSE(writeLzwImageData(room, c.indices, c.count, c.minCodeSize,
                                   c.withSink ? collect : nullptr, &collector));
    EXPECT_TRUE(collector.chunks.empty());
  }
}

// The encoder's state lives in one block of the host allocator, taken and given back by the
// room; a room without it encodes nothing. A taken room serves encodings in turn, whatever its
// bytes held before.
TEST(LzwEncoderRoom, HoldsOneBlockAndEncodesNothingWithoutIt) {
  const Bytes indices = randomIndices(5000, 4, 3);
  const Bytes expected = encode(indices, 4);
  const std::size_t blocks = koAllocRef::getLiveBlocks();
  {
    kogif_test::FailAllocationGuard fault(1);
    const LzwEncoderRoom refused;
    EXPECT_FALSE(refused.taken());
    Collector collector;
    EXPECT_FALSE(
        writeLzwImageData(refused, indices.data(), indices.size(), 4, collect, &collector));
    EXPECT_TRUE(collector.chunks.empty());
  }
  EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
  {
    kogif_test::FillByteGuard garbage(0xA5);
    const LzwEncoderRoom room;
    ASSERT_TRUE(room.taken());
    EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks + 1);
    for (int round = 0; round < 2; ++round) {
      Collector collector;
      EXPECT_TRUE(writeLzwImageData(room, indices.data(), indices.size(), 4, collect, &collector));
      EXPECT_EQ(collector.bytes, expected);
    }
  }
  EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
}

TEST(LzwArguments, NoIndicesAndNoCountIsAnEmptyImage) {
  Collector collector;
  EXPECT_TRUE(writeLzwImageData(LzwEncoderRoom(), nullptr, 0, 2, collect, &collector));
  EXPECT_EQ(collector.bytes, (Bytes{0x02, 0x01, 0x2C, 0x00}));
}

}  // namespace
