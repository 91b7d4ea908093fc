#pragma once

#include <cstdint>
#include <vector>

namespace kogif_test {

// A fixed pseudo-random sequence, so every run sees the same pictures.
class Lcg {
 public:
  explicit Lcg(std::uint32_t seed) : state(seed) {}
  std::uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }

 private:
  std::uint32_t state;
};

// RGB bytes of smooth ramps in all three channels: 16384 distinct colours in 128 x 128.
std::vector<unsigned char> gradientPixels(int width, int height);

// The ramps with up to spread - 1 added to each byte (at most 255), from the seed's sequence.
std::vector<unsigned char> noisyGradientPixels(int width, int height, std::uint32_t seed,
                                               unsigned spread);

}  // namespace kogif_test
