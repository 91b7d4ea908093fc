#pragma once

// The plug-in's compiler attributes, spelled once. Where a loop's speed rests on a helper being
// inlined, the helper says so with DUDURUZ_ALWAYS_INLINE rather than leaving it to the inlining
// budget of one optimisation level.
#if defined(__GNUC__)
#define DUDURUZ_ALWAYS_INLINE inline __attribute__((always_inline))
#define DUDURUZ_NOINLINE __attribute__((noinline))
#define DUDURUZ_COLD __attribute__((cold))
#else
#define DUDURUZ_ALWAYS_INLINE inline
#define DUDURUZ_NOINLINE
#define DUDURUZ_COLD
#endif

// The functions every read runs, kept together in one section of their own, apart from the
// writer and the failure paths.
#if defined(__GNUC__) && defined(__ELF__)
#define DUDURUZ_READ_PATH __attribute__((section(".text.hot.duduruz_read")))
#else
#define DUDURUZ_READ_PATH
#endif
