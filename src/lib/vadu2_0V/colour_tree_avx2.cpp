// The quantiser's steps in eight lanes: the colour tree's and the dithered rows'. This file alone
// is compiled for AVX2; its code runs only once the CPU has been asked, so it calls nothing that
// another file might also compile, inline functions of headers included: the linker could keep
// this file's copy for all.

#include "colour_tree.h"
#include "dither_job.h"

#include <limits>

#include "vadu_export.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace vadu_quant {

// ------------------------------------------------------------------------------------------
// Dithered rows, one in each lane

#if defined(__AVX2__)
namespace {

constexpr int kLanes = 8;
constexpr int kGroups = kWideDitherRows / kLanes;
constexpr std::ptrdiff_t kLastLag = kDitherLag * (kWideDitherRows - 1);
// Pixels of 2 and 4 bytes end in alpha: the rule of the header's hasAlpha, spelled here as a
// constant so that this file uses no function of a header.
template <int Components>
constexpr bool kWithAlpha = Components == 2 || Components == 4;

// What a band's steps share: row j of the band is lane j % kLanes of group j / kLanes, and at
// step k it is at pixel k - kDitherLag * j. Rows past the image's last take their pixels from an
// earlier band and give their indices to a spare row: they pass error on only to rows below them.
struct WideBand {
  int rowsHere;  // rows of the image in the band
  int width;
  const unsigned char* rowIn[kWideDitherRows];  // the rows of the image
  unsigned char* rowOut[kWideDitherRows];       // their indices, or the spare row
  __m256i lag[kGroups];                         // each lane's pixel is lag pixels behind step k
};

// The error each lane's pixel takes, and what the row above has passed on so far to its pixels
// 1, 2 and 3 steps on: the narrow rows' error rows, a few places of them in vectors.
struct WideErrors {
  __m256 reaching[kGroups][kChannels];
  __m256 below[3][kGroups][kChannels];
};

// The lanes of the group whose pixel at step k is in its row.
VADU_ALWAYS_INLINE __m256i activeLanes(const WideBand& band, int group, std::ptrdiff_t k) {
  const __m256i x = _mm256_sub_epi32(_mm256_set1_epi32(static_cast<int>(k)), band.lag[group]);
  return _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), x),
                             _mm256_cmpgt_epi32(_mm256_set1_epi32(band.width), x));
}

VADU_ALWAYS_INLINE unsigned lanesOf(__m256i mask) {
  return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(mask)));
}

VADU_ALWAYS_INLINE __m256i laneMask(unsigned lanes) {
  const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i set = _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(lanes)), bits);
  return _mm256_cmpeq_epi32(set, bits);
}

// The band's pixels as words, each pixel's bytes from the lowest, where the steps read them:
// row j's pixel x in lane j of step x + kDitherLag * j.
template <int Components>
void placePixels(const DitherJob& job, const WideBand& band) {
  for (int j = 0; j < band.rowsHere; ++j) {
    const unsigned char* pixel = band.rowIn[j];
    std::uint32_t* word = job.lanePixels + (kStepsBefore + kDitherLag * j) * kWideDitherRows + j;
    for (int x = 0; x < band.width; ++x, pixel += Components, word += kWideDitherRows) {
      std::uint32_t bytes = 0;
      for (int b = 0; b < Components; ++b) bytes |= std::uint32_t{pixel[b]} << (8 * b);
      *word = bytes;
    }
  }
}

// The group's pixels at step k.
VADU_ALWAYS_INLINE __m256i pixelWords(const DitherJob& job, int group, std::ptrdiff_t k) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
      job.lanePixels + (k + kStepsBefore) * kWideDitherRows + group * kLanes));
}

VADU_ALWAYS_INLINE __m256i byteOf(__m256i words, int byte) {
  return _mm256_and_si256(_mm256_srli_epi32(words, 8 * byte), _mm256_set1_epi32(0xFF));
}

VADU_ALWAYS_INLINE __m256i packedRgb(const __m256i* channel) {
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_slli_epi32(channel[0], 16), _mm256_slli_epi32(channel[1], 8)),
      channel[2]);
}

// Up to this many palette colours, a search of them all in eight lanes costs less than looking up
// the lanes one by one.
constexpr int kSearchedWhole = 32;

