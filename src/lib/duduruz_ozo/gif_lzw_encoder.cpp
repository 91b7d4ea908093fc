#include "gif_lzw_encoder.h"

#include <cstdint>
#include <cstring>

namespace duduruz_ozo {
namespace {

constexpr int kMinMinCodeSize = 2;
constexpr int kMaxMinCodeSize = 8;
constexpr int kMaxCodeWidth = 12;
constexpr int kMaxCodes = 1 << kMaxCodeWidth;
constexpr std::size_t kSubBlockMax = 255;
// Output is handed over in chunks of about this many bytes (16 full sub-blocks).
constexpr std::size_t kChunkBytes = 16 * (kSubBlockMax + 1);
constexpr unsigned char kBlockTerminator = 0;

constexpr int kHashBits = 14;
constexpr std::uint32_t kHashSlots = 1u << kHashBits;
constexpr std::uint32_t kHashMask = kHashSlots - 1;
constexpr int kKeyShift = kMaxCodeWidth;
// An empty slot reads as key (prefix 4095, byte 255). Code 4095 is never assigned (the table is
// reset before it would be), so no lookup asks for that key.
constexpr std::uint32_t kEmptySlot = 0xFFFFFFFFu;

// The string table beyond the roots, as open addressing over (prefix code, next byte): each slot
// holds (prefix << 8 | byte) << 12 | code. At most 4094 - 6 + 1 entries live in 16384 slots: at
// a quarter full, linear probing finds a key or a gap in one or two steps (8192 slots, half
// full, encode up to a third slower).
class StringTable {
 public:
  void clear() { std::memset(slots, 0xFF, sizeof slots); }

  // The code of the string `key` = prefix << 8 | byte, or -1 with *slot where it belongs.
  int find(std::uint32_t key, std::uint32_t* slot) const {
    std::uint32_t at = hash(key);
    for (;;) {
      std::uint32_t entry = slots[at];
      if (entry == kEmptySlot) {
        *slot = at;
        return -1;
      }
      if ((entry >> kKeyShift) == key) return static_cast<int>(entry & (kMaxCodes - 1));
      at = (at + 1) & kHashMask;
    }
  }

  void insert(std::uint32_t slot, std::uint32_t key, int code) {
    slots[slot] = key << kKeyShift | static_cast<std::uint32_t>(code);
  }

 private:
  static std::uint32_t hash(std::uint32_t key) { return (key * 0x9E3779B1u) >> (32 - kHashBits); }

  std::uint32_t slots[kHashSlots];
};

// Packs codes least significant bit first into data sub-blocks and hands them to the sink a
// chunk at a time. A sub-block is a length byte (1 to 255) and that many bytes; one is always
// open, its length byte reserved at lengthAt.
class SubBlockWriter {
 public:
  SubBlockWriter(unsigned char minCodeSize, LzwSink target, void* targetContext)
      : sink(target), context(targetContext) {
    buffer[fill++] = minCodeSize;
    openSubBlock();
  }

  bool ok() const { return !failed; }

  void putCode(std::uint32_t code, int width) {
    bits |= code << bitCount;
    bitCount += width;
    while (bitCount >= 8) {
      putByte(static_cast<unsigned char>(bits));
      bits >>= 8;
      bitCount -= 8;
    }
  }

  // Pads the last byte with zero bits, closes the open sub-block and adds the terminator.
  bool finish() {
    if (bitCount > 0) putByte(static_cast<unsigned char>(bits));
    std::size_t length = fill - lengthAt - 1;
    if (length == 0) {
      fill = lengthAt;
    } else {
      buffer[lengthAt] = static_cast<unsigned char>(length);
    }
    buffer[fill++] = kBlockTerminator;
    flushChunk();
    return !failed;
  }

 private:
  void putByte(unsigned char byte) {
    buffer[fill++] = byte;
    if (fill == blockEnd) closeFullSubBlock();
  }

  void closeFullSubBlock() {
    buffer[lengthAt] = static_cast<unsigned char>(kSubBlockMax);
    if (fill + kSubBlockMax + 1 > kChunkBytes) flushChunk();
    openSubBlock();
  }

  void openSubBlock() {
    lengthAt = fill++;
    blockEnd = fill + kSubBlockMax;
  }

