#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "divo_vad2_0A/properties.h"
#include "koColorPalette.h"
#include "koFile.h"
#include "koImage.h"
#include "koImageProcessor.h"
#include "koNotify.h"
#include "loader_handle.h"
#include "pictures.h"
#include "sanitizers.h"
#include "settings_guards.h"
#include "vira_gif.h"

namespace {

using divo_vad2_0A::kInterlace;
using kogif_test::kThreadSanitizer;
using Bytes = std::vector<unsigned char>;

// A host's worker thread may have a stack of 256 KiB or less, and the plug-in runs on it. A read
// needs a few KiB; a write needs what the host's conversion to indices takes, which the
// stand-in's quantiser puts at about 110 KiB, and little more.
constexpr std::size_t kReadStack = 64 << 10;
constexpr std::size_t kWriteStack = 160 << 10;
// What the plug-in may take beyond a thread that does nothing, or beyond the host's conversion.
constexpr std::size_t kPluginStackAllowance = 16 << 10;

constexpr unsigned char kPaint = 0xA5;
// Below the stack, larger than any frame, so that running past its end faults rather than
// writing over other memory.
constexpr std::size_t kGuardBytes = 1 << 20;

// Runs jobs on threads of their own, each on the same stack of `bytes`, painted beforehand so that
// the depth a job reached can be read afterwards.
class PaintedStack {
 public:
  explicit PaintedStack(std::size_t bytes) : size(bytes) {
    void* mapped = mmap(nullptr, kGuardBytes + size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return;
    region = static_cast<unsigned char*>(mapped);
    if (mprotect(region, kGuardBytes, PROT_NONE) != 0) ADD_FAILURE() << "no guard region";
  }
  ~PaintedStack() {
    if (region != nullptr) munmap(region, kGuardBytes + size);
  }
  PaintedStack(const PaintedStack&) = delete;
  PaintedStack& operator=(const PaintedStack&) = delete;

  // The bytes of the stack the job touched, the thread's own start included; 0 when no thread
  // could be made.
  std::size_t run(const std::function<void()>& job) {
    if (region == nullptr) return 0;
    unsigned char* stack = region + kGuardBytes;
    std::memset(stack, kPaint, size);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack, size);
    pthread_t thread;
    const bool started =
        pthread_create(&thread, &attributes, runJob, const_cast<std::function<void()>*>(&job)) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) return 0;
    pthread_join(thread, nullptr);
    std::size_t untouched = 0;
    while (untouched < size && stack[untouched] == kPaint) ++untouched;
    return size - untouched;
  }

 private:
  static void* runJob(void* job) {
    (*static_cast<std::function<void()>*>(job))();
    return nullptr;
  }

  std::size_t size;
  unsigned char* region = nullptr;
};

// Smooth ramps with noise, many thousands of colours, so that the encoder's tables fill and
// clear many times; a few transparent pixels take the write through its transparent index.
koImage* makePhoto(int width, int height) {
  const Bytes rgb = kogif_test::noisyGradientPixels(width, height, 11, 40);
  auto* image = new koImage;
  image->setDimensions(width, height);
  image->setPixelType(PixelType::ofComponents(4));
  image->allocateData();
  unsigned char* data = image->getData();
  for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
    std::memcpy(data + 4 * i, &rgb[3 * i], 3);
    data[4 * i + 3] = i % 97 == 0 ? 0 : 255;
  }
  return image;
}

Bytes writeGif(const koImageBase* image, bool interlaced) {
  const kogif_test::LoaderHandle loader;
  loader->setProp(kInterlace, interlaced ? 1.0f : 0.0f);
  koMemFile file("stack.gif");
  const int status = loader->write(&file, image);
  if (status != 0) return {};
  return Bytes(file.getBytes(), file.getBytes() + file.getSize());
}

