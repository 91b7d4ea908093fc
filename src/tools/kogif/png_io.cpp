#include "png_io.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "koAllocRef.h"
#include "koImage.h"
#include "report.h"

namespace kogif {

namespace {

constexpr int kMaxComponents = 4;

// libpng keeps its memory in the host's ledger like the rest of the program.
png_voidp allocateForPng(png_structp /*png*/, png_alloc_size_t size) {
  return KO_MALLOC(size);
}

void freeForPng(png_structp /*png*/, png_voidp block) {
  KO_FREE(block);
}

[[noreturn]] void failPng(png_structp png, png_const_charp message) {
  static_cast<Reason*>(png_get_error_ptr(png))->set("%s", message);
  png_longjmp(png, 1);
}

void ignorePngWarning(png_structp /*png*/, png_const_charp /*message*/) {}

// Row pointers in picture order, top row first, over host data that holds the bottom row first.
png_bytep* topFirstRows(unsigned char* data, int width, int height, int components) {
  auto* rows = static_cast<png_bytep*>(
      KO_MALLOC(sizeof(png_bytep) * static_cast<std::size_t>(height > 0 ? height : 1)));
  if (rows == nullptr) return nullptr;
  std::size_t rowBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(components);
  for (int y = 0; y < height; ++y) {
    rows[y] = data + static_cast<std::size_t>(height - 1 - y) * rowBytes;
  }
  return rows;
}

bool closeFile(std::FILE* file, bool ok, Reason* reason) {
  if (std::fclose(file) != 0 && ok) {
    reason->set("cannot write: %s", std::strerror(errno));
    return false;
  }
  return ok;
}

// Everything a PNG read holds, kept outside the frame that calls setjmp so that nothing in that
// frame changes between the jump point and a jump back to it.
struct PngJob {
  std::FILE* file;
  koImageBase* image;
  Reason* reason;
  png_structp png;
  png_infop info;
  png_bytep* rows;
};

void requestEightBitComponents(png_structp png, png_infop info) {
  int colorType = png_get_color_type(png, info);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
  if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
}

bool prepareImage(koImageBase* image, png_uint_32 width, png_uint_32 height, int components,
                  Reason* reason) {
  if (width > INT32_MAX || height > INT32_MAX || components < 1 || components > kMaxComponents) {
    reason->set("unsupported PNG layout");
    return false;
  }
  image->setDimensions(static_cast<int>(width), static_cast<int>(height));
  if (image->setPixelType(PixelType::ofComponents(components)) != 1 || image->allocateData() != 1 ||
      image->getData() == nullptr) {
    reason->set("not enough memory for a %ux%u image", width, height);
    return false;
  }
  return true;
}

bool decodePng(PngJob* job) {
  if (setjmp(png_jmpbuf(job->png)) != 0) return false;
  png_init_io(job->png, job->file);
  png_read_info(job->png, job->info);
  requestEightBitComponents(job->png, job->info);
  png_uint_32 width = png_get_image_width(job->png, job->info);
  png_uint_32 height = png_get_image_height(job->png, job->info);
  int components = png_get_channels(job->png, job->info);
  if (!prepareImage(job->image, width, height, components, job->reason)) return false;
  job->rows = topFirstRows(job->image->getData(), static_cast<int>(width), static_cast<int>(height),
                           components);
  if (job->rows == nullptr) {
    job->reason->set("not enough memory");
    return false;
  }
  png_read_image(job->png, job->rows);
  png_read_end(job->png, nullptr);
  return true;
}

// The PNG colour type of a host image that can be written, or -1.
int pngColorType(const koImageBase& image) {
  int type = image.getPixelType().type;
  int components = image.getNumComponents();
  if (type == PixelType::Grey && components == 1) return PNG_COLOR_TYPE_GRAY;
  if (type == PixelType::Grey && components == 2) return PNG_COLOR_TYPE_GRAY_ALPHA;
  if (type == PixelType::RGB && components == 3) return PNG_COLOR_TYPE_RGB;
  if (type == PixelType::RGB && components == 4) return PNG_COLOR_TYPE_RGB_ALPHA;
  return -1;
}

bool checkWritable(const koImageBase& image, Reason* reason) {
  int width = 0;
  int height = 0;
  image.getDimensions(&width, &height);
  if (width <= 0 || height <= 0 || image.getData() == nullptr) {
    reason->set("the image is empty (%dx%d)", width, height);
    return false;
  }
  if (pngColorType(image) < 0) {
    reason->set("cannot store an image of pixel type %d with %d components",
                image.getPixelType().type, image.getNumComponents());
    return false;
  }
  return true;
}

bool encodePng(PngJob* job) {
  if (setjmp(png_jmpbuf(job->png)) != 0) return false;
  png_init_io(job->png, job->file);
  int width = 0;
  int height = 0;
  job->image->getDimensions(&width, &height);
  png_set_IHDR(job->png, job->info, static_cast<png_uint_32>(width),
               static_cast<png_uint_32>(height), 8, pngColorType(*job->image), PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(job->png, job->info);
  job->rows = topFirstRows(job->image->getData(), width, height, job->image->getNumComponents());
  if (job->rows == nullptr) {
    job->reason->set("not enough memory");
    return false;
  }
  png_write_image(job->png, job->rows);
  png_write_end(job->png, nullptr);
  return true;
}

const char* pamTupleType(const koImageBase& image) {
  switch (pngColorType(image)) {
    case PNG_COLOR_TYPE_GRAY:
      return "GRAYSCALE";
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return "GRAYSCALE_ALPHA";
    case PNG_COLOR_TYPE_RGB:
      return "RGB";
    default:
      return "RGB_ALPHA";
  }
}

}  // namespace

bool readPng(const char* path, koImageBase* image, Reason* reason) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    reason->set("%s", std::strerror(errno));
    return false;
  }
  PngJob job = {file, image, reason, nullptr, nullptr, nullptr};
  job.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, reason, failPng, ignorePngWarning,
                                     nullptr, allocateForPng, freeForPng);
  if (job.png != nullptr) job.info = png_create_info_struct(job.png);
  bool ok = job.info != nullptr && decodePng(&job);
  if (job.info == nullptr) reason->set("not enough memory");
  KO_FREE(job.rows);
  png_destroy_read_struct(&job.png, &job.info, nullptr);
  std::fclose(file);
  return ok;
}

