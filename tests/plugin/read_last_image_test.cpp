// The read driver decodes only the last image of a stream. Differential check: over every corpus
// file, fixture and stored fuzz input it gives the same image and the same messages as a driver
// that decodes every image through readgifimage and interleaves the planes of the last.

#include <gtest/gtest.h>

#include <cstdio>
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

Outcome readLastImage(const Bytes& gif) {
  ReadResult r = readGif(gif, "every.gif");
  Outcome o;
  o.image = r.image != nullptr;
  o.width = r.width;
  o.height = r.height;
  o.components = r.components;
  o.pixels = r.pixels;
  o.error = r.error();
  if (o.image) {
    char report[160];
    std::snprintf(report, sizeof report,
                  "duduruz_ozo::read\nImage Info : \n\t  Dimensions : %dx%d\n\t  NumComponents: %d",
                  r.width, r.height, r.components);
    EXPECT_EQ(r.at(3), std::vector<std::string>{report});
    EXPECT_TRUE(r.at(5).empty());
  } else {
    EXPECT_EQ(r.at(5).size(), 1u);
    EXPECT_TRUE(r.at(3).empty());
  }
  return o;
}

void expectSameOutcome(const std::string& name, const Bytes& gif) {
  SCOPED_TRACE(name);
  const Outcome every = decodeEveryImage(gif);
  const Outcome last = readLastImage(gif);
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

}  // namespace
