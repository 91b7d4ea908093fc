#pragma once

// The plug-in's compiler attributes, spelled once. Where a loop's speed rests on a helper being
// inlined, the helper says so with DUDURUZ_ALWAYS_INLINE rather than leaving it to the inlining
// budget of one optimisation level.
//
// DUDURUZ_RARELY marks a test that is seldom true, so that the common way through a loop is laid
// out straight, without a jump taken.
//
// DUDURUZ_LINE_ALIGNED starts a function at a 64-byte line of its own, for functions that are one
// hot loop: how the loop is fetched then depends on the function's own code alone, not on where
// the linker happens to place it among the rest.
#if defined(__GNUC__)
#define DUDURUZ_ALWAYS_INLINE inline __attribute__((always_inline))
#define DUDURUZ_NOINLINE __attribute__((noinline))
#define DUDURUZ_COLD __attribute__((cold))
#define DUDURUZ_LINE_ALIGNED __attribute__((aligned(64)))
#define DUDURUZ_RARELY(condition) __builtin_expect(!!(condition), 0)
#else
#define DUDURUZ_ALWAYS_INLINE inline
#define DUDURUZ_NOINLINE
#define DUDURUZ_COLD
#define DUDURUZ_LINE_ALIGNED
#define DUDURUZ_RARELY(condition) (condition)
#endif

// The functions every read runs, kept together in one section of their own, apart from the
// writer and the failure paths.
#if defined(__GNUC__) && defined(__ELF__)
#define DUDURUZ_READ_PATH __attribute__((section(".text.hot.duduruz_read")))
#else
#define DUDURUZ_READ_PATH
#endif
