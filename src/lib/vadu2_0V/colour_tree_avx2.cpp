// The colour tree's steps in eight lanes. This file alone is compiled for AVX2; its code runs
// only once the CPU has been asked, so it calls nothing that another file might also compile,
// inline functions of headers included: the linker could keep this file's copy for all.

#include "colour_tree.h"

#include <limits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace vadu_quant {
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
[[gnu::always_inline]] inline void nearestOfEight(const Candidates& kept, const Entry* const* e,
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

constexpr Steps kWideSteps = {&keepEights, &searchEights, &tallyEights};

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
