/*
 * Builds four pictures with their GIF bytes and read-back pixels on one thread, then has eight
 * threads, each with a loader of its own, repeat those writes and reads and count every result
 * that differs. Once the threads start, the fixtures are only read, and the atomic counter is the
 * one variable of the test they all write. The threads are joined before the counter and live
 * blocks are checked, and the pictures are deleted last because the threads write from them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "divo_vad2_0A/properties.h"
#include "koAllocRef.h"
#include "koFile.h"
#include "koImage.h"
#include "koNotify.h"
#include "settings_guards.h"
#include "vira_gif.h"

namespace {

using divo_vad2_0A::kColorDepth;
using divo_vad2_0A::kDitherer;
using divo_vad2_0A::kInterlace;

struct Fixture {
  koImage* image;
  std::vector<unsigned char> gif;     // what a single thread writes for the image
  std::vector<unsigned char> pixels;  // what a single thread reads back from gif
};

koImage* makePicture(int width, int height, int components, int seed) {
  auto* image = new koImage;
  image->setDimensions(width, height);
  int b3 = components == 4 ? 8 : 0;
  image->setPixelType(PixelType(PixelType::RGB, 8, 8, 8, b3));
  image->allocateData();
  unsigned char* data = image->getData();
  for (std::size_t i = 0; i < image->getDataSize(); ++i) {
    // The second term moves the pattern on by seed after every 128 bytes, so rows do not simply
    // repeat: with seed 1, byte 130 is 130 * 4 + 1 = 521, stored as 9.
    data[i] = static_cast<unsigned char>((i * (seed + 3) + (i >> 7) * seed) & 0xFF);
  }
  return image;
}

// An empty result stands for a failed write. The bytes are copied out because the memory file ends
// with the call.
std::vector<unsigned char> writeGif(koImageLoader_gif* loader, const koImageBase* image) {
  koMemFile file("thread.gif");
  if (loader->write(&file, image) != 0) return {};
  return std::vector<unsigned char>(file.getBytes(), file.getBytes() + file.getSize());
}

std::vector<unsigned char> readPixels(koImageLoader_gif* loader,
                                      const std::vector<unsigned char>& gif) {
  koMemFile file(gif.data(), gif.size(), "thread.gif");
  koImageBase* image = loader->read(&file, nullptr, nullptr);
  if (image == nullptr) return {};
  std::vector<unsigned char> pixels(image->getData(), image->getData() + image->getDataSize());
  delete image;
  return pixels;
}

// Sets all three properties each time, so nothing of the previous variant stays: variant 2 gives
// 256, 0 and 1, variant 3 gives 32, 1 and 1.
void configure(koImageLoader_gif* loader, int variant) {
  loader->setProp(kColorDepth, variant % 2 == 0 ? 256.0f : 32.0f);
  loader->setProp(kDitherer, static_cast<float>(variant % 2));
  loader->setProp(kInterlace, static_cast<float>((variant / 2) % 2));
}

// Eight loaders on eight threads, reading and writing in turn, give exactly what one thread
// gives: no state is shared between instances, and the host's ledger, notify sink and files
// keep up.
TEST(Concurrency, EightLoadersMatchTheSingleThreadedReference) {
  kogif_test::MinLevelGuard quiet(koNotify::Error);
  const int kThreads = 8;
  const int kIterations = 200;
  std::vector<Fixture> fixtures;
  koImageLoader_gif* reference = koImageLoader_gif::create();
  for (int f = 0; f < 4; ++f) {
    Fixture fixture{makePicture(37 + 11 * f, 23 + 5 * f, f % 2 == 0 ? 3 : 4, f), {}, {}};
    configure(reference, f);
    fixture.gif = writeGif(reference, fixture.image);
    ASSERT_FALSE(fixture.gif.empty());
    fixture.pixels = readPixels(reference, fixture.gif);
    ASSERT_FALSE(fixture.pixels.empty());
    fixtures.push_back(fixture);
  }
  reference->unref();

  // Counted while the fixture pictures are still alive, so they must not be deleted before the
  // second count.
  std::size_t blocks = koAllocRef::getLiveBlocks();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      koImageLoader_gif* loader = koImageLoader_gif::create();
      for (int i = 0; i < kIterations; ++i) {
        const Fixture& fixture = fixtures[(t + i) % fixtures.size()];
        int variant = static_cast<int>((t + i) % fixtures.size());
        // Even steps write and odd steps read, so thread 0 writes fixtures 0 and 2 and reads 1 and
        // 3, while thread 1 does the reverse.
        if (i % 2 == 0) {
          configure(loader, variant);
          if (writeGif(loader, fixture.image) != fixture.gif) ++mismatches;
        } else if (readPixels(loader, fixture.gif) != fixture.pixels) {
          ++mismatches;
        }
      }
      loader->unref();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
  for (Fixture& fixture : fixtures) delete fixture.image;
}

}  // namespace
