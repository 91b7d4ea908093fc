#pragma once

#include <cstddef>
#include <string>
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

// A name pattern for numbered files: the text around one printf-style decimal conversion
// ("out-%03d.png"), "%%" standing for a percent sign.
struct NamePattern {
  std::string before;
  std::string after;
  int width = 0;
  bool zeroPadded = false;

  // Fills the pattern; false when the text has no conversion, more than one, or another kind.
  bool parse(const char* text);
  std::string name(std::size_t number) const;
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
  bool colorTables = false;             // info lists the entries of the colour tables
  unsigned long long frame = 0;         // decode composes this frame; 0 for the plug-in's result
  const char* framesPattern = nullptr;  // decode writes every frame under these names
  NamePattern frames;
  unsigned long long maxPixels = kDefaultMaxPixels;
  bool allowShortData = false;  // read a GIF image whose data cannot fill it
  EncodeSettings encode;
};

// Fills options from the arguments. False after printing a usage error.
bool parseOptions(int argc, char** argv, Options* options);

}  // namespace kogif
