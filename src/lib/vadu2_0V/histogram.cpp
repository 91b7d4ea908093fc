#include "histogram.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vadu_quant {

namespace {

// A table of at least this many slots, so that tiny images need no special case.
constexpr int kMinTableBits = 4;

// Cells of a grid over RGB with kCellBits per channel; a cell stands for its pixels' mean colour.
constexpr int kCellBits = 6;
constexpr std::size_t kCells = std::size_t{1} << (kChannels * kCellBits);

struct Cell {
  std::uint64_t count;
  std::uint64_t sum[kChannels];
};

std::size_t cellOf(std::uint32_t rgb) {
  constexpr int drop = 8 - kCellBits;
  std::size_t red = channelOf(rgb, 0) >> drop;
  std::size_t green = channelOf(rgb, 1) >> drop;
  std::size_t blue = channelOf(rgb, 2) >> drop;
  return (red << (2 * kCellBits)) | (green << kCellBits) | blue;
}

// Pixels between asking for a colour's slot and adding the colour.
constexpr std::size_t kPrefetchAhead = 16;

}  // namespace

// ------------------------------------------------------------------------------------------
// The exact table

// Half full at most keeps the probe chains short. A table for fewer pixels than its largest
// limit holds every colour they can have, so the image's colours fit in it whenever they fit in
// the largest; an image with more goes to cells.
bool ColourTable::allocate(std::size_t pixels) {
  bits = kMinTableBits;
  while (bits < kMaxBits && (std::size_t{1} << (bits - 1)) < pixels) ++bits;
  slotCount = std::size_t{1} << bits;
  limit = slotCount / 2;
  used = 0;
  if (!QUANT_ALLOCATE(slots, slotCount)) return false;
  std::memset(slots.get(), 0, slotCount * sizeof(Slot));
  return true;
}

// Each colour is listed as one word holding its key, its slot and, when it fits, its count, so
// that the tree need not sort the entries nor move them; the table is given back as soon as the
// words hold everything the entries need.
bool ColourTable::toEntriesInKeyOrder(Buffer<Entry>* entries, Buffer<std::uint32_t>* entrySlots,
                                      bool withSlots) {
  Buffer<std::uint64_t> listed;
  Buffer<std::uint64_t> spare;
  if (!QUANT_ALLOCATE(listed, used)) return false;
  std::uint32_t digits[kSortPasses][kSortDigits] = {};
  const bool countsFit = list(listed.get(), digits);
  if (countsFit) release();
  if (!QUANT_ALLOCATE(spare, used)) return false;
  const std::uint64_t* sorted = sortByKey(listed.get(), spare.get(), digits);
  if (!QUANT_ALLOCATE(*entries, used)) return false;
  if (withSlots && !QUANT_ALLOCATE(*entrySlots, used)) return false;
  constexpr std::uint32_t kSlotMask = (std::uint32_t{1} << kMaxBits) - 1;
  for (std::size_t i = 0; i < used; ++i) {
    const std::uint64_t word = sorted[i];
    const std::uint32_t key = static_cast<std::uint32_t>(word >> kKeyShift);
    const std::uint32_t at = static_cast<std::uint32_t>(word >> kSlotShift) & kSlotMask;
    const std::uint32_t count =
        countsFit ? static_cast<std::uint32_t>(word & kCountMask) : slots[at].count;
    const std::uint32_t rgb = colourOfKey(key);
    Entry& e = (*entries)[i];
    for (int c = 0; c < kChannels; ++c) e.colour[c] = static_cast<float>(channelOf(rgb, c));
    e.weight = static_cast<float>(count);
    if (withSlots) (*entrySlots)[i] = at;
  }
  release();
  return true;
}

// Lists the used slots' words, and counts each byte of their keys into digits; false when some
// count does not fit in its word. A branch on each slot costs little while most of them are
// empty; in a table filled further, as by the many colours of a photograph, it would go either
// way, so there each slot is written to the next place and only a used one moves on.
bool ColourTable::list(std::uint64_t* words, std::uint32_t (*digits)[kSortDigits]) const {
  std::uint64_t large = 0;
  auto put = [this, words, &large](std::size_t at, std::size_t place) {
    const std::uint32_t rgb = slots[at].key - 1;
    const std::uint32_t key = interleave(channelOf(rgb, 0), channelOf(rgb, 1), channelOf(rgb, 2));
    const std::uint64_t count = slots[at].count;
    large |= count >= kCountMask ? 1 : 0;
    words[place] = (std::uint64_t{key} << kKeyShift) | (std::uint64_t{at} << kSlotShift) |
                   std::min<std::uint64_t>(count, kCountMask);
  };
  std::size_t next = 0;
  if (used < slotCount / 4) {
    for (std::size_t at = 0; next < used; ++at) {
      if (slots[at].key != 0) put(at, next++);
    }
  } else {
    for (std::size_t at = 0; next < used; ++at) {
      put(at, next);
      next += slots[at].key != 0;
    }
  }
  for (std::size_t i = 0; i < used; ++i)
    for (int p = 0; p < kSortPasses; ++p)
      ++digits[p][(words[i] >> (kKeyShift + kSortBits * p)) & (kSortDigits - 1)];
  return large == 0;
}

