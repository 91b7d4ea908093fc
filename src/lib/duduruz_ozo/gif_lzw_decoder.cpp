// The LZW decoder of GIF image data.
//
// The string table. Every entry above the end code is a string that has already come out: the
// string of one code followed by the first byte of the code after it, which the raster holds
// from where the first of those codes wrote. So an entry, a root's too, is kept as
//   head    its first bytes, up to 8, as one word (little-endian); root i's is the byte i & 0xFF;
//   place   where the whole string stands in the raster, as the low 32 bits of its address; read
//           only for strings of more than 8, so an entry of two bytes a run of roots or a first
//           code makes leaves it unset;
//   length  its length.
// A code copies its string: strings of up to 8 bytes (most of them) are one store of the head,
// which never waits on the raster's recent stores; longer ones copy the rest from the raster, 8
// bytes at a time, from at least 8 bytes back (the string stands at least its own length minus
// one back), so that every word read was written before.
//
// The entry a code completes. After each code, the entry nextcode names is prepared from that
// code's string: its head, one byte more than its length and, after a string copied, its place. The
// next code completes it by adding its own first byte to the head (for a code equal to nextcode,
// the first byte of the prepared entry itself) and takes nextcode one further. A full table takes
// no entries; the spare slot past it takes the preparations.
//
// The loop takes a code and hands it to a step: a known string copied, roots included; a clear
// and the first code after it; or, in pieces that are mostly roots, a run of roots, which
// writes each root as it comes and never looks one up. Anything else (the end code, a code
// above nextcode, a first code after a reset that is no root) ends decoding. Every entry a code
// can name is prepared since the last reset, so nothing an earlier image or read left in the
// table is ever read.

#include "gif_lzw_decoder.h"

#include <cstring>

namespace duduruz_ozo {
namespace {

using Entry = LzwDecoder::Entry;

constexpr std::uint32_t kWord = 8;
constexpr int kMaxCodeSize = 12;
// Bytes of code stream decoded in one way before the next way is chosen, whatever the size of
// the pieces fed.
constexpr std::size_t kSlice = 512;

// The first byte of an entry's string, read alone: the head's lowest, the first in memory.
DUDURUZ_ALWAYS_INLINE unsigned char firstByteOf(const Entry& entry) {
  return *reinterpret_cast<const unsigned char*>(&entry.head);
}

// The length of the clear code's and the end code's entries.
constexpr std::uint32_t kNoString = 0xFFFFFFFF;

// The string of `length` bytes whose head this is, one byte longer; a head holds 8 bytes at most.
DUDURUZ_ALWAYS_INLINE std::uint64_t appendByte(std::uint64_t head, std::uint32_t length,
                                               unsigned char byte) {
  if (DUDURUZ_RARELY(length >= kWord)) return head;
  return head | static_cast<std::uint64_t>(byte) << (8 * length);
}

// An index's place in the raster (see LzwDecoder::Entry).
DUDURUZ_ALWAYS_INLINE std::uint32_t placeOf(const unsigned char* index) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(index));
}

// The first `room` bytes of a string, one at a time, so that nothing lands past the raster.
DUDURUZ_NOINLINE void putClipped(unsigned char* out, std::uint64_t head, const unsigned char* from,
                                 std::size_t room) {
  for (std::size_t i = 0; i < room; ++i) {
    out[i] = i < kWord ? static_cast<unsigned char>(head >> (8 * i)) : from[i];
  }
}

// One run of the loop over one piece of data, its state in locals. kByteWise takes in one byte
// at a time, as minimum code sizes 0 and 1 need: their masks reach one bit above the width, and
// that bit is the next code's when it has already arrived and 0 when not. Wider codes are taken
// from 8 bytes gathered at once; their masks take exactly the width, so bits gathered ahead of
// need cannot change a code.
template <bool kByteWise, bool kRootRuns>
class Loop {
 public:
  DUDURUZ_ALWAYS_INLINE Loop(const LzwState& start, unsigned char* raster, unsigned char* rasterEnd,
                             Entry* entries, const unsigned char* data, std::size_t size)
      : s(start),
        base(raster),
        end(rasterEnd),
        out(raster + start.written),
        table(entries),
        in(data),
        last(data + size) {
    followNextcode();
    if (s.prevcode >= 0) {
      lastHead = pending->head;
      lastLength = pending->length - 1;
    }
  }

