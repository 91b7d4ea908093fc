// Allocation failures during a read: every allocation of a read failed in turn, through the
// driver and through readgifimage, and images that get no storage.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read_support.h"

namespace {

using namespace read_test;

constexpr const char* kReadError = "duduruz_ozo::read - IO Error (TXTIO_READ_ERR)";
constexpr const char* kOutOfMemory = "koImageLoader_gif::read - Out of memory";

struct Fixture {
  const char* name;
  Bytes gif;
};

std::vector<Fixture> fixtures() {
  Bytes indices(13 * 11);
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<unsigned char>(i % 4);
  GifBuilder transparent;
  transparent.header().screen(13, 11, fourColors()).graphicControl(1, 0, 2);
  transparent.image(0, 0, 13, 11).pixels(indices, 2).trailer();
  GifBuilder twoImages;
  twoImages.header().screen(13, 11, fourColors());
  twoImages.image(0, 0, 13, 11, fourColors()).pixels(indices, 2);
  twoImages.image(0, 0, 5, 3).pixels(Bytes(15, 3), 2).trailer();
  return {{"plain", simpleGif(indices, 13, 11)},
          {"interlaced", simpleGif(indices, 13, 11, true)},
          {"transparent", transparent.bytes()},
          {"two images", twoImages.bytes()}};
}

// The allocations one read makes, counted on a loader that already exists.
unsigned long allocationsOfRead(const Bytes& gif, bool intoCallers) {
  LoaderHandle loader;
  koImage callers;
  koMemFile file(gif.data(), gif.size(), "count.gif");
  kogif_test::NotifyCapture capture;
  unsigned long before = koAllocRef::getAllocationCount();
  std::unique_ptr<koImageBase> owned;
  koImageBase* image = loader->read(&file, nullptr, intoCallers ? &callers : nullptr);
  unsigned long made = koAllocRef::getAllocationCount() - before;
  EXPECT_NE(image, nullptr);
  if (!intoCallers) owned.reset(image);
  return made;
}

TEST(ReadFaults, EveryFailedAllocationGivesNullOneMessageAndNoLeak) {
  for (const Fixture& f : fixtures()) {
    for (bool intoCallers : {false, true}) {
      const unsigned long count = allocationsOfRead(f.gif, intoCallers);
      ASSERT_GE(count, intoCallers ? 2u : 3u) << f.name;
      for (unsigned long k = 1; k <= count; ++k) {
        SCOPED_TRACE(std::string(f.name) + (intoCallers ? " into a caller's image" : "") +
                     ", allocation " + std::to_string(k));
        LoaderHandle loader;
        // Heap-made, so that a delete by the read would show as a double release below.
        auto* callers = new koImage;
        koMemFile file(f.gif.data(), f.gif.size(), "fault.gif");
        std::size_t blocks = koAllocRef::getLiveBlocks();
        kogif_test::NotifyCapture capture;
        koAllocRef::failAllocation(k);
        koImageBase* image = loader->read(&file, nullptr, intoCallers ? callers : nullptr);
        koAllocRef::failAllocation(0);
        EXPECT_EQ(image, nullptr);
        ASSERT_EQ(capture.at(5).size(), 1u);
        const std::string message = capture.at(5).front();
        EXPECT_TRUE(message == kReadError || message == kOutOfMemory) << message;
        EXPECT_TRUE(capture.at(3).empty());
        EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
        delete callers;
      }
    }
  }
}

// readgifimage on its own makes the planar buffer, the raster and, when interlaced, the
// row-ordered copy; after any of them fails, what `pixels` holds is the caller's to release.
TEST(ReadFaults, ReadgifimageReleasesItsBuffersOnEveryFailure) {
  Bytes indices(6 * 9, 1);
  const Bytes gif = simpleGif(indices, 6, 9, true);
  for (unsigned long k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    LoaderHandle loader;
    koMemFile file(gif.data(), gif.size(), "direct.gif");
    ASSERT_EQ(loader->checksignature(&file), 0);
    loader->makegamtab();
    loader->readscreen(&file);
    unsigned char separator = 0;
    ASSERT_EQ(file.read(&separator, 1, -1), 1);
    std::size_t blocks = koAllocRef::getLiveBlocks();
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    int cmapsize = 0;
    unsigned char* codes[3] = {};
    koAllocRef::failAllocation(k);
    int status = loader->readgifimage(&pixels, &width, &height, &cmapsize, &codes[0], &codes[1],
                                      &codes[2], &file, -1);
    koAllocRef::failAllocation(0);
    EXPECT_EQ(status, 1);
    if (k == 1) {
      EXPECT_EQ(pixels, nullptr);
    } else {
      ASSERT_NE(pixels, nullptr);
      EXPECT_EQ(koAllocRef::getBlockSize(pixels), 6u * 9u * 3u);
    }
    KO_FREE(pixels);
    EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
    EXPECT_EQ(width, 0);
  }
}

// Image types whose storage does not come: allocateData fails, or claims success with none.
class FailingStorageImage : public koImage {
 public:
  int allocateData() override { return 0; }
};
class MissingStorageImage : public koImage {
 public:
  int allocateData() override { return 1; }
};

TEST(ReadFaults, ImageWithoutStorageIsOutOfMemory) {
  const Bytes gif = simpleGif({0, 1, 2, 3}, 2, 2);
  FailingStorageImage failing;
  MissingStorageImage missing;
  for (koImageBase* image :
       {static_cast<koImageBase*>(&failing), static_cast<koImageBase*>(&missing)}) {
    LoaderHandle loader;
    koMemFile file(gif.data(), gif.size(), "storage.gif");
    kogif_test::NotifyCapture capture;
    std::size_t blocks = koAllocRef::getLiveBlocks();
    EXPECT_EQ(loader->read(&file, nullptr, image), nullptr);
    EXPECT_EQ(capture.only(5), kOutOfMemory);
    EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
  }
}

}  // namespace
