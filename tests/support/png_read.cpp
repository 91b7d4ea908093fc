/*
 * Decodes a PNG file into a host image of 8-bit grey or RGB, with alpha when the file has it, and
 * gives null when a step fails.
 */
#include "png_read.h"

#include <png.h>

#include <cstring>

namespace kogif_test {

std::unique_ptr<koImageBase> readPngImage(const std::string& path) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return nullptr;
  bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  bool colour = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
  png.format = colour ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB)
                      : (alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY);
  std::unique_ptr<koImageBase> image(new koImage);
  image->setDimensions(static_cast<int>(png.width), static_cast<int>(png.height));
  PixelType type = colour ? PixelType(PixelType::RGB, 8, 8, 8, alpha ? 8 : 0)
                          : PixelType(PixelType::Grey, 8, alpha ? 8 : 0, 0, 0);
  if (image->setPixelType(type) != 1 || image->allocateData() != 1 ||
      image->getDataSize() != PNG_IMAGE_SIZE(png)) {
    // Needed only on this path: png_image_finish_read releases the libpng state itself, whether it
    // succeeds or not.
    png_image_free(&png);
    return nullptr;
  }
  // The negative stride makes libpng store the bottom row first, the order host images use.
  png_int_32 stride = -static_cast<png_int_32>(PNG_IMAGE_ROW_STRIDE(png));
  if (!png_image_finish_read(&png, nullptr, image->getData(), stride, nullptr)) return nullptr;
  return image;
}

}  // namespace kogif_test
