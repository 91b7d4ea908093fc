#pragma once

#include <cstdio>

namespace kogif {

class InputBytes;

// Copies from the file the bytes that a read of the GIF stream in it takes, and no more: the
// header; when it starts with the signature, the screen descriptor and global colour table, then
// block after block up to the trailer, a byte 0xFF, a byte that introduces no block (which the
// read fails on) or the end of the input. So an input that is no GIF costs its first bytes, and
// one that goes on past its stream, or forever, costs only the stream. False when the bytes
// cannot be kept or the file cannot be read; what was copied stays in `out`.
bool copyGifStream(std::FILE* file, InputBytes* out);

}  // namespace kogif
