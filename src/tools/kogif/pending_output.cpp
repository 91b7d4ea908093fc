#include "pending_output.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report.h"

namespace kogif {

namespace {

// Short, so that any name the folder takes leaves room for it; mkstemp fills the Xs.
constexpr char kTemporaryName[] = ".kogif-XXXXXX";
// Links followed before giving up, as the kernel does for a path.
constexpr int kMaxLinks = 40;
constexpr mode_t kPermissionBits = 07777;
constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr int kSignalExitBase = 128;

// The temporary file the signal handler removes: a name formed before it is published, so that
// the handler needs only unlink and _exit.
char pendingName[PATH_MAX];
volatile std::sig_atomic_t havePendingName = 0;

void onSignal(int number) {
  if (havePendingName != 0) unlink(pendingName);
  _exit(kSignalExitBase + number);
}

// Holds the handled signals back while the published name and the files disagree, so that a
// handler never removes a file that is already in place.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t handled;
    sigemptyset(&handled);
    for (int number : kHandledSignals) sigaddset(&handled, number);
    sigprocmask(SIG_BLOCK, &handled, &previous);
  }
  ~SignalBlock() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t previous;
};

// Where the folder part of a path ends: after its last slash, 0 for a bare name.
std::size_t folderLength(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? static_cast<std::size_t>(slash - path) + 1 : 0;
}

// out = the first `keep` bytes of out, then name; false when that does not fit.
bool replaceName(char (&out)[PATH_MAX], std::size_t keep, const char* name) {
  std::size_t length = std::strlen(name);
  if (keep + length >= sizeof out) return false;
  std::memmove(out + keep, name, length + 1);
  return true;
}

mode_t defaultPermissions() {
  mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666) & ~mask;
}

// Gives the file the owner of the file it replaces, which only a privileged user, or the owner
// choosing another of their groups, may do. False when that is refused.
bool keepOwner(const char* path, const struct stat& original) {
  struct stat now;
  if (lstat(path, &now) != 0) return false;
  if (now.st_uid == original.st_uid && now.st_gid == original.st_gid) return true;
  return chown(path, original.st_uid, original.st_gid) == 0;
}

bool writeAll(int descriptor, const char* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t written = write(descriptor, bytes, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

bool copyFile(int from, int to) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = read(from, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!writeAll(to, buffer, static_cast<std::size_t>(got))) return false;
  }
}

bool describeFile(const char* name, int standardDescriptor, struct stat* status) {
  if (std::strcmp(name, "-") == 0) return fstat(standardDescriptor, status) == 0;
  return stat(name, status) == 0;
}

}  // namespace

PendingOutput::PendingOutput(const char* finalPath) : given(finalPath) {}

PendingOutput::~PendingOutput() {
  if (!pending) return;
  SignalBlock block;
  unlink(temporary);
  forget();
}

bool PendingOutput::followLinks(struct stat* end, bool* found, Reason* reason) {
  *found = false;
  if (!replaceName(target, 0, given)) {
    reason->set("%s", std::strerror(ENAMETOOLONG));
    return false;
  }
  for (int links = 0;; ++links) {
    if (lstat(target, end) != 0) {
      if (errno == ENOENT) return true;  // a new file, or the missing end of a dangling link
      reason->set("%s", std::strerror(errno));
      return false;
    }
    if (!S_ISLNK(end->st_mode)) {
      *found = true;
      return true;
    }
    if (links == kMaxLinks) {
      reason->set("%s", std::strerror(ELOOP));
      return false;
    }
    char link[PATH_MAX];
    ssize_t length = readlink(target, link, sizeof link - 1);
    if (length < 0) {
      reason->set("%s", std::strerror(errno));
      return false;
    }
    link[length] = '\0';
    // A relative link is read from the folder that holds it.
    std::size_t keep = link[0] == '/' ? 0 : folderLength(target);
    if (static_cast<std::size_t>(length) == sizeof link - 1 || !replaceName(target, keep, link)) {
      reason->set("%s", std::strerror(ENAMETOOLONG));
      return false;
    }
  }
}

