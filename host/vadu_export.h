#pragma once

// The compiler attributes of the host library's headers.

// The host library is built with hidden visibility; this marks what its clients may use.
#define VADU_API __attribute__((visibility("default")))

// A function taking a printf format at argument formatAt and its arguments from firstAt on, so
// that the compiler checks the calls.
#define VADU_PRINTF_FORMAT(formatAt, firstAt) __attribute__((format(printf, formatAt, firstAt)))
