// giflib as a black-box oracle: for every GIF of the corpora that giflib reads whole, the
// last image as giflib decodes it, put into this loader's result format by the rules below, must
// equal what a new loader reads.

#include <gtest/gtest.h>

#include <gif_lib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "corpus.h"
#include "giflib_view.h"
#include "koFile.h"
#include "koImage.h"
#include "notify_capture.h"
#include "vira_gif.h"

namespace {

namespace fs = std::filesystem;
using kogif_test::testNameOf;

struct OracleFile {
  std::string testName;
  std::string path;
};

void addFolder(const std::string& dir, const std::string& prefix, std::vector<OracleFile>* out) {
  for (const std::string& gif : kogif_test::listFiles(dir, ".gif")) {
    out->push_back({testNameOf(prefix + "_" + fs::path(gif).stem().string()), gif});
  }
}

// The conformance folders, then the benchmark corpus when the shared folder holds it.
std::vector<OracleFile> oracleFiles() {
  std::vector<OracleFile> files;
  const std::string conformance = kogif_test::corpusDir("conformance");
  if (!conformance.empty()) {
    std::vector<std::string> folders;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(conformance, error)) {
      if (entry.is_directory()) folders.push_back(entry.path().filename().string());
    }
    std::sort(folders.begin(), folders.end());
    for (const std::string& folder : folders) {
      addFolder(conformance + "/" + folder, "conformance_" + folder, &files);
    }
  }
  const std::string bench = kogif_test::corpusDir("bench");
  if (!bench.empty()) addFolder(bench, "bench", &files);
  return files;
}

// The oracle's gamma curve as a table.
struct GammaCurve {
  unsigned char value[256];
  GammaCurve() {
    for (int v = 0; v < 256; ++v) {
      value[v] = kogif_test::expectedGamma(static_cast<unsigned char>(v));
    }
  }
};

struct Picture {
  int width = 0;
  int height = 0;
  int components = 0;
  std::vector<unsigned char> pixels;  // bottom row first, components side by side
};

struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    int error = 0;
    if (gif != nullptr) DGifCloseFile(gif, &error);
  }
};

// giflib keeps the first data sub-block of an extension under the extension's label and each
// further one as a CONTINUE_EXT_FUNC_CODE block. A graphic control extension decides by its
// last sub-block, read over a zeroed 255-byte buffer that the earlier sub-blocks of the same
// extension wrote: bit 0 of byte 0 gives byte 3 as the transparent index, else none. One
// without data leaves no block and so changes nothing.
int applyGraphicControls(const SavedImage& image, int transidx) {
  const int n = image.ExtensionBlockCount;
  int i = 0;
  while (i < n) {
    if (image.ExtensionBlocks[i].Function != GRAPHICS_EXT_FUNC_CODE) {
      ++i;
      continue;
    }
    unsigned char buf[255] = {};
    do {
      const ExtensionBlock& block = image.ExtensionBlocks[i];
      std::memcpy(buf, block.Bytes, static_cast<std::size_t>(std::min(block.ByteCount, 255)));
      ++i;
    } while (i < n && image.ExtensionBlocks[i].Function == CONTINUE_EXT_FUNC_CODE);
    transidx = (buf[0] & 1) != 0 ? buf[3] : -1;
  }
  return transidx;
}

// Colour maps carry over from image to image within a read and start black on a new loader,
// so an index beyond the current table takes what an earlier table (or nothing) put there.
void applyColorMap(const ColorMapObject& map, const GammaCurve& gamma, unsigned char (*rgb)[3]) {
  const int count = std::min(map.ColorCount, 256);
  for (int i = 0; i < count; ++i) {
    rgb[i][0] = gamma.value[map.Colors[i].Red];
    rgb[i][1] = gamma.value[map.Colors[i].Green];
    rgb[i][2] = gamma.value[map.Colors[i].Blue];
  }
}

// giflib 5.2's DGifSlurp puts the rows of an interlaced image in place itself, so RasterBits is
// top row first for every image.
void fillPicture(const SavedImage& last, const unsigned char (*rgb)[3], int transidx,
                 Picture* out) {
  out->width = last.ImageDesc.Width;
  out->height = last.ImageDesc.Height;
  out->components = transidx >= 0 ? 4 : 3;
  const std::size_t w = static_cast<std::size_t>(out->width);
  const std::size_t h = static_cast<std::size_t>(out->height);
  const std::size_t c = static_cast<std::size_t>(out->components);
  out->pixels.assign(w * h * c, 0);
  for (std::size_t row = 0; row < h; ++row) {
    unsigned char* dest = out->pixels.data() + (h - 1 - row) * w * c;
    const GifByteType* src = last.RasterBits + row * w;
    for (std::size_t x = 0; x < w; ++x, dest += c) {
      const int index = src[x];
      dest[0] = rgb[index][0];
      dest[1] = rgb[index][1];
      dest[2] = rgb[index][2];
      if (c == 4) dest[3] = index == transidx ? 0 : 255;
    }
  }
}

