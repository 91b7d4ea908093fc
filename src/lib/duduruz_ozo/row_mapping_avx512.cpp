// The wide twin of the row mapping, 64 pixels to a step. This file alone is compiled for
// AVX-512 F, BW and VBMI; its code runs only once the CPU has been asked, so it calls nothing
// that another file might also compile, inline functions of headers included: the linker could
// keep this file's copy for all.
//
// A colour map of 256 bytes is four 64-byte lanes. A two-lane byte permute looks 64 indices up
// in two lanes at once by their low seven bits, so two permutes and a blend on bit 7 look them
// up in the whole map. The three (or four) components of 64 pixels are then interleaved into
// the pixels' bytes by permutes again, one output lane at a time.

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

template <int components>
DUDURUZ_ALWAYS_INLINE void mapRowWide(const RowMapping::Planes& planes,
                                      const unsigned char* indices, std::size_t width,
                                      unsigned char* out) {
  const Map red = loadMap(planes.red);
  const Map green = loadMap(planes.green);
  const Map blue = loadMap(planes.blue);
  const Interleave<components>& interleave = kInterleave<components>;
  const Parts<components> parts = loadParts(interleave);
  const __m512i transparent = _mm512_set1_epi8(static_cast<char>(planes.transidx));
  for (std::size_t j = 0; j < width; j += kLane) {
    const std::size_t n = width - j < static_cast<std::size_t>(kLane) ? width - j : kLane;
    const __m512i i = _mm512_maskz_loadu_epi8(firstLanes(n), indices + j);
    const __mmask64 upper = _mm512_movepi8_mask(i);
    Components c{lookUp(red, i, upper), lookUp(green, i, upper), lookUp(blue, i, upper), {}};
    if constexpr (components == kRgbaBytes) {
      c.alpha = _mm512_movm_epi8(_mm512_cmpneq_epi8_mask(i, transparent));
    }
    storeParts<components>(n, out + j * components, [&](int p) {
      return interleavePart<components>(c, parts.pixel[p], interleave.upper[p]);
    });
  }
}

}  // namespace

DUDURUZ_READ_PATH void mapRowToRGBWide(const RowMapping::Planes& planes,
                                       const unsigned char* indices, std::size_t width,
                                       unsigned char* out) {
  mapRowWide<kRgbBytes>(planes, indices, width, out);
}

DUDURUZ_READ_PATH void mapRowToRGBAWide(const RowMapping::Planes& planes,
                                        const unsigned char* indices, std::size_t width,
                                        unsigned char* out) {
  mapRowWide<kRgbaBytes>(planes, indices, width, out);
}

bool wideRowTwinBuilt() {
  return true;
}

}  // namespace duduruz_ozo

#else

namespace duduruz_ozo {

void mapRowToRGBWide(const RowMapping::Planes&, const unsigned char*, std::size_t, unsigned char*) {
}
void mapRowToRGBAWide(const RowMapping::Planes&, const unsigned char*, std::size_t,
                      unsigned char*) {}

bool wideRowTwinBuilt() {
  return false;
}

}  // namespace duduruz_ozo

#endif
