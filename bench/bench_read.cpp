// Reading every GIF of the shared benchmark corpus from memory to RGB(A) pixels: this loader
// against giflib and, when present, stb_image and Wuffs, in the same run. The rate counted is
// megapixels of the result image per second (items are pixels); our reads also count beyond_KiB,
// what a read holds at once beyond the image it returns. With Wuffs, a table at the end
// gives per file our speed over Wuffs' (its time over ours, both reading the whole file), from
// the median and from the fastest sample of each.
//
// The LZW loop alone is measured too, on the last image of each file: lzw/ decodes its data into
// an index raster and floor/ only walks its codes (the widths, clear codes and end code followed,
// nothing else done), and a table gives both per code and the loop's time over the floor's.
//
// --fresh_pages[=ROUNDS] measures instead the first read of each file by a process that reads
// every file once, as a host opening one picture after another does: each decoder in a process
// of its own, per file the median and the fastest of ROUNDS such processes (9 by default), with
// the host's block cache as the environment sets it (VADU_ALLOC_CACHE), and the page faults
// each first read took.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <vector>

#include "corpus.h"
#include "gif_lzw_decoder.h"
#include "giflib_view.h"
#include "koAllocRef.h"
#include "koFile.h"
#include "koImage.h"
#include "koNotify.h"
#include "settings_guards.h"
#include "vira_gif.h"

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
#ifdef HAVE_WUFFS
#include "peer_wuffs.h"
#endif

