/*
 * Opens inputs by path or from standard input, and loads a whole input into one growing buffer.
 * load opens the stream, sizes the buffer through grow, reads until nothing more comes and closes
 * the stream on success and failure alike.
 */
#include "input.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "koAllocRef.h"
#include "report.h"

namespace kogif {

namespace {

constexpr std::size_t kFirstCapacity = 64 * 1024;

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

bool InputBytes::load(const char* path, Reason* reason) {
  std::FILE* file = openInput(path, reason);
  if (file == nullptr) return false;
  struct stat info;
  std::size_t expected = kFirstCapacity;
  if (fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0) {
    // A 1000-byte file gets 1001 bytes: the first read fills 1000, the next finds room, returns 0
    // and ends the loop. With exactly 1000 the buffer would double just to see the end.
    expected = static_cast<std::size_t>(info.st_size) + 1;  // one more byte sees the end
  }
  bool ok = grow(expected);
  while (ok) {
    if (length == capacity) ok = grow(capacity * 2);
    if (!ok) break;
    std::size_t got = std::fread(bytes + length, 1, capacity - length, file);
    length += got;
    if (got == 0) break;
  }
  if (!ok) {
    reason->set("not enough memory to hold the file");
  } else if (std::ferror(file)) {
    reason->set("%s", std::strerror(errno));
    ok = false;
  }
  closeInput(file);
  return ok;
}

}  // namespace kogif
