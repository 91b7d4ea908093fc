#pragma once

// Refinement: k-means over the histogram. Every colour goes to its nearest centre, every centre
// moves to the weighted mean of its colours; a centre left without colours moves to the colour
// that is worst served.

#include <cstddef>

#include "colour_tree.h"
#include "quant_base.h"

namespace vadu_quant {

// Refines the k centres over the entries, building the tree on them; the tree is left to the
// caller. wholeColours: the entries are the exact histogram's, listed in the tree's order.
Status refineCentres(ColourTree* tree, Entry* entries, std::size_t count, bool wholeColours,
                     float (*centres)[kChannels], int k);

}  // namespace vadu_quant
