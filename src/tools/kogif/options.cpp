#include "options.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "koNotify.h"
#include "report.h"

namespace kogif {

namespace {

constexpr int kMaxPositionals = 3;  // the command word and up to two file names

struct CommandForm {
  const char* name;
  Command command;
  int files;          // file names after the command word
  const char* usage;  // for the message when the count is wrong
};

constexpr CommandForm kCommands[] = {
    {"decode", Command::Decode, 2, "decode IN.gif OUT.png|OUT.pam"},
    {"info", Command::Info, 1, "info IN.gif"},
    {"encode", Command::Encode, 2, "encode IN.png OUT.gif [options]"},
    {"sample", Command::Sample, 1, "sample OUT.png"},
};

const CommandForm* findCommand(const char* name) {
  for (const CommandForm& form : kCommands) {
    if (std::strcmp(form.name, name) == 0) return &form;
  }
  return nullptr;
}

// A finite number that fills the whole text.
bool parseNumber(const char* text, float* value) {
  if (*text == '\0') return false;
  char* end = nullptr;
  double parsed = std::strtod(text, &end);
  if (*end != '\0' || !std::isfinite(parsed)) return false;
  *value = static_cast<float>(parsed);
  return true;
}

// Copies the option's name ("--colors" of "--colors=16") and gives the text after '=', or null.
const char* splitOption(const char* arg, char* name, std::size_t size) {
  const char* equals = std::strchr(arg, '=');
  std::size_t length =
      equals != nullptr ? static_cast<std::size_t>(equals - arg) : std::strlen(arg);
  if (length >= size) length = size - 1;
  std::memcpy(name, arg, length);
  name[length] = '\0';
  return equals != nullptr ? equals + 1 : nullptr;
}

// Walks the arguments; options may stand before or after the command and its files.
class Parser {
 public:
  Parser(int argc, char** argv, Options* options) : count(argc), args(argv), out(options) {}

  bool run();

 private:
  bool takeOption(int* index);
  // The value of an option that needs one: after '=' in the same argument, else the next one.
  bool takeValue(const char* name, const char* inlineValue, int* index, const char** value);
  bool takeNumber(const char* name, const char* inlineValue, int* index, const char** text,
                  float* value);
  void noteEncodeOption(const char* name) {
    if (encodeOption == nullptr) encodeOption = name;
  }
  bool assignCommand();
  bool checkEncodeOnlyOptions() const;

  int count;
  char** args;
  Options* out;
  const char* positionals[kMaxPositionals] = {};
  int positionalCount = 0;
  bool tooManyPositionals = false;
  bool help = false;
  bool version = false;
  const char* encodeOption = nullptr;  // the first encode-only option seen
};

bool Parser::run() {
  bool optionsEnded = false;
  for (int i = 1; i < count; ++i) {
    const char* arg = args[i];
    if (!optionsEnded && std::strcmp(arg, "--") == 0) {
      optionsEnded = true;
    } else if (!optionsEnded && arg[0] == '-' && arg[1] != '\0') {
      if (!takeOption(&i)) return false;
    } else if (positionalCount < kMaxPositionals) {
      positionals[positionalCount++] = arg;
    } else {
      tooManyPositionals = true;
    }
  }
  if (help) {
    out->command = Command::Help;
    return true;
  }
  if (version) {
    out->command = Command::Version;
    return true;
  }
  return assignCommand() && checkEncodeOnlyOptions();
}

bool Parser::takeOption(int* index) {
  char name[64];
  const char* inlineValue = splitOption(args[*index], name, sizeof name);

  bool takesValue = std::strcmp(name, "--plugin") == 0 || std::strcmp(name, "--colors") == 0 ||
                    std::strcmp(name, "--threshold") == 0;
  if (!takesValue && inlineValue != nullptr) {
    reportUsageError("option '%s' takes no value", name);
    return false;
  }

  EncodeSettings& encode = out->encode;
  if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0) {
    help = true;
  } else if (std::strcmp(name, "--version") == 0) {
    version = true;
  } else if (std::strcmp(name, "--quiet") == 0) {
    out->minLevel = koNotify::Error;
  } else if (std::strcmp(name, "--verbose") == 0) {
    out->minLevel = koNotify::Debug;
  } else if (std::strcmp(name, "--plugin") == 0) {
    return takeValue(name, inlineValue, index, &out->pluginPath);
  } else if (std::strcmp(name, "--colors") == 0) {
    noteEncodeOption("--colors");
    return takeNumber(name, inlineValue, index, &encode.colorsText, &encode.colors);
  } else if (std::strcmp(name, "--threshold") == 0) {
    noteEncodeOption("--threshold");
    return takeNumber(name, inlineValue, index, &encode.thresholdText, &encode.threshold);
  } else if (std::strcmp(name, "--dither") == 0) {
    noteEncodeOption("--dither");
    encode.dither = true;
  } else if (std::strcmp(name, "--interlace") == 0) {
    noteEncodeOption("--interlace");
    encode.interlace = true;
  } else if (std::strcmp(name, "--gif87") == 0) {
    noteEncodeOption("--gif87");
    encode.gif87 = true;
  } else {
    reportUsageError("unknown option '%s'", name);
    return false;
  }
  return true;
}

bool Parser::takeValue(const char* name, const char* inlineValue, int* index, const char** value) {
  if (inlineValue != nullptr) {
    *value = inlineValue;
    return true;
  }
  if (*index + 1 >= count) {
    reportUsageError("option '%s' needs a value", name);
    return false;
  }
  *index += 1;
  *value = args[*index];
  return true;
}

bool Parser::takeNumber(const char* name, const char* inlineValue, int* index, const char** text,
                        float* value) {
  if (!takeValue(name, inlineValue, index, text)) return false;
  if (!parseNumber(*text, value)) {
    reportUsageError("option '%s' needs a number, not '%s'", name, *text);
    return false;
  }
  return true;
}

bool Parser::assignCommand() {
  if (positionalCount == 0) {
    reportUsageError("no command given");
    return false;
  }
  const CommandForm* form = findCommand(positionals[0]);
  if (form == nullptr) {
    reportUsageError("unknown command '%s'", positionals[0]);
    return false;
  }
  if (tooManyPositionals || positionalCount - 1 != form->files) {
    reportUsageError("usage: kogif %s", form->usage);
    return false;
  }
  out->command = form->command;
  out->input = positionals[1];
  out->output = form->files == 2 ? positionals[2] : nullptr;
  if (form->command == Command::Sample) {
    out->input = nullptr;
    out->output = positionals[1];
  }
  return true;
}

bool Parser::checkEncodeOnlyOptions() const {
  if (encodeOption == nullptr || out->command == Command::Encode) return true;
  reportUsageError("option '%s' applies to encode only", encodeOption);
  return false;
}

}  // namespace

bool parseOptions(int argc, char** argv, Options* options) {
  Parser parser(argc, argv, options);
  return parser.run();
}

}  // namespace kogif
