#include "gif_lzw_encoder.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "koAllocRef.h"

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
// A kept table codes a stretch only when it takes fewer than kKeepNumerator / kKeepDenominator
// of the bits that a table filled anew takes there: a new table costs more than it saves in the
// stretch that fills it and pays off in the stretches after, which a plain comparison never sees.
// Sixteen seventeenths keeps tables on the bench photos about as long as a search of all clear
// points over them would, and a clear when the photo's content moves on. In the stretch that the
// input ends in, no stretch follows, and the cheaper coding wins.
constexpr std::uint32_t kKeepNumerator = 16;
constexpr std::uint32_t kKeepDenominator = 17;
// The kept table drops out of a stretch once it is behind the new table's coding at one of the
// checks, every this many codes of the new table.
constexpr int kCheckCodes = 256;
// The kept table looks ahead in stretches where the new table's strings average at most this
// many indices.
constexpr std::size_t kLookAheadIndicesPerCode = 4;

constexpr int kHashBits = 15;
constexpr std::uint32_t kHashSlots = 1u << kHashBits;
constexpr std::uint32_t kHashMask = kHashSlots - 1;
constexpr std::uint16_t kEmptySlot = 0;

// The string table beyond the roots, as open addressing over (prefix code, next byte): a slot
// holds its string's code + 1 (0 is a gap), and keys[code] the string's key, prefix << 8 | byte.
// At most 4094 - 6 + 1 entries live in 32768 slots: an eighth full, linear probing nearly always
// finds the key or a gap at the first slot, so that the branch on a second step seldom
// mispredicts, and the slots take no more room than half as many of code and key together.
class StringTable {
 public:
  void clear() { std::memset(slots, 0, sizeof slots); }

  // The code of the string `key` = prefix << 8 | byte, or -1 with *slot where it belongs.
  int find(std::uint32_t key, std::uint32_t* slot) const {
    std::uint32_t at = hash(key);
    for (;;) {
      const std::uint16_t entry = slots[at];
      if (entry == kEmptySlot) {
        *slot = at;
        return -1;
      }
      if (keys[entry - 1] == key) return entry - 1;
      at = (at + 1) & kHashMask;
    }
  }

  int lookup(std::uint32_t key) const {
    std::uint32_t slot;
    return find(key, &slot);
  }

  void insert(std::uint32_t slot, std::uint32_t key, int code) {
    slots[slot] = static_cast<std::uint16_t>(code + 1);
    keys[code] = key;
  }

 private:
  static std::uint32_t hash(std::uint32_t key) { return (key * 0x9E3779B1u) >> (32 - kHashBits); }

  std::uint16_t slots[kHashSlots];
  std::uint32_t keys[kMaxCodes];  // only the codes some slot holds are read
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

// The codes of a stretch with their widths, held until the stretch's table is chosen.
class CodeRun {
 public:
  // A new table's stretch is a clear code and at most 4094 more codes; a kept table drops out
  // before it has more codes than that. Two more make room for the last string and the end code.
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

// Where the new table's coding of a stretch stood every kCheckCodes codes: the index its next
// string starts at and the bits spent before it.
class Checkpoints {
 public:
  void reset() { count = 0; }
  void add(std::size_t at, std::uint32_t bits) { marks[count++] = Mark{at, bits}; }
  int size() const { return count; }
  std::size_t at(int i) const { return marks[i].at; }
  std::uint32_t bits(int i) const { return marks[i].bits; }

 private:
  struct Mark {
    std::size_t at;
    std::uint32_t bits;
  };
  Mark marks[kMaxCodes / kCheckCodes + 1];
  int count = 0;
};

// The longest string of a table at some index: its length and the codes of the string and of
// the string without its last index (the latter only when the length is above 1).
struct Match {
  std::size_t length;
  std::uint32_t code;
  std::uint32_t shorter;
};

// LZW over a byte string. The decoder defines an entry one code later than the encoder, so the
// encoder, having assigned codes below nextCode, writes its next code with the smallest width w
// for which nextCode <= 1 << w (at most 12).
//
// A table fills greedily from a clear code until assigning would fill it (code 4095), as
// giflib's encoder does. A full table can be kept, with 12-bit codes, as the format allows: on
// photos a table kept codes the next stretch in up to a tenth fewer bits than a new one. Each
// stretch from a full table to the point where a table filled anew would be full again is coded
// both ways, each coding held: by the kept table, and by a new table after a clear code. The
// stream takes the kept table's coding when it is cheap enough (kKeepNumerator), else the new
// table's, which is then the table kept. Either way the next stretch starts where a stream that
// only clears would start its next cycle, so the stream is never longer than clearing alone.
//
// The kept table takes no entries, so a shorter string costs it nothing but its code: it parses
// with one step of lookahead, taking a string one index shorter when the string after that
// reaches further than the string after the longest one would (fewer codes for the stretch).
// It drops out of a stretch it is losing: the second coding is the cost.
class LzwEncoder {
 public:
  LzwEncoder(int rootBits, LzwSink sink, void* context)
      : out(static_cast<unsigned char>(rootBits), sink, context),
        minCodeSize(rootBits),
        clearCode(1u << rootBits),
        endCode(clearCode + 1) {}

