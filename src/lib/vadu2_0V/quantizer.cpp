#include "quantizer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUANT_EIGHT_LANES 1
#endif

#include "koAllocRef.h"

namespace vadu_quant {
namespace {

#if defined(QUANT_EIGHT_LANES)
// The searches in eight lanes need AVX2. VADU_QUANT_AVX2=0 keeps them to the lanes of every
// x86-64 CPU, as on one without AVX2, so that one machine can test both; the results are the
// same either way.
bool eightLanesAvailable() {
  const char* setting = std::getenv("VADU_QUANT_AVX2");
  if (setting != nullptr && std::strcmp(setting, "0") == 0) return false;
  return __builtin_cpu_supports("avx2");
}
#endif

// ------------------------------------------------------------------------------------------
// Buffers

// An array from the host allocator, given back when it goes out of scope.
template <typename T>
class Buffer {
  static_assert(std::is_trivial<T>::value, "raw storage holds trivial types only");

 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { KO_FREE(items); }

  // False when there is no memory or the byte count does not fit in a size_t. The block is
  // tagged with the caller's place.
  bool allocate(std::size_t count, const char* file, int line) {
    KO_FREE(items);
    items = nullptr;
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) return false;
    items = static_cast<T*>(koAllocRef::malloc(count * sizeof(T), file, line));
    return items != nullptr;
  }

  void release() {
    KO_FREE(items);
    items = nullptr;
  }

  T* get() { return items; }
  const T* get() const { return items; }
  T& operator[](std::size_t i) { return items[i]; }
  const T& operator[](std::size_t i) const { return items[i]; }

 private:
  T* items = nullptr;
};

#define QUANT_ALLOCATE(buffer, count) (buffer).allocate((count), __FILE__, __LINE__)

// ------------------------------------------------------------------------------------------
// Pixels

constexpr int kChannels = 3;

std::uint32_t packRgb(unsigned red, unsigned green, unsigned blue) {
  return (red << 16) | (green << 8) | blue;
}

unsigned channelOf(std::uint32_t rgb, int channel) {
  return (rgb >> (16 - 8 * channel)) & 0xFF;
}

// Grey pixels stand for the RGB colour with three equal parts.
std::uint32_t pixelColour(const unsigned char* pixel, int components) {
  if (components < 3) return packRgb(pixel[0], pixel[0], pixel[0]);
  return packRgb(pixel[0], pixel[1], pixel[2]);
}

unsigned char pixelAlpha(const unsigned char* pixel, int components) {
  return hasAlpha(components) ? pixel[components - 1] : 255;
}

std::size_t pixelCount(const PixelView& pixels) {
  if (pixels.width <= 0 || pixels.height <= 0) return 0;
  return static_cast<std::size_t>(pixels.width) * static_cast<std::size_t>(pixels.height);
}

// A colour's key: its channels' bits interleaved, red highest, so that bit 3i + 2 is red's bit i,
// 3i + 1 green's and 3i blue's. In this order the colour tree's boxes are runs. Both ways go
// through tables, a byte at a time.
constexpr int kKeyBytes = 3;

struct Interleaving {
  std::uint32_t spread[256];               // a channel's bits moved to every third place
  std::uint32_t gathered[kKeyBytes][256];  // a key byte's bits back in their places in RGB
};

constexpr Interleaving makeInterleaving() {
  Interleaving tables{};
  for (std::uint32_t value = 0; value < 256; ++value) {
    for (int bit = 0; bit < 8; ++bit) {
      if ((value >> bit) & 1u) tables.spread[value] |= std::uint32_t{1} << (3 * bit);
    }
  }
  for (int byte = 0; byte < kKeyBytes; ++byte) {
    for (std::uint32_t value = 0; value < 256; ++value) {
      for (int bit = 0; bit < 8; ++bit) {
        if (((value >> bit) & 1u) == 0) continue;
        const int place = 8 * byte + bit;
        const int channel = 2 - place % 3;  // 0 red, 1 green, 2 blue
        tables.gathered[byte][value] |= std::uint32_t{1} << (16 - 8 * channel + place / 3);
      }
    }
  }
  return tables;
}

constexpr Interleaving kInterleaving = makeInterleaving();

std::uint32_t interleave(unsigned red, unsigned green, unsigned blue) {
  return (kInterleaving.spread[red] << 2) | (kInterleaving.spread[green] << 1) |
         kInterleaving.spread[blue];
}

// The packed RGB colour of a key.
std::uint32_t colourOfKey(std::uint32_t key) {
  return kInterleaving.gathered[0][key & 0xFF] | kInterleaving.gathered[1][(key >> 8) & 0xFF] |
         kInterleaving.gathered[2][(key >> 16) & 0xFF];
}

// ------------------------------------------------------------------------------------------
// Histogram: the colours that choose the palette, each with the number of pixels it stands for

struct Entry {
  float colour[kChannels];
  float weight;
  int cluster;  // the palette colour it went to last
};

// Distinct colours and their pixel counts, in an open-addressing table with linear probing.
class ColourTable {
 public:
  static constexpr int kBits = 18;
  static constexpr std::size_t kSlots = std::size_t{1} << kBits;
  // Half full at most keeps the probe chains short; an image with more colours goes to cells.
  static constexpr std::size_t kLimit = kSlots / 2;

