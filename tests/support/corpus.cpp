/*
 * Finds corpus folders and moves whole files between disk and memory for the tests. Lookups use
 * the error_code forms of std::filesystem, so a missing folder gives an empty result instead of an
 * exception.
 */
#include "corpus.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kogif_test {

namespace fs = std::filesystem;

std::string corpusDir(const std::string& name) {
  std::error_code error;
  for (const fs::path& dir :
       {fs::path(KOGIF_TEST_DATA_DIR) / name, fs::path(KOGIF_SHARED_DIR) / "corpus" / name}) {
    if (fs::is_directory(dir, error)) return dir.string();
  }
  return std::string();
}

std::vector<std::string> listFiles(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    std::string path = entry.path().string();
    // The size test comes first because the unsigned subtraction would wrap for a path shorter
    // than the suffix.
    if (path.size() >= suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      files.push_back(path);
    }
  }
  // Directory order is unspecified; sorting keeps the order of tests the same on each machine.
  std::sort(files.begin(), files.end());
  return files;
}

bool readFile(const std::string& path, std::vector<unsigned char>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string testNameOf(const std::string& key) {
  std::string name = key;
  for (char& c : name) {
    // The cast matters: isalnum is undefined for the negative values a plain char can hold.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

bool writeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace kogif_test
