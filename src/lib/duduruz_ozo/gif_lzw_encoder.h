#pragma once

#include <cstddef>

namespace duduruz_ozo {

// Receives the encoded bytes in order; false stops the encoding (a write error).
using LzwSink = bool (*)(void* context, const unsigned char* bytes, std::size_t count);

// Writes the table-based image data of one GIF image: the minimum code size byte, data
// sub-blocks of up to 255 bytes, and the block terminator. Indices must be below
// 1 << minCodeSize; minCodeSize 2 to 8. False when the sink refused bytes or arguments are bad;
// bad arguments are found before any byte reaches the sink.
bool writeLzwImageData(const unsigned char* indices, std::size_t count, int minCodeSize,
                       LzwSink sink, void* context);

}  // namespace duduruz_ozo
