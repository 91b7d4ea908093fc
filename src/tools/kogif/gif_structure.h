#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kogif {

// One image of a GIF stream as its descriptor and the graphic control before it declare it.
struct GifImageEntry {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  std::size_t offset = 0;  // of the image separator
  bool interlaced = false;
  int localTableSize = 0;     // entries; 0 when the image has no local table
  int transparentIndex = -1;  // from the graphic control before the image; -1 for none
  int delay = 0;              // hundredths of a second
  int disposal = 0;           // what becomes of the image before the next: 0 to 7
  // The graphic control extension since the previous image, introducer to terminator; both 0
  // when there is none.
  std::size_t controlOffset = 0;
  std::size_t controlEnd = 0;
  std::size_t dataEnd = 0;  // after the image data's terminator, or where the data runs out
  std::vector<unsigned char> localTable;  // red, green, blue of each entry
  int minCodeSize = -1;       // the LZW minimum code size; -1 when the file ends before it
  std::size_t dataBytes = 0;  // the contents of its data sub-blocks, as far as the file holds them
};

inline unsigned long long pixelsOf(const GifImageEntry& image) {
  return static_cast<unsigned long long>(image.width) *
         static_cast<unsigned long long>(image.height);
}

// An extension other than a graphic control or a comment.
struct GifExtensionEntry {
  std::size_t offset = 0;  // of the introducer
  int label = 0;
  std::string identifier;     // an application extension's 8 bytes and 3 of authentication
  std::size_t dataBytes = 0;  // in the sub-blocks after the first
  int loopCount = -1;         // of a looping application block; -1 otherwise
};

// What a GIF file declares, found without decoding a pixel.
struct GifStructure {
  bool isGif = false;  // the file starts with "GIF" and a whole screen descriptor
  std::string version;
  int screenWidth = 0;
  int screenHeight = 0;
  int globalTableSize = 0;  // entries; 0 when there is no global table
  int backgroundIndex = 0;
  std::vector<unsigned char> globalTable;  // red, green, blue of each entry
  std::vector<GifImageEntry> images;
  int loopCount = -1;  // from a NETSCAPE2.0 or ANIMEXTS1.0 block, 0 meaning forever; -1 for none
  std::vector<std::string> comments;
  std::vector<GifExtensionEntry> extensions;
  bool endsEarly = false;  // the data stops inside a block
  bool hasTrailer = false;
  std::size_t endOffset = 0;  // where the walk stopped: after the trailer, or where data ran out
  // Where giflib's record reader stopped before the data did, and why: a byte 0x00 or 0xFF
  // between blocks, an LZW code size it refuses (this reader decodes such an image), or data
  // neither reads; empty when it did not.
  std::string giflibStop;
  std::size_t giflibStopOffset = 0;
};

// Walks the file's records with giflib's record reader; past an image whose code size giflib
// refuses, by hand, so that every image this reader would decode is listed.
GifStructure walkGif(const unsigned char* data, std::size_t size);

}  // namespace kogif
