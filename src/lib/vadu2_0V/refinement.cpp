#include "refinement.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace vadu_quant {

namespace {

constexpr int kRefinePasses = 8;
// A pass that improves the total error by less than this fraction ends the refinement.
constexpr double kConverged = 1e-4;

// An entry's squared distance to its centre, as the tree's search measures it.
float distanceOf(const Entry& e, const float (*centres)[kChannels]) {
  float distance = 0;
  for (int c = 0; c < kChannels; ++c) {
    float diff = centres[e.cluster][c] - e.colour[c];
    distance += diff * diff;
  }
  return distance;
}

// An entry's weighted squared distance to its centre.
double errorOf(const Entry& e, const float (*centres)[kChannels]) {
  return static_cast<double>(e.weight) * distanceOf(e, centres);
}

// One pass; the total weighted squared error of the centres before it. Sum is the tally's. Whole
// colours were put in the tree's order, so the tree tallies them in memory order as it assigns
// them.
template <typename Sum>
double refinePass(ColourTree* tree, Entry* entries, std::size_t count, float (*centres)[kChannels],
                  int k) {
  Tally<Sum> tally;
  if constexpr (std::is_same<Sum, std::int64_t>::value) {
    tree->assign(centres, k, &tally);
  } else {
    tree->assign(centres, k);
    for (std::size_t i = 0; i < count; ++i)
      tally.add(entries[i], entries[i].cluster, distanceOf(entries[i], centres));
  }
  const typename Tally<Sum>::Run* gathered = tally.centre;
  const double total = tally.total;
  // The worst served colour, the first of equals, as the centres were before the pass, is needed
  // only by a centre left without colours.
  double worst = -1;
  std::size_t worstEntry = 0;
  if (std::any_of(gathered, gathered + k,
                  [](const typename Tally<Sum>::Run& r) { return !(r.weight > 0); })) {
    for (std::size_t i = 0; i < count; ++i) {
      const double error = errorOf(entries[i], centres);
      if (error > worst) {
        worst = error;
        worstEntry = i;
      }
    }
  }
  bool reseeded = false;
  for (int j = 0; j < k; ++j) {
    const typename Tally<Sum>::Run& r = gathered[j];
    if (r.weight > 0) {
      for (int c = 0; c < kChannels; ++c)
        centres[j][c] =
            static_cast<float>(static_cast<double>(r.sum[c]) / static_cast<double>(r.weight));
    } else if (!reseeded && worst > 0) {
      std::memcpy(centres[j], entries[worstEntry].colour, sizeof(centres[j]));
      reseeded = true;
    }
  }
  return total;
}

enum class Ending { No, Yes, Unsure };

// Whether the refinement ends after a pass of the given total, the pass before it of previous, as
// the test in refineCentres decides it for the totals added in the tree's order, from totals added
// in another order, each within rounding of its own value of those: Unsure where that is too near
// the limit to tell.
Ending endingOf(double previous, double total, double rounding) {
  if (previous == std::numeric_limits<double>::infinity()) return Ending::No;
  const double slack = previous - total - kConverged * total;
  // The totals' difference from those of the tree's order, and the roundings of both tests.
  const double doubt =
      (2 * rounding + 8 * std::numeric_limits<double>::epsilon()) * (previous + total);
  if (slack > doubt) return Ending::No;
  if (slack < -doubt) return Ending::Yes;
  // Both totals nothing: each is exactly nothing in any order.
  if (doubt == 0) return Ending::Yes;
  return Ending::Unsure;
}

}  // namespace

// Whole colours' passes first add the totals in any order, which frees the additions from waiting
// on each other; should that leave the pass the refinement ends at in doubt, it starts again with
// the totals in order.
Status refineCentres(ColourTree* tree, Entry* entries, std::size_t count, bool wholeColours,
                     float (*centres)[kChannels], int k) {
  if (!tree->build(entries, count, wholeColours)) return Status::NoMemory;
  float start[kMaxColours][kChannels];
  std::memcpy(start, centres, sizeof(start[0]) * static_cast<std::size_t>(k));
  for (const bool inOrder : {!wholeColours, true}) {
    tree->setTotalOrder(inOrder);
    const double rounding = tree->totalRounding();
    double previous = std::numeric_limits<double>::infinity();
    bool unsure = false;
    for (int pass = 0; pass < kRefinePasses; ++pass) {
      double total = wholeColours ? refinePass<std::int64_t>(tree, entries, count, centres, k)
                                  : refinePass<double>(tree, entries, count, centres, k);
      if (inOrder) {
        if (previous - total <= kConverged * total) break;
      } else {
        const Ending ending = endingOf(previous, total, rounding);
        unsure = ending == Ending::Unsure;
        if (ending != Ending::No) break;
      }
      previous = total;
    }
    if (!unsure) break;
    std::memcpy(centres, start, sizeof(start[0]) * static_cast<std::size_t>(k));
  }
  return Status::Ok;
}

}  // namespace vadu_quant
