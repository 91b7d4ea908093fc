#pragma once

#include <string>
#include <vector>

namespace kogif_test {

// A GIF stream as giflib (a black-box oracle) sees it: the last image's indices with its rows in
// place (giflib undoes the interlace), its colour table, and the stream-level facts the writer
// controls.
struct GiflibView {
  bool ok = false;  // giflib read the whole stream and found at least one image
  std::string error;
  std::string version;  // "GIF87a" or "GIF89a"
  int width = 0;
  int height = 0;
  bool interlaced = false;
  int transparentIndex = -1;  // of the last graphic control extension before the image
  int imageCount = 0;
  std::vector<unsigned char> palette;  // red, green, blue per entry of the table used
  std::vector<unsigned char> indices;  // top row first
};

// False in `ok` when giflib is not part of the build.
GiflibView viewWithGiflib(const std::vector<unsigned char>& gif);
bool haveGiflib();

}  // namespace kogif_test
