#pragma once

#include <cstddef>
#include <memory>

#include "koImage.h"

namespace kogif {

struct GifStructure;
class LoaderRef;
class PluginMessages;
class Reason;

// The frames of a GIF as a viewer shows them: the logical screen, clear at first, with the
// images drawn one after another at their offsets, transparent pixels leaving what lies below,
// and each image disposed of as its graphic control asks before the next is drawn (1 leaves
// it, 2 clears its area, 3 puts back what it covered). Every image comes from the plug-in: a
// stream of the file's header, screen and global table, the image's own graphic control and
// the image itself, read on one loader in file order, gives the image with the colours and
// gamma curve that a read of the whole file applies to it. The frames are composed from those
// results, so they carry the curve too.
class FrameComposer {
 public:
  // The file's bytes and their walk must outlive the composer.
  FrameComposer(const unsigned char* bytes, std::size_t size, const GifStructure& structure,
                const char* name);
  ~FrameComposer();
  FrameComposer(const FrameComposer&) = delete;
  FrameComposer& operator=(const FrameComposer&) = delete;

  // The clear screen; false with the reason when it cannot be had. Each image is then refused
  // above maxPixels and, unless short data is allowed, when its data cannot fill it.
  bool start(unsigned long long maxPixels, bool allowShortData, Reason* reason);
  // Disposes of the image drawn last and draws the next; false with the reason when the plug-in
  // gives no image.
  bool drawNext(const LoaderRef& loader, PluginMessages* messages, Reason* reason);
  std::size_t framesDrawn() const { return drawn; }
  // The screen as it stands: RGBA, or RGB when no pixel is transparent; bottom row first.
  const koImageBase& frame();

 private:
  bool readImage(std::size_t index, const LoaderRef& loader, PluginMessages* messages,
                 Reason* reason, std::unique_ptr<koImageBase>* image);
  void dispose(std::size_t index);
  void draw(std::size_t index, const koImageBase& image);

  const unsigned char* data;
  std::size_t length;
  const GifStructure& gif;
  const char* fileName;
  unsigned long long pixelLimit = 0;
  bool shortDataAllowed = false;
  koImage canvas;
  koImage saved;   // the screen before an image that is to be put back (disposal 3)
  koImage opaque;  // the screen without alpha, when it has no transparent pixel
  unsigned char* stream = nullptr;  // one image's stream for the plug-in
  std::size_t drawn = 0;
};

}  // namespace kogif
