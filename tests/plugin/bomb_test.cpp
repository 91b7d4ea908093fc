#include <gtest/gtest.h>

#include <algorithm>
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

// The data of an image of this size, every pixel index 1.
Bytes uniformData(int width, int height) {
  GifBuilder one;
  one.pixels(Bytes(static_cast<std::size_t>(width) * height, 1), 2);
  return one.bytes();
}

// A full-HD animation of 1,036 frames, 2.1 billion pixels in all: it reads, as its last frame.
TEST(Bombs, LongFullHdAnimationReads) {
  const Bytes frame = uniformData(1920, 1080);
  GifBuilder builder;
  builder.header().screen(1920, 1080, kTwo);
  for (int i = 0; i < 1036; ++i) builder.image(0, 0, 1920, 1080).raw(frame);
  Bytes gif = builder.trailer().bytes();
  std::size_t blocks = koAllocRef::getLiveBlocks();
  NotifyCapture capture;
  koImageBase* image = readBytes(gif);
  ASSERT_NE(image, nullptr) << capture.only(5);
  EXPECT_EQ(image->getDimensions(), std::make_pair(1920, 1080));
  ASSERT_EQ(image->getDataSize(), std::size_t{1920} * 1080 * 3);
  const unsigned char* data = image->getData();
  EXPECT_TRUE(
      std::all_of(data, data + image->getDataSize(), [](unsigned char v) { return v == 255; }));
  delete image;
  EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
}

// 10,000 frames of 8192 x 8192 pixels without data, a few bytes each: only the last is ever
// made, so the read's memory is that of one image, however many frames come before it; the
// test's timeout is the hang guard.
TEST(Bombs, ManyLargeEmptyFramesCostOneImage) {
  GifBuilder builder;
  builder.header().screen(8192, 8192, kTwo);
  for (int frame = 0; frame < 10000; ++frame) {
    builder.image(0, 0, 8192, 8192).codes(2, {Code(4), Code(5)});  // clear, end
  }
  Bytes gif = builder.trailer().bytes();
  std::size_t blocks = koAllocRef::getLiveBlocks();
  koAllocRef::resetPeakBytes();
  const std::size_t base = koAllocRef::getPeakBytes();
  koImageBase* image = readBytes(gif);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->getDimensions(), std::make_pair(8192, 8192));
  const std::size_t pixels = std::size_t{8192} * 8192;
  const std::size_t peak = koAllocRef::getPeakBytes() - base;
  std::printf("peak allocation of the read: %zu bytes, %.2f per pixel of the last frame\n", peak,
              static_cast<double>(peak) / static_cast<double>(pixels));
  // The result (3 bytes a pixel), the index raster (1) and the held data of one frame.
  EXPECT_LT(peak, 5 * pixels);
  delete image;
  EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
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
