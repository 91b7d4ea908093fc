// Allocation failures during a read that the fault sweep (fault_sweep_test.cpp) does not reach:
// readgifimage called on its own, images that get no storage, and code streams too long for a
// read to hold.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read_support.h"
#include "settings_guards.h"

namespace {

using namespace read_test;

constexpr const char* kOutOfMemory = "koImageLoader_gif::read - Out of memory";

// readgifimage on its own makes the planar buffer, the raster, the decoder's room and, when
// interlaced, the row-ordered copy; after any of them fails, what `pixels` holds is the caller's
// to release.
TEST(ReadFaults, ReadgifimageReleasesItsBuffersOnEveryFailure) {
  Bytes indices(6 * 9, 1);
  const Bytes gif = simpleGif(indices, 6, 9, true);
  for (unsigned long k = 1; k <= 4; ++k) {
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

// A code stream longer than a read holds, decoded as it streams in and then discarded for the
// image after it; into a caller's image, held whole. Each allocation of the read fails in turn,
// alone and with every later one: the read gives null, one message and every block back.
TEST(ReadFaults, EveryAllocationOfALongStreamReadFailsCleanly) {
  GifBuilder b;
  b.header().screen(700, 500, distinctColors());
  addNoisyImage(b, 700, 500, false, 31);
  addNoisyImage(b, 600, 400, true, 32).trailer();
  const Bytes gif = b.bytes();
  for (bool intoCallers : {false, true}) {
    SCOPED_TRACE(intoCallers ? "into a caller's image" : "into a new image");
    LoaderHandle loader;
    auto read = [&] {
      koMemFile file(gif.data(), gif.size(), "long.gif");
      koImage mine;
      koImageBase* image = loader->read(&file, nullptr, intoCallers ? &mine : nullptr);
      const bool succeeded = image != nullptr;
      if (image != &mine) delete image;
      return succeeded;
    };
    const unsigned long before = koAllocRef::getAllocationCount();
    ASSERT_TRUE(read());
    const unsigned long count = koAllocRef::getAllocationCount() - before;
    ASSERT_GT(count, 2u);
    for (bool everyAfter : {false, true}) {
      for (unsigned long k = 1; k <= count; ++k) {
        SCOPED_TRACE(testing::Message() << "allocation " << k << (everyAfter ? " on" : ""));
        const std::size_t blocks = koAllocRef::getLiveBlocks();
        kogif_test::NotifyCapture capture;
        bool succeeded = true;
        {
          kogif_test::FailAllocationGuard fault(k, everyAfter);
          succeeded = read();
        }
        EXPECT_FALSE(succeeded);
        const std::string error = capture.only(5);
        EXPECT_TRUE(error == kOutOfMemory ||
                    error == "duduruz_ozo::read - IO Error (TXTIO_READ_ERR)")
            << error;
        EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
      }
    }
  }
}

}  // namespace
