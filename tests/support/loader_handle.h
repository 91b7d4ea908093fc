#pragma once

// For the tests that drive the plug-in's loader directly, linking its objects: the support
// library itself does not, so this header has no source file there.

#include "failure.h"
#include "vira_gif.h"

namespace kogif_test {

// A new loader, released with its one reference; a failure of the running test when the
// allocator has no memory for it.
class LoaderHandle {
 public:
  LoaderHandle() : loader(koImageLoader_gif::create()) {
    if (loader == nullptr) fail("koImageLoader_gif::create gave no loader");
  }
  ~LoaderHandle() {
    if (loader != nullptr) loader->unref();
  }
  LoaderHandle(const LoaderHandle&) = delete;
  LoaderHandle& operator=(const LoaderHandle&) = delete;

  koImageLoader_gif* operator->() const { return loader; }

  koImageLoader_gif* const loader;
};

}  // namespace kogif_test
