/*
 * Finds the GIF plug-in, maps it with dlopen and hands out the loaders it makes. An explicit path
 * or a folder search both end in loadFile, which leaves handle set only when the entry points were
 * bound and initialisation succeeded. createLoader needs that handle, so load comes first. Each
 * loader made raises liveLoaders and LoaderRef::release lowers it again; the library's destructor
 * reads that count to decide whether to unload.
 */
#include "plugin.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "koAllocRef.h"
#include "koImageLoader.h"
#include "koNotify.h"
#include "plugin_messages.h"
#include "report.h"

namespace kogif {

namespace {

constexpr const char* kPluginFileName = "libdivo_vad2_0A.so";
// dlsym looks these names up exactly as spelled, so the plug-in must export them unmangled.
constexpr const char* kCreateName = "create_koImageLoader_gif";
constexpr const char* kInitializeName = "initialize_koImageLoader_gif";
constexpr const char* kShutdownName = "shutdown_koImageLoader_gif";

bool isFolder(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Tests presence only. A file that is there but cannot be loaded still reaches dlopen, so its
// error is kept for the final report, while an absent one leaves no trace.
bool exists(const char* path) {
  return access(path, F_OK) == 0;
}

// folder/libdivo_vad2_0A.so; false when it does not fit.
bool pluginFileIn(const char* folder, std::size_t folderLength, char* file, std::size_t size) {
  // The length is passed because an entry of the search list ends at a colon, not at a terminator.
  // snprintf returns the length it wanted: "/opt" gives 4 + 1 + 18 = 23, which needs a size of at
  // least 24.
  int written =
      std::snprintf(file, size, "%.*s/%s", static_cast<int>(folderLength), folder, kPluginFileName);
  return written > 0 && static_cast<std::size_t>(written) < size;
}

// The folder of the running executable; false when the system does not tell.
bool executableFolder(char* folder, std::size_t size) {
  // readlink writes no terminator, so one byte is held back for it.
  ssize_t length = readlink("/proc/self/exe", folder, size - 1);
  if (length <= 0) return false;
  folder[length] = '\0';
  // "/usr/bin/kogif" becomes "/usr/bin". An executable in the root leaves an empty folder, to
  // which callers still add a slash.
  char* slash = std::strrchr(folder, '/');
  if (slash == nullptr) return false;
  *slash = '\0';
  return true;
}

// dlerror's text, which is null when the loader recorded no error.
const char* loaderError() {
  // Reading the error also clears it, so the result is kept rather than asked for twice.
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

template <typename Function>
Function lookUp(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  Function function = nullptr;
  static_assert(sizeof function == sizeof symbol, "function and object pointers differ");
  // Copies the bits because a cast from an object pointer to a function pointer is only
  // conditionally supported in C++.
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

}  // namespace

LoaderRef::~LoaderRef() {
  release();
}

LoaderRef::LoaderRef(LoaderRef&& other) noexcept : loader(other.loader), library(other.library) {
  // Emptied so that the source's destructor gives nothing back; liveLoaders stays the same, since
  // the reference only changed hands.
  other.loader = nullptr;
  other.library = nullptr;
}

LoaderRef& LoaderRef::operator=(LoaderRef&& other) noexcept {
  if (this != &other) {
    release();
    loader = other.loader;
    library = other.library;
    other.loader = nullptr;
    other.library = nullptr;
  }
  return *this;
}

void LoaderRef::release() {
  if (loader == nullptr) return;
  // unref may run the plug-in's code, so the loader counts as live until it returns.
  loader->unref();
  loader = nullptr;
  library->liveLoaders -= 1;
  library = nullptr;
}

PluginLibrary::~PluginLibrary() {
  if (liveLoaders == 0) unload();
}

bool PluginLibrary::load(const char* explicitPath) {
  if (explicitPath == nullptr) return searchFolders();

  char file[PATH_MAX];
  const char* chosen = explicitPath;
  if (isFolder(explicitPath)) {
    if (!pluginFileIn(explicitPath, std::strlen(explicitPath), file, sizeof file)) {
      reportFileError(explicitPath, "name too long");
      return false;
    }
    chosen = file;
  } else if (std::strchr(explicitPath, '/') == nullptr) {
    // A bare name would make dlopen search the system's library path instead of this folder.
    if (std::snprintf(file, sizeof file, "./%s", explicitPath) >= static_cast<int>(sizeof file)) {
      reportFileError(explicitPath, "name too long");
      return false;
    }
    chosen = file;
  }
  return loadFile(chosen, true);
}

bool PluginLibrary::searchFolders() {
  const char* list = std::getenv("VADU_PLUGIN_PATH");
  // Empty entries and names that do not fit are passed over: "/a::/b" tries /a, then /b. A
  // candidate that fails to load does not end the search.
  while (list != nullptr && *list != '\0') {
    const char* colon = std::strchr(list, ':');
    std::size_t length =
        colon != nullptr ? static_cast<std::size_t>(colon - list) : std::strlen(list);
    char file[PATH_MAX];
    if (length > 0 && pluginFileIn(list, length, file, sizeof file) && exists(file) &&
        loadFile(file, false)) {
      return true;
    }
    list = colon != nullptr ? colon + 1 : nullptr;
  }

  // The installed plug-in folder is found from the executable, so that an installation can
  // move as a whole.
  char folder[PATH_MAX];
  bool haveFolder = executableFolder(folder, sizeof folder);
  char installed[PATH_MAX];
  if (haveFolder &&
      std::snprintf(installed, sizeof installed, "%s/%s", folder, KOGIF_PLUGIN_DIR_FROM_BIN) <
          static_cast<int>(sizeof installed) &&
      tryFolder(installed)) {
    return true;
  }
  if (haveFolder && tryFolder(folder)) return true;

  // Set when a candidate was found but did not load, which tells the user more than "not found"
  // would.
  if (lastError[0] != '\0') {
    reportMessage(lastError);
  } else {
    char reason[PATH_MAX + 128];
    std::snprintf(reason, sizeof reason,
                  "not found in VADU_PLUGIN_PATH, in %s from the executable or beside it (use "
                  "--plugin)",
                  KOGIF_PLUGIN_DIR_FROM_BIN);
    reportFileError(kPluginFileName, reason);
  }
  return false;
}

bool PluginLibrary::tryFolder(const char* folder) {
  char file[PATH_MAX];
  return pluginFileIn(folder, std::strlen(folder), file, sizeof file) && exists(file) &&
         loadFile(file, false);
}

bool PluginLibrary::loadFile(const char* file, bool reportFailure) {
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // the plug-in's symbols from resolving those of libraries loaded later.
  handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::snprintf(lastError, sizeof lastError, "%s: cannot load the plug-in: %s", file,
                  loaderError());
  } else if (!bindEntryPoints()) {
    // The loader's text is copied before dlclose, which could replace it.
    std::snprintf(lastError, sizeof lastError, "%s: not a GIF loader plug-in (%s)", file,
                  loaderError());
    dlclose(handle);
    handle = nullptr;
  } else if (initialize() == 0) {
    std::snprintf(lastError, sizeof lastError, "%s: the plug-in failed to initialise", file);
    dlclose(handle);
    handle = nullptr;
  } else {
    initialized = true;
    std::snprintf(loadedPath, sizeof loadedPath, "%s", file);
    koNotify::print(koNotify::Verbose, nullptr, "kogif: plug-in %s", loadedPath);
    return true;
  }
  // An explicit path is reported at once; a search stays silent here and reports after its last
  // candidate.
  if (reportFailure) reportMessage(lastError);
  return false;
}

bool PluginLibrary::bindEntryPoints() {
  // Drops any older error, so that a failed lookup is not explained by a stale one.
  dlerror();
  create = lookUp<CreateFunction>(handle, kCreateName);
  initialize = lookUp<LifecycleFunction>(handle, kInitializeName);
  shutdown = lookUp<LifecycleFunction>(handle, kShutdownName);
  return create != nullptr && initialize != nullptr && shutdown != nullptr;
}

LoaderRef PluginLibrary::createLoader() {
  // Taken before the call, so that only a refusal during create is blamed for a missing loader.
  // The need passed below is 0, which never exceeds the limit by itself.
  unsigned long refusals = koAllocRef::getRefusalCount();
  koImageLoader* loader = handle != nullptr ? create() : nullptr;
  if (loader == nullptr) {
    Reason cause;
    if (!describeAllocatorRefusal(refusals, 0, &cause)) cause.set("out of memory");
    Reason reason;
    reason.set("the plug-in made no loader: %s", cause.text());
    reportFileError(loadedPath, reason.text());
    return LoaderRef();
  }
  liveLoaders += 1;
  return LoaderRef(loader, this);
}

void PluginLibrary::unload() {
  if (handle == nullptr) return;
  // Must precede dlclose, because shutdown points into the library.
  if (initialized) shutdown();
  initialized = false;
  dlclose(handle);
  handle = nullptr;
}

}  // namespace kogif
