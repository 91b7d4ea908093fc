#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "koAllocRef.h"

namespace {

// Every block starts with this header, so free knows the size it gives back. A multiple of 16
// bytes keeps the caller's part aligned as malloc's own blocks are.
struct alignas(16) BlockHeader {
  std::size_t size;      // as requested
  std::size_t capacity;  // as obtained from the system; larger for a reused block
  std::size_t guard;
};
static_assert(sizeof(BlockHeader) % 16 == 0, "the caller's part stays aligned");

constexpr std::size_t kGuard = 0x6b6f416c6c6f63ULL;  // marks a live block of this allocator
constexpr std::size_t kDefaultLimit = std::size_t{1} << 30;

// Settings come from the environment once, at the allocator's first use, before a host can have
// installed a notify sink: a value that is not one of the accepted forms gets one line on
// standard error, and the default stays.
void warnAboutSetting(const char* name, const char* value, const char* accepted, const char* kept) {
  std::fprintf(stderr, "vadu2_0V: ignoring %s=\"%s\": not %s; keeping %s\n", name, value, accepted,
               kept);
}

// Decimal digits with an optional K, M or G (1024, 1024^2, 1024^3); false for any other text,
// for zero, which would refuse every request, and for a count beyond size_t.
bool parseByteCount(const char* text, std::size_t* bytes) {
  const char* at = text;
  if (*at < '0' || *at > '9') return false;
  std::size_t value = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    auto digit = static_cast<std::size_t>(*at - '0');
    if (value > (SIZE_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  int shift = *at == 'K' ? 10 : *at == 'M' ? 20 : *at == 'G' ? 30 : 0;
  if (shift != 0) ++at;
  if (*at != '\0' || value == 0 || value > (SIZE_MAX >> shift)) return false;
  *bytes = value << shift;
  return true;
}

std::size_t limitFromEnvironment() {
  const char* text = std::getenv("VADU_ALLOC_LIMIT");
  if (text == nullptr || *text == '\0') return kDefaultLimit;
  std::size_t limit = 0;
  if (parseByteCount(text, &limit)) return limit;
  warnAboutSetting("VADU_ALLOC_LIMIT", text,
                   "a positive byte count (digits, optionally followed by K, M or G)",
                   "the default of 1073741824 bytes (1G)");
  return kDefaultLimit;
}

// VADU_ALLOC_CACHE: 0, off, false, no or 1, on, true, yes; unset or empty is on.
bool cacheFromEnvironment() {
  const char* text = std::getenv("VADU_ALLOC_CACHE");
  if (text == nullptr || *text == '\0') return true;
  for (const char* word : {"0", "off", "false", "no"}) {
    if (std::strcmp(text, word) == 0) return false;
  }
  for (const char* word : {"1", "on", "true", "yes"}) {
    if (std::strcmp(text, word) == 0) return true;
  }
  warnAboutSetting("VADU_ALLOC_CACHE", text, "one of 0, 1, off, on, false, true, no, yes",
                   "the default (on)");
  return true;
}

struct Ledger {
  std::atomic<std::size_t> liveBlocks{0};
  std::atomic<std::size_t> liveBytes{0};
  std::atomic<std::size_t> peakBytes{0};
  std::atomic<unsigned long> allocations{0};
  std::atomic<std::size_t> limit{limitFromEnvironment()};
  std::atomic<int> fillByte{-1};
  std::atomic<std::size_t> lastRefused{0};
  std::atomic<unsigned long> refusals{0};

  // The fault hook: the allocation numbered failAt fails (and every later one with failAfter).
  // armed is set while failAt is, so that an allocation with the hook off takes no lock.
  std::mutex faultMutex;
  std::atomic<bool> armed{false};
  unsigned long failAt = 0;
  bool failAfter = false;
};

// Built on first use, never destroyed, so that allocations from static destructors of clients
// still find it.
Ledger& ledger() {
  static Ledger* instance = new Ledger;
  return *instance;
}

// Large blocks freed recently, kept for the next request of about their size, as system
// allocators do for smaller ones: a host that reads one picture after another then works in warm
// pages instead of faulting in fresh ones for every buffer. Only blocks of 32 MiB and more: the
// system allocator (glibc) keeps smaller freed blocks in its heap once it has seen their size,
// and maps only those larger fresh from the kernel each time; kept smaller blocks would instead
// keep their pages from it, and it would take fresh ones for the next size. Off under
// AddressSanitizer and when VADU_ALLOC_CACHE turns it off, so that memory checkers see every
// block come and go.
class LargeBlockCache {
 public:
  static constexpr std::size_t kMinBlock = std::size_t{32} << 20;
  static constexpr std::size_t kMaxBytes = std::size_t{256} << 20;
  static constexpr int kSlots = 8;

  LargeBlockCache() : enabled(enabledByEnvironment()) {}

  // A kept block of at least size bytes and not wastefully larger, or null. When none fits, the
  // kept blocks too small for the request go back to the system first: a system allocator joins
  // freed neighbours and serves the request from their pages, which a cache holding them on
  // would make it take fresh from the kernel instead.
  BlockHeader* take(std::size_t size) {
    if (!enabled || size < kMinBlock) return nullptr;
    BlockHeader* released[kSlots];
    int releasedCount = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      int best = -1;
      for (int i = 0; i < count; ++i) {
        std::size_t capacity = slots[i]->capacity;
        if (capacity >= size && capacity - size <= size / 4 &&
            (best < 0 || capacity < slots[best]->capacity)) {
          best = i;
        }
      }
      if (best >= 0) return removeAt(best);
      for (int i = count - 1; i >= 0; --i) {
        if (slots[i]->capacity < size) released[releasedCount++] = removeAt(i);
      }
    }
    for (int i = 0; i < releasedCount; ++i) std::free(released[i]);
    return nullptr;
  }

  // False when the block is not kept; the caller then gives it back to the system. To make room
  // the blocks kept longest go back first: a host whose pictures change size would otherwise
  // find the cache full of sizes it no longer asks for, and fresh pages for every buffer.
  bool keep(BlockHeader* block) {
    if (!enabled || block->capacity < kMinBlock || block->capacity > kMaxBytes) return false;
    BlockHeader* evicted[kSlots];
    int evictedCount = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      while (count > 0 && (count == kSlots || bytes + block->capacity > kMaxBytes)) {
        evicted[evictedCount++] = removeAt(0);
      }
      slots[count++] = block;
      bytes += block->capacity;
    }
    for (int i = 0; i < evictedCount; ++i) std::free(evicted[i]);
    return true;
  }

  void trim() {
    std::lock_guard<std::mutex> lock(mutex);
    while (count > 0) std::free(slots[--count]);
    bytes = 0;
  }

  bool isEnabled() const { return enabled; }

 private:
  // The setting is checked even where a memory checker keeps the cache off, so that a wrong
  // value is reported under every build.
  static bool enabledByEnvironment() {
    bool wanted = cacheFromEnvironment();
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
    return false;
#endif
#endif
    return wanted;
  }

  // The slot's block, the others kept in the order they came. Under the lock.
  BlockHeader* removeAt(int at) {
    BlockHeader* block = slots[at];
    for (int i = at; i + 1 < count; ++i) slots[i] = slots[i + 1];
    --count;
    bytes -= block->capacity;
    return block;
  }

  std::mutex mutex;
  bool enabled;
  BlockHeader* slots[kSlots] = {};
  int count = 0;
  std::size_t bytes = 0;
};

LargeBlockCache& largeBlocks() {
  static LargeBlockCache* instance = new LargeBlockCache;
  return *instance;
}

bool faultHookFires(Ledger& l, unsigned long number) {
  if (!l.armed.load()) return false;
  std::lock_guard<std::mutex> lock(l.faultMutex);
  if (l.failAt == 0) return false;
  if (number == l.failAt) {
    if (!l.failAfter) {
      l.failAt = 0;
      l.armed.store(false);
    }
    return true;
  }
  return l.failAfter && number > l.failAt;
}

void notePeak(Ledger& l, std::size_t live) {
  std::size_t peak = l.peakBytes.load(std::memory_order_relaxed);
  while (live > peak && !l.peakBytes.compare_exchange_weak(peak, live)) {
  }
}

void noteRefusal(Ledger& l, std::size_t size) {
  l.lastRefused.store(size);
  l.refusals.fetch_add(1);
}

BlockHeader* headerOf(const void* ptr) {
  return reinterpret_cast<BlockHeader*>(
      const_cast<unsigned char*>(static_cast<const unsigned char*>(ptr)) - sizeof(BlockHeader));
}

}  // namespace

