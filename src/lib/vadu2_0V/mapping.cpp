#include "mapping.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace vadu_quant {

namespace {

// Exact nearest palette colours through a grid of cells over RGB. Only a colour whose distance
// to a cell is at most the smallest farthest-corner distance of any colour can be nearest to a
// point of that cell; each cell keeps that list, built when a query first reaches it.
class CandidateGrid {
 public:
  static constexpr int kSideBits = 3;
  static constexpr int kSide = 1 << kSideBits;
  static constexpr int kPerAxis = 256 / kSide;
  static constexpr std::size_t kCells = std::size_t{kPerAxis} * kPerAxis * kPerAxis;
  static constexpr std::uint16_t kUnbuilt = 0xFFFF;  // lists hold 256 colours at most

  CandidateGrid(const Rgb* colours, int colourCount) : palette(colours), count(colourCount) {}

  // One list slot of `count` bytes for every cell; the system maps the pages that get used.
  bool allocate() {
    if (!QUANT_ALLOCATE(lengths, kCells) || !QUANT_ALLOCATE(lists, kCells * count) ||
        !QUANT_ALLOCATE(rows, std::size_t{2} * kChannels * kPerAxis * count))
      return false;
    std::fill(lengths.get(), lengths.get() + kCells, kUnbuilt);
    measureRows();
    return true;
  }

  // The nearest colour; the lowest index among equally near ones.
  int find(std::uint32_t rgb) {
    std::size_t cell = cellOfColour(rgb);
    if (lengths[cell] == kUnbuilt) build(cell);
    const unsigned char* list = lists.get() + cell * count;
    int query[kChannels] = {static_cast<int>(channelOf(rgb, 0)),
                            static_cast<int>(channelOf(rgb, 1)),
                            static_cast<int>(channelOf(rgb, 2))};
    int best = std::numeric_limits<int>::max();
    int bestIndex = list[0];
    for (int k = 0; k < lengths[cell]; ++k) {
      int d = squaredDistance(palette[list[k]], query);
      if (d < best) {
        best = d;
        bestIndex = list[k];
      }
    }
    return bestIndex;
  }

 private:
  static std::size_t cellOfColour(std::uint32_t rgb) {
    std::size_t cell = 0;
    for (int c = 0; c < kChannels; ++c) cell = cell * kPerAxis + (channelOf(rgb, c) >> kSideBits);
    return cell;
  }

  static int squaredDistance(const Rgb& colour, const int* query) {
    int dr = colour.red - query[0];
    int dg = colour.green - query[1];
    int db = colour.blue - query[2];
    return dr * dr + dg * dg + db * db;
  }

  // Per channel, cell row and colour, the squared distance along that channel from the colour to
  // the nearest and the farthest point of the row's cells, so that a cell's distances are sums.
  int* rowOf(int side, int channel, int row) {
    return rows.get() + ((side * kChannels + channel) * kPerAxis + row) * count;
  }

  void measureRows() {
    int value[kMaxColours];
    for (int c = 0; c < kChannels; ++c) {
      for (int i = 0; i < count; ++i)
        value[i] = c == 0 ? palette[i].red : c == 1 ? palette[i].green : palette[i].blue;
      for (int row = 0; row < kPerAxis; ++row) {
        const int low = row * kSide;
        const int high = low + kSide - 1;
        int* nearest = rowOf(0, c, row);
        int* farthest = rowOf(1, c, row);
        for (int i = 0; i < count; ++i) {
          const int outside = std::max(0, std::max(low - value[i], value[i] - high));
          const int across = std::max(value[i] - low, high - value[i]);
          nearest[i] = outside * outside;
          farthest[i] = across * across;
        }
      }
    }
  }

  void build(std::size_t cell) {
    int row[kChannels];
    std::size_t rest = cell;
    for (int c = kChannels - 1; c >= 0; --c) {
      row[c] = static_cast<int>(rest % kPerAxis);
      rest /= kPerAxis;
    }
    const int* near0 = rowOf(0, 0, row[0]);
    const int* near1 = rowOf(0, 1, row[1]);
    const int* near2 = rowOf(0, 2, row[2]);
    const int* far0 = rowOf(1, 0, row[0]);
    const int* far1 = rowOf(1, 1, row[1]);
    const int* far2 = rowOf(1, 2, row[2]);
    int bound = std::numeric_limits<int>::max();
    for (int i = 0; i < count; ++i) bound = std::min(bound, far0[i] + far1[i] + far2[i]);
    unsigned char* list = lists.get() + cell * count;
    int length = 0;
    for (int i = 0; i < count; ++i) {
      list[length] = static_cast<unsigned char>(i);
      length += near0[i] + near1[i] + near2[i] <= bound;
    }
    lengths[cell] = static_cast<std::uint16_t>(length);
  }

