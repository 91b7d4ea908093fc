#pragma once

#include <string>
#include <vector>

#include "gif_builder.h"

class koImage;

namespace kogif_test {

// Small GIFs that between them reach every block kind of a read.
struct GifFixture {
  std::string name;
  Bytes gif;
};
std::vector<GifFixture> readFixtures();

// A host image of the given components (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA) with a few
// colours and, with alpha, a transparent corner; rows bottom row first.
koImage* makeTestImage(int width, int height, int components);

}  // namespace kogif_test
