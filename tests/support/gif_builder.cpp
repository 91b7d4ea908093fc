/*
 * Writes GIF streams into a byte vector, well formed or malformed as the caller asks. The
 * builder's methods append to one buffer and return the builder, so the order of the calls is the
 * order of the file. Pixel data passes through three stages: lzwCodes turns indices into codes,
 * packCodes turns codes into a bit stream, and subBlocks cuts that into length-prefixed pieces.
 * Bad arguments go to fail, which may return when a handler is installed, so the code after such a
 * call can still run.
 */
#include "gif_builder.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "failure.h"

namespace kogif_test {
namespace {

constexpr int kMaxCodes = 4096;
constexpr int kMaxCodeWidth = 12;
constexpr std::size_t kMaxSubBlock = 255;
constexpr unsigned char kExtensionIntroducer = 0x21;
constexpr unsigned char kImageSeparator = 0x2C;
constexpr unsigned char kTrailer = 0x3B;
constexpr int kGraphicControlLabel = 0xF9;
constexpr int kCommentLabel = 0xFE;
constexpr int kApplicationLabel = 0xFF;

// Follows the code width the way a decoder does while it reads the codes one by one.
class DecoderWidth {
 public:
  // The shift is capped at 30 so that a large minimum code size cannot shift an int out of range.
  explicit DecoderWidth(int minCodeSize)
      : rootBits(minCodeSize), clearCode(1 << std::min(minCodeSize, 30)) {
    reset();
  }

  int width() const { return bits; }

  void read(int code) {
    if (code == clearCode) {
      reset();
    } else if (code == clearCode + 1) {
      // The end code defines nothing.
    } else if (previous < 0) {
      previous = code;
    } else if (nextCode < kMaxCodes) {
      ++nextCode;
      // With a minimum code size of 2 the width starts at 3 and the next free code at 6. The
      // second and third codes after the clear raise it to 7 and 8, and since 8 is 1 << 3, the
      // fourth is read with 4 bits. At 12 bits the width stays put, even when the table fills.
      if (nextCode == 1 << bits && bits < kMaxCodeWidth) ++bits;
    }
  }

 private:
  void reset() {
    bits = rootBits + 1;
    nextCode = clearCode + 2;
    previous = -1;
  }

