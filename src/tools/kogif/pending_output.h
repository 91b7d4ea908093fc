#pragma once

#include <climits>

namespace kogif {

class Reason;

// An output file written under a temporary name in the folder of the final one and renamed into
// place by commit, so that a command that fails leaves no partial file behind: until commit, the
// destructor removes whatever was written.
class PendingOutput {
 public:
  explicit PendingOutput(const char* finalPath);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  // Creates the temporary file, empty; false with the reason when the folder refuses it.
  bool create(Reason* reason);
  // The name to write to once create has succeeded.
  const char* path() const { return temporary; }
  bool commit(Reason* reason);

 private:
  const char* target;
  char temporary[PATH_MAX] = "";
  bool pending = false;  // a temporary file exists and is not yet renamed
};

}  // namespace kogif