  DUDURUZ_ALWAYS_INLINE void run() {
    if (s.prevcode < 0 && !takeFirstCode()) return;
    while (haveCode()) {
      const int code = peekCode();
      dropCode();
      if (kRootRuns && code < s.clearcode) {
        if (!takeRoots(code)) break;
        continue;
      }
      if (DUDURUZ_RARELY(entryOf(code) > pending)) {
        s.ended = true;
        break;
      }
      if (!copyKnown(code)) break;
    }
  }

  // The state to keep, and whether decoding goes on.
  DUDURUZ_ALWAYS_INLINE bool store(LzwState* kept) {
    if (!kByteWise) s.nextcode = static_cast<int>(pending - table);
    s.written = static_cast<std::size_t>(out - base);
    s.firstbyte = static_cast<unsigned char>(lastHead);
    // Bits gathered ahead of need belong to bytes not yet consumed; only the rest carries over.
    s.bits = s.bitcount > 0 ? s.bits & ((std::uint64_t{1} << s.bitcount) - 1) : 0;
    *kept = s;
    return !s.ended && out != end;
  }

 private:
  // Eight bytes at once, with at least eight left; those that do not fit stay unconsumed and are
  // added again, at the same places, by the next refill.
  DUDURUZ_ALWAYS_INLINE void refillWord() {
    std::uint64_t word = 0;
    std::memcpy(&word, in, sizeof word);
    s.bits |= word << s.bitcount;
    in += (63 - s.bitcount) >> 3;
    // The count plus 8 for each byte taken, for a count below 64.
    s.bitcount |= 56;
  }

  // Enough bits for a code, or false when the piece ends first.
  DUDURUZ_ALWAYS_INLINE bool haveCode() {
    if (!DUDURUZ_RARELY(s.bitcount < s.codesize)) return true;
    if (!kByteWise && last - in >= static_cast<std::ptrdiff_t>(sizeof(std::uint64_t))) {
      refillWord();
      return true;
    }
    while (s.bitcount < s.codesize) {
      if (in == last) return false;
      s.bits |= static_cast<std::uint64_t>(*in++) << s.bitcount;
      s.bitcount += 8;
    }
    return true;
  }

  DUDURUZ_ALWAYS_INLINE int peekCode() const {
    return static_cast<int>(s.bits & static_cast<std::uint64_t>(s.codemask));
  }

  DUDURUZ_ALWAYS_INLINE void dropCode() {
    s.bits >>= s.codesize;
    s.bitcount -= s.codesize;
  }

  // The first code after a reset, which must be a root; it completes no entry. False when
  // decoding stops before one is taken: the piece or the raster ends (prevcode stays -1), or a
  // code that is no root ends decoding, as it would name an entry this reset has not defined.
  DUDURUZ_ALWAYS_INLINE bool takeFirstCode() {
    while (out != end && haveCode()) {
      const int code = peekCode();
      dropCode();
      if (code == s.clearcode) continue;
      if (code > s.clearcode) {
        s.ended = true;
        return false;
      }
      const auto root = static_cast<unsigned char>(code);
      *out = root;
      prepareEntry(root, 1);
      ++out;
      s.prevcode = code;
      return true;
    }
    return false;
  }

  // A code up to nextcode: a string of the table, the entry before completed and the string
  // copied, or the clear code or the end code. False when decoding stops: at the end code, or
  // when the piece or the raster ends (the raster then holds the string's first bytes).
  DUDURUZ_ALWAYS_INLINE bool copyKnown(int code) {
    const Entry& known = *entryOf(code);
    // A prepared entry has its length and first byte already; the clear code's and the end
    // code's length is more than any room.
    const std::uint32_t length = known.length;
    // As addresses, so that the sum of a string that does not fit names no place.
    const std::uintptr_t after = reinterpret_cast<std::uintptr_t>(out) + length;
    if (DUDURUZ_RARELY(after > reinterpret_cast<std::uintptr_t>(end))) return takeOther(code);
    completeEntry(firstByteOf(known));
    // Loaded after the completion: a code equal to nextcode names the entry it completed.
    const std::uint64_t head = known.head;
    s.prevcode = code;
    std::memcpy(out, &head, kWord);
    prepareEntry(head, length);
    // The prepared entry is at least 2 long, and may be more than 8: it needs its place.
    pending->place = placeOf(out);
    if (DUDURUZ_RARELY(length > kWord)) copyTail(at(known.place), length);
    out += length;
    return true;
  }

