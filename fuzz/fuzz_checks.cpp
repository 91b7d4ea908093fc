#include "fuzz_checks.h"

#include <cstdio>
#include <cstdlib>

#include "koImage.h"
#include "koNotify.h"

namespace kogif_fuzz {

namespace {

void collect(void* context, int level, const koClassType* /*classType*/, const char* message) {
  static_cast<MessageLog*>(context)->messages.emplace_back(level, message);
}

}  // namespace

MessageLog::MessageLog() : previousMinLevel(koNotify::getMinLevel()) {
  koNotify::setMinLevel(koNotify::Debug);
  koNotify::setSink(collect, this);
}

MessageLog::~MessageLog() {
  koNotify::setSink(nullptr, nullptr);
  koNotify::setMinLevel(previousMinLevel);
}

int MessageLog::count(int level) const {
  int n = 0;
  for (const auto& m : messages) n += m.first == level ? 1 : 0;
  return n;
}

void require(bool condition, const char* reason) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", reason);
  std::abort();
}

void checkReadOutcome(const koImageBase* result, const koImageBase* callers,
                      const MessageLog& log) {
  if (result == nullptr) {
    require(log.count(koNotify::Error) == 1, "a failed read reports exactly once");
    return;
  }
  require(callers == nullptr || result == callers, "a caller's image comes back as itself");
  require(log.count(koNotify::Error) == 0, "a successful read reports no failure");
  require(log.count(koNotify::Info) == 1, "a successful read gives one image report");
  int components = result->getNumComponents();
  require(components == 3 || components == 4, "3 or 4 components");
  auto size = result->getDimensions();
  require(size.first >= 0 && size.first <= 65535 && size.second >= 0 && size.second <= 65535,
          "dimensions within the GIF range");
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
