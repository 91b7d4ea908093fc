// Read target: the input after its first byte is a GIF stream; the first byte picks how the read
// is made. After every read the checks that must hold for any input run.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_checks.h"
#include "koAllocRef.h"
#include "koFile.h"
#include "koImage.h"
#include "settings_guards.h"
#include "vira_gif.h"

namespace {

// Option byte: bit 0 reuse one loader across inputs, bit 1 read by name from a file, bit 2 into
// a caller's image, bits 3-7 (when not 0) the number of the allocation that fails.
struct Options {
  bool reuseLoader;
  bool byName;
  bool callersImage;
  unsigned failAt;
};

Options decodeOptions(std::uint8_t byte) {
  return {(byte & 1) != 0, (byte & 2) != 0, (byte & 4) != 0, static_cast<unsigned>(byte >> 3)};
}

koImageLoader_gif* reusedLoader() {
  static koImageLoader_gif* loader = koImageLoader_gif::create();
  return loader;
}

// The by-name read opens the input through a memory file's /proc name: nothing reaches the file
// system, so no run, however it ends, leaves a file behind.
struct ScratchFile {
  int fd;
  std::string path;
};

const ScratchFile& scratchFile() {
  static ScratchFile file = [] {
    int fd = ::memfd_create("kogif-fuzz-read.gif", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    return ScratchFile{fd, "/proc/self/fd/" + std::to_string(fd)};
  }();
  return file;
}

koImageBase* readOnce(koImageLoader_gif* loader, const Options& options, const std::uint8_t* gif,
                      std::size_t size, koImageBase* image) {
  if (!options.byName) {
    koMemFile file(gif, size, "fuzz.gif");
    return loader->read(&file, nullptr, image);
  }
  const ScratchFile& scratch = scratchFile();
  if (::ftruncate(scratch.fd, 0) != 0) std::abort();
  if (size > 0 && ::pwrite(scratch.fd, gif, size, 0) != static_cast<ssize_t>(size)) std::abort();
  return loader->read(scratch.path.c_str(), nullptr, image);
}

// A reused loader must read as a new one does: same image, same messages. Nothing an earlier
// input left in it may show.
void requireSameAsNewLoader(const Options& options, const std::uint8_t* gif, std::size_t size,
                            const koImageBase* result, const kogif_test::NotifyCapture& log) {
  kogif_test::NotifyCapture freshLog;
  koImageLoader_gif* loader = koImageLoader_gif::create();
  if (loader == nullptr) std::abort();
  koImageBase* callers = options.callersImage ? new koImage : nullptr;
  koImageBase* fresh = nullptr;
  {
    kogif_test::FailAllocationGuard fault(options.failAt);
    fresh = readOnce(loader, options, gif, size, callers);
  }
  kogif_fuzz::require((fresh == nullptr) == (result == nullptr), "a new loader reads alike");
  if (fresh != nullptr) {
    kogif_fuzz::require(fresh->getDimensions() == result->getDimensions() &&
                            fresh->getNumComponents() == result->getNumComponents() &&
                            fresh->getDataSize() == result->getDataSize(),
                        "a new loader gives the same format");
    kogif_fuzz::require(
        fresh->getDataSize() == 0 ||
            std::memcmp(fresh->getData(), result->getData(), fresh->getDataSize()) == 0,
        "a new loader gives the same pixels");
  }
  kogif_fuzz::require(freshLog.messages() == log.messages(),
                      "a new loader gives the same messages");
  if (fresh != callers) delete fresh;
  delete callers;
  loader->unref();
}

}  // namespace

// Huge declared images are the bomb tests' business; a lower limit keeps every run fast, and
// the paths past a refused allocation are the same.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  koAllocRef::setLimit(std::size_t{16} << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Options options = decodeOptions(data[0]);
  const std::uint8_t* gif = data + 1;
  std::size_t gifSize = size - 1;

  kogif_test::NotifyCapture log;
  std::size_t blocks = koAllocRef::getLiveBlocks();
  koImageLoader_gif* loader = options.reuseLoader ? reusedLoader() : koImageLoader_gif::create();
  if (loader == nullptr) std::abort();
  std::size_t blocksWithLoader = koAllocRef::getLiveBlocks();
  koImageBase* callers = options.callersImage ? new koImage : nullptr;

  koImageBase* result = nullptr;
  {
    kogif_test::FailAllocationGuard fault(options.failAt);
    result = readOnce(loader, options, gif, gifSize, callers);
  }

  kogif_fuzz::checkReadOutcome(result, callers, log);
  if (options.reuseLoader) requireSameAsNewLoader(options, gif, gifSize, result, log);
  if (result != nullptr && result != callers) delete result;
  delete callers;
  kogif_fuzz::require(koAllocRef::getLiveBlocks() == blocksWithLoader, "read leaked a block");
  if (!options.reuseLoader) loader->unref();
  kogif_fuzz::require(
      koAllocRef::getLiveBlocks() == (options.reuseLoader ? blocksWithLoader : blocks),
      "loader leaked a block");
  return 0;
}
