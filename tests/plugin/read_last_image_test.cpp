// The read driver decodes only the last image of a stream. Differential check: over every corpus
// file, fixture and stored fuzz input it gives the same image and the same messages as a driver
// that decodes every image through readgifimage and interleaves the planes of the last.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "corpus.h"
#include "fixtures.h"
#include "read_support.h"
#include "settings_guards.h"

namespace {

using namespace read_test;

constexpr const char* kReadError = "duduruz_ozo::read - IO Error (TXTIO_READ_ERR)";
constexpr const char* kBadData = "duduruz_ozo::read - IO Error (TXTIO_BAD_DATA)";

// What a read ends with: the image as the result holds it, or the one failure message.
struct Outcome {
  bool image = false;
  int width = 0;
  int height = 0;
  int components = 0;
  Bytes pixels;
  std::string error;
};

// Every image decoded as it comes, by the steps a read is made of; the planes of the last
// interleaved as the result stores them.
Outcome decodeEveryImage(const Bytes& gif) {
  Outcome o;
  LoaderHandle loader;
  kogif_test::NotifyCapture capture;
  koMemFile file(gif.data(), gif.size(), "every.gif");
  if (file.getLength() == 0) {
    o.error = "koImageLoader_gif::read Provided file is empty";
    return o;
  }
  if (loader->checksignature(&file) != 0) {
    o.error = "duduruz_ozo::read - IO Error (TXTIO_BAD_FILE_TYPE )";
    return o;
  }
  loader->makegamtab();
  loader->readscreen(&file);
  int transidx = -1;
  int noted = -1;
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  bool decoded = false;
  unsigned char ch = 0;
  while (o.error.empty() && file.read(&ch, 1, -1) != 0) {
    if (ch == 0x3B || ch == 0xFF) break;
    if (ch == 0x00) continue;
    if (ch == 0x21) {
      loader->readextension(&file, &transidx);
      continue;
    }
    if (ch != 0x2C) {
      o.error = kBadData;
      break;
    }
    KO_FREE(pixels);
    pixels = nullptr;
    noted = transidx;
    int cmapsize = 0;
    unsigned char* codes[3] = {};
    if (loader->readgifimage(&pixels, &width, &height, &cmapsize, &codes[0], &codes[1], &codes[2],
                             &file, transidx) != 0) {
      o.error = kReadError;
    }
    decoded = true;
  }
  if (o.error.empty() && !decoded)
    o.error = "koImageLoader_gif::read - Provided file holds no image";
  if (o.error.empty()) {
    o.image = true;
    o.width = width;
    o.height = height;
    o.components = noted >= 0 ? 4 : 3;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < n; ++i) {
      for (int c = 0; c < o.components; ++c) o.pixels.push_back(pixels[c * n + i]);
    }
  }
  KO_FREE(pixels);
  EXPECT_TRUE(capture.messages().empty()) << "the steps of a read print nothing";
  return o;
}

// The read itself, into a new image or a caller's.
Outcome readLastImage(const Bytes& gif, bool intoCallers = false) {
  LoaderHandle loader;
  kogif_test::NotifyCapture capture;
  koMemFile file(gif.data(), gif.size(), "every.gif");
  koImage mine;
  koImageBase* image = loader->read(&file, nullptr, intoCallers ? &mine : nullptr);
  Outcome o;
  o.image = image != nullptr;
  if (o.image) {
    image->getDimensions(&o.width, &o.height);
    o.components = image->getNumComponents();
    o.pixels.assign(image->getData(), image->getData() + image->getDataSize());
    if (image != &mine) delete image;
    char report[160];
    std::snprintf(report, sizeof report,
                  "duduruz_ozo::read\nImage Info : \n\t  Dimensions : %dx%d\n\t  NumComponents: %d",
                  o.width, o.height, o.components);
    EXPECT_EQ(capture.at(3), std::vector<std::string>{report});
    EXPECT_TRUE(capture.at(5).empty());
  } else {
    o.error = capture.only(5);
    EXPECT_TRUE(capture.at(3).empty());
  }
  return o;
}

void expectSameOutcome(const std::string& name, const Bytes& gif, bool intoCallers = false) {
  SCOPED_TRACE(name);
  const Outcome every = decodeEveryImage(gif);
  const Outcome last = readLastImage(gif, intoCallers);
  ASSERT_EQ(last.image, every.image) << last.error << " / " << every.error;
  EXPECT_EQ(last.error, every.error);
  EXPECT_EQ(last.width, every.width);
  EXPECT_EQ(last.height, every.height);
  EXPECT_EQ(last.components, every.components);
  EXPECT_TRUE(last.pixels == every.pixels) << "the pixels differ";
}

