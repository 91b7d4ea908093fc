#pragma once

// For the tests and benchmarks that link the plug-in's objects: the support library itself does
// not, so this header has no source file there.

#include <cstddef>

#include "gif_builder.h"
#include "giflib_view.h"
#include "koFile.h"
#include "koImage.h"
#include "notify_capture.h"
#include "vira_gif.h"

namespace kogif_test {

// Pixels of a gifOfImageData file that the plug-in's reader gives a colour other than their
// index's in its table (indices top row first); all of them when it reads no RGB image of their
// size.
inline std::size_t readerMismatches(const Bytes& file, const Bytes& indices, int width,
                                    int height) {
  koImageLoader_gif* loader = koImageLoader_gif::create();
  if (loader == nullptr) return indices.size();
  koImageBase* image = nullptr;
  {
    NotifyCapture quiet;
    koMemFile in(file.data(), file.size(), "image-data.gif");
    image = loader->read(&in, nullptr, nullptr);
  }
  loader->unref();
  if (image == nullptr || image->getNumComponents() != 3 ||
      image->getDataSize() != indices.size() * 3) {
    delete image;
    return indices.size();
  }
  std::size_t wrong = 0;
  for (int y = 0; y < height; ++y) {
    // Host images hold the bottom row first.
    const unsigned char* row =
        image->getData() + static_cast<std::size_t>(height - 1 - y) * width * 3;
    for (int x = 0; x < width; ++x) {
      const unsigned char index = indices[static_cast<std::size_t>(y) * width + x];
      wrong += row[3 * x] != expectedGamma(index) ||
               row[3 * x + 1] != expectedGamma(static_cast<unsigned char>(255 - index));
    }
  }
  delete image;
  return wrong;
}

}  // namespace kogif_test
