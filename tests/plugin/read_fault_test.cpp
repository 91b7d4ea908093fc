// Allocation failures during a read that the fault sweep (fault_sweep_test.cpp) does not reach:
// readgifimage called on its own, and images that get no storage.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read_support.h"
#include "settings_guards.h"

namespace {

using namespace read_test;

constexpr const char* kOutOfMemory = "koImageLoader_gif::read - Out of memory";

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
    int status = 0;
    {
      kogif_test::FailAllocationGuard fault(k);
      status = loader->readgifimage(&pixels, &width, &height, &cmapsize, &codes[0], &codes[1],
                                    &codes[2], &file, -1);
    }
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
