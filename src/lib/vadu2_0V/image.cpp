/*
 * Describes pixel layouts and holds an image's pixels in one block from the host allocator. An
 * image gets its dimensions and pixel type first and its memory from allocateData afterwards,
 * since the block's size is computed from both. Pixels are packed without row padding: 3 x 2 in
 * RGB takes 18 bytes. The int results are 1 for success and 0 for failure.
 */
#include <cstdint>
#include <cstring>

#include "koAllocRef.h"
#include "koImage.h"

// ---- PixelType -------------------------------------------------------------------------------

PixelType PixelType::ofComponents(int components) {
  switch (components) {
    case 1:
      return PixelType(Grey, 8, 0, 0, 0);
    case 2:
      return PixelType(Grey, 8, 8, 0, 0);
    case 3:
      return PixelType(RGB, 8, 8, 8, 0);
    default:
      return PixelType(RGB, 8, 8, 8, 8);
  }
}

int PixelType::getNumComponents() const {
  int n = 0;
  for (int width : bits) {
    if (width != 0) ++n;
  }
  return n;
}

bool PixelType::isSupported() const {
  // Counts the leading 8-bit channels; the rest must be 0, so widths 8, 0, 8, 0 are refused
  // although two channels are in use.
  int used = 0;
  while (used < 4 && bits[used] == 8) ++used;
  for (int i = used; i < 4; ++i) {
    if (bits[i] != 0) return false;
  }
  switch (type) {
    case Index:
    case Grey:
      return used == 1 || used == 2;
    case RGB:
      return used == 3 || used == 4;
    default:
      return false;
  }
}

// ---- koImageBase -----------------------------------------------------------------------------

koImageBase::koImageBase() : width(0), height(0), data(nullptr), dataSize(0) {}

koImageBase::~koImageBase() {
  releaseData();
}

void koImageBase::releaseData() {
  KO_FREE(data);
  data = nullptr;
  dataSize = 0;
}

int koImageBase::allocateData() {
  // The old pixels go first, so a failure below leaves no data and a size of 0.
  releaseData();
  if (width < 0 || height < 0) return 0;
  // 65535 x 65535 x 4 fits in 64 bits; the allocator refuses what is above its limit.
  std::uint64_t size = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) *
                       static_cast<std::uint64_t>(getNumComponents());
  if (size > SIZE_MAX) return 0;
  data = static_cast<unsigned char*>(KO_MALLOC(static_cast<std::size_t>(size)));
  if (data == nullptr) return 0;
  dataSize = static_cast<std::size_t>(size);
  return 1;
}

std::size_t koImageBase::getDataSize() const {
  return dataSize;
}

int koImageBase::setPixelType(const PixelType& type) {
  if (!type.isSupported()) return 0;
  pixelType = type;
  // A block sized for the former type may not fit the new one, so the caller must allocate again.
  releaseData();
  return 1;
}

void koImageBase::setDimensions(int newWidth, int newHeight) {
  width = newWidth;
  height = newHeight;
}

void koImageBase::setDimensions(const std::pair<int, int>& size) {
  setDimensions(size.first, size.second);
}

void koImageBase::getDimensions(int* outWidth, int* outHeight) const {
  if (outWidth != nullptr) *outWidth = width;
  if (outHeight != nullptr) *outHeight = height;
}

std::pair<int, int> koImageBase::getDimensions() const {
  return {width, height};
}

int koImageBase::getNumComponents() const {
  return pixelType.getNumComponents();
}

// Being noexcept, it makes a new expression yield null without running the constructor when memory
// is short, which is why copy tests its twin.
void* koImageBase::operator new(std::size_t size) noexcept {
  return koAllocRef::malloc(size, __FILE__, __LINE__);
}

void koImageBase::operator delete(void* ptr, std::size_t /*size*/) {
  koAllocRef::free(ptr, __FILE__, __LINE__);
}

// ---- koImage ---------------------------------------------------------------------------------

koImage::koImage() = default;

koImage::~koImage() = default;

koImageBase* koImage::copy() const {
  auto* twin = new koImage;
  if (twin == nullptr) return nullptr;
  twin->setDimensions(getDimensions());
  // Must come before allocateData, as setting the type discards the pixels.
  twin->setPixelType(getPixelType());
  if (getData() != nullptr) {
    if (twin->allocateData() != 1) {
      delete twin;
      return nullptr;
    }
    std::memcpy(twin->getData(), getData(), getDataSize());
  }
  return twin;
}
