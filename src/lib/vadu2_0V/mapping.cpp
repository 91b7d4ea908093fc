#include "mapping.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "dither_job.h"
#include "vadu_export.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vadu_quant {

namespace {

// A palette colour as a candidate: its channels in the top three bytes, red highest, and its
// index in the lowest, so that a distance shifted above the index orders candidates as the
// search must, nearest first and then the lowest index.
using Candidate = std::uint32_t;

Candidate candidateOf(const Rgb& colour, int index) {
  return (std::uint32_t{colour.red} << 24) | (std::uint32_t{colour.green} << 16) |
         (std::uint32_t{colour.blue} << 8) | static_cast<std::uint32_t>(index);
}

// Lists of candidates are padded with copies of their first to whole blocks of kLanes, so that
// a search takes a block at a time.
constexpr int kLanes = 4;

constexpr int paddedLength(int length) {
  return (length + kLanes - 1) / kLanes * kLanes;
}

#if defined(__SSE2__)
// The lesser of each lane's two ranks, as signed numbers, which ranks below 2^31 are.
__m128i lesserRanks(__m128i a, __m128i b) {
  const __m128i less = _mm_cmplt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(less, a), _mm_andnot_si128(less, b));
}

// The nearest of the candidates, a padded list, the lowest index among equally near ones: each
// lane's rank is its squared distance to the query above its index, the distance from 16-bit
// products, red with blue and green alone. Inline, so that the dithered row loop holds no call.
VADU_ALWAYS_INLINE int nearestOf(const Candidate* candidates, int count, const int* query) {
  const __m128i redBlue = _mm_set1_epi32((query[0] << 16) | query[2]);
  const __m128i green = _mm_set1_epi32(query[1]);
  const __m128i bytes = _mm_set1_epi32(0xFF);
  const __m128i redBlueBytes = _mm_set1_epi32(0x00FF00FF);
  __m128i best = _mm_set1_epi32(std::numeric_limits<std::int32_t>::max());
  for (int k = 0; k < count; k += kLanes) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(candidates + k));
    const __m128i dRedBlue =
        _mm_sub_epi16(_mm_and_si128(_mm_srli_epi32(c, 8), redBlueBytes), redBlue);
    const __m128i dGreen = _mm_sub_epi16(_mm_and_si128(_mm_srli_epi32(c, 16), bytes), green);
    const __m128i distance =
        _mm_add_epi32(_mm_madd_epi16(dRedBlue, dRedBlue), _mm_madd_epi16(dGreen, dGreen));
    best = lesserRanks(best, _mm_or_si128(_mm_slli_epi32(distance, 8), _mm_and_si128(c, bytes)));
  }
  best = lesserRanks(best, _mm_shuffle_epi32(best, _MM_SHUFFLE(1, 0, 3, 2)));
  best = lesserRanks(best, _mm_shuffle_epi32(best, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(best) & 0xFF;
}
#else
// The candidate's squared distance to the query, above its index.
std::uint32_t rankOf(Candidate candidate, const int* query) {
  const int dr = static_cast<int>(candidate >> 24) - query[0];
  const int dg = static_cast<int>((candidate >> 16) & 0xFF) - query[1];
  const int db = static_cast<int>((candidate >> 8) & 0xFF) - query[2];
  return (static_cast<std::uint32_t>(dr * dr + dg * dg + db * db) << 8) | (candidate & 0xFF);
}

// The nearest of the candidates, the lowest index among equally near ones; without a branch on
// each, which would go either way.
int nearestOf(const Candidate* candidates, int count, const int* query) {
  std::uint32_t best = std::numeric_limits<std::uint32_t>::max();
  for (int k = 0; k < count; ++k) best = std::min(best, rankOf(candidates[k], query));
  return static_cast<int>(best & 0xFF);
}
#endif

// Exact nearest palette colours through a grid of cells over RGB. Only a colour whose distance
// to a cell is at most the smallest farthest-corner distance of any colour can be nearest to a
// point of that cell; each cell keeps that list, built when a query first reaches it. The lists
// lie in chunks that are added as they fill and never move. A cell whose list is one colour keeps
// that colour's index in place of the list's, so that its queries take a single load.
class CandidateGrid {
 public:
  static constexpr int kSideBits = 3;
  static constexpr int kSide = 1 << kSideBits;
  static constexpr int kPerAxis = 256 / kSide;
  static constexpr std::size_t kCells = std::size_t{kPerAxis} * kPerAxis * kPerAxis;
  static constexpr std::uint16_t kUnbuilt = 0xFFFF;    // no cell's list has this place
  static constexpr std::uint16_t kOneColour = 0x8000;  // above the index, past every place
  // A chunk's candidates at most: 64 KiB, in the system allocator's heap rather than mapped
  // afresh for every conversion.
  static constexpr std::size_t kChunkCandidates = 16384;
  static constexpr std::size_t kMaxChunks =
      kCells * paddedLength(kMaxColours) / kChunkCandidates + 1;

  // lookups: the most queries the grid will answer, which bounds the cells they reach.
  CandidateGrid(const Rgb* colours, int colourCount, std::size_t lookups)
      : palette(colours),
        count(colourCount),
        listCapacity(std::min(kCells, std::max<std::size_t>(1, lookups))),
        chunkCandidates(std::min(kChunkCandidates, listCapacity * paddedLength(colourCount))) {}

  // Room for the lists of the cells that the queries can reach.
  bool allocate() {
    if (!QUANT_ALLOCATE(listOfCell, kCells) || !QUANT_ALLOCATE(lengths, listCapacity) ||
        !QUANT_ALLOCATE(starts, listCapacity) ||
        !QUANT_ALLOCATE(rows, std::size_t{2} * kChannels * kPerAxis * count))
      return false;
    std::fill(listOfCell.get(), listOfCell.get() + kCells, kUnbuilt);
    for (int i = 0; i < count; ++i) everyColour[i] = candidateOf(palette[i], i);
    std::fill(everyColour + count, everyColour + paddedLength(count), everyColour[0]);
    measureRows();
    return true;
  }

  // What the colour's cell holds: its list's place, kOneColour above the index of its only
  // colour, or kUnbuilt.
  std::uint16_t placeOf(std::uint32_t rgb) const { return listOfCell[cellOfColour(rgb)]; }

  // The index of the only colour of the cell with this place, else -1.
  static int onlyColour(std::uint16_t place) {
    return (place & 0xFF00) == kOneColour ? place & 0xFF : -1;
  }

  // The nearest colour, as find gives it, when the list of the colour's cell, at place, is built;
  // else -1.
  int findInBuilt(std::uint16_t place, std::uint32_t rgb) const {
    const int only = onlyColour(place);
    if (only >= 0) return only;
    if (place == kUnbuilt) return -1;
    const int query[kChannels] = {static_cast<int>(channelOf(rgb, 0)),
                                  static_cast<int>(channelOf(rgb, 1)),
                                  static_cast<int>(channelOf(rgb, 2))};
    return nearestOf(starts[place], lengths[place], query);
  }

  // The nearest colour; the lowest index among equally near ones.
  int find(std::uint32_t rgb) {
    const int query[kChannels] = {static_cast<int>(channelOf(rgb, 0)),
                                  static_cast<int>(channelOf(rgb, 1)),
                                  static_cast<int>(channelOf(rgb, 2))};
    std::size_t cell = cellOfColour(rgb);
    std::uint16_t place = listOfCell[cell];
    const int only = onlyColour(place);
    if (only >= 0) return only;
    if (place == kUnbuilt) {
      // More queries than the grid was made for, or no memory for the list: every colour is a
      // candidate.
      if (listsUsed == listCapacity || !makeRoom())
        return nearestOf(everyColour, paddedLength(count), query);
      place = build(cell);
    }
    return nearestOf(starts[place], lengths[place], query);
  }

 private:
  static std::size_t cellOfColour(std::uint32_t rgb) {
    std::size_t cell = 0;
    for (int c = 0; c < kChannels; ++c) cell = cell * kPerAxis + (channelOf(rgb, c) >> kSideBits);
    return cell;
  }

  // Per channel, cell row and colour, the squared distance along that channel from the colour to
  // the nearest and the farthest point of the row's cells, so that a cell's distances are sums.
  int* rowOf(int side, int channel, int row) {
    return rows.get() + ((side * kChannels + channel) * kPerAxis + row) * count;
  }

  void measureRows() {
    int value[kMaxColours];
    for (int c = 0; c < kChannels; ++c) {
      for (int i = 0; i < count; ++i)
        value[i] = c == 0 ? palette[i].red : c == 1 ? palette[i].green : palette[i].blue;
      for (int row = 0; row < kPerAxis; ++row) {
        const int low = row * kSide;
        const int high = low + kSide - 1;
        int* nearest = rowOf(0, c, row);
        int* farthest = rowOf(1, c, row);
        for (int i = 0; i < count; ++i) {
          const int outside = std::max(0, std::max(low - value[i], value[i] - high));
          const int across = std::max(value[i] - low, high - value[i]);
          nearest[i] = outside * outside;
          farthest[i] = across * across;
        }
      }
    }
  }

  // Room in the last chunk for one more list of any length; false when there is no memory.
  bool makeRoom() {
    if (chunkCount > 0 &&
        chunkCandidates - chunkUsed >= static_cast<std::size_t>(paddedLength(count)))
      return true;
    if (chunkCount == kMaxChunks || !QUANT_ALLOCATE(chunks[chunkCount], chunkCandidates))
      return false;
    ++chunkCount;
    chunkUsed = 0;
    return true;
  }

  // The cell's list in the next free place, which makeRoom made; that place.
  std::uint16_t build(std::size_t cell) {
    int row[kChannels];
    std::size_t rest = cell;
    for (int c = kChannels - 1; c >= 0; --c) {
      row[c] = static_cast<int>(rest % kPerAxis);
      rest /= kPerAxis;
    }
    const int* near0 = rowOf(0, 0, row[0]);
    const int* near1 = rowOf(0, 1, row[1]);
    const int* near2 = rowOf(0, 2, row[2]);
    const int* far0 = rowOf(1, 0, row[0]);
    const int* far1 = rowOf(1, 1, row[1]);
    const int* far2 = rowOf(1, 2, row[2]);
    int bound = std::numeric_limits<int>::max();
    for (int i = 0; i < count; ++i) bound = std::min(bound, far0[i] + far1[i] + far2[i]);
    const auto place = static_cast<std::uint16_t>(listsUsed++);
    Candidate* list = chunks[chunkCount - 1].get() + chunkUsed;
    int length = 0;
    for (int i = 0; i < count; ++i) {
      list[length] = everyColour[i];
      length += near0[i] + near1[i] + near2[i] <= bound;
    }
    const int padded = paddedLength(length);
    std::fill(list + length, list + padded, list[0]);
    starts[place] = list;
    lengths[place] = static_cast<std::uint16_t>(padded);
    chunkUsed += static_cast<std::size_t>(padded);
    listOfCell[cell] =
        length == 1 ? static_cast<std::uint16_t>(kOneColour | (list[0] & 0xFF)) : place;
    return place;
  }

  const Rgb* palette;
  int count;
  std::size_t listCapacity;     // lists at most
  std::size_t chunkCandidates;  // in a chunk
  std::size_t listsUsed = 0;
  Candidate everyColour[paddedLength(kMaxColours)];
  Buffer<int> rows;  // per side (nearest, farthest), channel and row, one distance per colour
  Buffer<std::uint16_t> listOfCell;  // per cell, as placeOf gives it
  Buffer<std::uint16_t> lengths;     // per list, padded
  Buffer<const Candidate*> starts;   // per list, its first candidate
  Buffer<Candidate> chunks[kMaxChunks];
  std::size_t chunkCount = 0;
  std::size_t chunkUsed = 0;  // candidates in the last chunk
};

// Nearest palette colours of exact RGB colours already looked up, in a direct-mapped table in
// front of the grid, sized for the lookups it is made for. A slot holds a colour above its index
// in one word, so that a hit is a single load.
class ColourCache {
 public:
  static constexpr int kMinBits = 4;
  static constexpr int kMaxBits = 16;

  ColourCache(const Rgb* palette, int count, std::size_t lookups)
      : grid(palette, count, lookups), bits(bitsFor(lookups)) {}

  // The bits of a slot's number in a cache for this many lookups.
  static int bitsFor(std::size_t lookups) {
    int bits = kMinBits;
    while (bits < kMaxBits && (std::size_t{1} << bits) < lookups) ++bits;
    return bits;
  }

  bool allocate() {
    if (!grid.allocate()) return false;
    const std::size_t slots = std::size_t{1} << bits;
    if (!QUANT_ALLOCATE(slotWords, slots)) return false;
    // An empty slot holds a colour that no lookup reaching it can have: black, which goes to
    // slot 0, and there white.
    std::fill(slotWords.get(), slotWords.get() + slots, wordOf(0, 0));
    slotWords[slotOf(0, shift())] = wordOf(0xFFFFFF, 0);
    return true;
  }

  // The cache for a loop of lookups: its fields in a value of its own, which the index bytes
  // the loop writes cannot alias, so that they stay in registers.
  class Lookup {
   public:
    explicit Lookup(ColourCache* cache)
        : words(cache->slotWords.get()), shift(cache->shift()), grid(&cache->grid) {}

    // The nearest colour's index if the cache holds it or the grid has its cell's list, else -1;
    // without a call. The slot and the cell are read side by side.
    int cached(std::uint32_t rgb) const {
      const std::size_t slot = slotOf(rgb, shift);
      const std::uint32_t word = words[slot];
      const std::uint16_t place = grid->placeOf(rgb);
      const int only = CandidateGrid::onlyColour(place);
      if (only >= 0) return only;
      if (word >> kIndexBits == rgb) return static_cast<int>(word & 0xFF);
      const int index = grid->findInBuilt(place, rgb);
      if (index >= 0) words[slot] = wordOf(rgb, index);
      return index;
    }

    unsigned char operator()(std::uint32_t rgb) const {
      const std::size_t slot = slotOf(rgb, shift);
      std::uint32_t word = words[slot];
      if (word >> kIndexBits != rgb) word = fill(slot, rgb);
      return static_cast<unsigned char>(word);
    }

   private:
    // Out of line, so that a loop of lookups keeps its registers for the hits.
    VADU_NOINLINE std::uint32_t fill(std::size_t slot, std::uint32_t rgb) const {
      const std::uint32_t word = wordOf(rgb, grid->find(rgb));
      words[slot] = word;
      return word;
    }

    std::uint32_t* words;
    int shift;
    CandidateGrid* grid;
  };

 private:
  static constexpr int kIndexBits = kSlotIndexBits;

  static std::uint32_t wordOf(std::uint32_t rgb, int index) {
    return (rgb << kIndexBits) | static_cast<std::uint32_t>(index);
  }
  static std::size_t slotOf(std::uint32_t rgb, int shift) { return (rgb * kSlotHash) >> shift; }
  int shift() const { return 32 - bits; }

  CandidateGrid grid;
  int bits;
  Buffer<std::uint32_t> slotWords;
};

int outputComponents(const PixelView& pixels) {
  return hasAlpha(pixels.components) ? 2 : 1;
}

void mapNearest(const PixelView& pixels, ColourCache* cache, unsigned char* out) {
  const ColourCache::Lookup lookup(cache);
  const int components = pixels.components;
  std::size_t total = pixelCount(pixels);
  int step = outputComponents(pixels);
  const unsigned char* pixel = pixels.data;
  for (std::size_t i = 0; i < total; ++i, pixel += components, out += step) {
    out[0] = lookup(pixelColour(pixel, components));
    if (step == 2) out[1] = pixelAlpha(pixel, components);
  }
}

// An error or a colour as four floats: blue, green, red and a lane that stays 0, so that the
// channels rounded to bytes and packed are the colour's packed RGB.
struct alignas(16) ErrorLanes {
  float lane[4];
};
constexpr int kLaneOfChannel[kChannels] = {2, 1, 0};  // red, green, blue

// Each pixel waits on the error its neighbour passes ahead, and that on the neighbour's palette
// colour, so a row is one chain of lookups. Rows run kDitherLag pixels behind the one above, so
// that the chains of kRowsInFlight rows overlap, each waiting on its own lookups only.
constexpr int kRowsInFlight = 4;

// What the rows of a dithered band share.
struct DitherBand {
  int width;
  int components;
  std::size_t inRow;   // bytes of a row of pixels
  std::size_t outRow;  // bytes of a row of indices
  const ErrorLanes* palette;
  ColourCache::Lookup lookup;
};

// The nearest colour's index, without a call when the cache or the grid holds it.
VADU_ALWAYS_INLINE unsigned char indexOf(const ColourCache::Lookup& lookup, std::uint32_t rgb) {
  const int index = lookup.cached(rgb);
  return static_cast<unsigned char>(index >= 0 ? index : lookup(rgb));
}

#if defined(__SSE2__)
// The colour a pixel wants, within the channels' range, from its own and the error reaching it.
__m128 wantedColour(std::uint32_t rgb, __m128 reaching) {
  const __m128i noBytes = _mm_setzero_si128();
  const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(rgb));
  const __m128 colour =
      _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, noBytes), noBytes));
  return _mm_min_ps(_mm_max_ps(_mm_add_ps(colour, reaching), _mm_setzero_ps()),
                    _mm_set1_ps(255.0f));
}

