#include <cmath>
#include <cstddef>
#include <cstdint>

#include "koColorPalette.h"
#include "koImage.h"
#include "koImageProcessor.h"
#include "quantizer.h"

namespace {

constexpr int kMinPaletteSize = 1;
constexpr int kMaxPaletteSize = vadu_quant::kMaxColours;
constexpr float kUnknownProperty = -32767.0f;

// 8-bit grey or RGB, with or without alpha; index images are not colours to quantise.
bool isQuantisable(const PixelType& type) {
  return type.isSupported() && (type.type == PixelType::Grey || type.type == PixelType::RGB);
}

// The image's pixels as the quantiser reads them; false when the image cannot be quantised.
bool viewPixels(const koImageBase* image, vadu_quant::PixelView* pixels) {
  if (image == nullptr || !isQuantisable(image->getPixelType())) return false;
  int width = 0;
  int height = 0;
  image->getDimensions(&width, &height);
  if (width < 0 || height < 0) return false;
  std::uint64_t needed = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) *
                         static_cast<std::uint64_t>(image->getNumComponents());
  if (needed > 0 && (image->getData() == nullptr || image->getDataSize() < needed)) return false;
  *pixels = vadu_quant::PixelView{image->getData(), width, height, image->getNumComponents()};
  return true;
}

// An image of the input's size for one index per pixel, followed by an alpha byte when asked.
koImageBase* makeIndexImage(int width, int height, bool withAlpha) {
  koImageBase* result = new koImage;
  if (result == nullptr) return nullptr;
  result->setDimensions(width, height);
  PixelType type(PixelType::Index, 8, withAlpha ? 8 : 0, 0, 0);
  if (result->setPixelType(type) != 1 || result->allocateData() != 1) {
    delete result;
    return nullptr;
  }
  return result;
}

// Replaces the palette's contents with the colours; false when there is no memory.
bool storePalette(const vadu_quant::Rgb* colours, int count, koColorPalette* palette) {
  if (!palette->resize_color(count)) return false;
  for (int i = 0; i < count; ++i)
    (*palette)[static_cast<unsigned>(i)] = Color(colours[i].red, colours[i].green, colours[i].blue);
  return true;
}

}  // namespace

koImageProcessor::koImageProcessor() : paletteSize(kMaxPaletteSize), ditherer(NoDither) {}

koImageProcessor::~koImageProcessor() = default;

// Values are truncated toward zero; the comparisons also turn NaN away.
void koImageProcessor::setProp(int id, float value) {
  switch (id) {
    case PaletteSize:
      if (value >= kMinPaletteSize && value < kMaxPaletteSize + 1)
        paletteSize = static_cast<int>(value);
      break;
    case Ditherer:
      if (value > NoDither - 1 && value < FloydSteinberg + 1) ditherer = static_cast<int>(value);
      break;
    default:
      break;
  }
}

float koImageProcessor::getProp(int id) const {
  switch (id) {
    case PaletteSize:
      return static_cast<float>(paletteSize);
    case Ditherer:
      return static_cast<float>(ditherer);
    default:
      return kUnknownProperty;
  }
}

koImageBase* koImageProcessor::convert(const koImageBase* image, koColorPalette* palette) {
  vadu_quant::PixelView pixels{};
  if (palette == nullptr || !viewPixels(image, &pixels)) return nullptr;
  vadu_quant::Rgb colours[vadu_quant::kMaxColours];
  koImageBase* result =
      makeIndexImage(pixels.width, pixels.height, vadu_quant::hasAlpha(pixels.components));
  if (result == nullptr) return nullptr;
  bool dither = ditherer == FloydSteinberg;
  if (vadu_quant::quantise(pixels, paletteSize, dither, colours, result->getData()) !=
          vadu_quant::Status::Ok ||
      !storePalette(colours, paletteSize, palette)) {
    delete result;
    return nullptr;
  }
  return result;
}
