#include "row_mapping.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

#include "attributes.h"

namespace duduruz_ozo {

namespace {

constexpr unsigned char kOpaque = 255;
constexpr unsigned char kTransparent = 0;

// Eight pixels, each its table entry stored whole over the start of the next pixel's place, whose
// own store comes after it; the indices come as one word (little-endian).
template <std::size_t... k>
DUDURUZ_ALWAYS_INLINE void putEightRGB(std::uint64_t indices, const PixelTable table,
                                       unsigned char* to, std::index_sequence<k...>) {
  (std::memcpy(to + k * kRgbBytes, table[(indices >> (8 * k)) & 0xFF], kRgbaBytes), ...);
}

// A store a pixel, four bytes each, so that a pixel takes one load and one store; the row's last
// pixel takes its three bytes alone, so that nothing lands past the row.
DUDURUZ_READ_PATH void mapRowToRGB(const PixelTable table, const unsigned char* indices,
                                   std::size_t width, unsigned char* out) {
  if (width == 0) return;
  constexpr std::size_t kStep = 8;
  const std::size_t last = width - 1;
  std::size_t j = 0;
  for (; j + kStep <= last; j += kStep) {
    std::uint64_t eight = 0;
    std::memcpy(&eight, indices + j, sizeof eight);
    putEightRGB(eight, table, out + j * kRgbBytes, std::make_index_sequence<kStep>());
  }
  for (; j < last; ++j) std::memcpy(out + j * kRgbBytes, table[indices[j]], kRgbaBytes);
  std::memcpy(out + last * kRgbBytes, table[indices[last]], kRgbBytes);
}

// Two pixels, each its whole table entry, to one 8-byte store.
DUDURUZ_READ_PATH void mapRowToRGBA(const PixelTable table, const unsigned char* indices,
                                    std::size_t width, unsigned char* out) {
  std::size_t j = 0;
  for (; j + 2 <= width; j += 2) {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::memcpy(&first, table[indices[j]], sizeof first);
    std::memcpy(&second, table[indices[j + 1]], sizeof second);
    const std::uint64_t pair = first | static_cast<std::uint64_t>(second) << 32;
    std::memcpy(out + j * kRgbaBytes, &pair, sizeof pair);
  }
  if (j != width) std::memcpy(out + j * kRgbaBytes, table[indices[j]], kRgbaBytes);
}

// DUDURUZ_ROWS_AVX512=0 keeps a process to the plain twin, as on a CPU without AVX-512, so that
// one machine can test both.
bool wideTwinAllowed() {
  const char* setting = std::getenv("DUDURUZ_ROWS_AVX512");
  return setting == nullptr || std::strcmp(setting, "0") != 0;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The CPU's word on AVX-512 F, BW and VBMI, and the system's on keeping the 512-bit registers
// and mask registers (XCR0 bits 1, 2, 5, 6 and 7) across a switch of threads.
bool cpuRunsWideTwin() {
  constexpr unsigned kOsSavesRegisters = 1u << 27;  // leaf 1, ecx: OSXSAVE
  constexpr unsigned kAvx512F = 1u << 16;           // leaf 7, ebx
  constexpr unsigned kAvx512BW = 1u << 30;          // leaf 7, ebx
  constexpr unsigned kAvx512Vbmi = 1u << 1;         // leaf 7, ecx
  constexpr unsigned kWideState = 0xE6;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & kOsSavesRegisters) == 0) return false;
  unsigned low = 0;
  unsigned high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  if ((low & kWideState) != kWideState) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & kAvx512F) != 0 && (b & kAvx512BW) != 0 && (c & kAvx512Vbmi) != 0;
}
#else
bool cpuRunsWideTwin() {
  return false;
}
#endif

}  // namespace

// The entries put together as one word (its bytes in memory order, little-endian) and stored
// whole.
DUDURUZ_READ_PATH void buildPixelTable(const unsigned char* red, const unsigned char* green,
                                       const unsigned char* blue, int transidx, int colors,
                                       PixelTable table) {
  // Without transparency the fourth byte is no part of a pixel.
  const std::uint32_t alpha = transidx < 0 ? 0 : std::uint32_t{kOpaque} << 24;
  for (int c = 0; c < colors; ++c) {
    const std::uint32_t pixel = red[c] | static_cast<std::uint32_t>(green[c]) << 8 |
                                static_cast<std::uint32_t>(blue[c]) << 16 | alpha;
    std::memcpy(table[c], &pixel, sizeof pixel);
  }
  if (transidx >= 0 && transidx < colors) table[transidx][3] = kTransparent;
}

// Asked once: the CPU's answer does not change, and asking costs a trip to the hypervisor on a
// virtual machine.
bool wideRowTwinRuns() {
  static const bool runs = wideRowTwinBuilt() && cpuRunsWideTwin();
  return runs;
}

RowTwin chosenRowTwin() {
  static const RowTwin twin =
      wideTwinAllowed() && wideRowTwinRuns() ? RowTwin::kWide : RowTwin::kPlain;
  return twin;
}

DUDURUZ_READ_PATH RowMapping::RowMapping(const unsigned char* red, const unsigned char* green,
                                         const unsigned char* blue, int transidx, int colors,
                                         RowTwin twin)
    : wide(twin == RowTwin::kWide && wideRowTwinRuns()), withAlpha(transidx >= 0) {
  if (!wide) {
    buildPixelTable(red, green, blue, transidx, colors, table);
    return;
  }
  std::memcpy(planes.red, red, kMappedColors);
  std::memcpy(planes.green, green, kMappedColors);
  std::memcpy(planes.blue, blue, kMappedColors);
  planes.transidx = transidx;
}

DUDURUZ_READ_PATH void RowMapping::mapRows(const unsigned char* indices, std::size_t width,
                                           std::size_t rows, unsigned char* out,
                                           std::ptrdiff_t outStride) const {
  if (wide) {
    if (withAlpha) {
      mapRowsToRGBAWide(planes, indices, width, rows, out, outStride);
    } else {
      mapRowsToRGBWide(planes, indices, width, rows, out, outStride);
    }
    return;
  }
  for (std::size_t row = 0; row < rows; ++row) {
    const unsigned char* const from = indices + row * width;
    unsigned char* const to = out + static_cast<std::ptrdiff_t>(row) * outStride;
    if (withAlpha) {
      mapRowToRGBA(table, from, width, to);
    } else {
      mapRowToRGB(table, from, width, to);
    }
  }
}

}  // namespace duduruz_ozo
