#pragma once

// Box cutting: the first palette, from boxes of histogram colours cut where the halves' errors
// add up to the least.

#include <cstddef>

#include "quant_base.h"

namespace vadu_quant {

// Cuts the colours into at most maxBoxes boxes and writes their mean colours; the box count, or 0
// when there is no memory. The entries may be left in another order; their clusters are left to
// the refinement. wholeColours: the entries are the exact histogram's, cut as a packed copy, as
// their boxes' moments do not depend on the order.
int cutBoxes(Entry* entries, std::size_t count, bool wholeColours, int maxBoxes,
             float (*centres)[kChannels]);

}  // namespace vadu_quant
