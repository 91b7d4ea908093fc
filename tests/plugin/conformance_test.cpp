// Every GIF of the conformance corpus read with a new loader and compared with the
// outcome its NAME.json describes: the image byte for byte as NAME.pam holds it, or a failure
// with its one message.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "corpus.h"
#include "koAllocRef.h"
#include "koFile.h"
#include "koImage.h"
#include "koNotify.h"
#include "loader_handle.h"
#include "notify_capture.h"
#include "pam.h"
#include "vira_gif.h"

namespace {

namespace fs = std::filesystem;
using kogif_test::LoaderHandle;
using kogif_test::NotifyCapture;
using kogif_test::testNameOf;

// For pygif/depth8.gif the key is "pygif/depth8" and the test name "pygif_depth8". The JSON path
// is only derived from the GIF's, so the file it names may not exist; loadExpected reports that.
struct CorpusFile {
  std::string testName;  // folder_stem with every other character made '_'
  std::string key;       // folder/stem
  std::string gifPath;
  std::string jsonPath;
};

// Folder by folder, in sorted order; empty when the corpus folder is missing.
std::vector<CorpusFile> conformanceFiles() {
  std::vector<CorpusFile> files;
  const std::string root = kogif_test::corpusDir("conformance");
  if (root.empty()) return files;
  // Directory iteration has no specified order; the set sorts the folders, so tests are listed
  // alike on every run.
  std::set<std::string> folders;
  std::error_code error;
  // With the error code, a root that cannot be opened gives no entries instead of throwing. That
  // matters because this function also runs while gtest registers the tests, before any of them
  // could report a failure.
  for (const auto& entry : fs::directory_iterator(root, error)) {
    if (entry.is_directory()) folders.insert(entry.path().filename().string());
  }
  for (const std::string& folder : folders) {
    for (const std::string& gif : kogif_test::listFiles(root + "/" + folder, ".gif")) {
      const fs::path path(gif);
      const std::string key = folder + "/" + path.stem().string();
      // replace_extension changes the path it is called on, hence the copy.
      files.push_back(
          {testNameOf(key), key, gif, fs::path(path).replace_extension(".json").string()});
    }
  }
  return files;
}

// The by-name form opens its own file; a few files cover it: plain, interlaced, transparent,
// a photo, and both failure reasons.
const std::set<std::string>& byNameKeys() {
  // Built on the first call, so the set is ready even when test registration is what asks for it.
  static const std::set<std::string> keys = {"pygif/depth8",
                                             "pygif/interlace",
                                             "pygif/transparent",
                                             "pygif/no-data",
                                             "wuffs/harvesters",
                                             "wuffs/artificial-gif__empty-palette",
                                             "peterdn/static_transparent"};
  return keys;
}

std::vector<CorpusFile> byNameFiles() {
  std::vector<CorpusFile> picked;
  for (const CorpusFile& f : conformanceFiles()) {
    if (byNameKeys().count(f.key) != 0) picked.push_back(f);
  }
  return picked;
}

// The image flag decides which fields count: when true, the sizes and pamPath; when false, only
// reason. loadExpected never resets a field, so it needs a fresh object each time.
struct Expected {
  bool image = false;
  long width = 0;
  long height = 0;
  long components = 0;
  std::string pamPath;
  std::string reason;
};

// False with a description when the JSON lacks what the outcome needs.
bool loadExpected(const CorpusFile& f, Expected* e, std::string* problem) {
  std::vector<unsigned char> bytes;
  if (!kogif_test::readFile(f.jsonPath, &bytes)) {
    *problem = "cannot read " + f.jsonPath;
    return false;
  }
  // With exceptions off, malformed JSON comes back as a discarded value, which is not an object.
  // Both lookups below then find nothing, and the file is reported as having no "expect".
  const nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
  auto text = [&doc](const char* key) {
    auto it = doc.is_object() ? doc.find(key) : doc.end();
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Leaves the value untouched when the key is absent or not an integer; a number written as 3.0
  // counts as a float and is refused.
  auto number = [&doc](const char* key, long* value) {
    auto it = doc.is_object() ? doc.find(key) : doc.end();
    if (it == doc.end() || !it->is_number_integer()) return false;
    *value = it->get<long>();
    return true;
  };
  const std::string expect = text("expect");
  if (expect.empty()) {
    *problem = "no \"expect\" in " + f.jsonPath;
    return false;
  }
  // A missing reason is let through here. It stays empty, names no token, and so fails later in
  // expectFailure.
  if (expect == "fail") {
    e->reason = text("reason");
    return true;
  }
  const std::string pam = text("pam");
  // Any word other than "image" or "fail" ends up in the branch below as an incomplete
  // description.
  e->image = expect == "image";
  if (!e->image || !number("width", &e->width) || !number("height", &e->height) ||
      !number("components", &e->components) || pam.empty()) {
    *problem = "incomplete image description in " + f.jsonPath;
    return false;
  }
  // The JSON names its PAM relative to its own folder, not to the working directory.
  e->pamPath = (fs::path(f.jsonPath).parent_path() / pam).string();
  return true;
}

// The message a failure of the corpus gives, from the step its reason names; empty when the
// reason names none of them.
std::string failureMessage(const std::string& reason) {
  // The first token found anywhere in the reason wins. The messages are compared for exact
  // equality, so their uneven spacing and punctuation, such as the blank before one closing
  // bracket, must stay as they are.
  static const struct {
    const char* token;
    const char* message;
  } kMessages[] = {
      {"TXTIO_READ_ERR", "duduruz_ozo::read - IO Error (TXTIO_READ_ERR)"},
      {"TXTIO_BAD_DATA", "duduruz_ozo::read - IO Error (TXTIO_BAD_DATA)"},
      {"TXTIO_BAD_FILE_TYPE", "duduruz_ozo::read - IO Error (TXTIO_BAD_FILE_TYPE )"},
      {"Provided file holds no image", "koImageLoader_gif::read - Provided file holds no image"},
      {"Provided file is empty", "koImageLoader_gif::read Provided file is empty"},
  };
  for (const auto& m : kMessages) {
    if (reason.find(m.token) != std::string::npos) return m.message;
  }
  return std::string();
}

std::string imageReport(int width, int height, int components) {
  // The fixed text takes about 70 characters and three 32-bit numbers at most 33 more, so the
  // report is not cut short.
  char text[160];
  std::snprintf(text, sizeof text,
                "duduruz_ozo::read\nImage Info : \n\t  Dimensions : %dx%d\n\t  NumComponents: %d",
                width, height, components);
  return text;
}

// Where the first differing byte lies, in the result's own terms, and how many bytes differ.
std::string describeDifference(const unsigned char* actual, const std::vector<unsigned char>& want,
                               long width, long components) {
  // Reads want.size() bytes from actual, which the caller must have checked to be that long. For
  // example, with width 4 and 3 components, byte 17 belongs to pixel 5: row 1, column 1, component
  // 2. Equal or empty data returns before any division.
  std::size_t first = want.size();
  std::size_t differing = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (actual[i] == want[i]) continue;
    if (differing++ == 0) first = i;
  }
  if (differing == 0) return std::string();
  const std::size_t pixel = first / static_cast<std::size_t>(components);
  char text[320];
  std::snprintf(text, sizeof text,
                "%zu of %zu bytes differ; first at byte %zu (memory row %zu from the bottom, "
                "column %zu, component %zu): got %d, want %d",
                differing, want.size(), first, pixel / static_cast<std::size_t>(width),
                pixel % static_cast<std::size_t>(width),
                first % static_cast<std::size_t>(components), actual[first], want[first]);
  return text;
}

void expectFailure(const koImageBase* image, const NotifyCapture& capture, const Expected& e) {
  EXPECT_EQ(image, nullptr) << "expected a failure: " << e.reason;
  EXPECT_TRUE(capture.at(koNotify::Info).empty()) << "no image report after a failure";
  // The message is fetched before the reason is judged. An unknown reason must stop the check,
  // since its empty text could otherwise match an empty message.
  const std::string message = capture.only(koNotify::Error);
  const std::string want = failureMessage(e.reason);
  ASSERT_FALSE(want.empty()) << "the reason names no known step: " << e.reason;
  EXPECT_EQ(message, want);
}

// First holds the PAM against the JSON, so that a corpus whose two files disagree is not blamed on
// the loader. A failed ASSERT leaves only this function; the caller still goes on to delete the
// image.
void expectImage(const koImageBase* image, const NotifyCapture& capture, const Expected& e) {
  kogif_test::Pam pam;
  ASSERT_TRUE(kogif_test::readPam(e.pamPath, &pam)) << e.pamPath;
  ASSERT_EQ(pam.width, e.width);
  ASSERT_EQ(pam.height, e.height);
  ASSERT_EQ(pam.depth, e.components);
  ASSERT_EQ(pam.tupltype, e.components == 4 ? "RGB_ALPHA" : "RGB");
  // The cast makes the whole product a size_t; long has only 32 bits on some platforms.
  const std::size_t bytes = static_cast<std::size_t>(e.width) * e.height * e.components;
  ASSERT_EQ(pam.pixels.size(), bytes) << e.pamPath;

  ASSERT_NE(image, nullptr) << "expected an image";
  EXPECT_TRUE(capture.at(koNotify::Error).empty());
  EXPECT_EQ(capture.only(koNotify::Info),
            imageReport(static_cast<int>(e.width), static_cast<int>(e.height),
                        static_cast<int>(e.components)));
  int width = -1;
  int height = -1;
  image->getDimensions(&width, &height);
  ASSERT_EQ(width, e.width);
  ASSERT_EQ(height, e.height);
  ASSERT_EQ(image->getNumComponents(), e.components);
  // This must come before the comparison, which trusts the image to hold as many bytes as the PAM.
  ASSERT_EQ(image->getDataSize(), bytes);
  if (bytes == 0) return;
  ASSERT_NE(image->getData(), nullptr);
  EXPECT_EQ(describeDifference(image->getData(), pam.pixels, e.width, e.components), "");
}

enum class ReadForm { OpenFile, ByName };

class ConformanceTest : public ::testing::TestWithParam<CorpusFile> {
 protected:
  // A fatal failure here makes gtest skip the test body, so readAndCheck never works from a
  // half-filled description.
  void SetUp() override {
    std::string problem;
    ASSERT_TRUE(loadExpected(GetParam(), &expected, &problem)) << problem;
  }

