#include "box_cutting.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace vadu_quant {

namespace {

// The box whose colours are farthest from their mean, weighted by pixel count,
// is split where the two halves' errors add up to the least.

struct Moments {
  double weight = 0;
  double sum[kChannels] = {0, 0, 0};
  double squares = 0;

  void add(const Entry& e) {
    double w = e.weight;
    weight += w;
    for (int c = 0; c < kChannels; ++c) {
      sum[c] += w * e.colour[c];
      squares += w * e.colour[c] * e.colour[c];
    }
  }
  void add(const Moments& o) {
    weight += o.weight;
    for (int c = 0; c < kChannels; ++c) sum[c] += o.sum[c];
    squares += o.squares;
  }
  Moments minus(const Moments& o) const {
    Moments r;
    r.weight = weight - o.weight;
    for (int c = 0; c < kChannels; ++c) r.sum[c] = sum[c] - o.sum[c];
    r.squares = squares - o.squares;
    return r;
  }
  // Weighted sum of squared distances to the mean.
  double error() const {
    if (weight <= 0) return 0;
    double s = sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2];
    return std::max(0.0, squares - s / weight);
  }
  void mean(float* out) const {
    for (int c = 0; c < kChannels; ++c) out[c] = static_cast<float>(sum[c] / weight);
  }
};

struct Box {
  std::size_t begin;
  std::size_t end;
  Moments moments;
  bool splittable;
  int low[kChannels];  // per channel, the bins its colours may be in
  int high[kChannels];
  int kept;  // the slot of its bins, or -1
};

// An exact histogram colour as box cutting moves it: a third of an entry's bytes to move and read.
struct PackedColour {
  std::uint8_t channel[kChannels];
  std::uint32_t weight;
};

// Moments of colours whose channels and weights are whole numbers, as the exact histogram's are:
// in integers the sums are exact, so they equal the double sums of Moments in any order, and
// adding them is cheaper.
struct WholeMoments {
  std::int64_t weight;
  std::int64_t sum[kChannels];
  std::int64_t squares;

  void add(const WholeMoments& o) {
    weight += o.weight;
    for (int c = 0; c < kChannels; ++c) sum[c] += o.sum[c];
    squares += o.squares;
  }
  void add(const PackedColour& p) {
    std::int64_t w = p.weight;
    std::int64_t r = p.channel[0];
    std::int64_t g = p.channel[1];
    std::int64_t b = p.channel[2];
    add(WholeMoments{w, {w * r, w * g, w * b}, w * (r * r + g * g + b * b)});
  }
  Moments toMoments() const {
    Moments m;
    m.weight = static_cast<double>(weight);
    for (int c = 0; c < kChannels; ++c) m.sum[c] = static_cast<double>(sum[c]);
    m.squares = static_cast<double>(squares);
    return m;
  }
};

// A bin of one channel of whole colours. Its colours all have the bin's value in that channel, so
// their sum in it is the value times the weight and is not kept: four sums to add a colour to
// rather than five, which the compiler can add two at a time.
struct WholeBin {
  std::int64_t weight;
  std::int64_t squares;
  std::int64_t others[kChannels - 1];  // the sums of the other two channels, in channel order

  void add(const WholeBin& o) {
    weight += o.weight;
    squares += o.squares;
    others[0] += o.others[0];
    others[1] += o.others[1];
  }
  void remove(const WholeBin& o) {
    weight -= o.weight;
    squares -= o.squares;
    others[0] -= o.others[0];
    others[1] -= o.others[1];
  }
  // Adds the bin, which is bin value of channel, to moments.
  void addTo(WholeMoments* m, int channel, int value) const {
    m->weight += weight;
    m->squares += squares;
    m->sum[channel] += value * weight;
    m->sum[channel == 0 ? 1 : 0] += others[0];
    m->sum[channel == 2 ? 1 : 2] += others[1];
  }
};

struct Split {
  int axis = -1;
  int bin = 0;  // the lower half holds the entries in this bin and below
  double error = std::numeric_limits<double>::infinity();
  Moments lower;
};