void* koAllocRef::malloc(std::size_t size, const char* /*file*/, int /*line*/) {
  Ledger& l = ledger();
  unsigned long number = ++l.allocations;
  if (faultHookFires(l, number) || size > l.limit.load() || size > SIZE_MAX - sizeof(BlockHeader)) {
    noteRefusal(l, size);
    return nullptr;
  }

  BlockHeader* header = largeBlocks().take(size);
  if (header == nullptr) {
    header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (header == nullptr) {
      noteRefusal(l, size);
      return nullptr;
    }
    header->capacity = size;
  }
  header->size = size;
  header->guard = kGuard;
  void* block = header + 1;
  int fill = l.fillByte.load();
  if (fill >= 0) std::memset(block, fill, size);

  l.liveBlocks.fetch_add(1);
  notePeak(l, l.liveBytes.fetch_add(size) + size);
  return block;
}

void koAllocRef::free(void* ptr, const char* /*file*/, int /*line*/) {
  if (ptr == nullptr) return;
  BlockHeader* header = headerOf(ptr);
  if (header->guard != kGuard) std::abort();  // not ours, or freed twice
  header->guard = 0;
  Ledger& l = ledger();
  l.liveBlocks.fetch_sub(1);
  l.liveBytes.fetch_sub(header->size);
  if (!largeBlocks().keep(header)) std::free(header);
}

