// What a read takes from the host allocator: bounded by its images, never by the length of the
// file, and little more than the image it returns.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corpus.h"
#include "read_support.h"
#include "settings_guards.h"

namespace {

using namespace read_test;

constexpr std::size_t kMebibyte = std::size_t{1} << 20;

// A read with the host allocator's peak taken: what it gave, and the most it held at once beyond
// the image it returns.
struct MeasuredRead {
  int width = 0;
  Bytes pixels;
  std::string error;  // the one level-5 message, if any
  std::size_t beyondResult = 0;
};

MeasuredRead readMeasured(koFile* file, koImageBase* callersImage = nullptr) {
  LoaderHandle loader;
  MeasuredRead m;
  kogif_test::NotifyCapture capture;
  koAllocRef::resetPeakBytes();
  koImageBase* image = loader->read(file, nullptr, callersImage);
  m.beyondResult = koAllocRef::getPeakBytes() - koAllocRef::getLiveBytes();
  if (image != nullptr) {
    m.width = image->getDimensions().first;
    m.pixels.assign(image->getData(), image->getData() + image->getDataSize());
    if (image != callersImage) delete image;
  }
  for (const std::string& text : capture.at(5)) m.error += text;
  return m;
}

MeasuredRead readMeasured(const Bytes& gif) {
  koMemFile file(gif.data(), gif.size(), "measured.gif");
  return readMeasured(&file);
}

// A file of `length` bytes: the given ones, then zeros, made as they are read, so that a test
// can have a file longer than the machine's memory.
class ZeroTailFile : public koFile {
 public:
  ZeroTailFile(const Bytes& head, long length) : start(head), size(length) {}

  bool isOpen() const override { return true; }
  int close() override { return 0; }
  long getLength() const override { return size; }
  int read(void* into, int count, long offset) override {
    if (offset >= 0) position = offset;
    if (count <= 0 || position >= size) return 0;
    const long take = count < size - position ? count : size - position;
    auto* to = static_cast<unsigned char*>(into);
    for (long i = 0; i < take; ++i, ++position) {
      const auto at = static_cast<std::size_t>(position);
      to[i] = at < start.size() ? start[at] : 0;
    }
    furthest = position > furthest ? position : furthest;
    return static_cast<int>(take);
  }
  const char* getFileName() const override { return "zero-tail.gif"; }
  int write(const void* /*buffer*/, int /*count*/) override { return 0; }
  int flush() override { return 0; }

  long bytesReadUpTo() const { return furthest; }