// Splits boxes at the best cut between two bins of one channel, found from per-channel bins of
// the box's moments: Bin is WholeBin for colours in whole numbers, else Moments. Only a box's
// span of bins is visited, and empty bins are passed over, as the cuts beside them have the same
// error. In whole numbers the bins of a large box are kept, so that its split fills only the
// smaller half's bins and takes the larger half's as the difference.
template <typename Bin>
class BoxCutter {
 public:
  // What the boxes hold.
  using Item =
      typename std::conditional<std::is_same<Bin, WholeBin>::value, PackedColour, Entry>::type;

  explicit BoxCutter(std::size_t count) {
    if constexpr (std::is_same<Bin, WholeBin>::value) {
      keptFrom = std::max(kKeptFrom, count / kKeptBoxes + 1);
      // Boxes do not overlap, so at most count / keptFrom of them are that large at once; the
      // first slot holds the smaller half's bins. Without the memory every box is filled anew.
      const int slots = static_cast<int>(count / keptFrom) + 1;
      if (QUANT_ALLOCATE(pool, static_cast<std::size_t>(slots + 1) * kBinCount)) {
        // A box clears its span of the slot it takes, so only the smaller half's starts at zero,
        // and the pages of slots never taken are never touched.
        std::memset(pool.get(), 0, kBinCount * sizeof(Bin));
        for (int slot = slots; slot >= 1; --slot) freeSlots[freeCount++] = slot;
      } else {
        keptFrom = std::numeric_limits<std::size_t>::max();
      }
    }
  }

  // Splits the box in two, the upper half into *upper; false when its colours cannot be cut.
  bool split(Item* entries, Box* box, Box* upper) {
    if (box->kept < 0 && box->end - box->begin >= keptFrom && freeCount > 0) {
      box->kept = freeSlots[--freeCount];
      clear(*box, slotBins(box->kept));
      fill(entries, *box, slotBins(box->kept));
    }
    const Box whole = *box;
    Bin* bins = whole.kept >= 0 ? slotBins(whole.kept) : scratch;
    if (whole.kept < 0) fill(entries, whole, bins);
    Split split = evaluate(whole, bins);
    if (split.axis < 0) {
      if (whole.kept < 0) clear(whole, bins);
      release(box);
      return false;
    }
    std::size_t cut = partition(entries, whole, split);
    upper->begin = cut;
    upper->end = whole.end;
    upper->moments = whole.moments.minus(split.lower);
    upper->splittable = upper->end - upper->begin > 1;
    std::copy(whole.low, whole.low + kChannels, upper->low);
    std::copy(whole.high, whole.high + kChannels, upper->high);
    upper->low[split.axis] = split.bin + 1;
    upper->kept = -1;
    box->high[split.axis] = split.bin;
    box->end = cut;
    box->moments = split.lower;
    box->splittable = box->end - box->begin > 1;
    if (whole.kept < 0) {
      clear(whole, bins);
      return true;
    }
    keepHalves(entries, whole, box, upper);
    return true;
  }

 private:
  static constexpr std::size_t kKeptFrom = 1024;  // colours in a box whose bins are kept
  // Boxes kept at most: up to 3 MB of bins, with which the boxes of a photograph's hundred
  // thousand colours keep their bins down to about a thousand colours, so that most splits fill
  // only their smaller half.
  static constexpr std::size_t kKeptBoxes = 96;
  static constexpr std::size_t kBinCount = kChannels * kBins;

  static Bin& at(Bin* bins, int channel, int bin) { return bins[channel * kBins + bin]; }
  Bin* slotBins(int slot) {
    if constexpr (std::is_same<Bin, WholeBin>::value) {
      return pool.get() + static_cast<std::size_t>(slot) * kBinCount;
    } else {
      return scratch;
    }
  }

