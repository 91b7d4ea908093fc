/*
 * Turns the argument list into an Options value, or reports one usage error and fails.
 * parseOptions first looks for the quiet flag, then a Parser walks the arguments once, storing
 * option values as it meets them and setting the other words aside. Only after the walk does it
 * match those words against the command table and check that the options given fit the command, so
 * options may come before the command they belong to. A numbered output name is split by
 * NamePattern::parse during the walk, and its name method later builds the name for a given
 * number.
 */
#include "options.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "report.h"

namespace kogif {

namespace {

// Negative, so that it never equals a real count of file names, which assignCommand computes as
// zero or more.
constexpr int kManyFiles = -1;

// One row of the command table, from which assignCommand takes the number of file names, the
// accepted output endings and the text of its errors.
struct CommandForm {
  const char* name;
  Command command;
  int files;                // file names after the command word, or kManyFiles (one or more)
  const char* usage;        // for the message when the count is wrong
  const char* outputs[3];   // accepted endings of the output name, besides "-"
  const char* outputsText;  // the same for a message
};

// Endings left out of a row are null pointers, which acceptedOutput skips. The info row has none,
// since assignCommand returns for that command before it looks at an output name.
constexpr CommandForm kCommands[] = {
    {"decode",
     Command::Decode,
     2,
     "decode IN.gif|- OUT.png|OUT.pam|-",
     {".png", ".pam"},
     ".png or .pam (or - for PNG on standard output)"},
    {"info", Command::Info, kManyFiles, "info [--json] [--color-tables] IN.gif|-...", {}, ""},
    {"encode",
     Command::Encode,
     2,
     "encode IN.png|- OUT.gif|- [encode options]",
     {".gif"},
     ".gif (or - for standard output)"},
    {"sample", Command::Sample, 1, "sample OUT.png|-", {".png"}, ".png (or - for standard output)"},
};

// Compares without regard to case, and the name must be longer than the ending: "A.PNG" ends with
// ".png", but a bare ".png" does not.
bool endsWith(const char* name, const char* ending) {
  std::size_t length = std::strlen(name);
  std::size_t endingLength = std::strlen(ending);
  return length > endingLength && strcasecmp(name + length - endingLength, ending) == 0;
}

// "-", a name with one of the command's endings, or a device or FIFO that exists, which has no
// format of its own and takes the command's first one.
bool acceptedOutput(const CommandForm& form, const char* name) {
  if (std::strcmp(name, "-") == 0) return true;
  struct stat info;
  if (stat(name, &info) == 0 && (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode))) return true;
  for (const char* ending : form.outputs) {
    if (ending != nullptr && endsWith(name, ending)) return true;
  }
  return false;
}

// A whole positive decimal number.
bool parseCount(const char* text, unsigned long long* value) {
  // strtoull itself would skip leading blanks and accept a sign, turning "-1" into a huge value,
  // so the first character must be a digit.
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and leaves it alone on success, so an older error
  // must be cleared first.
  errno = 0;
  unsigned long long parsed = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed == 0) return false;
  *value = parsed;
  return true;
}

const CommandForm* findCommand(const char* name) {
  for (const CommandForm& form : kCommands) {
    if (std::strcmp(form.name, name) == 0) return &form;
  }
  return nullptr;
}

// A finite number that fills the whole text.
bool parseNumber(const char* text, float* value) {
  // Without this test an empty text would pass as 0: strtod converts nothing and leaves end at the
  // terminator, just as after a full match.
  if (*text == '\0') return false;
  char* end = nullptr;
  double parsed = std::strtod(text, &end);
  // strtod also reads "inf" and "nan", and gives infinity for a text such as "1e999"; isfinite
  // turns these away.
  if (*end != '\0' || !std::isfinite(parsed)) return false;
  *value = static_cast<float>(parsed);
  return true;
}

// Copies the option's name ("--colors" of "--colors=16") and gives the text after '=', or null.
const char* splitOption(const char* arg, char* name, std::size_t size) {
  const char* equals = std::strchr(arg, '=');
  std::size_t length =
      equals != nullptr ? static_cast<std::size_t>(equals - arg) : std::strlen(arg);
  // A name too long for the buffer is cut to fit. In takeOption that leaves 63 characters, longer
  // than any known option, so a cut name cannot match one by accident.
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
  // A whole positive number; the usage error says what is wanted ("a whole number above 0").
  bool takeCount(const char* name, const char* inlineValue, int* index, const char* wanted,
                 unsigned long long* value);
  void noteEncodeOption(const char* name) {
    // Keeps the pointer and not a copy, so the name passed in must outlive the parser's checks.
    if (encodeOption == nullptr) encodeOption = name;
  }
  bool assignCommand();
  bool checkCommandOnlyOptions() const;

  int count;
  char** args;
  Options* out;
  std::vector<const char*> positionals;
  bool help = false;
  bool version = false;
  const char* encodeOption = nullptr;  // the first encode-only option seen
};

