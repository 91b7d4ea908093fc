#pragma once

#include <vector>

namespace kogif {

enum class Command { None, Decode, Info, Encode, Sample, Help, Version };

// Write settings given to encode; each one is handed to the plug-in only when it was given, so
// the plug-in's own defaults apply otherwise. The texts are kept for messages.
struct EncodeSettings {
  const char* colorsText = nullptr;
  float colors = 0.0f;
  const char* thresholdText = nullptr;
  float threshold = 0.0f;
  bool dither = false;
  bool interlace = false;
  bool gif87 = false;
};

// Reads refuse images of more pixels than this before any pixel is read.
constexpr unsigned long long kDefaultMaxPixels = 1ULL << 28;

struct Options {
  Command command = Command::None;
  const char* input = nullptr;   // "-" for standard input
  const char* output = nullptr;  // "-" for standard output
  std::vector<const char*> infoFiles;
  const char* pluginPath = nullptr;
  bool quiet = false;
  bool verbose = false;
  bool json = false;
  unsigned long long maxPixels = kDefaultMaxPixels;
  bool allowShortData = false;  // read a GIF image whose data cannot fill it
  EncodeSettings encode;
};

// Fills options from the arguments. False after printing a usage error.
bool parseOptions(int argc, char** argv, Options* options);

}  // namespace kogif
