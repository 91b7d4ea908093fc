// Loads the installed plug-in from the folder the package names, writes a picture as GIF into
// memory and reads it back. Exit 0 when everything worked.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "divo_vad2_0A/properties.h"
#include "vadu2_0V.h"

// Sends one small picture through a single loader: a colour depth is set, the picture is written,
// and the bytes are read back. Steps after the loader exists don't return early; they feed one
// flag, so the clean-up runs on success and failure alike.
int main() {
  void* library = dlopen(PLUGIN_DIR "/libdivo_vad2_0A.so", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "consumer: %s\n", dlerror());
    return 1;
  }
  auto create = reinterpret_cast<koImageLoader* (*)()>(dlsym(library, "create_koImageLoader_gif"));
  koImageLoader* loader = create != nullptr ? create() : nullptr;
  if (loader == nullptr) return 1;

  auto* picture = new koImage;
  picture->setDimensions(4, 3);
  picture->setPixelType(PixelType::ofComponents(3));
  picture->allocateData();
  // Each component is 90, so the picture has a single colour and fits easily in 16.
  std::memset(picture->getData(), 90, picture->getDataSize());
  loader->setProp(divo_vad2_0A::kColorDepth, 16.0f);
  koMemFile gif("consumer.gif");
  int status = loader->write(&gif, picture);
  koMemFile back(gif.getBytes(), gif.getSize(), "consumer.gif");
  // A failed write skips the read and leaves image null, which makes ok false and the delete
  // harmless.
  koImageBase* image = status == 0 ? loader->read(&back, nullptr, nullptr) : nullptr;
  bool ok = loader->getProp(divo_vad2_0A::kColorDepth) == 16.0f && image != nullptr &&
            image->getDimensions() == std::make_pair(4, 3) && image->getNumComponents() == 3;
  delete image;
  delete picture;
  loader->unref();
  // Must follow unref, since the loader was created by code in this library.
  dlclose(library);
  return ok ? 0 : 1;
}