bool PendingOutput::create(Reason* reason) {
  if (stat(given, &existing) == 0) {
    exists = true;
    if (S_ISDIR(existing.st_mode)) {
      reason->set("%s", std::strerror(EISDIR));
      return false;
    }
    // Whatever the folder allows, a file the user may not write is not replaced.
    if (access(given, W_OK) != 0) {
      reason->set("cannot write: %s", std::strerror(errno));
      return false;
    }
    if (!S_ISREG(existing.st_mode)) {
      how = Route::Direct;
      return true;
    }
  } else if (errno != ENOENT) {
    reason->set("%s", std::strerror(errno));
    return false;
  }
  struct stat end;
  bool found = false;
  if (!followLinks(&end, &found, reason)) return false;
  if (exists) {
    // A link the kernel resolves by itself, as /proc/self/fd/N, may name no file by its text.
    if (!found || end.st_dev != existing.st_dev || end.st_ino != existing.st_ino) {
      how = Route::Direct;
      return true;
    }
    if (existing.st_nlink > 1) how = Route::CopyInto;
  }
  if (createTemporary(reason)) return true;
  // A folder that takes no new names still lets the user rewrite a file in it they may write;
  // then a failed command leaves that file partly written, as any in-place copy would.
  if (exists && (errno == EACCES || errno == EPERM)) {
    how = Route::Direct;
    return true;
  }
  return false;
}

bool PendingOutput::createTemporary(Reason* reason) {
  std::size_t folder = folderLength(target);
  if (folder + sizeof kTemporaryName > sizeof temporary) {
    reason->set("%s", std::strerror(ENAMETOOLONG));
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(temporary, target, folder);
  std::memcpy(temporary + folder, kTemporaryName, sizeof kTemporaryName);
  SignalBlock block;
  int descriptor = mkstemp(temporary);
  if (descriptor < 0) {
    int error = errno;
    reason->set("cannot create: %s", std::strerror(error));
    errno = error;
    return false;
  }
  close(descriptor);
  pending = true;
  std::memcpy(pendingName, temporary, sizeof pendingName);
  havePendingName = 1;
  return true;
}

bool PendingOutput::commit(Reason* reason) {
  if (how == Route::Direct) return true;
  if (how == Route::CopyInto) return copyIntoTarget(reason);
  // A file whose owner the user may not give keeps its inode, and so its owner, as a copy.
  if (exists && !keepOwner(temporary, existing)) return copyIntoTarget(reason);
  mode_t mode = exists ? existing.st_mode & kPermissionBits : defaultPermissions();
  SignalBlock block;
  if (chmod(temporary, mode) != 0 || std::rename(temporary, target) != 0) {
    reason->set("cannot put the file in place: %s", std::strerror(errno));
    return false;
  }
  forget();
  return true;
}

bool PendingOutput::copyIntoTarget(Reason* reason) {
  // Held back until the target is whole, so that a signal cannot leave it half written.
  SignalBlock block;
  int from = open(temporary, O_RDONLY);
  int to = from < 0 ? -1 : open(target, O_WRONLY | O_TRUNC);
  bool copied = to >= 0 && copyFile(from, to);
  int error = errno;
  if (to >= 0 && close(to) != 0 && copied) {
    copied = false;
    error = errno;
  }
  if (from >= 0) close(from);
  if (!copied) {
    reason->set("cannot write: %s", std::strerror(error));
    return false;
  }
  unlink(temporary);
  forget();
  return true;
}

void PendingOutput::forget() {
  pending = false;
  havePendingName = 0;
}

void installSignalHandlers() {
  for (int number : kHandledSignals) {
    struct sigaction previous;
    if (sigaction(number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigfillset(&action.sa_mask);
    sigaction(number, &action, nullptr);
  }
}

bool checkDistinctFiles(const char* input, const char* output) {
  if (input == nullptr || output == nullptr) return true;
  struct stat in;
  struct stat out;
  if (!describeFile(input, STDIN_FILENO, &in) || !describeFile(output, STDOUT_FILENO, &out)) {
    return true;
  }
  // A terminal or /dev/null read and written loses nothing.
  if (in.st_dev != out.st_dev || in.st_ino != out.st_ino || S_ISCHR(out.st_mode)) return true;
  reportFileError(output, "is the input file; give the output another name");
  return false;
}

int finishStandardOutput(int status) {
  bool failedBefore = std::ferror(stdout) != 0;
  bool unwritten = __fpending(stdout) != 0;
  errno = 0;
  bool closeFailed = std::fclose(stdout) != 0;
  int error = errno;
  // A standard output closed from the start fails to close; with nothing written that is fine.
  bool failed = failedBefore || (closeFailed && (unwritten || error != EBADF));
  if (!failed || status != kExitSuccess) return status;
  reportFileError("standard output", error != 0 ? std::strerror(error) : "write error");
  return kExitFailure;
}

}  // namespace kogif
