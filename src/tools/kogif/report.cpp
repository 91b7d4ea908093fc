/*
 * Formats kogif's messages and prints them on standard error. One verbosity level, Normal until it
 * is set, is shared by the report functions, which print nothing while it is Quiet. A Reason
 * gathers its text in a fixed buffer, whose text can then be passed to reportFileError.
 */
#include "report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kogif {

namespace {

Verbosity currentVerbosity = Verbosity::Normal;

}  // namespace

void setVerbosity(Verbosity level) {
  currentVerbosity = level;
}

Verbosity verbosity() {
  return currentVerbosity;
}

void Reason::set(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Text beyond 511 bytes is cut off, and the buffer still ends in a null.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
}

void Reason::append(const char* format, ...) {
  std::size_t used = std::strlen(buffer);
  va_list args;
  va_start(args, format);
  // With 500 bytes used, 12 remain: 11 characters and the null.
  std::vsnprintf(buffer + used, sizeof buffer - used, format, args);
  va_end(args);
}

void reportFileError(const char* file, const char* reason) {
  if (currentVerbosity == Verbosity::Quiet) return;
  std::fprintf(stderr, "kogif: %s: %s\n", file, reason);
}

void reportMessage(const char* message) {
  if (currentVerbosity == Verbosity::Quiet) return;
  std::fprintf(stderr, "kogif: %s\n", message);
}

void reportNote(const char* file, const char* format, ...) {
  if (currentVerbosity == Verbosity::Quiet) return;
  std::fprintf(stderr, "kogif: %s: ", file);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

void reportUsageError(const char* format, ...) {
  if (currentVerbosity == Verbosity::Quiet) return;
  std::fputs("kogif: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputs("\nTry 'kogif --help' for more information.\n", stderr);
}

}  // namespace kogif
