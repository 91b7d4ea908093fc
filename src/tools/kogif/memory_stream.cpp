/*
 * Collects what is written to a stdio stream in one growing block, by handing the stream's writes
 * to a callback. The owner calls open, writes, then calls close; only then are data() and size()
 * complete, because stdio may hold back buffered bytes until the stream is closed.
 */
#include "memory_stream.h"

#include <cerrno>
#include <cstring>

#include "koAllocRef.h"

namespace kogif {

namespace {

constexpr std::size_t kFirstCapacity = 64 * 1024;

}  // namespace

MemoryStream::~MemoryStream() {
  // The close comes before the free, because its flush can still call take, which writes into the
  // block.
  close();
  KO_FREE(bytes);
}

std::FILE* MemoryStream::open() {
  cookie_io_functions_t functions = {};
  functions.write = &MemoryStream::take;
  stream = fopencookie(this, "w", functions);
  return stream;
}

bool MemoryStream::close() {
  if (stream != nullptr) std::fclose(stream);
  stream = nullptr;
  return !memoryShort;
}

ssize_t MemoryStream::take(void* self, const char* data, std::size_t count) {
  auto* memory = static_cast<MemoryStream*>(self);
  if (count > memory->capacity - memory->length) {
    // Doubling starts from the present capacity: 100,000 bytes into an empty buffer take 65,536 to
    // 131,072.
    std::size_t grown = memory->capacity != 0 ? memory->capacity : kFirstCapacity;
    while (grown - memory->length < count) grown *= 2;
    auto* bigger = static_cast<unsigned char*>(KO_MALLOC(grown));
    if (bigger == nullptr) {
      memory->memoryShort = true;
      errno = ENOMEM;
      return -1;
    }
    if (memory->length > 0) std::memcpy(bigger, memory->bytes, memory->length);
    KO_FREE(memory->bytes);
    memory->bytes = bigger;
    memory->capacity = grown;
  }
  std::memcpy(memory->bytes + memory->length, data, count);
  memory->length += count;
  return static_cast<ssize_t>(count);
}

}  // namespace kogif
