#pragma once

namespace kogif {

// Exit statuses of the command.
enum ExitStatus { kExitSuccess = 0, kExitFailure = 1, kExitUsage = 2 };

// How much kogif tells on standard error: nothing at all (--quiet), failures, notes and warnings
// (the default), or everything, the plug-in's image report and libpng's warnings included
// (--verbose).
enum class Verbosity { Quiet, Normal, Verbose };
void setVerbosity(Verbosity level);
Verbosity verbosity();

// Why an operation failed, in a few words, kept on the stack so that reporting needs no memory.
class Reason {
 public:
  void set(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Adds to the text already set.
  void append(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const char* text() const { return buffer; }
  bool empty() const { return buffer[0] == '\0'; }

 private:
  char buffer[512] = "";
};

// "kogif: FILE: reason" on standard error, unless quiet.
void reportFileError(const char* file, const char* reason);
// "kogif: message", unless quiet.
void reportMessage(const char* message);
// "kogif: FILE: note", unless quiet; for what a command did that its result does not show.
void reportNote(const char* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "kogif: message" on standard error, then a pointer to --help; unless quiet.
void reportUsageError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kogif
