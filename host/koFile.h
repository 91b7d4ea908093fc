#pragma once

#include <cstddef>

#include "koStatus.h"
#include "vadu_export.h"

// A file read or written through a buffer, so that small reads cost no system call each. Made on
// the stack or as a member; destruction closes the file.
//
// The virtual table is the host's: isOpen, close, getLength, read and getFileName in that order,
// and no destructor among them, so the destructor is public and not virtual. Plug-ins make and
// destroy a koFile by value, and every other file is destroyed as its own type, never through a
// koFile pointer. Writing and flushing are assumed to be the host's next two virtuals, write and
// then flush, after getFileName: a plug-in reaches them through the table and imports no symbol
// for them.
class VADU_API koFile {
 public:
  koFile();
  ~koFile();
  koFile(const koFile&) = delete;
  koFile& operator=(const koFile&) = delete;

  // Modes as fopen: "rb" reads, "wb" creates or truncates, "ab" appends. 0 on success,
  // koStatusFailure when the file cannot be opened (or a file is already open).
  int open(const char* name, const char* mode);

  virtual bool isOpen() const;
  // 0 on success, koStatusFailure when buffered output could not be written.
  virtual int close();
  // Length in bytes; 0 when empty or not open.
  virtual long getLength() const;
  // Reads up to count bytes at the current position (offset -1) or, first moving there, at the
  // byte offset given. The number of bytes read; 0 at the end of the file, on error, or when
  // not open.
  virtual int read(void* buffer, int count, long offset);
  // The name given to open; null when there is none.
  virtual const char* getFileName() const;
  // The number of bytes taken; less than count on error.
  virtual int write(const void* buffer, int count);
  // Pushes buffered output to the system: 0, or koStatusFailure on error.
  virtual int flush();

 private:
  bool fillBuffer();
  bool drainBuffer();
  void releaseState();

  int fd;
  bool writing;
  char* name;
  unsigned char* buffer;
  int bufferFill;  // bytes held in buffer
  int bufferPos;   // next byte of buffer to hand out (reading)
  bool failed;     // a write error happened since open
};

// A file over bytes in memory: over a caller's buffer for reading (not copied; it must outlive
// the file), or growing as it is written. Open from construction until close.
class VADU_API koMemFile : public koFile {
 public:
  // Reading; a null name makes a file without a name.
  koMemFile(const void* data, std::size_t size, const char* name);
  // Writing, into storage of its own.
  explicit koMemFile(const char* name);
  ~koMemFile();

  bool isOpen() const override;
  int close() override;
  long getLength() const override;
  int read(void* buffer, int count, long offset) override;
  const char* getFileName() const override;
  int write(const void* buffer, int count) override;
  int flush() override;

  // What the file holds (for a written file, everything written so far).
  const unsigned char* getBytes() const { return bytes; }
  std::size_t getSize() const { return size; }
  // Makes every later write fail, to test how writers handle a full disk.
  void failWrites(bool fail) { writeFails = fail; }

 private:
  bool reserve(std::size_t needed);

  const unsigned char* bytes;
  unsigned char* owned;  // storage of a written file
  std::size_t size;
  std::size_t capacity;
  std::size_t position;
  const char* memName;
  bool open_;
  bool writeFails;
};