  // The clear code, the end code, or a string longer than the room left.
  DUDURUZ_ALWAYS_INLINE bool takeOther(int code) {
    if (code == s.clearcode) {
      lzwRestart(&s);
      followNextcode();
      return takeFirstCode();
    }
    if (code == s.eoicode) {
      s.ended = true;
      return false;
    }
    const Entry& known = table[code];
    completeEntry(firstByteOf(known));
    s.prevcode = code;
    // Only a string of more than 8 has a place kept (see the top of the unit).
    const unsigned char* from = known.length > kWord ? at(known.place) : nullptr;
    putClipped(out, known.head, from, static_cast<std::size_t>(end - out));
    out = end;
    return false;
  }

  // A root, and the roots right after it, each one byte of the raster. Each completes the entry
  // of the one before, whose string is those two bytes; a code that is no root is left untaken.
  // False when the raster is full.
  DUDURUZ_ALWAYS_INLINE bool takeRoots(int root) {
    if (out == end) return false;
    auto byte = static_cast<unsigned char>(root);
    completeEntry(byte);
    *out = byte;
    while (out + 1 != end && haveCode()) {
      const int code = peekCode();
      if (code >= s.clearcode) break;
      dropCode();
      const auto next = static_cast<unsigned char>(code);
      // A full table's spare slot takes it unused.
      pending->head = byte | static_cast<std::uint64_t>(next) << 8;
      pending->length = 2;
      countEntry();
      *++out = next;
      byte = next;
      root = code;
    }
    prepareEntry(byte, 1);
    ++out;
    s.prevcode = root;
    return true;
  }

  // The entry nextcode names, completed by the first byte of the string after it.
  // Stored also when the table is full, into the spare slot, so that no branch waits on the
  // length.
  DUDURUZ_ALWAYS_INLINE void completeEntry(unsigned char first) {
    pending->head = appendByte(lastHead, lastLength, first);
    countEntry();
  }

  // One entry more, as lzwCountEntry counts it, with the pending entry in place of nextcode:
  // wider codes reach a new width when the pending entry reaches the limit; once codes are 12 bits
  // wide the limit is the table's end, and then the spare slot's end.
  DUDURUZ_ALWAYS_INLINE void countEntry() {
    if (kByteWise) {
      if (s.nextcode >= kLzwMaxCodes) return;
      lzwCountEntry(&s);
      ++pending;
      return;
    }
    if (DUDURUZ_RARELY(++pending == limit)) reachLimit();
  }

  // The width grows, or the table is full: the spare slot then stays the pending entry, and
  // the limit one past it brings every later entry back here.
  DUDURUZ_ALWAYS_INLINE void reachLimit() {
    if (s.codesize == kMaxCodeSize) {
      pending = table + kLzwMaxCodes;
      limit = pending + 1;
      return;
    }
    ++s.codesize;
    s.codemask += s.codemask + 1;
    limit = table + (s.codemask + 1);
  }

  // The pending entry and the limit for the current nextcode and width.
  DUDURUZ_ALWAYS_INLINE void followNextcode() {
    pending = table + s.nextcode;
    if (s.codesize < kMaxCodeSize) {
      limit = table + (s.codemask + 1);
    } else {
      limit = table + (s.nextcode < kLzwMaxCodes ? kLzwMaxCodes : kLzwMaxCodes + 1);
    }
  }

  // The entry the next code completes: this code's string and one byte more; where it stands is
  // the caller's to add where the string may be long. Field by field: a store of the whole entry
  // at once would be put together in memory first, and a load of one of its fields soon after
  // would then wait for it.
  DUDURUZ_ALWAYS_INLINE void prepareEntry(std::uint64_t head, std::uint32_t length) {
    Entry& entry = *pending;
    entry.head = head;
    entry.length = length + 1;
    lastHead = head;
    lastLength = length;
  }

  // A code's entry; codes are never negative, and as unsigned they index without a widening.
  DUDURUZ_ALWAYS_INLINE Entry* entryOf(int code) const {
    return table + static_cast<unsigned>(code);
  }

  // The string standing at this place. A raster holds fewer than 2^32 indices, so the distance
  // from its start comes back exact in 32-bit unsigned arithmetic: keeping a place costs no
  // subtraction, finding one (for long strings only) one.
  DUDURUZ_ALWAYS_INLINE const unsigned char* at(std::uint32_t place) const {
    return base + static_cast<std::uint32_t>(place - placeOf(base));
  }

  // The bytes of a long string after its head, from where it stands; the raster's slack takes
  // the bytes of the last word past the string.
  DUDURUZ_ALWAYS_INLINE void copyTail(const unsigned char* from, std::uint32_t length) {
    std::memcpy(out + kWord, from + kWord, kWord);
    for (std::uint32_t i = 2 * kWord; i < length; i += kWord) {
      std::memcpy(out + i, from + i, kWord);
    }
  }

