#pragma once

#include <string>
#include <vector>

class koImageBase;

namespace kogif_fuzz {

// Collects the host's messages while it lives.
class MessageLog {
 public:
  MessageLog();
  ~MessageLog();
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  int count(int level) const;
  std::vector<std::pair<int, std::string>> messages;

 private:
  int previousMinLevel;
};

// Aborts with the reason when the condition does not hold, so the fuzzer keeps the input.
void require(bool condition, const char* reason);

// On success: 3 or 4 components, data of the declared size, alpha only 0 or 255, one level-3
// report and no level-5 message. On failure: null and exactly one level-5 message. A caller's
// image comes back as itself or not at all.
void checkReadOutcome(const koImageBase* result, const koImageBase* callers, const MessageLog& log);

}  // namespace kogif_fuzz
