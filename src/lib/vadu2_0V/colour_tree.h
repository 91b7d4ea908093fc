#pragma once

// The colour tree: the histogram's colours in a tree of boxes, for finding every colour's
// nearest centre at once. The colours are ordered by their bins' bits interleaved across the
// channels, so that each box of the octree over the bins is a run of that order, and each node
// keeps the tight bounds of its colours. A pass carries the centres down the tree, dropping at
// each node those that are farther than another centre from every point of its box; where one
// is left it takes the whole node, and a leaf's colours choose among the rest.
//
// Three steps of a pass, and the dithered mapping's rows, have twins in wider lanes
// (colour_tree_avx2.cpp), chosen once per process: every lane computes what the narrow step
// does, in its order, so the choices are the same.

#include <cstddef>
#include <cstdint>

#include "dither_job.h"
#include "quant_base.h"

namespace vadu_quant {

// What a pass gathers as the colours go to their centres: per centre the weight and the weighted
// channel sums, and the total weighted squared distance. Sum is std::int64_t for colours and
// weights in whole numbers, whose sums are then exact and so equal to those in doubles in any
// order, else double.
template <typename Sum>
struct Tally {
  // The weight and weighted channel sums of a centre's colours.
  struct Run {
    Sum weight;
    Sum sum[kChannels];

    void add(const Entry& e) {
      const Sum w = static_cast<Sum>(e.weight);
      weight += w;
      for (int c = 0; c < kChannels; ++c) sum[c] += w * static_cast<Sum>(e.colour[c]);
    }
    void remove(const Entry& e) {
      const Sum w = static_cast<Sum>(e.weight);
      weight -= w;
      for (int c = 0; c < kChannels; ++c) sum[c] -= w * static_cast<Sum>(e.colour[c]);
    }
  };

  Run centre[kMaxColours] = {};
  double total = 0;

  void add(const Entry& e, int to, float distance) {
    addDistance(e, distance);
    centre[to].add(e);
  }
  void addDistance(const Entry& e, float distance) {
    total += static_cast<double>(e.weight) * distance;
  }
};

namespace tree {

constexpr int kKeyLevels = 8;  // bits per channel of the key, levels of the tree

// A candidate is dropped only when the box's corner is farther from it than from the anchor by
// more than the roundings of the squared distances could make up. Squared distances up to
// 3 * 255 * 255 round by less than kRoundingMargin. A sum of three float squares is within about
// five 2^-24 of its own size, and the colours' searches round the same way, so kRelativeMargin of
// the anchor's distance is some thirty times what the roundings can take, while it keeps next to
// no candidate that a test in exact arithmetic would drop.
constexpr float kRoundingMargin = 0.5f;
constexpr float kRelativeMargin = 1e-5f;

// Places past the last candidate, so that a wide step may read and write whole blocks.
constexpr int kBlock = 8;

// The centres that can still be nearest to a colour of a node, in ascending index order, with
// their channels side by side.
struct Candidates {
  int count;
  int index[kMaxColours + kBlock];
  float channel[kChannels][kMaxColours + kBlock];
};

// The tight bounds of a node's colours.
struct Bounds {
  float low[kChannels];
  float high[kChannels];
};

// The steps of a pass that have twins.
struct Steps {
  // Keeps of from's candidates those that can be nearest to a colour in the box.
  void (*keep)(const Bounds& box, const Candidates& from, Candidates* kept);
  // The nearest candidate of each entry at places at to end - 1 of the order, and its squared
  // distance, into centre and distance from their first place on, a block of lanes at a time
  // while a whole block remains; the place it stopped at.
  std::uint32_t (*search)(const Candidates& kept, const Entry* items, const std::uint32_t* order,
                          std::uint32_t at, std::uint32_t end, int* centre, float* distance);
  // search for a pass whose total may be added in any order, null where the narrow steps serve:
  // each entry's weighted distance goes to the partial total of its place in the block (kBlock
  // of them), and a byte per block marks the places whose centre is not the entry's cluster.
  std::uint32_t (*tallySearch)(const Candidates& kept, const Entry* items,
                               const std::uint32_t* order, std::uint32_t at, std::uint32_t end,
                               int* centre, double* partial, unsigned char* changed);
  // The dithered mapping's rows many at a time, giving the narrow rows' indices; null where they
  // serve.
  void (*dither)(const DitherJob& job);
};

// The eight-lane twins; null where the library was built without them.
const Steps* wideSteps();

// The steps this process takes, chosen once.
const Steps& chosenSteps();

}  // namespace tree

class ColourTree {
 public:
  ColourTree();