// Sorts the words by key, half the key at a time from the lower, between words and spare;
// digits holds the counts of each half. Returns the buffer that holds the result.
std::uint64_t* ColourTable::sortByKey(std::uint64_t* words, std::uint64_t* spare,
                                      std::uint32_t (*digits)[kSortDigits]) const {
  for (int p = 0; p < kSortPasses; ++p) {
    std::uint32_t start[kSortDigits];
    std::uint32_t sum = 0;
    for (std::uint32_t d = 0; d < kSortDigits; ++d) {
      start[d] = sum;
      sum += digits[p][d];
    }
    const int shift = kKeyShift + kSortBits * p;
    for (std::size_t i = 0; i < used; ++i)
      spare[start[(words[i] >> shift) & (kSortDigits - 1)]++] = words[i];
    std::swap(words, spare);
  }
  return words;
}

// ------------------------------------------------------------------------------------------
// The histogram

Status Histogram::collect(const PixelView& pixels, bool recordSlots) {
  if (collectExact(pixels, recordSlots) != Status::Ok) return Status::NoMemory;
  return exact ? Status::Ok : collectCells(pixels);
}

// Leaves exact false when the image has more colours than the table takes.
Status Histogram::collectExact(const PixelView& pixels, bool recordSlots) {
  std::size_t total = pixelCount(pixels);
  if (!table.allocate(total)) return Status::NoMemory;
  if (recordSlots && !QUANT_ALLOCATE(pixelSlots, total)) return Status::NoMemory;
  using Adder = bool (Histogram::*)(const PixelView&);
  static constexpr Adder kAdders[] = {&Histogram::addPixels<0>, &Histogram::addPixels<1>,
                                      &Histogram::addPixels<2>, &Histogram::addPixels<3>,
                                      &Histogram::addPixels<4>};
  const bool common = pixels.components >= 1 && pixels.components <= 4;
  const bool fitted = (this->*kAdders[common ? pixels.components : 0])(pixels);
  if (!fitted) {
    table.release();
    pixelSlots.release();
    return Status::Ok;
  }
  exact = true;
  count = table.size();
  if (!table.toEntriesInKeyOrder(&entries, &entrySlots, recordSlots)) return Status::NoMemory;
  return Status::Ok;
}

// Adds the visible pixels' colours to the table and keeps their slots when asked; false when
// there are more colours than the table takes. Components is the pixels' when it is not 0, so
// that the common layouts take no branch on it.
template <int Components>
bool Histogram::addPixels(const PixelView& pixels) {
  const int components = Components != 0 ? Components : pixels.components;
  const std::size_t total = pixelCount(pixels);
  std::uint32_t* slot = pixelSlots.get();
  const unsigned char* pixel = pixels.data;
  const std::size_t ahead = kPrefetchAhead * static_cast<std::size_t>(components);
  for (std::size_t i = 0; i < total; ++i, pixel += components) {
    if (i + kPrefetchAhead < total) table.prefetch(pixelColour(pixel + ahead, components));
    std::size_t at = ColourTable::kNone;
    if (pixelAlpha(pixel, components) != 0) {
      at = table.add(pixelColour(pixel, components));
      if (at == ColourTable::kNone) return false;
    }
    if (slot != nullptr) slot[i] = static_cast<std::uint32_t>(at);
  }
  return true;
}

Status Histogram::collectCells(const PixelView& pixels) {
  Buffer<Cell> cells;
  if (!QUANT_ALLOCATE(cells, kCells)) return Status::NoMemory;
  std::memset(cells.get(), 0, kCells * sizeof(Cell));
  std::size_t total = pixelCount(pixels);
  const unsigned char* pixel = pixels.data;
  for (std::size_t i = 0; i < total; ++i, pixel += pixels.components) {
    if (pixelAlpha(pixel, pixels.components) == 0) continue;
    std::uint32_t rgb = pixelColour(pixel, pixels.components);
    Cell& cell = cells[cellOf(rgb)];
    ++cell.count;
    for (int c = 0; c < kChannels; ++c) cell.sum[c] += channelOf(rgb, c);
  }
  count = 0;
  for (std::size_t i = 0; i < kCells; ++i) count += cells[i].count != 0;
  if (!QUANT_ALLOCATE(entries, count)) return Status::NoMemory;
  Entry* entry = entries.get();
  for (std::size_t i = 0; i < kCells; ++i) {
    const Cell& cell = cells[i];
    if (cell.count == 0) continue;
    double n = static_cast<double>(cell.count);
    for (int c = 0; c < kChannels; ++c)
      entry->colour[c] = static_cast<float>(static_cast<double>(cell.sum[c]) / n);
    entry->weight = static_cast<float>(n);
    ++entry;
  }
  return Status::Ok;
}

}  // namespace vadu_quant
