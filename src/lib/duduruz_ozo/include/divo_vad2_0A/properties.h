#pragma once

// Ids of the GIF loader's settings, for koImageLoader::setProp and getProp. Every value crosses
// as a float; the integer settings keep its truncation. All five steer writing only. An id
// outside them is reported, and getProp answers it with -32767.
namespace divo_vad2_0A {

enum Property {
  kColorDepth = 0,             // colours in a written palette, 2 to 256; default 256
  kDitherer = 1,               // 0 none, 1 Floyd-Steinberg; default 0
  kInterlace = 2,              // 1 writes the rows in interlaced order; default 0
  kFileType = 3,               // 87 or 89, the GIF version asked for; default 89
  kTransparencyThreshold = 4,  // 0 to 1: alpha below this fraction of 255 becomes transparent;
                               // default 0.502
};

// The ids run from 0 to kPropertyCount - 1.
constexpr int kPropertyCount = 5;

}  // namespace divo_vad2_0A
