/*
 * Builds up a GIF's logical screen one image at a time on an RGBA canvas stored bottom row first.
 * Call start once and see it succeed, then drawNext once per image in file order, and frame
 * whenever the screen is wanted. drawNext has the loader read a small one-image GIF put together
 * in a shared buffer, then undoes the previous image, keeps a copy of the screen if this image
 * will need it, and paints. Canvas, saved copy and drawn count carry the state between calls, so
 * images cannot be skipped or repeated.
 */
#include "frames.h"

#include <algorithm>
#include <cstring>

#include "gif_structure.h"
#include "koAllocRef.h"
#include "koFile.h"
#include "koImageLoader.h"
#include "lzw_bound.h"
#include "plugin.h"
#include "plugin_messages.h"
#include "report.h"

namespace kogif {

namespace {

constexpr std::size_t kScreenEnd = 13;  // header and logical screen descriptor
constexpr unsigned char kTrailer = 0x3B;
constexpr int kRgba = 4;
constexpr int kRestoreBackground = 2;
constexpr int kRestorePrevious = 3;

// Rows and columns of the screen that an image covers.
struct Area {
  int left = 0;
  int top = 0;
  int right = 0;   // past the last column
  int bottom = 0;  // past the last row
};

// Clamping the near edges as well keeps left <= right and top <= bottom. On a screen 100 wide, an
// image 20 wide at 90 covers columns 90 to 99; one at 120 gives 100 to 100, an empty area.
Area areaOnScreen(const GifImageEntry& image, int width, int height, const GifStructure& gif) {
  Area area;
  area.left = std::min(image.left, gif.screenWidth);
  area.top = std::min(image.top, gif.screenHeight);
  area.right = std::min(image.left + width, gif.screenWidth);
  area.bottom = std::min(image.top + height, gif.screenHeight);
  return area;
}

// An image without pixels may have no data, so a null pointer counts as failure only when both
// sides are nonzero.
bool prepareImage(koImage* image, int width, int height, int components) {
  image->setDimensions(width, height);
  return image->setPixelType(PixelType::ofComponents(components)) == 1 &&
         image->allocateData() == 1 && (width == 0 || height == 0 || image->getData() != nullptr);
}

// Bytes shared by the start of each one-image stream: with 256 global colours, 13 + 768 = 781.
std::size_t streamPrefix(const GifStructure& gif) {
  return kScreenEnd + 3 * static_cast<std::size_t>(gif.globalTableSize);
}

}  // namespace

FrameComposer::FrameComposer(const unsigned char* bytes, std::size_t size,
                             const GifStructure& structure, const char* name)
    : data(bytes), length(size), gif(structure), fileName(name) {}

FrameComposer::~FrameComposer() {
  KO_FREE(stream);
}

bool FrameComposer::start(unsigned long long maxPixels, bool allowShortData, Reason* reason) {
  pixelLimit = maxPixels;
  shortDataAllowed = allowShortData;
  // Widened before multiplying: 65535 x 65535 does not fit in an int.
  unsigned long long pixels = static_cast<unsigned long long>(gif.screenWidth) *
                              static_cast<unsigned long long>(gif.screenHeight);
  if (pixels > maxPixels) {
    reason->set("the screen of %dx%d, %llu pixels, is above --max-pixels %llu", gif.screenWidth,
                gif.screenHeight, pixels, maxPixels);
    return false;
  }
  // One buffer serves all images, so it is sized for the largest control block and image together;
  // the extra byte in the allocation is for the trailer.
  std::size_t largest = 0;
  for (const GifImageEntry& image : gif.images) {
    largest = std::max(largest,
                       (image.controlEnd - image.controlOffset) + (image.dataEnd - image.offset));
  }
  // The table size is what the file declares; without this check the copy below could read past
  // the end of the data.
  if (streamPrefix(gif) > length) {
    reason->set("the file ends inside its global colour table");
    return false;
  }
  stream = static_cast<unsigned char*>(KO_MALLOC(streamPrefix(gif) + largest + 1));
  if (stream == nullptr || !prepareImage(&canvas, gif.screenWidth, gif.screenHeight, kRgba)) {
    reason->set("not enough memory for a screen of %dx%d", gif.screenWidth, gif.screenHeight);
    return false;
  }
  // Written once: readImage overwrites only what follows the prefix.
  std::memcpy(stream, data, streamPrefix(gif));
  if (canvas.getData() != nullptr) std::memset(canvas.getData(), 0, canvas.getDataSize());
  return true;
}

bool FrameComposer::readImage(std::size_t index, const LoaderRef& loader, PluginMessages* messages,
                              Reason* reason, std::unique_ptr<koImageBase>* image) {
  const GifImageEntry& entry = gif.images[index];
  Reason refusal;
  refusal.set("image %zu of ", index + 1);
  if (describeRefusedImage(entry, pixelLimit, shortDataAllowed, &refusal)) {
    reason->set("%s", refusal.text());
    return false;
  }
  std::size_t size = streamPrefix(gif);
  // Both offsets are 0 when the image has no graphic control, so nothing is copied for it.
  std::size_t control = entry.controlEnd - entry.controlOffset;
  std::memcpy(stream + size, data + entry.controlOffset, control);
  size += control;
  std::memcpy(stream + size, data + entry.offset, entry.dataEnd - entry.offset);
  size += entry.dataEnd - entry.offset;
  // A cut file is left cut, so that the image reads as it does from the whole file.
  if (entry.dataEnd < length) stream[size++] = kTrailer;

  messages->clear();
  // Taken before the read, so that a refusal during it can be told from earlier ones.
  unsigned long refusals = koAllocRef::getRefusalCount();
  koMemFile file(stream, size, fileName);
  image->reset(loader->read(&file, nullptr, nullptr));
  if (*image) return true;
  if (!describeAllocatorRefusal(refusals, kRgba * pixelsOf(entry), reason)) {
    messages->describeReadFailure(gif, index, index + 1, reason);
  }
  return false;
}

// Works from the declared size, as the decoded image is gone by now. For disposal 3, saved still
// holds the screen from just before that image was drawn.
void FrameComposer::dispose(std::size_t index) {
  const GifImageEntry& entry = gif.images[index];
  if (entry.disposal != kRestoreBackground && entry.disposal != kRestorePrevious) return;
  Area area = areaOnScreen(entry, entry.width, entry.height, gif);
  std::size_t rowBytes = static_cast<std::size_t>(gif.screenWidth) * kRgba;
  for (int y = area.top; y < area.bottom; ++y) {
    // Screen rows count from the top, stored rows from the bottom: with a height of 100, row 0 is
    // stored as row 99.
    std::size_t at = static_cast<std::size_t>(gif.screenHeight - 1 - y) * rowBytes +
                     static_cast<std::size_t>(area.left) * kRgba;
    std::size_t bytes = static_cast<std::size_t>(area.right - area.left) * kRgba;
    if (entry.disposal == kRestoreBackground) {
      std::memset(canvas.getData() + at, 0, bytes);
    } else {
      std::memcpy(canvas.getData() + at, saved.getData() + at, bytes);
    }
  }
}

void FrameComposer::draw(std::size_t index, const koImageBase& image) {
  const GifImageEntry& entry = gif.images[index];
  int width = 0;
  int height = 0;
  image.getDimensions(&width, &height);
  Area area = areaOnScreen(entry, width, height, gif);
  int components = image.getNumComponents();
  bool alpha = components == kRgba;
  for (int y = area.top; y < area.bottom; ++y) {
    // Starts at the image's first column: area.left differs from entry.left only when the area is
    // empty. For height 10 and top 5, screen row 7 is the image's row 2, stored as row 7.
    const unsigned char* from =
        image.getData() + static_cast<std::size_t>(height - 1 - (y - entry.top)) *
                              static_cast<std::size_t>(width) *
                              static_cast<std::size_t>(components);
    unsigned char* to = canvas.getData() + (static_cast<std::size_t>(gif.screenHeight - 1 - y) *
                                                static_cast<std::size_t>(gif.screenWidth) +
                                            static_cast<std::size_t>(area.left)) *
                                               kRgba;
    for (int x = area.left; x < area.right; ++x, from += components, to += kRgba) {
      // Any alpha above 0 is painted as fully opaque, so canvas alpha is either 0 or 255, which
      // frame relies on.
      if (alpha && from[3] == 0) continue;
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
      to[3] = 255;
    }
  }
}

// The caller must stop after the last image, as the index is not checked here. Reading comes
// first, so a failed read leaves the screen and the count as they were.
bool FrameComposer::drawNext(const LoaderRef& loader, PluginMessages* messages, Reason* reason) {
  std::size_t index = drawn;
  std::unique_ptr<koImageBase> image;
  if (!readImage(index, loader, messages, reason, &image)) return false;
  if (index > 0) dispose(index - 1);
  // The copy must be made after the previous image is disposed of and before this one is drawn, or
  // disposal would bring back the wrong screen.
  if (gif.images[index].disposal == kRestorePrevious) {
    if (saved.getData() == nullptr &&
        !prepareImage(&saved, gif.screenWidth, gif.screenHeight, kRgba)) {
      reason->set("not enough memory for a second screen of %dx%d", gif.screenWidth,
                  gif.screenHeight);
      return false;
    }
    if (canvas.getData() != nullptr) {
      std::memcpy(saved.getData(), canvas.getData(), canvas.getDataSize());
    }
  }
  if (canvas.getData() != nullptr) draw(index, *image);
  drawn += 1;
  return true;
}

// One pixel that is not opaque is enough to return the canvas itself. Otherwise the colours are
// copied to opaque, and if that cannot be allocated the RGBA canvas serves instead. The result
// refers to a member, so its pixels may change with later calls.
const koImageBase& FrameComposer::frame() {
  std::size_t pixels =
      static_cast<std::size_t>(gif.screenWidth) * static_cast<std::size_t>(gif.screenHeight);
  const unsigned char* from = canvas.getData();
  for (std::size_t i = 0; i < pixels; ++i) {
    if (from[i * kRgba + 3] != 255) return canvas;
  }
  if (opaque.getData() == nullptr && !prepareImage(&opaque, gif.screenWidth, gif.screenHeight, 3)) {
    return canvas;
  }
  unsigned char* to = opaque.getData();
  for (std::size_t i = 0; i < pixels; ++i) {
    std::memcpy(to + i * 3, from + i * kRgba, 3);
  }
  return opaque;
}

}  // namespace kogif
