#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <gif_lib.h>

namespace kogif_test {

// GIF bytes opened and slurped by giflib; closed with the object.
class GiflibFile {
 public:
  // Reads a copy of the bytes.
  explicit GiflibFile(const std::vector<unsigned char>& file);
  // Reads the bytes where they are, for callers that time giflib; they must outlive the object.
  GiflibFile(const unsigned char* data, std::size_t size);
  ~GiflibFile();
  GiflibFile(const GiflibFile&) = delete;
  GiflibFile& operator=(const GiflibFile&) = delete;

  // giflib opened and read the whole stream and found at least one image.
  bool ok() const { return slurped && gif->ImageCount > 0; }
  int error() const { return errorCode; }
  const GifFileType* operator->() const { return gif; }
  const SavedImage& last() const { return gif->SavedImages[gif->ImageCount - 1]; }
  // The last image's indices, rows in place.
  std::vector<unsigned char> raster() const;

 private:
  static int readMemory(GifFileType* gif, GifByteType* to, int count);
  void slurp();

  std::vector<unsigned char> copy;
  const unsigned char* bytes;
  std::size_t size;
  std::size_t position = 0;
  GifFileType* gif = nullptr;
  bool slurped = false;
  int errorCode = 0;
};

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

// The oracle's own gamma curve: 255 * (v / 255)^1.5, rounded to the nearest integer.
unsigned char expectedGamma(unsigned char v);

// `error` says why when giflib does not read the stream whole.
GiflibView viewWithGiflib(const std::vector<unsigned char>& gif);

// giflib's encoding of one width x height image of these indices (each below 1 << minCodeSize,
// which is 2 to 8) behind a black global table of 1 << minCodeSize entries: the whole file into
// *file, replacing what it held. Gives the size of its image data (code size byte to terminator)
// and where it starts; 0 when giflib fails.
std::size_t encodeWithGiflib(const std::vector<unsigned char>& indices, int width, int height,
                             int minCodeSize, std::vector<unsigned char>* file,
                             std::size_t* dataStart);

}  // namespace kogif_test
