#pragma once

#include <cstddef>

class koClassType;

namespace kogif {

class Reason;
struct GifStructure;

// While it lives, the plug-in's failure messages are kept instead of printed, so that kogif folds
// the cause into one line of its own; messages of lower levels go to standard error when the
// host's minimum level lets them through (the image report only with --verbose).
class PluginMessages {
 public:
  PluginMessages();
  ~PluginMessages();
  PluginMessages(const PluginMessages&) = delete;
  PluginMessages& operator=(const PluginMessages&) = delete;

  void clear() { failure[0] = '\0'; }
  bool failed() const { return failure[0] != '\0'; }
  // kogif's words for the latest failure and the plug-in's code, as in "not a GIF file
  // (TXTIO_BAD_FILE_TYPE)".
  void describeFailure(Reason* reason) const;
  // The same for a failed read of the file's images from first up to the one before `end`,
  // unless the walk of the file knows the cause better: an image that has no colour table, its
  // own or a global one, which the plug-in reports as a read error.
  void describeReadFailure(const GifStructure& structure, std::size_t first, std::size_t end,
                           Reason* reason) const;

 private:
  static void keep(void* context, int level, const koClassType* classType, const char* message);

  char failure[512] = "";
};

// When the allocator refused a request since it had refusalsBefore refusals, or the largest
// buffer a call needs is above its limit (a read may refuse such a size before it asks), says so
// with the size and the limit; false otherwise.
bool describeAllocatorRefusal(unsigned long refusalsBefore, unsigned long long largestNeed,
                              Reason* reason);

}  // namespace kogif
