#pragma once

namespace kogif {

// Exit statuses of the command.
enum ExitStatus { kExitSuccess = 0, kExitFailure = 1, kExitUsage = 2 };

// Why an operation failed, in a few words, kept on the stack so that reporting needs no memory.
class Reason {
 public:
  void set(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const char* text() const { return buffer; }

 private:
  char buffer[512] = "";
};

// "kogif: FILE: reason" on standard error.
void reportFileError(const char* file, const char* reason);
// "kogif: message" on standard error, then a pointer to --help.
void reportUsageError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kogif