namespace {

// The code stream of one image: its minimum code size and its sub-blocks' bytes joined.
struct CodeStream {
  int minCodeSize = -1;
  std::vector<unsigned char> codes;
  std::size_t pixels = 0;
};

struct BenchFile {
  std::string stem;
  std::vector<unsigned char> bytes;
  CodeStream last;  // the last image's; minCodeSize -1 when the file has none
};

// Skips a chain of sub-blocks from `at`, appending their bytes to `into` when given; the position
// after the terminator, or the end.
std::size_t walkSubBlocks(const std::vector<unsigned char>& gif, std::size_t at,
                          std::vector<unsigned char>* into) {
  while (at < gif.size() && gif[at] != 0) {
    const std::size_t size = gif[at];
    const std::size_t end = std::min(gif.size(), at + 1 + size);
    if (into != nullptr) into->insert(into->end(), gif.begin() + at + 1, gif.begin() + end);
    at = end;
  }
  return at + 1;
}

// The last image's code stream, found by walking the blocks of a well-formed file.
CodeStream lastCodeStream(const std::vector<unsigned char>& gif) {
  CodeStream last;
  constexpr std::size_t kScreenEnd = 13;
  if (gif.size() < kScreenEnd) return last;
  std::size_t at = kScreenEnd;
  if ((gif[10] & 0x80) != 0) at += 3u << ((gif[10] & 7) + 1);
  while (at < gif.size()) {
    const unsigned char introducer = gif[at++];
    if (introducer == 0x21) {
      at = walkSubBlocks(gif, at + 1, nullptr);
    } else if (introducer == 0x2C && at + 10 <= gif.size()) {
      const std::size_t width = gif[at + 4] | gif[at + 5] << 8;
      const std::size_t height = gif[at + 6] | gif[at + 7] << 8;
      const unsigned char packed = gif[at + 8];
      at += 9;
      if ((packed & 0x80) != 0) at += 3u << ((packed & 7) + 1);
      if (at >= gif.size()) break;
      last = CodeStream{gif[at], {}, width * height};
      at = walkSubBlocks(gif, at + 1, &last.codes);
    } else {
      break;
    }
  }
  return last;
}

void countPixels(benchmark::State& state, long pixels) {
  const double total = static_cast<double>(pixels) * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["MP"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
}

// One read by the loader: the result's pixel count, or -1 when the loader refuses the file. A
// file over the bytes and the image are made and deleted in every read.
long readOnce(koImageLoader_gif* loader, const BenchFile& file) {
  koMemFile memory(file.bytes.data(), file.bytes.size(), file.stem.c_str());
  koImageBase* image = loader->read(&memory, nullptr, nullptr);
  if (image == nullptr) return -1;
  benchmark::DoNotOptimize(image->getData());
  int width = 0;
  int height = 0;
  image->getDimensions(&width, &height);
  delete image;
  return static_cast<long>(width) * height;
}

// The most that one read holds at once beyond the image it returns, in KiB, by the host
// allocator's count; before the timed reads, of which it is one more.
double peakBeyondResult(koImageLoader_gif* loader, const BenchFile& file) {
  koMemFile memory(file.bytes.data(), file.bytes.size(), file.stem.c_str());
  koAllocRef::resetPeakBytes();
  koImageBase* image = loader->read(&memory, nullptr, nullptr);
  const std::size_t beyond = koAllocRef::getPeakBytes() - koAllocRef::getLiveBytes();
  delete image;
  return static_cast<double>(beyond) / 1024.0;
}

// One loader for all iterations, as a host keeps one.
void readWithLoader(benchmark::State& state, const BenchFile* file) {
  koImageLoader_gif* loader = koImageLoader_gif::create();
  if (loader == nullptr) {
    state.SkipWithError("no loader");
    return;
  }
  state.counters["beyond_KiB"] = peakBeyondResult(loader, *file);
  long pixels = 0;
  for (auto _ : state) {
    pixels = readOnce(loader, *file);
    if (pixels < 0) {
      state.SkipWithError("the loader rejects the file");
      break;
    }
  }
  loader->unref();
  countPixels(state, pixels);
}

// The code-walk floor: every code of the stream taken at the width the decoder would take it, and
// nothing done with it but a sum. Returns the number of codes, the end code included.
std::size_t walkCodes(const CodeStream& stream, std::uint64_t* sum) {
  const int clear = 1 << stream.minCodeSize;
  int size = stream.minCodeSize + 1;
  int mask = (1 << size) - 1;
  int next = clear + 2;
  bool first = true;
  std::uint64_t bits = 0;
  int count = 0;
  std::size_t codes = 0;
  const unsigned char* in = stream.codes.data();
  const unsigned char* const last = in + stream.codes.size();
  for (;;) {
    if (count < size) {
      if (last - in >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, in, sizeof word);
        bits |= word << count;
        in += (63 - count) >> 3;
        count |= 56;
      } else if (in != last) {
        bits |= static_cast<std::uint64_t>(*in++) << count;
        count += 8;
        continue;
      } else {
        break;
      }
    }
    const int code = static_cast<int>(bits & static_cast<std::uint64_t>(mask));
    bits >>= size;
    count -= size;
    ++codes;
    if (code == clear) {
      size = stream.minCodeSize + 1;
      mask = (1 << size) - 1;
      next = clear + 2;
      first = true;
      continue;
    }
    if (code == clear + 1) break;
    if (!first && next < 4096 && (++next & mask) == 0 && next < 4096) {
      ++size;
      mask += next;
    }
    first = false;
    *sum += static_cast<std::uint64_t>(code);
  }
  return codes;
}

// The streams the loop and the floor are measured on: minimum code sizes the decoder takes.
bool decodable(const CodeStream& stream) {
  return stream.minCodeSize >= 2 && stream.minCodeSize <= duduruz_ozo::kLzwMaxMinCodeSize &&
         stream.pixels != 0;
}

void walkCodeStream(benchmark::State& state, const BenchFile* file) {
  std::uint64_t sum = 0;
  std::size_t codes = 0;
  for (auto _ : state) {
    codes = walkCodes(file->last, &sum);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["codes"] = static_cast<double>(codes);
}

// The decoder as a read drives it, on a raster with the read's slack; the decoder itself, 64 KB,
// is made once.
void decodeCodeStream(benchmark::State& state, const BenchFile* file) {
  std::vector<unsigned char> raster(file->last.pixels + duduruz_ozo::kLzwRasterSlack);
  auto* room =
      static_cast<duduruz_ozo::LzwDecoder*>(::operator new(sizeof(duduruz_ozo::LzwDecoder)));
  const auto start = duduruz_ozo::lzwStart(static_cast<unsigned char>(file->last.minCodeSize));
  for (auto _ : state) {
    auto* decoder = new (room) duduruz_ozo::LzwDecoder(start, raster.data(), file->last.pixels);
    decoder->feed(file->last.codes.data(), file->last.codes.size());
    benchmark::DoNotOptimize(decoder->finish());
    decoder->~LzwDecoder();
    benchmark::ClobberMemory();
  }
  ::operator delete(room);
  std::uint64_t sum = 0;
  state.counters["codes"] = static_cast<double>(walkCodes(file->last, &sum));
}

#ifdef HAVE_WUFFS
// Wuffs gives the logical screen with every frame drawn on it.
void readWithWuffs(benchmark::State& state, const BenchFile* file) {
  long pixels = 0;
  for (auto _ : state) {
    pixels = peer_wuffs_decode_rgb(file->bytes.data(), file->bytes.size());
    if (pixels < 0) {
      state.SkipWithError("Wuffs rejects the file");
      break;
    }
  }
  countPixels(state, pixels);
}
#endif

// The last image's indices through its colour map (local, else global) to RGB, top row first.
// DGifSlurp has already put interlaced rows in place.
long giflibToRgb(const kogif_test::GiflibFile& gif, std::unique_ptr<unsigned char[]>* rgb) {
  const SavedImage& last = gif.last();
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
    // Closed at the end of the iteration, as part of the timed read.
    const kogif_test::GiflibFile gif(file->bytes.data(), file->bytes.size());
    if (!gif.ok()) {
      state.SkipWithError("giflib rejects the file");
      break;
    }
    std::unique_ptr<unsigned char[]> rgb;
    pixels = giflibToRgb(gif, &rgb);
    benchmark::DoNotOptimize(rgb.get());
    if (pixels < 0) {
      state.SkipWithError("the last image has no colour map");
      break;
    }
  }
  countPixels(state, pixels);
}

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

// KOGIF_BENCH_CORPUS names another folder; by default the shared benchmark corpus.
std::string corpusDir() {
  if (const char* dir = std::getenv("KOGIF_BENCH_CORPUS")) return dir;
  return kogif_test::corpusDir("bench");
}

// Sorted by name, so that runs list the files in one order.
std::vector<BenchFile> loadCorpus() {
  std::vector<BenchFile> files;
  for (const std::string& path : kogif_test::listFiles(corpusDir(), ".gif")) {
    BenchFile f{std::filesystem::path(path).stem().string(), {}, {}};
    if (!kogif_test::readFile(path, &f.bytes)) continue;
    f.last = lastCodeStream(f.bytes);
    files.push_back(std::move(f));
  }
  return files;
}

void registerReaders(const std::vector<BenchFile>& files) {
  for (const BenchFile& f : files) {
    benchmark::RegisterBenchmark(("ours/" + f.stem).c_str(), readWithLoader, &f);
#ifdef HAVE_WUFFS
    benchmark::RegisterBenchmark(("wuffs/" + f.stem).c_str(), readWithWuffs, &f);
#endif
    benchmark::RegisterBenchmark(("giflib/" + f.stem).c_str(), readWithGiflib, &f);
#ifdef HAVE_STB
    benchmark::RegisterBenchmark(("stb_first_frame/" + f.stem).c_str(), readWithStbFirstFrame, &f);
#endif
    if (decodable(f.last)) {
      benchmark::RegisterBenchmark(("lzw/" + f.stem).c_str(), decodeCodeStream, &f);
      benchmark::RegisterBenchmark(("floor/" + f.stem).c_str(), walkCodeStream, &f);
    }
  }
}

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double fastest(const std::vector<double>& values) {
  return values.empty() ? -1 : *std::min_element(values.begin(), values.end());
}

// Seconds per read of each file by each decoder ("ours", "wuffs"), one sample per repetition or
// round; a missing decoder has no samples.
using Samples = std::map<std::string, std::map<std::string, std::vector<double>>>;

// The ratios of one statistic over the files: the slowest file and the geometric mean.
struct RatioSummary {
  double logSum = 0;
  int rated = 0;
  int below = 0;
  double worst = 0;
  std::string worstFile;

