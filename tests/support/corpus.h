#pragma once

#include <string>
#include <vector>

namespace kogif_test {

// Folder of a corpus: the project's own copy under tests/data ("conformance", "quant"), else the
// benchmark corpus under ../shared/corpus ("bench"); empty when neither holds it.
std::string corpusDir(const std::string& name);
// Files of a folder whose names end with the suffix, sorted.
std::vector<std::string> listFiles(const std::string& dir, const std::string& suffix);
// Whole file; false when it cannot be read.
bool readFile(const std::string& path, std::vector<unsigned char>* bytes);
// A GoogleTest parameter name for a corpus file's key: every character that is not a letter or
// digit becomes '_'.
std::string testNameOf(const std::string& key);
bool writeFile(const std::string& path, const std::vector<unsigned char>& bytes);

}  // namespace kogif_test