// The wanted colour rounded to bytes, packed as RGB.
std::uint32_t roundedColour(__m128 wanted) {
  const __m128i noBytes = _mm_setzero_si128();
  const __m128i rounded = _mm_cvttps_epi32(_mm_add_ps(wanted, _mm_set1_ps(0.5f)));
  return static_cast<std::uint32_t>(
      _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(rounded, rounded), noBytes)));
}

// Error diffusion at pixel x of a row of pixels of Components bytes, the three channels side by
// side in the lanes: *reaching holds the error that reaches it from the pixel before and then
// that which reaches the next; `current` and `next` hold the error that reaches this row and the
// next, one pixel of margin on each side (index x + 1 for pixel x). Each lane adds and rounds as
// a channel on its own would.
template <int Components>
VADU_ALWAYS_INLINE void ditherPixel(const ColourCache::Lookup& lookup, const ErrorLanes* palette,
                                    const unsigned char* row, const ErrorLanes* current,
                                    ErrorLanes* next, unsigned char* out, std::ptrdiff_t x,
                                    __m128* reaching) {
  constexpr bool kAlpha = hasAlpha(Components);
  constexpr int kStep = kAlpha ? 2 : 1;
  const unsigned char* pixel = row + x * Components;
  const std::uint32_t rgb = pixelColour(pixel, Components);
  const __m128 reachingNext = _mm_load_ps(current[x + 2].lane);
  if (kAlpha) {
    out[x * kStep + 1] = pixel[Components - 1];
    // An invisible pixel neither takes nor passes on error.
    if (pixel[Components - 1] == 0) {
      out[x * kStep] = indexOf(lookup, rgb);
      *reaching = reachingNext;
      return;
    }
  }
  const __m128 wanted = wantedColour(rgb, *reaching);
  const unsigned char index = indexOf(lookup, roundedColour(wanted));
  out[x * kStep] = index;
  const __m128 error =
      _mm_mul_ps(_mm_sub_ps(wanted, _mm_load_ps(palette[index].lane)), _mm_set1_ps(kDiffused));
  *reaching = _mm_add_ps(reachingNext, _mm_mul_ps(error, _mm_set1_ps(kAhead)));
  float* behindBelow = next[x].lane;
  float* below = next[x + 1].lane;
  float* aheadBelow = next[x + 2].lane;
  _mm_store_ps(behindBelow,
               _mm_add_ps(_mm_load_ps(behindBelow), _mm_mul_ps(error, _mm_set1_ps(kBehindBelow))));
  _mm_store_ps(below, _mm_add_ps(_mm_load_ps(below), _mm_mul_ps(error, _mm_set1_ps(kBelow))));
  _mm_store_ps(aheadBelow,
               _mm_add_ps(_mm_load_ps(aheadBelow), _mm_mul_ps(error, _mm_set1_ps(kAheadBelow))));
}

