/*
 * Paints a fixed RGBA test picture into a host image. makeSampleImage sizes and allocates the
 * image, then asks colourAt and alphaAt for each pixel, in coordinates whose y runs down from the
 * top. The two are independent, so transparent pixels still carry a colour.
 */
#include "sample_image.h"

#include <cstddef>

#include "koImage.h"

namespace kogif {

namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr int kComponents = 4;
constexpr int kFadeRows = 16;  // the soft edge: alpha falls from 255 to 0 over these rows

struct Rgb {
  unsigned char red;
  unsigned char green;
  unsigned char blue;
};

struct Point {
  int x;
  int y;
};

Rgb gradientAt(int x, int y) {
  // Dividing by the last index reaches both ends: x = 0 gives 0 and x = 159 gives 255.
  int red = x * 255 / (kWidth - 1);
  int green = y * 255 / (kHeight - 1);
  int blue = 255 - (red + green) / 2;
  return {static_cast<unsigned char>(red), static_cast<unsigned char>(green),
          static_cast<unsigned char>(blue)};
}

bool inDisc(int x, int y) {
  constexpr Point kCentre = {48, 64};
  constexpr int kRadius = 30;
  int dx = x - kCentre.x;
  int dy = y - kCentre.y;
  return dx * dx + dy * dy <= kRadius * kRadius;
}

bool inRectangle(int x, int y) {
  return x >= 92 && x < 148 && y >= 14 && y < 50;
}

// Sign of the cross product: which side of the edge from a to b the point lies on.
int sideOf(Point a, Point b, int x, int y) {
  return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
}

bool inTriangle(int x, int y) {
  constexpr Point kA = {115, 62};
  constexpr Point kB = {150, 112};
  constexpr Point kC = {80, 112};
  int ab = sideOf(kA, kB, x, y);
  int bc = sideOf(kB, kC, x, y);
  int ca = sideOf(kC, kA, x, y);
  // Accepts corners in either turning direction; zero counts as inside, so the edges belong to the
  // triangle.
  return (ab >= 0 && bc >= 0 && ca >= 0) || (ab <= 0 && bc <= 0 && ca <= 0);
}

// The three shapes do not overlap, so only the gradient has to come last.
Rgb colourAt(int x, int y) {
  if (inDisc(x, y)) return {250, 200, 30};
  if (inRectangle(x, y)) return {30, 70, 200};
  if (inTriangle(x, y)) return {40, 170, 60};
  return gradientAt(x, y);
}

unsigned char alphaAt(int x, int y) {
  bool inWindow = x >= 6 && x < 36 && y >= 6 && y < 30;
  if (inWindow) return 0;
  int fadeStart = kHeight - kFadeRows;
  if (y < fadeStart) return 255;
  // Row 104 gives 255 * 15 / 15 = 255, row 112 gives 119 and row 119 gives 0.
  return static_cast<unsigned char>(255 * (kHeight - 1 - y) / (kFadeRows - 1));
}

}  // namespace

bool makeSampleImage(koImageBase* image) {
  image->setDimensions(kWidth, kHeight);
  if (image->setPixelType(PixelType(PixelType::RGB, 8, 8, 8, 8)) != 1) return false;
  if (image->allocateData() != 1 || image->getData() == nullptr) return false;

  // The offsets below take rows as 640 bytes each, with no padding between them.
  unsigned char* data = image->getData();
  for (int y = 0; y < kHeight; ++y) {
    // y counts from the top of the picture; host rows start at the bottom.
    unsigned char* pixel = data + static_cast<std::size_t>(kHeight - 1 - y) * kWidth * kComponents;
    for (int x = 0; x < kWidth; ++x, pixel += kComponents) {
      Rgb colour = colourAt(x, y);
      pixel[0] = colour.red;
      pixel[1] = colour.green;
      pixel[2] = colour.blue;
      pixel[3] = alphaAt(x, y);
    }
  }
  return true;
}

}  // namespace kogif