  bool encode(const unsigned char* indices, std::size_t count) {
    out.putCode(clearCode, minCodeSize + 1);
    clearTable();
    if (count == 0) {
      out.putCode(endCode, width);
      return out.finish();
    }
    std::size_t at = 0;
    filling.reset();
    bool full = fillTable(indices, count, &at);
    filling.writeTo(&out);
    while (full && out.ok()) full = codeStretch(indices, count, &at);
    return out.finish();
  }

 private:
  // The stretch from the string at in[*at], with the table just filled or kept, to where a new
  // table is full again or the input ends (false).
  bool codeStretch(const unsigned char* in, std::size_t count, std::size_t* at) {
    std::swap(growing, frozen);
    const std::size_t start = *at;
    filling.reset();
    filling.putCode(clearCode, kMaxCodeWidth);
    clearTable();
    const bool full = fillTable(in, count, at);
    if (codeWithKeptTable(in, start, *at, full) &&
        keptWins(frozenRun.size(), filling.size(), full)) {
      // The decoder goes on with the kept table; the new one is dropped.
      std::swap(growing, frozen);
      frozenRun.writeTo(&out);
    } else {
      filling.writeTo(&out);
    }
    return full;
  }

  // Whether `kept` bits of the kept table's coding beat `fresh` of the new table's, with a
  // stretch to follow (full) or not.
  static bool keptWins(std::uint32_t kept, std::uint32_t fresh, bool full) {
    if (!full) return kept < fresh;
    return static_cast<std::uint64_t>(kept) * kKeepDenominator <
           static_cast<std::uint64_t>(fresh) * kKeepNumerator;
  }

  // The growing table from the string at in[*at] into filling, until the table is full (true;
  // *at is then where the next string starts) or the input ends (false, after the last string
  // and the end code).
  bool fillTable(const unsigned char* in, std::size_t count, std::size_t* at) {
    StringTable& table = *growing;
    std::uint32_t prefix = in[*at];
    int next = nextCode;
    int codeWidth = width;
    const int first = next;
    bool full = false;
    checkpoints.reset();
    std::size_t i = *at + 1;
    for (; i < count; ++i) {
      const std::uint32_t key = prefix << 8 | in[i];
      std::uint32_t slot;
      const int code = table.find(key, &slot);
      if (code >= 0) {
        prefix = static_cast<std::uint32_t>(code);
        continue;
      }
      filling.putCode(prefix, codeWidth);
      prefix = in[i];
      if (next == kMaxCodes - 1) {
        full = true;
        break;
      }
      table.insert(slot, key, next++);
      if (next > 1 << codeWidth && codeWidth < kMaxCodeWidth) ++codeWidth;
      if (((next - first) & (kCheckCodes - 1)) == 0) checkpoints.add(i, filling.size());
    }
    *at = i;
    nextCode = next;
    width = codeWidth;
    if (!full) endFilling(prefix);
    return full;
  }

  // The filling table's last string and the end code.
  void endFilling(std::uint32_t prefix) {
    filling.putCode(prefix, width);
    // The decoder defines an entry on this last code too, before it reads the end code.
    if (nextCode == 1 << width && width < kMaxCodeWidth) ++width;
    filling.putCode(endCode, width);
  }

  // Makes *match, a string of the kept table, one index longer with `next` when the table
  // holds that string; false when it does not.
  bool growMatch(std::uint32_t next, Match* match) const {
    const int code = frozen->lookup(match->code << 8 | next);
    if (code < 0) return false;
    match->shorter = match->code;
    match->code = static_cast<std::uint32_t>(code);
    ++match->length;
    return true;
  }

  // Extends *match, a string of the kept table at in[from], to the longest one that ends before
  // in[end].
  void extendMatch(const unsigned char* in, std::size_t from, std::size_t end, Match* match) const {
    while (from + match->length < end && growMatch(in[from + match->length], match)) {
    }
  }

