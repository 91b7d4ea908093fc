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

  int lookup(std::uint32_t key) const {
    std::uint32_t slot;
    return find(key, &slot);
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

// The codes of one stretch of the stream with their widths, held until the stretch's cheaper
// coding is chosen.
class CodeRun {
 public:
  // A cycle of the filling coder is a clear code and at most 4094 more codes; a frozen run of
  // 12-bit codes that needs as many as the table has entries has lost already. Two more make
  // room for the last string and the end code.
  static constexpr int kCapacity = kMaxCodes;

  void reset() {
    count = 0;
    bits = 0;
  }
  bool full() const { return count == kCapacity; }
  void add(std::uint32_t code, int width) {
    items[count++] =
        static_cast<std::uint16_t>(code | static_cast<std::uint32_t>(width) << kMaxCodeWidth);
    bits += static_cast<std::uint32_t>(width);
  }
  std::uint32_t size() const { return bits; }
  void writeTo(SubBlockWriter* out) const {
    for (int i = 0; i < count; ++i)
      out->putCode(items[i] & (kMaxCodes - 1u), static_cast<int>(items[i] >> kMaxCodeWidth));
  }

 private:
  std::uint16_t items[kCapacity + 2];  // the code, its width above the code's 12 bits
  int count = 0;
  std::uint32_t bits = 0;
};

// Greedy LZW over a byte string. The decoder defines an entry one code later than the encoder,
// so the encoder, having assigned codes below nextCode, writes its next code with the smallest
// width w for which nextCode <= 1 << w (at most 12).
//
// Two codings run side by side. The filling coder clears the table where assigning would fill
// it (code 4095), as giflib's encoder does, so its cycles are a clear code and the codes of a
// filling table. The frozen coder goes on with the table the filling coder has just filled and
// 12-bit codes, as the format allows. At the end of every cycle of the filling coder the stream
// takes the cheaper of the two for that stretch of the input, so it is never longer than the
// filling coder's alone. A table kept frozen is worth most in the cycle right after it filled
// (on the bench photos it often codes that stretch in up to a tenth fewer bits, and seldom the
// one after), so the frozen coder runs only in a cycle after the filling coder's was taken, and
// gives up early once it has spent more bits than the filling coder on the same input; both cost
// a little size and save much of the second coder's time.
class LzwEncoder {
 public:
  // The frozen coder is compared with the filling one whenever this many codes have been
  // assigned in the cycle.
  static constexpr int kRaceCheck = 512;

  LzwEncoder(int rootBits, LzwSink sink, void* context)
      : out(static_cast<unsigned char>(rootBits), sink, context),
        minCodeSize(rootBits),
        clearCode(1 << rootBits) {}

  bool encode(const unsigned char* indices, std::size_t count) {
    startCycle(minCodeSize + 1);
    if (count == 0) {
      emit(static_cast<std::uint32_t>(clearCode + 1), width);
      return out.finish();
    }
    encodeStrings(indices, count);
    return out.finish();
  }

 private:
  void encodeStrings(const unsigned char* indices, std::size_t count) {
    std::uint32_t prefix = indices[0];
    std::uint32_t frozenPrefix = indices[0];
    for (std::size_t i = 1; i < count; ++i) {
      std::uint32_t byte = indices[i];
      std::uint32_t key = prefix << 8 | byte;
      std::uint32_t slot;
      int code = growing->find(key, &slot);
      if (code >= 0) {
        prefix = static_cast<std::uint32_t>(code);
      } else {
        emit(prefix, width);
        prefix = byte;
        if (nextCode == kMaxCodes - 1) {
          if (frozenAlive) frozenRun.add(frozenPrefix, kMaxCodeWidth);
          endCycle();
          frozenPrefix = byte;
          if (!out.ok()) return;
          continue;
        }
        growing->insert(slot, key, nextCode);
        ++nextCode;
        if (nextCode > 1 << width && width < kMaxCodeWidth) ++width;
      }
      if (!frozenAlive) continue;
      if ((nextCode & (kRaceCheck - 1)) == 0 && frozenRun.size() > filling.size()) {
        stopFrozen();
        continue;
      }
      int frozenCode = frozen->lookup(frozenPrefix << 8 | byte);
      if (frozenCode >= 0) {
        frozenPrefix = static_cast<std::uint32_t>(frozenCode);
      } else if (frozenRun.full()) {
        stopFrozen();
      } else {
        frozenRun.add(frozenPrefix, kMaxCodeWidth);
        frozenPrefix = byte;
      }
    }
    emit(prefix, width);
    // The decoder defines an entry on this last code too, before it reads the end code.
    if (nextCode == 1 << width && width < kMaxCodeWidth) ++width;
    emit(static_cast<std::uint32_t>(clearCode + 1), width);
    if (frozenAlive) {
      frozenRun.add(frozenPrefix, kMaxCodeWidth);
      frozenRun.add(static_cast<std::uint32_t>(clearCode + 1), kMaxCodeWidth);
    }
    takeCheaper();
  }

  // While the frozen coder runs, the filling coder's codes wait for the choice; otherwise they
  // are the stream's and go out at once.
  void emit(std::uint32_t code, int codeWidth) {
    if (frozenAlive) {
      filling.add(code, codeWidth);
    } else {
      out.putCode(code, codeWidth);
    }
  }

  void stopFrozen() {
    frozenAlive = false;
    filling.writeTo(&out);
    filling.reset();
  }

  // Writes the cheaper coding of the stretch; true when it is the filling coder's.
  bool takeCheaper() {
    bool fillingWins = !frozenAlive || filling.size() <= frozenRun.size();
    (fillingWins ? filling : frozenRun).writeTo(&out);
    return fillingWins;
  }

  void endCycle() {
    frozenAlive = takeCheaper();
    if (frozenAlive) {
      StringTable* full = growing;
      growing = frozen;
      frozen = full;
    }
    startCycle(kMaxCodeWidth);
  }

  // A cycle of the filling coder starts with a clear code as wide as the stream's codes are.
  void startCycle(int clearWidth) {
    filling.reset();
    frozenRun.reset();
    emit(static_cast<std::uint32_t>(clearCode), clearWidth);
    growing->clear();
    width = minCodeSize + 1;
    nextCode = clearCode + 2;
  }

  StringTable tables[2];
  StringTable* growing = &tables[0];
  StringTable* frozen = &tables[1];
  bool frozenAlive = false;
  CodeRun filling;
  CodeRun frozenRun;
  SubBlockWriter out;
  int minCodeSize;
  int clearCode;
  int width = 0;     // bits of the filling coder's next code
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
