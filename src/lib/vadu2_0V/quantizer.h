#pragma once

// The colour quantiser's core over raw pixel buffers, private to the host library: it knows no
// host image or palette; the image processor drives it.

#include <cstddef>

namespace vadu_quant {

constexpr int kMaxColours = 256;

struct Rgb {
  unsigned char red;
  unsigned char green;
  unsigned char blue;
};

// Pixels as the quantiser reads them: height rows of width pixels, each of `components` bytes
// side by side (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA), rows back to back without padding.
struct PixelView {
  const unsigned char* data;
  int width;
  int height;
  int components;
};

enum class Status { Ok, NoMemory };

constexpr bool hasAlpha(int components) {
  return components == 2 || components == 4;
}

// Writes, for every pixel in memory order, the index of its palette colour, followed by the
// pixel's alpha byte when the pixels have alpha. Without dithering each pixel takes its nearest
// colour; with it, Floyd-Steinberg error diffusion, row after row and each left to right, as
// the pixels lie in memory. A pixel whose colour is in the palette and which receives no error
// keeps that colour exactly.
Status mapPixels(const PixelView& pixels, const Rgb* palette, int count, bool dither,
                 unsigned char* indices);

// Chooses at most paletteSize (1 to 256) colours for the pixels whose alpha is not 0, pads the
// palette with black to paletteSize colours, and maps the pixels to it as mapPixels does. An
// image with at most paletteSize distinct such colours gets exactly those colours. One step, so
// that the plain mapping can use the colours the choice collected.
Status quantise(const PixelView& pixels, int paletteSize, bool dither, Rgb* palette,
                unsigned char* indices);

}  // namespace vadu_quant