  Match longestMatch(const unsigned char* in, std::size_t from, std::size_t end) const {
    Match match{1, in[from], 0};
    extendMatch(in, from, end, &match);
    return match;
  }

  // The string to code at in[at], where `here` is the longest: it, or the one an index shorter
  // when the string after that reaches further than the one after `here`. *next becomes the
  // longest string where the chosen one ends.
  Match chooseString(const unsigned char* in, std::size_t at, std::size_t end, const Match& here,
                     bool lookAhead, Match* next) const {
    const std::size_t after = at + here.length;
    if (!lookAhead || here.length == 1) {
      *next = longestMatch(in, after, end);
      return here;
    }
    Match instead{1, in[after - 1], 0};
    *next = Match{1, in[after], 0};
    walkBoth(in, after, end, next, &instead);
    if (instead.length <= next->length + 1) return here;
    extendMatch(in, after - 1, end, &instead);
    *next = instead;
    return Match{here.length - 1, here.shorter, 0};
  }

  // Extends *first (at in[from]) to its longest string and *second (at in[from - 1]) as long as it
  // can still come out two longer, one lookup of each per step: the two walks do not depend on
  // each other, so their lookups overlap.
  void walkBoth(const unsigned char* in, std::size_t from, std::size_t end, Match* first,
                Match* second) const {
    bool firstGoes = true;
    bool secondGoes = true;
    while (firstGoes || secondGoes) {
      if (firstGoes) {
        const std::size_t i = from + first->length;
        firstGoes = i < end && growMatch(in[i], first);
      }
      if (secondGoes) {
        const std::size_t i = from - 1 + second->length;
        secondGoes = i < end && (firstGoes || second->length <= first->length + 1) &&
                     growMatch(in[i], second);
      }
    }
  }

  // The kept table's coding of in[start] to in[end - 1] into frozenRun, the end code after it
  // where the input ends (not full); false when it drops out: behind the new table's coding at a
  // checkpoint, or with more codes than it.
  bool codeWithKeptTable(const unsigned char* in, std::size_t start, std::size_t end, bool full) {
    frozenRun.reset();
    // Looking ahead costs a walk for every string and saves a fraction of the strings, which
    // pays where strings are short, as in photos, and not in long runs.
    const bool lookAhead = end - start <= kLookAheadIndicesPerCode * filling.codes();
    int mark = 0;
    std::size_t at = start;
    Match here = longestMatch(in, at, end);
    while (at < end) {
      Match next{0, 0, 0};
      const Match chosen =
          at + here.length < end ? chooseString(in, at, end, here, lookAhead, &next) : here;
      frozenRun.putCode(chosen.code, kMaxCodeWidth);
      at += chosen.length;
      here = next;
      if (frozenRun.codes() > filling.codes()) return false;
      while (mark < checkpoints.size() && checkpoints.at(mark) <= at) {
        if (!keptWins(frozenRun.size(), checkpoints.bits(mark), full)) return false;
        ++mark;
      }
    }
    if (!full) frozenRun.putCode(endCode, kMaxCodeWidth);
    return true;
  }

  void clearTable() {
    growing->clear();
    width = minCodeSize + 1;
    nextCode = static_cast<int>(clearCode) + 2;
  }

  StringTable tables[2];
  StringTable* growing = &tables[0];  // the table the next new stretch fills
  StringTable* frozen = &tables[1];   // the full table the decoder holds
  CodeRun filling;
  CodeRun frozenRun;
  Checkpoints checkpoints;
  SubBlockWriter out;
  int minCodeSize;
  std::uint32_t clearCode;
  std::uint32_t endCode;
  int width = 0;     // bits of the filling table's next code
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

LzwEncoderRoom::LzwEncoderRoom() : bytes(KO_MALLOC(sizeof(LzwEncoder))) {}

LzwEncoderRoom::~LzwEncoderRoom() {
  KO_FREE(bytes);
}

bool writeLzwImageData(const LzwEncoderRoom& room, const unsigned char* indices, std::size_t count,
                       int minCodeSize, LzwSink sink, void* context) {
  if (!room.taken() || !argumentsValid(indices, count, minCodeSize, sink)) return false;
  auto* encoder = new (room.get()) LzwEncoder(minCodeSize, sink, context);
  const bool written = encoder->encode(indices, count);
  encoder->~LzwEncoder();
  return written;
}

}  // namespace duduruz_ozo
