// The read driver and block parser: entry checks, the block loop, extensions and the
// transparency index, the result image and its report.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corpus.h"
#include "read_support.h"
#include "settings_guards.h"

namespace {

using namespace read_test;

// The tests compare these texts whole, so the space before the last parenthesis of kBadType
// counts. kNoImage is the odd one out: it reports a stream that ended without an image, not a
// fault found in a block.
constexpr const char* kReadError = "duduruz_ozo::read - IO Error (TXTIO_READ_ERR)";
constexpr const char* kBadData = "duduruz_ozo::read - IO Error (TXTIO_BAD_DATA)";
constexpr const char* kBadType = "duduruz_ozo::read - IO Error (TXTIO_BAD_FILE_TYPE )";
constexpr const char* kNoImage = "koImageLoader_gif::read - Provided file holds no image";

// A 2x2 image of indices 0 1 / 2 3 after whatever `before` adds, then `after`.
Bytes twoByTwo(const std::function<void(GifBuilder&)>& before = nullptr,
               const std::function<void(GifBuilder&)>& after = nullptr) {
  // What `before` adds lands between the screen and the image descriptor, where a graphic control
  // extension applies to the image. No trailer is written unless `after` adds one, so a plain
  // twoByTwo() ends right after its pixel data.
  GifBuilder b;
  b.header().screen(2, 2, fourColors());
  if (before) before(b);
  b.image(0, 0, 2, 2).pixels({0, 1, 2, 3}, 2);
  if (after) after(b);
  return b.bytes();
}

const Bytes kTwoByTwoRgb = expectedRgb({0, 1, 2, 3}, 2, 2);

// The alpha bytes of an RGBA result, in memory order.
Bytes alphaOf(const ReadResult& r) {
  Bytes alpha;
  // Byte 3 of each four-byte pixel is its alpha. Call this for four-component results only; on RGB
  // data it would collect colour bytes.
  for (std::size_t i = 3; i < r.pixels.size(); i += 4) alpha.push_back(r.pixels[i]);
  return alpha;
}

// The cases hold callables because the files are refused through different calls: a null pointer,
// a path, or an open file in some bad state. The lambdas capture by reference, so the files and
// their buffers are locals that outlive the table.
TEST(ReadEntry, EachRefusedFileGetsItsMessageAndNull) {
  LoaderHandle loader;
  const Bytes good = twoByTwo([](GifBuilder&) {}, [](GifBuilder& b) { b.trailer(); });
  struct Case {
    const char* name;
    std::function<koImageBase*()> read;
    const char* message;
  };
  // The closed, nameless and empty files share the bytes of a valid GIF, so only the state of the
  // file can be the cause of the refusal.
  koMemFile closed(good.data(), good.size(), "closed.gif");
  closed.close();
  koMemFile nameless(good.data(), good.size(), nullptr);
  koMemFile empty(good.data(), 0, "empty.gif");
  Bytes lower = good;
  lower[0] = 'g';
  lower[1] = 'i';
  lower[2] = 'f';
  koMemFile lowerFile(lower.data(), lower.size(), "lower.gif");
  // Two bytes, one short of the three-byte signature; this counts as a wrong file type, not as a
  // read error.
  Bytes tiny = {'G', 'I'};
  koMemFile tinyFile(tiny.data(), tiny.size(), "tiny.gif");
  const Case cases[] = {
      {"null file", [&] { return loader->read(static_cast<koFile*>(nullptr), nullptr, nullptr); },
       "koImageLoader_gif::read - NULL file pointer provided"},
      {"closed file", [&] { return loader->read(&closed, nullptr, nullptr); },
       "koImageLoader_gif::read - Provided file is not open"},
      {"missing file by name",
       [&] { return loader->read("/nonexistent/dir/none.gif", nullptr, nullptr); },
       "koImageLoader_gif::read - Provided file is not open"},
      {"file without a name", [&] { return loader->read(&nameless, nullptr, nullptr); },
       "koImageLoader_gif::read - Provided file has no name (or extension)"},
      {"empty file", [&] { return loader->read(&empty, nullptr, nullptr); },
       "koImageLoader_gif::read Provided file is empty"},
      {"lower-case signature", [&] { return loader->read(&lowerFile, nullptr, nullptr); },
       kBadType},
      {"file shorter than the signature", [&] { return loader->read(&tinyFile, nullptr, nullptr); },
       kBadType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kogif_test::NotifyCapture capture;
    EXPECT_EQ(c.read(), nullptr);
    EXPECT_EQ(capture.only(5), c.message);
    // A refused file must not leave the level 3 image report of a successful read.
    EXPECT_TRUE(capture.at(3).empty());
  }
}

TEST(ReadEntry, VersionBytesAreNotExamined) {
  // Only the three letters GIF decide. The version still takes up three bytes, and the screen
  // descriptor is read from byte 6 whatever they hold.
  for (const char* header : {"GIF87a", "GIF89a", "GIF90z", "GIF\x01\x02\x03"}) {
    SCOPED_TRACE(header);
    GifBuilder b;
    b.header(header).screen(2, 2, fourColors()).image(0, 0, 2, 2).pixels({0, 1, 2, 3}, 2);
    ReadResult r = readGif(b.bytes());
    ASSERT_NE(r.image, nullptr) << r.error();
    EXPECT_EQ(r.pixels, kTwoByTwoRgb);
  }
}

TEST(ReadBlocks, StreamEndsAndPaddingGiveTheLastImage) {
  struct Case {
    const char* name;
    Bytes gif;
  };
  const Case cases[] = {
      {"trailer", twoByTwo(nullptr, [](GifBuilder& b) { b.trailer(); })},
      {"no trailer", twoByTwo()},
      {"0xFF ends the loop; what follows is not read", twoByTwo(nullptr,
                                                                [](GifBuilder& b) {
                                                                  // Had the loop gone on, 0x42 would have failed the
                                                                  // read as an unknown block, so a good image proves
                                                                  // that it stopped at 0xFF.
                                                                  b.raw({0xFF, 0x42, 0x2C, 0x00});
                                                                })},
      {"zero bytes between blocks", twoByTwo(
                                        [](GifBuilder& b) {
                                          // A zero where a block should start is skipped as
                                          // padding, unlike other unknown bytes such as 0x42,
                                          // which end the read with an error.
                                          b.raw({0, 0, 0});
                                        },
                                        [](GifBuilder& b) {
                                          b.raw({0, 0, 0, 0}).trailer();
                                        })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = readGif(c.gif);
    ASSERT_NE(r.image, nullptr) << r.error();
    EXPECT_EQ(r.components, 3);
    EXPECT_EQ(r.pixels, kTwoByTwoRgb);
    EXPECT_TRUE(r.at(5).empty());
  }
}

// A fault in the block loop discards an image that was already complete: 0x42 after good pixels
// still gives null. Simply running out of bytes between blocks is no fault, and it only fails when
// no image came before.
TEST(ReadBlocks, FailuresOfTheBlockLoop) {
  struct Case {
    const char* name;
    Bytes gif;
    const char* message;
  };
  GifBuilder noImage;
  noImage.header().screen(2, 2, fourColors()).comment("nothing else").trailer();
  GifBuilder screenOnly;
  screenOnly.header().screen(2, 2, fourColors());
  GifBuilder shortScreen;
  // Three of the seven bytes of a screen descriptor. This ends as a file without an image, while a
  // cut image descriptor is a read error.
  shortScreen.header().raw({2, 0, 2});
  GifBuilder shortDescriptor;
  // The introducer 0x2C and eight of the nine descriptor bytes: position and size are there, the
  // flags byte is missing.
  shortDescriptor.header().screen(2, 2, fourColors()).raw({0x2C, 0, 0, 0, 0, 2, 0, 2, 0});
  GifBuilder noTable;
  // Neither the screen nor the image brings a colour table, so the indices cannot be turned into
  // colours.
  noTable.header().screen(2, 2).image(0, 0, 2, 2).pixels({0, 1, 2, 3}, 2).trailer();
  const Case cases[] = {
      {"unknown byte after a complete image",
       twoByTwo(nullptr, [](GifBuilder& b) { b.raw({0x42}).trailer(); }), kBadData},
      {"unknown byte before any image", twoByTwo([](GifBuilder& b) { b.raw({0x42}); }), kBadData},
      {"trailer before any image", noImage.bytes(), kNoImage},
      {"end of file after the screen", screenOnly.bytes(), kNoImage},
      {"screen descriptor cut short", shortScreen.bytes(), kNoImage},
      {"image descriptor of 8 bytes", shortDescriptor.bytes(), kReadError},
      {"no colour table anywhere", noTable.bytes(), kReadError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t blocks = koAllocRef::getLiveBlocks();
    ReadResult r = readGif(c.gif);
    EXPECT_EQ(r.image, nullptr);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_TRUE(r.at(3).empty());
    // r is still alive here, so the failed read may not have left a block behind in its result
    // either.
    EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
  }
}

TEST(ReadBlocks, ImageAboveTheAllocatorLimitFailsAsItsPlanesWould) {
  // 100 x 100 x 3 bytes of planes exceed the limit; the index raster alone would not.
  Bytes indices(100 * 100, 1);
  GifBuilder b;
  b.header().screen(100, 100, fourColors()).image(0, 0, 100, 100).pixels(indices, 2).trailer();
  LoaderHandle loader;
  // The limit lies between the 10000 bytes of the index raster and the 30000 bytes of the planes.
  // The loader is made before the guard, so its own allocation is not under test.
  kogif_test::AllocLimitGuard limit(20000);
  ReadResult r = readWith(loader.loader, b.bytes());
  EXPECT_EQ(r.image, nullptr);
  EXPECT_EQ(r.error(), kReadError);
}

struct TransparencyCase {
  const char* name;
  Bytes gif;
  int components;
  Bytes alpha;  // of the 2x2 result in memory order (bottom row first); empty for RGB
};

// To work out an alpha row, find the transparent index in the memory order 2 3 0 1. Index 2 comes
// first and gives 0 255 255 255; index 1 comes last and gives 255 255 255 0. The number of
// components depends on the flag alone: index 9 occurs in no pixel, yet the result is RGBA.
std::vector<TransparencyCase> transparencyCases() {
  auto gce = [](int flags, int index) {
    // Captures by value, because the returned callback outlives the parameters of gce.
    return [=](GifBuilder& b) { b.graphicControl(flags, 0, index); };
  };
  // Indices 0 1 / 2 3 lie in memory as 2 3 0 1.
  return {
      {"index 1 transparent", twoByTwo(gce(1, 1)), 4, {255, 255, 255, 0}},
      {"flag clear: byte 3 does not matter", twoByTwo(gce(0, 1)), 3, {}},
      {"index outside the image's pixels: alpha all 255",
       twoByTwo(gce(1, 9)),
       4,
       {255, 255, 255, 255}},
      {"after the last image: no effect", twoByTwo(nullptr, gce(1, 1)), 3, {}},
      {"an empty extension keeps the index",
       twoByTwo([](GifBuilder& b) { b.graphicControl(1, 0, 2).extension(0xF9, {}); }),
       4,
       {0, 255, 255, 255}},
      {"a later extension with the flag clear cancels it",
       twoByTwo([](GifBuilder& b) { b.graphicControl(1, 0, 2).graphicControl(0, 0, 2); }),
       3,
       {}},
      {"a one-byte sub-block reads zeros after its byte: index 0",
       twoByTwo([](GifBuilder& b) { b.extension(0xF9, {{0x01}}); }),
       4,
       {255, 255, 0, 255}},
      {"a later sub-block overwrites from the start and keeps the rest",
       twoByTwo([](GifBuilder& b) {
         // The first sub-block stores flags 0 and index 3. The second replaces only the flags
         // byte, which switches transparency on with the index 3 still in place.
         b.extension(0xF9, {{0x00, 0, 0, 3}, {0x01}});
       }),
       4,
       {255, 0, 255, 255}},
      {"the last sub-block's flag decides",
       twoByTwo([](GifBuilder& b) {
         // The reverse order: index 3 is set with the flag on, then the second sub-block clears
         // the flag and the result falls back to RGB.
         b.extension(0xF9, {{0x01, 0, 0, 3}, {0x00}});
       }),
       3,
       {}},
  };
}

TEST(ReadTransparency, GraphicControlExtensionsSetTheIndex) {
  for (const TransparencyCase& c : transparencyCases()) {
    SCOPED_TRACE(c.name);
    ReadResult r = readGif(c.gif);
    ASSERT_NE(r.image, nullptr) << r.error();
    EXPECT_EQ(r.components, c.components);
    if (c.components == 4) {
      EXPECT_EQ(alphaOf(r), c.alpha);
      // Transparent pixels keep their colour.
      Bytes rgb;
      for (std::size_t i = 0; i < r.pixels.size(); ++i) {
        // Drops the alpha bytes so that the remaining colours can be compared with the RGB result.
        if (i % 4 != 3) rgb.push_back(r.pixels[i]);
      }
      EXPECT_EQ(rgb, kTwoByTwoRgb);
    } else {
      EXPECT_EQ(r.pixels, kTwoByTwoRgb);
    }
  }
}

TEST(ReadTransparency, IndexPersistsAcrossImagesUntilChanged) {
  // The extension stands before the first image only. GIF89a limits it to the next image, but this
  // reader keeps the index, so pixel 3 of the second image gets alpha 0 and pixel 0 gets 255.
  GifBuilder b;
  b.header().screen(2, 2, fourColors()).graphicControl(1, 0, 3);
  b.image(0, 0, 2, 2).pixels({0, 1, 2, 3}, 2);
  b.image(0, 0, 2, 1).pixels({3, 0}, 2).trailer();
  ReadResult r = readGif(b.bytes());
  ASSERT_NE(r.image, nullptr) << r.error();
  EXPECT_EQ(r.width, 2);
  EXPECT_EQ(r.height, 1);
  ASSERT_EQ(r.components, 4);
  EXPECT_EQ(r.pixels, (Bytes{167, 4, 255, 0, 0, 0, 0, 255}));
}

TEST(ReadExtensions, OtherExtensionsAreConsumedWhole) {
  // A sub-block holds at most 255 bytes, as its length is one byte, so 455 characters need two and
  // the reader has to follow the chain.
  const std::string longComment(200 + 255, 'c');
  struct Case {
    const char* name;
    std::function<void(GifBuilder&)> add;
  };
  const Case cases[] = {
      {"comment of 255 and 200 bytes", [&](GifBuilder& b) { b.comment(longComment); }},
      {"application",
       [](GifBuilder& b) {
         b.application("NETSCAPE2.0", {{1, 0, 0}});
       }},
      {"plain text",
       [](GifBuilder& b) {
         // The payloads are image introducers and trailers. A reader that lost its place would
         // start an image or end the stream here.
         b.extension(0x01, {Bytes(12, 0x2C), Bytes(7, 0x3B)});
       }},
      // Sub-blocks whose bytes look like introducers: they must not be read as blocks.
      {"unknown label",
       [](GifBuilder& b) {
         b.extension(0x77, {{0x2C, 0x21, 0x3B, 0x42}});
       }},
      {"label with no sub-block", [](GifBuilder& b) { b.extension(0xFE, {}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same extension goes before and after the image. A miscount in front would spoil the
    // image, and one behind it would make the loop meet stray bytes before the trailer.
    ReadResult r = readGif(twoByTwo(c.add, [&](GifBuilder& b) {
      c.add(b);
      b.trailer();
    }));
    ASSERT_NE(r.image, nullptr) << r.error();
    EXPECT_EQ(r.components, 3);
    EXPECT_EQ(r.pixels, kTwoByTwoRgb);
  }
}

// The result is not composed onto the 40x40 screen: the offset 7, 9 of the second image is
// ignored, and the 30x20 image before it leaves no trace.
TEST(ReadResultImage, LastImageAtItsOwnSizeAndEarlierBuffersReleased) {
  GifBuilder b;
  b.header().screen(40, 40, fourColors());
  b.image(0, 0, 30, 20).pixels(Bytes(600, 2), 2);
  b.image(7, 9, 3, 1).pixels({1, 2, 3}, 2).trailer();
  // Counted outside the inner scope, so that r and its image are gone before the comparison. What
  // then remains would be a buffer of the first image or of the read itself.
  std::size_t blocks = koAllocRef::getLiveBlocks();
  {
    ReadResult r = readGif(b.bytes());
    ASSERT_NE(r.image, nullptr) << r.error();
    EXPECT_EQ(r.width, 3);
    EXPECT_EQ(r.height, 1);
    EXPECT_EQ(r.pixels, expectedRgb({1, 2, 3}, 3, 1));
  }
  EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
}

TEST(ReadResultImage, ZeroSizedImagesHaveNoPixels) {
  struct Case {
    const char* name;
    int width;
    int height;
    bool transparent;
  };
  // A zero side does not reset the other one: 0x5 stays 0x5. The last case shows that transparency
  // still gives four components when there are no pixels.
  const Case cases[] = {
      {"zero width", 0, 5, false}, {"zero height", 5, 0, false}, {"zero both", 0, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GifBuilder b;
    b.header().screen(4, 4, fourColors());
    if (c.transparent) b.graphicControl(1, 0, 0);
    // Its data sub-blocks are skipped to the terminator: the trailer is read in step.
    b.image(0, 0, c.width, c.height).pixels({1, 2, 3, 1, 2, 3}, 2).trailer();
    ReadResult r = readGif(b.bytes());
    ASSERT_NE(r.image, nullptr) << r.error();
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, c.height);
    EXPECT_EQ(r.components, c.transparent ? 4 : 3);
    EXPECT_TRUE(r.pixels.empty());
  }
}

TEST(ReadResultImage, CallersImageIsFilledAndReturned) {
  LoaderHandle loader;
  Bytes gif = twoByTwo(nullptr, [](GifBuilder& b) { b.trailer(); });
  koMemFile file(gif.data(), gif.size(), "caller.gif");
  koImage mine;
  // A size the file does not have, so the check for 2x2 proves that the read replaced it.
  mine.setDimensions(9, 9);
  // The caller keeps ownership: the same pointer comes back, and as this image lives on the stack,
  // it must not be deleted.
  EXPECT_EQ(loader->read(&file, nullptr, &mine), &mine);
  EXPECT_EQ(mine.getDimensions(), std::make_pair(2, 2));
  ASSERT_EQ(mine.getDataSize(), kTwoByTwoRgb.size());
  EXPECT_EQ(Bytes(mine.getData(), mine.getData() + mine.getDataSize()), kTwoByTwoRgb);
}

// An image type that takes no pixel type, so that the read cannot fill it.
class StubbornImage : public koImage {
 public:
  // Returning 0 says that the type was refused, which makes the read give up on the image.
  int setPixelType(const PixelType& /*type*/) override { return 0; }
};

TEST(ReadResultImage, RefusedPixelTypeNamesTheFileAndKeepsTheCallersImage) {
  LoaderHandle loader;
  Bytes gif = twoByTwo();
  // The name goes in as an argument: its % signs are printed, not interpreted.
  koMemFile file(gif.data(), gif.size(), "odd%s%n%d.gif");
  StubbornImage mine;
  kogif_test::NotifyCapture capture;
  // Taken once the caller's image exists, so the comparison below covers only what the read leaves
  // behind.
  std::size_t blocks = koAllocRef::getLiveBlocks();
  EXPECT_EQ(loader->read(&file, nullptr, &mine), nullptr);
  EXPECT_EQ(capture.only(5),
            "vira_gif::read: file format doesn't match koImageBase format for odd%s%n%d.gif.");
  EXPECT_TRUE(capture.at(3).empty());
  // The size is set before the pixel type is tried, so the caller's image has the file's
  // dimensions although the read failed.
  EXPECT_EQ(mine.getDimensions(), std::make_pair(2, 2));
  EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
}

TEST(ReadResultImage, OneReportAfterASuccessfulRead) {
  // All pixels have index 1 while index 0 is the transparent one, so the 4 in the report comes
  // from the extension, not from a transparent pixel.
  Bytes indices(16 * 8, 1);
  GifBuilder b;
  b.header().screen(16, 8, fourColors()).graphicControl(1, 0, 0);
  b.image(0, 0, 16, 8).pixels(indices, 2).trailer();
  ReadResult r = readGif(b.bytes());
  ASSERT_NE(r.image, nullptr);
  // Counts messages of all levels: a good read reports once and says nothing else. The unequal
  // sides 16 and 8 would show a swapped width and height.
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].level, 3);
  EXPECT_EQ(r.messages[0].text,
            "duduruz_ozo::read\nImage Info : \n\t  Dimensions : 16x8\n\t  NumComponents: 4");
}

TEST(ReadResultImage, ByNameReadsTheFile) {
  Bytes gif = twoByTwo(nullptr, [](GifBuilder& b) { b.trailer(); });
  std::string path = ::testing::TempDir() + "read_driver_by_name.gif";
  ASSERT_TRUE(kogif_test::writeFile(path, gif));
  LoaderHandle loader;
  // Without a caller's image the read returns a new one that the caller must delete, here through
  // the unique_ptr.
  std::unique_ptr<koImageBase> image(loader->read(path.c_str(), nullptr, nullptr));
  // Removed before the assertions, so that a failing one does not leave the file behind.
  std::remove(path.c_str());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(Bytes(image->getData(), image->getData() + image->getDataSize()), kTwoByTwoRgb);
}

}  // namespace