// Rows of a band as a wavefront; errors[j] holds the error that reaches row j of the band, and
// errors[Rows], zeroed, takes that which reaches the row after. Out of line and with no call on
// the way of a cache hit, it keeps its values in registers.
template <int Components, int Rows>
VADU_NOINLINE void ditherRows(const DitherBand& b, const unsigned char* rows,
                              ErrorLanes* const* errors, unsigned char* out) {
  // In locals, which the index bytes written cannot alias.
  const ColourCache::Lookup lookup = b.lookup;
  const ErrorLanes* palette = b.palette;
  const std::size_t inRow = b.inRow;
  const std::size_t outRow = b.outRow;
  const std::ptrdiff_t width = b.width;
  __m128 reaching[Rows] = {};
  for (std::ptrdiff_t k = 0; k < width + kDitherLag * (Rows - 1); ++k) {
#pragma GCC unroll 8
    for (int j = 0; j < Rows; ++j) {
      const std::ptrdiff_t x = k - kDitherLag * j;
      if (x < 0 || x >= width) continue;
      if (x == 0) reaching[j] = _mm_load_ps(errors[j][1].lane);
      ditherPixel<Components>(lookup, palette, rows + j * inRow, errors[j], errors[j + 1],
                              out + j * outRow, x, &reaching[j]);
    }
  }
}
#else
// Error diffusion over one row, as above one channel at a time.
template <int Components>
void ditherRow(const DitherBand& b, const unsigned char* row, ErrorLanes* current, ErrorLanes* next,
               unsigned char* out) {
  const int step = hasAlpha(Components) ? 2 : 1;
  for (int x = 0; x < b.width; ++x) {
    const unsigned char* pixel = row + static_cast<std::size_t>(x) * Components;
    unsigned char* dest = out + static_cast<std::size_t>(x) * step;
    const std::uint32_t rgb = pixelColour(pixel, Components);
    if (step == 2) dest[1] = pixelAlpha(pixel, Components);
    if (pixelAlpha(pixel, Components) == 0) {
      dest[0] = indexOf(b.lookup, rgb);
      continue;
    }
    float wanted[kChannels];
    unsigned rounded[kChannels];
    for (int c = 0; c < kChannels; ++c) {
      float v = static_cast<float>(channelOf(rgb, c)) + current[x + 1].lane[kLaneOfChannel[c]];
      wanted[c] = std::min(255.0f, std::max(0.0f, v));
      rounded[c] = static_cast<unsigned>(wanted[c] + 0.5f);
    }
    const unsigned char index = indexOf(b.lookup, packRgb(rounded[0], rounded[1], rounded[2]));
    dest[0] = index;
    for (int c = 0; c < kChannels; ++c) {
      const int l = kLaneOfChannel[c];
      float error = (wanted[c] - b.palette[index].lane[l]) * kDiffused;
      current[x + 2].lane[l] += error * kAhead;
      next[x].lane[l] += error * kBehindBelow;
      next[x + 1].lane[l] += error * kBelow;
      next[x + 2].lane[l] += error * kAheadBelow;
    }
  }
}

