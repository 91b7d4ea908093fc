/*
 * Records messages by installing a sink that appends to the capture's own vector, which the
 * queries then filter by level.
 */
#include "notify_capture.h"

#include "failure.h"

namespace kogif_test {

namespace {

void collectInto(void* context, int level, const koClassType* /*classType*/, const char* message) {
  static_cast<std::vector<Message>*>(context)->push_back({level, message});
}

}  // namespace

// The sink holds the address of captured, which is declared before the guards and so is destroyed
// after the sink has been removed.
NotifyCapture::NotifyCapture() : levelGuard(koNotify::Debug), sinkGuard(collectInto, &captured) {}

std::vector<std::string> NotifyCapture::at(int level) const {
  std::vector<std::string> texts;
  for (const Message& m : captured) {
    if (m.level == level) texts.push_back(m.text);
  }
  return texts;
}

std::string NotifyCapture::only(int level) const {
  std::vector<std::string> texts = at(level);
  if (texts.size() != 1) {
    fail(std::to_string(texts.size()) + " messages at level " + std::to_string(level) +
         " where one was expected");
  }
  return texts.size() == 1 ? texts.front() : std::string();
}

}  // namespace kogif_test