  bool allocate() {
    if (!QUANT_ALLOCATE(slots, kSlots)) return false;
    std::memset(slots.get(), 0, kSlots * sizeof(Slot));
    return true;
  }

  static constexpr std::size_t kNone = kSlots;  // no slot: the table is full, or no colour

  // Asks for the cache line where the colour's probe starts, so that a lookup a few pixels later
  // need not wait for it: the table is larger than the caches nearest the core.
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
      at = (at + 1) & (kSlots - 1);
    }
    if (used == kLimit) return kNone;
    slots[at].key = key;
    slots[at].count = 1;
    ++used;
    return at;
  }

  void release() {
    slots.release();
  }

  std::size_t size() const {
    return used;
  }

  // Makes the entries in the order of their keys, which is the colour tree's, so that the tree
  // need not sort them nor move them, and with withSlots their slots. Each colour is listed as
  // one word holding its key, its slot and, when it fits, its count; the table is given back as
  // soon as the words hold everything the entries need. False when there is no memory.
  bool toEntriesInKeyOrder(Buffer<Entry>* entries, Buffer<std::uint32_t>* entrySlots,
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
    for (std::size_t i = 0; i < used; ++i) {
      const std::uint64_t word = sorted[i];
      const std::uint32_t key = static_cast<std::uint32_t>(word >> kKeyShift);
      const std::uint32_t at = static_cast<std::uint32_t>(word >> kSlotShift) & (kSlots - 1);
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

 private:
  static std::size_t home(std::uint32_t key) {
    return (key * 0x9E3779B1u) >> (32 - kBits);
  }

  // A colour's key and count side by side, so that a pixel touches one cache line.
  struct Slot {
    std::uint32_t key;  // colour + 1; 0 marks an empty slot
    std::uint32_t count;
  };

  // A listed colour's word: its interleaved key in the top 24 bits, its slot below, then its
  // count, or all ones where the count does not fit.
  static constexpr int kKeyShift = 64 - 8 * kKeyBytes;
  static constexpr int kSlotShift = kKeyShift - kBits;
  static constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kSlotShift) - 1;
  static_assert(kSlotShift > 0, "a listed word holds key and slot");
  // The listing is sorted in two passes of half the key each: two passes over the words cost
  // less than three, though each spreads them over more places.
  static constexpr int kSortPasses = 2;
  static constexpr int kSortBits = 8 * kKeyBytes / kSortPasses;
  static constexpr std::uint32_t kSortDigits = std::uint32_t{1} << kSortBits;

  // Lists the used slots' words, and counts each byte of their keys into digits; false when some
  // count does not fit in its word. A branch on each slot costs little while most of them are
  // empty; in a table filled further, as by the many colours of a photograph, it would go either
  // way, so there each slot is written to the next place and only a used one moves on.
  bool list(std::uint64_t* words, std::uint32_t (*digits)[kSortDigits]) const {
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
    if (used < kSlots / 4) {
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
  std::uint64_t* sortByKey(std::uint64_t* words, std::uint64_t* spare,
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
  Buffer<Slot> slots;
  std::size_t used = 0;
};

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

// The colours of the pixels that choose the palette, exact when there are few enough of them.
class Histogram {
 public:
  // With recordSlots, and exact colours, the slot of every pixel's colour is kept (kNone for an
  // invisible pixel), and so is every entry's, the table itself going once the entries are made.
  Status collect(const PixelView& pixels, bool recordSlots) {
    if (collectExact(pixels, recordSlots) != Status::Ok) return Status::NoMemory;
    return exact ? Status::Ok : collectCells(pixels);
  }

  Entry* data() { return entries.get(); }
  std::size_t size() const { return count; }
  bool isExact() const { return exact; }
  // Null when the slots were not kept.
  const std::uint32_t* slotsOfPixels() const { return pixelSlots.get(); }
  // Null when the slots were not kept.
  const std::uint32_t* slotsOfEntries() const { return entrySlots.get(); }
  // Keeps only the pixels' slots.
  void releaseColours() {
    entries.release();
    entrySlots.release();
  }

 private:
  // Leaves exact false when the image has more colours than the table takes.
  Status collectExact(const PixelView& pixels, bool recordSlots) {
    if (!table.allocate()) return Status::NoMemory;
    std::size_t total = pixelCount(pixels);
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
  bool addPixels(const PixelView& pixels) {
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

  Status collectCells(const PixelView& pixels) {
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

  Buffer<Entry> entries;
  std::size_t count = 0;
  bool exact = false;
  ColourTable table;                 // the exact colours while they are counted
  Buffer<std::uint32_t> pixelSlots;  // per pixel, when kept
  Buffer<std::uint32_t> entrySlots;  // per entry, when kept
};

// ------------------------------------------------------------------------------------------
// Box splitting: the box whose colours are farthest from their mean, weighted by pixel count,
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

constexpr int kBins = 256;

int binOf(float value) {
  return std::min(kBins - 1, std::max(0, static_cast<int>(value)));
}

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

// Cuts the colours into at most maxBoxes boxes and writes their mean colours; the box count, or 0
// when there is no memory. The entries may be left in another order; their clusters are left to
// the refinement. wholeColours: the entries are the exact histogram's, cut as a packed copy, as
// their boxes' moments do not depend on the order.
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

// ------------------------------------------------------------------------------------------
// k-means refinement over the histogram: every colour goes to its nearest centre, every centre
// moves to the weighted mean of its colours. A centre left without colours moves to the colour
// that is worst served.

constexpr int kRefinePasses = 8;
// A pass that improves the total error by less than this fraction ends the refinement.
constexpr double kConverged = 1e-4;

// What a pass gathers as the colours go to their centres: per centre the weight and the weighted
// channel sums, and the total weighted squared distance, added in the order the colours come.
// Sum is std::int64_t for colours and weights in whole numbers, whose sums are then exact and so
// equal to those in doubles in any order, else double.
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

#if defined(QUANT_EIGHT_LANES)
// For each mask of eight lanes, the lanes it holds, lowest first, a byte each.
struct LeftPack {
  std::uint64_t lanes[256];
};
constexpr LeftPack makeLeftPack() {
  LeftPack pack{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    std::uint64_t lanes = 0;
    int at = 0;
    for (unsigned l = 0; l < 8; ++l) {
      if ((mask >> l & 1u) != 0) lanes |= std::uint64_t{l} << (8 * at++);
    }
    pack.lanes[mask] = lanes;
  }
  return pack;
}
constexpr LeftPack kLeftPack = makeLeftPack();
#endif

// The histogram's colours in a tree of boxes, for finding every colour's nearest centre at once:
// the colours are ordered by their bins' bits interleaved across the channels, so that each box of
// the octree over the bins is a run of that order, and each node keeps the tight bounds of its
// colours. A pass carries the centres down the tree, dropping at each node those that are farther
// than another centre from every point of its box; where one is left it takes the whole node, and
// a leaf's colours choose among the rest one by one.
class ColourTree {
 public:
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
  double totalRounding() const {
    const double n = static_cast<double>(nodes[0].end);
    return 4 * n * std::numeric_limits<double>::epsilon();
  }
  void release() {
    words.release();
    nodes.release();
  }

  // inKeyOrder: the entries are already in the tree's order, as the exact histogram lists them,
  // so that a pass reads and writes them in memory order and can tally them; else they are
  // sorted into it through the order. False when there is no memory.
  bool build(Entry* entries, std::size_t count, bool inKeyOrder) {
    items = entries;
    if (!QUANT_ALLOCATE(words, 2 * count)) return false;
    keys = words.get();
    order = words.get() + count;
    if (inKeyOrder) {
      for (std::size_t i = 0; i < count; ++i) {
        keys[i] = keyOf(items[i]);
        order[i] = static_cast<std::uint32_t>(i);
      }
    } else {
      Buffer<std::uint32_t> spare;
      if (!QUANT_ALLOCATE(spare, 2 * count)) return false;
      sortByKey(count, spare.get());
    }
    nodeCount = 1;
    countNodes(0, count, 0);
    if (!QUANT_ALLOCATE(nodes, nodeCount)) return false;
    tallies = inKeyOrder;
    sumsFollowClusters = false;
    nodeCount = 1;
    fillNode(0, 0, count, 0);
    return true;
  }

  // Sets every entry's cluster to its nearest centre, the lowest index among equally near ones,
  // as the distances of squaredDistance order them. With a tally, which needs the entries put in
  // the tree's order, each entry's distance is also added to it, in that order, and its colour.
  void assign(const float (*colours)[kChannels], int colourCount,
              Tally<std::int64_t>* tally = nullptr) {
    passTally = tallies ? tally : nullptr;
    if (passTally != nullptr && !sumsFollowClusters) {
      for (std::size_t i = 0; i < nodes[0].end; ++i) items[i].cluster = kNoCluster;
      std::fill(sums, sums + kMaxColours, Run{});
    }
    Candidates& all = keptAt[kDepth];
    all.count = colourCount;
    for (int j = 0; j < colourCount; ++j) {
      all.index[j] = j;
      for (int c = 0; c < kChannels; ++c) all.channel[c][j] = colours[j][c];
    }
    padBlock(all);
    if (passTally != nullptr) {
      assignNode<true>(nodes[0], all, 0);
      std::copy(sums, sums + colourCount, passTally->centre);
    } else {
      assignNode<false>(nodes[0], all, 0);
    }
    sumsFollowClusters = passTally != nullptr;
  }

 private:
  using Run = Tally<std::int64_t>::Run;

  static constexpr int kLeaf = 128;  // entries at most in a leaf
  static constexpr int kNoCluster = -1;
  static constexpr int kLevels = 8;  // bits per channel of the key
  static constexpr int kDepth = kLevels + 1;

  // A node left with this many candidates at most, a block of lanes, and this many colours at
  // most is searched whole rather than through its children: testing the candidates again at
  // every child costs more than the fewer candidates would save those few colours.
  static constexpr int kSearchWhole = 8;
  static constexpr std::uint32_t kSearchWholeColours = 1000;

  // Squared distances up to 3 * 255 * 255 round by less than this.
  static constexpr float kMargin = 0.5f;

  // Places past the last candidate, so that a wide search may read and write whole blocks.
  static constexpr int kBlock = 8;

  struct Candidates {
    int count;
    int index[kMaxColours + kBlock];
    float channel[kChannels][kMaxColours + kBlock];
  };

  struct Node {
    float low[kChannels];
    float high[kChannels];
    std::uint32_t begin;
    std::uint32_t end;
    std::uint32_t firstChild;  // 0 for a leaf; children lie side by side
    std::uint32_t children;
  };

  static std::uint32_t keyOf(const Entry& e) {
    return interleave(static_cast<unsigned>(binOf(e.colour[0])),
                      static_cast<unsigned>(binOf(e.colour[1])),
                      static_cast<unsigned>(binOf(e.colour[2])));
  }

  // The child octant of a key at a level, 0 the root's.
  static unsigned octant(std::uint32_t key, int level) {
    return (key >> (3 * (kLevels - 1 - level))) & 7u;
  }

  // order: the entries by ascending key (a stable radix sort, half the key at a time), and keys
  // in that order; spare holds two words per entry.
  void sortByKey(std::size_t count, std::uint32_t* spare) {
    for (std::size_t i = 0; i < count; ++i) {
      keys[i] = keyOf(items[i]);
      order[i] = static_cast<std::uint32_t>(i);
    }
    sortByDigit(keys, order, spare, spare + count, count, 0);
    sortByDigit(spare, spare + count, keys, order, count, kDigitBits);
  }

  static constexpr int kDigitBits = 3 * kLevels / 2;

  static void sortByDigit(const std::uint32_t* fromKeys, const std::uint32_t* fromOrder,
                          std::uint32_t* toKeys, std::uint32_t* toOrder, std::size_t count,
                          int shift) {
    constexpr std::uint32_t kDigits = 1u << kDigitBits;
    std::uint32_t start[kDigits + 1] = {};
    for (std::size_t i = 0; i < count; ++i) ++start[((fromKeys[i] >> shift) & (kDigits - 1)) + 1];
    for (std::uint32_t d = 0; d < kDigits; ++d) start[d + 1] += start[d];
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t at = start[(fromKeys[i] >> shift) & (kDigits - 1)]++;
      toKeys[at] = fromKeys[i];
      toOrder[at] = fromOrder[i];
    }
  }

  // The level below which a run's keys differ, and the ends of its octants there: a run whose keys
  // all share one octant at a level goes straight to the level below.
  int splitRun(std::size_t begin, std::size_t end, int level, std::size_t* ends) const {
    for (; level < kLevels; ++level) {
      if (octant(keys[begin], level) != octant(keys[end - 1], level)) break;
    }
    if (level == kLevels) return level;
    const std::uint32_t* first = keys + begin;
    const std::uint32_t* last = keys + end;
    for (unsigned o = 0; o < 8; ++o) {
      first = std::partition_point(
          first, last, [level, o](std::uint32_t key) { return octant(key, level) <= o; });
      ends[o] = static_cast<std::size_t>(first - keys);
    }
    return level;
  }

  void countNodes(std::size_t begin, std::size_t end, int level) {
    if (end - begin <= kLeaf) return;
    std::size_t ends[8];
    level = splitRun(begin, end, level, ends);
    if (level == kLevels) return;
    std::size_t from = begin;
    for (unsigned o = 0; o < 8; ++o) {
      if (ends[o] == from) continue;
      ++nodeCount;
      countNodes(from, ends[o], level + 1);
      from = ends[o];
    }
  }

  void fillNode(std::uint32_t at, std::size_t begin, std::size_t end, int level) {
    Node& node = nodes[at];
    node.begin = static_cast<std::uint32_t>(begin);
    node.end = static_cast<std::uint32_t>(end);
    node.firstChild = 0;
    node.children = 0;
    std::size_t ends[8];
    if (end - begin > kLeaf) level = splitRun(begin, end, level, ends);
    if (end - begin <= kLeaf || level == kLevels) {
      for (int c = 0; c < kChannels; ++c) {
        node.low[c] = std::numeric_limits<float>::infinity();
        node.high[c] = -std::numeric_limits<float>::infinity();
      }
      for (std::size_t i = begin; i < end; ++i) {
        const float* colour = items[order[i]].colour;
        for (int c = 0; c < kChannels; ++c) {
          node.low[c] = std::min(node.low[c], colour[c]);
          node.high[c] = std::max(node.high[c], colour[c]);
        }
      }
      return;
    }
    std::uint32_t first = static_cast<std::uint32_t>(nodeCount);
    std::size_t from = begin;
    for (unsigned o = 0; o < 8; ++o) {
      if (ends[o] != from) ++nodeCount;
      from = ends[o];
    }
    // nodes is allocated once and does not move, so the reference stays valid.
    node.firstChild = first;
    node.children = static_cast<std::uint32_t>(nodeCount) - first;
    from = begin;
    std::uint32_t child = first;
    for (unsigned o = 0; o < 8; ++o) {
      if (ends[o] == from) continue;
      fillNode(child++, from, ends[o], level + 1);
      from = ends[o];
    }
    for (int c = 0; c < kChannels; ++c) {
      node.low[c] = nodes[first].low[c];
      node.high[c] = nodes[first].high[c];
      for (std::uint32_t n = first + 1; n < first + node.children; ++n) {
        node.low[c] = std::min(node.low[c], nodes[n].low[c]);
        node.high[c] = std::max(node.high[c], nodes[n].high[c]);
      }
    }
  }

  // The candidates, in ascending index order, hold every centre that can be nearest to a colour
  // of the node, with their channels side by side. The one nearest the box's middle stands
  // against each other one: where the corner of the box farthest towards the other one is still
  // nearer the first, so is the whole box, and the other one is dropped. The margin covers the
  // rounding of the squares, so no colour loses a centre it would choose.
  // Tallied: the pass has a tally; a template parameter, so that a pass without one tests nothing
  // for it at every colour.
  template <bool Tallied>
  void assignNode(const Node& node, const Candidates& from, int depth) {
    Candidates& kept = keptAt[depth];
#if defined(QUANT_EIGHT_LANES)
    if (eightLanes) {
      keepEights(node, from, &kept);
    } else {
      keepCandidates(node, from, &kept);
    }
#else
    keepCandidates(node, from, &kept);
#endif
    // With a tally, one candidate is searched as more are where lanes tally eight entries at once.
#if defined(QUANT_EIGHT_LANES)
    const bool searchOne = Tallied && eightLanes;
#else
    const bool searchOne = false;
#endif
    if (kept.count == 1 && !searchOne) {
      for (std::uint32_t i = node.begin; i < node.end; ++i) {
        Entry& e = items[order[i]];
        if constexpr (Tallied) {
          float d = 0;
          for (int c = 0; c < kChannels; ++c) {
            float diff = kept.channel[c][0] - e.colour[c];
            d += diff * diff;
          }
          tallyEntry(e, kept.index[0], d);
        } else {
          e.cluster = kept.index[0];
        }
      }
    } else if (kept.count == 1 || node.children == 0 ||
               (kept.count <= kSearchWhole && node.end - node.begin <= kSearchWholeColours)) {
      std::uint32_t i = node.begin;
#if defined(QUANT_EIGHT_LANES)
      if (eightLanes) i = nearestOfEights<Tallied>(kept, i, node.end);
#endif
#if defined(__SSE2__)
      for (; i + kLanes <= node.end; i += kLanes) nearestOfFour<Tallied>(kept, i);
#endif
      for (; i < node.end; ++i) {
        Entry& e = items[order[i]];
        float best = std::numeric_limits<float>::infinity();
        int bestIndex = kept.index[0];
        for (int t = 0; t < kept.count; ++t) {
          float d = 0;
          for (int c = 0; c < kChannels; ++c) {
            float diff = kept.channel[c][t] - e.colour[c];
            d += diff * diff;
          }
          // Without a branch, which would go either way.
          const int closer = -static_cast<int>(d < best);
          bestIndex = (kept.index[t] & closer) | (bestIndex & ~closer);
          best = std::min(best, d);
        }
        if constexpr (Tallied) {
          tallyEntry(e, bestIndex, best);
        } else {
          e.cluster = bestIndex;
        }
      }
    } else {
      for (std::uint32_t n = node.firstChild; n < node.firstChild + node.children; ++n)
        assignNode<Tallied>(nodes[n], kept, depth + 1);
    }
  }

  // The scalar keeping of the candidates, for a CPU without the wide one.
  void keepCandidates(const Node& node, const Candidates& from, Candidates* keptOut) const {
    Candidates& kept = *keptOut;
    float middle[kChannels];
    for (int c = 0; c < kChannels; ++c) middle[c] = 0.5f * (node.low[c] + node.high[c]);
    float closest = std::numeric_limits<float>::infinity();
    int anchor = 0;
    for (int t = 0; t < from.count; ++t) {
      float d = 0;
      for (int c = 0; c < kChannels; ++c) {
        float diff = from.channel[c][t] - middle[c];
        d += diff * diff;
      }
      if (d < closest) {
        closest = d;
        anchor = t;
      }
    }
    float a[kChannels];
    for (int c = 0; c < kChannels; ++c) a[c] = from.channel[c][anchor];
    float gap[kMaxColours];
    float scale[kMaxColours];
    for (int t = 0; t < from.count; ++t) {
      float toOther = 0;
      float toAnchor = 0;
      for (int c = 0; c < kChannels; ++c) {
        const float other = from.channel[c][t];
        const float corner = other > a[c] ? node.high[c] : node.low[c];
        const float o = other - corner;
        const float n = a[c] - corner;
        toOther += o * o;
        toAnchor += n * n;
      }
      gap[t] = toOther - toAnchor;
      scale[t] = toAnchor;
    }
    kept.count = 0;
    for (int t = 0; t < from.count; ++t) {
      const int at = kept.count;
      kept.index[at] = from.index[t];
      for (int c = 0; c < kChannels; ++c) kept.channel[c][at] = from.channel[c][t];
      kept.count += !(gap[t] > scale[t] * 1e-5f + kMargin);
    }
  }

  // Fills the places from the last candidate to the end of its block with a centre at infinity
  // in every channel, which no test keeps and no search finds nearest.
  static void padBlock(Candidates& list) {
    for (int t = list.count; t < list.count + kBlock; ++t) {
      list.index[t] = 0;
      for (int c = 0; c < kChannels; ++c)
        list.channel[c][t] = std::numeric_limits<float>::infinity();
    }
  }

#if defined(QUANT_EIGHT_LANES)
  // keepCandidates eight candidates at a time, the candidates after the last in its block padded
  // as padBlock leaves them. Every lane computes what the scalar code does, in its order, with
  // multiplies and adds apart, so the anchor and the candidates kept are the same.
  __attribute__((target("avx2,popcnt"))) void keepEights(const Node& node, const Candidates& from,
                                                         Candidates* keptOut) const {
    Candidates& kept = *keptOut;
    __m256 low[kChannels];
    __m256 high[kChannels];
    __m256 middle[kChannels];
    for (int c = 0; c < kChannels; ++c) {
      low[c] = _mm256_set1_ps(node.low[c]);
      high[c] = _mm256_set1_ps(node.high[c]);
      middle[c] = _mm256_set1_ps(0.5f * (node.low[c] + node.high[c]));
    }
    // Each lane keeps its first nearest; the first nearest of all is the lowest place among the
    // lanes at the least distance.
    const __m256i step = _mm256_set1_epi32(kBlock);
    __m256i place = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256 closest = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    __m256i closestPlace = _mm256_setzero_si256();
    for (int t = 0; t < from.count; t += kBlock) {
      __m256 d = _mm256_setzero_ps();
      for (int c = 0; c < kChannels; ++c) {
        const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(&from.channel[c][t]), middle[c]);
        d = _mm256_add_ps(d, _mm256_mul_ps(diff, diff));
      }
      const __m256 closer = _mm256_cmp_ps(d, closest, _CMP_LT_OQ);
      closestPlace = _mm256_blendv_epi8(closestPlace, place, _mm256_castps_si256(closer));
      closest = _mm256_min_ps(d, closest);
      place = _mm256_add_epi32(place, step);
    }
    float distances[kBlock];
    int places[kBlock];
    _mm256_storeu_ps(distances, closest);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(places), closestPlace);
    int anchor = places[0];
    for (int l = 1; l < kBlock; ++l) {
      if (distances[l] < distances[0] || (distances[l] == distances[0] && places[l] < anchor)) {
        distances[0] = distances[l];
        anchor = places[l];
      }
    }
    __m256 a[kChannels];
    for (int c = 0; c < kChannels; ++c) a[c] = _mm256_set1_ps(from.channel[c][anchor]);
    const __m256 relative = _mm256_set1_ps(1e-5f);
    const __m256 margin = _mm256_set1_ps(kMargin);
    kept.count = 0;
    for (int t = 0; t < from.count; t += kBlock) {
      __m256 other[kChannels];
      __m256 toOther = _mm256_setzero_ps();
      __m256 toAnchor = _mm256_setzero_ps();
      for (int c = 0; c < kChannels; ++c) {
        other[c] = _mm256_loadu_ps(&from.channel[c][t]);
        const __m256 corner =
            _mm256_blendv_ps(low[c], high[c], _mm256_cmp_ps(other[c], a[c], _CMP_GT_OQ));
        const __m256 o = _mm256_sub_ps(other[c], corner);
        const __m256 n = _mm256_sub_ps(a[c], corner);
        toOther = _mm256_add_ps(toOther, _mm256_mul_ps(o, o));
        toAnchor = _mm256_add_ps(toAnchor, _mm256_mul_ps(n, n));
      }
      const __m256 gap = _mm256_sub_ps(toOther, toAnchor);
      const __m256 limit = _mm256_add_ps(_mm256_mul_ps(toAnchor, relative), margin);
      const int remaining = from.count - t;
      const unsigned inList = remaining >= kBlock ? 0xFFu : (1u << remaining) - 1;
      const unsigned keep =
          static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(gap, limit, _CMP_NGT_UQ))) &
          inList;
      const __m256i lanes = _mm256_cvtepu8_epi32(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kLeftPack.lanes[keep])));
      const int at = kept.count;
      const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&from.index[t]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(&kept.index[at]),
                          _mm256_permutevar8x32_epi32(index, lanes));
      for (int c = 0; c < kChannels; ++c)
        _mm256_storeu_ps(&kept.channel[c][at], _mm256_permutevar8x32_ps(other[c], lanes));
      kept.count += __builtin_popcount(keep);
    }
    padBlock(kept);
  }
