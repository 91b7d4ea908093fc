#pragma once

#include <memory>
#include <string>

#include "koImage.h"

namespace kogif_test {

// A PNG picture as a host image: grey pictures stay grey, with alpha when they have it, colour
// ones become RGB or RGBA; rows bottom row first, as host images keep them. Null when the file
// cannot be read.
std::unique_ptr<koImageBase> readPngImage(const std::string& path);

}  // namespace kogif_test
