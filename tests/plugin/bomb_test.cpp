#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "gif_builder.h"
#include "koAllocRef.h"
#include "koFile.h"
#include "koImage.h"
#include "notify_capture.h"
#include "vira_gif.h"

namespace {

using kogif_test::Bytes;
using kogif_test::Code;
using kogif_test::GifBuilder;
using kogif_test::NotifyCapture;

const std::vector<kogif_test::Rgb> kTwo = {{0, 0, 0}, {255, 255, 255}};

koImageBase* readBytes(const Bytes& gif) {
  koImageLoader_gif* loader = koImageLoader_gif::create();
  koMemFile file(gif.data(), gif.size(), "bomb.gif");
  koImageBase* image = loader->read(&file, nullptr, nullptr);
  loader->unref();
  return image;
}

// A few bytes that declare a 65535 x 65535 image: the host allocator refuses the planes at
// once, so the read fails without ever holding much memory. The image descriptor's size counts,
// not the screen's.
TEST(Bombs, HugeDeclaredImageFailsAtOnce) {
  for (int screen : {65535, 1}) {
    SCOPED_TRACE(testing::Message() << "screen " << screen << " x " << screen);
    Bytes gif = GifBuilder()
                    .header()
                    .screen(screen, screen, kTwo)
                    .image(0, 0, 65535, 65535)
                    .raw({2, 1, 0x44, 0})
                    .trailer()
                    .bytes();
    std::size_t blocks = koAllocRef::getLiveBlocks();
    koAllocRef::resetPeakBytes();
    std::size_t base = koAllocRef::getPeakBytes();
    NotifyCapture capture;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(readBytes(gif), nullptr);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(capture.only(5), "duduruz_ozo::read - IO Error (TXTIO_READ_ERR)");
    std::size_t peak = koAllocRef::getPeakBytes() - base;
    std::printf("peak allocation of the read: %zu bytes\n", peak);
    EXPECT_LT(peak, std::size_t{1} << 20);
    EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
    // A hang guard, not a speed goal.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
  }
}

// Frames of 8192 x 8192 pixels without data: past 2^31 pixels in one read the read fails.
TEST(Bombs, ManyLargeEmptyFramesHitThePixelBudget) {
  GifBuilder builder;
  builder.header().screen(8192, 8192, kTwo);
  for (int frame = 0; frame < 40; ++frame) {
    builder.image(0, 0, 8192, 8192).codes(2, {Code(4), Code(5)});  // clear, end
  }
  Bytes gif = builder.trailer().bytes();
  std::size_t blocks = koAllocRef::getLiveBlocks();
  NotifyCapture capture;
  EXPECT_EQ(readBytes(gif), nullptr);
  EXPECT_EQ(capture.only(5), "duduruz_ozo::read - IO Error (TXTIO_READ_ERR)");
  EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);

  // Up to the budget such frames are fine.
  Bytes few = GifBuilder()
                  .header()
                  .screen(8192, 8192, kTwo)
                  .image(0, 0, 8192, 8192)
                  .codes(2, {Code(4), Code(5)})
                  .image(0, 0, 8192, 8192)
                  .codes(2, {Code(4), Code(5)})
                  .trailer()
                  .bytes();
  koImageBase* image = readBytes(few);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->getDimensions(), std::make_pair(8192, 8192));
  delete image;
}

// One long prefix chain, then many tiny frames whose data would walk it again and again if a
// first code could name an entry left by an earlier image. With minimum code size 11 every code
// is 12 bits wide: the first frame's codes 2050 to 4095, each equal to the next free entry, make
// a chain one step longer each, up to 2046; each tiny frame repeats clear, 4095, 2050. The read
// takes time in proportion to the file's size; the test's timeout is the hang guard.
TEST(Bombs, ChainWalkFramesReadInTimeOfTheirSize) {
  std::vector<Code> chain = {Code(2048), 0};
  for (int code = 2050; code < 4096; ++code) chain.push_back(code);
  chain.push_back(Code(2049));
  std::vector<Code> walks;
  for (int i = 0; i < 56; ++i) walks.insert(walks.end(), {Code(2048), 4095, 2050});
  GifBuilder builder;
  builder.header().screen(2048, 1024, kTwo);
  builder.image(0, 0, 2048, 1024).codes(11, chain);
  for (int frame = 0; frame < 32000; ++frame) builder.image(0, 0, 1, 1).codes(11, walks);
  Bytes gif = builder.trailer().bytes();
  ASSERT_GT(gif.size(), std::size_t{8000000});
  std::size_t blocks = koAllocRef::getLiveBlocks();
  koImageBase* image = readBytes(gif);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->getDimensions(), std::make_pair(1, 1));
  // The first code of the last frame ends its decoding: index 0, black.
  EXPECT_EQ(Bytes(image->getData(), image->getData() + 3), (Bytes{0, 0, 0}));
  delete image;
  EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
}

}  // namespace