// The rows of a band one after another, which gives what the wavefront gives.
template <int Components, int Rows>
void ditherRows(const DitherBand& b, const unsigned char* rows, ErrorLanes* const* errors,
                unsigned char* out) {
  for (int j = 0; j < Rows; ++j)
    ditherRow<Components>(b, rows + j * b.inRow, errors[j], errors[j + 1], out + j * b.outRow);
}
#endif

template <int Rows>
void ditherBand(const DitherBand& b, const unsigned char* rows, ErrorLanes* const* errors,
                unsigned char* out) {
  switch (b.components) {
    case 1:
      return ditherRows<1, Rows>(b, rows, errors, out);
    case 2:
      return ditherRows<2, Rows>(b, rows, errors, out);
    case 3:
      return ditherRows<3, Rows>(b, rows, errors, out);
    default:
      return ditherRows<4, Rows>(b, rows, errors, out);
  }
}

unsigned char nearestInGrid(void* grid, std::uint32_t rgb) {
  return static_cast<unsigned char>(static_cast<CandidateGrid*>(grid)->find(rgb));
}

// The dithered mapping through the wide twin of the rows, which keeps a cache of its own, as large
// as the plain mapping's, in front of the grid.
Status mapDitheredWide(const PixelView& pixels, const Rgb* palette, int count,
                       void (*dither)(const DitherJob&), unsigned char* out) {
  CandidateGrid grid(palette, count, pixelCount(pixels));
  const int slotBits = ColourCache::bitsFor(pixelCount(pixels));
  const std::size_t slotCount = std::size_t{1} << slotBits;
  const std::size_t carryLength = static_cast<std::size_t>(pixels.width) + 2 * kCarryMargin;
  const std::size_t laneWords =
      (static_cast<std::size_t>(pixels.width) + kStepsBefore + kDitherLag * (kWideDitherRows - 1)) *
      kWideDitherRows;
  Buffer<float> carry;
  Buffer<std::uint64_t> slots;
  Buffer<std::uint32_t> lanePixels;
  Buffer<unsigned char> spareRow;
  if (!grid.allocate() || !QUANT_ALLOCATE(carry, kChannels * carryLength) ||
      !QUANT_ALLOCATE(slots, slotCount) || !QUANT_ALLOCATE(lanePixels, laneWords) ||
      !QUANT_ALLOCATE(spareRow, static_cast<std::size_t>(pixels.width) * outputComponents(pixels)))
    return Status::NoMemory;
  std::fill(carry.get(), carry.get() + kChannels * carryLength, 0.0f);
  std::fill(slots.get(), slots.get() + slotCount, kEmptySlot);
  std::fill(lanePixels.get(), lanePixels.get() + laneWords, 0u);
  std::uint32_t colours[kMaxColours] = {};
  for (int i = 0; i < count; ++i)
    colours[i] = packRgb(palette[i].red, palette[i].green, palette[i].blue);
  DitherJob job{};
  job.pixels = pixels.data;
  job.width = pixels.width;
  job.height = pixels.height;
  job.components = pixels.components;
  job.out = out;
  job.paletteRgb = colours;
  job.colours = count;
  job.slots = slots.get();
  job.slotShift = 32 - slotBits;
  job.lookUp = &nearestInGrid;
  job.lookup = &grid;
  job.carry = carry.get();
  job.lanePixels = lanePixels.get();
  job.spareRow = spareRow.get();
  dither(job);
  return Status::Ok;
}

