/*
 * Turns what the plug-in reports on failure into one reason the tool can print. While a
 * PluginMessages lives, koNotify passes messages to keep, which stores the latest error text and
 * prints lower levels unless quiet. The describe methods later search that stored text for known
 * markers. Refused allocations are judged separately from koAllocRef's counters, so the caller
 * must note the refusal count before the call it wants explained.
 */
#include "plugin_messages.h"

#include <cstdio>
#include <cstring>

#include "gif_structure.h"
#include "koAllocRef.h"
#include "koNotify.h"
#include "report.h"

namespace kogif {

namespace {

struct KnownFailure {
  const char* marker;  // a part of the plug-in's message
  const char* words;
};

// Searched from the top and the first marker found wins, so order matters for a message that holds
// two of them.
constexpr KnownFailure kKnownFailures[] = {
    {"TXTIO_BAD_FILE_TYPE", "not a GIF file (TXTIO_BAD_FILE_TYPE)"},
    {"TXTIO_READ_ERR", "the file ends before its headers do (TXTIO_READ_ERR)"},
    {"TXTIO_BAD_DATA", "bad data between the blocks of the GIF stream (TXTIO_BAD_DATA)"},
    {"TXTIO_WRITE_ERR", "cannot write the file (TXTIO_WRITE_ERR)"},
    {"Provided file is empty", "the file is empty"},
    {"holds no image", "the file holds no image"},
    {"doesn't match koImageBase format", "the plug-in cannot fill an image of this format"},
    {"Out of memory", "not enough memory"},
};

constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace

PluginMessages::PluginMessages() {
  koNotify::setSink(&PluginMessages::keep, this);
}

// Clears the sink instead of restoring an earlier one, so the lifetimes of two objects must not
// overlap.
PluginMessages::~PluginMessages() {
  koNotify::setSink(nullptr, nullptr);
}

void PluginMessages::keep(void* context, int level, const koClassType* /*classType*/,
                          const char* message) {
  auto* self = static_cast<PluginMessages*>(context);
  if (level >= koNotify::Error) {
    // A later error replaces an earlier one, and text past 511 characters is cut, markers
    // included.
    std::snprintf(self->failure, sizeof self->failure, "%s", message);
  } else if (verbosity() != Verbosity::Quiet) {
    std::fprintf(stderr, "%s\n", message);
  }
}

void PluginMessages::describeFailure(Reason* reason) const {
  for (const KnownFailure& known : kKnownFailures) {
    if (std::strstr(failure, known.marker) != nullptr) {
      reason->set("%s", known.words);
      return;
    }
  }
  // Another message: its text after the origin ("duduruz_ozo::setProp - ").
  const char* text = std::strstr(failure, " - ");
  // Adding 3 skips the separator itself: "a::b - bad size" gives "bad size". Without a separator
  // the whole message is used.
  reason->set("%s", text != nullptr ? text + 3 : failure[0] != '\0' ? failure : "unknown failure");
}

void PluginMessages::describeReadFailure(const GifStructure& structure, std::size_t first,
                                         std::size_t end, Reason* reason) const {
  bool readError = std::strstr(failure, "TXTIO_READ_ERR") != nullptr;
  if (readError && structure.globalTableSize == 0) {
    // The walk may have recorded fewer images than the range asks for, so both bounds are checked.
    for (std::size_t i = first; i < end && i < structure.images.size(); ++i) {
      const GifImageEntry& image = structure.images[i];
      if (image.localTableSize > 0) continue;
      reason->set(
          "image %zu, at offset %zu, has no colour table: neither a local one nor a global one "
          "(TXTIO_READ_ERR)",
          i + 1, image.offset);
      return;
    }
  }
  describeFailure(reason);
}

bool describeAllocatorRefusal(unsigned long refusalsBefore, unsigned long long largestNeed,
                              Reason* reason) {
  const std::size_t limit = koAllocRef::getLimit();
  unsigned long long size = largestNeed;
  // A new refusal gives the exact size and overrides largestNeed. Otherwise only a need above the
  // limit counts: with a limit of 1000, a need of 1500 is reported, while 800 returns false and
  // leaves the reason untouched.
  if (koAllocRef::getRefusalCount() != refusalsBefore) {
    size = koAllocRef::getLastRefusedSize();
  } else if (largestNeed <= limit) {
    return false;
  }
  if (size > limit) {
    reason->set(
        "not enough memory: a request for %llu bytes (%.1f MiB) is above the allocator's "
        "limit of %zu bytes (%.1f MiB); VADU_ALLOC_LIMIT sets the limit",
        size, static_cast<double>(size) / kMiB, limit, static_cast<double>(limit) / kMiB);
  } else {
    reason->set(
        "not enough memory: the system refused %llu bytes (%.1f MiB), within the "
        "allocator's limit of %zu bytes (%.1f MiB)",
        size, static_cast<double>(size) / kMiB, limit, static_cast<double>(limit) / kMiB);
  }
  return true;
}

}  // namespace kogif
