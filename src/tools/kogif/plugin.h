#pragma once

#include <climits>

class koImageLoader;

namespace kogif {

class PluginLibrary;

// One reference to a loader made by the plug-in, given back with unref when it ends.
class LoaderRef {
 public:
  LoaderRef() = default;
  ~LoaderRef();
  LoaderRef(LoaderRef&& other) noexcept;
  LoaderRef& operator=(LoaderRef&& other) noexcept;
  LoaderRef(const LoaderRef&) = delete;
  LoaderRef& operator=(const LoaderRef&) = delete;

  koImageLoader* operator->() const { return loader; }
  koImageLoader* get() const { return loader; }
  explicit operator bool() const { return loader != nullptr; }

 private:
  friend class PluginLibrary;
  LoaderRef(koImageLoader* made, PluginLibrary* owner) : loader(made), library(owner) {}
  void release();

  koImageLoader* loader = nullptr;
  PluginLibrary* library = nullptr;
};

// The GIF loader plug-in, loaded with dlopen and initialised. When it ends it is shut down and
// unloaded, but only once every loader it made is gone: a live loader still runs the library's
// code, so while one remains the library stays mapped.
class PluginLibrary {
 public:
  PluginLibrary() = default;
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // Loads the file or folder given, or else searches VADU_PLUGIN_PATH, the installed plug-in
  // folder and the executable's folder, in that order. False after reporting why.
  bool load(const char* explicitPath);
  // An empty reference after reporting, when the plug-in makes no loader.
  LoaderRef createLoader();
  const char* path() const { return loadedPath; }

 private:
  // The entry points' own types, as the plug-in declares them: a call through a pointer of
  // another function type is undefined.
  using CreateFunction = koImageLoader* (*)();
  using LifecycleFunction = int (*)();

  friend class LoaderRef;

  bool loadFile(const char* file, bool reportFailure);
  bool searchFolders();
  bool tryFolder(const char* folder);
  bool bindEntryPoints();
  void unload();

  void* handle = nullptr;
  CreateFunction create = nullptr;
  LifecycleFunction initialize = nullptr;
  LifecycleFunction shutdown = nullptr;
  bool initialized = false;
  int liveLoaders = 0;
  char loadedPath[PATH_MAX] = "";
  char lastError[PATH_MAX + 256] = "";  // why the latest candidate of a search did not load
};

}  // namespace kogif
