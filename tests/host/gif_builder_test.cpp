/*
 * Checks the GIF builder that other tests can use to make input, first against bytes worked out by
 * hand and then by letting giflib decode its files. The early tests take the layers one at a time:
 * LZW codes packed into bits, bytes cut into sub-blocks, colour tables, then a whole small file.
 * The later ones encode random indices or a file with many kinds of block and compare what giflib
 * reads back, so a mistake in the builder cannot confirm itself. The last test covers how misuse
 * of the support library is reported.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gif_builder.h"
#include "giflib_view.h"
#include "notify_capture.h"

#include <gif_lib.h>

namespace {

using kogif_test::Bytes;
using kogif_test::codeAt;
using kogif_test::DataLayout;
using kogif_test::GifBuilder;
using kogif_test::Rgb;

TEST(GifBuilderCodes, WidthsFollowTheDecoder) {
  struct Case {
    const char* name;
    int minCodeSize;
    std::vector<kogif_test::Code> codes;
    Bytes expected;
  };
  // With a minimum code size of 2, code 4 is the clear and 5 the end, and codes are packed from
  // the lowest bit up. In the first case 4, 1 and the low two bits of 6 give 4 + 1 * 8 + 2 * 64 =
  // 140, which is 0x8C. A code given with a width overrides the width the decoder would expect.
  const Case cases[] = {
      // Entry 7 brings the next free code to 8, so the end code is read with 4 bits.
      {"clear 1 6 6 end", 2, {4, 1, 6, 6, 5}, {0x8C, 0x5D}},
      {"clear end at 9 bits", 8, {256, 257}, {0x00, 0x03, 0x02}},
      // The second clear brings back 3 bits and the first free code 6.
      {"clear 1 6 clear end", 2, {4, 1, 6, 4, 5}, {0x8C, 0x59}},
      {"explicit widths 3, 8, 5", 2, {{4, 3}, {1, 8}, {5, 5}}, {0x0C, 0x28}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kogif_test::packCodes(c.minCodeSize, c.codes), c.expected);
  }
}

TEST(GifBuilderCodes, AFullTableKeeps12BitsUntilAClear) {
  // Code size 8: after the clear, the first code defines nothing and each of the next 3838
  // defines one entry, bringing the next free code to 4096: 255 codes of 9 bits, 512 of 10,
  // 1024 of 11 and 2048 of 12. Then 1 and a clear at 12 bits, and 7 at 9 bits again.
  std::vector<kogif_test::Code> codes{256};
  codes.insert(codes.end(), 3839, kogif_test::Code(0));
  codes.insert(codes.end(), {1, 256, 7});
  const Bytes stream = kogif_test::packCodes(8, codes);
  // The bit offset just past the 3839 zero codes, with the opening clear as the first 9 bits. It
  // comes to 43264.
  const std::size_t full = 9 + 255 * 9 + 512 * 10 + 1024 * 11 + 2048 * 12;
  EXPECT_EQ(codeAt(stream, full - 12, 12), 0);
  EXPECT_EQ(codeAt(stream, full, 12), 1);
  EXPECT_EQ(codeAt(stream, full + 12, 12), 256);
  EXPECT_EQ(codeAt(stream, full + 24, 9), 7);
  // The three last codes take 12 + 12 + 9 = 33 bits, and adding 7 rounds up to whole bytes: 43304
  // / 8 = 5413. packCodes adds no end code of its own.
  EXPECT_EQ(stream.size(), (full + 33 + 7) / 8);
}

// Seven bytes in blocks of three become lengths 3, 3 and 1. The second layout value decides
// whether the closing zero-length block is written, and empty data leaves that block alone.
TEST(GifBuilderBlocks, DataIsCutIntoSubBlocksOfTheChosenSize) {
  const Bytes data{1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(kogif_test::subBlocks(data, {3, true}), (Bytes{3, 1, 2, 3, 3, 4, 5, 6, 1, 7, 0}));
  EXPECT_EQ(kogif_test::subBlocks(data, {7, false}), (Bytes{7, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(kogif_test::subBlocks({}, {}), (Bytes{0}));
}

// A GIF table holds 2^(field + 1) colours, so the field is the smallest one that fits: 5 colours
// need 8 entries and give 2, and 129 need 256 and give 7. Even an empty table gives 0, as the
// field cannot express fewer than two entries. Three colours are padded with one black entry to
// four.
TEST(GifBuilderTables, SizeFieldAndPadding) {
  const std::pair<std::size_t, int> fields[] = {{0, 0}, {2, 0},   {3, 1},  {4, 1},
                                                {5, 2}, {129, 7}, {256, 7}};
  for (const auto& [count, field] : fields) EXPECT_EQ(GifBuilder::sizeField(count), field) << count;
  const Bytes table = GifBuilder().colorTable({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}).bytes();
  EXPECT_EQ(table, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}));
}

TEST(GifBuilderFile, PiecesComeInOrderAsAsked) {
  const Bytes file = GifBuilder()
                         .header("GIF87a")
                         .screen(3, 2, {{255, 0, 0}, {0, 255, 0}})
                         .graphicControl(0x01, 0x0102, 1)
                         .image(1, 0, 2, 2)
                         .codes(2, {4, 0, 5}, {255, true})
                         .trailer()
                         .bytes();
  // 16-bit fields go low byte first, so the delay 0x0102 appears as 0x02, 0x01. Codes 4, 0, 5 at 3
  // bits each make 4 + 5 * 64 = 324, or 0x44, 0x01, preceded by the code size 2 and the block
  // length 2.
  const Bytes expected{'G',  'I',  'F',  '8',  '7',  'a',  3, 0, 2, 0, 0x80, 0, 0,  // screen
                       255,  0,    0,    0,    255,  0,                             // global table
                       0x21, 0xF9, 4,    0x01, 0x02, 0x01, 1, 0,        // graphic control
                       0x2C, 1,    0,    0,    0,    2,    0, 2, 0, 0,  // descriptor
                       2,    2,    0x44, 0x01, 0,                       // image data
                       0x3B};
  EXPECT_EQ(file, expected);
}

using kogif_test::GiflibFile;

// Keeps the top bits of each 32-bit number, so with bits = 2 the shift by 30 leaves 0 to 3. bits
// has to be 1 to 8. The standard fixes the sequence of mt19937, so a seed gives the same data on
// each run.
Bytes randomIndices(std::size_t count, int bits, unsigned seed) {
  std::mt19937 random(seed);
  Bytes indices(count);
  for (unsigned char& index : indices) index = static_cast<unsigned char>(random() >> (32 - bits));
  return indices;
}

struct PixelCase {
  const char* name;
  // Also sets the range of the random indices and the palette's size of 2^minCodeSize, which keeps
  // each index inside the table.
  int minCodeSize;
  int width;
  int height;
  DataLayout layout;
};

// Random data at these sizes fills the string table several times; without clearWhenFull the
// full table goes on being used.
const PixelCase kPixelCases[] = {
    {"Small", 2, 4, 3, {}},
    {"Random2", 2, 400, 300, {}},
    {"Random8", 8, 200, 150, {}},
    {"Random8FullTable", 8, 200, 150, {255, true, true, false}},
    {"Random4TinySubBlocks", 4, 50, 40, {7, true, true, true}},
    {"Random3OneByteSubBlocks", 3, 30, 20, {1, true, true, true}},
};

void PrintTo(const PixelCase& c, std::ostream* os) {
  *os << c.name;
}

class GifBuilderPixels : public testing::TestWithParam<PixelCase> {};

TEST_P(GifBuilderPixels, GiflibReadsTheExactIndices) {
  const PixelCase& c = GetParam();
  const Bytes indices = randomIndices(std::size_t(c.width) * c.height, c.minCodeSize, 9);
  // The entries can share one colour because the test compares indices, not colours.
  std::vector<Rgb> palette(std::size_t{1} << c.minCodeSize, Rgb{9, 9, 9});
  const GiflibFile gif(GifBuilder()
                           .header()
                           .screen(c.width, c.height, palette)
                           .image(0, 0, c.width, c.height)
                           .pixels(indices, c.minCodeSize, c.layout)
                           .trailer()
                           .bytes());
  ASSERT_TRUE(gif.ok());
  EXPECT_TRUE(gif.raster() == indices);
}

INSTANTIATE_TEST_SUITE_P(Images, GifBuilderPixels, testing::ValuesIn(kPixelCases),
                         [](const testing::TestParamInfo<PixelCase>& param) {
                           return std::string(param.param.name);
                         });

// Each argument is chosen to show up in a separate field. Flags 0x05 set the transparency bit and
// disposal mode (5 >> 2) & 7 = 1, and a delay of 300 needs both of its bytes.
TEST(GifBuilderFile, GiflibSeesTablesExtensionsAndDescriptorFields) {
  const GiflibFile gif(GifBuilder()
                           .header()
                           .screen(10, 8, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, 2)
                           .comment(std::string(300, 'c'))
                           .application("NETSCAPE2.0", {{1, 0, 0}})
                           .extension(0x01, {Bytes(12, 0), {'x'}})
                           .graphicControl(0x05, 300, 3)
                           .image(2, 1, 3, 2, {{10, 20, 30}}, true)
                           .pixels({1, 0, 1, 1, 0, 0}, 2)
                           .trailer()
                           .bytes());
  ASSERT_TRUE(gif.ok());
  EXPECT_EQ(gif->SWidth, 10);
  EXPECT_EQ(gif->SHeight, 8);
  EXPECT_EQ(gif->SBackGroundColor, 2);
  ASSERT_NE(gif->SColorMap, nullptr);
  // Three colours were given; giflib reports the padded table, whose fourth entry is black.
  EXPECT_EQ(gif->SColorMap->ColorCount, 4);
  EXPECT_EQ(gif->SColorMap->Colors[2].Blue, 9);
  EXPECT_EQ(gif->SColorMap->Colors[3].Red, 0);

  const SavedImage& image = gif.last();
  EXPECT_EQ(image.ImageDesc.Left, 2);
  EXPECT_EQ(image.ImageDesc.Top, 1);
  EXPECT_TRUE(image.ImageDesc.Interlace);
  ASSERT_NE(image.ImageDesc.ColorMap, nullptr);
  EXPECT_EQ(image.ImageDesc.ColorMap->ColorCount, 2);
  EXPECT_EQ(image.ImageDesc.ColorMap->Colors[0].Green, 20);
  // Interlacing cannot reorder a picture of two rows: row 0 belongs to the first pass and row 1 to
  // the last. The raster therefore equals the input as written.
  EXPECT_EQ(gif.raster(), (Bytes{1, 0, 1, 1, 0, 0}));

  GraphicsControlBlock control;
  // giflib takes a non-const file here, hence the cast. The call fails when the image has no
  // graphic control block, so the fields are read only after the assertion.
  ASSERT_EQ(DGifSavedExtensionToGCB(const_cast<GifFileType*>(gif.operator->()), 0, &control),
            GIF_OK);
  EXPECT_EQ(control.TransparentColor, 3);
  EXPECT_EQ(control.DelayTime, 300);
  EXPECT_EQ(control.DisposalMode, 1);

  // Comment in two sub-blocks, application identifier and its data, plain text, control.
  std::vector<int> functions;
  std::vector<int> lengths;
  for (int i = 0; i < image.ExtensionBlockCount; ++i) {
    functions.push_back(image.ExtensionBlocks[i].Function);
    lengths.push_back(image.ExtensionBlocks[i].ByteCount);
  }
  // giflib stores continuation sub-blocks under function 0. The 300-character comment is split at
  // the 255-byte maximum into 255 and 45, and NETSCAPE2.0 is the block of 11.
  EXPECT_EQ(functions, (std::vector<int>{0xFE, 0, 0xFF, 0, 0x01, 0, 0xF9}));
  EXPECT_EQ(lengths, (std::vector<int>{255, 45, 11, 3, 12, 1, 4}));
}

// The support library reports through failure.h; in a test binary the gtest layer makes that a
// failure of the test instead of an abort.
TEST(SupportFailures, MisuseFailsTheTestAndGoesOn) {
  // The macro wants exactly one non-fatal failure whose message contains the given text. A table
  // of 257 colours is one over what GIF allows.
  EXPECT_NONFATAL_FAILURE(GifBuilder().colorTable(std::vector<Rgb>(257)), "257 colours");
  EXPECT_NONFATAL_FAILURE(kogif_test::NotifyCapture().only(5), "0 messages at level 5");
}

}  // namespace