  int rootBits;
  int clearCode;
  int bits = 0;
  int nextCode = 0;
  int previous = -1;
};

}  // namespace

std::vector<Code> lzwCodes(const Bytes& indices, int minCodeSize, const DataLayout& layout) {
  const int clearCode = 1 << std::min(minCodeSize, 30);
  std::vector<Code> codes{clearCode};
  // Strings of two or more indices; a single index is its own code.
  std::map<Bytes, int> table;
  int nextCode = clearCode + 2;
  Bytes current;
  auto codeOf = [&table](const Bytes& string) {
    return string.size() == 1 ? string[0] : table.at(string);
  };
  // Greedy matching: current grows while the table knows the longer string; otherwise its code
  // goes out and the longer string becomes a new entry. Indices 1, 1, 1 with a minimum code size
  // of 2 give 4 (clear), 1, 6 (the entry for 1, 1) and 5 (end).
  for (unsigned char index : indices) {
    if (index >= clearCode) fail("index " + std::to_string(index) + " needs a larger code size");
    Bytes extended = current;
    extended.push_back(index);
    if (current.empty() || table.count(extended) != 0) {
      current = extended;
      continue;
    }
    codes.push_back(codeOf(current));
    if (nextCode < kMaxCodes) table[extended] = nextCode++;
    if (nextCode == kMaxCodes && layout.clearWhenFull) {
      // The clear goes out after the code of the finished string and before current restarts with
      // the pending index, so that index belongs to the fresh table.
      codes.push_back(clearCode);
      table.clear();
      nextCode = clearCode + 2;
    }
    current = {index};
  }
  if (!current.empty()) codes.push_back(codeOf(current));
  if (layout.endCode) codes.push_back(clearCode + 1);
  return codes;
}

// Codes 4, 1, 6, 5 with a minimum code size of 2 take 3 bits each and pack to 0x8C, 0x0B.
Bytes packCodes(int minCodeSize, const std::vector<Code>& codes) {
  Bytes data;
  DecoderWidth decoder(minCodeSize);
  std::uint64_t bits = 0;
  int bitCount = 0;
  for (const Code& code : codes) {
    const int width = code.width != 0 ? code.width : decoder.width();
    if (width > 32) fail("code width " + std::to_string(width) + " cannot be packed");
    // The mask drops value bits above the width, so they cannot spill into the next code. At most
    // 7 bits are left over from earlier codes, so 32 more fit in 64.
    bits |= (static_cast<std::uint64_t>(code.value) & ((std::uint64_t{1} << width) - 1))
            << bitCount;
    bitCount += width;
    for (; bitCount >= 8; bitCount -= 8, bits >>= 8)
      data.push_back(static_cast<unsigned char>(bits));
    // A code with an explicit width moves the decoder model on too, so automatic widths after it
    // depend on its value.
    decoder.read(code.value);
  }
  if (bitCount > 0) data.push_back(static_cast<unsigned char>(bits));
  return data;
}

// Going bit by bit lets a code straddle bytes: 3 bits at offset 6 of 0x8C, 0x0B give 6.
int codeAt(const Bytes& stream, std::size_t offset, int width) {
  int code = 0;
  for (int i = 0; i < width; ++i) {
    const std::size_t bit = offset + static_cast<std::size_t>(i);
    if (bit / 8 >= stream.size()) return -1;
    code |= (stream[bit / 8] >> (bit % 8) & 1) << i;
  }
  return code;
}

Bytes subBlocks(const Bytes& data, const DataLayout& layout) {
  const std::size_t size = layout.subBlockSize;
  if (size == 0 || size > kMaxSubBlock) fail("sub-block size " + std::to_string(size));
  Bytes out;
  // The size > 0 test skips the loop when fail has returned for a zero size, since at would never
  // advance. 600 bytes at size 255 give blocks of 255, 255 and 90; empty data gives none.
  for (std::size_t at = 0; size > 0 && at < data.size(); at += size) {
    const std::size_t length = std::min(size, data.size() - at);
    out.push_back(static_cast<unsigned char>(length));
    out.insert(out.end(), data.begin() + at, data.begin() + at + length);
  }
  if (layout.terminator) out.push_back(0);
  return out;
}

GifBuilder& GifBuilder::header(const std::string& signature) {
  out.insert(out.end(), signature.begin(), signature.end());
  return *this;
}

GifBuilder& GifBuilder::screen(int width, int height, int packed, int background, int aspect) {
  put16(width);
  put16(height);
  out.push_back(static_cast<unsigned char>(packed));
  out.push_back(static_cast<unsigned char>(background));
  out.push_back(static_cast<unsigned char>(aspect));
  return *this;
}

GifBuilder& GifBuilder::screen(int width, int height, const std::vector<Rgb>& globalTable,
                               int background) {
  const int field = sizeField(globalTable.size());
  // Global table flag, colour resolution equal to the table's depth, size field.
  screen(width, height, 0x80 | field << 4 | field, background);
  return colorTable(globalTable);
}

int GifBuilder::sizeField(std::size_t colorCount) {
  if (colorCount > 256) fail(std::to_string(colorCount) + " colours do not fit a GIF table");
  // Five colours pass 2 and 4 and stop at field 2, a table of 8; no colours give field 0, a table
  // of 2.
  int field = 0;
  while (field < 7 && (std::size_t{2} << field) < colorCount) ++field;
  return field;
}

GifBuilder& GifBuilder::colorTable(const std::vector<Rgb>& colors) {
  const std::size_t entries = std::size_t{2} << sizeField(colors.size());
  for (std::size_t i = 0; i < entries; ++i) {
    const Rgb color = i < colors.size() ? colors[i] : Rgb{0, 0, 0};
    out.insert(out.end(), {color.r, color.g, color.b});
  }
  return *this;
}

GifBuilder& GifBuilder::graphicControl(int flags, int delay, int transparentIndex) {
  const Bytes block{static_cast<unsigned char>(flags), static_cast<unsigned char>(delay & 0xFF),
                    static_cast<unsigned char>(delay >> 8 & 0xFF),
                    static_cast<unsigned char>(transparentIndex)};
  return extension(kGraphicControlLabel, {block});
}

GifBuilder& GifBuilder::comment(const std::string& text) {
  std::vector<Bytes> blocks;
  for (std::size_t at = 0; at < text.size(); at += kMaxSubBlock) {
    const std::string piece = text.substr(at, kMaxSubBlock);
    blocks.emplace_back(piece.begin(), piece.end());
  }
  return extension(kCommentLabel, blocks);
}

GifBuilder& GifBuilder::application(const std::string& identifier, const std::vector<Bytes>& data) {
  std::vector<Bytes> blocks{Bytes(identifier.begin(), identifier.end())};
  blocks.insert(blocks.end(), data.begin(), data.end());
  return extension(kApplicationLabel, blocks);
}

GifBuilder& GifBuilder::extension(int label, const std::vector<Bytes>& blocks) {
  out.push_back(kExtensionIntroducer);
  out.push_back(static_cast<unsigned char>(label));
  for (const Bytes& block : blocks) {
    if (block.size() > kMaxSubBlock)
      fail("sub-block of " + std::to_string(block.size()) + " bytes");
    out.push_back(static_cast<unsigned char>(block.size()));
    out.insert(out.end(), block.begin(), block.end());
  }
  out.push_back(0);
  return *this;
}

GifBuilder& GifBuilder::imageDescriptor(int left, int top, int width, int height, int packed) {
  out.push_back(kImageSeparator);
  put16(left);
  put16(top);
  put16(width);
  put16(height);
  out.push_back(static_cast<unsigned char>(packed));
  return *this;
}

GifBuilder& GifBuilder::image(int left, int top, int width, int height,
                              const std::vector<Rgb>& localTable, bool interlace) {
  // Only the flag is set here: pixels() writes indices in the order given, so the caller must
  // supply interlaced rows already reordered. An interlaced image with 8 local colours gets 0xC2.
  int packed = interlace ? 0x40 : 0;
  if (!localTable.empty()) packed |= 0x80 | sizeField(localTable.size());
  imageDescriptor(left, top, width, height, packed);
  if (!localTable.empty()) colorTable(localTable);
  return *this;
}

GifBuilder& GifBuilder::pixels(const Bytes& indices, int minCodeSize, const DataLayout& layout) {
  return codes(minCodeSize, lzwCodes(indices, minCodeSize, layout), layout);
}

GifBuilder& GifBuilder::codes(int minCodeSize, const std::vector<Code>& codeList,
                              const DataLayout& layout) {
  out.push_back(static_cast<unsigned char>(minCodeSize));
  return raw(subBlocks(packCodes(minCodeSize, codeList), layout));
}

GifBuilder& GifBuilder::raw(const Bytes& data) {
  out.insert(out.end(), data.begin(), data.end());
  return *this;
}

GifBuilder& GifBuilder::trailer() {
  out.push_back(kTrailer);
  return *this;
}

void GifBuilder::put16(int value) {
  out.push_back(static_cast<unsigned char>(value & 0xFF));
  out.push_back(static_cast<unsigned char>(value >> 8 & 0xFF));
}

Bytes gifOfImageData(const Bytes& imageData, int width, int height, int minCodeSize) {
  std::vector<Rgb> palette;
  // minCodeSize only sets the table size here, at most 8 for 256 colours; the code size a decoder
  // uses is the first byte of imageData.
  for (int i = 0; i < 1 << minCodeSize; ++i) {
    palette.push_back(Rgb{static_cast<unsigned char>(i), static_cast<unsigned char>(255 - i), 0});
  }
  return GifBuilder()
      .header()
      .screen(width, height, palette)
      .image(0, 0, width, height)
      .raw(imageData)
      .trailer()
      .bytes();
}

int minCodeSizeFor(const Bytes& indices) {
  const unsigned char largest =
      indices.empty() ? 0 : *std::max_element(indices.begin(), indices.end());
  // A largest index of 3 stays at 2 bits, while 4 needs 3.
  int bits = 2;
  while (bits < 8 && largest >> bits != 0) ++bits;
  return bits;
}

}  // namespace kogif_test