// Sorts each argument into option or positional. A lone "-" is positional because it names a
// standard stream, and after "--" everything is, so a file name may begin with a dash.
bool Parser::run() {
  bool optionsEnded = false;
  for (int i = 1; i < count; ++i) {
    const char* arg = args[i];
    if (!optionsEnded && std::strcmp(arg, "--") == 0) {
      optionsEnded = true;
    } else if (!optionsEnded && arg[0] == '-' && arg[1] != '\0') {
      // takeOption moves i forward when it uses up the next argument as a value, so that argument
      // is not looked at again here.
      if (!takeOption(&i)) return false;
    } else {
      positionals.push_back(arg);
    }
  }
  // Help wins over version, and both skip the command checks, so neither needs a command. A
  // malformed option anywhere in the walk has already failed by now.
  if (help) {
    out->command = Command::Help;
    return true;
  }
  if (version) {
    out->command = Command::Version;
    return true;
  }
  return assignCommand() && checkCommandOnlyOptions();
}

// Handles the option at *index and leaves *index on the last argument it used. When a valued
// option is repeated, the later value replaces the earlier one.
bool Parser::takeOption(int* index) {
  char name[64];
  const char* inlineValue = splitOption(args[*index], name, sizeof name);

  // Each option whose branch below reads a value must be listed here too, or its "--name=value"
  // form would be refused as taking none.
  bool takesValue = std::strcmp(name, "--plugin") == 0 || std::strcmp(name, "--colors") == 0 ||
                    std::strcmp(name, "--threshold") == 0 ||
                    std::strcmp(name, "--max-pixels") == 0 || std::strcmp(name, "--frame") == 0 ||
                    std::strcmp(name, "--frames") == 0;
  if (!takesValue && inlineValue != nullptr) {
    reportUsageError("option '%s' takes no value", name);
    return false;
  }

  EncodeSettings& encode = out->encode;
  if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0) {
    help = true;
  } else if (std::strcmp(name, "--version") == 0 || std::strcmp(name, "-V") == 0) {
    version = true;
  } else if (std::strcmp(name, "--quiet") == 0 || std::strcmp(name, "-q") == 0) {
    out->quiet = true;
  } else if (std::strcmp(name, "--verbose") == 0 || std::strcmp(name, "-v") == 0) {
    out->verbose = true;
  } else if (std::strcmp(name, "--json") == 0) {
    out->json = true;
  } else if (std::strcmp(name, "--allow-short-data") == 0) {
    out->allowShortData = true;
  } else if (std::strcmp(name, "--color-tables") == 0) {
    out->colorTables = true;
  } else if (std::strcmp(name, "--frame") == 0) {
    return takeCount(name, inlineValue, index, "a frame number from 1 up", &out->frame);
  } else if (std::strcmp(name, "--frames") == 0) {
    if (!takeValue(name, inlineValue, index, &out->framesPattern)) return false;
    // The pattern is split at once, so a bad one is a usage error before any file is opened. The
    // raw text is kept as well: a non-null framesPattern is how later checks know the option was
    // given.
    if (!out->frames.parse(out->framesPattern)) {
      reportUsageError(
          "option '--frames' needs a name with one number conversion such as %%d or %%03d, "
          "ending in .png or .pam, not '%s'",
          out->framesPattern);
      return false;
    }
  } else if (std::strcmp(name, "--plugin") == 0) {
    return takeValue(name, inlineValue, index, &out->pluginPath);
  } else if (std::strcmp(name, "--max-pixels") == 0) {
    return takeCount(name, inlineValue, index, "a whole number above 0", &out->maxPixels);
  } else if (std::strcmp(name, "--colors") == 0) {
    // A literal is passed instead of name, which is a local buffer that is gone by the time
    // checkCommandOnlyOptions prints the option.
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

// The value stays a pointer into the argument array, not a copy. The separate form takes the next
// argument whatever it looks like, so "--colors --dither" tries "--dither" as the number and
// fails.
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

// Gives back the text as typed along with the number parsed from it; the text is set even when the
// number is refused, and the error message quotes it.
bool Parser::takeNumber(const char* name, const char* inlineValue, int* index, const char** text,
                        float* value) {
  if (!takeValue(name, inlineValue, index, text)) return false;
  if (!parseNumber(*text, value)) {
    reportUsageError("option '%s' needs a number, not '%s'", name, *text);
    return false;
  }
  return true;
}

bool Parser::takeCount(const char* name, const char* inlineValue, int* index, const char* wanted,
                       unsigned long long* value) {
  const char* text = nullptr;
  if (!takeValue(name, inlineValue, index, &text)) return false;
  if (!parseCount(text, value)) {
    reportUsageError("option '%s' needs %s, not '%s'", name, wanted, text);
    return false;
  }
  return true;
}

bool Parser::assignCommand() {
  if (positionals.empty()) {
    reportUsageError("no command given");
    return false;
  }
  const CommandForm* form = findCommand(positionals[0]);
  if (form == nullptr) {
    reportUsageError("unknown command '%s'", positionals[0]);
    return false;
  }
  int files = static_cast<int>(positionals.size()) - 1;
  bool framePattern = form->command == Command::Decode && out->framesPattern != nullptr;
  // Decode with a frame pattern is left out here, because its table row asks for two names while
  // the pattern stands in for the output; its own count of one is checked further down.
  if (!framePattern && (form->files == kManyFiles ? files < 1 : files != form->files)) {
    reportUsageError("usage: kogif %s", form->usage);
    return false;
  }
  out->command = form->command;
  if (form->command == Command::Info) {
    out->infoFiles.assign(positionals.begin() + 1, positionals.end());
    return true;
  }
  if (form->command == Command::Decode && out->framesPattern != nullptr) {
    if (files != 1) {
      reportUsageError("usage: kogif decode --frames PATTERN IN.gif|-");
      return false;
    }
    out->input = positionals[1];
    return true;
  }
  out->output = positionals.back();
  // A command with a single file name only writes, so that name is the output and the input is
  // null.
  out->input = form->files == 2 ? positionals[1] : nullptr;
  if (!acceptedOutput(*form, out->output)) {
    reportUsageError("%s: %s writes %s", out->output, form->name, form->outputsText);
    return false;
  }
  return true;
}

// Must run after assignCommand, which sets the command these tests compare against. The first
// mismatch is reported and ends the check.
bool Parser::checkCommandOnlyOptions() const {
  if (encodeOption != nullptr && out->command != Command::Encode) {
    reportUsageError("option '%s' applies to encode only", encodeOption);
    return false;
  }
  if (out->allowShortData && out->command != Command::Decode && out->command != Command::Info) {
    reportUsageError("option '--allow-short-data' applies to decode and info only");
    return false;
  }
  if (out->json && out->command != Command::Info) {
    reportUsageError("option '--json' applies to info only");
    return false;
  }
  if (out->colorTables && out->command != Command::Info) {
    reportUsageError("option '--color-tables' applies to info only");
    return false;
  }
  // Zero can stand for "not given" because parseCount refuses 0 as a frame number.
  bool frameOption = out->frame != 0 || out->framesPattern != nullptr;
  if (frameOption && out->command != Command::Decode) {
    reportUsageError("option '%s' applies to decode only",
                     out->frame != 0 ? "--frame" : "--frames");
    return false;
  }
  if (out->frame != 0 && out->framesPattern != nullptr) {
    reportUsageError("options '--frame' and '--frames' exclude each other");
    return false;
  }
  return true;
}

}  // namespace

