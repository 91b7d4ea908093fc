#pragma once

// Mapping: every pixel's palette index, the nearest colour's or, with dithering, that of its
// colour plus the error diffused to it.

#include <cstddef>

#include "colour_tree.h"
#include "histogram.h"
#include "quant_base.h"

namespace vadu_quant {

// The plain mapping of an image whose exact colours are in the histogram and the tree: every
// colour's nearest palette colour comes from one pass down the tree (the distances of whole
// numbers are exact in floats, so it is the choice the grid makes), and every pixel takes its
// colour's, through the slot that the colour and the pixel share. Invisible pixels are not in the
// histogram and go through the grid. The colours and the tree are given back once each slot has
// its palette colour.
Status mapThroughHistogram(const PixelView& pixels, Histogram* histogram, ColourTree* tree,
                           const Rgb* palette, int count, unsigned char* out);

}  // namespace vadu_quant
