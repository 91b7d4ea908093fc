#pragma once

// Colour indices to result pixels, a row at a time: every index through the gamma-corrected
// colour maps to red, green, blue and, with a transparency index, alpha (0 for that index, 255
// for every other), the pixel's bytes side by side.
//
// A row is mapped by one of two twins that give the same bytes: the plain one, for every CPU,
// and one in 64-byte lanes (row_mapping_avx512.cpp) that looks a whole colour map up with byte
// permutes, for CPUs with AVX-512 VBMI; the colour maps' gamma correction (the loader's
// initcolors) has such a twin too. The wide twins are chosen once per process, when the CPU has
// their instructions and DUDURUZ_ROWS_AVX512 is not 0.

#include <cstddef>

namespace duduruz_ozo {

constexpr int kMappedColors = 256;
constexpr int kRgbBytes = 3;
constexpr int kRgbaBytes = 4;

// The result pixel of every colour index as the plain twin looks it up, in memory order; the
// fourth byte is 0 without a transparency index.
using PixelTable = unsigned char[kMappedColors][kRgbaBytes];

// The first `colors` entries of the table, from the colour maps and the transparency index (-1
// for none, else 0 to 255).
void buildPixelTable(const unsigned char* red, const unsigned char* green,
                     const unsigned char* blue, int transidx, int colors, PixelTable table);

enum class RowTwin { kPlain, kWide };

// The twin chosen for this process.
RowTwin chosenRowTwin();
// Whether the wide twin is built and this CPU runs it, whatever the setting.
bool wideRowTwinRuns();

// The mapping of one image: its colour maps and transparency index, taken when it is made, and
// the twin that maps its rows.
class RowMapping {
 public:
  // Indices from 0 to colors - 1 are mapped; a row holds no other. The wide twin maps the rows
  // only where it runs.
  RowMapping(const unsigned char* red, const unsigned char* green, const unsigned char* blue,
             int transidx, int colors, RowTwin twin = chosenRowTwin());

  // width pixels to out: 3 bytes each, or 4 with a transparency index. Nothing is written past
  // the row's last pixel.
  void mapRow(const unsigned char* indices, std::size_t width, unsigned char* out) const {
    mapRows(indices, width, 1, out, 0);
  }
  // rows rows of width indices each, one after another, to out, out + outStride, and so on.
  void mapRows(const unsigned char* indices, std::size_t width, std::size_t rows,
               unsigned char* out, std::ptrdiff_t outStride) const;
  std::size_t pixelBytes() const { return withAlpha ? kRgbaBytes : kRgbBytes; }

  // The wide twin's view: the three colour maps whole, and the transparency index.
  struct Planes {
    alignas(64) unsigned char red[kMappedColors];
    alignas(64) unsigned char green[kMappedColors];
    alignas(64) unsigned char blue[kMappedColors];
    int transidx;
  };

 private:
  bool wide;
  bool withAlpha;
  union {
    PixelTable table;
    Planes planes;
  };
};

// The wide twin's rows, in row_mapping_avx512.cpp, as RowMapping::mapRows; callable only where
// wideRowTwinRuns().
void mapRowsToRGBWide(const RowMapping::Planes& planes, const unsigned char* indices,
                      std::size_t width, std::size_t rows, unsigned char* out,
                      std::ptrdiff_t outStride);
void mapRowsToRGBAWide(const RowMapping::Planes& planes, const unsigned char* indices,
                       std::size_t width, std::size_t rows, unsigned char* out,
                       std::ptrdiff_t outStride);
// The colour maps' first `count` entries (0 to 256), each component of each colour table entry
// through the gamma curve, whose low byte is taken: the wide twin of the loader's initcolors,
// callable only where wideRowTwinRuns().
void correctColorsWide(const short* gamtab, const unsigned char (*colors)[3], int count,
                       unsigned char* red, unsigned char* green, unsigned char* blue);
// Whether the wide twins were compiled in.
bool wideRowTwinBuilt();

}  // namespace duduruz_ozo
