#include "colour_tree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vadu_quant {

namespace {

using tree::Bounds;
using tree::Candidates;
using tree::kBlock;
using tree::kRelativeMargin;
using tree::kRoundingMargin;

constexpr int kLeaf = 128;  // entries at most in a leaf
constexpr int kNoCluster = -1;

// A node left with this many candidates at most, a block of lanes, and this many colours at
// most is searched whole rather than through its children: testing the candidates again at
// every child costs more than the fewer candidates would save those few colours.
constexpr int kSearchWhole = 8;
constexpr std::uint32_t kSearchWholeColours = 1000;

// Entries searched between two settlings, so that the choices fit in a small array.
constexpr std::uint32_t kSearchRun = 64;

// ------------------------------------------------------------------------------------------
// The narrow steps, for every CPU

// The candidate nearest the box's middle stands against each other one: where the corner of the
// box farthest towards the other one is still nearer the first, so is the whole box, and the
// other one is dropped. The margins cover the rounding of the squares, so no colour loses a
// centre it would choose.
void keepScalar(const Bounds& box, const Candidates& from, Candidates* keptOut) {
  Candidates& kept = *keptOut;
  float middle[kChannels];
  for (int c = 0; c < kChannels; ++c) middle[c] = 0.5f * (box.low[c] + box.high[c]);
  float closest = std::numeric_limits<float>::infinity();
  int anchor = 0;
  for (int t = 0; t < from.count; ++t) {
    float d = 0;
    for (int c = 0; c < kChannels; ++c) {
      float diff = from.channel[c][t] - middle[c];
      d += diff * diff;
    }
    if (d < closest) {
      closest = d;
      anchor = t;
    }
  }
  float a[kChannels];
  for (int c = 0; c < kChannels; ++c) a[c] = from.channel[c][anchor];
  kept.count = 0;
  for (int t = 0; t < from.count; ++t) {
    float toOther = 0;
    float toAnchor = 0;
    for (int c = 0; c < kChannels; ++c) {
      const float other = from.channel[c][t];
      const float corner = other > a[c] ? box.high[c] : box.low[c];
      const float o = other - corner;
      const float n = a[c] - corner;
      toOther += o * o;
      toAnchor += n * n;
    }
    const int at = kept.count;
    kept.index[at] = from.index[t];
    for (int c = 0; c < kChannels; ++c) kept.channel[c][at] = from.channel[c][t];
    kept.count += !(toOther - toAnchor > toAnchor * kRelativeMargin + kRoundingMargin);
  }
}

// The nearest candidate of one colour, the first of equally near ones.
void nearestOne(const Candidates& kept, const Entry& e, int* centre, float* distance) {
  float best = std::numeric_limits<float>::infinity();
  int bestIndex = kept.index[0];
  for (int t = 0; t < kept.count; ++t) {
    float d = 0;
    for (int c = 0; c < kChannels; ++c) {
      float diff = kept.channel[c][t] - e.colour[c];
      d += diff * diff;
    }
    // Without a branch, which would go either way.
    const int closer = -static_cast<int>(d < best);
    bestIndex = (kept.index[t] & closer) | (bestIndex & ~closer);
    best = std::min(best, d);
  }
  *centre = bestIndex;
  *distance = best;
}

#if defined(__SSE2__)
// Four entries at a time, one to a lane, against each candidate in turn: each lane keeps its
// first nearest, as nearestOne does, and the squares add in its order, so the distances are the
// same.
std::uint32_t searchFours(const Candidates& kept, const Entry* items, const std::uint32_t* order,
                          std::uint32_t at, std::uint32_t end, int* centre, float* distance) {
  constexpr std::uint32_t kLanes = 4;
  for (; at + kLanes <= end; at += kLanes, centre += kLanes, distance += kLanes) {
    const Entry* e[kLanes];
    for (std::uint32_t l = 0; l < kLanes; ++l) e[l] = &items[order[at + l]];
    __m128 colour[kChannels];
    for (int c = 0; c < kChannels; ++c)
      colour[c] = _mm_set_ps(e[3]->colour[c], e[2]->colour[c], e[1]->colour[c], e[0]->colour[c]);
    __m128 best = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128i bestIndex = _mm_set1_epi32(kept.index[0]);
    for (int t = 0; t < kept.count; ++t) {
      __m128 d = _mm_setzero_ps();
      for (int c = 0; c < kChannels; ++c) {
        __m128 diff = _mm_sub_ps(_mm_set1_ps(kept.channel[c][t]), colour[c]);
        d = _mm_add_ps(d, _mm_mul_ps(diff, diff));
      }
      const __m128i closer = _mm_castps_si128(_mm_cmplt_ps(d, best));
      bestIndex = _mm_or_si128(_mm_and_si128(closer, _mm_set1_epi32(kept.index[t])),
                               _mm_andnot_si128(closer, bestIndex));
      best = _mm_min_ps(d, best);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(centre), bestIndex);
    _mm_storeu_ps(distance, best);
  }
  return at;
}
#else
std::uint32_t searchFours(const Candidates&, const Entry*, const std::uint32_t*, std::uint32_t at,
                          std::uint32_t, int*, float*) {
  return at;
}
#endif

constexpr tree::Steps kNarrowSteps = {&keepScalar, &searchFours, nullptr, nullptr};

// ------------------------------------------------------------------------------------------
// Choosing the steps

// VADU_QUANT_AVX2=0 keeps a process to the narrow steps, as on a CPU without AVX2, so that one
// machine can test both.
bool wideStepsAllowed() {
  const char* setting = std::getenv("VADU_QUANT_AVX2");
  return setting == nullptr || std::strcmp(setting, "0") != 0;
}

// The CPU is asked first: the wide steps' code may not run on a CPU without their instructions.
const tree::Steps& pickSteps() {
#if defined(__x86_64__) || defined(__i386__)
  if (wideStepsAllowed() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) {
    if (const tree::Steps* wide = tree::wideSteps()) return *wide;
  }
#endif
  return kNarrowSteps;
}

// Fills the places from the last candidate to the end of its block with a centre at infinity
// in every channel, which no test keeps and no search finds nearest.
void padBlock(Candidates& list) {
  for (int t = list.count; t < list.count + kBlock; ++t) {
    list.index[t] = 0;
    for (int c = 0; c < kChannels; ++c) list.channel[c][t] = std::numeric_limits<float>::infinity();
  }
}

std::uint32_t keyOf(const Entry& e) {
  return interleave(static_cast<unsigned>(binOf(e.colour[0])),
                    static_cast<unsigned>(binOf(e.colour[1])),
                    static_cast<unsigned>(binOf(e.colour[2])));
}

}  // namespace

