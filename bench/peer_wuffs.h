#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Decodes every frame of a GIF in memory onto an RGB canvas of the logical screen, with buffers
// of its own taken from malloc and given back before returning. The canvas's pixel count, or
// -1 when the file is refused.
long peer_wuffs_decode_rgb(const unsigned char* data, size_t size);

#ifdef __cplusplus
}
#endif
