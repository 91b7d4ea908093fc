#pragma once

#include "vadu_export.h"

class koImageBase;
class koColorPalette;

// The colour quantiser: turns an 8-bit grey, grey and alpha, RGB or RGBA image into an index
// image and its palette.
class VADU_API koImageProcessor {
 public:
  enum Property { PaletteSize = 1, Ditherer = 2 };
  enum { NoDither = 0, FloydSteinberg = 1 };

  koImageProcessor();
  ~koImageProcessor();
  koImageProcessor(const koImageProcessor&) = delete;
  koImageProcessor& operator=(const koImageProcessor&) = delete;

  // PaletteSize: 1 to 256 colours (default 256); Ditherer: NoDither or FloydSteinberg (default
  // NoDither). Other ids and values out of range are ignored.
  void setProp(int id, float value);
  float getProp(int id) const;

  // A new index image (one component, or two with the pixel's alpha after the index when the
  // input has alpha) that the caller deletes; the palette then holds exactly the palette size of
  // colours (padded with black when the image has fewer). Pixels whose alpha is 0 take no part in
  // choosing the palette. Null when the input is not supported or there is no memory. The same
  // input and settings give the same output.
  koImageBase* convert(const koImageBase* image, koColorPalette* palette);

 private:
  int paletteSize;
  int ditherer;
};
