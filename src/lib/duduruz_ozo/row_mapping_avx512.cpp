// The wide twins of the row mapping, 64 pixels to a step, and of the colour maps' gamma
// correction, 64 colour table entries to a step. This file alone is compiled for
// AVX-512 F, BW and VBMI; its code runs only once the CPU has been asked, so it calls nothing
// that another file might also compile, inline functions of headers included: the linker could
// keep this file's copy for all.
//
// A colour map of 256 bytes is four 64-byte lanes. A two-lane byte permute looks 64 indices up
// in two lanes at once by their low seven bits, so two permutes and a blend on bit 7 look them
// up in the whole map. The three (or four) components of 64 pixels are then interleaved into
// the pixels' bytes by permutes again, one output lane at a time. The gamma correction takes
// the other way: a component of 64 entries out of their 192 bytes by permutes, then through the
// gamma curve as through a map.

#include "row_mapping.h"

#include "attributes.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VBMI__)
#include <immintrin.h>

#include <cstdint>

namespace duduruz_ozo {

namespace {

constexpr int kLane = 64;
constexpr int kSecondLane = 64;  // index bit that takes a permute's byte from its second lane

// For the `components` bytes of 64 pixels, kLane bytes at a time: the pixel of each byte,
// with kSecondLane set for the odd components (green, alpha), which a permute of two component
// lanes takes from its second; and the bytes of the components past the first two.
template <int components>
struct Interleave {
  unsigned char pixel[components][kLane];
  std::uint64_t upper[components];
};

template <int components>
constexpr Interleave<components> makeInterleave() {
  Interleave<components> t{};
  for (int part = 0; part < components; ++part) {
    for (int k = 0; k < kLane; ++k) {
      const int byte = part * kLane + k;
      const int component = byte % components;
      t.pixel[part][k] =
          static_cast<unsigned char>(byte / components | (component % 2 == 1 ? kSecondLane : 0));
      if (component >= 2) t.upper[part] |= std::uint64_t{1} << k;
    }
  }
  return t;
}

template <int components>
constexpr Interleave<components> kInterleave = makeInterleave<components>();

struct Map {
  __m512i lane[4];
};

Map loadMap(const unsigned char* map) {
  return {{_mm512_loadu_si512(map), _mm512_loadu_si512(map + kLane),
           _mm512_loadu_si512(map + 2 * kLane), _mm512_loadu_si512(map + 3 * kLane)}};
}

// The map's byte for each index; upperHalf holds the indices of 128 and more.
__m512i lookUp(const Map& map, __m512i indices, __mmask64 upperHalf) {
  const __m512i low = _mm512_permutex2var_epi8(map.lane[0], indices, map.lane[1]);
  const __m512i high = _mm512_permutex2var_epi8(map.lane[2], indices, map.lane[3]);
  return _mm512_mask_blend_epi8(upperHalf, low, high);
}

// The first n of 64 lanes.
__mmask64 firstLanes(std::size_t n) {
  return n >= kLane ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}

template <int components>
struct Parts {
  __m512i pixel[components];
};

template <int components>
Parts<components> loadParts(const Interleave<components>& t) {
  Parts<components> parts;
  for (int part = 0; part < components; ++part)
    parts.pixel[part] = _mm512_loadu_si512(t.pixel[part]);
  return parts;
}

// The bytes of n pixels, kLane to a part, to `to`; a part past the row is not stored.
template <int components, typename Part>
void storeParts(std::size_t n, unsigned char* to, Part part) {
  std::size_t left = n * components;
  for (int p = 0; p < components; ++p, to += kLane) {
    if (left >= static_cast<std::size_t>(kLane)) {
      _mm512_storeu_si512(to, part(p));
      left -= kLane;
    } else if (left != 0) {
      _mm512_mask_storeu_epi8(to, firstLanes(left), part(p));
      left = 0;
    }
  }
}

// The components of 64 pixels, one lane each; alpha only with a transparency index.
struct Components {
  __m512i red;
  __m512i green;
  __m512i blue;
  __m512i alpha;
};

// One part of the pixels' bytes: red and green by one permute, then blue (and alpha) over the
// bytes in upper.
template <int components>
__m512i interleavePart(const Components& c, __m512i pixel, __mmask64 upper) {
  const __m512i rg = _mm512_permutex2var_epi8(c.red, pixel, c.green);
  if constexpr (components == kRgbBytes) {
    return _mm512_mask_permutexvar_epi8(rg, upper, pixel, c.blue);
  } else {
    return _mm512_mask_blend_epi8(upper, rg, _mm512_permutex2var_epi8(c.blue, pixel, c.alpha));
  }
}

// The maps and interleaving are loaded once for all the rows: in a narrow image they are as much
// work as a row.
template <int components>
DUDURUZ_ALWAYS_INLINE void mapRowsWide(const RowMapping::Planes& planes,
                                       const unsigned char* indices, std::size_t width,
                                       std::size_t rows, unsigned char* out,
                                       std::ptrdiff_t outStride) {
  const Map red = loadMap(planes.red);
  const Map green = loadMap(planes.green);
  const Map blue = loadMap(planes.blue);
  const Interleave<components>& interleave = kInterleave<components>;
  const Parts<components> parts = loadParts(interleave);
  const __m512i transparent = _mm512_set1_epi8(static_cast<char>(planes.transidx));
  for (std::size_t row = 0; row < rows; ++row) {
    const unsigned char* const from = indices + row * width;
    unsigned char* const to = out + static_cast<std::ptrdiff_t>(row) * outStride;
    for (std::size_t j = 0; j < width; j += kLane) {
      const std::size_t n = width - j < static_cast<std::size_t>(kLane) ? width - j : kLane;
      const __m512i i = _mm512_maskz_loadu_epi8(firstLanes(n), from + j);
      const __mmask64 upper = _mm512_movepi8_mask(i);
      Components c{lookUp(red, i, upper), lookUp(green, i, upper), lookUp(blue, i, upper), {}};
      if constexpr (components == kRgbaBytes) {
        c.alpha = _mm512_movm_epi8(_mm512_cmpneq_epi8_mask(i, transparent));
      }
      storeParts<components>(n, to + j * components, [&](int p) {
        return interleavePart<components>(c, parts.pixel[p], interleave.upper[p]);
      });
    }
  }
}

// For each component, the byte of the 64 entries' 192 bytes that holds it: the two-lane
// permute takes it from the first two input lanes by the low seven bits, the one-lane permute
// from the third by the low six; and the entries whose byte lies in the third.
struct Deinterleave {
  unsigned char byte[kRgbBytes][kLane];
  std::uint64_t third[kRgbBytes];
};

constexpr Deinterleave makeDeinterleave() {
  Deinterleave t{};
  for (int component = 0; component < kRgbBytes; ++component) {
    for (int k = 0; k < kLane; ++k) {
      const int byte = k * kRgbBytes + component;
      t.byte[component][k] = static_cast<unsigned char>(byte % (2 * kLane));
      if (byte >= 2 * kLane) t.third[component] |= std::uint64_t{1} << k;
    }
  }
  return t;
}

constexpr Deinterleave kDeinterleave = makeDeinterleave();

// The byte at every even place of two lanes: the low bytes of 64 16-bit values (little-endian).
struct LowBytes {
  unsigned char byte[kLane];
};

constexpr LowBytes makeLowBytes() {
  LowBytes t{};
  for (int k = 0; k < kLane; ++k) t.byte[k] = static_cast<unsigned char>(2 * k % (2 * kLane));
  return t;
}

constexpr LowBytes kLowBytes = makeLowBytes();

// The low byte of each of the curve's 256 entries, as a map.
Map gammaMap(const short* gamtab) {
  constexpr int kHalf = kLane / 2;
  const __m512i low = _mm512_loadu_si512(kLowBytes.byte);
  Map map;
  for (int l = 0; l < 4; ++l) {
    map.lane[l] = _mm512_permutex2var_epi8(_mm512_loadu_si512(gamtab + l * kLane), low,
                                           _mm512_loadu_si512(gamtab + l * kLane + kHalf));
  }
  return map;
}

// One component of 64 entries, from their bytes in three lanes, through the curve.
__m512i correctComponent(const Map& gamma, const __m512i (&bytes)[kRgbBytes], int component) {
  const __m512i at = _mm512_loadu_si512(kDeinterleave.byte[component]);
  const __m512i first = _mm512_permutex2var_epi8(bytes[0], at, bytes[1]);
  const __m512i values =
      _mm512_mask_permutexvar_epi8(first, kDeinterleave.third[component], at, bytes[2]);
  return lookUp(gamma, values, _mm512_movepi8_mask(values));
}

}  // namespace

DUDURUZ_READ_PATH void mapRowsToRGBWide(const RowMapping::Planes& planes,
                                        const unsigned char* indices, std::size_t width,
                                        std::size_t rows, unsigned char* out,
                                        std::ptrdiff_t outStride) {
  mapRowsWide<kRgbBytes>(planes, indices, width, rows, out, outStride);
}

DUDURUZ_READ_PATH void mapRowsToRGBAWide(const RowMapping::Planes& planes,
                                         const unsigned char* indices, std::size_t width,
                                         std::size_t rows, unsigned char* out,
                                         std::ptrdiff_t outStride) {
  mapRowsWide<kRgbaBytes>(planes, indices, width, rows, out, outStride);
}

DUDURUZ_READ_PATH void correctColorsWide(const short* gamtab, const unsigned char (*colors)[3],
                                         int count, unsigned char* red, unsigned char* green,
                                         unsigned char* blue) {
  const Map gamma = gammaMap(gamtab);
  unsigned char* const maps[kRgbBytes] = {red, green, blue};
  for (int i = 0; i < count; i += kLane) {
    const auto entries = static_cast<std::size_t>(count - i < kLane ? count - i : kLane);
    const auto* from = colors[i];
    __m512i bytes[kRgbBytes];
    std::size_t left = entries * kRgbBytes;
    for (int l = 0; l < kRgbBytes; ++l) {
      bytes[l] = _mm512_maskz_loadu_epi8(firstLanes(left), from + l * kLane);
      left = left > static_cast<std::size_t>(kLane) ? left - kLane : 0;
    }
    for (int component = 0; component < kRgbBytes; ++component) {
      _mm512_mask_storeu_epi8(maps[component] + i, firstLanes(entries),
                              correctComponent(gamma, bytes, component));
    }
  }
}

bool wideRowTwinBuilt() {
  return true;
}

}  // namespace duduruz_ozo

#else

namespace duduruz_ozo {

void mapRowsToRGBWide(const RowMapping::Planes&, const unsigned char*, std::size_t, std::size_t,
                      unsigned char*, std::ptrdiff_t) {}
void mapRowsToRGBAWide(const RowMapping::Planes&, const unsigned char*, std::size_t, std::size_t,
                       unsigned char*, std::ptrdiff_t) {}

void correctColorsWide(const short*, const unsigned char (*)[3], int, unsigned char*,
                       unsigned char*, unsigned char*) {}

bool wideRowTwinBuilt() {
  return false;
}

}  // namespace duduruz_ozo

#endif
