#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kogif_test {

using Bytes = std::vector<unsigned char>;

struct Rgb {
  unsigned char r;
  unsigned char g;
  unsigned char b;
};

// One LZW code. Width 0 packs it with the width a decoder reads it with at that point of the
// stream; any other width packs it with exactly that many bits.
struct Code {
  Code(int codeValue, int codeWidth = 0) : value(codeValue), width(codeWidth) {}
  int value;
  int width;
};

// How image data is laid out.
struct DataLayout {
  std::size_t subBlockSize = 255;  // data bytes per sub-block, 1 to 255; the last may be shorter
  bool terminator = true;          // the zero-length block that ends the data
  bool endCode = true;             // pixels(): the end-of-information code after the last string
  bool clearWhenFull = true;       // pixels(): a clear code where the table would reach 4096
};

// The codes of the builder's own LZW encoder for these indices: a clear code, the codes of the
// strings, and (with layout.endCode) the end code. Without clearWhenFull the table stays full
// and later strings use the existing entries.
std::vector<Code> lzwCodes(const Bytes& indices, int minCodeSize, const DataLayout& layout = {});

// The code stream of these codes, least significant bit first, the last byte padded with zeros.
// Automatic widths follow the decoder: minCodeSize + 1 after a clear code, one more when an
// entry brings the next free code to 1 << width, at most 12; the first code after a clear and
// the end code define no entry.
Bytes packCodes(int minCodeSize, const std::vector<Code>& codes);

// `width` bits of a code stream starting at bit `offset`, least significant bit first; -1 past
// its end.
int codeAt(const Bytes& stream, std::size_t offset, int width);

// `data` cut into sub-blocks of layout.subBlockSize, then the terminator if asked for.
Bytes subBlocks(const Bytes& data, const DataLayout& layout = {});

// Builds GIF bytes piece by piece, in the order of the calls; nothing is checked or added that
// was not asked for, so malformed files are as easy to make as good ones.
class GifBuilder {
 public:
  // Any six bytes; shorter text is written as it is.
  GifBuilder& header(const std::string& signature = "GIF89a");

  // Logical screen descriptor with the packed byte as given (bit 7 global table, bits 4-6
  // colour resolution, bit 3 sort, bits 0-2 table size field).
  GifBuilder& screen(int width, int height, int packed = 0, int background = 0, int aspect = 0);
  // Logical screen descriptor announcing this global table, then the table (see colorTable).
  GifBuilder& screen(int width, int height, const std::vector<Rgb>& globalTable,
                     int background = 0);

  // The colours, padded with black to 2 << sizeField(colors.size()) entries.
  GifBuilder& colorTable(const std::vector<Rgb>& colors);
  // The table size field that holds this many colours: 0 for up to 2, 7 for up to 256.
  static int sizeField(std::size_t colorCount);

  // Graphic control extension; flags: bits 2-4 disposal, bit 1 user input, bit 0 transparency.
  GifBuilder& graphicControl(int flags, int delay, int transparentIndex);
  // Comment extension, the text cut into sub-blocks of 255 bytes.
  GifBuilder& comment(const std::string& text);
  // Application extension: the 11-byte identifier and authentication code, then the data.
  GifBuilder& application(const std::string& identifier, const std::vector<Bytes>& data);
  // 0x21, the label, each sub-block with its length byte (at most 255 bytes each), terminator.
  GifBuilder& extension(int label, const std::vector<Bytes>& blocks);

  // Image descriptor with the packed byte as given (bit 7 local table, bit 6 interlace, bit 5
  // sort, bits 0-2 table size field).
  GifBuilder& imageDescriptor(int left, int top, int width, int height, int packed = 0);
  // Image descriptor with flags from the arguments; a non-empty local table follows it.
  GifBuilder& image(int left, int top, int width, int height,
                    const std::vector<Rgb>& localTable = {}, bool interlace = false);

  // Image data encoded from the indices (each below 1 << minCodeSize).
  GifBuilder& pixels(const Bytes& indices, int minCodeSize, const DataLayout& layout = {});
  // Image data holding exactly these codes; minCodeSize is written as the first byte (0 to 255).
  GifBuilder& codes(int minCodeSize, const std::vector<Code>& codeList,
                    const DataLayout& layout = {});

  GifBuilder& raw(const Bytes& data);
  GifBuilder& trailer();

  Bytes bytes() const { return out; }

 private:
  void put16(int value);

  Bytes out;
};

// One image of the given image data (code size byte to terminator) at 0,0 behind a global table
// whose entry i is (i, 255 - i, 0): after the reader's gamma curve no two entries share both red
// and green, so a decoded pixel tells its index.
Bytes gifOfImageData(const Bytes& imageData, int width, int height, int minCodeSize);

// The smallest minimum code size (at least 2) whose roots hold every index; 2 for none.
int minCodeSizeFor(const Bytes& indices);

}  // namespace kogif_test
