#pragma once

// Which sanitizer this program was built with, for the tests whose expectations or room differ
// under one. GCC says so with its own macros, Clang through __has_feature.

namespace kogif_test {

#if defined(__has_feature)
#define KOGIF_HAS_FEATURE(name) __has_feature(name)
#else
#define KOGIF_HAS_FEATURE(name) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || KOGIF_HAS_FEATURE(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || KOGIF_HAS_FEATURE(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

#if KOGIF_HAS_FEATURE(memory_sanitizer)
constexpr bool kMemorySanitizer = true;
#else
constexpr bool kMemorySanitizer = false;
#endif

#undef KOGIF_HAS_FEATURE

}  // namespace kogif_test
