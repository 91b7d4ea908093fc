#pragma once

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

struct Options {
  Command command = Command::None;
  const char* input = nullptr;
  const char* output = nullptr;
  const char* pluginPath = nullptr;
  int minLevel = 0;  // host message level to set; 0 keeps the host's default
  EncodeSettings encode;
};

// Fills options from the arguments. False after printing a usage error.
bool parseOptions(int argc, char** argv, Options* options);

}  // namespace kogif
