#include "gif_lzw_decoder.h"

#include <cstring>

namespace duduruz_ozo {
namespace {

// The scalars while one code is walked.
struct Registers {
  int codesize;
  int codemask;
  int clearcode;
  int nextcode;
  int prevcode;
  int resetsize;  // mincodesize + 1
  unsigned char firstbyte;
};

struct Tables {
  int* prefix;
  unsigned char* suffix;
  unsigned char* stack;
};

inline void restartTable(Registers* r) {
  r->codesize = r->resetsize;
  r->codemask = (1 << r->codesize) - 1;
  r->nextcode = r->clearcode + 2;
  r->prevcode = -1;
}

// The width grows when nextcode has no bit in common with the mask: for minimum code sizes 2 to
// 11 that is when it reaches 1 << codesize, and codemask + nextcode is then the mask of the new
// width. Sizes 0 and 1 follow the same rule literally; their masks then reach one bit above the
// width.
inline void growTable(int* nextcode, int* codesize, int* codemask) {
  ++*nextcode;
  if ((*nextcode & *codemask) == 0 && *nextcode < kLzwMaxCodes) {
    ++*codesize;
    *codemask += *nextcode;
  }
}

inline void defineEntry(int* prefix, unsigned char* suffix, int* nextcode, int* codesize,
                        int* codemask, int prevcode, unsigned char firstbyte) {
  if (*nextcode >= kLzwMaxCodes) return;
  prefix[*nextcode] = prevcode;
  suffix[*nextcode] = firstbyte;
  growTable(nextcode, codesize, codemask);
}

// The stack holds the string last byte first; it comes out first byte first, clipped at end.
inline void popString(const unsigned char* bottom, const unsigned char* top, unsigned char** fill,
                      const unsigned char* end) {
  auto length = static_cast<std::size_t>(top - bottom);
  const auto room = static_cast<std::size_t>(end - *fill);
  if (length > room) length = room;
  unsigned char* out = *fill;
  for (std::size_t i = 0; i < length; ++i) out[i] = *--top;
  *fill = out + length;
}

// One code other than the end code, by walking its prefix chain onto the stack. Every entry's
// prefix is a code below it (the previous code, which is at most the entry before), and only a
// root can follow a reset, so the walk only descends and ends at a root after fewer steps than
// the table has entries: the stack cannot overflow. Not inlined: in the copying decoder it serves
// the rare codes, and its registers would crowd the loops of the common ones.
DUDURUZ_READ_PATH __attribute__((noinline)) int decodeCode(Registers* r, const Tables& t, int code,
                                                           unsigned char** fill,
                                                           const unsigned char* end) {
  if (code == r->clearcode) {
    restartTable(r);
    return 0;
  }
  if (r->prevcode < 0) {
    // Any other code would name an entry this reset has not defined, left by an earlier image
    // or read.
    if (code > r->clearcode) return 1;
    if (*fill != end) *(*fill)++ = t.suffix[code];
    r->prevcode = code;
    r->firstbyte = static_cast<unsigned char>(code);
    return 0;
  }
  if (code > r->nextcode) return 1;
  unsigned char* top = t.stack;
  int walk = code;
  if (walk == r->nextcode) {
    *top++ = r->firstbyte;
    walk = r->prevcode;
  }
  while (walk > r->clearcode) {
    *top++ = t.suffix[walk];
    walk = t.prefix[walk];
  }
  r->firstbyte = t.suffix[walk];
  *top++ = r->firstbyte;
  defineEntry(t.prefix, t.suffix, &r->nextcode, &r->codesize, &r->codemask, r->prevcode,
              r->firstbyte);
  r->prevcode = code;
  popString(t.stack, top, fill, end);
  return 0;
}

// Eight bytes at once, with at least eight left at `in`; those that do not fit stay in `in` and
// are added again, at the same places, by the next refill.
inline void refillWord(std::uint64_t* acc, int* count, const unsigned char** in) {
  std::uint64_t word = 0;
  std::memcpy(&word, *in, sizeof word);
  *acc |= word << *count;
  *in += (63 - *count) >> 3;
  // The count plus 8 for each byte taken, for a count below 64.
  *count |= 56;
}

// The next code when it is a root whose bits are at hand, taken; false, and nothing taken,
// when not.
inline bool takeRoot(std::uint64_t* acc, int* count, const unsigned char** in,
                     const unsigned char* last, int size, int mask, int clear, int* root) {
  if (*count < size) {
    if (last - *in < 8) return false;
    refillWord(acc, count, in);
  }
  *root = static_cast<int>(*acc & static_cast<std::uint64_t>(mask));
  if (*root >= clear) return false;
  *acc >>= size;
  *count -= size;
  return true;
}

constexpr std::uint32_t kCopyChunk = 8;

// The first count bytes of a word, in memory order.
inline void putBytes(unsigned char* out, std::uint64_t chunk, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(chunk >> (8 * i));
}

// The length of a span whose string is not known: larger than any raster's room (a raster holds
// fewer than 2^32 indices), so that the tests of room turn it away with no test of their own.
constexpr std::uint32_t kUnknownLength = 0xffffffff;

inline std::uint64_t makeSpan(std::ptrdiff_t offset, std::uint32_t length) {
  return static_cast<std::uint32_t>(offset) | static_cast<std::uint64_t>(length) << 32;
}

// A string of up to 8 bytes as one word, its bytes in memory order (little-endian), with one more
// byte after it while there is room; longer strings are not kept this way.
inline std::uint64_t appendByte(std::uint64_t chunk, std::uint32_t length, unsigned char byte) {
  return length < kCopyChunk ? chunk | static_cast<std::uint64_t>(byte) << (8 * length) : chunk;
}

// The entry nextcode names, kept by the copying decoder: the previous code's string and the
// current one's first byte, as a word of its first bytes. prefix and suffix serve the walk, which
// no code after the first of a reset takes there.
inline void addEntry(std::uint64_t* chunks, int* nextcode, int* codesize, int* codemask,
                     std::uint64_t previousChunk, std::uint32_t previousLength,
                     unsigned char first) {
  if (*nextcode >= kLzwMaxCodes) return;
  chunks[*nextcode] = appendByte(previousChunk, previousLength, first);
  growTable(nextcode, codesize, codemask);
}

// Copies in whole 8-byte chunks when the source ends at least a chunk before the destination
// and the raster has room for the last chunk; the bytes written past the string are overwritten
// by the codes that follow, and finish clears what is left of them. Otherwise byte by byte and
// forward: for the code equal to nextcode the source overlaps the destination, and the forward
// copy then repeats the first byte as the format defines.
inline void copyString(unsigned char* to, const unsigned char* from, std::uint32_t length,
                       std::size_t room) {
  const std::size_t rounded = (length + kCopyChunk - 1) & ~(kCopyChunk - 1);
  // Compared as addresses: a root's byte comes from suffix, which is no part of the raster.
  const std::uintptr_t distance =
      reinterpret_cast<std::uintptr_t>(to) - reinterpret_cast<std::uintptr_t>(from);
  if (distance >= kCopyChunk && rounded <= room) {
    for (std::uint32_t i = 0; i < length; i += kCopyChunk) {
      std::memcpy(to + i, from + i, kCopyChunk);
    }
    return;
  }
  for (std::uint32_t i = 0; i < length; ++i) to[i] = from[i];
}

// Every byte value in order, the suffixes of 256 roots.
constexpr std::size_t kByteValues = 256;
struct EveryByte {
  unsigned char bytes[kByteValues];
  constexpr EveryByte() : bytes() {
    for (std::size_t i = 0; i < kByteValues; ++i) bytes[i] = static_cast<unsigned char>(i);
  }
};
constexpr EveryByte kEveryByte;

}  // namespace

DUDURUZ_READ_PATH void lzwReset(const LzwState& state, unsigned char minCodeSize) {
  state.mincodesize = minCodeSize;
  state.clearcode = 1 << minCodeSize;
  state.eoicode = state.clearcode + 1;
  state.nextcode = state.clearcode + 2;
  state.prevcode = -1;
  state.codesize = minCodeSize + 1;
  state.codemask = (1 << state.codesize) - 1;
  // A root's prefix is 0 and its suffix its own low byte, set as blocks of bytes: a store or two
  // a root took 256 roots some 600 instructions a read.
  const auto roots = static_cast<std::size_t>(state.clearcode);
  std::memset(state.prefix, 0, roots * sizeof *state.prefix);
  for (std::size_t i = 0; i < roots; i += kByteValues) {
    const std::size_t piece = roots - i < kByteValues ? roots - i : kByteValues;
    std::memcpy(state.suffix + i, kEveryByte.bytes, piece);
  }
  state.stacktop = state.stack;
}

int lzwProcess(const LzwState& state, int code, unsigned char** fill, unsigned char* end) {
  if (code < 0 || code >= kLzwMaxCodes) return 1;
  Registers r{state.codesize, state.codemask,        state.clearcode, state.nextcode,
              state.prevcode, state.mincodesize + 1, state.firstbyte};
  const int result =
      decodeCode(&r, Tables{state.prefix, state.suffix, state.stack}, code, fill, end);
  state.codesize = r.codesize;
  state.codemask = r.codemask;
  state.nextcode = r.nextcode;
  state.prevcode = r.prevcode;
  state.firstbyte = r.firstbyte;
  state.stacktop = state.stack;
  return result;
}

// A span is known for the roots (length 1, set by the first piece unless roots are taken first)
// and for entries defined since the reset whose prefix came out whole and equal to its own table
// string; every other code takes the walk, which gives the same bytes. The clear and end codes have
// no length, so that the copy loops need no test of their own for them; the first entry is prepared
// by the first code.
DUDURUZ_READ_PATH LzwDecoder::LzwDecoder(const LzwState& decoderState, unsigned char* raster,
                                         std::size_t count)
    : state(decoderState),
      codesize(decoderState.codesize),
      codemask(decoderState.codemask),
      clearcode(decoderState.clearcode),
      eoicode(decoderState.eoicode),
      nextcode(decoderState.nextcode),
      prevcode(decoderState.prevcode),
      resetsize(decoderState.mincodesize + 1),
      firstbyte(decoderState.firstbyte),
      base(raster),
      fill(raster),
      end(raster + count) {
  const int rootCount = clearcode;
  spans[rootCount] = makeSpan(0, kUnknownLength);
  spans[rootCount + 1] = makeSpan(0, kUnknownLength);
  spans[rootCount + 2] = makeSpan(0, kUnknownLength);
}

DUDURUZ_READ_PATH bool LzwDecoder::feed(const unsigned char* data, std::size_t size) {
  if (ended) return false;
  if (resetsize <= 2) {
    ended = !feedNarrow(data, size);
  } else {
    // Roots taken first never look up their own entries; otherwise they are copied as known
    // strings of one byte.
    if (!rootsFirst && !rootsKept) {
      for (int i = 0; i < clearcode; ++i) {
        spans[i] = makeSpan(0, 1);
        chunks[i] = static_cast<unsigned char>(i);
      }
      rootsKept = true;
    }
    ended = rootsFirst ? !feedRootsFirst(data, size) : !feedCopying(data, size);
  }
  return !ended && fill != end;
}

// For minimum code sizes 2 to 11, whose masks take exactly codesize bits, so that bits gathered
// ahead of need cannot change a code. The scalars live in plain locals here.
template <bool kRootsFirst>
__attribute__((always_inline)) inline bool LzwDecoder::feedWide(const unsigned char* data,
                                                                std::size_t size) {
  int size_ = codesize;
  int mask = codemask;
  int next = nextcode;
  int prev = prevcode;
  unsigned char first = firstbyte;
  const int clear = clearcode;
  const int eoi = eoicode;
  int* const prefix = state.prefix;
  unsigned char* const suffix = state.suffix;
  unsigned char* const start = base;
  unsigned char* out = fill;
  unsigned char* const stop = end;
  std::uint64_t acc = bits;
  int count = bitcount;
  const unsigned char* in = data;
  const unsigned char* const last = data + size;
  bool more = true;
  std::uint64_t lastChunk = previousChunk;
  std::uint32_t lastLength = previousLength;
  // A code after the first of a reset whose string is known and fits: the entry it completes
  // defined, its bytes out and the next entry prepared.
  const auto copyKnown = [&](int code, std::uint64_t known) {
    const auto length = static_cast<std::uint32_t>(known >> 32);
    const auto head = static_cast<unsigned char>(chunks[code]);
    addEntry(chunks, &next, &size_, &mask, lastChunk, lastLength, head);
    // Loaded once the entry is complete: a code equal to it names the entry just defined.
    const std::uint64_t chunk = chunks[code];
    if (length <= kCopyChunk) {
      // Most strings: from the entry's own bytes, which were stored whole, so that the load never
      // waits for the raster's recent, overlapping stores to complete; the raster's slack takes
      // the bytes past the string.
      std::memcpy(out, &chunk, kCopyChunk);
    } else if (!kRootsFirst && length <= 2 * kCopyChunk) {
      // Up to 16 bytes: the first 8 from the entry's word, the rest from the raster; the slack
      // takes the 16th byte at the most. A known string of n bytes starts n - 1 bytes or more
      // before the copy (all but its last byte are the output of the code that prepared it), so
      // the second word's source, 8 bytes into the string, is at most the copy's own start,
      // whose bytes the first word has just written. Not with roots first, whose strings are
      // seldom this long: there the loop of the copies has no register to spare for it.
      std::memcpy(out, &chunk, kCopyChunk);
      std::memcpy(out + kCopyChunk, start + static_cast<std::uint32_t>(known) + kCopyChunk,
                  kCopyChunk);
    } else {
      copyString(out, start + static_cast<std::uint32_t>(known), length,
                 static_cast<std::size_t>(stop - out));
    }
    prev = code;
    spans[next] = makeSpan(out - start, length + 1);
    chunks[next] = chunk;
    lastChunk = chunk;
    lastLength = length;
    out += length;
  };
  // A root taken as a code after the first of a reset (or as the first, which completes no
  // entry), out != stop: the same as a copy, for a string of one byte known in advance; then
  // further roots in a row, each entry the root before and this one, its span the one prepared
  // by the root before, and nothing else changes. The run stops short of the entry that widens
  // the codes (and so of a full table) and of the raster's end, so that neither needs a test of
  // its own per root; with the table full, roots only come out. A code that is no root, or the
  // end of the run, is left for the caller, its bits untaken.
  const auto takeRoots = [&](int code) __attribute__((always_inline)) {
    first = static_cast<unsigned char>(code);
    *out = first;
    if (prev >= 0) addEntry(chunks, &next, &size_, &mask, lastChunk, lastLength, first);
    prev = code;
    spans[next] = makeSpan(out - start, 2);
    ++out;
    int root = 0;
    if (next < kLzwMaxCodes) {
      auto at = static_cast<std::size_t>(out - start);
      std::size_t runEnd = at + static_cast<std::size_t>(mask - next);
      const auto room = static_cast<std::size_t>(stop - start);
      if (runEnd > room) runEnd = room;
      std::uint64_t before = first;
      // The run's own copies of the scalars it changes, which no store to the tables can be taken
      // to change; words and spans indexed by the entry a root completes. The span after a root
      // is its offset with a length of 2, and through a run the offset is the entry plus a fixed
      // distance.
      std::uint64_t runBits = acc;
      int runCount = count;
      const unsigned char* runIn = in;
      std::size_t entry = static_cast<std::size_t>(next);
      unsigned char* runOut = out;
      const std::size_t endEntry = entry + (runEnd - at);
      const std::uint64_t spanOfEntry = makeSpan(0, 2) + at - entry;
      const int width = size_;
      const auto rootMask = static_cast<std::uint64_t>(mask);
      const auto roots = static_cast<std::uint64_t>(clear);
      std::uint32_t block = 0;
      const auto step = [&](std::size_t k) {
        const std::uint64_t taking = runBits & rootMask;
        if (taking >= roots) return false;
        runBits >>= width;
        runCount -= width;
        const std::uint64_t byte = static_cast<unsigned char>(taking);
        block |= static_cast<std::uint32_t>(byte) << (8 * k);
        chunks[entry + k] = before | byte << 8;
        spans[entry + k + 1] = spanOfEntry + entry + k;
        before = byte;
        root = static_cast<int>(taking);
        return true;
      };
      // Four roots to a refill while four are wanted: codes are at most 12 bits wide, so a refill
      // leaves the bits of at least four at hand.
      bool rootsAhead = true;
      while (rootsAhead && endEntry - entry >= 4) {
        if (runCount < 4 * width) {
          if (last - runIn < 8) break;
          refillWord(&runBits, &runCount, &runIn);
        }
        rootsAhead = false;
        std::size_t taken = 0;
        block = 0;
        if (step(0)) {
          taken = 1;
          if (step(1)) {
            taken = 2;
            if (step(2)) {
              taken = 3;
              if (step(3)) {
                taken = 4;
                rootsAhead = true;
              }
            }
          }
        }
        // The step's bytes as one store, however many are roots: the run has room for four, the
        // codes after it write the rest again, and a store a byte cost more than the shifts.
        std::memcpy(runOut, &block, sizeof block);
        entry += taken;
        runOut += taken;
      }
      if (rootsAhead) {
        while (entry != endEntry) {
          if (runCount < width) {
            if (last - runIn < 8) break;
            refillWord(&runBits, &runCount, &runIn);
          }
          if (!step(0)) break;
          *runOut = static_cast<unsigned char>(before);
          ++entry;
          ++runOut;
        }
      }
      acc = runBits;
      count = runCount;
      in = runIn;
      if (runOut != out) prev = root;
      next = static_cast<int>(entry);
      first = static_cast<unsigned char>(before);
      out = runOut;
    } else {
      while (out != stop) {
        if (!takeRoot(&acc, &count, &in, last, size_, mask, clear, &root)) break;
        first = static_cast<unsigned char>(root);
        prev = root;
        *out++ = first;
      }
    }
    chunks[next] = first;
    lastChunk = first;
    lastLength = 1;
  };
  // Copies of the codes at hand whose strings are known and fit, in a loop that only tests for
  // that (the end code's and the clear code's spans have no length). With roots first, a root
  // ends them and is taken: its code; else -1, and the code that ended them is left untaken.
  const auto copyRun = [&]() {
    for (;;) {
      if (count < size_) {
        if (last - in < 8) return -1;
        refillWord(&acc, &count, &in);
      }
      const int code = static_cast<int>(acc & static_cast<std::uint64_t>(mask));
      if (kRootsFirst && code < clear) {
        if (out == stop) return -1;
        acc >>= size_;
        count -= size_;
        return code;
      }
      if (code > next) return -1;
      const std::uint64_t known = spans[code];
      if ((known >> 32) > static_cast<std::size_t>(stop - out)) return -1;
      acc >>= size_;
      count -= size_;
      copyKnown(code, known);
    }
  };
  for (;;) {
    if (count < size_) {
      if (last - in >= 8) {
        refillWord(&acc, &count, &in);
      } else {
        if (in == last) break;
        acc |= static_cast<std::uint64_t>(*in++) << count;
        count += 8;
        continue;
      }
    }
    const int code = static_cast<int>(acc & static_cast<std::uint64_t>(mask));
    acc >>= size_;
    count -= size_;
    if (code == eoi) {
      more = false;
      break;
    }
    // A root with roots first, or a code after the first of a reset whose string is known and
    // fits; then the copies and roots that follow, until one of neither kind.
    bool taken = false;
    int root = -1;
    if (kRootsFirst && code < clear && out != stop) {
      taken = true;
      root = code;
    } else if (prev >= 0 && code <= next && (!kRootsFirst || code > clear)) {
      const std::uint64_t known = spans[code];
      const auto knownLength = static_cast<std::uint32_t>(known >> 32);
      const auto room = static_cast<std::size_t>(stop - out);
      if (knownLength <= room) {
        taken = true;
        copyKnown(code, known);
        root = copyRun();
      } else if (knownLength != kUnknownLength && room != 0) {
        // The raster's last bytes: the string's first ones, and decoding is done.
        if (knownLength <= kCopyChunk) {
          // The entry the previous code prepared still lacks its last byte, this string's first.
          std::uint64_t chunk = chunks[code];
          if (code == next)
            chunk = appendByte(chunk, knownLength - 1, static_cast<unsigned char>(chunk));
          putBytes(out, chunk, static_cast<std::uint32_t>(room));
        } else {
          copyString(out, start + static_cast<std::uint32_t>(known),
                     static_cast<std::uint32_t>(room), room);
        }
        out = stop;
        break;
      }
    }
    if (taken) {
      if constexpr (kRootsFirst) {
        for (; root >= 0; root = copyRun()) takeRoots(root);
      }
      first = static_cast<unsigned char>(lastChunk);
      continue;
    }
    // The walk. An entry it defines keeps the span prepared for it, which is right: the previous
    // code's output followed by this one's first byte, written unless the raster is full, and
    // then no later code copies anything.
    const bool firstRoot = prev < 0 && code < clear;
    Registers r{size_, mask, clear, next, prev, resetsize, first};
    unsigned char* const at = out;
    const int invalid = decodeCode(&r, Tables{prefix, suffix, state.stack}, code, &out, stop);
    size_ = r.codesize;
    mask = r.codemask;
    next = r.nextcode;
    prev = r.prevcode;
    first = r.firstbyte;
    if (invalid != 0) {
      more = false;
      break;
    }
    // A first root code comes out as its own one-byte string and starts the next entry; anything
    // else the walk produced (a clipped string, an unknown entry) is not reused.
    const bool reused = firstRoot && out != at;
    spans[next] = makeSpan(at - start, reused ? 2 : kUnknownLength);
    lastChunk = first;
    lastLength = reused ? 1 : kCopyChunk + 1;
    chunks[next] = first;
    if (out == stop) break;
  }
  codesize = size_;
  codemask = mask;
  nextcode = next;
  prevcode = prev;
  firstbyte = first;
  fill = out;
  previousChunk = lastChunk;
  previousLength = lastLength;
  // Bits gathered ahead of need belong to bytes not yet consumed; only the rest carries over.
  bits = count > 0 ? acc & ((std::uint64_t{1} << count) - 1) : 0;
  bitcount = count;
  return more;
}

bool LzwDecoder::feedCopying(const unsigned char* data, std::size_t size) {
  return feedWide<false>(data, size);
}

// The same for minimum code sizes 0 and 1, taken literally: their masks reach one bit above
// codesize, and that bit is the next code's when it has already arrived and 0 when not, so bytes
// come in one at a time and every code is walked.
DUDURUZ_READ_PATH bool LzwDecoder::feedNarrow(const unsigned char* data, std::size_t size) {
  Registers r{codesize, codemask, clearcode, nextcode, prevcode, resetsize, firstbyte};
  const Tables tables{state.prefix, state.suffix, state.stack};
  bool more = true;
  for (std::size_t i = 0; i < size && more && fill != end; ++i) {
    bits |= static_cast<std::uint64_t>(data[i]) << bitcount;
    bitcount += 8;
    while (bitcount >= r.codesize) {
      const int code = static_cast<int>(bits & static_cast<std::uint64_t>(r.codemask));
      bits >>= r.codesize;
      bitcount -= r.codesize;
      if (code == eoicode || decodeCode(&r, tables, code, &fill, end) != 0) {
        more = false;
        break;
      }
    }
  }
  codesize = r.codesize;
  codemask = r.codemask;
  nextcode = r.nextcode;
  prevcode = r.prevcode;
  firstbyte = r.firstbyte;
  return more;
}

DUDURUZ_READ_PATH void LzwDecoder::finish() {
  const auto beyond = static_cast<std::size_t>(end - fill);
  if (beyond != 0) std::memset(fill, 0, beyond < kCopyChunk ? beyond : kCopyChunk);
  state.codesize = codesize;
  state.codemask = codemask;
  state.nextcode = nextcode;
  state.prevcode = prevcode;
  state.firstbyte = firstbyte;
  state.stacktop = state.stack;
}

// Near-literal streams, most of them small files, take this form.
bool LzwDecoder::feedRootsFirst(const unsigned char* data, std::size_t size) {
  return feedWide<true>(data, size);
}

}  // namespace duduruz_ozo
