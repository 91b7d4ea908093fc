#include "lzw_bound.h"

#include <algorithm>

#include "gif_structure.h"
#include "report.h"

namespace kogif {

namespace {

constexpr int kMaxCodes = 4096;
constexpr int kMaxMinCodeSize = 11;
// More data than any input held in memory, so that its bits cannot overflow.
constexpr unsigned long long kMaxDataBytes = 1ULL << 56;

// The code width as the plug-in's table grows: it widens when the next free code has no bit in
// common with the mask (for sizes 2 to 11, when it reaches 1 << width).
class TableGrowth {
 public:
  explicit TableGrowth(int minCodeSize)
      : codeWidth(minCodeSize + 1), mask((1 << codeWidth) - 1), next((1 << minCodeSize) + 2) {}

  int width() const { return codeWidth; }
  bool full() const { return next >= kMaxCodes; }
  void define() {
    if (full()) return;
    ++next;
    if ((next & mask) == 0 && next < kMaxCodes) {
      ++codeWidth;
      mask += next;
    }
  }

 private:
  int codeWidth;
  int mask;
  int next;
};

// Whether the image declares more pixels than its data could fill; if so, appends why.
bool describeShortData(const GifImageEntry& image, Reason* reason) {
  const unsigned long long pixels = pixelsOf(image);
  const unsigned long long most = mostIndicesFrom(image.minCodeSize, image.dataBytes);
  if (pixels <= most) return false;
  reason->append(
      "%dx%d, %llu pixels, at offset %zu has %zu byte%s of image data, enough for at most %llu "
      "pixels; --allow-short-data reads it anyway",
      image.width, image.height, pixels, image.offset, image.dataBytes,
      image.dataBytes == 1 ? "" : "s", most);
  return true;
}

}  // namespace

unsigned long long mostIndicesFrom(int minCodeSize, unsigned long long dataBytes) {
  if (minCodeSize < 0 || minCodeSize > kMaxMinCodeSize) return 0;
  const unsigned long long longest = kMaxCodes - 1 - (1ULL << minCodeSize);
  unsigned long long bitsLeft = std::min(dataBytes, kMaxDataBytes) * 8;
  unsigned long long total = 0;
  TableGrowth table(minCodeSize);
  for (unsigned long long k = 1; bitsLeft > 0; ++k) {
    const auto width = static_cast<unsigned long long>(table.width());
    if (table.full()) {
      // Every code from here on gives the longest string, at the same width.
      return total + (bitsLeft + width - 1) / width * longest;
    }
    total += std::min(k, longest);
    if (bitsLeft <= width) break;
    bitsLeft -= width;
    if (k >= 2) table.define();
  }
  return total;
}

bool describeRefusedImage(const GifImageEntry& image, unsigned long long maxPixels,
                          bool allowShortData, Reason* reason) {
  const unsigned long long pixels = pixelsOf(image);
  if (pixels > maxPixels) {
    reason->append("%dx%d, %llu pixels, at offset %zu is above --max-pixels %llu", image.width,
                   image.height, pixels, image.offset, maxPixels);
    return true;
  }
  return !allowShortData && describeShortData(image, reason);
}

}  // namespace kogif