bool writePng(const char* path, const koImageBase& image, Reason* reason) {
  if (!checkWritable(image, reason)) return false;
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    reason->set("cannot create: %s", std::strerror(errno));
    return false;
  }
  // The image is only read; libpng's row type has no const.
  PngJob job = {file, const_cast<koImageBase*>(&image), reason, nullptr, nullptr, nullptr};
  job.png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, reason, failPng, ignorePngWarning,
                                      nullptr, allocateForPng, freeForPng);
  if (job.png != nullptr) job.info = png_create_info_struct(job.png);
  bool ok = job.info != nullptr && encodePng(&job);
  if (job.info == nullptr) reason->set("not enough memory");
  KO_FREE(job.rows);
  png_destroy_write_struct(&job.png, &job.info);
  return closeFile(file, ok, reason);
}

bool writePam(const char* path, const koImageBase& image, Reason* reason) {
  if (!checkWritable(image, reason)) return false;
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    reason->set("cannot create: %s", std::strerror(errno));
    return false;
  }
  int width = 0;
  int height = 0;
  image.getDimensions(&width, &height);
  int components = image.getNumComponents();
  std::fprintf(file, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", width,
               height, components, pamTupleType(image));
  std::size_t rowBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(components);
  bool ok = true;
  for (int y = height - 1; y >= 0 && ok; --y) {
    const unsigned char* row = image.getData() + static_cast<std::size_t>(y) * rowBytes;
    ok = std::fwrite(row, 1, rowBytes, file) == rowBytes;
  }
  if (!ok) reason->set("cannot write: %s", std::strerror(errno));
  return closeFile(file, ok, reason);
}

}  // namespace kogif