#endif

  // Gives the entry its nearest centre and adds its distance to the pass's total. The centres'
  // sums are exact, so an entry that keeps its centre leaves them as they are, and one that
  // changes moves its share from the one to the other: the few that change in a pass cost what
  // adding every entry did.
  void tallyEntry(Entry& e, int nearest, float distance) {
    passTally->addDistance(e, distance);
    if (e.cluster != nearest) moveShare(e, nearest);
  }

  // The entry's share of the sums from its centre, if it has one, to its new one.
  void moveShare(Entry& e, int to) {
    if (e.cluster != kNoCluster) sums[e.cluster].remove(e);
    sums[to].add(e);
    e.cluster = to;
  }

  // The lanes' entries given the centres a wide search chose for them, at those distances.
  template <bool Tallied>
  void settleLanes(Entry* const* e, const int* chosen, const float* distances, std::uint32_t n) {
    for (std::uint32_t l = 0; l < n; ++l) {
      if constexpr (Tallied) {
        tallyEntry(*e[l], chosen[l], distances[l]);
      } else {
        e[l]->cluster = chosen[l];
      }
    }
  }

#if defined(__SSE2__)
  static constexpr std::uint32_t kLanes = 4;

  // The entries at places at to at + 3 of the order, one to a lane, against each candidate in
  // turn: each lane keeps its first nearest, as the scalar search does, and the squares add in
  // its order, so the distances are the same.
  template <bool Tallied>
  void nearestOfFour(const Candidates& kept, std::uint32_t at) {
    Entry* e[kLanes];
    for (std::uint32_t l = 0; l < kLanes; ++l) e[l] = &items[order[at + l]];
    __m128 colour[kChannels];
    for (int c = 0; c < kChannels; ++c)
      colour[c] = _mm_set_ps(e[3]->colour[c], e[2]->colour[c], e[1]->colour[c], e[0]->colour[c]);
    __m128 best = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128i bestIndex = _mm_set1_epi32(kept.index[0]);
    for (int t = 0; t < kept.count; ++t) {
      __m128 d = _mm_setzero_ps();
      for (int c = 0; c < kChannels; ++c) {
        __m128 diff = _mm_sub_ps(_mm_set1_ps(kept.channel[c][t]), colour[c]);
        d = _mm_add_ps(d, _mm_mul_ps(diff, diff));
      }
      const __m128i closer = _mm_castps_si128(_mm_cmplt_ps(d, best));
      bestIndex = _mm_or_si128(_mm_and_si128(closer, _mm_set1_epi32(kept.index[t])),
                               _mm_andnot_si128(closer, bestIndex));
      best = _mm_min_ps(d, best);
    }
    int chosen[kLanes];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chosen), bestIndex);
    float distances[kLanes];
    _mm_storeu_ps(distances, best);
    settleLanes<Tallied>(e, chosen, distances, kLanes);
  }