  const Rgb* palette;
  int count;
  Buffer<int> rows;  // per side (nearest, farthest), channel and row, one distance per colour
  Buffer<std::uint16_t> lengths;  // per cell, kUnbuilt until its list is built
  Buffer<unsigned char> lists;    // per cell, its candidates in ascending index order
};

// Nearest palette colours of exact RGB colours already looked up, in a direct-mapped table in
// front of the grid.
class ColourCache {
 public:
  static constexpr int kBits = 16;
  static constexpr std::size_t kSlots = std::size_t{1} << kBits;
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // no 24-bit colour has this key

  ColourCache(const Rgb* palette, int count) : grid(palette, count) {}

  bool allocate() {
    if (!grid.allocate()) return false;
    if (!QUANT_ALLOCATE(keys, kSlots) || !QUANT_ALLOCATE(values, kSlots)) return false;
    std::fill(keys.get(), keys.get() + kSlots, kEmpty);
    return true;
  }

  unsigned char lookup(std::uint32_t rgb) {
    std::size_t slot = (rgb * 0x9E3779B1u) >> (32 - kBits);
    if (keys[slot] != rgb) {
      keys[slot] = rgb;
      values[slot] = static_cast<unsigned char>(grid.find(rgb));
    }
    return values[slot];
  }

 private:
  CandidateGrid grid;
  Buffer<std::uint32_t> keys;
  Buffer<unsigned char> values;
};

int outputComponents(const PixelView& pixels) {
  return hasAlpha(pixels.components) ? 2 : 1;
}

void mapNearest(const PixelView& pixels, ColourCache* cache, unsigned char* out) {
  std::size_t total = pixelCount(pixels);
  int step = outputComponents(pixels);
  const unsigned char* pixel = pixels.data;
  for (std::size_t i = 0; i < total; ++i, pixel += pixels.components, out += step) {
    out[0] = cache->lookup(pixelColour(pixel, pixels.components));
    if (step == 2) out[1] = pixelAlpha(pixel, pixels.components);
  }
}

// Floyd-Steinberg weights: ahead 7/16; on the next row behind 3/16, below 5/16, ahead 1/16.
constexpr float kAhead = 7.0f / 16, kBehindBelow = 3.0f / 16, kBelow = 5.0f / 16,
                kAheadBelow = 1.0f / 16;
// Full diffusion lets error pile up where the palette cannot follow the image (colours outside
// the palette's hull, dark photographs with dense palettes) and pays for it in noise: on the
// quantiser corpus at 256 colours it costs 4.8 dB of PSNR against the plain mapping, passing on
// 13/16 of it costs 1.5 dB, and a ramp between sparse colours still keeps its local means.
constexpr float kDiffused = 13.0f / 16;

// Error diffusion over one row. `current` and `next` hold the error that reaches this row and
// the next, one pixel of margin on each side (index x + 1 for pixel x).
void ditherRow(const unsigned char* row, int width, int components, bool leftToRight,
               const Rgb* palette, ColourCache* cache, float (*current)[kChannels],
               float (*next)[kChannels], unsigned char* out, int step) {
  int dir = leftToRight ? 1 : -1;
  int x = leftToRight ? 0 : width - 1;
  for (int n = 0; n < width; ++n, x += dir) {
    const unsigned char* pixel = row + static_cast<std::size_t>(x) * components;
    unsigned char* dest = out + static_cast<std::size_t>(x) * step;
    std::uint32_t rgb = pixelColour(pixel, components);
    if (step == 2) dest[1] = pixelAlpha(pixel, components);
    // An invisible pixel neither takes nor passes on error.
    if (pixelAlpha(pixel, components) == 0) {
      dest[0] = cache->lookup(rgb);
      continue;
    }
    float wanted[kChannels];
    unsigned rounded[kChannels];
    for (int c = 0; c < kChannels; ++c) {
      float v = static_cast<float>(channelOf(rgb, c)) + current[x + 1][c];
      wanted[c] = std::min(255.0f, std::max(0.0f, v));
      rounded[c] = static_cast<unsigned>(wanted[c] + 0.5f);
    }
    unsigned char index = cache->lookup(packRgb(rounded[0], rounded[1], rounded[2]));
    dest[0] = index;
    const unsigned char chosen[kChannels] = {palette[index].red, palette[index].green,
                                             palette[index].blue};
    for (int c = 0; c < kChannels; ++c) {
      float error = (wanted[c] - chosen[c]) * kDiffused;
      current[x + 1 + dir][c] += error * kAhead;
      next[x + 1 - dir][c] += error * kBehindBelow;
      next[x + 1][c] += error * kBelow;
      next[x + 1 + dir][c] += error * kAheadBelow;
    }
  }
}

Status mapDithered(const PixelView& pixels, const Rgb* palette, ColourCache* cache,
                   unsigned char* out) {
  std::size_t rowLength = static_cast<std::size_t>(pixels.width) + 2;
  Buffer<float[kChannels]> errors;
  if (!QUANT_ALLOCATE(errors, 2 * rowLength)) return Status::NoMemory;
  std::memset(errors.get(), 0, 2 * rowLength * sizeof(float[kChannels]));
  int step = outputComponents(pixels);
  std::size_t inRow = static_cast<std::size_t>(pixels.width) * pixels.components;
  std::size_t outRow = static_cast<std::size_t>(pixels.width) * step;
  for (int y = 0; y < pixels.height; ++y) {
    float(*current)[kChannels] = errors.get() + (y % 2) * rowLength;
    float(*next)[kChannels] = errors.get() + ((y + 1) % 2) * rowLength;
    std::memset(next, 0, rowLength * sizeof(float[kChannels]));
    ditherRow(pixels.data + y * inRow, pixels.width, pixels.components, y % 2 == 0, palette, cache,
              current, next, out + y * outRow, step);
  }
  return Status::Ok;
}

}  // namespace

