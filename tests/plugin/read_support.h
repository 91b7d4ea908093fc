#pragma once

// Helpers shared by the read_*_test files: a loader per read, a read of bytes in memory with its
// messages, and palettes whose colours after the gamma curve are known.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gif_builder.h"
#include "koAllocRef.h"
#include "koFile.h"
#include "koImage.h"
#include "loader_handle.h"
#include "notify_capture.h"
#include "vira_gif.h"

namespace read_test {

using kogif_test::Bytes;
using kogif_test::Code;
using kogif_test::DataLayout;
using kogif_test::GifBuilder;
using kogif_test::LoaderHandle;
using kogif_test::Rgb;

// What one read shows: the image (null on failure) and every message it printed.
struct ReadResult {
  std::unique_ptr<koImageBase> image;
  std::vector<kogif_test::Message> messages;
  int width = 0;
  int height = 0;
  int components = 0;
  Bytes pixels;

  std::vector<std::string> at(int level) const {
    std::vector<std::string> texts;
    for (const auto& m : messages) {
      if (m.level == level) texts.push_back(m.text);
    }
    return texts;
  }
  // The one level-5 message, empty when there is none or more than one.
  std::string error() const {
    std::vector<std::string> errors = at(5);
    return errors.size() == 1 ? errors.front() : std::string();
  }
};

inline void takeImage(koImageBase* image, ReadResult* result) {
  result->image.reset(image);
  if (image == nullptr) return;
  image->getDimensions(&result->width, &result->height);
  result->components = image->getNumComponents();
  result->pixels.assign(image->getData(), image->getData() + image->getDataSize());
}

// Reads the bytes with the given loader, or a fresh one.
inline ReadResult readWith(koImageLoader_gif* loader, const Bytes& gif,
                           const char* name = "test.gif") {
  ReadResult result;
  kogif_test::NotifyCapture capture;
  koMemFile file(gif.data(), gif.size(), name);
  takeImage(loader->read(&file, nullptr, nullptr), &result);
  result.messages = capture.messages();
  return result;
}

inline ReadResult readGif(const Bytes& gif, const char* name = "test.gif") {
  LoaderHandle loader;
  return readWith(loader.loader, gif, name);
}

// Component values whose gamma-corrected value is known: 255 (v/255)^1.5 rounded.
struct GammaPoint {
  unsigned char in;
  unsigned char out;
};
constexpr GammaPoint kGammaPoints[] = {{0, 0},   {3, 0},    {4, 1},     {16, 4},    {32, 11},
                                       {64, 32}, {128, 91}, {192, 167}, {254, 254}, {255, 255}};

// A 4-colour table and the pixel each index becomes.
inline std::vector<Rgb> fourColors() {
  return {{0, 0, 0}, {255, 255, 255}, {128, 64, 32}, {192, 16, 255}};
}
inline Bytes fourColorPixel(int index) {
  static const Bytes kPixels[] = {{0, 0, 0}, {255, 255, 255}, {91, 32, 11}, {167, 4, 255}};
  return kPixels[index];
}

// The expected RGB bytes of indices given row by row from the top, bottom row first in memory.
inline Bytes expectedRgb(const Bytes& indices, int width, int height,
                         Bytes (*pixelOf)(int) = fourColorPixel) {
  Bytes out;
  for (int row = height - 1; row >= 0; --row) {
    for (int col = 0; col < width; ++col) {
      Bytes p = pixelOf(indices[static_cast<std::size_t>(row * width + col)]);
      out.insert(out.end(), p.begin(), p.end());
    }
  }
  return out;
}

// 256 colours that stay distinct after the gamma curve.
inline std::vector<Rgb> distinctColors() {
  std::vector<Rgb> colors;
  for (int i = 0; i < 256; ++i) {
    colors.push_back({static_cast<unsigned char>(255 - i), static_cast<unsigned char>(i),
                      static_cast<unsigned char>((i * 7) % 256)});
  }
  return colors;
}

// Indices drawn at random below `colors`, the same for the same seed: about 1.3 bytes of code
// stream a pixel with 256 colours.
inline Bytes noisyIndices(std::size_t count, unsigned seed, unsigned colors = 256) {
  std::mt19937 random(seed);
  Bytes indices(count);
  for (unsigned char& index : indices) index = static_cast<unsigned char>(random() % colors);
  return indices;
}

// An image of noisyIndices at 8 bits.
inline GifBuilder& addNoisyImage(GifBuilder& b, int width, int height, bool interlaced,
                                 unsigned seed, const DataLayout& layout = {}) {
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  return b.image(0, 0, width, height, {}, interlaced).pixels(noisyIndices(count, seed), 8, layout);
}

// A one-image GIF89a over the four colours, data encoded from the indices.
inline Bytes simpleGif(const Bytes& indices, int width, int height, bool interlace = false) {
  GifBuilder b;
  b.header().screen(width, height, fourColors());
  b.image(0, 0, width, height, {}, interlace).pixels(indices, 2).trailer();
  return b.bytes();
}

}  // namespace read_test