  bool isBuilt() const { return nodes.get() != nullptr; }

  // exact: a tallied pass adds its colours' distances to the total in the tree's order; else in
  // any order, which may round the total differently, by at most totalRounding of it. The next
  // pass with a tally starts the clusters afresh.
  void setTotalOrder(bool exact) {
    exactTotal = exact;
    sumsFollowClusters = false;
  }
  // A bound on the relative difference between two totals of the same distances added in any
  // two orders: each is within (count - 1) roundings of the exact sum.
  double totalRounding() const;
  void release() {
    words.release();
    nodes.release();
  }

  // inKeyOrder: the entries are already in the tree's order, as the exact histogram lists them,
  // so that a pass reads and writes them in memory order and can tally them; else they are
  // sorted into it through the order. False when there is no memory.
  bool build(Entry* entries, std::size_t count, bool inKeyOrder);

  // Sets every entry's cluster to its nearest centre, the lowest index among equally near ones.
  // With a tally, which needs the entries put in the tree's order, each entry's distance is also
  // added to it, and its colour.
  void assign(const float (*colours)[kChannels], int colourCount,
              Tally<std::int64_t>* tally = nullptr);

 private:
  using Run = Tally<std::int64_t>::Run;
  using Candidates = tree::Candidates;

  struct Node {
    tree::Bounds box;
    std::uint32_t begin;
    std::uint32_t end;
    std::uint32_t firstChild;  // 0 for a leaf; children lie side by side
    std::uint32_t children;
  };

  static constexpr int kLevels = tree::kKeyLevels;
  static constexpr int kDepth = kLevels + 1;

  void sortByKey(std::size_t count, std::uint32_t* spare);
  int splitRun(std::size_t begin, std::size_t end, int level, std::size_t* ends) const;
  void countNodes(std::size_t begin, std::size_t end, int level);
  void fillNode(std::uint32_t at, std::size_t begin, std::size_t end, int level);
  template <bool Tallied>
  void assignNode(const Node& node, const Candidates& from, int depth);
  void takeWhole(const Node& node, const Candidates& kept);
  template <bool Tallied>
  void searchNode(const Node& node, const Candidates& kept);
  std::uint32_t tallyBlocks(std::uint32_t at, std::uint32_t end, const Candidates& kept);
  template <bool Tallied>
  void settle(std::uint32_t at, std::uint32_t count, const int* centre, const float* distance);
  template <bool InOrder>
  void tallyRun(std::uint32_t at, std::uint32_t count, const int* centre, const float* distance);
  void moveShare(Entry& e, int to);

  const tree::Steps& steps;  // chosen once per process
  Entry* items = nullptr;
  Buffer<std::uint32_t> words;
  std::uint32_t* keys = nullptr;   // by order
  std::uint32_t* order = nullptr;  // the entries in the tree's order
  Buffer<Node> nodes;              // the root first
  std::size_t nodeCount = 0;
  Candidates keptAt[kDepth + 1];  // per depth, and all centres last
  bool tallies = false;           // the entries are in the tree's order, so a pass can tally them
  Tally<std::int64_t>* passTally = nullptr;  // the current pass's, or null
  // Partial totals of a pass whose total may be added in any order.
  double partial[tree::kBlock] = {};
  // Per centre, the sums of the entries whose cluster it is, while the clusters are those of the
  // last pass with a tally.
  Run sums[kMaxColours];
  bool sumsFollowClusters = false;
  bool exactTotal = true;
};

}  // namespace vadu_quant