Bytes readPixels(const Bytes& gif) {
  const kogif_test::LoaderHandle loader;
  koMemFile file(gif.data(), gif.size(), "stack.gif");
  koImageBase* image = loader->read(&file, nullptr, nullptr);
  if (image == nullptr) return {};
  Bytes pixels(image->getData(), image->getData() + image->getDataSize());
  delete image;
  return pixels;
}

// The planes of the first image through the decoding steps a caller may drive itself, which
// decode with a decoder of their own rather than the read driver's.
Bytes readPlanesStepByStep(const Bytes& gif) {
  const kogif_test::LoaderHandle loader;
  koMemFile file(gif.data(), gif.size(), "stack.gif");
  loader->makegamtab();
  Bytes result;
  unsigned char separator = 0;
  int transidx = -1;
  if (loader->checksignature(&file) == 0) {
    loader->readscreen(&file);
    while (file.read(&separator, 1, -1) == 1 && separator == '!') {
      loader->readextension(&file, &transidx);
    }
  }
  unsigned char* planes = nullptr;
  int width = 0;
  int height = 0;
  int cmapsize = 0;
  unsigned char* codes[3] = {};
  if (separator == ',' && loader->readgifimage(&planes, &width, &height, &cmapsize, &codes[0],
                                               &codes[1], &codes[2], &file, transidx) == 0) {
    const std::size_t planeCount = transidx >= 0 ? 4 : 3;
    result.assign(planes, planes + planeCount * width * height);
  }
  KO_FREE(planes);
  return result;
}

// The host's conversion that a write starts with, as the loader asks for it by default.
void convertToIndices(const koImageBase* image) {
  koImageProcessor processor;
  processor.setProp(koImageProcessor::PaletteSize, 255.0f);
  auto* palette = new koColorPalette(255);
  delete processor.convert(image, palette);
  palette->unref();
}

// A read and a write of a picture of a million pixels on threads with small stacks give what
// they give on the main thread, and take no more stack than the allowance beyond an idle thread
// (the read) or beyond the host's own conversion (the write).
TEST(SmallStack, ReadAndWriteFitOnAHostsWorkerThread) {
  // ThreadSanitizer keeps its per-thread state, close to a megabyte, on the stack a thread is
  // given, which leaves no room on a small one.
  if (kThreadSanitizer) GTEST_SKIP() << "no room for the thread sanitizer's state";
  kogif_test::MinLevelGuard quiet(koNotify::Error);
  const koImage* photo = makePhoto(1200, 900);
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "progressive");
    const Bytes gif = writeGif(photo, interlaced);
    ASSERT_FALSE(gif.empty());
    const Bytes pixels = readPixels(gif);
    ASSERT_FALSE(pixels.empty());

    PaintedStack readStack(kReadStack);
    const std::size_t idle = readStack.run([] {});
    ASSERT_GT(idle, 0u) << "no thread on a stack of our own";
    Bytes readOnThread;
    const std::size_t read = readStack.run([&] { readOnThread = readPixels(gif); });
    EXPECT_EQ(readOnThread, pixels);
    EXPECT_LE(read, idle + kPluginStackAllowance);
    const Bytes planes = readPlanesStepByStep(gif);
    ASSERT_FALSE(planes.empty());
    Bytes planesOnThread;
    const std::size_t steps = readStack.run([&] { planesOnThread = readPlanesStepByStep(gif); });
    EXPECT_EQ(planesOnThread, planes);
    EXPECT_LE(steps, idle + kPluginStackAllowance);

    PaintedStack writeStack(kWriteStack);
    const std::size_t conversion = writeStack.run([&] { convertToIndices(photo); });
    Bytes writtenOnThread;
    const std::size_t write =
        writeStack.run([&] { writtenOnThread = writeGif(photo, interlaced); });
    EXPECT_EQ(writtenOnThread, gif);
    EXPECT_LE(write, conversion + kPluginStackAllowance);
    std::printf(
        "stack bytes: idle thread %zu, read %zu, steps %zu; host conversion %zu, write %zu\n", idle,
        read, steps, conversion, write);
  }
  delete photo;
}

}  // namespace