// Bands of kRowsInFlight rows, and the rows left over one at a time; the error reaching the row
// after a band is the first of the next band's.
Status mapDithered(const PixelView& pixels, const Rgb* palette, int count, ColourCache* cache,
                   unsigned char* out) {
  const std::size_t rowLength = static_cast<std::size_t>(pixels.width) + 2;
  const std::size_t rowBytes = rowLength * sizeof(ErrorLanes);
  Buffer<ErrorLanes> errorRows;
  if (!QUANT_ALLOCATE(errorRows, (kRowsInFlight + 1) * rowLength)) return Status::NoMemory;
  std::memset(errorRows.get(), 0, (kRowsInFlight + 1) * rowBytes);
  ErrorLanes* errors[kRowsInFlight + 1];
  for (int j = 0; j <= kRowsInFlight; ++j) errors[j] = errorRows.get() + j * rowLength;
  ErrorLanes colours[kMaxColours] = {};
  for (int i = 0; i < count; ++i) {
    colours[i].lane[kLaneOfChannel[0]] = palette[i].red;
    colours[i].lane[kLaneOfChannel[1]] = palette[i].green;
    colours[i].lane[kLaneOfChannel[2]] = palette[i].blue;
  }
  const int step = outputComponents(pixels);
  const DitherBand band{pixels.width,
                        pixels.components,
                        static_cast<std::size_t>(pixels.width) * pixels.components,
                        static_cast<std::size_t>(pixels.width) * step,
                        colours,
                        ColourCache::Lookup(cache)};
  int y = 0;
  for (; y + kRowsInFlight <= pixels.height; y += kRowsInFlight) {
    ditherBand<kRowsInFlight>(band, pixels.data + y * band.inRow, errors, out + y * band.outRow);
    std::swap(errors[0], errors[kRowsInFlight]);
    for (int j = 1; j <= kRowsInFlight; ++j) std::memset(errors[j], 0, rowBytes);
  }
  for (; y < pixels.height; ++y) {
    ditherBand<1>(band, pixels.data + y * band.inRow, errors, out + y * band.outRow);
    std::swap(errors[0], errors[1]);
    std::memset(errors[1], 0, rowBytes);
  }
  return Status::Ok;
}

}  // namespace