const tree::Steps& tree::chosenSteps() {
  static const tree::Steps& steps = pickSteps();
  return steps;
}

// ------------------------------------------------------------------------------------------
// Building

ColourTree::ColourTree() : steps(tree::chosenSteps()) {}

double ColourTree::totalRounding() const {
  const double n = static_cast<double>(nodes[0].end);
  return 4 * n * std::numeric_limits<double>::epsilon();
}

bool ColourTree::build(Entry* entries, std::size_t count, bool inKeyOrder) {
  items = entries;
  if (!QUANT_ALLOCATE(words, 2 * count)) return false;
  keys = words.get();
  order = words.get() + count;
  if (inKeyOrder) {
    for (std::size_t i = 0; i < count; ++i) {
      keys[i] = keyOf(items[i]);
      order[i] = static_cast<std::uint32_t>(i);
    }
  } else {
    Buffer<std::uint32_t> spare;
    if (!QUANT_ALLOCATE(spare, 2 * count)) return false;
    sortByKey(count, spare.get());
  }
  nodeCount = 1;
  countNodes(0, count, 0);
  if (!QUANT_ALLOCATE(nodes, nodeCount)) return false;
  tallies = inKeyOrder;
  sumsFollowClusters = false;
  nodeCount = 1;
  fillNode(0, 0, count, 0);
  return true;
}

namespace {

constexpr int kDigitBits = 3 * tree::kKeyLevels / 2;  // half a key

// The child octant of a key at a level, 0 the root's.
unsigned octant(std::uint32_t key, int level) {
  return (key >> (3 * (tree::kKeyLevels - 1 - level))) & 7u;
}

void sortByDigit(const std::uint32_t* fromKeys, const std::uint32_t* fromOrder,
                 std::uint32_t* toKeys, std::uint32_t* toOrder, std::size_t count, int shift) {
  constexpr std::uint32_t kDigits = 1u << kDigitBits;
  std::uint32_t start[kDigits + 1] = {};
  for (std::size_t i = 0; i < count; ++i) ++start[((fromKeys[i] >> shift) & (kDigits - 1)) + 1];
  for (std::uint32_t d = 0; d < kDigits; ++d) start[d + 1] += start[d];
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t at = start[(fromKeys[i] >> shift) & (kDigits - 1)]++;
    toKeys[at] = fromKeys[i];
    toOrder[at] = fromOrder[i];
  }
}

}  // namespace