#endif

#if defined(QUANT_EIGHT_LANES)
  // As nearestOfFour, eight entries at a time, from place at while eight remain before end; the
  // place it stopped at. Multiplies and adds stay apart (no fused multiply-add in the target), so
  // each lane's distances are those of the scalar search.
  template <bool Tallied>
  __attribute__((target("avx2"))) std::uint32_t nearestOfEights(const Candidates& kept,
                                                                std::uint32_t at,
                                                                std::uint32_t end) {
    constexpr std::uint32_t kWide = 8;
    double total = Tallied ? passTally->total : 0;
    __m256d lanes[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    for (; at + kWide <= end; at += kWide) {
      Entry* e[kWide];
      for (std::uint32_t l = 0; l < kWide; ++l) e[l] = &items[order[at + l]];
      __m256 colour[kChannels];
      for (int c = 0; c < kChannels; ++c)
        colour[c] =
            _mm256_set_ps(e[7]->colour[c], e[6]->colour[c], e[5]->colour[c], e[4]->colour[c],
                          e[3]->colour[c], e[2]->colour[c], e[1]->colour[c], e[0]->colour[c]);
      __m256 best = _mm256_set1_ps(std::numeric_limits<float>::infinity());
      __m256i bestIndex = _mm256_set1_epi32(kept.index[0]);
      for (int t = 0; t < kept.count; ++t) {
        __m256 d = _mm256_setzero_ps();
        for (int c = 0; c < kChannels; ++c) {
          __m256 diff = _mm256_sub_ps(_mm256_set1_ps(kept.channel[c][t]), colour[c]);
          d = _mm256_add_ps(d, _mm256_mul_ps(diff, diff));
        }
        const __m256i closer = _mm256_castps_si256(_mm256_cmp_ps(d, best, _CMP_LT_OQ));
        bestIndex = _mm256_blendv_epi8(bestIndex, _mm256_set1_epi32(kept.index[t]), closer);
        best = _mm256_min_ps(d, best);
      }
      if constexpr (Tallied) {
        tallyEights(e, bestIndex, best, &total, lanes);
      } else {
        int chosen[kWide];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(chosen), bestIndex);
        float distances[kWide];
        _mm256_storeu_ps(distances, best);
        settleLanes<Tallied>(e, chosen, distances, kWide);
      }
    }
    if constexpr (Tallied) {
      if (!exactTotal) {
        const __m256d four = _mm256_add_pd(lanes[0], lanes[1]);
        const __m128d two =
            _mm_add_pd(_mm256_castpd256_pd128(four), _mm256_extractf128_pd(four, 1));
        total += _mm_cvtsd_f64(_mm_add_sd(two, _mm_unpackhi_pd(two, two)));
      }
      passTally->total = total;
    }
    return at;
  }

  // tallyEntry for eight entries at once: the weighted distances are formed in lanes and, for
  // an exact total, added to it one by one in the lanes' order, so the total is the same, else
  // added to the lanes' own sums; only the lanes whose centre changed move their shares.
  __attribute__((target("avx2"))) void tallyEights(Entry* const* e, __m256i chosen,
                                                   __m256 distances, double* total,
                                                   __m256d* lanes) {
    const __m256 weights = _mm256_set_ps(e[7]->weight, e[6]->weight, e[5]->weight, e[4]->weight,
                                         e[3]->weight, e[2]->weight, e[1]->weight, e[0]->weight);
    const __m256i clusters =
        _mm256_set_epi32(e[7]->cluster, e[6]->cluster, e[5]->cluster, e[4]->cluster, e[3]->cluster,
                         e[2]->cluster, e[1]->cluster, e[0]->cluster);
    const __m256d weighted[2] = {
        _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(weights)),
                      _mm256_cvtps_pd(_mm256_castps256_ps128(distances))),
        _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(weights, 1)),
                      _mm256_cvtps_pd(_mm256_extractf128_ps(distances, 1)))};
    if (!exactTotal) {
      lanes[0] = _mm256_add_pd(lanes[0], weighted[0]);
      lanes[1] = _mm256_add_pd(lanes[1], weighted[1]);
    } else {
      __m128d sum = _mm_set_sd(*total);
      for (const __m256d& four : weighted) {
        const __m128d low = _mm256_castpd256_pd128(four);
        const __m128d high = _mm256_extractf128_pd(four, 1);
        sum = _mm_add_sd(sum, low);
        sum = _mm_add_sd(sum, _mm_unpackhi_pd(low, low));
        sum = _mm_add_sd(sum, high);
        sum = _mm_add_sd(sum, _mm_unpackhi_pd(high, high));
      }
      *total = _mm_cvtsd_f64(sum);
    }
    unsigned changed = ~static_cast<unsigned>(_mm256_movemask_ps(
                           _mm256_castsi256_ps(_mm256_cmpeq_epi32(clusters, chosen)))) &
                       0xFFu;
    if (changed != 0) {
      int nearest[8];
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(nearest), chosen);
      for (; changed != 0; changed &= changed - 1)
        moveShare(*e[__builtin_ctz(changed)], nearest[__builtin_ctz(changed)]);
    }
  }
  const bool eightLanes = eightLanesAvailable();
