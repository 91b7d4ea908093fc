#pragma once

#include <string>
#include <vector>

namespace kogif_test {

// A PAM (P7) picture: the header fields that describe 8-bit tuples and the bytes after ENDHDR,
// in file order.
struct Pam {
  int width = 0;
  int height = 0;
  int depth = 0;
  int maxval = 0;
  std::string tupltype;
  std::vector<unsigned char> pixels;
};

// False when the file cannot be read or its header is not a P7 header ending in ENDHDR.
bool readPam(const std::string& path, Pam* pam);

}  // namespace kogif_test