// order: the entries by ascending key (a stable radix sort, half the key at a time), and keys
// in that order; spare holds two words per entry.
void ColourTree::sortByKey(std::size_t count, std::uint32_t* spare) {
  for (std::size_t i = 0; i < count; ++i) {
    keys[i] = keyOf(items[i]);
    order[i] = static_cast<std::uint32_t>(i);
  }
  sortByDigit(keys, order, spare, spare + count, count, 0);
  sortByDigit(spare, spare + count, keys, order, count, kDigitBits);
}

// The level below which a run's keys differ, and the ends of its octants there: a run whose keys
// all share one octant at a level goes straight to the level below.
int ColourTree::splitRun(std::size_t begin, std::size_t end, int level, std::size_t* ends) const {
  for (; level < kLevels; ++level) {
    if (octant(keys[begin], level) != octant(keys[end - 1], level)) break;
  }
  if (level == kLevels) return level;
  const std::uint32_t* first = keys + begin;
  const std::uint32_t* last = keys + end;
  for (unsigned o = 0; o < 8; ++o) {
    first = std::partition_point(first, last,
                                 [level, o](std::uint32_t key) { return octant(key, level) <= o; });
    ends[o] = static_cast<std::size_t>(first - keys);
  }
  return level;
}

void ColourTree::countNodes(std::size_t begin, std::size_t end, int level) {
  if (end - begin <= kLeaf) return;
  std::size_t ends[8];
  level = splitRun(begin, end, level, ends);
  if (level == kLevels) return;
  std::size_t from = begin;
  for (unsigned o = 0; o < 8; ++o) {
    if (ends[o] == from) continue;
    ++nodeCount;
    countNodes(from, ends[o], level + 1);
    from = ends[o];
  }
}

void ColourTree::fillNode(std::uint32_t at, std::size_t begin, std::size_t end, int level) {
  Node& node = nodes[at];
  node.begin = static_cast<std::uint32_t>(begin);
  node.end = static_cast<std::uint32_t>(end);
  node.firstChild = 0;
  node.children = 0;
  Bounds& box = node.box;
  std::size_t ends[8];
  if (end - begin > kLeaf) level = splitRun(begin, end, level, ends);
  if (end - begin <= kLeaf || level == kLevels) {
    for (int c = 0; c < kChannels; ++c) {
      box.low[c] = std::numeric_limits<float>::infinity();
      box.high[c] = -std::numeric_limits<float>::infinity();
    }
    for (std::size_t i = begin; i < end; ++i) {
      const float* colour = items[order[i]].colour;
      for (int c = 0; c < kChannels; ++c) {
        box.low[c] = std::min(box.low[c], colour[c]);
        box.high[c] = std::max(box.high[c], colour[c]);
      }
    }
    return;
  }
  std::uint32_t first = static_cast<std::uint32_t>(nodeCount);
  std::size_t from = begin;
  for (unsigned o = 0; o < 8; ++o) {
    if (ends[o] != from) ++nodeCount;
    from = ends[o];
  }
  // nodes is allocated once and does not move, so the reference stays valid.
  node.firstChild = first;
  node.children = static_cast<std::uint32_t>(nodeCount) - first;
  from = begin;
  std::uint32_t child = first;
  for (unsigned o = 0; o < 8; ++o) {
    if (ends[o] == from) continue;
    fillNode(child++, from, ends[o], level + 1);
    from = ends[o];
  }
  for (int c = 0; c < kChannels; ++c) {
    box.low[c] = nodes[first].box.low[c];
    box.high[c] = nodes[first].box.high[c];
    for (std::uint32_t n = first + 1; n < first + node.children; ++n) {
      box.low[c] = std::min(box.low[c], nodes[n].box.low[c]);
      box.high[c] = std::max(box.high[c], nodes[n].box.high[c]);
    }
  }
}

// ------------------------------------------------------------------------------------------
// A pass

void ColourTree::assign(const float (*colours)[kChannels], int colourCount,
                        Tally<std::int64_t>* tally) {
  passTally = tallies ? tally : nullptr;
  if (passTally != nullptr && !sumsFollowClusters) {
    for (std::size_t i = 0; i < nodes[0].end; ++i) items[i].cluster = kNoCluster;
    std::fill(sums, sums + kMaxColours, Run{});
  }
  Candidates& all = keptAt[kDepth];
  all.count = colourCount;
  for (int j = 0; j < colourCount; ++j) {
    all.index[j] = j;
    for (int c = 0; c < kChannels; ++c) all.channel[c][j] = colours[j][c];
  }
  padBlock(all);
  if (passTally != nullptr) {
    std::fill(partial, partial + kBlock, 0.0);
    assignNode<true>(nodes[0], all, 0);
    if (!exactTotal) {
      for (double p : partial) passTally->total += p;
    }
    std::copy(sums, sums + colourCount, passTally->centre);
  } else {
    assignNode<false>(nodes[0], all, 0);
  }
  sumsFollowClusters = passTally != nullptr;
}