  void add(const std::string& file, double ratio) {
    logSum += std::log(ratio);
    ++rated;
    if (ratio < 1.10) ++below;
    if (worstFile.empty() || ratio < worst) {
      worst = ratio;
      worstFile = file;
    }
  }

  void print(const char* statistic) const {
    if (rated == 0) return;
    std::printf(
        "ours/wuffs, %s: geometric mean %.3f, lowest %.3f (%s), %d of %d files below 1.10\n",
        statistic, std::exp(logSum / rated), worst, worstFile.c_str(), below, rated);
  }
};

// Per file the median times and our speed over Wuffs' (Wuffs' time over ours) from the medians
// and from the fastest samples, then the slowest file and the geometric mean of each. On a
// machine whose cores are now and then slowed by neighbours the medians mix both speeds, while
// the fastest samples of both decoders come from the undisturbed one.
void printRatios(const std::vector<BenchFile>& files, const Samples& samples, const char* title) {
  std::printf("\n%s\n%-40s %12s %12s %10s %10s\n", title, "file", "ours ms", "wuffs ms", "median",
              "fastest");
  RatioSummary medians;
  RatioSummary fastests;
  for (const BenchFile& f : files) {
    auto found = samples.find(f.stem);
    if (found == samples.end()) continue;
    static const std::vector<double> kNone;
    auto samplesOf = [&](const char* decoder) -> const std::vector<double>& {
      auto d = found->second.find(decoder);
      return d == found->second.end() ? kNone : d->second;
    };
    const std::vector<double>& ours = samplesOf("ours");
    const std::vector<double>& wuffs = samplesOf("wuffs");
    const double oursMedian = median(ours);
    const double wuffsMedian = median(wuffs);
    if (oursMedian <= 0 || wuffsMedian <= 0) {
      std::printf("%-40s %12.4f %12.4f %10s %10s\n", f.stem.c_str(), oursMedian * 1e3,
                  wuffsMedian * 1e3, "-", "-");
      continue;
    }
    const double medianRatio = wuffsMedian / oursMedian;
    const double fastestRatio = fastest(wuffs) / fastest(ours);
    std::printf("%-40s %12.4f %12.4f %10.3f %10.3f\n", f.stem.c_str(), oursMedian * 1e3,
                wuffsMedian * 1e3, medianRatio, fastestRatio);
    medians.add(f.stem, medianRatio);
    fastests.add(f.stem, fastestRatio);
  }
  medians.print("medians");
  fastests.print("fastest samples");
  std::fflush(stdout);
}

// The build measured, as CMake configured it: its build type and compiler flags.
#ifndef KOGIF_BENCH_BUILD
#define KOGIF_BENCH_BUILD "unknown"
#endif

void printBuild() {
  std::printf("\nBuild measured: %s\n", KOGIF_BENCH_BUILD);
}

// Per file the median time per code of the LZW loop and of the code-walk floor, and the loop's
// over the floor's.
void printLoopTable(const std::vector<BenchFile>& files, const Samples& samples) {
  std::printf(
      "\nLZW loop of the last image, median ns per code: the loop, the floor, loop / floor\n");
  std::printf("%-40s %10s %10s %10s %8s\n", "file", "codes", "loop", "floor", "ratio");
  for (const BenchFile& f : files) {
    auto found = samples.find(f.stem);
    if (!decodable(f.last) || found == samples.end()) continue;
    const auto loop = found->second.find("lzw");
    const auto walk = found->second.find("floor");
    if (loop == found->second.end() || walk == found->second.end()) continue;
    std::uint64_t sum = 0;
    const auto codes = static_cast<double>(walkCodes(f.last, &sum));
    const double loopNs = median(loop->second) * 1e9 / codes;
    const double floorNs = median(walk->second) * 1e9 / codes;
    std::printf("%-40s %10.0f %10.3f %10.3f %8.2f\n", f.stem.c_str(), codes, loopNs, floorNs,
                loopNs / floorNs);
  }
  std::fflush(stdout);
}

// The console report as usual, then the ratio table of the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(const std::vector<BenchFile>* corpus) : files(corpus) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const std::string name = run.benchmark_name();
      const std::size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      samples[name.substr(slash + 1)][name.substr(0, slash)].push_back(
          run.real_accumulated_time / static_cast<double>(run.iterations));
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    GetOutputStream().flush();
    printBuild();
#ifdef HAVE_WUFFS
    printRatios(*files, samples, "Warm: median time per read, our speed over Wuffs'");
#endif
    printLoopTable(*files, samples);
  }

 private:
  const std::vector<BenchFile>* files;
  Samples samples;
};