  // After a refusal nothing more reaches the sink; the encoder stops at its next check.
  void flushChunk() {
    if (!failed && fill > 0 && !sink(context, buffer, fill)) failed = true;
    fill = 0;
  }

  LzwSink sink;
  void* context;
  std::uint32_t bits = 0;  // pending bits, at most 7 + 12
  int bitCount = 0;
  bool failed = false;
  std::size_t fill = 0;                   // bytes of buffer in use
  std::size_t lengthAt = 0;               // length byte of the open sub-block
  std::size_t blockEnd = 0;               // where the open sub-block is full
  unsigned char buffer[kChunkBytes + 1];  // room for the terminator after a full chunk
};

// Greedy LZW over a byte string. The decoder defines an entry one code later than the encoder,
// so the encoder, having assigned codes below nextCode, writes its next code with the smallest
// width w for which nextCode <= 1 << w (at most 12). When assigning would fill the table (code
// 4095), it writes a clear code instead and starts over, as giflib's encoder does.
class LzwEncoder {
 public:
  LzwEncoder(int rootBits, LzwSink sink, void* context)
      : out(static_cast<unsigned char>(rootBits), sink, context),
        minCodeSize(rootBits),
        clearCode(1 << rootBits) {}

  bool encode(const unsigned char* indices, std::size_t count) {
    width = minCodeSize + 1;
    clearTable();
    if (count > 0 && !encodeStrings(indices, count)) return false;
    out.putCode(static_cast<std::uint32_t>(clearCode + 1), width);
    return out.finish();
  }

 private:
  // Writes every string's code; the end code is left to the caller, at the width it needs.
  bool encodeStrings(const unsigned char* indices, std::size_t count) {
    std::uint32_t prefix = indices[0];
    for (std::size_t i = 1; i < count; ++i) {
      std::uint32_t byte = indices[i];
      std::uint32_t key = prefix << 8 | byte;
      std::uint32_t slot;
      int code = table.find(key, &slot);
      if (code >= 0) {
        prefix = static_cast<std::uint32_t>(code);
        continue;
      }
      out.putCode(prefix, width);
      if (!out.ok()) return false;
      addString(slot, key);
      prefix = byte;
    }
    out.putCode(prefix, width);
    // The decoder defines an entry on this last code too, before it reads the end code.
    if (nextCode == 1 << width && width < kMaxCodeWidth) ++width;
    return true;
  }

  void addString(std::uint32_t slot, std::uint32_t key) {
    if (nextCode == kMaxCodes - 1) {
      clearTable();
      return;
    }
    table.insert(slot, key, nextCode);
    ++nextCode;
    if (nextCode > 1 << width && width < kMaxCodeWidth) ++width;
  }

  // Writes a clear code at the current width and empties the table.
  void clearTable() {
    out.putCode(static_cast<std::uint32_t>(clearCode), width);
    table.clear();
    width = minCodeSize + 1;
    nextCode = clearCode + 2;
  }

  StringTable table;
  SubBlockWriter out;
  int minCodeSize;
  int clearCode;
  int width = 0;     // bits of the next code
  int nextCode = 0;  // next code to assign, clearCode + 2 to 4095
};

// The OR of values below 1 << bits stays below it; any larger value sets a higher bit.
bool indicesFit(const unsigned char* indices, std::size_t count, int bits) {
  unsigned int seen = 0;
  for (std::size_t i = 0; i < count; ++i) seen |= indices[i];
  return seen < (1u << bits);
}

bool argumentsValid(const unsigned char* indices, std::size_t count, int minCodeSize,
                    LzwSink sink) {
  if (sink == nullptr || minCodeSize < kMinMinCodeSize || minCodeSize > kMaxMinCodeSize) {
    return false;
  }
  if (count == 0) return true;
  return indices != nullptr && indicesFit(indices, count, minCodeSize);
}

}  // namespace

bool writeLzwImageData(const unsigned char* indices, std::size_t count, int minCodeSize,
                       LzwSink sink, void* context) {
  if (!argumentsValid(indices, count, minCodeSize, sink)) return false;
  LzwEncoder encoder(minCodeSize, sink, context);
  return encoder.encode(indices, count);
}

}  // namespace duduruz_ozo
