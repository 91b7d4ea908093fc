#include <cstdint>
#include <cstring>

#include "koAllocRef.h"
#include "koColorPalette.h"
#include "koFile.h"
#include "koImage.h"
#include "koImageProcessor.h"
#include "koNotify.h"
#include "koStatus.h"
#include "vira_gif.h"

// =============================================================================================
// Write driver
// =============================================================================================

int koImageLoader_gif::write(const char* /*filename*/, const koImageBase* /*image*/) {
  koNotify::print(koNotify::Error, nullptr, "duduruz_ozo::write - IO Error (TXTIO_OPEN_ERR)");
  return koStatusFailure;
}

int koImageLoader_gif::write(koFile* /*file*/, const koImageBase* /*image*/) {
  koNotify::print(koNotify::Error, nullptr, "koImageLoader_gif::write No image to write");
  return koStatusFailure;
}

int koImageLoader_gif::GIF87a_Write(koFile* /*file*/, const koImageBase* /*image*/,
                                    koColorPalette* /*palette*/) {
  return koStatusFailure;
}

int koImageLoader_gif::GIF89a_Write(koFile* /*file*/, const koImageBase* /*image*/,
                                    koColorPalette* /*palette*/, bool /*transparent*/,
                                    unsigned char /*transindex*/) {
  return koStatusFailure;
}

// =============================================================================================
// Index-image preparation
// =============================================================================================