// The child's side of --fresh_pages: every file read once, in name order, by one decoder; a
// line "stem seconds faults" for each on standard output, faults being the page faults the
// process took during the read.
// A 1x1 GIF read first, so that the timed reads do not pay for binding and paging in code.
const std::vector<unsigned char> kWarmUpGif = {
    'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0,    0,    0,    255, 255,
    255, ',', 0,   0,   0,   0,   1, 0, 1, 0, 0,    2, 2, 0x44, 0x01, 0x00, ';'};

long pageFaultsSoFar() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

int readEachOnce(const std::vector<BenchFile>& files, const std::string& decoder) {
  koImageLoader_gif* loader = decoder == "ours" ? koImageLoader_gif::create() : nullptr;
  if (decoder == "ours" && loader == nullptr) return 1;
  const BenchFile warmUp{"warm-up", kWarmUpGif, {}};
  if (loader != nullptr && readOnce(loader, warmUp) < 0) return 1;
#ifdef HAVE_WUFFS
  if (decoder == "wuffs" && peer_wuffs_decode_rgb(warmUp.bytes.data(), warmUp.bytes.size()) < 0) {
    return 1;
  }
#endif
  for (const BenchFile& f : files) {
    const long faultsBefore = pageFaultsSoFar();
    const auto start = std::chrono::steady_clock::now();
    long pixels = -1;
    if (loader != nullptr) pixels = readOnce(loader, f);
#ifdef HAVE_WUFFS
    if (decoder == "wuffs") pixels = peer_wuffs_decode_rgb(f.bytes.data(), f.bytes.size());
#endif
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    const long faults = pageFaultsSoFar() - faultsBefore;
    if (pixels >= 0) std::printf("%s %.9g %ld\n", f.stem.c_str(), seconds.count(), faults);
  }
  if (loader != nullptr) loader->unref();
  return 0;
}

