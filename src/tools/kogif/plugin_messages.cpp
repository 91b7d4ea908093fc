#include "plugin_messages.h"

#include <cstdio>
#include <cstring>

#include "koAllocRef.h"
#include "koNotify.h"
#include "report.h"

namespace kogif {

namespace {

struct KnownFailure {
  const char* marker;  // a part of the plug-in's message
  const char* words;
};

constexpr KnownFailure kKnownFailures[] = {
    {"TXTIO_BAD_FILE_TYPE", "not a GIF file (TXTIO_BAD_FILE_TYPE)"},
    {"TXTIO_READ_ERR", "the file ends before its headers do (TXTIO_READ_ERR)"},
    {"TXTIO_BAD_DATA", "bad data between the blocks of the GIF stream (TXTIO_BAD_DATA)"},
    {"Provided file is empty", "the file is empty"},
    {"holds no image", "the file holds no image"},
    {"doesn't match koImageBase format", "the plug-in cannot fill an image of this format"},
};

constexpr double kMiB = 1024.0 * 1024.0;

void describeRefusal(Reason* reason) {
  std::size_t limit = koAllocRef::getLimit();
  std::size_t refused = koAllocRef::getLastRefusedSize();
  if (refused == 0) {
    reason->set("not enough memory: the image needs more than the allocator grants, at most "
                "%zu bytes (%.1f MiB) per request; VADU_ALLOC_LIMIT sets that limit",
                limit, static_cast<double>(limit) / kMiB);
  } else if (refused > limit) {
    reason->set("not enough memory: a request for %zu bytes (%.1f MiB) is above the allocator's "
                "limit of %zu bytes (%.1f MiB); VADU_ALLOC_LIMIT sets that limit",
                refused, static_cast<double>(refused) / kMiB, limit,
                static_cast<double>(limit) / kMiB);
  } else {
    reason->set("not enough memory: the system refused %zu bytes (%.1f MiB), within the "
                "allocator's limit of %zu bytes (%.1f MiB)",
                refused, static_cast<double>(refused) / kMiB, limit,
                static_cast<double>(limit) / kMiB);
  }
}

}  // namespace

PluginMessages::PluginMessages() {
  koNotify::setSink(&PluginMessages::keep, this);
}

PluginMessages::~PluginMessages() {
  koNotify::setSink(nullptr, nullptr);
}

void PluginMessages::keep(void* context, int level, const koClassType* /*classType*/,
                          const char* message) {
  auto* self = static_cast<PluginMessages*>(context);
  if (level >= koNotify::Error) {
    std::snprintf(self->failure, sizeof self->failure, "%s", message);
  } else if (verbosity() != Verbosity::Quiet) {
    std::fprintf(stderr, "%s\n", message);
  }
}

void PluginMessages::describeFailure(Reason* reason) const {
  if (std::strstr(failure, "Out of memory") != nullptr) {
    describeRefusal(reason);
    return;
  }
  for (const KnownFailure& known : kKnownFailures) {
    if (std::strstr(failure, known.marker) != nullptr) {
      reason->set("%s", known.words);
      return;
    }
  }
  // Another message: its text after the origin ("duduruz_ozo::setProp - ").
  const char* text = std::strstr(failure, " - ");
  reason->set("%s", text != nullptr ? text + 3 : failure[0] != '\0' ? failure : "unknown failure");
}

}  // namespace kogif
