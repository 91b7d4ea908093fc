#include "pending_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report.h"

namespace kogif {

namespace {

// mkstemp makes files only the owner may read; outputs get the usual permissions instead.
void applyDefaultPermissions(int descriptor) {
  mode_t mask = umask(0);
  umask(mask);
  fchmod(descriptor, static_cast<mode_t>(0666) & ~mask);
}

}  // namespace

PendingOutput::PendingOutput(const char* finalPath) : target(finalPath) {}

PendingOutput::~PendingOutput() {
  if (pending) std::remove(temporary);
}

bool PendingOutput::create(Reason* reason) {
  int length = std::snprintf(temporary, sizeof temporary, "%s.tmp-XXXXXX", target);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof temporary) {
    reason->set("name too long");
    return false;
  }
  int descriptor = mkstemp(temporary);
  if (descriptor < 0) {
    reason->set("cannot create: %s", std::strerror(errno));
    return false;
  }
  pending = true;
  applyDefaultPermissions(descriptor);
  close(descriptor);
  return true;
}

bool PendingOutput::commit(Reason* reason) {
  if (std::rename(temporary, target) != 0) {
    reason->set("cannot rename %s into place: %s", temporary, std::strerror(errno));
    return false;
  }
  pending = false;
  return true;
}

}  // namespace kogif