// Runs this program again as a child that reads every file once with one decoder, and adds the
// child's times to the samples and its page faults to faults, under the decoder's name.
bool sampleFreshProcess(const std::string& decoder, Samples* samples, Samples* faults) {
  int channel[2];
  if (pipe(channel) != 0) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    dup2(channel[1], STDOUT_FILENO);
    close(channel[0]);
    close(channel[1]);
    const std::string flag = "--fresh_child=" + decoder;
    execl("/proc/self/exe", "bench_read", flag.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(channel[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(channel[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const std::size_t space = line.find(' ');
    if (space != std::string::npos) {
      const std::string stem = line.substr(0, space);
      char* rest = nullptr;
      (*samples)[stem][decoder].push_back(std::strtod(line.c_str() + space + 1, &rest));
      (*faults)[stem][decoder].push_back(std::strtod(rest, nullptr));
    }
    start = end + 1;
  }
  return true;
}

// Per file the median page faults of the first read by each decoder.
void printFaults(const std::vector<BenchFile>& files, const Samples& faults,
                 const std::vector<std::string>& decoders) {
  std::printf("\nPage faults of the first read, median\n%-40s", "file");
  for (const std::string& decoder : decoders) std::printf(" %10s", decoder.c_str());
  std::printf("\n");
  for (const BenchFile& f : files) {
    auto found = faults.find(f.stem);
    if (found == faults.end()) continue;
    std::printf("%-40s", f.stem.c_str());
    for (const std::string& decoder : decoders) {
      auto d = found->second.find(decoder);
      std::printf(" %10.0f", d == found->second.end() ? -1.0 : median(d->second));
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

int measureFreshPages(const std::vector<BenchFile>& files, int rounds) {
  std::vector<std::string> decoders = {"ours"};
#ifdef HAVE_WUFFS
  decoders.push_back("wuffs");
#endif
  Samples samples;
  Samples faults;
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& decoder : decoders) {
      if (!sampleFreshProcess(decoder, &samples, &faults)) {
        std::fprintf(stderr, "bench_read: the %s child failed\n", decoder.c_str());
        return 1;
      }
    }
  }
  const char* cache = std::getenv("VADU_ALLOC_CACHE");
  const bool cacheOn = cache == nullptr || std::strcmp(cache, "0") != 0;
  const std::string title = "Fresh pages, first read of each file, median of " +
                            std::to_string(rounds) + " processes, host block cache " +
                            (cacheOn ? "on" : "off") + ": our speed over Wuffs'";
  printBuild();
  printRatios(files, samples, title.c_str());
  printFaults(files, faults, decoders);
  return 0;
}

// Takes this program's own flags out of the arguments.
struct Options {
  int freshRounds = 0;
  std::string freshChild;
};

Options takeOptions(int* argc, char** argv) {
  Options options;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fresh_pages") {
      options.freshRounds = 9;
    } else if (arg.rfind("--fresh_pages=", 0) == 0) {
      options.freshRounds = std::max(1, std::atoi(arg.c_str() + 14));
    } else if (arg.rfind("--fresh_child=", 0) == 0) {
      options.freshChild = arg.substr(14);
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const Options options = takeOptions(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::vector<BenchFile> files = loadCorpus();
  if (files.empty()) {
    std::fprintf(stderr,
                 "bench_read: no GIF in %s; nothing to measure (KOGIF_BENCH_CORPUS names a folder "
                 "of GIFs to read instead)\n",
                 corpusDir().c_str());
    return 0;
  }
  // The level-3 report of every read would flood the output.
  const kogif_test::MinLevelGuard quiet(koNotify::Warning);
  if (!options.freshChild.empty()) return readEachOnce(files, options.freshChild);
  if (options.freshRounds > 0) return measureFreshPages(files, options.freshRounds);
  registerReaders(files);
  RatioReporter reporter(&files);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
