#pragma once

class koImageBase;

namespace kogif {

class Reason;

// Reads a PNG file into the image: grey, grey and alpha, RGB or RGBA with 8-bit components
// (palettes and transparency chunks expanded, 16-bit samples cut to their high byte), the bottom
// row first as host images keep it. False with the reason when the file cannot be read.
bool readPng(const char* path, koImageBase* image, Reason* reason);

// Writes a grey or RGB host image, with or without alpha, as an 8-bit PNG, top row first.
bool writePng(const char* path, const koImageBase& image, Reason* reason);

// Writes the same images as a PAM file (P7, MAXVAL 255), top row first.
bool writePam(const char* path, const koImageBase& image, Reason* reason);

}  // namespace kogif