// The plain mapping of an image whose exact colours are in the histogram and the tree: every
// colour's nearest palette colour comes from one pass down the tree (the distances of whole
// numbers are exact in floats, so it is the choice the grid makes), and every pixel takes its
// colour's, through the slot that the colour and the pixel share. Invisible pixels are not in the
// histogram and go through the grid. The colours and the tree are given back once each slot has
// its palette colour.
Status mapThroughHistogram(const PixelView& pixels, Histogram* histogram, ColourTree* tree,
                           const Rgb* palette, int count, unsigned char* out) {
  const Entry* entries = histogram->data();
  float colours[kMaxColours][kChannels];
  for (int i = 0; i < count; ++i) {
    colours[i][0] = palette[i].red;
    colours[i][1] = palette[i].green;
    colours[i][2] = palette[i].blue;
  }
  tree->assign(colours, count);
  Buffer<unsigned char> nearest;
  if (!QUANT_ALLOCATE(nearest, histogram->slotCapacity())) return Status::NoMemory;
  const std::uint32_t* entrySlots = histogram->slotsOfEntries();
  for (std::size_t e = 0; e < histogram->size(); ++e)
    nearest[entrySlots[e]] = static_cast<unsigned char>(entries[e].cluster);
  histogram->releaseColours();
  tree->release();
  ColourCache invisible(palette, count);
  bool cacheReady = false;
  const std::uint32_t* slot = histogram->slotsOfPixels();
  // In locals, as the index bytes written could otherwise be the buffers' pointers or the layout
  // for all the compiler knows, which it would then read again for every pixel.
  const unsigned char* nearestOfSlot = nearest.get();
  const int components = pixels.components;
  std::size_t total = pixelCount(pixels);
  int step = outputComponents(pixels);
  const unsigned char* pixel = pixels.data;
  for (std::size_t i = 0; i < total; ++i, pixel += components, out += step) {
    if (slot[i] != ColourTable::kNone) {
      out[0] = nearestOfSlot[slot[i]];
    } else {
      if (!cacheReady && !(cacheReady = invisible.allocate())) return Status::NoMemory;
      out[0] = invisible.lookup(pixelColour(pixel, components));
    }
    if (step == 2) out[1] = pixelAlpha(pixel, components);
  }
  return Status::Ok;
}

Status mapPixels(const PixelView& pixels, const Rgb* palette, int count, bool dither,
                 unsigned char* indices) {
  if (pixelCount(pixels) == 0) return Status::Ok;
  count = std::min(kMaxColours, std::max(1, count));
  ColourCache cache(palette, count);
  if (!cache.allocate()) return Status::NoMemory;
  if (!dither) {
    mapNearest(pixels, &cache, indices);
    return Status::Ok;
  }
  return mapDithered(pixels, palette, &cache, indices);
}

}  // namespace vadu_quant
