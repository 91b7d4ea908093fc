#include "report.h"

#include <cstdarg>
#include <cstdio>

namespace kogif {

void Reason::set(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
}

void reportFileError(const char* file, const char* reason) {
  std::fprintf(stderr, "kogif: %s: %s\n", file, reason);
}

void reportUsageError(const char* format, ...) {
  std::fputs("kogif: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputs("\nTry 'kogif --help' for more information.\n", stderr);
}

}  // namespace kogif
