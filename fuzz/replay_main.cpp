// Runs a fuzz target over stored inputs without libFuzzer: every file named on the command line,
// or every file in the folders named there.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Weak, so a target that defines no initializer still links; the address is then null and main
// skips the call.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

int replayFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return 1;
  }
  // Stream buffer iterators keep whitespace bytes that formatted reading would skip. The extra
  // parentheses stop the line from being parsed as a function declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  // A failed check aborts the whole replay here, so returning means that the target accepted the
  // input.
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  int failures = 0;
  int replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      // Lists one level only: files in subfolders are not replayed.
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (!entry.is_regular_file()) continue;
        failures += replayFile(entry.path());
        ++replayed;
      }
    } else {
      failures += replayFile(arg);
      ++replayed;
    }
  }
  std::printf("replay: %d inputs\n", replayed);
  // Replaying nothing counts as a failure, so an empty folder cannot pass as success.
  return failures == 0 && replayed > 0 ? 0 : 1;
}
