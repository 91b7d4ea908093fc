// The host's colour quantiser on its corpus, tests/data/quant (PNG pictures read with libpng):
// time per picture and setting (16, 64 and 256 colours, plain and Floyd-Steinberg), with the
// PSNR of the result, the peak memory and the page faults as counters, then a table of PSNR per
// picture and setting and the mean over the pictures that have more than 256 colours, and a table
// of the time per pixel (the fastest iteration) against that of photo_boats_large, the largest
// photo.
//
// PSNR is over RGB of the mapped palette colours against the original. Pixels whose alpha is
// below 128 are left out (the reference figures cut alpha there); for pictures with alpha the
// counter PSNR_opaque takes only the pixels whose alpha is 255.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "corpus.h"
#include "koAllocRef.h"
#include "koColorPalette.h"
#include "koImage.h"
#include "koImageProcessor.h"
#include "png_read.h"

namespace {

namespace fs = std::filesystem;

struct Picture {
  std::string stem;
  std::unique_ptr<koImageBase> image;
  std::size_t distinctColours = 0;
};

struct Setting {
  int colours;
  int dither;
};

constexpr Setting kSettings[] = {{256, 0}, {256, 1}, {64, 0}, {64, 1}, {16, 0}, {16, 1}};
constexpr int kSuiteLimit = 256;     // pictures with more colours than this form the suite
constexpr int kVisibleAlpha = 128;   // the reference figures cut alpha here
constexpr double kExactPsnr = 99.0;  // stands for an error of 0 in the table

std::string settingName(const Setting& s) {
  return std::to_string(s.colours) + (s.dither ? "/fs" : "/plain");
}

// KOGIF_QUANT_CORPUS names another folder; by default the quantiser corpus of the tests.
std::string corpusDir() {
  if (const char* dir = std::getenv("KOGIF_QUANT_CORPUS")) return dir;
  return kogif_test::corpusDir("quant");
}

std::uint32_t rgbAt(const unsigned char* pixel, int components) {
  if (components < 3) return pixel[0] * 0x010101u;
  return (static_cast<std::uint32_t>(pixel[0]) << 16) | (pixel[1] << 8) | pixel[2];
}

int alphaAt(const unsigned char* pixel, int components) {
  return components == 2 || components == 4 ? pixel[components - 1] : 255;
}

std::size_t pixelCount(const koImageBase& image) {
  auto size = image.getDimensions();
  return static_cast<std::size_t>(size.first) * static_cast<std::size_t>(size.second);
}

// Distinct RGB colours among the pixels with alpha above 0.
std::size_t countColours(const koImageBase& image) {
  std::vector<bool> seen(std::size_t{1} << 24);
  std::size_t count = 0;
  int components = image.getNumComponents();
  for (std::size_t i = 0; i < pixelCount(image); ++i) {
    const unsigned char* pixel = image.getData() + i * components;
    if (alphaAt(pixel, components) == 0) continue;
    std::uint32_t rgb = rgbAt(pixel, components);
    if (!seen[rgb]) {
      seen[rgb] = true;
      ++count;
    }
  }
  return count;
}

// Sorted by name, so that runs list the pictures in one order.
std::vector<Picture> loadCorpus() {
  std::vector<Picture> pictures;
  for (const fs::path path : kogif_test::listFiles(corpusDir(), ".png")) {
    Picture p{path.stem().string(), kogif_test::readPngImage(path)};
    if (p.image == nullptr) {
      std::fprintf(stderr, "bench_quant: cannot read %s\n", path.c_str());
      continue;
    }
    p.distinctColours = countColours(*p.image);
    pictures.push_back(std::move(p));
  }
  return pictures;
}

// PSNR in dB over the pixels whose alpha is at least minAlpha; kExactPsnr for no error.
double psnr(const koImageBase& input, const koImageBase& indices, const koColorPalette& palette,
            int minAlpha) {
  int components = input.getNumComponents();
  int step = indices.getNumComponents();
  double squares = 0;
  double samples = 0;
  for (std::size_t i = 0; i < pixelCount(input); ++i) {
    const unsigned char* pixel = input.getData() + i * components;
    if (alphaAt(pixel, components) < minAlpha) continue;
    std::uint32_t rgb = rgbAt(pixel, components);
    const Color& c = palette[indices.getData()[i * step]];
    double dr = static_cast<double>((rgb >> 16) & 0xFF) - c.red;
    double dg = static_cast<double>((rgb >> 8) & 0xFF) - c.green;
    double db = static_cast<double>(rgb & 0xFF) - c.blue;
    squares += dr * dr + dg * dg + db * db;
    samples += 3;
  }
  if (squares == 0) return kExactPsnr;
  return 10 * std::log10(255.0 * 255.0 * samples / squares);
}

// Minor page faults of the process so far: each is a page of fresh memory the system maps in.
long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

struct Result {
  double psnr = 0;
  double nsPerPixel = 0;
};

// Filled by the benchmarks as they run: picture stem and setting name to the result.
std::map<std::pair<std::string, std::string>, Result>& results() {
  static std::map<std::pair<std::string, std::string>, Result> table;
  return table;
}

constexpr const char* kReferencePicture = "photo_boats_large";

struct Case {
  const Picture* picture;
  Setting setting;
};

// A new palette and index image in every iteration, as the write path makes them; the last
// result is scored.
void quantise(benchmark::State& state, Case c) {
  koImageProcessor processor;
  processor.setProp(koImageProcessor::PaletteSize, static_cast<float>(c.setting.colours));
  processor.setProp(koImageProcessor::Ditherer, static_cast<float>(c.setting.dither));
  const koImageBase& input = *c.picture->image;
  double score = 0;
  double opaqueScore = 0;
  double peakMiB = 0;
  double fastest = 0;
  double faults = 0;
  for (auto _ : state) {
    std::size_t liveBefore = koAllocRef::getLiveBytes();
    koAllocRef::resetPeakBytes();
    const long faultsBefore = minorFaults();
    const auto start = std::chrono::steady_clock::now();
    koColorPalette* palette = new koColorPalette(c.setting.colours);
    koImageBase* indices = processor.convert(&input, palette);
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    faults += static_cast<double>(minorFaults() - faultsBefore);
    if (fastest == 0 || took.count() < fastest) fastest = took.count();
    peakMiB = static_cast<double>(koAllocRef::getPeakBytes() - liveBefore) / (1 << 20);
    if (indices == nullptr) {
      palette->unref();
      state.SkipWithError("the quantiser gave no image");
      return;
    }
    benchmark::DoNotOptimize(indices->getData());
    state.PauseTiming();
    score = psnr(input, *indices, *palette, kVisibleAlpha);
    opaqueScore = psnr(input, *indices, *palette, 255);
    delete indices;
    palette->unref();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(pixelCount(input)) * state.iterations());
  state.counters["PSNR"] = score;
  // Host-allocator bytes the conversion held at most, result included.
  state.counters["PeakMiB"] = peakMiB;
  // Pages the system mapped in for a conversion, on average: fresh memory costs time too.
  state.counters["Faults"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
  int components = input.getNumComponents();
  if (components == 2 || components == 4) state.counters["PSNR_opaque"] = opaqueScore;
  results()[{c.picture->stem, settingName(c.setting)}] =
      Result{score, fastest / static_cast<double>(pixelCount(input))};
}

void registerCases(const std::vector<Picture>& pictures) {
  for (const Setting& s : kSettings)
    for (const Picture& p : pictures)
      benchmark::RegisterBenchmark(("quant/" + settingName(s) + "/" + p.stem).c_str(), quantise,
                                   Case{&p, s})
          ->Unit(benchmark::kMillisecond);
}

void printSummary(const std::vector<Picture>& pictures) {
  std::printf("\nPSNR in dB (%g stands for exact; * marks the suite, more than %d colours)\n",
              kExactPsnr, kSuiteLimit);
  std::printf("%-24s %9s", "picture", "colours");
  for (const Setting& s : kSettings) std::printf(" %10s", settingName(s).c_str());
  std::printf("\n");
  std::map<std::string, std::pair<double, int>> suite;
  for (const Picture& p : pictures) {
    bool inSuite = p.distinctColours > static_cast<std::size_t>(kSuiteLimit);
    std::printf("%-24s %8zu%s", p.stem.c_str(), p.distinctColours, inSuite ? "*" : " ");
    for (const Setting& s : kSettings) {
      auto found = results().find({p.stem, settingName(s)});
      if (found == results().end()) {
        std::printf(" %10s", "-");
        continue;
      }
      std::printf(" %10.3f", found->second.psnr);
      if (inSuite) {
        suite[settingName(s)].first += found->second.psnr;
        ++suite[settingName(s)].second;
      }
    }
    std::printf("\n");
  }
  std::printf("%-24s %9s", "mean of the suite", "");
  for (const Setting& s : kSettings) {
    auto found = suite.find(settingName(s));
    if (found == suite.end()) {
      std::printf(" %10s", "-");
    } else {
      std::printf(" %10.3f", found->second.first / found->second.second);
    }
  }
  std::printf("\n");
}

void printTimes(const std::vector<Picture>& pictures) {
  std::printf("\nns per pixel, fastest iteration, and in brackets times %s's\n", kReferencePicture);
  std::printf("%-24s %9s", "picture", "pixels");
  for (const Setting& s : kSettings) std::printf(" %15s", settingName(s).c_str());
  std::printf("\n");
  for (const Picture& p : pictures) {
    std::printf("%-24s %9zu", p.stem.c_str(), pixelCount(*p.image));
    for (const Setting& s : kSettings) {
      auto found = results().find({p.stem, settingName(s)});
      auto reference = results().find({kReferencePicture, settingName(s)});
      if (found == results().end()) {
        std::printf(" %15s", "-");
      } else if (reference == results().end()) {
        std::printf(" %15.1f", found->second.nsPerPixel);
      } else {
        std::printf(" %7.1f (%5.2f)", found->second.nsPerPixel,
                    found->second.nsPerPixel / reference->second.nsPerPixel);
      }
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::vector<Picture> pictures = loadCorpus();
  if (pictures.empty()) {
    std::fprintf(stderr, "bench_quant: no pictures in %s; nothing to measure\n",
                 corpusDir().c_str());
    return 0;
  }
  registerCases(pictures);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary(pictures);
  printTimes(pictures);
  return 0;
}
