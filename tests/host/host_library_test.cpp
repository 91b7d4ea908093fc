/*
 * Tests the host library's allocator, reference-counted objects, disk and memory files, and
 * notification sink. Many tests read the allocator's live-block count first and compare it at the
 * end, so a leak anywhere in between fails them; the count is compared with that start value and
 * not with zero, since other blocks may be alive. Settings shared by the whole process, such as
 * the limit, the fault hook and the fill byte, are mostly changed through guards limited to a
 * scope. Files on disk are written by one side, the library or a test helper, and checked through
 * the other.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "corpus.h"
#include "koAllocRef.h"
#include "koColorPalette.h"
#include "koFile.h"
#include "koImage.h"
#include "koNotify.h"
#include "notify_capture.h"
#include "settings_guards.h"

namespace {

// The process id keeps test programs running at the same time from sharing a file. Within one
// process the stem has to differ between tests.
std::string tempPath(const char* stem) {
  return testing::TempDir() + stem + "-" + std::to_string(::getpid());
}

// ---- allocator --------------------------------------------------------------------------------

TEST(Allocator, CountsBlocksAndBytesUntilTheyAreFreed) {
  std::size_t blocks = koAllocRef::getLiveBlocks();
  std::size_t bytes = koAllocRef::getLiveBytes();
  void* a = KO_MALLOC(100);
  void* b = KO_MALLOC(0);  // a valid pointer that free takes back
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks + 2);
  // The zero-byte block counts as a block but adds no bytes, so the two allocations add 2 and 100.
  EXPECT_EQ(koAllocRef::getLiveBytes(), bytes + 100);
  // The size is the one asked for, with no rounding up to a size class.
  EXPECT_EQ(koAllocRef::getBlockSize(a), 100u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % alignof(std::max_align_t), 0u);
  KO_FREE(a);
  KO_FREE(b);
  // Freeing null must leave the ledger untouched, which the next two checks confirm.
  KO_FREE(nullptr);
  EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
  EXPECT_EQ(koAllocRef::getLiveBytes(), bytes);
}

// Expects the default limit, so it needs a run without a different VADU_ALLOC_LIMIT. The large
// request is 17179344900 bytes; size_t{65535} makes the multiplication 64 bits wide, where int
// would overflow. The limit itself is still allowed: with 64 set, 64 bytes succeed and 65 fail.
TEST(Allocator, RefusesRequestsAboveTheLimit) {
  EXPECT_EQ(koAllocRef::getLimit(), std::size_t{1} << 30);
  // 65535 x 65535 x 4 bytes, as a hostile image descriptor declares.
  EXPECT_EQ(KO_MALLOC(std::size_t{65535} * 65535 * 4), nullptr);
  kogif_test::AllocLimitGuard limit(64);
  EXPECT_EQ(KO_MALLOC(65), nullptr);
  void* fits = KO_MALLOC(64);
  EXPECT_NE(fits, nullptr);
  KO_FREE(fits);
}

TEST(Allocator, FaultHookFailsTheChosenAllocation) {
  // The count starts at this call and is 1-based, so the second allocation from here fails.
  koAllocRef::failAllocation(2);
  void* first = KO_MALLOC(8);
  void* second = KO_MALLOC(8);
  void* third = KO_MALLOC(8);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);  // a single failure by default
  KO_FREE(first);
  KO_FREE(third);

  void* none[3] = {};
  {
    // Fails from the first allocation onwards until the guard goes out of scope. The allocation
    // after the scope shows that the hook is off again.
    kogif_test::FailAllocationGuard everyOne(1, true);
    for (void*& p : none) p = KO_MALLOC(1);
  }
  for (void* p : none) EXPECT_EQ(p, nullptr);
  void* again = KO_MALLOC(1);
  EXPECT_NE(again, nullptr);
  KO_FREE(again);
}

TEST(Allocator, FillByteMarksNewBlocks) {
  // A block could hold one of the two values by chance, but not both in turn.
  for (int fill : {0x00, 0xFF}) {
    kogif_test::FillByteGuard guard(fill);
    auto* block = static_cast<unsigned char*>(KO_MALLOC(32));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(block[i], fill);
    KO_FREE(block);
  }
}

// The peak is compared with a value taken just after a reset, because earlier tests may have left
// a high one. Freeing the megabyte does not lower the peak; a second reset does.
TEST(Allocator, PeakFollowsTheLargestLiveTotal) {
  koAllocRef::resetPeakBytes();
  std::size_t base = koAllocRef::getPeakBytes();
  void* big = KO_MALLOC(1 << 20);
  KO_FREE(big);
  EXPECT_GE(koAllocRef::getPeakBytes(), base + (1 << 20));
  koAllocRef::resetPeakBytes();
  EXPECT_LT(koAllocRef::getPeakBytes(), base + (1 << 20));
}

// The threads allocate and free sizes from 0 to 96 without any lock of their own. The count is
// read after the joins, when no thread can still be changing it.
TEST(Allocator, LedgerStaysExactUnderConcurrentUse) {
  std::size_t blocks = koAllocRef::getLiveBlocks();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) KO_FREE(KO_MALLOC(static_cast<std::size_t>(i % 97)));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
}

// ---- reference counting and objects ----------------------------------------------------------

TEST(Objects, PaletteEndsWithItsLastUnref) {
  std::size_t blocks = koAllocRef::getLiveBlocks();
  // 4 is a starting capacity, not a size: the palette is empty at first, and the 300 colours below
  // make it grow.
  auto* palette = new koColorPalette(4);
  ASSERT_NE(palette, nullptr);
  EXPECT_EQ(palette->size_color(), 0);
  EXPECT_TRUE(palette->setName("optimized", true));
  EXPECT_STREQ(palette->getName(), "optimized");
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(palette->push_back_color(Color(i & 255, 1, 2)));
  }
  EXPECT_EQ(palette->size_color(), 300);
  EXPECT_EQ((*palette)[299], Color(299 & 255, 1, 2));
  EXPECT_EQ((*palette)[0].reserved, 0);
  EXPECT_TRUE(palette->isOfClassType(&koBase::classType));
  EXPECT_TRUE(palette->isExactClassType(&koColorPalette::classType));
  EXPECT_FALSE(palette->isExactClassType(&koBase::classType));
  ASSERT_NE(palette->getUserDataList(true), nullptr);
  // The palette is stored in its own user data. The list takes no reference, as ref() below gives
  // 2 and not 3; otherwise the palette would keep itself alive.
  EXPECT_TRUE(palette->getUserDataList(false)->set("k", palette));
  EXPECT_EQ(palette->getUserDataList()->get("k"), palette);
  EXPECT_EQ(palette->ref(), 2);
  EXPECT_EQ(palette->unref(), 1);
  // The palette is gone when this returns 0, so the pointer must not be used again. The last check
  // covers its name, colours and user data too.
  EXPECT_EQ(palette->unref(), 0);
  EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
}

// The failed block is the object itself. new then gives null and skips the constructor instead of
// throwing, so callers have to test the pointer.
TEST(Objects, NewGivesNullWithoutMemory) {
  {
    kogif_test::FailAllocationGuard fault(1);
    EXPECT_EQ(new koImage, nullptr);
  }
  {
    kogif_test::FailAllocationGuard fault(1);
    EXPECT_EQ(new koColorPalette(2), nullptr);
  }
}

TEST(Objects, ImageHoldsRowsOfInterleavedComponents) {
  std::size_t blocks = koAllocRef::getLiveBlocks();
  auto* image = new koImage;
  ASSERT_NE(image, nullptr);
  image->setDimensions(std::make_pair(3, 2));
  EXPECT_EQ(image->setPixelType(PixelType(PixelType::RGB, 8, 8, 8, 8)), 1);
  EXPECT_EQ(image->getNumComponents(), 4);
  ASSERT_EQ(image->allocateData(), 1);
  // Rows follow each other without padding: 3 * 2 pixels of 4 bytes make 24.
  EXPECT_EQ(image->getDataSize(), 3u * 2u * 4u);
  std::memset(image->getData(), 7, image->getDataSize());
  int w = 0;
  int h = 0;
  image->getDimensions(&w, &h);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  // The copy has its own lifetime and is deleted here, while the original goes on being used.
  koImageBase* twin = image->copy();
  ASSERT_NE(twin, nullptr);
  EXPECT_EQ(twin->getDimensions(), std::make_pair(3, 2));
  EXPECT_EQ(std::memcmp(twin->getData(), image->getData(), 24), 0);
  delete twin;

  struct TypeCase {
    PixelType type;
    int accepted;
  };
  // Accepted types have 8-bit components in a known combination. Refused are RGB without blue, a
  // 16-bit component, an index with a third component, and the unknown type 7.
  const TypeCase types[] = {
      {PixelType(PixelType::Index, 8, 0, 0, 0), 1}, {PixelType(PixelType::Index, 8, 8, 0, 0), 1},
      {PixelType(PixelType::Grey, 8, 8, 0, 0), 1},  {PixelType(PixelType::RGB, 8, 8, 8, 0), 1},
      {PixelType(PixelType::RGB, 8, 8, 0, 0), 0},   {PixelType(PixelType::RGB, 8, 16, 8, 0), 0},
      {PixelType(PixelType::Index, 8, 0, 8, 0), 0}, {PixelType(7, 8, 0, 0, 0), 0},
  };
  for (const TypeCase& c : types) {
    EXPECT_EQ(image->setPixelType(c.type), c.accepted) << c.type.type << "/" << c.type.bits[1];
  }
  image->setDimensions(0, 5);  // an empty image is no allocation failure
  EXPECT_EQ(image->allocateData(), 1);
  EXPECT_EQ(image->getDataSize(), 0u);
  image->setDimensions(65535, 65535);
  // The loop above changed the pixel type, so four components are set again. The request is then
  // far over the 1G limit, and a failed allocation leaves no data pointer, not even the earlier
  // one.
  image->setPixelType(PixelType(PixelType::RGB, 8, 8, 8, 8));
  EXPECT_EQ(image->allocateData(), 0);
  EXPECT_EQ(image->getData(), nullptr);
  delete image;
  EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
}

// ---- files ------------------------------------------------------------------------------------

TEST(DiskFile, ReadsInPiecesAndGivesZeroAtTheEnd) {
  std::string path = tempPath("kofile-read");
  std::vector<unsigned char> bytes(200000);
  // The byte pattern repeats after 256 positions because 7 is odd. A read from a wrong offset
  // shows up unless it is off by a multiple of 256.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  ASSERT_TRUE(kogif_test::writeFile(path, bytes));

  koFile file;
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(file.getFileName(), nullptr);
  ASSERT_EQ(file.open(path.c_str(), "rb"), 0);
  EXPECT_TRUE(file.isOpen());
  EXPECT_STREQ(file.getFileName(), path.c_str());
  EXPECT_EQ(file.getLength(), 200000);
  std::vector<unsigned char> back;
  unsigned char one = 0;
  // A position of -1 goes on from where the last read ended. Taking one byte first makes the large
  // read below start at an odd place.
  ASSERT_EQ(file.read(&one, 1, -1), 1);
  back.push_back(one);
  std::vector<unsigned char> chunk(100000);  // larger than the buffer holds
  ASSERT_EQ(file.read(chunk.data(), 100000, -1), 100000);
  back.insert(back.end(), chunk.begin(), chunk.end());
  // Of the 200000 bytes, 1 + 100000 are consumed, so a request for 100000 is answered with the
  // 99999 left. Only those are appended, as the end of chunk still holds old data.
  int rest = file.read(chunk.data(), 100000, -1);
  EXPECT_EQ(rest, 99999);
  back.insert(back.end(), chunk.begin(), chunk.begin() + rest);
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(file.read(&one, 1, -1), 0);
  // A position of 0 or more is an offset from the start, and it works even after the end was
  // reached.
  EXPECT_EQ(file.read(&one, 1, 10), 1);
  EXPECT_EQ(one, bytes[10]);
  EXPECT_EQ(file.close(), 0);
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(file.read(&one, 1, -1), 0);
  std::remove(path.c_str());
}

// A missing directory fails for reading and for writing, and a null name is refused with the same
// status. The object stays closed and can be tried again.
TEST(DiskFile, OpenFailsWithTheFailureStatus) {
  koFile file;
  EXPECT_EQ(file.open("/nonexistent-dir/x.gif", "rb"), -32767);
  EXPECT_EQ(file.open("/nonexistent-dir/x.gif", "wb"), -32767);
  EXPECT_EQ(file.open(nullptr, "rb"), -32767);
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(file.getLength(), 0);
}

TEST(DiskFile, EmptyFileHasLengthZero) {
  std::string path = tempPath("kofile-empty");
  ASSERT_TRUE(kogif_test::writeFile(path, {}));
  koFile file;
  ASSERT_EQ(file.open(path.c_str(), "rb"), 0);
  EXPECT_EQ(file.getLength(), 0);
  unsigned char byte = 0;
  EXPECT_EQ(file.read(&byte, 1, -1), 0);
  std::remove(path.c_str());
}

TEST(DiskFile, WritesThroughTheBuffer) {
  std::string path = tempPath("kofile-write");
  {
    koFile file;
    ASSERT_EQ(file.open(path.c_str(), "wb"), 0);
    // Many one-byte writes are followed by one large block, so the order of the two kinds matters.
    // Byte 99999 is the last small one and byte 169999 the end of the block.
    for (int i = 0; i < 100000; ++i) {
      unsigned char byte = static_cast<unsigned char>(i);
      ASSERT_EQ(file.write(&byte, 1), 1);
    }
    std::vector<unsigned char> big(70000, 0xAB);
    EXPECT_EQ(file.write(big.data(), 70000), 70000);
    // The length already includes what was written before close.
    EXPECT_EQ(file.getLength(), 170000);
    EXPECT_EQ(file.close(), 0);
  }
  std::vector<unsigned char> back;
  ASSERT_TRUE(kogif_test::readFile(path, &back));
  ASSERT_EQ(back.size(), 170000u);
  EXPECT_EQ(back[99999], static_cast<unsigned char>(99999));
  EXPECT_EQ(back[169999], 0xAB);
  std::remove(path.c_str());
}

// /dev/full is a Linux device on which each write fails for lack of space. The one byte is
// accepted into the buffer, so the error appears when close flushes it; a caller has to check
// close as well as write.
TEST(DiskFile, WriteErrorIsReportedByClose) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not available";
  koFile file;
  ASSERT_EQ(file.open("/dev/full", "wb"), 0);
  unsigned char byte = 1;
  EXPECT_EQ(file.write(&byte, 1), 1);  // buffered
  EXPECT_EQ(file.close(), -32767);
}

TEST(MemoryFile, ReadsTheCallersBytes) {
  const unsigned char bytes[] = {'G', 'I', 'F', '8', '9', 'a'};
  koMemFile file(bytes, sizeof bytes, "memory.gif");
  EXPECT_TRUE(file.isOpen());
  EXPECT_STREQ(file.getFileName(), "memory.gif");
  EXPECT_EQ(file.getLength(), 6);
  unsigned char out[8] = {};
  EXPECT_EQ(file.read(out, 4, -1), 4);
  EXPECT_EQ(file.read(out + 4, 8, -1), 2);
  EXPECT_EQ(std::memcmp(out, bytes, 6), 0);
  EXPECT_EQ(file.read(out, 1, -1), 0);
  EXPECT_EQ(file.write(out, 1), 0);  // read-only
  koMemFile unnamed(bytes, sizeof bytes, nullptr);
  EXPECT_EQ(unnamed.getFileName(), nullptr);
  file.close();
  EXPECT_FALSE(file.isOpen());
  // After close even a read from an explicit position gives nothing.
  EXPECT_EQ(file.read(out, 1, 0), 0);
}

// A refused write returns 0 and leaves the size and the bytes before it alone. The inner scope
// destroys the file before the blocks are counted.
TEST(MemoryFile, GrowsAsItIsWrittenAndCanBeMadeToFail) {
  std::size_t blocks = koAllocRef::getLiveBlocks();
  {
    koMemFile file("out.gif");
    std::vector<unsigned char> data(10000, 3);
    EXPECT_EQ(file.write(data.data(), 10000), 10000);
    EXPECT_EQ(file.write(data.data(), 5), 5);
    EXPECT_EQ(file.getSize(), 10005u);
    EXPECT_EQ(file.getBytes()[10004], 3);
    file.failWrites(true);
    EXPECT_EQ(file.write(data.data(), 1), 0);
    EXPECT_EQ(file.getSize(), 10005u);
  }
  EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
}

// ---- notification ----------------------------------------------------------------------------

TEST(Notify, SinkReceivesFormattedMessagesAtOrAboveTheMinimumLevel) {
  // Has to exist before the first print, since it collects the messages.
  kogif_test::NotifyCapture capture;
  koNotify::print(koNotify::Error, nullptr, "a %s of %d", "test", 3);
  // Long enough to show that a message is not cut to a small fixed buffer.
  std::string longText(2000, 'x');
  koNotify::print(koNotify::Info, nullptr, "%s", longText.c_str());
  // From here Info is below the minimum, so the third message does not arrive and two remain.
  koNotify::setMinLevel(koNotify::Warning);
  koNotify::print(koNotify::Info, nullptr, "dropped");
  ASSERT_EQ(capture.messages().size(), 2u);
  EXPECT_EQ(capture.messages()[0].level, 5);
  EXPECT_EQ(capture.messages()[0].text, "a test of 3");
  EXPECT_EQ(capture.messages()[1].text, longText);
}

// Four threads send 250 messages each. Their order is not fixed, so the total of 1000 is checked,
// after the joins.
TEST(Notify, ManyThreadsPrintWithoutLosingMessages) {
  kogif_test::NotifyCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) koNotify::print(koNotify::Error, nullptr, "%d-%d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(capture.messages().size(), 1000u);
}

}  // namespace
