#pragma once

#include <string>
#include <vector>

#include "settings_guards.h"

namespace kogif_test {

struct Message {
  int level;
  std::string text;
};
inline bool operator==(const Message& a, const Message& b) {
  return a.level == b.level && a.text == b.text;
}

// Collects every host message while it lives (all levels), then restores the default sink and
// the minimum level it found.
class NotifyCapture {
 public:
  NotifyCapture();
  NotifyCapture(const NotifyCapture&) = delete;
  NotifyCapture& operator=(const NotifyCapture&) = delete;

  const std::vector<Message>& messages() const { return captured; }
  // Messages of one level, in order.
  std::vector<std::string> at(int level) const;
  // The only message of the level; a failure (see failure.h) when there is not exactly one.
  std::string only(int level) const;
  void clear() { captured.clear(); }

 private:
  std::vector<Message> captured;
  MinLevelGuard levelGuard;
  NotifySinkGuard sinkGuard;
};

}  // namespace kogif_test
