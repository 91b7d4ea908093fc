// Writes the seed inputs of the read target: small GIFs that reach every block kind and the
// decoder's corners, each behind an option byte. Run: make_seeds OUTPUT_DIR.
#include <cstdio>
#include <string>
#include <vector>

#include "gif_builder.h"

namespace {

using kogif_test::Bytes;
using kogif_test::Code;
using kogif_test::DataLayout;
using kogif_test::GifBuilder;
using kogif_test::Rgb;

const std::vector<Rgb> kFour = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

// Every index is below modulo, which must not exceed the palette size, or 256 for the byte cast.
// The i / 5 term shifts the pattern every five pixels: with modulo 4 the first eight are 0, 3, 2,
// 1, 0, 0, 3, 2.
Bytes ramp(int count, int modulo) {
  Bytes indices;
  for (int i = 0; i < count; ++i)
    indices.push_back(static_cast<unsigned char>((i * 7 + i / 5) % modulo));
  return indices;
}

// The options byte uses the read target's layout: 3 reuses the loader and reads by name, while 8
// (1 << 3) makes the first allocation fail.
struct Seed {
  const char* name;
  unsigned char options;
  Bytes gif;
};

// In the "codes" seed, code size 2 makes 4 the clear code, 5 the end code and 6 the first free
// entry. After 1, code 6 arrives before it is defined, so it stands for the previous string plus
// its own first index: 1, 1. The second 6 repeats that, giving five pixels for the 5 by 1 image.
// "wide-codes" has no trailer, and "zero-size" declares an image without width.
std::vector<Seed> seeds() {
  // Short sub-blocks make codes straddle their boundaries, so a decoder must carry bits from one
  // to the next.
  DataLayout small;
  small.subBlockSize = 7;
  DataLayout full;
  full.clearWhenFull = false;
  return {
      {"plain", 0,
       GifBuilder()
           .header()
           .screen(8, 4, kFour)
           .image(0, 0, 8, 4)
           .pixels(ramp(32, 4), 2)
           .trailer()
           .bytes()},
      {"interlaced-local", 1,
       GifBuilder()
           .header("GIF87a")
           .screen(5, 9)
           .image(0, 0, 5, 9, kFour, true)
           .pixels(ramp(45, 4), 2, small)
           .trailer()
           .bytes()},
      {"transparent-two-images", 2,
       GifBuilder()
           .header()
           .screen(6, 6, kFour)
           .graphicControl(1, 0, 2)
           .image(0, 0, 6, 6)
           .pixels(ramp(36, 4), 2)
           .comment(std::string(300, 'c'))
           .image(1, 1, 3, 2)
           .pixels(ramp(6, 4), 2)
           .trailer()
           .bytes()},
      {"extensions", 4,
       GifBuilder()
           .header()
           .screen(2, 2, kFour)
           .application("NETSCAPE2.0", {{1, 0, 0}})
           .extension(0x01, {Bytes(12, 0)})
           .graphicControl(0, 10, 0)
           .image(0, 0, 2, 2)
           .pixels({0, 1, 2, 3}, 2)
           .trailer()
           .bytes()},
      {"codes", 8,
       GifBuilder()
           .header()
           .screen(5, 1, kFour)
           .image(0, 0, 5, 1)
           .codes(2, {Code(4), Code(1), Code(6), Code(6), Code(5)})
           .trailer()
           .bytes()},
      {"full-table", 16,
       GifBuilder()
           .header()
           .screen(64, 64, kFour)
           .image(0, 0, 64, 64)
           .pixels(ramp(4096, 4), 2, full)
           .trailer()
           .bytes()},
      {"wide-codes", 3,
       GifBuilder()
           .header()
           .screen(40, 40, std::vector<Rgb>(256, Rgb{9, 9, 9}))
           .image(0, 0, 40, 40)
           .pixels(ramp(1600, 256), 8)
           .bytes()},
      {"zero-size", 5,
       GifBuilder().header().screen(0, 0, kFour).image(0, 0, 0, 3).pixels({}, 2).trailer().bytes()},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds OUTPUT_DIR\n");
    return 2;
  }
  for (const Seed& seed : seeds()) {
    std::string path = std::string(argv[1]) + "/seed-" + seed.name;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    // The folder must already exist, since fopen does not create it. The first failure stops the
    // run and leaves earlier seeds in place.
    if (out == nullptr) return 1;
    // The option byte goes first because the read target takes the GIF from the second byte on.
    std::fputc(seed.options, out);
    std::fwrite(seed.gif.data(), 1, seed.gif.size(), out);
    std::fclose(out);
  }
  return 0;
}
