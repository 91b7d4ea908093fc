/*
 * Turns a broken expectation into an abort, with the reason on standard error. The check of a
 * read's outcome sends each condition through require, so the first one that fails ends the
 * process. A null result is judged by its error count alone.
 */
#include "fuzz_checks.h"

#include <cstdio>
#include <cstdlib>

#include "koImage.h"
#include "koNotify.h"

namespace kogif_fuzz {

void require(bool condition, const char* reason) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", reason);
  std::abort();
}

// Counts cover the whole log, so an Error or Info message left by an earlier call would fail a
// good read.
void checkReadOutcome(const koImageBase* result, const koImageBase* callers,
                      const kogif_test::NotifyCapture& log) {
  if (result == nullptr) {
    require(log.at(koNotify::Error).size() == 1, "a failed read reports exactly once");
    return;
  }
  require(callers == nullptr || result == callers, "a caller's image comes back as itself");
  require(log.at(koNotify::Error).size() == 0, "a successful read reports no failure");
  require(log.at(koNotify::Info).size() == 1, "a successful read gives one image report");
  int components = result->getNumComponents();
  require(components == 3 || components == 4, "3 or 4 components");
  auto size = result->getDimensions();
  require(size.first >= 0 && size.first <= 65535 && size.second >= 0 && size.second <= 65535,
          "dimensions within the GIF range");
  // Widened before multiplying: 65535 x 65535 x 4 is over 17 billion, too large for 32 bits.
  std::size_t bytes = static_cast<std::size_t>(size.first) * size.second * components;
  require(result->getDataSize() == bytes, "data of the declared size");
  if (components == 4) {
    const unsigned char* data = result->getData();
    for (std::size_t i = 3; i < bytes; i += 4) {
      require(data[i] == 0 || data[i] == 255, "alpha only 0 or 255");
    }
  }
}

}  // namespace kogif_fuzz