// Each lane's nearest palette colour, the lowest index among equally near ones: squared distances
// from 16-bit differences, red with blue and green alone.
__m256i nearestOfAll(const DitherJob& job, __m256i rgb) {
  const __m256i redBlue = _mm256_or_si256(_mm256_slli_epi32(byteOf(rgb, 0), 16), byteOf(rgb, 2));
  const __m256i green = byteOf(rgb, 1);
  __m256i closest = _mm256_set1_epi32(0x7FFFFFFF);
  __m256i nearest = _mm256_setzero_si256();
  for (int i = 0; i < job.colours; ++i) {
    const std::uint32_t colour = job.paletteRgb[i];
    const int otherRedBlue = static_cast<int>((colour & 0xFF) << 16 | colour >> 16);
    const int otherGreen = static_cast<int>(colour >> 8 & 0xFF);
    const __m256i dRedBlue = _mm256_sub_epi16(redBlue, _mm256_set1_epi32(otherRedBlue));
    const __m256i dGreen = _mm256_sub_epi16(green, _mm256_set1_epi32(otherGreen));
    const __m256i distance =
        _mm256_add_epi32(_mm256_madd_epi16(dRedBlue, dRedBlue), _mm256_madd_epi16(dGreen, dGreen));
    nearest =
        _mm256_blendv_epi8(nearest, _mm256_set1_epi32(i), _mm256_cmpgt_epi32(closest, distance));
    closest = _mm256_min_epi32(closest, distance);
  }
  return nearest;
}

// The missing lanes' nearest colours from a search of the whole palette, and their slots filled.
__m256i searchWhole(const DitherJob& job, __m256i rgb, __m256i slot, __m256i chosen,
                    unsigned missing) {
  const __m256i index = nearestOfAll(job, rgb);
  const __m256i colour =
      _mm256_i32gather_epi32(reinterpret_cast<const int*>(job.paletteRgb), index, 4);
  chosen = _mm256_blendv_epi8(
      chosen, _mm256_or_si256(_mm256_slli_epi32(colour, kSlotIndexBits), index), laneMask(missing));
  alignas(32) std::uint32_t colours[kLanes];
  alignas(32) std::uint32_t slots[kLanes];
  alignas(32) std::uint32_t found[kLanes];
  _mm256_store_si256(reinterpret_cast<__m256i*>(colours), rgb);
  _mm256_store_si256(reinterpret_cast<__m256i*>(slots), slot);
  _mm256_store_si256(reinterpret_cast<__m256i*>(found), chosen);
  for (unsigned rest = missing; rest != 0; rest &= rest - 1) {
    const int l = __builtin_ctz(rest);
    job.slots[slots[l]] = std::uint64_t{colours[l]} << 32 | found[l];
  }
  return chosen;
}

// The missing lanes' nearest colours through the mapping's lookup, lane by lane, and their slots
// filled. Each goes into its lane in a vector, since a vector read of words just written would
// wait for the writes.
__m256i lookUpEach(const DitherJob& job, __m256i rgb, __m256i slot, __m256i chosen,
                   unsigned missing) {
  alignas(32) std::uint32_t colours[kLanes];
  alignas(32) std::uint32_t slots[kLanes];
  _mm256_store_si256(reinterpret_cast<__m256i*>(colours), rgb);
  _mm256_store_si256(reinterpret_cast<__m256i*>(slots), slot);
  for (unsigned rest = missing; rest != 0; rest &= rest - 1) {
    const int l = __builtin_ctz(rest);
    const unsigned index = job.lookUp(job.lookup, colours[l]);
    const std::uint32_t word = job.paletteRgb[index] << kSlotIndexBits | index;
    job.slots[slots[l]] = std::uint64_t{colours[l]} << 32 | word;
    chosen =
        _mm256_blendv_epi8(chosen, _mm256_set1_epi32(static_cast<int>(word)), laneMask(1u << l));
  }
  return chosen;
}

// The missing lanes' palette colours above their indices; out of line, so that the steps keep
// their registers for the lanes the slots hold.
VADU_NOINLINE __m256i lookUpMissing(const DitherJob& job, __m256i rgb, __m256i slot, __m256i chosen,
                                    unsigned missing) {
  if (job.colours <= kSearchedWhole) return searchWhole(job, rgb, slot, chosen, missing);
  return lookUpEach(job, rgb, slot, chosen, missing);
}

