#pragma once

#include <cstddef>
#include <cstdio>

namespace kogif {

class Reason;

// Whether a file name means standard input or output.
bool isStandardStream(const char* path);
// The name messages use for an input or output: the path, or "standard input"/"standard output".
const char* inputName(const char* path);
const char* outputName(const char* path);

// Opens an input for reading: the file, or standard input for "-". A folder is refused with
// "is a directory". Null with the reason when it cannot be opened; closeInput takes it back.
std::FILE* openInput(const char* path, Reason* reason);
void closeInput(std::FILE* file);

// A whole input in memory, in a buffer of the host's allocator.
class InputBytes {
 public:
  InputBytes() = default;
  ~InputBytes();
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;

  // False with the reason when the input cannot be opened or read, or there is no memory.
  bool load(const char* path, Reason* reason);
  const unsigned char* data() const { return bytes; }
  std::size_t size() const { return length; }

 private:
  bool grow(std::size_t capacityWanted);

  unsigned char* bytes = nullptr;
  std::size_t length = 0;
  std::size_t capacity = 0;
};

}  // namespace kogif
