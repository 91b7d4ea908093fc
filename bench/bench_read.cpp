// Reading every GIF of the shared benchmark corpus from memory to RGB(A) pixels: this loader
// against giflib and, when present, stb_image, in the same run. The rate counted is megapixels
// of the result image per second (items are pixels).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "koFile.h"
#include "koImage.h"
#include "koNotify.h"
#include "vira_gif.h"

#ifdef HAVE_GIFLIB
#include <gif_lib.h>
#endif
#ifdef HAVE_STB
// The header is the implementation too; only its GIF decoder is wanted, and its code is not
// held to this project's warnings.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_GIF
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wshadow"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop
#endif

namespace {

struct BenchFile {
  std::string stem;
  std::vector<unsigned char> bytes;
};

void countPixels(benchmark::State& state, long pixels) {
  const double total = static_cast<double>(pixels) * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["MP"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
}

// One loader for all iterations, as a host keeps one; a file over the bytes and the image are
// made and deleted in every iteration.
void readWithLoader(benchmark::State& state, const BenchFile* file) {
  koImageLoader_gif* loader = koImageLoader_gif::create();
  if (loader == nullptr) {
    state.SkipWithError("no loader");
    return;
  }
  long pixels = 0;
  for (auto _ : state) {
    koMemFile memory(file->bytes.data(), file->bytes.size(), file->stem.c_str());
    koImageBase* image = loader->read(&memory, nullptr, nullptr);
    if (image == nullptr) {
      state.SkipWithError("the loader rejects the file");
      break;
    }
    benchmark::DoNotOptimize(image->getData());
    int width = 0;
    int height = 0;
    image->getDimensions(&width, &height);
    pixels = static_cast<long>(width) * height;
    delete image;
  }
  loader->unref();
  countPixels(state, pixels);
}

#ifdef HAVE_GIFLIB
struct MemoryInput {
  const unsigned char* data;
  std::size_t size;
  std::size_t position;
};

int readFromMemory(GifFileType* gif, GifByteType* out, int count) {
  auto* in = static_cast<MemoryInput*>(gif->UserData);
  const std::size_t left = in->size - in->position;
  const std::size_t n =
      static_cast<std::size_t>(count) < left ? static_cast<std::size_t>(count) : left;
  std::memcpy(out, in->data + in->position, n);
  in->position += n;
  return static_cast<int>(n);
}

// The last image's indices through its colour map (local, else global) to RGB, top row first.
// DGifSlurp has already put interlaced rows in place.
long giflibToRgb(const GifFileType* gif, std::unique_ptr<unsigned char[]>* rgb) {
  const SavedImage& last = gif->SavedImages[gif->ImageCount - 1];
  const ColorMapObject* map =
      last.ImageDesc.ColorMap != nullptr ? last.ImageDesc.ColorMap : gif->SColorMap;
  if (map == nullptr) return -1;
  const long pixels = static_cast<long>(last.ImageDesc.Width) * last.ImageDesc.Height;
  rgb->reset(new unsigned char[static_cast<std::size_t>(pixels) * 3]);
  unsigned char* out = rgb->get();
  const int count = map->ColorCount;
  for (long i = 0; i < pixels; ++i, out += 3) {
    const int index = last.RasterBits[i];
    const GifColorType color = index < count ? map->Colors[index] : GifColorType{0, 0, 0};
    out[0] = color.Red;
    out[1] = color.Green;
    out[2] = color.Blue;
  }
  return pixels;
}

void readWithGiflib(benchmark::State& state, const BenchFile* file) {
  long pixels = 0;
  for (auto _ : state) {
    MemoryInput input{file->bytes.data(), file->bytes.size(), 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&input, readFromMemory, &error);
    if (gif == nullptr || DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) {
      if (gif != nullptr) DGifCloseFile(gif, &error);
      state.SkipWithError("giflib rejects the file");
      break;
    }
    std::unique_ptr<unsigned char[]> rgb;
    pixels = giflibToRgb(gif, &rgb);
    benchmark::DoNotOptimize(rgb.get());
    DGifCloseFile(gif, &error);
    if (pixels < 0) {
      state.SkipWithError("the last image has no colour map");
      break;
    }
  }
  countPixels(state, pixels);
}
#endif

#ifdef HAVE_STB
// stb_image gives the first image of an animation only.
void readWithStbFirstFrame(benchmark::State& state, const BenchFile* file) {
  long pixels = 0;
  for (auto _ : state) {
    int width = 0;
    int height = 0;
    int components = 0;
    unsigned char* rgb = stbi_load_from_memory(
        file->bytes.data(), static_cast<int>(file->bytes.size()), &width, &height, &components, 3);
    if (rgb == nullptr) {
      state.SkipWithError("stb_image rejects the file");
      break;
    }
    benchmark::DoNotOptimize(rgb);
    pixels = static_cast<long>(width) * height;
    stbi_image_free(rgb);
  }
  countPixels(state, pixels);
}
#endif

namespace fs = std::filesystem;

// KOGIF_BENCH_CORPUS names another folder; by default the shared folder beside the checkout.
fs::path corpusDir() {
  if (const char* dir = std::getenv("KOGIF_BENCH_CORPUS")) return dir;
#ifdef KOGIF_SHARED_DIR
  return fs::path(KOGIF_SHARED_DIR) / "corpus" / "bench";
#else
  return fs::path(__FILE__).parent_path() / ".." / ".." / "shared" / "corpus" / "bench";
#endif
}

bool readWhole(const fs::path& path, std::vector<unsigned char>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Sorted by name, so that runs list the files in one order.
std::vector<BenchFile> loadCorpus() {
  std::vector<fs::path> paths;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(corpusDir(), error)) {
    if (entry.path().extension() == ".gif") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<BenchFile> files;
  for (const fs::path& path : paths) {
    BenchFile f{path.stem().string(), {}};
    if (readWhole(path, &f.bytes)) files.push_back(std::move(f));
  }
  return files;
}

void registerReaders(const std::vector<BenchFile>& files) {
  for (const BenchFile& f : files) {
    benchmark::RegisterBenchmark(("ours/" + f.stem).c_str(), readWithLoader, &f);
#ifdef HAVE_GIFLIB
    benchmark::RegisterBenchmark(("giflib/" + f.stem).c_str(), readWithGiflib, &f);
#endif
#ifdef HAVE_STB
    benchmark::RegisterBenchmark(("stb_first_frame/" + f.stem).c_str(), readWithStbFirstFrame, &f);
#endif
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::vector<BenchFile> files = loadCorpus();
  if (files.empty()) {
    std::fprintf(stderr, "bench_read: ../shared/corpus/bench is absent; nothing to measure\n");
    return 0;
  }
  // The level-3 report of every read would flood the output.
  koNotify::setMinLevel(koNotify::Warning);
  registerReaders(files);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
