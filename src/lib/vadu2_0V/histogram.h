#pragma once

// The histogram: the colours of the pixels that choose the palette, each with the number of
// pixels it stands for; exact when the image has few enough colours, else the mean colours of
// the cells of a grid over RGB.

#include <cstddef>
#include <cstdint>

#include "quant_base.h"

namespace vadu_quant {

// Distinct colours and their pixel counts, in an open-addressing table with linear probing,
// sized for the pixels that may fill it.
class ColourTable {
 public:
  static constexpr int kMaxBits = 18;
  // No slot: the table is full, or no colour. Slots are kept in 32 bits.
  static constexpr std::size_t kNone = 0xFFFFFFFFu;

  // A table for at most `pixels` pixels; false when there is no memory.
  bool allocate(std::size_t pixels);
  void release() { slots.release(); }

  // Asks for the cache line where the colour's probe starts, so that a lookup a few pixels later
  // need not wait for it when the table is larger than the caches nearest the core.
  void prefetch(std::uint32_t rgb) const {
#if defined(__GNUC__)
    __builtin_prefetch(&slots[home(rgb + 1)]);
#endif
  }

  // The colour's slot; kNone when the colour is new and the table is at its limit.
  std::size_t add(std::uint32_t rgb) {
    std::uint32_t key = rgb + 1;
    std::size_t at = home(key);
    while (slots[at].key != 0) {
      if (slots[at].key == key) {
        ++slots[at].count;
        return at;
      }
      at = (at + 1) & (slotCount - 1);
    }
    if (used == limit) return kNone;
    slots[at].key = key;
    slots[at].count = 1;
    ++used;
    return at;
  }

  std::size_t size() const {
    return used;
  }
  // Slot numbers are below this.
  std::size_t capacity() const {
    return slotCount;
  }

  // Makes the entries in the order of their keys, which is the colour tree's, and with
  // withSlots their slots; the table is given back. False when there is no memory.
  bool toEntriesInKeyOrder(Buffer<Entry>* entries, Buffer<std::uint32_t>* entrySlots,
                           bool withSlots);

 private:
  // A colour's key and count side by side, so that a pixel touches one cache line.
  struct Slot {
    std::uint32_t key;  // colour + 1; 0 marks an empty slot
    std::uint32_t count;
  };

  // A listed colour's word: its interleaved key in the top 24 bits, its slot below, then its
  // count, or all ones where the count does not fit.
  static constexpr int kKeyShift = 64 - 8 * kKeyBytes;
  static constexpr int kSlotShift = kKeyShift - kMaxBits;
  static constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kSlotShift) - 1;
  static_assert(kSlotShift > 0, "a listed word holds key and slot");
  // The listing is sorted in two passes of half the key each: two passes over the words cost
  // less than three, though each spreads them over more places.
  static constexpr int kSortPasses = 2;
  static constexpr int kSortBits = 8 * kKeyBytes / kSortPasses;
  static constexpr std::uint32_t kSortDigits = std::uint32_t{1} << kSortBits;

  std::size_t home(std::uint32_t key) const {
    return (key * 0x9E3779B1u) >> (32 - bits);
  }
  bool list(std::uint64_t* words, std::uint32_t (*digits)[kSortDigits]) const;
  std::uint64_t* sortByKey(std::uint64_t* words, std::uint64_t* spare,
                           std::uint32_t (*digits)[kSortDigits]) const;

  Buffer<Slot> slots;
  int bits = 0;
  std::size_t slotCount = 0;
  std::size_t limit = 0;  // colours at most, so that probe chains stay short
  std::size_t used = 0;
};

// The colours of the pixels that choose the palette, exact when there are few enough of them.
class Histogram {
 public:
  // With recordSlots, and exact colours, the slot of every pixel's colour is kept (kNone for an
  // invisible pixel), and so is every entry's, the table itself going once the entries are made.
  Status collect(const PixelView& pixels, bool recordSlots);

  Entry* data() { return entries.get(); }
  std::size_t size() const { return count; }
  bool isExact() const { return exact; }
  // Null when the slots were not kept.
  const std::uint32_t* slotsOfPixels() const { return pixelSlots.get(); }
  // Null when the slots were not kept.
  const std::uint32_t* slotsOfEntries() const { return entrySlots.get(); }
  // Slot numbers are below this.
  std::size_t slotCapacity() const { return table.capacity(); }
  // Keeps only the pixels' slots.
  void releaseColours() {
    entries.release();
    entrySlots.release();
  }

 private:
  Status collectExact(const PixelView& pixels, bool recordSlots);
  template <int Components>
  bool addPixels(const PixelView& pixels);
  Status collectCells(const PixelView& pixels);

  Buffer<Entry> entries;
  std::size_t count = 0;
  bool exact = false;
  ColourTable table;                 // the exact colours while they are counted
  Buffer<std::uint32_t> pixelSlots;  // per pixel, when kept
  Buffer<std::uint32_t> entrySlots;  // per entry, when kept
};

}  // namespace vadu_quant
