// LZW image data encoding: the plug-in's encoder against giflib's, on the index images of the
// shared corpus (the last image of each GIF; the PNGs of the quantiser corpus reduced to 3-3-2
// bits per pixel) and on synthetic images. Counters: `bytes`, the image data written (code size
// byte to terminator); `ratio`, bytes per input pixel. A table at the end gives the exact sizes
// of both encoders per image and the totals over the photographs (the bench photos' index data
// and the quantiser corpus's photos).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "corpus.h"
#include "gif_builder.h"
#include "gif_lzw_encoder.h"
#include "giflib_view.h"
#include "image_data_read_back.h"

#include <png.h>

namespace {

using Bytes = std::vector<unsigned char>;

// One picture as an encoder takes it: a palette index per byte, row by row, so `indices` should
// hold width * height bytes. The default `minCodeSize` of 2 is the smallest GIF allows; `main`
// raises it to what the indices need before anything is encoded.
struct IndexImage {
  std::string name;
  int width = 0;
  int height = 0;
  int minCodeSize = 2;
  Bytes indices;
};

// The sink handed to `writeLzwImageData`. `context` must point to a `Bytes`; each piece goes at
// its end, so the pieces join up in call order. It has no failure of its own to report.
bool appendToVector(void* context, const unsigned char* data, std::size_t count) {
  auto* out = static_cast<Bytes*>(context);
  out->insert(out->end(), data, data + count);
  return true;
}

void encodeOurs(benchmark::State& state, const IndexImage* image) {
  Bytes out;
  // GIF codes are at most 12 bits, so a pixel that gets a code to itself costs up to 1.5 bytes.
  // Reserving that much keeps regrowth of the vector out of the timed loop.
  out.reserve(image->indices.size() + image->indices.size() / 2 + 64);
  for (auto _ : state) {
    // Clearing keeps the capacity, and leaves `out` with just the last iteration's data for the
    // counters below.
    out.clear();
    // A room for every image, as the writer takes one for every stream.
    const duduruz_ozo::LzwEncoderRoom room;
    if (!duduruz_ozo::writeLzwImageData(room, image->indices.data(), image->indices.size(),
                                        image->minCodeSize, appendToVector, &out)) {
      state.SkipWithError("encoding failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(image->indices.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
  state.counters["ratio"] = static_cast<double>(out.size()) / image->indices.size();
}

// The raster of the last image; false when giflib cannot read the file.
bool decodeGif(const Bytes& file, IndexImage* image) {
  kogif_test::GiflibFile gif(file);
  if (!gif.ok()) return false;
  // giflib's last image gives the size as well as the raster; `minCodeSize` stays at its default
  // here.
  image->width = gif.last().ImageDesc.Width;
  image->height = gif.last().ImageDesc.Height;
  image->indices = gif.raster();
  return !image->indices.empty();
}

void encodeGiflib(benchmark::State& state, const IndexImage* image) {
  Bytes file;
  file.reserve(image->indices.size() + image->indices.size() / 2 + 1024);
  std::size_t dataSize = 0;
  std::size_t dataStart = 0;
  for (auto _ : state) {
    // `file` receives more than the image data, so the counters use the returned size and not
    // `file.size()`. A size of 0 means failure.
    dataSize = kogif_test::encodeWithGiflib(image->indices, image->width, image->height,
                                            image->minCodeSize, &file, &dataStart);
    if (dataSize == 0) {
      state.SkipWithError("giflib failed");
      return;
    }
    benchmark::DoNotOptimize(file.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(image->indices.size()));
  state.counters["bytes"] = static_cast<double>(dataSize);
  state.counters["ratio"] = static_cast<double>(dataSize) / image->indices.size();
}

// A crude 3-3-2 palette: the top bits of red, green and blue.
bool decodePng(const std::filesystem::path& path, IndexImage* image) {
  png_image png;
  // libpng's simplified API wants the struct zeroed and its version set before the first call.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
  // The begin call fills in the file's own format, so the wanted one is set after it.
  // `PNG_IMAGE_SIZE` depends on this and then gives three bytes per pixel.
  png.format = PNG_FORMAT_RGB;
  Bytes rgb(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr)) {
    png_image_free(&png);
    return false;
  }
  image->width = static_cast<int>(png.width);
  image->height = static_cast<int>(png.height);
  image->indices.resize(rgb.size() / 3);
  for (std::size_t i = 0; i < image->indices.size(); ++i) {
    const unsigned char* p = &rgb[3 * i];
    // Red lands in bits 7-5, green in 4-2, blue in 1-0. For (200, 100, 200): 6 << 5 = 192, 3 << 2
    // = 12 and 200 >> 6 = 3, together index 207.
    image->indices[i] = static_cast<unsigned char>((p[0] >> 5) << 5 | (p[1] >> 5) << 2 | p[2] >> 6);
  }
  return true;
}

// A file that cannot be read or decoded is left out without a message, and so appears neither
// among the benchmarks nor in the table. Names keep their extension; `isPhoto` looks at how they
// begin.
void addCorpusImages(std::vector<IndexImage>* images) {
  for (const std::string& path : kogif_test::listFiles(kogif_test::corpusDir("bench"), ".gif")) {
    IndexImage image;
    Bytes file;
    image.name = std::filesystem::path(path).filename().string();
    if (kogif_test::readFile(path, &file) && decodeGif(file, &image)) images->push_back(image);
  }
  for (const std::string& path : kogif_test::listFiles(kogif_test::corpusDir("quant"), ".png")) {
    IndexImage image;
    image.name = std::filesystem::path(path).filename().string();
    if (decodePng(path, &image)) images->push_back(image);
  }
  if (images->empty())
    std::fprintf(stderr, "no corpus images under %s\n", KOGIF_SHARED_DIR "/corpus");
}

IndexImage syntheticImage(const std::string& name, int bits, bool runs) {
  IndexImage image{name, 1024, 1024, bits, Bytes(1024 * 1024)};
  // The fixed seed gives the same pixels in every run, so sizes can be compared between runs.
  std::mt19937 random(42);
  for (std::size_t at = 0; at < image.indices.size();) {
    // Runs are 1 to 24 pixels long. Without runs no length is drawn, and each pixel gets its own
    // random index.
    const std::size_t run = runs ? 1 + random() % 24 : 1;
    // Keeps the top `bits` of a 32-bit draw: with 2 bits the shift is 30 and the index 0 to 3.
    // `bits` must be 1 to 8 for the shift to be valid and the index to fit a byte.
    const auto index = static_cast<unsigned char>(random() >> (32 - bits));
    for (std::size_t i = 0; i < run && at < image.indices.size(); ++i) image.indices[at++] = index;
  }
  return image;
}

// `rfind` with position 0 can match only at the start, so this is a prefix test.
bool isPhoto(const IndexImage& image) {
  return image.name.rfind("photo-", 0) == 0 || image.name.rfind("harvesters", 0) == 0;
}

// "" when giflib and our reader both decode the image data to the image's indices, else who
// did not.
std::string decodedBack(const IndexImage& image, const Bytes& imageData) {
  // Bare image data is no file, so it is wrapped in a GIF that both decoders can open.
  const Bytes file =
      kogif_test::gifOfImageData(imageData, image.width, image.height, image.minCodeSize);
  std::string wrong;
  if (kogif_test::viewWithGiflib(file).indices != image.indices) wrong += " giflib";
  if (kogif_test::readerMismatches(file, image.indices, image.width, image.height) != 0) {
    wrong += " reader";
  }
  return wrong;
}

// Encodes every image once more, so the table does not depend on which benchmarks were selected.
// An image that either encoder fails on is skipped and counts in no figure.
void printSizes(const std::vector<IndexImage>& images) {
  std::printf("\n%-44s %12s %12s %9s  %s\n", "image data bytes", "ours", "giflib", "ours/gif",
              "decoded back");
  std::size_t ours = 0;
  std::size_t theirs = 0;
  int larger = 0;
  int undecoded = 0;
  for (const IndexImage& image : images) {
    Bytes out;
    Bytes file;
    if (!duduruz_ozo::writeLzwImageData(duduruz_ozo::LzwEncoderRoom(), image.indices.data(),
                                        image.indices.size(), image.minCodeSize, appendToVector,
                                        &out)) {
      continue;
    }
    std::size_t dataStart = 0;
    const std::size_t giflibBytes = kogif_test::encodeWithGiflib(
        image.indices, image.width, image.height, image.minCodeSize, &file, &dataStart);
    if (giflibBytes == 0) continue;
    const std::string wrong = decodedBack(image, out);
    undecoded += !wrong.empty();
    std::printf("%-44s %12zu %12zu %9.4f  %s\n", image.name.c_str(), out.size(), giflibBytes,
                static_cast<double>(out.size()) / static_cast<double>(giflibBytes),
                wrong.empty() ? "yes" : ("NOT by" + wrong).c_str());
    // Counted over all images compared, synthetic ones included, while the byte totals below take
    // photos only.
    if (out.size() > giflibBytes) ++larger;
    if (isPhoto(image)) {
      ours += out.size();
      theirs += giflibBytes;
    }
  }
  // With no photos both totals are 0, and the ratio prints as 0 instead of dividing by zero.
  std::printf("%-44s %12zu %12zu %9.4f\n", "bench photos in total", ours, theirs,
              theirs == 0 ? 0.0 : static_cast<double>(ours) / static_cast<double>(theirs));
  std::printf("images where ours is larger than giflib's: %d\n", larger);
  std::printf("images not decoded back to their indices: %d\n", undecoded);
}

}  // namespace

int main(int argc, char** argv) {
  static std::vector<IndexImage> images;
  images.push_back(syntheticImage("synthetic-random-8bit", 8, false));
  images.push_back(syntheticImage("synthetic-runs-8bit", 8, true));
  images.push_back(syntheticImage("synthetic-random-2bit", 2, false));
  addCorpusImages(&images);
  // The benchmarks keep pointers into `images`, so the vector must not grow once this loop has
  // begun.
  for (IndexImage& image : images) {
    image.minCodeSize = std::max(image.minCodeSize, kogif_test::minCodeSizeFor(image.indices));
    benchmark::RegisterBenchmark(("ours/" + image.name).c_str(), encodeOurs, &image)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("giflib/" + image.name).c_str(), encodeGiflib, &image)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSizes(images);
  return 0;
}
