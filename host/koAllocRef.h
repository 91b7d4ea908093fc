#pragma once

#include <cstddef>

#include "vadu_export.h"

// Tagged allocation for the host and its plug-ins. Every block is counted, so a test can assert
// that a call gave back everything it took; a single request above the limit is refused, so a
// file declaring a huge image fails cleanly instead of exhausting the machine; and a fault hook
// makes a chosen allocation fail. All of it is safe to use from several threads.
class VADU_API koAllocRef {
 public:
  // Null when there is no memory or the request exceeds the limit. A request for 0 bytes gives a
  // valid pointer that free takes back.
  static void* malloc(std::size_t size, const char* file, int line);
  // Null is accepted and ignored.
  static void free(void* ptr, const char* file, int line);

  static std::size_t getLiveBlocks();
  static std::size_t getLiveBytes();
  // Highest live byte count since the last resetPeakBytes.
  static std::size_t getPeakBytes();
  static void resetPeakBytes();
  // Allocations made so far, failed ones included.
  static unsigned long getAllocationCount();

  // Requests refused so far, and the size of the latest one (0 when none was), for a host's
  // message when a call fails for want of memory.
  static unsigned long getRefusalCount();
  static std::size_t getLastRefusedSize();

  // Largest single request that is granted; the default is 1 GiB, or VADU_ALLOC_LIMIT: a
  // positive byte count, optionally followed by K, M or G (binary multiples). Any other value
  // is reported on standard error and the default kept.
  static std::size_t getLimit();
  static void setLimit(std::size_t bytes);

  // Fault injection: the k-th allocation from now (k >= 1) fails; with everyAfter, that one and
  // every later one fail. k = 0 switches the hook off.
  static void failAllocation(unsigned long k, bool everyAfter = false);

  // Fills every new block with this byte (0 to 255), or leaves it as the system gives it (-1).
  static void setFillByte(int byte);

  // Large blocks freed recently are kept for reuse, unless VADU_ALLOC_CACHE is 0, off, false or
  // no (1, on, true and yes keep it on; any other value is reported on standard error and
  // changes nothing), and never under AddressSanitizer.
  static bool isCacheEnabled();
  // Gives the kept blocks back to the system.
  static void releaseCachedBlocks();

  // Size of a live block as it was requested.
  static std::size_t getBlockSize(const void* ptr);
};

#define KO_MALLOC(size) koAllocRef::malloc((size), __FILE__, __LINE__)
#define KO_FREE(ptr) koAllocRef::free((ptr), __FILE__, __LINE__)
