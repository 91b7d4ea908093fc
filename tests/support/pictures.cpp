/*
 * Makes RGB test pictures as byte vectors, row by row from y = 0, with the noisy variant built on
 * the plain ramps.
 */
#include "pictures.h"

#include <algorithm>

namespace kogif_test {

std::vector<unsigned char> gradientPixels(int width, int height) {
  std::vector<unsigned char> bytes;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Each ramp runs from 0 to 255; width and height must both be at least 2, or a divisor is 0.
      bytes.push_back(static_cast<unsigned char>(x * 255 / (width - 1)));
      bytes.push_back(static_cast<unsigned char>(y * 255 / (height - 1)));
      bytes.push_back(static_cast<unsigned char>((x + y) * 255 / (width + height - 2)));
    }
  }
  return bytes;
}

std::vector<unsigned char> noisyGradientPixels(int width, int height, std::uint32_t seed,
                                               unsigned spread) {
  std::vector<unsigned char> bytes = gradientPixels(width, height);
  Lcg random(seed);
  for (unsigned char& b : bytes)
    b = static_cast<unsigned char>(std::min(255u, b + random.next() % spread));
  return bytes;
}

}  // namespace kogif_test
