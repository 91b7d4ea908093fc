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

// The GIF stream of an input in memory, in a buffer of the host's allocator.
class InputBytes {
 public:
  InputBytes() = default;
  ~InputBytes();
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;

  // Reads the input as far as a read of its GIF stream goes (copyGifStream). False with the
  // reason when the input cannot be opened or read, or there is no memory.
  bool load(const char* path, Reason* reason);
  // Appends up to count bytes from the file; how many came, fewer at its end or when there is
  // no memory for them (then failed()).
  std::size_t append(std::FILE* file, std::size_t count);
  bool failed() const { return memoryShort; }
  const unsigned char* data() const { return bytes; }
  std::size_t size() const { return length; }

 private:
  bool grow(std::size_t capacityWanted);

  unsigned char* bytes = nullptr;
  std::size_t length = 0;
  std::size_t capacity = 0;
  bool memoryShort = false;
};

}  // namespace kogif
