#include "pending_output.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/statvfs.h>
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

// Whether the file system of the open file has room to make it `size` bytes long: the blocks
// it has free for users and those the file holds already. False with the reason when not.
bool roomFor(int descriptor, off_t size, Reason* reason) {
  struct statvfs system;
  struct stat file;
  if (fstatvfs(descriptor, &system) != 0 || fstat(descriptor, &file) != 0) return true;
  const unsigned long long block = system.f_frsize != 0 ? system.f_frsize : system.f_bsize;
  if (block == 0) return true;
  const auto wanted = static_cast<unsigned long long>(size);
  const unsigned long long needed = (wanted + block - 1) / block * block;
  const unsigned long long room = static_cast<unsigned long long>(system.f_bavail) * block +
                                  static_cast<unsigned long long>(file.st_blocks) * 512;
  if (needed <= room) return true;
  reason->set(
      "no space for the new file of %llu bytes: the file system has %llu bytes for it, the old "
      "file's included; the old file is kept",
      wanted, room);
  return false;
}

// Gives the file at `name` the content that fill(descriptor) writes, `size` bytes from the
// start: only once its file system has room for them, and with the blocks reserved before the
// first byte changes where the file system can do that, so that a full disk refuses the new
// content rather than cutting the old short. False with the reason.
template <typename Fill>
bool replaceContent(const char* name, off_t size, Fill fill, Reason* reason) {
  int to = open(name, O_WRONLY);
  if (to < 0) {
    reason->set("cannot write: %s", std::strerror(errno));
    return false;
  }
  bool ok = roomFor(to, size, reason);
  if (ok && size > 0 && fallocate(to, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
      (errno == ENOSPC || errno == EDQUOT)) {
    reason->set("no space for the new file of %lld bytes: %s; the old file is kept",
                static_cast<long long>(size), std::strerror(errno));
    ok = false;
  }
  if (ok && !(fill(to) && ftruncate(to, size) == 0)) {
    reason->set("cannot write: %s", std::strerror(errno));
    ok = false;
  }
  if (close(to) != 0 && ok) {
    reason->set("cannot write: %s", std::strerror(errno));
    ok = false;
  }
  return ok;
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
    // A link the kernel resolves by itself, as /proc/self/fd/N, may name no file by its text;
    // the name given still reaches it.
    if (!found || end.st_dev != existing.st_dev || end.st_ino != existing.st_ino) {
      how = Route::InPlace;
      return true;
    }
    if (existing.st_nlink > 1) how = Route::CopyInto;
  }
  if (createTemporary(reason)) return true;
  // A folder that takes no new names still lets the user rewrite a file in it they may write.
  if (exists && (errno == EACCES || errno == EPERM)) {
    how = Route::InPlace;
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
  if (how == Route::Direct || how == Route::InPlace) return true;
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
  struct stat written;
  if (from < 0 || fstat(from, &written) != 0) {
    reason->set("cannot write: %s", std::strerror(errno));
    if (from >= 0) close(from);
    return false;
  }
  bool copied = replaceContent(
      target, static_cast<off_t>(written.st_size), [from](int to) { return copyFile(from, to); },
      reason);
  close(from);
  if (!copied) return false;
  unlink(temporary);
  forget();
  return true;
}

bool PendingOutput::rewrite(const unsigned char* bytes, std::size_t size, Reason* reason) {
  SignalBlock block;
  return replaceContent(
      given, static_cast<off_t>(size),
      [bytes, size](int to) { return writeAll(to, reinterpret_cast<const char*>(bytes), size); },
      reason);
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
