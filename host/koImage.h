#pragma once

#include <cstddef>
#include <utility>

#include "vadu_export.h"

// How a pixel is stored: a kind and the bit width of up to four components, one byte each when
// 8. Kinds: Index (palette index, then optionally alpha), Grey (grey, then optionally alpha) and
// RGB (red, green, blue, then optionally alpha).
struct VADU_API PixelType {
  enum Type { Index = 0, Grey = 1, RGB = 2 };

  PixelType() : type(RGB), bits{8, 8, 8, 0} {}
  PixelType(int kind, int bits0, int bits1, int bits2, int bits3)
      : type(kind), bits{bits0, bits1, bits2, bits3} {}

  // 8-bit grey (1), grey and alpha (2), RGB (3) or RGBA (4).
  static PixelType ofComponents(int components);

  // Components whose width is not 0.
  int getNumComponents() const;
  // The stand-in host stores 8-bit components only, the used ones first: 1 or 2 for Index and
  // Grey, 3 or 4 for RGB.
  bool isSupported() const;

  int type;
  int bits[4];
};

// A picture in memory: height rows of width pixels, the components of a pixel side by side, one
// byte each, rows back to back without padding, the bottom row of the picture first.
class VADU_API koImageBase {
 public:
  koImageBase();
  koImageBase(const koImageBase&) = delete;
  koImageBase& operator=(const koImageBase&) = delete;

  virtual ~koImageBase();
  // Storage for the current dimensions and pixel type, replacing any earlier data; its contents
  // are undefined. 1 on success, 0 when there is no memory or the dimensions are negative.
  virtual int allocateData();
  virtual std::size_t getDataSize() const;
  // 1 when the type is accepted (the data is then released), 0 otherwise.
  virtual int setPixelType(const PixelType& type);
  // A new image with the same dimensions, type and data; null when there is no memory.
  virtual koImageBase* copy() const = 0;

  void setDimensions(int width, int height);
  void setDimensions(const std::pair<int, int>& size);
  void getDimensions(int* width, int* height) const;
  std::pair<int, int> getDimensions() const;
  const PixelType& getPixelType() const { return pixelType; }
  int getNumComponents() const;
  unsigned char* getData() { return data; }
  const unsigned char* getData() const { return data; }

  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* ptr, std::size_t size);

 protected:
  void releaseData();

 private:
  int width;
  int height;
  PixelType pixelType;
  unsigned char* data;
  std::size_t dataSize;
};

class VADU_API koImage : public koImageBase {
 public:
  koImage();
  ~koImage() override;
  koImageBase* copy() const override;
};
