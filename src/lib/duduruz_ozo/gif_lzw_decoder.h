#pragma once

#include <cstddef>
#include <cstdint>

#include "attributes.h"

namespace duduruz_ozo {

// Codes are at most 12 bits wide, so the string table holds 4096 entries; a minimum code size of
// 12 or more would put the clear code itself outside the table.
constexpr int kLzwMaxCodes = 4096;
constexpr int kLzwMaxMinCodeSize = 11;
// Bytes a raster handed to the decoder has past its last index, which stores of whole words may
// write.
constexpr std::size_t kLzwRasterSlack = 8;

// Everything one image's code stream carries from one code, and one piece of data, to the next:
// the loader keeps it as one value, the decoder loads it when a piece starts and stores it when
// the piece ends.
struct LzwState {
  unsigned char mincodesize = 0;  // the first byte of the image data, 0 to 11
  int clearcode = 0;              // 1 << mincodesize; the roots lie below it
  int eoicode = 0;                // clearcode + 1, the end code
  int nextcode = 0;               // the next entry to define, clearcode + 2 to 4096
  int codesize = 0;               // the current code width, mincodesize + 1 to 12
  int codemask = 0;               // takes a code from the bits (see lzwCountEntry)
  int prevcode = -1;              // the code before the current one; -1 after a reset or clear
  unsigned char firstbyte = 0;    // the first byte of the string decoded most recently
  std::uint64_t bits = 0;         // not yet consumed, least significant first
  int bitcount = 0;               // how many of them
  std::size_t written = 0;        // indices in the raster so far
  bool ended = false;             // by the end code or an invalid code
};

// A code stream of this minimum code size (at most kLzwMaxMinCodeSize) at its start.
LzwState lzwStart(unsigned char minCodeSize);

// A clear code: the first width and the first free entry again; no entry is erased.
DUDURUZ_ALWAYS_INLINE void lzwRestart(LzwState* s) {
  s->codesize = s->mincodesize + 1;
  s->codemask = (1 << s->codesize) - 1;
  s->nextcode = s->clearcode + 2;
  s->prevcode = -1;
}

// One entry more, at most kLzwMaxCodes. The width grows when nextcode has no bit in common with
// the mask: for minimum code sizes 2 to 11 that is when it reaches 1 << codesize, and codemask +
// nextcode is then the mask of the new width. Sizes 0 and 1 follow the same rule literally; their
// masks then reach one bit above the width.
DUDURUZ_ALWAYS_INLINE void lzwCountEntry(LzwState* s) {
  ++s->nextcode;
  if ((s->nextcode & s->codemask) == 0 && s->nextcode < kLzwMaxCodes) {
    ++s->codesize;
    s->codemask += s->nextcode;
  }
}

// Decodes one image's code stream into a raster of `count` indices (and kLzwRasterSlack bytes
// more), or into none when count is 0, fed in pieces of any size (sub-blocks, or the whole stream
// at once); bits left over at the end of a piece carry into the next one. Starts from a state
// that lzwStart gave.
class LzwDecoder {
 public:
  LzwDecoder(const LzwState& start, unsigned char* raster, std::size_t count);
  LzwDecoder(const LzwDecoder&) = delete;
  LzwDecoder& operator=(const LzwDecoder&) = delete;

  // False once decoding has ended: at the end code or an invalid code (the rest of the piece
  // stays unused), or with the raster full. No later piece is then taken.
  bool feed(const unsigned char* data, std::size_t size);
  // Indices written so far, from the start of the raster.
  std::size_t written() const { return state.written; }
  // Sets to 0 what whole-word stores wrote past the last string, as an index the stream never
  // reaches is, and gives back the state.
  LzwState finish();

  // A string of the table: its first bytes as one word (little-endian, up to 8 of them), where
  // the whole string stands in the raster, and its length.
  struct Entry {
    std::uint64_t head;
    std::uint32_t place;
    std::uint32_t length;
  };

 private:
  // One piece, codes of minimum code size 0 or 1 (kByteWise), mostly roots (kRootRuns) or not.
  template <bool kByteWise, bool kRootRuns>
  bool decode(const unsigned char* data, std::size_t size);
  bool decodeStrings(const unsigned char* data, std::size_t size);
  bool decodeRootRuns(const unsigned char* data, std::size_t size);
  bool decodeNarrow(const unsigned char* data, std::size_t size);
  bool decodeSlice(const unsigned char* data, std::size_t size);
  void setRoots();

  LzwState state;
  bool rootRuns = true;   // the last slice was mostly roots, or none came yet
  bool rootsSet = false;  // the roots' entries are set
  unsigned char* const base;
  unsigned char* const end;
  // One slot past the table: the entry nextcode names is prepared as soon as a code is out, also
  // when the table is full.
  Entry table[kLzwMaxCodes + 1];
};

}  // namespace duduruz_ozo
