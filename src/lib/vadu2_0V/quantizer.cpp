#include "quantizer.h"

#include <algorithm>
#include <cstddef>

#include "box_cutting.h"
#include "colour_tree.h"
#include "histogram.h"
#include "mapping.h"
#include "quant_base.h"
#include "refinement.h"

namespace vadu_quant {

namespace {

// The exact colours, most frequent first.
void copyExactColours(Entry* entries, std::size_t count, Rgb* palette) {
  std::sort(entries, entries + count, [](const Entry& a, const Entry& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    for (int c = 0; c < kChannels; ++c)
      if (a.colour[c] != b.colour[c]) return a.colour[c] < b.colour[c];
    return false;
  });
  for (std::size_t i = 0; i < count; ++i)
    palette[i] = Rgb{toByte(entries[i].colour[0]), toByte(entries[i].colour[1]),
                     toByte(entries[i].colour[2])};
}

// At most maxColours colours for the visible pixels, into palette, their number in *count; the
// histogram and the tree are left to the caller, the tree built when the palette comes from
// refined centres.
Status choose(const PixelView& pixels, int maxColours, bool recordSlots, Histogram* histogram,
              ColourTree* tree, Rgb* palette, int* count) {
  *count = 0;
  if (pixelCount(pixels) == 0) return Status::Ok;
  maxColours = std::min(kMaxColours, std::max(1, maxColours));
  if (histogram->collect(pixels, recordSlots) != Status::Ok) return Status::NoMemory;
  std::size_t colours = histogram->size();
  if (colours == 0) return Status::Ok;
  if (histogram->isExact() && colours <= static_cast<std::size_t>(maxColours)) {
    copyExactColours(histogram->data(), colours, palette);
    *count = static_cast<int>(colours);
    return Status::Ok;
  }
  float centres[kMaxColours][kChannels];
  int k = cutBoxes(histogram->data(), colours, histogram->isExact(), maxColours, centres);
  if (k == 0) return Status::NoMemory;
  if (refineCentres(tree, histogram->data(), colours, histogram->isExact(), centres, k) !=
      Status::Ok)
    return Status::NoMemory;
  for (int i = 0; i < k; ++i)
    palette[i] = Rgb{toByte(centres[i][0]), toByte(centres[i][1]), toByte(centres[i][2])};
  *count = k;
  return Status::Ok;
}

// Up to this many pixels, a plain mapping keeps each pixel's histogram slot (4 bytes a pixel),
// so that each distinct colour is looked up once.
constexpr std::size_t kSlotsKeptUpTo = std::size_t{1} << 20;

}  // namespace

Status quantise(const PixelView& pixels, int paletteSize, bool dither, Rgb* palette,
                unsigned char* indices) {
  paletteSize = std::min(kMaxColours, std::max(1, paletteSize));
  {
    // Given back before any other mapping, which has buffers of its own.
    Histogram histogram;
    ColourTree tree;
    int found = 0;
    bool recordSlots = !dither && pixelCount(pixels) <= kSlotsKeptUpTo;
    if (choose(pixels, paletteSize, recordSlots, &histogram, &tree, palette, &found) != Status::Ok)
      return Status::NoMemory;
    for (int i = found; i < paletteSize; ++i) palette[i] = Rgb{0, 0, 0};
    if (histogram.slotsOfPixels() != nullptr && tree.isBuilt())
      return mapThroughHistogram(pixels, &histogram, &tree, palette, paletteSize, indices);
    // Without refined centres the palette holds every visible colour exactly, so no pixel has
    // an error to pass on and dithering maps each as the plain mapping does.
    if (!tree.isBuilt()) dither = false;
  }
  return mapPixels(pixels, palette, paletteSize, dither, indices);
}

}  // namespace vadu_quant