#endif

  Entry* items = nullptr;
  Buffer<std::uint32_t> words;
  std::uint32_t* keys = nullptr;   // by order
  std::uint32_t* order = nullptr;  // the entries in the tree's order
  Buffer<Node> nodes;              // the root first
  std::size_t nodeCount = 0;
  Candidates keptAt[kDepth + 1];  // per depth, and all centres last
  bool tallies = false;           // the entries are in the tree's order, so a pass can tally them
  Tally<std::int64_t>* passTally = nullptr;  // the current pass's, or null
  // Per centre, the sums of the entries whose cluster it is, while the clusters are those of the
  // last pass with a tally.
  Run sums[kMaxColours];
  bool sumsFollowClusters = false;
  bool exactTotal = true;
};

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

// wholeColours: the entries are the exact histogram's, listed in the tree's order. Their passes
// first add the totals in any order, which frees the additions from waiting on each other; should
// that leave the pass the refinement ends at in doubt, it starts again with the totals in order.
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

unsigned char toByte(float value) {
  return static_cast<unsigned char>(std::min(255.0f, std::max(0.0f, value)) + 0.5f);
}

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

// ------------------------------------------------------------------------------------------
// Mapping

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

namespace {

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
  if (!QUANT_ALLOCATE(nearest, ColourTable::kSlots)) return Status::NoMemory;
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
  }
  return mapPixels(pixels, palette, paletteSize, dither, indices);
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