std::size_t koAllocRef::getLiveBlocks() {
  return ledger().liveBlocks.load();
}
std::size_t koAllocRef::getLiveBytes() {
  return ledger().liveBytes.load();
}
std::size_t koAllocRef::getPeakBytes() {
  return ledger().peakBytes.load();
}
void koAllocRef::resetPeakBytes() {
  ledger().peakBytes.store(ledger().liveBytes.load());
}
unsigned long koAllocRef::getAllocationCount() {
  return ledger().allocations.load();
}
std::size_t koAllocRef::getLastRefusedSize() {
  return ledger().lastRefused.load();
}
unsigned long koAllocRef::getRefusalCount() {
  return ledger().refusals.load();
}
std::size_t koAllocRef::getLimit() {
  return ledger().limit.load();
}
void koAllocRef::setLimit(std::size_t bytes) {
  ledger().limit.store(bytes);
}

void koAllocRef::failAllocation(unsigned long k, bool everyAfter) {
  Ledger& l = ledger();
  std::lock_guard<std::mutex> lock(l.faultMutex);
  l.failAt = k == 0 ? 0 : l.allocations.load() + k;
  l.failAfter = everyAfter;
  l.armed.store(l.failAt != 0);
}

void koAllocRef::setFillByte(int byte) {
  ledger().fillByte.store(byte < 0 || byte > 255 ? -1 : byte);
}

bool koAllocRef::isCacheEnabled() {
  return largeBlocks().isEnabled();
}

void koAllocRef::releaseCachedBlocks() {
  largeBlocks().trim();
}

std::size_t koAllocRef::getBlockSize(const void* ptr) {
  return ptr == nullptr ? 0 : headerOf(ptr)->size;
}