// Tallied: the pass has a tally; a template parameter, so that a pass without one tests nothing
// for it at every colour.
template <bool Tallied>
void ColourTree::assignNode(const Node& node, const Candidates& from, int depth) {
  Candidates& kept = keptAt[depth];
  steps.keep(node.box, from, &kept);
  if (kept.count == 1 && !Tallied) {
    takeWhole(node, kept);
  } else if (kept.count == 1 || node.children == 0 ||
             (kept.count <= kSearchWhole && node.end - node.begin <= kSearchWholeColours)) {
    searchNode<Tallied>(node, kept);
  } else {
    for (std::uint32_t n = node.firstChild; n < node.firstChild + node.children; ++n)
      assignNode<Tallied>(nodes[n], kept, depth + 1);
  }
}

// Every colour of the node goes to its one candidate.
void ColourTree::takeWhole(const Node& node, const Candidates& kept) {
  for (std::uint32_t i = node.begin; i < node.end; ++i) items[order[i]].cluster = kept.index[0];
}

// Every colour of the node chooses among the candidates: the chosen steps take whole blocks of
// their lanes, the narrow ones the block of four left, and one colour at a time the rest.
template <bool Tallied>
void ColourTree::searchNode(const Node& node, const Candidates& kept) {
  int centre[kSearchRun];
  float distance[kSearchRun];
  for (std::uint32_t at = node.begin, stop = 0; at < node.end; at = stop) {
    stop = std::min(node.end, at + kSearchRun);
    if (Tallied && !exactTotal && steps.tallySearch != nullptr) at = tallyBlocks(at, stop, kept);
    std::uint32_t i = steps.search(kept, items, order, at, stop, centre, distance);
    i = searchFours(kept, items, order, i, stop, centre + (i - at), distance + (i - at));
    for (; i < stop; ++i) nearestOne(kept, items[order[i]], &centre[i - at], &distance[i - at]);
    settle<Tallied>(at, stop - at, centre, distance);
  }
}

// The centres' sums are exact, so an entry that keeps its centre leaves them as they are, and
// one that changes moves its share from the one to the other: the few that change in a pass
// cost what adding every entry did.
inline void ColourTree::moveShare(Entry& e, int to) {
  if (e.cluster != kNoCluster) sums[e.cluster].remove(e);
  sums[to].add(e);
  e.cluster = to;
}

// The wide tally of the entries at places at to end - 1 of the order while a block remains; the
// place it stopped at.
std::uint32_t ColourTree::tallyBlocks(std::uint32_t at, std::uint32_t end, const Candidates& kept) {
  int centre[kSearchRun];
  unsigned char changed[kSearchRun / kBlock];
  const std::uint32_t stop =
      steps.tallySearch(kept, items, order, at, end, centre, partial, changed);
  for (std::uint32_t block = 0; block < (stop - at) / kBlock; ++block) {
    for (unsigned lanes = changed[block]; lanes != 0; lanes &= lanes - 1) {
      const std::uint32_t k = block * kBlock + static_cast<std::uint32_t>(__builtin_ctz(lanes));
      moveShare(items[order[at + k]], centre[k]);
    }
  }
  return stop;
}

// The entries at places at to at + count - 1 of the order given the centres a search chose for
// them, at those distances.
template <bool Tallied>
void ColourTree::settle(std::uint32_t at, std::uint32_t count, const int* centre,
                        const float* distance) {
  if constexpr (Tallied) {
    if (exactTotal) {
      tallyRun<true>(at, count, centre, distance);
    } else {
      tallyRun<false>(at, count, centre, distance);
    }
  } else {
    for (std::uint32_t k = 0; k < count; ++k) items[order[at + k]].cluster = centre[k];
  }
}

// settle for a pass with a tally: the weighted distances go to the total in the tree's order
// when InOrder, else to partial totals that need not wait on each other.
template <bool InOrder>
void ColourTree::tallyRun(std::uint32_t at, std::uint32_t count, const int* centre,
                          const float* distance) {
  double total = passTally->total;
  double lanes[kBlock];
  std::copy(partial, partial + kBlock, lanes);
  for (std::uint32_t k = 0; k < count; ++k) {
    Entry& e = items[order[at + k]];
    const double weighted = static_cast<double>(e.weight) * distance[k];
    if constexpr (InOrder) {
      total += weighted;
    } else {
      lanes[k % kBlock] += weighted;
    }
    if (e.cluster != centre[k]) moveShare(e, centre[k]);
  }
  passTally->total = total;
  std::copy(lanes, lanes + kBlock, partial);
}
}  // namespace vadu_quant
