#pragma once

#include <cstdio>

class koImageBase;

namespace kogif {

class Reason;

// Reads a PNG file ("-" for standard input) into the image: grey, grey and alpha, RGB or RGBA
// with 8-bit components (palettes and transparency chunks expanded, 16-bit samples rounded to 8
// bits, a gAMA other than sRGB's converted to it), the bottom row first as host images keep it.
// An image of more than maxPixels pixels is refused from its header, chunks the read does not
// use are skipped unread, and the read stops after the image's rows. False with the reason when
// the file cannot be read.
bool readPng(const char* path, unsigned long long maxPixels, koImageBase* image, Reason* reason);

// Whether a PNG can hold the image: PNG has no image of width or height 0.
bool pngCanHold(const koImageBase& image);

// What a PNG says its samples are: sRGB's, or the output of a read, which has put sRGB samples
// through the curve v^1.5 (gAMA 1.5 / 2.2, no sRGB chunk).
enum class PngColours { Srgb, ReadCurve };

// Writes a grey or RGB host image, with or without alpha, as an 8-bit PNG, top row first; an
// image of at most 256 colours (alpha included) as an indexed PNG.
bool writePng(std::FILE* file, const koImageBase& image, PngColours colours, Reason* reason);

// Writes the same images as a PAM file (P7, MAXVAL 255), top row first; an image of width or
// height 0 as a header alone.
bool writePam(std::FILE* file, const koImageBase& image, Reason* reason);

}  // namespace kogif
