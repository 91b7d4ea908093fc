/*
 * Supplies inputs for tests of both directions: complete GIF streams chained together with
 * GifBuilder, and raw host images. The streams share one palette and one index pattern, and differ
 * in the feature each adds, such as transparency, interlacing or a local table.
 */
#include "fixtures.h"

#include "koImage.h"

namespace kogif_test {

namespace {

// Eight colours fill a table of 8 exactly and match the code size of 3 used with them.
const std::vector<Rgb> kPalette = {{0, 0, 0},     {255, 255, 255}, {200, 30, 30}, {30, 200, 30},
                                   {30, 30, 200}, {128, 128, 0},   {0, 128, 128}, {90, 90, 90}};

// Runs of three equal indices, moved on by one each row: pixel (16, 8) with 8 colours gives (5 +
// 8) % 8 = 5. Indices stay below colors, which must fit the code size passed to pixels.
Bytes pattern(int width, int height, int colors) {
  Bytes indices;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      indices.push_back(static_cast<unsigned char>((x / 3 + y) % colors));
  }
  return indices;
}

}  // namespace

std::vector<GifFixture> readFixtures() {
  DataLayout small;
  // Image data longer than 11 bytes is spread over several sub-blocks, so a reader has to join
  // codes across their borders.
  small.subBlockSize = 11;
  return {
      {"rgb", GifBuilder()
                  .header()
                  .screen(17, 9, kPalette)
                  .image(0, 0, 17, 9)
                  .pixels(pattern(17, 9, 8), 3)
                  .trailer()
                  .bytes()},
      {"rgba", GifBuilder()
                   .header()
                   .screen(12, 7, kPalette)
                   .graphicControl(1, 0, 3)
                   .image(0, 0, 12, 7)
                   .pixels(pattern(12, 7, 8), 3, small)
                   .trailer()
                   .bytes()},
      {"interlaced", GifBuilder()
                         .header()
                         .screen(9, 13, kPalette)
                         .image(0, 0, 9, 13, {}, true)
                         .pixels(pattern(9, 13, 8), 3)
                         .trailer()
                         .bytes()},
      {"local-table", GifBuilder()
                          .header("GIF87a")
                          .screen(6, 6)
                          .image(0, 0, 6, 6, kPalette)
                          .pixels(pattern(6, 6, 8), 3)
                          .trailer()
                          .bytes()},
      {"two-images", GifBuilder()
                         .header()
                         .screen(10, 10, kPalette)
                         .comment("two images")
                         .graphicControl(1, 0, 0)
                         .image(0, 0, 10, 10)
                         .pixels(pattern(10, 10, 8), 3)
                         .application("NETSCAPE2.0", {{1, 0, 0}})
                         .image(2, 2, 5, 4, {{1, 2, 3}, {4, 5, 6}})
                         .pixels(pattern(5, 4, 2), 2)
                         .trailer()
                         .bytes()},
  };
}

// The caller owns the image.
koImage* makeTestImage(int width, int height, int components) {
  auto* image = new koImage;
  if (image == nullptr) return nullptr;
  image->setDimensions(width, height);
  image->setPixelType(PixelType::ofComponents(components));
  image->allocateData();
  unsigned char* data = image->getData();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = data + (static_cast<std::size_t>(y) * width + x) * components;
      // k is at most 5, so the largest byte is 40 * 5 + 17 * 3 = 251 and nothing wraps.
      int k = (x / 2 + y / 3) % 6;
      for (int c = 0; c < components; ++c) p[c] = static_cast<unsigned char>(40 * k + 17 * c);
      bool hasAlpha = components == 2 || components == 4;
      // Alpha replaces the pattern byte. In a 9 by 6 image the clear corner is 3 by 2 pixels;
      // below 3 in either direction there is none.
      if (hasAlpha) p[components - 1] = x < width / 3 && y < height / 3 ? 0 : 255;
    }
  }
  return image;
}

}  // namespace kogif_test