 private:
  const Bytes start;
  const long size;
  long position = 0;
  long furthest = 0;
};

Bytes twoByTwo(const Bytes& indices) {
  GifBuilder b;
  b.header().screen(2, 2, fourColors()).image(0, 0, 2, 2).pixels(indices, 2).trailer();
  return b.bytes();
}

// Beyond the largest request the host allocator grants (1 GiB): the file's length costs the
// read nothing, and the zeros after the trailer are never read.
TEST(ReadMemory, TwoByTwoImageBeforeMoreThanAGigabyteOfZerosReads) {
  const Bytes gif = twoByTwo({0, 1, 2, 3});
  for (bool intoCallers : {false, true}) {
    SCOPED_TRACE(intoCallers ? "into a caller's image" : "into a new image");
    ZeroTailFile file(gif, 1100L * 1000 * 1000);
    koImage mine;
    const MeasuredRead m = readMeasured(&file, intoCallers ? &mine : nullptr);
    ASSERT_TRUE(m.error.empty()) << m.error;
    EXPECT_EQ(m.pixels, expectedRgb({0, 1, 2, 3}, 2, 2));
    EXPECT_LT(m.beyondResult, kMebibyte);
    EXPECT_EQ(file.bytesReadUpTo(), static_cast<long>(gif.size()));
  }
}

// A 2x2 image whose data go on after the end code with this many bytes of sub-blocks, which no
// pixel depends on.
void imageWithTail(GifBuilder* b, const Bytes& indices, std::size_t tailBytes) {
  DataLayout open;
  open.terminator = false;
  b->image(0, 0, 2, 2).pixels(indices, 2, open);
  Bytes tail;
  for (std::size_t i = 0; i < tailBytes; i += 255) {
    tail.push_back(255);
    tail.insert(tail.end(), 255, static_cast<unsigned char>(0xA5));
  }
  tail.push_back(0);
  b->raw(tail);
}

TEST(ReadMemory, ImagesWithLongTailsReadUnderAOneMebibyteLimit) {
  GifBuilder b;
  b.header().screen(2, 2, fourColors());
  imageWithTail(&b, {0, 1, 2, 3}, 400000);
  imageWithTail(&b, {3, 2, 1, 0}, 400000);
  imageWithTail(&b, {1, 1, 2, 2}, 400000);
  const Bytes gif = b.trailer().bytes();
  kogif_test::AllocLimitGuard limit(kMebibyte);
  for (bool intoCallers : {false, true}) {
    SCOPED_TRACE(intoCallers ? "into a caller's image" : "into a new image");
    koMemFile file(gif.data(), gif.size(), "tails.gif");
    koImage mine;
    const MeasuredRead m = readMeasured(&file, intoCallers ? &mine : nullptr);
    ASSERT_TRUE(m.error.empty()) << m.error;
    EXPECT_EQ(m.pixels, expectedRgb({1, 1, 2, 2}, 2, 2));
    if (!intoCallers) {
      EXPECT_LT(m.beyondResult, kMebibyte);
    }
  }
}

// Images of random indices, the last 1000 x 800, whose code streams are longer than a read
// holds: they are decoded as they stream in, and the read gives the image it gives into a
// caller's image, where the stream is held whole.
TEST(ReadMemory, LargeImagesTakeLittleMoreThanTheirResult) {
  struct Case {
    const char* name;
    std::function<void(GifBuilder&)> add;
  };
  const Case cases[] = {
      {"plain", [](GifBuilder& b) { addNoisyImage(b, 1000, 800, false, 3); }},
      {"interlaced", [](GifBuilder& b) { addNoisyImage(b, 1000, 800, true, 4); }},
      {"transparent",
       [](GifBuilder& b) { addNoisyImage(b.graphicControl(1, 0, 17), 1000, 800, false, 5); }},
      {"after a small image",
       [](GifBuilder& b) {
         addNoisyImage(addNoisyImage(b, 40, 30, false, 1), 1000, 800, false, 6);
       }},
      {"after a large image",
       [](GifBuilder& b) {
         addNoisyImage(addNoisyImage(b, 900, 700, true, 2), 1000, 800, true, 7);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GifBuilder b;
    b.header().screen(1000, 800, distinctColors());
    c.add(b);
    const Bytes gif = b.trailer().bytes();
    const MeasuredRead m = readMeasured(gif);
    ASSERT_TRUE(m.error.empty()) << m.error;
    EXPECT_EQ(m.width, 1000);
    EXPECT_LT(m.beyondResult, kMebibyte);
    koMemFile file(gif.data(), gif.size(), "callers.gif");
    koImage mine;
    const MeasuredRead held = readMeasured(&file, &mine);
    ASSERT_TRUE(held.error.empty()) << held.error;
    EXPECT_TRUE(m.pixels == held.pixels);
  }
}

TEST(ReadMemory, BenchFilesTakeLittleMoreThanTheirResult) {
  const std::string dir = kogif_test::corpusDir("bench");
  if (dir.empty()) GTEST_SKIP() << "the bench corpus is absent";
  int count = 0;
  for (const std::string& path : kogif_test::listFiles(dir, ".gif")) {
    SCOPED_TRACE(path);
    Bytes gif;
    ASSERT_TRUE(kogif_test::readFile(path, &gif));
    const MeasuredRead m = readMeasured(gif);
    ASSERT_TRUE(m.error.empty()) << m.error;
    EXPECT_LT(m.beyondResult, kMebibyte);
    ++count;
  }
  EXPECT_GT(count, 10);
}

}  // namespace
