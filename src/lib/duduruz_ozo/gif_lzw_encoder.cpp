#include "gif_lzw_encoder.h"

#include <cstdint>
#include <cstring>
#include <utility>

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
// The frozen coder drops out of a race once it has spent more bits than the filling coder at one
// of the checks, every this many codes of the filling coder (512: the same sizes within 0.1 %,
// a little more time on the images where it loses).
constexpr int kCheckCodes = 256;
// After the frozen coder has lost a race, the filling coder's next full table clears without
// one; the images where the frozen coder seldom wins spend less time on it (hibiscus.regular
// 1.37 to 1.14 times the time of clearing alone), the photos keep nearly all of its gain.
constexpr int kRacesSkippedAfterLoss = 1;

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

  // Bits go out 32 at a time, which takes a branch every third code or so.
  void putCode(std::uint32_t code, int width) {
    bits |= static_cast<std::uint64_t>(code) << bitCount;
    bitCount += width;
    if (bitCount >= 32) putWord();
  }

  // Pads the last byte with zero bits, closes the open sub-block and adds the terminator.
  bool finish() {
    for (; bitCount > 0; bitCount -= 8) {
      putByte(static_cast<unsigned char>(bits));
      bits >>= 8;
    }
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

  void putWord() {
    if (blockEnd - fill >= 4) {
      for (int i = 0; i < 4; ++i) buffer[fill + i] = static_cast<unsigned char>(bits >> 8 * i);
      fill += 4;
      if (fill == blockEnd) closeFullSubBlock();
    } else {
      for (int i = 0; i < 4; ++i) putByte(static_cast<unsigned char>(bits >> 8 * i));
    }
    bits >>= 32;
    bitCount -= 32;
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
  std::uint64_t bits = 0;  // pending bits, at most 31 + 12
  int bitCount = 0;
  bool failed = false;
  std::size_t fill = 0;                   // bytes of buffer in use
  std::size_t lengthAt = 0;               // length byte of the open sub-block
  std::size_t blockEnd = 0;               // where the open sub-block is full
  unsigned char buffer[kChunkBytes + 1];  // room for the terminator after a full chunk
};

// The codes of a race's stretch with their widths, held until the stretch's coder is chosen.
class CodeRun {
 public:
  // The filling coder's race is a clear code and at most 4094 more codes; the frozen coder
  // drops out before it has more codes than that. Two more make room for the last string and
  // the end code.
  static constexpr int kCapacity = kMaxCodes + 2;

  void reset() {
    count = 0;
    bits = 0;
  }
  int codes() const { return count; }
  void putCode(std::uint32_t code, int width) {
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
  std::uint16_t items[kCapacity];  // the code, its width above the code's 12 bits
  int count = 0;
  std::uint32_t bits = 0;
};

// Greedy LZW over a byte string. The decoder defines an entry one code later than the encoder,
// so the encoder, having assigned codes below nextCode, writes its next code with the smallest
// width w for which nextCode <= 1 << w (at most 12).
//
// Two coders. The filling coder clears the table where assigning would fill it (code 4095), as
// giflib's encoder does, so its cycles are a clear code and the codes of a filling table. The
// frozen coder goes on with the table a cycle has just filled and 12-bit codes, as the format
// allows. On the bench photos a table kept so often codes the next cycle's stretch in up to a
// tenth fewer bits. So the two race over that stretch, each holding its codes, and the stream
// takes the cheaper coding of it; the next cycle starts where the filling coder's would, so the
// stream is never longer than clearing alone. The frozen coder drops out of a race it is
// losing, and the cycle after a lost race has none: the second lookup per index is the cost.
class LzwEncoder {
 public:
  LzwEncoder(int rootBits, LzwSink sink, void* context)
      : out(static_cast<unsigned char>(rootBits), sink, context),
        minCodeSize(rootBits),
        clearCode(1u << rootBits),
        endCode(clearCode + 1) {}

  bool encode(const unsigned char* indices, std::size_t count) {
    startCycle(minCodeSize + 1);
    if (count == 0) {
      out.putCode(endCode, width);
    } else {
      encodeStrings(indices, count);
    }
    return out.finish();
  }

 private:
  // How a race ends: the filling coder's cycle is over, the frozen coder dropped out, or the
  // input ended.
  enum class Race { CycleEnded, FrozenOut, InputEnded };

  void encodeStrings(const unsigned char* in, std::size_t count) {
    std::size_t at = 1;
    std::uint32_t prefix = in[0];
    int racesToSkip = 0;
    while (out.ok()) {
      if (!fillTable(in, count, &at, &prefix)) {
        endFilling(prefix, &out);
        return;
      }
      // The filling coder's table is full: it clears, or the table races it over its next
      // cycle, again as long as the filling coder wins whole cycles.
      while (out.ok()) {
        if (racesToSkip > 0) {
          --racesToSkip;
          startCycle(kMaxCodeWidth);
          break;
        }
        std::uint32_t frozenPrefix = prefix;
        std::swap(growing, frozen);
        filling.reset();
        frozenRun.reset();
        filling.putCode(clearCode, kMaxCodeWidth);
        clearTable();
        const Race result = race(in, count, &at, &prefix, &frozenPrefix);
        if (result == Race::InputEnded) {
          endFilling(prefix, &filling);
          frozenRun.putCode(frozenPrefix, kMaxCodeWidth);
          frozenRun.putCode(endCode, kMaxCodeWidth);
          (filling.size() <= frozenRun.size() ? filling : frozenRun).writeTo(&out);
          return;
        }
        if (result == Race::CycleEnded && filling.size() > frozenRun.size()) {
          frozenRun.writeTo(&out);
          startCycle(kMaxCodeWidth);
          break;
        }
        filling.writeTo(&out);
        racesToSkip = kRacesSkippedAfterLoss;
        if (result == Race::FrozenOut) break;
      }
    }
  }

  // The filling coder alone from in[*at] until its table is full (true; *prefix then holds the
  // index that starts the next string) or the input ends.
  bool fillTable(const unsigned char* in, std::size_t count, std::size_t* at,
                 std::uint32_t* prefixAt) {
    StringTable& table = *growing;
    std::uint32_t prefix = *prefixAt;
    int next = nextCode;
    int codeWidth = width;
    bool full = false;
    std::size_t i = *at;
    for (; i < count; ++i) {
      std::uint32_t key;
      std::uint32_t slot;
      if (!endsString(table, in[i], codeWidth, &prefix, &key, &slot, &out)) continue;
      if (next == kMaxCodes - 1) {
        full = true;
        ++i;
        break;
      }
      addString(&table, key, slot, &next, &codeWidth);
    }
    *at = i;
    *prefixAt = prefix;
    nextCode = next;
    width = codeWidth;
    return full;
  }

  // The filling coder's step on one index: true when the table has no string of *prefix and the
  // index, so *prefix's code went to `codes` and the index starts the next string; *key and
  // *slot then tell where that string would go.
  template <class Codes>
  static bool endsString(const StringTable& table, std::uint32_t byte, int codeWidth,
                         std::uint32_t* prefix, std::uint32_t* key, std::uint32_t* slot,
                         Codes* codes) {
    *key = *prefix << 8 | byte;
    const int code = table.find(*key, slot);
    if (code >= 0) {
      *prefix = static_cast<std::uint32_t>(code);
      return false;
    }
    codes->putCode(*prefix, codeWidth);
    *prefix = byte;
    return true;
  }

  static void addString(StringTable* table, std::uint32_t key, std::uint32_t slot, int* next,
                        int* codeWidth) {
    table->insert(slot, key, (*next)++);
    if (*next > 1 << *codeWidth && *codeWidth < kMaxCodeWidth) ++*codeWidth;
  }

  // Both coders from in[*at], each holding its codes, until the filling coder's table is full,
  // the frozen coder falls behind or the input ends. At the cycle's end both codings cover the
  // same indices, and *prefix holds the index that starts the next string of either. A frozen
  // coder with more codes than the filling one has spent more bits, as its codes are the widest.
  Race race(const unsigned char* in, std::size_t count, std::size_t* at, std::uint32_t* prefixAt,
            std::uint32_t* frozenAt) {
    StringTable& table = *growing;
    const StringTable& full = *frozen;
    std::uint32_t prefix = *prefixAt;
    std::uint32_t frozenPrefix = *frozenAt;
    int next = nextCode;
    int codeWidth = width;
    const int first = next;
    Race result = Race::InputEnded;
    std::size_t i = *at;
    for (; i < count; ++i) {
      const std::uint32_t byte = in[i];
      std::uint32_t key;
      std::uint32_t slot;
      bool check = false;
      if (endsString(table, byte, codeWidth, &prefix, &key, &slot, &filling)) {
        if (next == kMaxCodes - 1) {
          frozenRun.putCode(frozenPrefix, kMaxCodeWidth);
          result = Race::CycleEnded;
          ++i;
          break;
        }
        addString(&table, key, slot, &next, &codeWidth);
        check = ((next - first) & (kCheckCodes - 1)) == 0;
      }
      const int frozenCode = full.lookup(frozenPrefix << 8 | byte);
      if (frozenCode >= 0) {
        frozenPrefix = static_cast<std::uint32_t>(frozenCode);
      } else if (frozenRun.codes() == filling.codes()) {
        result = Race::FrozenOut;
        ++i;
        break;
      } else {
        frozenRun.putCode(frozenPrefix, kMaxCodeWidth);
        frozenPrefix = byte;
      }
      if (check && frozenRun.size() >= filling.size()) {
        result = Race::FrozenOut;
        ++i;
        break;
      }
    }
    *at = i;
    *prefixAt = prefix;
    *frozenAt = frozenPrefix;
    nextCode = next;
    width = codeWidth;
    return result;
  }

  // The filling coder's last string and the end code.
  template <class Codes>
  void endFilling(std::uint32_t prefix, Codes* codes) {
    codes->putCode(prefix, width);
    // The decoder defines an entry on this last code too, before it reads the end code.
    if (nextCode == 1 << width && width < kMaxCodeWidth) ++width;
    codes->putCode(endCode, width);
  }

  // A cycle of the filling coder starts with a clear code as wide as the stream's codes are.
  void startCycle(int clearWidth) {
    out.putCode(clearCode, clearWidth);
    clearTable();
  }

  void clearTable() {
    growing->clear();
    width = minCodeSize + 1;
    nextCode = static_cast<int>(clearCode) + 2;
  }

  StringTable tables[2];
  StringTable* growing = &tables[0];
  StringTable* frozen = &tables[1];
  CodeRun filling;
  CodeRun frozenRun;
  SubBlockWriter out;
  int minCodeSize;
  std::uint32_t clearCode;
  std::uint32_t endCode;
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
