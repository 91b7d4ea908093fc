#pragma once

#include <cstddef>
#include <cstdio>

namespace kogif {

// A stream that writes into a buffer of the host's allocator, for an output that must be whole
// in memory before it goes anywhere.
class MemoryStream {
 public:
  MemoryStream() = default;
  ~MemoryStream();
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  // The stream to write to, until close; null when it cannot be made.
  std::FILE* open();
  // Closes the stream; false when a write to it found no memory.
  bool close();
  const unsigned char* data() const { return bytes; }
  std::size_t size() const { return length; }

 private:
  static ssize_t take(void* self, const char* data, std::size_t count);

  unsigned char* bytes = nullptr;
  std::size_t length = 0;
  std::size_t capacity = 0;
  std::FILE* stream = nullptr;
  bool memoryShort = false;
};

}  // namespace kogif