// Splits the text around its single conversion and turns "%%" into a plain percent sign.
// "f%03d.png" gives before "f", width 3 with zero padding, and after ".png"; a second conversion
// fails.
bool NamePattern::parse(const char* text) {
  before.clear();
  after.clear();
  bool found = false;
  std::string* part = &before;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c != '%') {
      part->push_back(*c);
      continue;
    }
    if (c[1] == '%') {
      part->push_back('%');
      ++c;
      continue;
    }
    if (found) return false;
    found = true;
    ++c;
    // The zero is only noted here; the loop below reads it again as a leading digit, which leaves
    // the width unchanged.
    zeroPadded = *c == '0';
    width = 0;
    for (; *c >= '0' && *c <= '9'; ++c) {
      width = width * 10 + (*c - '0');
      // Tested after each digit, so a long run of digits is refused before width can overflow.
      if (width > 20) return false;
    }
    // Also catches a text that ends in the middle of a conversion: c is then at the terminator,
    // and returning here keeps the outer loop from stepping past it.
    if (*c != 'd') return false;
    part = &after;
  }
  return found && (endsWith(text, ".png") || endsWith(text, ".pam"));
}

// The width is a minimum: with "f%03d.png" 7 gives "f007.png" and 1234 gives "f1234.png". Without
// the leading zero the padding is spaces.
std::string NamePattern::name(std::size_t number) const {
  std::string digits = std::to_string(number);
  std::size_t wanted = static_cast<std::size_t>(width);
  if (digits.size() < wanted) digits.insert(0, wanted - digits.size(), zeroPadded ? '0' : ' ');
  return before + digits + after;
}

bool parseOptions(int argc, char** argv, Options* options) {
  // --quiet silences usage errors too, wherever it stands.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    // Sets only the verbosity for messages; the quiet field in the options is set later, when the
    // parser reaches the same argument.
    if (std::strcmp(argv[i], "--quiet") == 0 || std::strcmp(argv[i], "-q") == 0) {
      setVerbosity(Verbosity::Quiet);
    }
  }
  Parser parser(argc, argv, options);
  return parser.run();
}

}  // namespace kogif
