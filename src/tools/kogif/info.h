#pragma once

#include <nlohmann/json.hpp>

class koImageBase;

namespace kogif {

struct GifStructure;

// Prints what info finds in each file, as text on standard output or, with --json, as one JSON
// array of an object per file once every file is added.
class InfoPrinter {
 public:
  InfoPrinter(bool json, bool colorTables) : asJson(json), withTables(colorTables) {}

  // The structure of one file and the image a read returned, or null and why the read failed.
  void add(const char* name, const GifStructure& structure, const koImageBase* image,
           const char* failure);
  // A file that cannot be opened or read.
  void addUnreadable(const char* name, const char* failure);
  void finish();

 private:
  bool asJson;
  bool withTables;
  nlohmann::json files = nlohmann::json::array();
};

}  // namespace kogif