void expectSameOverFolder(const std::string& dir, const std::string& suffix, std::size_t skip,
                          int* count) {
  for (const std::string& path : kogif_test::listFiles(dir, suffix)) {
    Bytes bytes;
    ASSERT_TRUE(kogif_test::readFile(path, &bytes)) << path;
    if (bytes.size() < skip) continue;
    expectSameOutcome(path, Bytes(bytes.begin() + static_cast<long>(skip), bytes.end()));
    ++*count;
  }
}

TEST(ReadLastImage, CorpusFilesAsWhenEveryImageIsDecoded) {
  const std::string conformance = kogif_test::corpusDir("conformance");
  if (conformance.empty()) GTEST_SKIP() << "tests/data/conformance is missing";
  int count = 0;
  for (const char* folder : {"pygif", "wuffs", "peterdn"}) {
    expectSameOverFolder(conformance + "/" + folder, ".gif", 0, &count);
  }
  expectSameOverFolder(kogif_test::corpusDir("bench"), ".gif", 0, &count);
  EXPECT_GT(count, 19);
}

TEST(ReadLastImage, FixturesAsWhenEveryImageIsDecoded) {
  for (const kogif_test::GifFixture& f : kogif_test::readFixtures())
    expectSameOutcome(f.name, f.gif);
}

// The fuzzer's inputs, after their option byte, under the fuzzer's allocation limit.
TEST(ReadLastImage, StoredFuzzInputsAsWhenEveryImageIsDecoded) {
  kogif_test::AllocLimitGuard limit(std::size_t{16} << 20);
  int count = 0;
  expectSameOverFolder(std::string(KOGIF_TEST_DATA_DIR) + "/fuzz/read", "", 1, &count);
  EXPECT_GT(count, 100);
}

// Code streams longer than a read holds for an image, which it decodes as the rest of them
// streams in, into an image of its own, and holds whole for a caller's image; around them, the
// ways a stream ends: the file cut short, the raster full while sub-blocks follow, the end code
// or an invalid code with sub-blocks after it, and the images before and after.
TEST(ReadLastImage, LongCodeStreamsAsWhenEveryImageIsDecoded) {
  auto file = [](const std::function<void(GifBuilder&)>& add) {
    GifBuilder b;
    b.header().screen(700, 500, distinctColors());
    add(b);
    return b.bytes();
  };
  const Bytes noisy = noisyIndices(700 * 500, 11);
  auto withCodes = [&](std::vector<Code> codes) {
    return file([&](GifBuilder& b) { b.image(0, 0, 700, 500).codes(8, codes).trailer(); });
  };
  std::vector<Code> early = kogif_test::lzwCodes(noisy, 8);
  early.insert(early.begin() + 100000, Code(257));
  std::vector<Code> invalid = kogif_test::lzwCodes(noisy, 8);
  invalid.insert(invalid.begin() + 250000, Code(4095));
  const Bytes whole = file([](GifBuilder& b) { addNoisyImage(b, 700, 500, false, 11).trailer(); });
  ASSERT_GT(whole.size(), std::size_t{400} << 10);
  struct Case {
    std::string name;
    Bytes gif;
  };
  std::vector<Case> cases = {
      {"one image", whole},
      {"interlaced", file([](GifBuilder& b) { addNoisyImage(b, 700, 500, true, 12).trailer(); })},
      {"transparent", file([](GifBuilder& b) {
         addNoisyImage(b.graphicControl(1, 0, 9), 700, 500, false, 13).trailer();
       })},
      {"a small image after it", file([](GifBuilder& b) {
         addNoisyImage(addNoisyImage(b, 700, 500, false, 14), 30, 20, false, 15).trailer();
       })},
      {"after a small image", file([](GifBuilder& b) {
         addNoisyImage(addNoisyImage(b, 30, 20, true, 16), 700, 500, false, 17).trailer();
       })},
      {"after another", file([](GifBuilder& b) {
         addNoisyImage(addNoisyImage(b, 600, 500, false, 18), 700, 400, true, 19).trailer();
       })},
      {"raster full, sub-blocks follow", file([&](GifBuilder& b) {
         b.image(0, 0, 300, 200).pixels(noisy, 8);
         addNoisyImage(b, 20, 10, false, 20).trailer();
       })},
      {"sub-blocks of 7 bytes", file([](GifBuilder& b) {
         DataLayout small;
         small.subBlockSize = 7;
         addNoisyImage(b, 700, 500, false, 21, small).trailer();
       })},
      {"end code, sub-blocks follow", withCodes(early)},
      {"invalid code, sub-blocks follow", withCodes(invalid)},
  };
  for (std::size_t cut : {std::size_t{100000}, std::size_t{300000}, whole.size() - 2}) {
    cases.push_back({"cut after " + std::to_string(cut) + " bytes",
                     Bytes(whole.begin(), whole.begin() + static_cast<long>(cut))});
  }
  for (const Case& c : cases) {
    for (bool intoCallers : {false, true}) {
      expectSameOutcome(c.name + (intoCallers ? ", into a caller's image" : ""), c.gif,
                        intoCallers);
    }
  }
}

}  // namespace