// A group's lookups as they are under way: its lanes' colours, their slots, and what the slots
// hold, each lane's palette colour above its index where it holds the colour.
struct Lookups {
  __m256i rgb;
  __m256i slot;
  __m256i chosen;
  unsigned found;  // the lanes whose slot holds their colour
};

VADU_ALWAYS_INLINE Lookups startLookups(const DitherJob& job, __m256i rgb) {
  Lookups l;
  l.rgb = rgb;
  l.slot = _mm256_srl_epi32(_mm256_mullo_epi32(rgb, _mm256_set1_epi32(static_cast<int>(kSlotHash))),
                            _mm_cvtsi32_si128(job.slotShift));
  // Lanes 0, 1, 4 and 5 in the first gather, the others in the second, so that each 128-bit half
  // of the two gives four lanes in order.
  const __m256i order = _mm256_permute4x64_epi64(l.slot, _MM_SHUFFLE(3, 1, 2, 0));
  const auto* words = reinterpret_cast<const long long*>(job.slots);
  const __m256 low =
      _mm256_castsi256_ps(_mm256_i32gather_epi64(words, _mm256_castsi256_si128(order), 8));
  const __m256 high =
      _mm256_castsi256_ps(_mm256_i32gather_epi64(words, _mm256_extracti128_si256(order, 1), 8));
  l.chosen = _mm256_castps_si256(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256i held = _mm256_castps_si256(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
  l.found = lanesOf(_mm256_cmpeq_epi32(held, rgb));
  return l;
}

// Each lane's nearest palette colour above its index; the lanes not asked for give any colour.
VADU_ALWAYS_INLINE __m256i chosenColours(const DitherJob& job, const Lookups& l, unsigned asked) {
  const unsigned missing = asked & ~l.found;
  return missing == 0 ? l.chosen : lookUpMissing(job, l.rgb, l.slot, l.chosen, missing);
}

// The indices, and alpha where the pixels have it, of the lanes at step k.
template <int Components>
VADU_ALWAYS_INLINE void storeIndices(const WideBand& band, int group, std::ptrdiff_t k,
                                     unsigned lanes, __m256i index, __m256i alpha) {
  constexpr bool kAlpha = kWithAlpha<Components>;
  constexpr int kStep = kAlpha ? 2 : 1;
  alignas(32) std::uint32_t indices[kLanes];
  alignas(32) std::uint32_t alphas[kLanes];
  _mm256_store_si256(reinterpret_cast<__m256i*>(indices), index);
  if (kAlpha) _mm256_store_si256(reinterpret_cast<__m256i*>(alphas), alpha);
  for (int l = 0; l < kLanes; ++l) {
    if ((lanes >> l & 1u) == 0) continue;
    const int j = group * kLanes + l;
    unsigned char* out = band.rowOut[j] + (k - kDitherLag * j) * kStep;
    out[0] = static_cast<unsigned char>(indices[l]);
    if (kAlpha) out[1] = static_cast<unsigned char>(alphas[l]);
  }
}

// Each lane's error moved to the lane of the row below; lane 0 takes lane 0 of `above`.
VADU_ALWAYS_INLINE __m256 movedDown(__m256 error) {
  return _mm256_permutevar8x32_ps(error, _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6));
}

// A group's step up to its lookups.
struct GroupStep {
  __m256i passes;  // the lanes that take and pass on error
  unsigned lanes;  // the lanes with a pixel
  __m256i alpha;
  __m256 wanted[kChannels];
  Lookups lookups;
};

// The colour each lane's pixel wants, and the start of its lookup.
template <int Components, bool Edge>
VADU_ALWAYS_INLINE GroupStep startGroup(const DitherJob& job, const WideBand& band,
                                        const WideErrors& e, int g, std::ptrdiff_t k) {
  constexpr bool kAlpha = kWithAlpha<Components>;
  GroupStep step;
  step.passes = Edge ? activeLanes(band, g, k) : _mm256_set1_epi32(-1);
  step.lanes = Edge ? lanesOf(step.passes) : 0xFFu;
  const __m256i words = pixelWords(job, g, k);
  __m256i own[kChannels];
  for (int c = 0; c < kChannels; ++c) own[c] = byteOf(words, Components >= 3 ? c : 0);
  step.alpha = kAlpha ? byteOf(words, Components - 1) : _mm256_setzero_si256();
  __m256i rounded[kChannels];
  for (int c = 0; c < kChannels; ++c) {
    const __m256 sum = _mm256_add_ps(_mm256_cvtepi32_ps(own[c]), e.reaching[g][c]);
    step.wanted[c] = _mm256_min_ps(_mm256_max_ps(sum, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    rounded[c] = _mm256_cvttps_epi32(_mm256_add_ps(step.wanted[c], _mm256_set1_ps(0.5f)));
  }
  __m256i rgb = packedRgb(rounded);
  // An invisible pixel takes its own colour's index and neither takes nor passes on error.
  if (kAlpha) {
    const __m256i invisible = _mm256_cmpeq_epi32(step.alpha, _mm256_setzero_si256());
    rgb = _mm256_blendv_epi8(rgb, packedRgb(own), invisible);
    step.passes = _mm256_andnot_si256(invisible, step.passes);
  }
  step.lookups = startLookups(job, rgb);
  return step;
}

// The group's indices, and its errors passed on; above holds, in lane 0, what the group's first
// lane takes from the row above, and then the group's errors moved down a lane.
template <int Components, bool Edge>
VADU_ALWAYS_INLINE void finishGroup(const DitherJob& job, const WideBand& band, WideErrors& e,
                                    const GroupStep& step, int g, std::ptrdiff_t k, __m256* above) {
  constexpr bool kAlpha = kWithAlpha<Components>;
  const __m256i chosen = chosenColours(job, step.lookups, step.lanes);
  storeIndices<Components>(band, g, k, step.lanes, chosen, step.alpha);
  for (int c = 0; c < kChannels; ++c) {
    const __m256 colour = _mm256_cvtepi32_ps(byteOf(chosen, 3 - c));
    __m256 error = _mm256_mul_ps(_mm256_sub_ps(step.wanted[c], colour), _mm256_set1_ps(kDiffused));
    if (Edge || kAlpha) error = _mm256_and_ps(error, _mm256_castsi256_ps(step.passes));
    e.reaching[g][c] =
        _mm256_add_ps(e.below[0][g][c], _mm256_mul_ps(error, _mm256_set1_ps(kAhead)));
    const __m256 moved = movedDown(error);
    const __m256 down = _mm256_blend_ps(moved, above[c], 1);
    above[c] = moved;
    e.below[0][g][c] =
        _mm256_add_ps(e.below[1][g][c], _mm256_mul_ps(down, _mm256_set1_ps(kBehindBelow)));
    e.below[1][g][c] = _mm256_add_ps(e.below[2][g][c], _mm256_mul_ps(down, _mm256_set1_ps(kBelow)));
    e.below[2][g][c] = _mm256_mul_ps(down, _mm256_set1_ps(kAheadBelow));
  }
}

// One step of the band: each lane's pixel as the narrow rows take it, channel by channel in the
// same order of operations, so that the indices are theirs. Every group's lookups start before
// any group waits on its own, so that their loads overlap.
template <int Components, bool Edge>
VADU_ALWAYS_INLINE void wideStep(const DitherJob& job, const WideBand& band, WideErrors& e,
                                 float* const* carry, std::ptrdiff_t k) {
  GroupStep steps[kGroups];
  for (int g = 0; g < kGroups; ++g) steps[g] = startGroup<Components, Edge>(job, band, e, g, k);
  // Lane 0: what the band's row above would pass down at this step, the error of the last band's
  // last row kDitherLag pixels ahead of the first lane's pixel.
  __m256 above[kChannels];
  for (int c = 0; c < kChannels; ++c) above[c] = _mm256_broadcast_ss(carry[c] + k + kDitherLag);
  for (int g = 0; g < kGroups; ++g)
    finishGroup<Components, Edge>(job, band, e, steps[g], g, k, above);
  // The last lane's error waits for the next band's first row.
  for (int c = 0; c < kChannels; ++c)
    _mm_store_ss(carry[c] + k - kLastLag, _mm256_castps256_ps128(above[c]));
}

template <int Components, bool Edge>
void wideSteps(const DitherJob& job, const WideBand& band, WideErrors& e, float* const* carry,
               std::ptrdiff_t from, std::ptrdiff_t to) {
  for (std::ptrdiff_t k = from; k < to; ++k) wideStep<Components, Edge>(job, band, e, carry, k);
}

WideBand bandAt(const DitherJob& job, int y) {
  const int step = job.components == 2 || job.components == 4 ? 2 : 1;
  const std::ptrdiff_t inRow = static_cast<std::ptrdiff_t>(job.width) * job.components;
  const std::ptrdiff_t outRow = static_cast<std::ptrdiff_t>(job.width) * step;
  WideBand band{};
  band.rowsHere = job.height - y < kWideDitherRows ? job.height - y : kWideDitherRows;
  band.width = job.width;
  alignas(32) int lag[kWideDitherRows];
  for (int j = 0; j < kWideDitherRows; ++j) {
    const bool here = j < band.rowsHere;
    band.rowIn[j] = here ? job.pixels + (y + j) * inRow : nullptr;
    band.rowOut[j] = here ? job.out + (y + j) * outRow : job.spareRow;
    lag[j] = static_cast<int>(kDitherLag * j);
  }
  for (int g = 0; g < kGroups; ++g)
    band.lag[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lag + g * kLanes));
  return band;
}

// Bands of kWideDitherRows rows; the steps where some lane has no pixel of its row keep to the
// lanes that have one. The steps start kStepsBefore before the first pixel, so that the first row
// takes what the row above passes on to its first pixels.
template <int Components>
void ditherBands(const DitherJob& job) {
  float* carry[kChannels];
  for (int c = 0; c < kChannels; ++c)
    carry[c] = job.carry + c * (job.width + 2 * kCarryMargin) + kCarryMargin;
  const std::ptrdiff_t width = job.width;
  const std::ptrdiff_t middle = kLastLag;
  const std::ptrdiff_t end = width > middle ? width : middle;
  for (int y = 0; y < job.height; y += kWideDitherRows) {
    const WideBand band = bandAt(job, y);
    WideErrors e{};
    placePixels<Components>(job, band);
    wideSteps<Components, true>(job, band, e, carry, -kStepsBefore, middle);
    wideSteps<Components, false>(job, band, e, carry, middle, end);
    wideSteps<Components, true>(job, band, e, carry, end, width + kLastLag);
  }
}

void ditherEights(const DitherJob& job) {
  switch (job.components) {
    case 1:
      return ditherBands<1>(job);
    case 2:
      return ditherBands<2>(job);
    case 3:
      return ditherBands<3>(job);
    default:
      return ditherBands<4>(job);
  }
}

}  // namespace
#endif

// ------------------------------------------------------------------------------------------
// The colour tree

namespace tree {

#if defined(__AVX2__)
namespace {

constexpr float kFar = std::numeric_limits<float>::infinity();

// For each mask of eight lanes, the lanes it holds, lowest first, a byte each.
struct LeftPack {
  std::uint64_t lanes[256];
};
constexpr LeftPack makeLeftPack() {
  LeftPack pack{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    std::uint64_t lanes = 0;
    int at = 0;
    for (unsigned l = 0; l < 8; ++l) {
      if ((mask >> l & 1u) != 0) lanes |= std::uint64_t{l} << (8 * at++);
    }
    pack.lanes[mask] = lanes;
  }
  return pack;
}
constexpr LeftPack kLeftPack = makeLeftPack();

// The place of the candidate nearest the point, the first of equally near ones. Each lane keeps
// its first nearest; the first nearest of all is the lowest place among the lanes at the least
// distance.
int nearestPlace(const Candidates& from, const __m256* point) {
  const __m256i step = _mm256_set1_epi32(kBlock);
  __m256i place = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256 closest = _mm256_set1_ps(kFar);
  __m256i closestPlace = _mm256_setzero_si256();
  for (int t = 0; t < from.count; t += kBlock) {
    __m256 d = _mm256_setzero_ps();
    for (int c = 0; c < kChannels; ++c) {
      const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(&from.channel[c][t]), point[c]);
      d = _mm256_add_ps(d, _mm256_mul_ps(diff, diff));
    }
    const __m256 closer = _mm256_cmp_ps(d, closest, _CMP_LT_OQ);
    closestPlace = _mm256_blendv_epi8(closestPlace, place, _mm256_castps_si256(closer));
    closest = _mm256_min_ps(d, closest);
    place = _mm256_add_epi32(place, step);
  }
  float distances[kBlock];
  int places[kBlock];
  _mm256_storeu_ps(distances, closest);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(places), closestPlace);
  int anchor = places[0];
  for (int l = 1; l < kBlock; ++l) {
    if (distances[l] < distances[0] || (distances[l] == distances[0] && places[l] < anchor)) {
      distances[0] = distances[l];
      anchor = places[l];
    }
  }
  return anchor;
}

// The narrow keep, eight candidates at a time; the candidates after the last in its block are
// padded as the pass pads them. Multiplies and adds stay apart (no fused multiply-add in the
// target), so the anchor and the candidates kept are the same.
void keepEights(const Bounds& box, const Candidates& from, Candidates* keptOut) {
  Candidates& kept = *keptOut;
  __m256 low[kChannels];
  __m256 high[kChannels];
  __m256 middle[kChannels];
  for (int c = 0; c < kChannels; ++c) {
    low[c] = _mm256_set1_ps(box.low[c]);
    high[c] = _mm256_set1_ps(box.high[c]);
    middle[c] = _mm256_set1_ps(0.5f * (box.low[c] + box.high[c]));
  }
  const int anchor = nearestPlace(from, middle);
  __m256 a[kChannels];
  for (int c = 0; c < kChannels; ++c) a[c] = _mm256_set1_ps(from.channel[c][anchor]);
  const __m256 relative = _mm256_set1_ps(kRelativeMargin);
  const __m256 margin = _mm256_set1_ps(kRoundingMargin);
  kept.count = 0;
  for (int t = 0; t < from.count; t += kBlock) {
    __m256 other[kChannels];
    __m256 toOther = _mm256_setzero_ps();
    __m256 toAnchor = _mm256_setzero_ps();
    for (int c = 0; c < kChannels; ++c) {
      other[c] = _mm256_loadu_ps(&from.channel[c][t]);
      const __m256 corner =
          _mm256_blendv_ps(low[c], high[c], _mm256_cmp_ps(other[c], a[c], _CMP_GT_OQ));
      const __m256 o = _mm256_sub_ps(other[c], corner);
      const __m256 n = _mm256_sub_ps(a[c], corner);
      toOther = _mm256_add_ps(toOther, _mm256_mul_ps(o, o));
      toAnchor = _mm256_add_ps(toAnchor, _mm256_mul_ps(n, n));
    }
    const __m256 gap = _mm256_sub_ps(toOther, toAnchor);
    const __m256 limit = _mm256_add_ps(_mm256_mul_ps(toAnchor, relative), margin);
    const int remaining = from.count - t;
    const unsigned inList = remaining >= kBlock ? 0xFFu : (1u << remaining) - 1;
    const unsigned keep =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(gap, limit, _CMP_NGT_UQ))) & inList;
    const __m256i lanes = _mm256_cvtepu8_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kLeftPack.lanes[keep])));
    const int at = kept.count;
    const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&from.index[t]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&kept.index[at]),
                        _mm256_permutevar8x32_epi32(index, lanes));
    for (int c = 0; c < kChannels; ++c)
      _mm256_storeu_ps(&kept.channel[c][at], _mm256_permutevar8x32_ps(other[c], lanes));
    kept.count += __builtin_popcount(keep);
  }
  const __m256 far = _mm256_set1_ps(kFar);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(&kept.index[kept.count]), _mm256_setzero_si256());
  for (int c = 0; c < kChannels; ++c) _mm256_storeu_ps(&kept.channel[c][kept.count], far);
}

