#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>

#include "koNotify.h"

namespace {

void printToStandardError(void* /*context*/, int /*level*/, const koClassType* /*classType*/,
                          const char* message) {
  std::fprintf(stderr, "%s\n", message);
}

struct NotifyState {
  std::mutex mutex;  // one message at a time reaches the sink
  koNotify::Sink sink = printToStandardError;
  void* context = nullptr;
  std::atomic<int> minLevel{koNotify::Info};
};

NotifyState& state() {
  static NotifyState* instance = new NotifyState;
  return *instance;
}

}  // namespace

void koNotify::print(Level level, const koClassType* classType, const char* format, ...) {
  NotifyState& s = state();
  if (static_cast<int>(level) < s.minLevel.load()) return;

  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);

  // Long messages are formatted again into a buffer of their size; a message that cannot be
  // formatted at all still reaches the sink as its format.
  char* text = small;
  char* large = nullptr;
  if (length < 0) {
    text = const_cast<char*>(format);
  } else if (static_cast<std::size_t>(length) >= sizeof small) {
    large = new (std::nothrow) char[static_cast<std::size_t>(length) + 1];
    if (large != nullptr) {
      std::vsnprintf(large, static_cast<std::size_t>(length) + 1, format, again);
      text = large;
    }
  }
  va_end(again);

  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sink(s.context, level, classType, text);
  }
  delete[] large;
}

void koNotify::setSink(Sink sink, void* context) {
  NotifyState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sink = sink != nullptr ? sink : printToStandardError;
  s.context = sink != nullptr ? context : nullptr;
}

void koNotify::setMinLevel(int level) {
  state().minLevel.store(level);
}
int koNotify::getMinLevel() {
  return state().minLevel.load();
}