// GifErrorString gives null for codes it has no text for.
std::string giflibError(int code) {
  const char* text = GifErrorString(code);
  return text != nullptr ? text : "error " + std::to_string(code);
}

// giflib's reading of the file in the loader's result format; false, with the reason, when
// giflib does not read it whole or an image has no colour map to compare through.
bool oracleRead(const std::string& path, Picture* out, std::string* skipReason) {
  int error = 0;
  GifCloser file{DGifOpenFileName(path.c_str(), &error)};
  if (file.gif == nullptr) {
    *skipReason = "giflib does not open it: " + giflibError(error);
    return false;
  }
  if (DGifSlurp(file.gif) != GIF_OK) {
    *skipReason = "giflib rejects it: " + giflibError(file.gif->Error);
    return false;
  }
  if (file.gif->ImageCount < 1) {
    *skipReason = "giflib finds no image";
    return false;
  }
  static const GammaCurve gamma;
  unsigned char rgb[256][3] = {};
  int transidx = -1;
  for (int k = 0; k < file.gif->ImageCount; ++k) {
    const SavedImage& image = file.gif->SavedImages[k];
    const ColorMapObject* map =
        image.ImageDesc.ColorMap != nullptr ? image.ImageDesc.ColorMap : file.gif->SColorMap;
    if (map == nullptr) {
      *skipReason = "image " + std::to_string(k) + " has neither a local nor a global colour map";
      return false;
    }
    applyColorMap(*map, gamma, rgb);
    transidx = applyGraphicControls(image, transidx);
  }
  fillPicture(file.gif->SavedImages[file.gif->ImageCount - 1], rgb, transidx, out);
  return true;
}

std::string describeDifference(const unsigned char* actual, const Picture& want) {
  const std::size_t c = static_cast<std::size_t>(want.components);
  const std::size_t w = static_cast<std::size_t>(want.width);
  std::size_t differing = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < want.pixels.size(); ++i) {
    if (actual[i] != want.pixels[i] && differing++ == 0) first = i;
  }
  if (differing == 0) return std::string();
  char text[320];
  std::snprintf(text, sizeof text,
                "%zu of %zu bytes differ; first at byte %zu (memory row %zu from the bottom, "
                "column %zu, component %zu): ours %d, giflib %d",
                differing, want.pixels.size(), first, first / c / w, first / c % w, first % c,
                actual[first], want.pixels[first]);
  return text;
}

class GiflibOracleTest : public ::testing::TestWithParam<OracleFile> {};

TEST_P(GiflibOracleTest, LastImageMatchesGiflib) {
  const std::string& path = GetParam().path;
  Picture want;
  std::string skipReason;
  if (!oracleRead(path, &want, &skipReason)) {
    GTEST_SKIP() << path << ": " << skipReason;
  }

  koImageLoader_gif* loader = koImageLoader_gif::create();
  ASSERT_NE(loader, nullptr);
  koFile file;
  ASSERT_EQ(file.open(path.c_str(), "rb"), 0) << path;
  kogif_test::NotifyCapture capture;
  koImageBase* image = loader->read(&file, nullptr, nullptr);
  loader->unref();
  ASSERT_NE(image, nullptr) << "giflib reads it, we do not: "
                            << (capture.messages().empty() ? "" : capture.messages()[0].text);
  int width = -1;
  int height = -1;
  image->getDimensions(&width, &height);
  EXPECT_EQ(width, want.width);
  EXPECT_EQ(height, want.height);
  EXPECT_EQ(image->getNumComponents(), want.components);
  if (width == want.width && height == want.height &&
      image->getNumComponents() == want.components && !want.pixels.empty()) {
    ASSERT_NE(image->getData(), nullptr);
    EXPECT_EQ(describeDifference(image->getData(), want), "");
  }
  delete image;
}

void PrintTo(const OracleFile& f, std::ostream* os) {
  *os << f.path;
}

std::string nameOf(const ::testing::TestParamInfo<OracleFile>& info) {
  return info.param.testName;
}

INSTANTIATE_TEST_SUITE_P(Corpus, GiflibOracleTest, ::testing::ValuesIn(oracleFiles()), nameOf);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GiflibOracleTest);

// States how many files the oracle compares and skips (ctest runs each per-file test in a process
// of its own, so the count is made here), and guards against an oracle that skips everything.
TEST(GiflibOracleSummary, ComparesMostFiles) {
  const std::vector<OracleFile> files = oracleFiles();
  ASSERT_FALSE(files.empty()) << "tests/data/conformance is missing";
  int compared = 0;
  int skipped = 0;
  for (const OracleFile& f : files) {
    Picture picture;
    std::string reason;
    if (oracleRead(f.path, &picture, &reason)) {
      ++compared;
    } else {
      ++skipped;
      std::printf("skipped %s: %s\n", f.testName.c_str(), reason.c_str());
    }
  }
  std::printf("giflib oracle: %d files compared, %d skipped\n", compared, skipped);
  RecordProperty("compared", compared);
  RecordProperty("skipped", skipped);
  EXPECT_GT(compared, skipped);
}

}  // namespace
