// Writing every frame of the bench animations as PNG files, one file a frame: kogif decode
// --frames against ImageMagick's convert IN.gif -coalesce, each a process of its own, in wall
// time per file (so the processes' start counts, as it does for a user). Skipped for a file the
// corpus lacks, and convert's runs when it is not installed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corpus.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The animations of the bench corpus, as bench_read reads them.
const char* const kAnimations[] = {"animated-red-blue", "muybridge", "pan-640x360x8.anim",
                                   "gifplayer-muybridge"};

// Runs the program with its output on /dev/null; its exit status, or -1.
int runQuietly(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool convertInstalled() {
  static const bool installed = runQuietly({"convert", "-version"}) == 0;
  return installed;
}

// A fresh folder for one benchmark's frames, removed when the benchmark ends.
class FrameFolder {
 public:
  FrameFolder() {
    std::string pattern = (fs::temp_directory_path() / "bench_frames_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) folder = pattern;
  }
  ~FrameFolder() {
    if (!folder.empty()) fs::remove_all(folder);
  }
  FrameFolder(const FrameFolder&) = delete;
  FrameFolder& operator=(const FrameFolder&) = delete;

  bool ok() const { return !folder.empty(); }
  std::string pattern() const { return folder + "/frame-%03d.png"; }

 private:
  std::string folder;
};

void writeFrames(benchmark::State& state, const std::string& gif, bool withConvert) {
  if (withConvert && !convertInstalled()) {
    state.SkipWithError("ImageMagick's convert is not installed");
    return;
  }
  FrameFolder out;
  if (!out.ok()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::vector<std::string> command =
      withConvert ? std::vector<std::string>{"convert", gif, "-coalesce", out.pattern()}
                  : std::vector<std::string>{KOGIF_EXE, "--plugin", KOGIF_PLUGIN_PATH, "-q",
                                             "decode",  "--frames", out.pattern(),     gif};
  for (auto _ : state) {
    if (runQuietly(command) != 0) {
      state.SkipWithError("the command failed");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string corpus = kogif_test::corpusDir("bench");
  for (const char* name : kAnimations) {
    const std::string gif = corpus + "/" + name + ".gif";
    if (corpus.empty() || !fs::exists(gif)) continue;
    for (bool withConvert : {false, true}) {
      std::string title = std::string(withConvert ? "convert_coalesce/" : "kogif_frames/") + name;
      benchmark::RegisterBenchmark(title.c_str(), writeFrames, gif, withConvert)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.5);
    }
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "bench_frames: ../shared/corpus/bench is absent; nothing to measure\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