  LzwState s;
  unsigned char* const base;
  unsigned char* const end;
  unsigned char* out;
  Entry* const table;
  const unsigned char* in;
  const unsigned char* const last;
  // The entry nextcode names, and where the width next grows (or, at 12 bits, the table ends).
  Entry* pending = nullptr;
  Entry* limit = nullptr;
  // The string of the code before: the head and length of the entry nextcode names, less the
  // byte the next code adds.
  std::uint64_t lastHead = 0;
  std::uint32_t lastLength = 0;
};

}  // namespace

DUDURUZ_READ_PATH LzwState lzwStart(unsigned char minCodeSize) {
  LzwState s;
  s.mincodesize = minCodeSize;
  s.clearcode = 1 << minCodeSize;
  s.eoicode = s.clearcode + 1;
  lzwRestart(&s);
  return s;
}

DUDURUZ_READ_PATH LzwDecoder::LzwDecoder(const LzwState& start, unsigned char* raster,
                                         std::size_t count)
    : state(start), base(raster), end(raster + count) {
  // No string is as long as these two lengths, nor as the room left in any raster (at most
  // 65535 * 65535 indices), so copyKnown takes them aside with strings that do not fit.
  table[start.clearcode].length = kNoString;
  table[start.eoicode].length = kNoString;
}

template <bool kByteWise, bool kRootRuns>
DUDURUZ_ALWAYS_INLINE bool LzwDecoder::decode(const unsigned char* data, std::size_t size) {
  Loop<kByteWise, kRootRuns> loop(state, base, end, table, data, size);
  loop.run();
  return loop.store(&state);
}

// decode's forms as functions of their own, which the read path's section holds.
DUDURUZ_READ_PATH DUDURUZ_LINE_ALIGNED bool LzwDecoder::decodeStrings(const unsigned char* data,
                                                                      std::size_t size) {
  return decode<false, false>(data, size);
}

DUDURUZ_READ_PATH DUDURUZ_LINE_ALIGNED bool LzwDecoder::decodeRootRuns(const unsigned char* data,
                                                                       std::size_t size) {
  return decode<false, true>(data, size);
}

DUDURUZ_READ_PATH DUDURUZ_LINE_ALIGNED bool LzwDecoder::decodeNarrow(const unsigned char* data,
                                                                     std::size_t size) {
  return decode<true, false>(data, size);
}

// Root runs never look their roots up; every other way of decoding copies them as strings of one
// byte.
DUDURUZ_READ_PATH void LzwDecoder::setRoots() {
  for (int root = 0; root < state.clearcode; ++root) {
    table[root] = Entry{static_cast<unsigned char>(root), 0, 1};
  }
  rootsSet = true;
}

DUDURUZ_READ_PATH bool LzwDecoder::feed(const unsigned char* data, std::size_t size) {
  if (state.ended || base + state.written == end) return false;
  if (state.mincodesize < 2) {
    if (!rootsSet) setRoots();
    return decodeNarrow(data, size);
  }
  for (;;) {
    const std::size_t slice = size < kSlice ? size : kSlice;
    if (!decodeSlice(data, slice)) return false;
    data += slice;
    size -= slice;
    if (size == 0) return true;
  }
}

// Runs of roots cost a branch at every root that the loop of strings does not have, and one that
// no predictor foresees where roots and strings mix. They pay only where most codes are roots, as
// is likely after a slice of about a code or more to an index. The same holds for a small raster:
// a predictor that has seen its stream over and over foresees even the mixed roots, which a
// stream read once does not have.
DUDURUZ_READ_PATH bool LzwDecoder::decodeSlice(const unsigned char* data, std::size_t size) {
  const std::size_t before = state.written;
  if (!rootRuns && !rootsSet) setRoots();
  const bool more = rootRuns ? decodeRootRuns(data, size) : decodeStrings(data, size);
  const std::size_t codes = size * 8 / static_cast<std::size_t>(state.codesize);
  rootRuns = codes * 5 >= (state.written - before) * 4;
  return more;
}

DUDURUZ_READ_PATH LzwState LzwDecoder::finish() {
  unsigned char* fill = base + state.written;
  const auto beyond = static_cast<std::size_t>(end - fill);
  if (beyond != 0) std::memset(fill, 0, beyond < kWord ? beyond : kWord);
  return state;
}

}  // namespace duduruz_ozo