  static void fill(const Item* entries, const Box& box, Bin* bins) {
    for (std::size_t i = box.begin; i < box.end; ++i) {
      const Item& e = entries[i];
      if constexpr (std::is_same<Bin, WholeBin>::value) {
        const std::int64_t w = e.weight;
        const std::int64_t r = e.channel[0];
        const std::int64_t g = e.channel[1];
        const std::int64_t b = e.channel[2];
        const std::int64_t squares = w * (r * r + g * g + b * b);
        // Whole channels are their own bins.
        at(bins, 0, e.channel[0]).add(WholeBin{w, squares, {w * g, w * b}});
        at(bins, 1, e.channel[1]).add(WholeBin{w, squares, {w * r, w * b}});
        at(bins, 2, e.channel[2]).add(WholeBin{w, squares, {w * r, w * g}});
      } else {
        // Each bin sums the entry's terms in the same order as the box's moments do.
        for (int c = 0; c < kChannels; ++c) at(bins, c, binOf(e.colour[c])).add(e);
      }
    }
  }

  static void clear(const Box& box, Bin* bins) {
    for (int c = 0; c < kChannels; ++c)
      std::fill(&at(bins, c, box.low[c]), &at(bins, c, box.high[c]) + 1, Bin{});
  }

  static Split evaluate(const Box& box, Bin* bins) {
    Split best;
    for (int c = 0; c < kChannels; ++c) {
      Sums lower{};
      for (int bin = box.low[c]; bin <= box.high[c]; ++bin) {
        if (!(at(bins, c, bin).weight > 0)) continue;
        addBin(&lower, at(bins, c, bin), c, bin);
        if (bin < kBins - 1) consider(box, asMoments(lower), c, bin, &best);
      }
    }
    return best;
  }

  static std::size_t partition(Item* entries, const Box& box, const Split& split) {
    Item* middle;
    if constexpr (std::is_same<Bin, WholeBin>::value) {
      // Whole colours' moments do not depend on their order, so the halves may take any order:
      // a swap at every step costs less than a branch that goes either way.
      middle = entries + box.begin;
      for (Item* e = middle; e != entries + box.end; ++e) {
        const bool below = e->channel[split.axis] <= split.bin;
        std::swap(*e, *middle);
        middle += below;
      }
    } else {
      middle = std::partition(entries + box.begin, entries + box.end, [&split](const Entry& e) {
        return binOf(e.colour[split.axis]) <= split.bin;
      });
    }
    return static_cast<std::size_t>(middle - entries);
  }

  // The halves of a box whose bins were kept: the larger takes its slot, less the smaller's bins,
  // and keeps it while it is large enough; so does the smaller, in a slot of its own. A slot
  // holds good bins only in its box's span.
  void keepHalves(const Item* entries, const Box& whole, Box* lower, Box* upper) {
    if constexpr (std::is_same<Bin, WholeBin>::value) {
      const std::size_t lowerSize = lower->end - lower->begin;
      const std::size_t upperSize = upper->end - upper->begin;
      Box* smaller = lowerSize <= upperSize ? lower : upper;
      Box* larger = smaller == lower ? upper : lower;
      Bin* half = slotBins(0);
      Bin* rest = slotBins(whole.kept);
      fill(entries, *smaller, half);
      for (int c = 0; c < kChannels; ++c)
        for (int bin = whole.low[c]; bin <= whole.high[c]; ++bin)
          at(rest, c, bin).remove(at(half, c, bin));
      larger->kept = whole.kept;
      smaller->kept = -1;
      if (smaller->end - smaller->begin >= keptFrom && freeCount > 0) {
        smaller->kept = freeSlots[--freeCount];
        Bin* own = slotBins(smaller->kept);
        for (int c = 0; c < kChannels; ++c)
          std::copy(&at(half, c, smaller->low[c]), &at(half, c, smaller->high[c]) + 1,
                    &at(own, c, smaller->low[c]));
      }
      clear(whole, half);
      if (larger->end - larger->begin < keptFrom) release(larger);
    }
  }