// The entries' nearest candidates in the lanes' colours, and their squared distances.
// Inlined, as a call would pass the vector registers through memory.
VADU_ALWAYS_INLINE void nearestOfEight(const Candidates& kept, const Entry* const* e,
                                       __m256i* bestIndex, __m256* best) {
  __m256 colour[kChannels];
  for (int c = 0; c < kChannels; ++c)
    colour[c] = _mm256_set_ps(e[7]->colour[c], e[6]->colour[c], e[5]->colour[c], e[4]->colour[c],
                              e[3]->colour[c], e[2]->colour[c], e[1]->colour[c], e[0]->colour[c]);
  *best = _mm256_set1_ps(kFar);
  *bestIndex = _mm256_set1_epi32(kept.index[0]);
  for (int t = 0; t < kept.count; ++t) {
    __m256 d = _mm256_setzero_ps();
    for (int c = 0; c < kChannels; ++c) {
      __m256 diff = _mm256_sub_ps(_mm256_set1_ps(kept.channel[c][t]), colour[c]);
      d = _mm256_add_ps(d, _mm256_mul_ps(diff, diff));
    }
    const __m256i closer = _mm256_castps_si256(_mm256_cmp_ps(d, *best, _CMP_LT_OQ));
    *bestIndex = _mm256_blendv_epi8(*bestIndex, _mm256_set1_epi32(kept.index[t]), closer);
    *best = _mm256_min_ps(d, *best);
  }
}

