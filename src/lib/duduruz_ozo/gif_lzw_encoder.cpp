#include "gif_lzw_encoder.h"

#include <cmath>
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
// Codes of a new filling cycle over which it races the frozen coder.
// The race between the coders is judged whenever the filling coder has assigned this many more
// codes; forecasts start from the checkpoint after kFirstForecast codes, and the frozen coder
// takes over when its forecast bits times kForecastMargin are fewer. Earlier forecasts, or a
// smaller margin, took over on some images where the frozen coder then lost.
constexpr int kCheckCodes = 512;
constexpr int kFirstForecast = 1024;
constexpr double kForecastMargin = 1.08;
// A frozen stretch ends early where its coder spends this many times the bits per index it
// spent in the race: on data unlike the table's it would spend up to 12 bits on every index.
// 1.5 ends stretches on the bench photos that still gain; 3 lets runs turned to noise lose more.
constexpr std::uint64_t kStaleRate = 2;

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
// allows. On the bench photos a table kept so codes the stretch the next filling cycle would
// cover in up to a tenth fewer bits, and seldom gains further on. Where a table fills, the two
// race over the stretch, each holding its codes; every kCheckCodes codes of the filling coder
// the race is judged: the frozen coder drops out once it has spent more bits, and takes the
// stretch on alone once it is bound to have spent fewer at the filling cycle's end. A frozen
// stretch ends with a clear code at the first string end after as many indices as the cycle
// before it covered. Only the race costs a second lookup per index; the images where the
// frozen coder gains nothing leave it early.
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
  // Which coder takes the rest of a stretch; Undecided while the race goes on, or when the input
  // ends first.
  enum class Race { Undecided, FillingAhead, FrozenAhead };

  void encodeStrings(const unsigned char* in, std::size_t count) {
    std::size_t at = 1;
    std::size_t cycleStart = 0;
    std::uint32_t prefix = in[0];
    while (out.ok()) {
      if (!fillTable(in, count, &at, &prefix)) {
        endFilling(prefix, &out);
        return;
      }
      // The string the full table could not extend starts the next stretch.
      const std::size_t stretchStart = at - 1;
      std::uint32_t frozenPrefix = prefix;
      std::swap(growing, frozen);
      filling.reset();
      frozenRun.reset();
      filling.putCode(clearCode, kMaxCodeWidth);
      clearTable();
      switch (race(in, count, &at, &prefix, &frozenPrefix)) {
        case Race::Undecided:
          endFilling(prefix, &filling);
          frozenRun.putCode(frozenPrefix, kMaxCodeWidth);
          frozenRun.putCode(endCode, kMaxCodeWidth);
          (filling.size() <= frozenRun.size() ? filling : frozenRun).writeTo(&out);
          return;
        case Race::FillingAhead:
          filling.writeTo(&out);
          cycleStart = stretchStart;
          break;
        case Race::FrozenAhead:
          frozenRun.writeTo(&out);
          if (!keepFrozen(in, count, stretchStart + (stretchStart - cycleStart), &at, &frozenPrefix,
                          frozenRun.size(), at - stretchStart)) {
            out.putCode(frozenPrefix, kMaxCodeWidth);
            out.putCode(endCode, kMaxCodeWidth);
            return;
          }
          cycleStart = at - 1;
          prefix = frozenPrefix;
          startCycle(kMaxCodeWidth);
          break;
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

  // Both coders from in[*at], each holding its codes, until a checkpoint gives the rest of the
  // stretch to one of them, the frozen one falls behind or the input ends. A frozen coder
  // with more codes than the filling one has spent more bits, as its codes are the widest.
  Race race(const unsigned char* in, std::size_t count, std::size_t* at, std::uint32_t* prefixAt,
            std::uint32_t* frozenAt) {
    StringTable& table = *growing;
    const StringTable& full = *frozen;
    std::uint32_t prefix = *prefixAt;
    std::uint32_t frozenPrefix = *frozenAt;
    int next = nextCode;
    int codeWidth = width;
    const int first = next;
    const std::size_t start = *at;
    Checkpoint last{0, 0, 0, 0};
    Race result = Race::Undecided;
    std::size_t i = *at;
    for (; i < count; ++i) {
      const std::uint32_t byte = in[i];
      std::uint32_t key;
      std::uint32_t slot;
      bool check = false;
      if (endsString(table, byte, codeWidth, &prefix, &key, &slot, &filling)) {
        addString(&table, key, slot, &next, &codeWidth);
        check = ((next - first) & (kCheckCodes - 1)) == 0;
      }
      const int frozenCode = full.lookup(frozenPrefix << 8 | byte);
      if (frozenCode >= 0) {
        frozenPrefix = static_cast<std::uint32_t>(frozenCode);
      } else if (frozenRun.codes() == filling.codes()) {
        result = Race::FillingAhead;
        ++i;
        break;
      } else {
        frozenRun.putCode(frozenPrefix, kMaxCodeWidth);
        frozenPrefix = byte;
      }
      if (check) {
        const Checkpoint now{next - first, filling.size(), frozenRun.size(), i + 1 - start};
        result = judge(last, now, next);
        if (result != Race::Undecided) {
          ++i;
          break;
        }
        last = now;
      }
    }
    *at = i;
    *prefixAt = prefix;
    *frozenAt = frozenPrefix;
    nextCode = next;
    width = codeWidth;
    return result;
  }

  struct Checkpoint {
    int codes;  // assigned by the filling coder in the race
    std::uint32_t fillingBits;
    std::uint32_t frozenBits;
    std::size_t indices;  // coded by both
  };

  // The coder that takes the rest of the stretch, or Undecided. The filling coder's codes cover
  // ever more indices each, about as codes ~ indices^alpha; from the last two checkpoints that
  // tells how many indices its cycle will cover. Up to there its bits are taken to grow per
  // code as between the two (its codes only get wider, so this favours it), the frozen coder's
  // per index as they did. The frozen coder takes over when that puts it a margin ahead.
  static Race judge(const Checkpoint& before, const Checkpoint& now, int next) {
    if (now.frozenBits >= now.fillingBits) return Race::FillingAhead;
    if (next + kCheckCodes >= kMaxCodes - 1) return Race::FrozenAhead;
    if (before.codes < kFirstForecast || now.indices <= before.indices) return Race::Undecided;
    const double alpha = std::log(static_cast<double>(now.codes) / before.codes) /
                         std::log(static_cast<double>(now.indices) / before.indices);
    const int codesLeft = kMaxCodes - 1 - next;
    const double cycleIndices =
        now.indices * std::pow(static_cast<double>(now.codes + codesLeft) / now.codes, 1 / alpha);
    const double fillingEnd = now.fillingBits + static_cast<double>(codesLeft) *
                                                    (now.fillingBits - before.fillingBits) /
                                                    (now.codes - before.codes);
    const double frozenEnd = now.frozenBits + (cycleIndices - now.indices) *
                                                  (now.frozenBits - before.frozenBits) /
                                                  (now.indices - before.indices);
    return frozenEnd * kForecastMargin < fillingEnd ? Race::FrozenAhead : Race::Undecided;
  }

  // The frozen coder alone from in[*at] until a string ends at or after in[stop] (true; *prefix
  // then holds the index that starts the next string) or the input ends, or earlier where its
  // bits per index over kCheckCodes codes come to kStaleRate times those of its race (raceBits
  // over raceIndices).
  bool keepFrozen(const unsigned char* in, std::size_t count, std::size_t stop, std::size_t* at,
                  std::uint32_t* prefixAt, std::uint64_t raceBits, std::uint64_t raceIndices) {
    const StringTable& full = *frozen;
    std::uint32_t prefix = *prefixAt;
    bool ended = false;
    std::size_t i = *at;
    std::size_t windowStart = i;
    int windowCodes = 0;
    for (; i < count; ++i) {
      const std::uint32_t byte = in[i];
      const int code = full.lookup(prefix << 8 | byte);
      if (code >= 0) {
        prefix = static_cast<std::uint32_t>(code);
        continue;
      }
      out.putCode(prefix, kMaxCodeWidth);
      prefix = byte;
      if (++windowCodes == kCheckCodes) {
        const std::uint64_t windowBits = std::uint64_t{kCheckCodes} * kMaxCodeWidth;
        if (windowBits * raceIndices > kStaleRate * raceBits * (i + 1 - windowStart)) stop = i;
        windowCodes = 0;
        windowStart = i + 1;
      }
      if (i >= stop) {
        ended = true;
        ++i;
        break;
      }
    }
    *at = i;
    *prefixAt = prefix;
    return ended;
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