  void release(Box* box) {
    if (box->kept < 0) return;
    freeSlots[freeCount++] = box->kept;
    box->kept = -1;
  }

  // What a run of bins adds up to.
  using Sums =
      typename std::conditional<std::is_same<Bin, WholeBin>::value, WholeMoments, Moments>::type;
  static void addBin(WholeMoments* sums, const WholeBin& bin, int channel, int value) {
    bin.addTo(sums, channel, value);
  }
  static void addBin(Moments* sums, const Moments& bin, int, int) { sums->add(bin); }

  static Moments asMoments(const WholeMoments& m) { return m.toMoments(); }
  static const Moments& asMoments(const Moments& m) { return m; }

  // A cut that leaves less than half a pixel above is no cut.
  static void consider(const Box& box, const Moments& lower, int axis, int bin, Split* best) {
    Moments upper = box.moments.minus(lower);
    if (upper.weight <= 0.5) return;
    double error = lower.error() + upper.error();
    if (error < best->error) {
      best->axis = axis;
      best->bin = bin;
      best->error = error;
      best->lower = lower;
    }
  }

  Bin scratch[kBinCount]{};  // zero but for a box's span while it is being split
  std::size_t keptFrom = std::numeric_limits<std::size_t>::max();
  Buffer<WholeBin> pool;  // slots of kept bins
  int freeSlots[kKeptBoxes + 2];
  int freeCount = 0;
};

int boxToSplit(const Box* boxes, int count) {
  int chosen = -1;
  double largest = 0;
  for (int i = 0; i < count; ++i) {
    if (!boxes[i].splittable) continue;
    double error = boxes[i].moments.error();
    if (error > largest) {
      largest = error;
      chosen = i;
    }
  }
  return chosen;
}

Moments momentsOf(const Entry* entries, std::size_t count) {
  Moments m;
  for (std::size_t i = 0; i < count; ++i) m.add(entries[i]);
  return m;
}
Moments momentsOf(const PackedColour* colours, std::size_t count) {
  WholeMoments m{};
  for (std::size_t i = 0; i < count; ++i) m.add(colours[i]);
  return m.toMoments();
}

template <typename Bin, typename Item>
int cutBoxesWith(Item* entries, std::size_t count, int maxBoxes, float (*centres)[kChannels]) {
  BoxCutter<Bin> cutter(count);
  Box boxes[kMaxColours];
  boxes[0].begin = 0;
  boxes[0].end = count;
  boxes[0].moments = momentsOf(entries, count);
  boxes[0].splittable = count > 1;
  std::fill(boxes[0].low, boxes[0].low + kChannels, 0);
  std::fill(boxes[0].high, boxes[0].high + kChannels, kBins - 1);
  boxes[0].kept = -1;
  int boxCount = 1;
  while (boxCount < maxBoxes) {
    int chosen = boxToSplit(boxes, boxCount);
    if (chosen < 0) break;
    if (cutter.split(entries, &boxes[chosen], &boxes[boxCount])) {
      ++boxCount;
    } else {
      boxes[chosen].splittable = false;
    }
  }
  for (int i = 0; i < boxCount; ++i) boxes[i].moments.mean(centres[i]);
  return boxCount;
}

}  // namespace

int cutBoxes(Entry* entries, std::size_t count, bool wholeColours, int maxBoxes,
             float (*centres)[kChannels]) {
  if (!wholeColours) return cutBoxesWith<Moments>(entries, count, maxBoxes, centres);
  Buffer<PackedColour> packed;
  if (!QUANT_ALLOCATE(packed, count)) return 0;
  for (std::size_t i = 0; i < count; ++i) {
    PackedColour& p = packed[i];
    for (int c = 0; c < kChannels; ++c)
      p.channel[c] = static_cast<std::uint8_t>(entries[i].colour[c]);
    p.weight = static_cast<std::uint32_t>(entries[i].weight);
  }
  return cutBoxesWith<WholeBin>(packed.get(), count, maxBoxes, centres);
}

}  // namespace vadu_quant
