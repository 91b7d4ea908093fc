// The Wuffs GIF decoder as a read baseline; this unit is the only one that sees its source.

#define WUFFS_IMPLEMENTATION
#define WUFFS_CONFIG__MODULES
#define WUFFS_CONFIG__MODULE__BASE
#define WUFFS_CONFIG__MODULE__GIF
#define WUFFS_CONFIG__MODULE__LZW
#include "wuffs-v0.4.c"

#include <stdlib.h>

#include "peer_wuffs.h"

// The value of result steers the whole function: it holds the pixel count while all goes well, and
// a negative value skips or ends the frame loop. Each pass needs the frame's config decoded before
// its pixels, both from the same source.
static long decode_frames(wuffs_gif__decoder* decoder, wuffs_base__io_buffer* source) {
  wuffs_base__image_config image_config;
  wuffs_base__status status =
      wuffs_gif__decoder__decode_image_config(decoder, &image_config, source);
  if (!wuffs_base__status__is_ok(&status)) return -1;
  const uint32_t width = wuffs_base__pixel_config__width(&image_config.pixcfg);
  const uint32_t height = wuffs_base__pixel_config__height(&image_config.pixcfg);
  // Keeps the size but asks for three bytes per pixel, which canvas_bytes relies on: 10 by 4
  // pixels take 120 bytes.
  wuffs_base__pixel_config__set(&image_config.pixcfg, WUFFS_BASE__PIXEL_FORMAT__RGB,
                                WUFFS_BASE__PIXEL_SUBSAMPLING__NONE, width, height);
  const size_t canvas_bytes = (size_t)width * height * 3;
  const uint64_t work_bytes = wuffs_gif__decoder__workbuf_len(decoder).max_incl;
  // malloc(0) may return null, which would look like a lack of memory, so an empty buffer asks for
  // one byte.
  uint8_t* canvas = malloc(canvas_bytes != 0 ? canvas_bytes : 1);
  uint8_t* work = malloc(work_bytes != 0 ? (size_t)work_bytes : 1);
  long result = -1;
  wuffs_base__pixel_buffer pixels;
  if (canvas != NULL && work != NULL) {
    status = wuffs_base__pixel_buffer__set_from_slice(
        &pixels, &image_config.pixcfg, wuffs_base__make_slice_u8(canvas, canvas_bytes));
    result = wuffs_base__status__is_ok(&status) ? (long)width * height : -1;
  }
  long frames = 0;
  while (result >= 0) {
    wuffs_base__frame_config frame_config;
    status = wuffs_gif__decoder__decode_frame_config(decoder, &frame_config, source);
    // The end-of-data note is not an ok status either, so it must be tested first, or every
    // complete file would be refused.
    if (status.repr == wuffs_base__note__end_of_data) break;
    if (!wuffs_base__status__is_ok(&status)) {
      result = -1;
      break;
    }
    status =
        wuffs_gif__decoder__decode_frame(decoder, &pixels, source, WUFFS_BASE__PIXEL_BLEND__SRC,
                                         wuffs_base__make_slice_u8(work, work_bytes), NULL);
    if (!wuffs_base__status__is_ok(&status)) result = -1;
    ++frames;
  }
  // A valid header with no frame after it counts as refused.
  if (frames == 0) result = -1;
  free(work);
  free(canvas);
  return result;
}

long peer_wuffs_decode_rgb(const unsigned char* data, size_t size) {
  wuffs_gif__decoder* decoder = malloc(sizeof__wuffs_gif__decoder());
  if (decoder == NULL) return -1;
  long result = -1;
  wuffs_base__status status =
      wuffs_gif__decoder__initialize(decoder, sizeof__wuffs_gif__decoder(), WUFFS_VERSION,
                                     WUFFS_INITIALIZE__LEAVE_INTERNAL_BUFFERS_UNINITIALIZED);
  if (wuffs_base__status__is_ok(&status)) {
    // The last argument marks the source as closed: no bytes follow, so data that stops early is
    // an error rather than a wait for more.
    wuffs_base__io_buffer source = wuffs_base__ptr_u8__reader((uint8_t*)data, size, true);
    result = decode_frames(decoder, &source);
  }
  free(decoder);
  return result;
}