// The plain mapping of an image whose exact colours are in the histogram and the tree: every
// colour's nearest palette colour comes from one pass down the tree (the distances of whole
// numbers are exact in floats, so it is the choice the grid makes), and every pixel takes its
// colour's, through the slot that the colour and the pixel share. Invisible pixels are not in the
// histogram and go through the grid. The colours and the tree are given back once each slot has
// its palette colour.
Status mapThroughHistogram(const PixelView& pixels, Histogram* histogram, ColourTree* tree,
                           const Rgb* palette, int count, unsigned char* out) {
  const Entry* entries = histogram->data();
  float colours[kMaxColours][kChannels];
  for (int i = 0; i < count; ++i) {
    colours[i][0] = palette[i].red;
    colours[i][1] = palette[i].green;
    colours[i][2] = palette[i].blue;
  }
  tree->assign(colours, count);
  Buffer<unsigned char> nearest;
  if (!QUANT_ALLOCATE(nearest, histogram->slotCapacity())) return Status::NoMemory;
  const std::uint32_t* entrySlots = histogram->slotsOfEntries();
  for (std::size_t e = 0; e < histogram->size(); ++e)
    nearest[entrySlots[e]] = static_cast<unsigned char>(entries[e].cluster);
  histogram->releaseColours();
  tree->release();
  ColourCache invisible(palette, count, pixelCount(pixels));
  bool cacheReady = false;
  const std::uint32_t* slot = histogram->slotsOfPixels();
  // In locals, as the index bytes written could otherwise be the buffers' pointers or the layout
  // for all the compiler knows, which it would then read again for every pixel.
  const unsigned char* nearestOfSlot = nearest.get();
  const int components = pixels.components;
  std::size_t total = pixelCount(pixels);
  int step = outputComponents(pixels);
  const unsigned char* pixel = pixels.data;
  for (std::size_t i = 0; i < total; ++i, pixel += components, out += step) {
    if (slot[i] != ColourTable::kNone) {
      out[0] = nearestOfSlot[slot[i]];
    } else {
      if (!cacheReady && !(cacheReady = invisible.allocate())) return Status::NoMemory;
      out[0] = ColourCache::Lookup(&invisible)(pixelColour(pixel, components));
    }
    if (step == 2) out[1] = pixelAlpha(pixel, components);
  }
  return Status::Ok;
}

Status mapPixels(const PixelView& pixels, const Rgb* palette, int count, bool dither,
                 unsigned char* indices) {
  if (pixelCount(pixels) == 0) return Status::Ok;
  count = std::min(kMaxColours, std::max(1, count));
  void (*wide)(const DitherJob&) = dither ? tree::chosenSteps().dither : nullptr;
  if (wide != nullptr) return mapDitheredWide(pixels, palette, count, wide, indices);
  ColourCache cache(palette, count, pixelCount(pixels));
  if (!cache.allocate()) return Status::NoMemory;
  if (!dither) {
    mapNearest(pixels, &cache, indices);
    return Status::Ok;
  }
  return mapDithered(pixels, palette, count, &cache, indices);
}

}  // namespace vadu_quant
