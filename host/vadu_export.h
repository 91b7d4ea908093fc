#pragma once

// The host library's compiler attributes, spelled once: those of its headers and of its own code.

// The host library is built with hidden visibility; this marks what its clients may use.
#define VADU_API __attribute__((visibility("default")))

// A function taking a printf format at argument formatAt and its arguments from firstAt on, so
// that the compiler checks the calls.
#define VADU_PRINTF_FORMAT(formatAt, firstAt) __attribute__((format(printf, formatAt, firstAt)))

// For the library's own hot loops, whose speed rests on a helper being inlined (or kept out of
// line) whatever one optimisation level's inlining budget decides.
#define VADU_ALWAYS_INLINE inline __attribute__((always_inline))
#define VADU_NOINLINE __attribute__((noinline))
