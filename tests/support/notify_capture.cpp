#include "notify_capture.h"

#include <gtest/gtest.h>

#include "koNotify.h"

namespace kogif_test {

namespace {

void collectInto(void* context, int level, const koClassType* /*classType*/, const char* message) {
  static_cast<std::vector<Message>*>(context)->push_back({level, message});
}

}  // namespace

NotifyCapture::NotifyCapture() : previousMinLevel(koNotify::getMinLevel()) {
  koNotify::setMinLevel(koNotify::Debug);
  koNotify::setSink(collectInto, &captured);
}

NotifyCapture::~NotifyCapture() {
  koNotify::setSink(nullptr, nullptr);
  koNotify::setMinLevel(previousMinLevel);
}

std::vector<std::string> NotifyCapture::at(int level) const {
  std::vector<std::string> texts;
  for (const Message& m : captured) {
    if (m.level == level) texts.push_back(m.text);
  }
  return texts;
}

std::string NotifyCapture::only(int level) const {
  std::vector<std::string> texts = at(level);
  EXPECT_EQ(texts.size(), 1u) << "messages at level " << level;
  return texts.size() == 1 ? texts.front() : std::string();
}

}  // namespace kogif_test
