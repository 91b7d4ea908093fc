#pragma once

// What the quantiser's stages share: host-allocated buffers, pixel access, colour keys and the
// histogram's entries. Private to the host library.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "koAllocRef.h"
#include "quantizer.h"

namespace vadu_quant {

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

  void swap(Buffer& other) {
    T* mine = items;
    items = other.items;
    other.items = mine;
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

inline std::uint32_t packRgb(unsigned red, unsigned green, unsigned blue) {
  return (red << 16) | (green << 8) | blue;
}

inline unsigned channelOf(std::uint32_t rgb, int channel) {
  return (rgb >> (16 - 8 * channel)) & 0xFF;
}

// Grey pixels stand for the RGB colour with three equal parts.
inline std::uint32_t pixelColour(const unsigned char* pixel, int components) {
  if (components < 3) return packRgb(pixel[0], pixel[0], pixel[0]);
  return packRgb(pixel[0], pixel[1], pixel[2]);
}

inline unsigned char pixelAlpha(const unsigned char* pixel, int components) {
  return hasAlpha(components) ? pixel[components - 1] : 255;
}

inline std::size_t pixelCount(const PixelView& pixels) {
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

inline constexpr Interleaving kInterleaving = makeInterleaving();

inline std::uint32_t interleave(unsigned red, unsigned green, unsigned blue) {
  return (kInterleaving.spread[red] << 2) | (kInterleaving.spread[green] << 1) |
         kInterleaving.spread[blue];
}

// The packed RGB colour of a key.
inline std::uint32_t colourOfKey(std::uint32_t key) {
  return kInterleaving.gathered[0][key & 0xFF] | kInterleaving.gathered[1][(key >> 8) & 0xFF] |
         kInterleaving.gathered[2][(key >> 16) & 0xFF];
}

// A colour of the histogram and the number of pixels it stands for.
struct Entry {
  float colour[kChannels];
  float weight;
  int cluster;  // the palette colour it went to last
};

// Bins of a channel for box cutting and the tree's keys: a whole value is its own bin.
constexpr int kBins = 256;

inline int binOf(float value) {
  return std::min(kBins - 1, std::max(0, static_cast<int>(value)));
}

// A channel value rounded to a byte, within its range.
inline unsigned char toByte(float value) {
  return static_cast<unsigned char>(std::min(255.0f, std::max(0.0f, value)) + 0.5f);
}

}  // namespace vadu_quant
