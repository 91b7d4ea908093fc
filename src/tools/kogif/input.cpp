#include "input.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "gif_stream.h"
#include "koAllocRef.h"
#include "report.h"

namespace kogif {

namespace {

constexpr std::size_t kFirstCapacity = 64 * 1024;
constexpr std::size_t kLargestFirstCapacity = 64 * 1024 * 1024;

// Whether a read of the file would give another byte; it stays to be read. A full buffer grows
// only then, so that a file held in a block of its size needs no larger one to see its end.
bool moreToCome(std::FILE* file) {
  int next = std::fgetc(file);
  if (next == EOF) return false;
  std::ungetc(next, file);
  return true;
}

}  // namespace

bool isStandardStream(const char* path) {
  return std::strcmp(path, "-") == 0;
}

const char* inputName(const char* path) {
  return isStandardStream(path) ? "standard input" : path;
}

const char* outputName(const char* path) {
  return isStandardStream(path) ? "standard output" : path;
}

std::FILE* openInput(const char* path, Reason* reason) {
  if (isStandardStream(path)) return stdin;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    reason->set("%s", std::strerror(errno));
    return nullptr;
  }
  // On Linux fopen opens a folder for reading without complaint and only the reads fail, so the
  // type is checked here.
  struct stat info;
  if (fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::fclose(file);
    reason->set("is a directory");
    return nullptr;
  }
  return file;
}

void closeInput(std::FILE* file) {
  if (file != nullptr && file != stdin) std::fclose(file);
}

InputBytes::~InputBytes() {
  KO_FREE(bytes);
}

// The old buffer is released only after its bytes are copied, so a failed allocation leaves the
// contents intact. capacityWanted must be at least length.
bool InputBytes::grow(std::size_t capacityWanted) {
  auto* bigger = static_cast<unsigned char*>(KO_MALLOC(capacityWanted));
  if (bigger == nullptr) return false;
  if (length > 0) std::memcpy(bigger, bytes, length);
  KO_FREE(bytes);
  bytes = bigger;
  capacity = capacityWanted;
  return true;
}

std::size_t InputBytes::append(std::FILE* file, std::size_t count) {
  std::size_t got = 0;
  while (got < count && !memoryShort) {
    if (length == capacity) {
      // The first block is taken whatever comes, so that data() is a buffer even when empty.
      if (capacity != 0 && !moreToCome(file)) break;
      if (!grow(capacity != 0 ? capacity * 2 : kFirstCapacity)) {
        memoryShort = true;
        break;
      }
    }
    std::size_t want = std::min(count - got, capacity - length);
    std::size_t read = std::fread(bytes + length, 1, want, file);
    length += read;
    got += read;
    if (read < want) break;
  }
  return got;
}

bool InputBytes::load(const char* path, Reason* reason) {
  std::FILE* file = openInput(path, reason);
  if (file == nullptr) return false;
  // A regular file is held in one block of its size, unless it is larger than any stream needs
  // to start with: only its stream is read, and the rest of it may be anything.
  struct stat info;
  if (fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    memoryShort = !grow(std::min(static_cast<std::size_t>(info.st_size), kLargestFirstCapacity));
  }
  bool ok = !memoryShort && copyGifStream(file, this);
  if (failed()) {
    reason->set("not enough memory to hold the file");
  } else if (!ok) {
    reason->set("%s", std::strerror(errno));
  }
  closeInput(file);
  return ok;
}

}  // namespace kogif
