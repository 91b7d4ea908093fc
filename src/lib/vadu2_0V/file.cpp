/*
 * Offers one file interface over two kinds of storage, a descriptor with a 64 KiB buffer and a
 * block of memory. koFile uses its buffer in one direction per open: as read-ahead when reading,
 * or as output waiting for write(2). Output reaches the descriptor when room runs out, on flush or
 * on close, and a failed write is remembered until the next successful open. koMemFile reads a
 * caller's bytes in place, or gathers writes in a block that it grows and owns.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "koAllocRef.h"
#include "koFile.h"

namespace {

constexpr int kBufferSize = 64 * 1024;

// The open(2) flags of an fopen-style mode; -1 for a mode this file does not offer.
int flagsForMode(const char* mode) {
  if (mode == nullptr) return -1;
  // The first letter alone decides, so "rb" opens as "r" does; an empty mode falls to the default.
  switch (mode[0]) {
    case 'r':
      return O_RDONLY;
    case 'w':
      return O_WRONLY | O_CREAT | O_TRUNC;
    case 'a':
      return O_WRONLY | O_CREAT | O_APPEND;
    default:
      return -1;
  }
}

char* copyName(const char* name) {
  std::size_t length = std::strlen(name) + 1;
  char* copy = static_cast<char*>(KO_MALLOC(length));
  if (copy != nullptr) std::memcpy(copy, name, length);
  return copy;
}

// read(2) and write(2) may move fewer bytes than asked, or be interrupted.
long readFully(int fd, unsigned char* to, long count) {
  long done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, to + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file and a negative result an error; the caller sees a short count
    // for both.
    if (n <= 0) break;
    done += n;
  }
  return done;
}

bool writeFully(int fd, const unsigned char* from, long count) {
  long done = 0;
  while (done < count) {
    ssize_t n = ::write(fd, from + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

}  // namespace

koFile::koFile()
    : fd(-1),
      writing(false),
      name(nullptr),
      buffer(nullptr),
      bufferFill(0),
      bufferPos(0),
      failed(false) {}

koFile::~koFile() {
  // The result is lost here, so a caller that must know whether the last bytes were written calls
  // close itself first.
  koFile::close();
}

int koFile::open(const char* fileName, const char* mode) {
  int flags = flagsForMode(mode);
  if (fd >= 0 || fileName == nullptr || flags < 0) return koStatusFailure;
  char* ownName = copyName(fileName);
  auto* ownBuffer = static_cast<unsigned char*>(KO_MALLOC(kBufferSize));
  // If either allocation failed, the file is not opened, so "w" does not truncate it for nothing.
  // The members are set after this point, which leaves the object closed on failure.
  int opened =
      ownName != nullptr && ownBuffer != nullptr ? ::open(fileName, flags | O_CLOEXEC, 0666) : -1;
  if (opened < 0) {
    KO_FREE(ownName);
    KO_FREE(ownBuffer);
    return koStatusFailure;
  }
  fd = opened;
  writing = flags != O_RDONLY;
  name = ownName;
  buffer = ownBuffer;
  bufferFill = 0;
  bufferPos = 0;
  failed = false;
  return 0;
}

bool koFile::isOpen() const {
  return fd >= 0;
}

int koFile::close() {
  if (fd < 0) return 0;
  // Waiting output must go out before the descriptor closes. A failed drain does not stop the
  // rest, so descriptor and memory are given back either way.
  bool ok = !writing || drainBuffer();
  if (::close(fd) != 0) ok = false;
  releaseState();
  return ok && !failed ? 0 : koStatusFailure;
}

void koFile::releaseState() {
  fd = -1;
  KO_FREE(name);
  KO_FREE(buffer);
  name = nullptr;
  buffer = nullptr;
  bufferFill = 0;
  bufferPos = 0;
}

long koFile::getLength() const {
  if (fd < 0) return 0;
  struct stat info;
  if (::fstat(fd, &info) != 0) return 0;
  // Output still in the buffer belongs to the file already.
  long pending = writing ? bufferFill : 0;
  return static_cast<long>(info.st_size) + pending;
}

bool koFile::fillBuffer() {
  bufferPos = 0;
  bufferFill = static_cast<int>(readFully(fd, buffer, kBufferSize));
  return bufferFill > 0;
}

int koFile::read(void* to, int count, long offset) {
  if (fd < 0 || writing || to == nullptr || count <= 0) return 0;
  if (offset >= 0) {
    if (::lseek(fd, offset, SEEK_SET) < 0) return 0;
    // The descriptor stands past the bytes already handed out, so after a seek the read-ahead no
    // longer matches it and is dropped.
    bufferFill = 0;
    bufferPos = 0;
  }
  auto* out = static_cast<unsigned char*>(to);
  int done = 0;
  while (done < count) {
    if (bufferPos == bufferFill) {
      // A large request bypasses the buffer once it is drained.
      if (count - done >= kBufferSize) {
        // With 10 bytes left in the buffer, a request for 100000 copies those 10 first, then reads
        // the other 99990 straight into the caller's memory.
        long n = readFully(fd, out + done, count - done);
        done += static_cast<int>(n);
        break;
      }
      if (!fillBuffer()) break;
    }
    int take = bufferFill - bufferPos;
    if (take > count - done) take = count - done;
    std::memcpy(out + done, buffer + bufferPos, static_cast<std::size_t>(take));
    bufferPos += take;
    done += take;
  }
  return done;
}

const char* koFile::getFileName() const {
  return name;
}

bool koFile::drainBuffer() {
  bool ok = bufferFill == 0 || writeFully(fd, buffer, bufferFill);
  // Cleared even after a failure: some of the bytes may already be in the file, and another try
  // could write them twice. The failed flag keeps the loss visible to flush and close.
  bufferFill = 0;
  if (!ok) failed = true;
  return ok;
}

int koFile::write(const void* from, int count) {
  if (fd < 0 || !writing || from == nullptr || count <= 0) return 0;
  const auto* in = static_cast<const unsigned char*>(from);
  if (count >= kBufferSize) {
    // Buffered bytes go first, or the large block would land ahead of earlier output.
    if (!drainBuffer() || !writeFully(fd, in, count)) {
      failed = true;
      return 0;
    }
    return count;
  }
  // With 60000 bytes waiting, 6000 more would pass 65536, so the buffer is emptied first; count is
  // below the buffer size here and then fits.
  if (bufferFill + count > kBufferSize && !drainBuffer()) return 0;
  std::memcpy(buffer + bufferFill, in, static_cast<std::size_t>(count));
  bufferFill += count;
  return count;
}

int koFile::flush() {
  if (fd < 0 || !writing) return 0;
  return drainBuffer() && !failed ? 0 : koStatusFailure;
}

// ---- koMemFile -------------------------------------------------------------------------------

koMemFile::koMemFile(const void* data, std::size_t length, const char* fileName)
    : bytes(static_cast<const unsigned char*>(data)),
      owned(nullptr),
      size(data != nullptr ? length : 0),
      capacity(0),
      position(0),
      memName(fileName),
      open_(true),
      writeFails(false) {}

// Leaves bytes null, which is how write tells a growable file from one over a caller's bytes.
koMemFile::koMemFile(const char* fileName)
    : bytes(nullptr),
      owned(nullptr),
      size(0),
      capacity(0),
      position(0),
      memName(fileName),
      open_(true),
      writeFails(false) {}

koMemFile::~koMemFile() {
  KO_FREE(owned);
}

bool koMemFile::isOpen() const {
  return open_;
}

int koMemFile::close() {
  open_ = false;
  return 0;
}

long koMemFile::getLength() const {
  return open_ ? static_cast<long>(size) : 0;
}

int koMemFile::read(void* to, int count, long offset) {
  if (!open_ || to == nullptr || count <= 0) return 0;
  // A negative offset reads on from position, which writes do not move, as they append at size.
  if (offset >= 0) position = static_cast<std::size_t>(offset);
  if (position >= size) return 0;
  std::size_t take = size - position;
  if (take > static_cast<std::size_t>(count)) take = static_cast<std::size_t>(count);
  std::memcpy(to, bytes + position, take);
  position += take;
  return static_cast<int>(take);
}

const char* koMemFile::getFileName() const {
  return memName;
}

// Capacity doubles from 4096: a need of 5000 then gives 8192, one of 20000 gives 20000. The old
// block is freed after the copy, so the contents survive a failed allocation.
bool koMemFile::reserve(std::size_t needed) {
  if (needed <= capacity) return true;
  std::size_t grown = capacity < 4096 ? 4096 : capacity * 2;
  if (grown < needed) grown = needed;
  auto* larger = static_cast<unsigned char*>(KO_MALLOC(grown));
  if (larger == nullptr) return false;
  if (size > 0) std::memcpy(larger, bytes, size);
  KO_FREE(owned);
  owned = larger;
  bytes = larger;
  capacity = grown;
  return true;
}

int koMemFile::write(const void* from, int count) {
  // A file made over a caller's bytes is read-only.
  if (!open_ || from == nullptr || count <= 0 || writeFails) return 0;
  if (bytes != nullptr && owned == nullptr) return 0;
  if (!reserve(size + static_cast<std::size_t>(count))) return 0;
  std::memcpy(owned + size, from, static_cast<std::size_t>(count));
  size += static_cast<std::size_t>(count);
  return count;
}

int koMemFile::flush() {
  return open_ ? 0 : koStatusFailure;
}
