#pragma once

// A dithered mapping as plain data, for the wide twin of the dithered rows: the image, the
// palette, a cache of its own and the mapping's lookup. It holds no function a header defines, so
// that the twin's file, compiled for other instructions, shares no code with the others.

#include <cstddef>
#include <cstdint>

namespace vadu_quant {

// Colour caches: a colour's slot is (rgb * kSlotHash) >> shift, and a slot holds the colour's
// nearest palette index in its kSlotIndexBits lowest bits.
constexpr std::uint32_t kSlotHash = 0x9E3779B1u;
constexpr int kSlotIndexBits = 8;

// Rows run left to right, each kDitherLag pixels behind the one above: the error a pixel takes
// from the row above is final once that row's pixel two to the right has passed on its own, so a
// lag of 2 or more gives the bytes of rows taken one after another. A lag of 3 leaves a row a
// whole pixel's time before it reads what the row above passed on.
constexpr std::ptrdiff_t kDitherLag = 3;

// The wide twin's rows at once; the error that the last of them passes to the row below waits in
// carry, kChannels rows of width + 2 * kCarryMargin floats, the first row's pixel 0 at
// kCarryMargin.
constexpr int kWideDitherRows = 32;
constexpr std::size_t kCarryMargin = kDitherLag * (kWideDitherRows + 2);
// A band's steps start before its first pixel, so that the first row takes what the row above
// passes on to its first pixels; each lane's pixel of each step waits in lanePixels,
// (width + kStepsBefore + kDitherLag * (kWideDitherRows - 1)) * kWideDitherRows words.
constexpr std::ptrdiff_t kStepsBefore = kDitherLag + 1;

// Floyd-Steinberg weights: ahead 7/16; on the next row behind 3/16, below 5/16, ahead 1/16.
constexpr float kAhead = 7.0f / 16, kBehindBelow = 3.0f / 16, kBelow = 5.0f / 16,
                kAheadBelow = 1.0f / 16;
// Full diffusion lets error pile up where the palette cannot follow the image (colours outside
// the palette's hull, dark photographs with dense palettes) and pays for it in noise; passing on
// 13/16 of it gives up far less PSNR against the plain mapping, and a ramp between sparse
// colours still keeps its local means.
constexpr float kDiffused = 13.0f / 16;

constexpr std::uint64_t kEmptySlot = ~std::uint64_t{0};  // a high word no colour has

struct DitherJob {
  const unsigned char* pixels;
  int width;
  int height;
  int components;
  unsigned char* out;  // an index a pixel, and its alpha after it where the pixels have alpha
  const std::uint32_t* paletteRgb;  // packed RGB a colour, red highest, kMaxColours of them
  int colours;                      // in the palette
  // The twin's cache, 2^(32 - slotShift) slots: a colour in the high word, and in the low its
  // nearest palette colour's packed RGB above that colour's index; kEmptySlot where none is.
  std::uint64_t* slots;
  int slotShift;
  // The index of the colour's nearest palette colour, for one the slots do not hold.
  unsigned char (*lookUp)(void* lookup, std::uint32_t rgb);
  void* lookup;
  float* carry;               // zeroed
  std::uint32_t* lanePixels;  // zeroed
  unsigned char* spareRow;    // a row of indices for rows past the last
};

}  // namespace vadu_quant