  // A new loader for the one read; everything the read allocated is given back once the
  // image is deleted.
  void readAndCheck(ReadForm form) {
    const std::string& path = GetParam().gifPath;
    LoaderHandle h;
    ASSERT_NE(h.loader, nullptr);
    koFile file;
    if (form == ReadForm::OpenFile) {
      ASSERT_EQ(file.open(path.c_str(), "rb"), 0) << path;
    }
    NotifyCapture capture;
    // Counted once the loader, the file and the capture exist, so that what they hold belongs to
    // the baseline and only the read's own blocks can show up as a difference.
    const std::size_t liveBefore = koAllocRef::getLiveBlocks();
    koImageBase* image = form == ReadForm::OpenFile
                             ? h.loader->read(&file, nullptr, nullptr)
                             : h.loader->read(path.c_str(), nullptr, nullptr);
    if (expected.image) {
      expectImage(image, capture, expected);
    } else {
      expectFailure(image, capture, expected);
    }
    // Covers both outcomes: deleting null does nothing, and an image that came where a failure was
    // expected is still released before the count.
    delete image;
    EXPECT_EQ(koAllocRef::getLiveBlocks(), liveBefore) << "blocks left behind by the read";
  }

  Expected expected;
};

TEST_P(ConformanceTest, ReadThroughOpenFile) {
  readAndCheck(ReadForm::OpenFile);
}

using ConformanceByNameTest = ConformanceTest;

// The alias gives the same fixture a second suite name, so this form can run on its own shorter
// list.
TEST_P(ConformanceByNameTest, ReadByName) {
  readAndCheck(ReadForm::ByName);
}

// gtest finds this by argument-dependent lookup; without it, a failure would show the parameter as
// raw bytes.
void PrintTo(const CorpusFile& f, std::ostream* os) {
  *os << f.key;
}

// gtest allows only letters, digits and underscores in these names, so the key with its slash
// cannot serve.
std::string nameOf(const ::testing::TestParamInfo<CorpusFile>& info) {
  return info.param.testName;
}

INSTANTIATE_TEST_SUITE_P(Corpus, ConformanceTest, ::testing::ValuesIn(conformanceFiles()), nameOf);
INSTANTIATE_TEST_SUITE_P(Corpus, ConformanceByNameTest, ::testing::ValuesIn(byNameFiles()), nameOf);
// Without the corpus folder the lists are empty; ConformanceCorpus says so.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConformanceTest);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConformanceByNameTest);

// Nothing a read leaves in a loader reaches the next: the whole corpus read on one loader, in
// order and then backwards, gives every file's own outcome.
TEST(ConformanceCorpus, OneLoaderReadsEveryFileAsANewLoaderDoes) {
  std::vector<CorpusFile> files = conformanceFiles();
  if (files.empty()) GTEST_SKIP() << "tests/data/conformance is missing";
  // Copied first because a vector may not insert a range of itself. Files a, b, c are read as a,
  // b, c, c, b, a, so each follows different neighbours on the way back.
  std::vector<CorpusFile> backwards(files.rbegin(), files.rend());
  files.insert(files.end(), backwards.begin(), backwards.end());
  LoaderHandle h;
  ASSERT_NE(h.loader, nullptr);
  for (const CorpusFile& f : files) {
    SCOPED_TRACE(f.key);
    Expected expected;
    std::string problem;
    ASSERT_TRUE(loadExpected(f, &expected, &problem)) << problem;
    koFile file;
    ASSERT_EQ(file.open(f.gifPath.c_str(), "rb"), 0) << f.gifPath;
    // A capture for each file keeps one read's messages from being counted against the next.
    NotifyCapture capture;
    koImageBase* image = h.loader->read(&file, nullptr, nullptr);
    if (expected.image) {
      expectImage(image, capture, expected);
    } else {
      expectFailure(image, capture, expected);
    }
    delete image;
  }
}

// Guards the lists above: a corpus that globs to nothing would otherwise pass unseen.
TEST(ConformanceCorpus, EveryGifHasADescriptionAndTheByNameFilesExist) {
  // A missing corpus fails here, whereas the test above merely skips.
  ASSERT_FALSE(kogif_test::corpusDir("conformance").empty()) << "tests/data/conformance is missing";
  const std::vector<CorpusFile> files = conformanceFiles();
  EXPECT_FALSE(files.empty());
  std::set<std::string> names;
  for (const CorpusFile& f : files) {
    EXPECT_TRUE(fs::exists(f.jsonPath)) << f.jsonPath;
    // Replacing characters can merge names: a/b-c and a/b_c would both become a_b_c.
    EXPECT_TRUE(names.insert(f.testName).second) << "two files share the test name " << f.testName;
  }
  // byNameFiles silently drops a key without a file, so a renamed GIF shows up only as a smaller
  // count.
  EXPECT_EQ(byNameFiles().size(), byNameKeys().size());
}

}  // namespace
