#pragma once

// The host library is built with hidden visibility; this marks what its clients may use.
#define VADU_API __attribute__((visibility("default")))
