#pragma once

// The host library's compiler attributes, spelled here and nowhere else.

// The host library is built with hidden visibility; this marks what its clients may use.
#define VADU_API __attribute__((visibility("default")))

// A function taking a printf format at argument formatAt and its arguments from firstAt on, so
// that the compiler checks the calls.
#define VADU_PRINTF_FORMAT(formatAt, firstAt) __attribute__((format(printf, formatAt, firstAt)))

// A helper that must be inlined: it passes vector registers, which a call would put in memory.
#define VADU_FORCE_INLINE inline __attribute__((always_inline))
