#pragma once

#include <sys/stat.h>

#include <climits>
#include <cstddef>

namespace kogif {

class Reason;

// An output file written under a short temporary name in the folder of the final one and
// renamed into place by commit, so that a command that fails, or is stopped by a signal, leaves
// no partial file behind: until commit, the destructor (or the signal handler) removes whatever
// was written. A symbolic link is followed to the file it names, and an existing file keeps its
// mode, its owner and its other hard links. Devices and FIFOs are written directly. An existing
// file that can only be rewritten in place, in a folder that takes no new names, is given its
// new content whole from memory (rewrite), and only once the file system has room for it, so
// that a full disk leaves the old file as it was.
class PendingOutput {
 public:
  explicit PendingOutput(const char* finalPath);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  // Checks the target and creates the temporary file, empty; false with the reason when the
  // target may not be written or the folder refuses the file.
  bool create(Reason* reason);
  // Whether the output must be made in memory and handed to rewrite, once create has succeeded;
  // otherwise it is written to path() and put in place by commit.
  bool rewritesInPlace() const { return how == Route::InPlace; }
  // The name to write to once create has succeeded.
  const char* path() const { return how == Route::Direct ? given : temporary; }
  bool commit(Reason* reason);
  // Replaces the content of the file with these bytes; false with the reason, and the old
  // content kept, when its file system has no room for them.
  bool rewrite(const unsigned char* bytes, std::size_t size, Reason* reason);

 private:
  enum class Route {
    Rename,    // the temporary file replaces the target
    CopyInto,  // the target has other hard links (or an owner the user may not give): its
               // content is replaced, its inode kept
    InPlace,   // a file whose folder takes no new names: its content replaced from memory
    Direct     // a device or FIFO: written as it comes
  };

  // Follows the links from the given name by their text into target; `found` tells whether the
  // chain ends at an existing name, which `end` then describes.
  bool followLinks(struct stat* end, bool* found, Reason* reason);
  bool createTemporary(Reason* reason);
  bool copyIntoTarget(Reason* reason);
  void forget();

  const char* given;
  char target[PATH_MAX] = "";  // given, with symbolic links followed; unused when Direct
  char temporary[PATH_MAX] = "";
  Route how = Route::Rename;
  bool exists = false;  // the given name reaches a file; then `existing` describes it
  struct stat existing = {};
  bool pending = false;  // a temporary file exists and is not yet in place
};

// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the pending temporary file, if there is one,
// and end the process with status 128 + the signal's number. Signals the caller ignores (as
// nohup does) stay ignored.
void installSignalHandlers();

// False, after reporting, when input and output name one file (the same device and inode); "-"
// stands for standard input or output.
bool checkDistinctFiles(const char* input, const char* output);

// Flushes and closes standard output. A write that failed there turns a success into a failure,
// after reporting.
int finishStandardOutput(int status);

}  // namespace kogif
