#pragma once

#include <cstddef>
#include <cstdint>

namespace duduruz_ozo {

// What every read runs is placed in one section, apart from the writer and the rarer paths: a
// small read is mostly the misses of first touches, and it then finds its code in a few pages
// rather than spread over the whole library.
#if defined(__GNUC__) && defined(__ELF__)
#define DUDURUZ_READ_PATH __attribute__((section(".text.hot.duduruz_read")))
#else
#define DUDURUZ_READ_PATH
#endif

// Codes are at most 12 bits wide, so the string table holds 4096 entries; a minimum code size of
// 12 or more would put the clear code itself outside the table.
constexpr int kLzwMaxCodes = 4096;
constexpr int kLzwMaxMinCodeSize = 11;
// Bytes a raster handed to the decoder has past its last index, which copies of whole words may
// write.
constexpr std::size_t kLzwRasterSlack = 8;

// The loader's decoder members, handed to the decoder as its state: the string table, the
// output stack and the scalars of one image's code stream. A decoding run keeps the scalars in
// registers and gives them back when it finishes.
struct LzwState {
  int* prefix;            // kLzwMaxCodes entries
  unsigned char* suffix;  // kLzwMaxCodes entries
  unsigned char* stack;   // kLzwMaxCodes bytes
  unsigned char*& stacktop;
  int& codesize;
  int& codemask;
  unsigned char& mincodesize;
  int& clearcode;
  int& eoicode;
  int& nextcode;
  int& prevcode;
  unsigned char& firstbyte;
};

// Starts the table for a code stream of this minimum code size (at most kLzwMaxMinCodeSize):
// the roots, the scalars, an empty stack.
void lzwReset(const LzwState& state, unsigned char minCodeSize);

// One code other than the end code, its string written at *fill and *fill advanced past it;
// bytes at or past end are dropped. 0, or 1 when the code is invalid: above nextcode, or not a
// root as the first code after a reset. An invalid code writes nothing and changes nothing.
int lzwProcess(const LzwState& state, int code, unsigned char** fill, unsigned char* end);

// For minimum code sizes 2 to 11 it keeps the entries it defines in tables of its own (where
// each string stands in the raster, and its first bytes), from which every code after the first
// of a reset is copied; prefix and suffix then only serve the first codes, which are roots.
// Decodes one image's code stream into a raster of `count` indices (and kLzwRasterSlack bytes
// more), or into none for a run that keeps nothing, fed in pieces of any size
// (sub-blocks, or the whole stream at once); bits left over at the end of a piece carry into
// the next one. Starts from the state lzwReset left.
class LzwDecoder {
 public:
  LzwDecoder(const LzwState& state, unsigned char* raster, std::size_t count);
  LzwDecoder(const LzwDecoder&) = delete;
  LzwDecoder& operator=(const LzwDecoder&) = delete;

  // False once decoding has ended at the end code or an invalid code; the rest of the piece
  // stays unused and no later piece is taken.
  bool feed(const unsigned char* data, std::size_t size);
  // The size of the whole code stream, when known: a stream of about a byte or more per index is
  // mostly roots, and they then take a path of their own, which would only cost a stream of
  // longer strings a branch it cannot foresee.
  void expectStreamSize(std::size_t bytes) {
    rootsFirst = bytes * 10 >= static_cast<std::size_t>(end - base) * 9;
  }
  // Indices written so far, from the start of the raster.
  std::size_t written() const { return static_cast<std::size_t>(fill - base); }
  bool full() const { return fill == end; }
  // Hands the scalars back to the state and clears what the chunked copies wrote past the last
  // string, so that every index not decoded stays 0.
  void finish();

 private:
  template <bool kRootsFirst>
  bool feedWide(const unsigned char* data, std::size_t size);
  // feedWide's two forms as functions of their own, which the read path's section can hold.
  DUDURUZ_READ_PATH bool feedCopying(const unsigned char* data, std::size_t size);
  DUDURUZ_READ_PATH bool feedRootsFirst(const unsigned char* data, std::size_t size);
  bool feedNarrow(const unsigned char* data, std::size_t size);

  const LzwState& state;
  int codesize;
  int codemask;
  int clearcode;
  int eoicode;
  int nextcode;
  int prevcode;
  int resetsize;
  unsigned char firstbyte;
  std::uint64_t bits = 0;  // not yet consumed, least significant first
  int bitcount = 0;
  bool ended = false;
  bool rootsFirst = false;
  bool rootsKept = false;  // the roots' spans and first bytes are set
  unsigned char* const base;
  unsigned char* fill;
  unsigned char* const end;
  // Where each entry's string stands in the raster: an entry's string is the previous code's
  // output followed by the first byte of the current one, so it already stands there and a code
  // is decoded by copying those bytes rather than walking its prefix chain. Offset in the low 32
  // bits, length (the largest value when not known) above, as one word so that one store and one
  // load carry it. One slot past the table: the span of the entry nextcode names is prepared as
  // soon as the previous code is out, so that a code equal to nextcode finds it too.
  std::uint64_t spans[kLzwMaxCodes + 1];
  // The first bytes of each entry, up to 8, as one word (see appendByte in the source). The entry
  // after the last code holds that code's string until the next code adds its last byte, so that
  // its first byte is known when a code equal to it comes; with the string of the code before,
  // to complete it.
  std::uint64_t chunks[kLzwMaxCodes + 1];
  std::uint64_t previousChunk = 0;
  std::uint32_t previousLength = 0;
};

}  // namespace duduruz_ozo
