#pragma once

#include <cstddef>

#include "koAllocRef.h"
#include "koNotify.h"

namespace kogif_test {

// Each guard sets one of the host's process-wide settings for its own lifetime and puts it back,
// also when a failed assertion leaves the test early: valgrind runs a whole test binary in one
// process, where a setting left behind changes every later test.

// Largest single request the allocator grants.
class AllocLimitGuard {
 public:
  explicit AllocLimitGuard(std::size_t bytes) : previous(koAllocRef::getLimit()) {
    koAllocRef::setLimit(bytes);
  }
  ~AllocLimitGuard() { koAllocRef::setLimit(previous); }
  AllocLimitGuard(const AllocLimitGuard&) = delete;
  AllocLimitGuard& operator=(const AllocLimitGuard&) = delete;

 private:
  std::size_t previous;
};

// The fault hook: the k-th allocation from now fails (with everyAfter, every later one too). The
// hook cannot be read back; the guard switches it off.
class FailAllocationGuard {
 public:
  explicit FailAllocationGuard(unsigned long k, bool everyAfter = false) {
    koAllocRef::failAllocation(k, everyAfter);
  }
  ~FailAllocationGuard() { koAllocRef::failAllocation(0); }
  FailAllocationGuard(const FailAllocationGuard&) = delete;
  FailAllocationGuard& operator=(const FailAllocationGuard&) = delete;
};

// The byte new blocks are filled with; it cannot be read back, and the guard restores the
// default of no filling.
class FillByteGuard {
 public:
  explicit FillByteGuard(int byte) { koAllocRef::setFillByte(byte); }
  ~FillByteGuard() { koAllocRef::setFillByte(-1); }
  FillByteGuard(const FillByteGuard&) = delete;
  FillByteGuard& operator=(const FillByteGuard&) = delete;
};

// The lowest level of message that is delivered.
class MinLevelGuard {
 public:
  explicit MinLevelGuard(int level) : previous(koNotify::getMinLevel()) {
    koNotify::setMinLevel(level);
  }
  ~MinLevelGuard() { koNotify::setMinLevel(previous); }
  MinLevelGuard(const MinLevelGuard&) = delete;
  MinLevelGuard& operator=(const MinLevelGuard&) = delete;

 private:
  int previous;
};

// Where messages go. The sink cannot be read back; the guard restores the default one.
class NotifySinkGuard {
 public:
  NotifySinkGuard(koNotify::Sink sink, void* context) { koNotify::setSink(sink, context); }
  ~NotifySinkGuard() { koNotify::setSink(nullptr, nullptr); }
  NotifySinkGuard(const NotifySinkGuard&) = delete;
  NotifySinkGuard& operator=(const NotifySinkGuard&) = delete;
};

}  // namespace kogif_test