constexpr std::uint32_t kWide = 8;

// The narrow search, eight entries at a time, one to a lane.
std::uint32_t searchEights(const Candidates& kept, const Entry* items, const std::uint32_t* order,
                           std::uint32_t at, std::uint32_t end, int* centre, float* distance) {
  for (; at + kWide <= end; at += kWide, centre += kWide, distance += kWide) {
    const Entry* e[kWide];
    for (std::uint32_t l = 0; l < kWide; ++l) e[l] = &items[order[at + l]];
    __m256i bestIndex;
    __m256 best;
    nearestOfEight(kept, e, &bestIndex, &best);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(centre), bestIndex);
    _mm256_storeu_ps(distance, best);
  }
  return at;
}

// searchEights for a pass whose total may be added in any order: each entry's weighted distance
// goes to its lane's partial total, and a byte per block marks the lanes whose centre is not the
// entry's cluster.
std::uint32_t tallyEights(const Candidates& kept, const Entry* items, const std::uint32_t* order,
                          std::uint32_t at, std::uint32_t end, int* centre, double* partial,
                          unsigned char* changed) {
  __m256d lanes[2] = {_mm256_loadu_pd(partial), _mm256_loadu_pd(partial + 4)};
  for (; at + kWide <= end; at += kWide, centre += kWide, ++changed) {
    const Entry* e[kWide];
    for (std::uint32_t l = 0; l < kWide; ++l) e[l] = &items[order[at + l]];
    __m256i bestIndex;
    __m256 best;
    nearestOfEight(kept, e, &bestIndex, &best);
    const __m256 weights = _mm256_set_ps(e[7]->weight, e[6]->weight, e[5]->weight, e[4]->weight,
                                         e[3]->weight, e[2]->weight, e[1]->weight, e[0]->weight);
    const __m256i clusters =
        _mm256_set_epi32(e[7]->cluster, e[6]->cluster, e[5]->cluster, e[4]->cluster, e[3]->cluster,
                         e[2]->cluster, e[1]->cluster, e[0]->cluster);
    lanes[0] =
        _mm256_add_pd(lanes[0], _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(weights)),
                                              _mm256_cvtps_pd(_mm256_castps256_ps128(best))));
    lanes[1] =
        _mm256_add_pd(lanes[1], _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(weights, 1)),
                                              _mm256_cvtps_pd(_mm256_extractf128_ps(best, 1))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(centre), bestIndex);
    const unsigned same = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(clusters, bestIndex))));
    *changed = static_cast<unsigned char>(~same & 0xFFu);
  }
  _mm256_storeu_pd(partial, lanes[0]);
  _mm256_storeu_pd(partial + 4, lanes[1]);
  return at;
}

constexpr Steps kWideSteps = {&keepEights, &searchEights, &tallyEights, &ditherEights};

}  // namespace

const Steps* wideSteps() {
  return &kWideSteps;
}
#else
const Steps* wideSteps() {
  return nullptr;
}
#endif

}  // namespace tree
}  // namespace vadu_quant
