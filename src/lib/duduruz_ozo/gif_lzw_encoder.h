#pragma once

#include <cstddef>

namespace duduruz_ozo {

// Receives the encoded bytes in order; false stops the encoding (a write error).
using LzwSink = bool (*)(void* context, const unsigned char* bytes, std::size_t count);

// Room for the encoder and its two string tables, some 180 KB: more than the stack of a host's
// thread may hold, so it is a block from the host allocator. A writer takes it before the stream
// starts, so that without memory for it nothing is written. One room serves one encoding at a
// time, any number of them in turn.
class LzwEncoderRoom {
 public:
  LzwEncoderRoom();
  ~LzwEncoderRoom();
  LzwEncoderRoom(const LzwEncoderRoom&) = delete;
  LzwEncoderRoom& operator=(const LzwEncoderRoom&) = delete;

  // False when the host allocator refused the block.
  bool taken() const { return bytes != nullptr; }
  // Where the encoder is built; null when not taken.
  void* get() const { return bytes; }

 private:
  void* bytes;
};

// Writes the table-based image data of one GIF image: the minimum code size byte, data
// sub-blocks of up to 255 bytes, and the block terminator. Indices must be below
// 1 << minCodeSize; minCodeSize 2 to 8. False when the sink refused bytes, the room was not
// taken or arguments are bad; the last two are found before any byte reaches the sink.
bool writeLzwImageData(const LzwEncoderRoom& room, const unsigned char* indices, std::size_t count,
                       int minCodeSize, LzwSink sink, void* context);

}  // namespace duduruz_ozo
