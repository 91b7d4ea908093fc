#pragma once

namespace kogif {

struct GifImageEntry;
class Reason;

// The most indices that an image's code stream of this many data bytes (its sub-blocks' contents)
// can give at LZW's greatest expansion, for the minimum code sizes the plug-in decodes, 0 to 11;
// any other size gives none.
//
// After a clear code, or at the start, the k-th code gives at most k indices: it names a root, an
// entry defined before it or the one it defines, each one index longer than the code that
// defined it. An entry is defined by every code but the first, so the table is full after
// 4095 - 2^size codes and no string is longer than that; the codes are size + 1 bits wide and
// one bit wider whenever the table grows to the next power of two, up to 12 bits. Every code that
// starts within the data is counted at its greatest length, even the one the end cuts short:
// that covers what clear codes can add, whose shorter codes may use the last bits that a run
// without them leaves over.
unsigned long long mostIndicesFrom(int minCodeSize, unsigned long long dataBytes);

// Whether the image is not to be read: more pixels than the limit, or, unless short data is
// allowed, more than its data could fill. If so, appends why to the reason, which already names
// the image ("image 2 of "): "WxH, N pixels, at offset O is above --max-pixels L", or "WxH, N
// pixels, at offset O has B bytes of image data, enough for at most M pixels" and how to read it
// anyway.
bool describeRefusedImage(const GifImageEntry& image, unsigned long long maxPixels,
                          bool allowShortData, Reason* reason);

}  // namespace kogif
