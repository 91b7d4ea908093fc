#include "giflib_view.h"

#include <cstring>

#ifdef HAVE_GIFLIB
#include <gif_lib.h>
#endif

namespace kogif_test {

#ifdef HAVE_GIFLIB

namespace {

struct MemoryReader {
  const std::vector<unsigned char>* bytes;
  std::size_t position;
};

int readFromMemory(GifFileType* gif, GifByteType* to, int count) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  std::size_t left = reader->bytes->size() - reader->position;
  std::size_t take =
      static_cast<std::size_t>(count) < left ? static_cast<std::size_t>(count) : left;
  std::memcpy(to, reader->bytes->data() + reader->position, take);
  reader->position += take;
  return static_cast<int>(take);
}

}  // namespace

bool haveGiflib() {
  return true;
}

GiflibView viewWithGiflib(const std::vector<unsigned char>& bytes) {
  GiflibView view;
  if (bytes.size() >= 6) view.version.assign(bytes.begin(), bytes.begin() + 6);
  MemoryReader reader{&bytes, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, readFromMemory, &error);
  if (gif == nullptr) {
    view.error = GifErrorString(error);
    return view;
  }
  if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) {
    view.error = GifErrorString(gif->Error);
    DGifCloseFile(gif, &error);
    return view;
  }
  const SavedImage& last = gif->SavedImages[gif->ImageCount - 1];
  view.imageCount = gif->ImageCount;
  view.width = last.ImageDesc.Width;
  view.height = last.ImageDesc.Height;
  view.interlaced = last.ImageDesc.Interlace;
  for (int i = 0; i < last.ExtensionBlockCount; ++i) {
    GraphicsControlBlock gcb;
    if (last.ExtensionBlocks[i].Function == GRAPHICS_EXT_FUNC_CODE &&
        DGifExtensionToGCB(last.ExtensionBlocks[i].ByteCount, last.ExtensionBlocks[i].Bytes,
                           &gcb) == GIF_OK) {
      view.transparentIndex = gcb.TransparentColor;
    }
  }
  const ColorMapObject* map =
      last.ImageDesc.ColorMap != nullptr ? last.ImageDesc.ColorMap : gif->SColorMap;
  if (map != nullptr) {
    for (int i = 0; i < map->ColorCount; ++i) {
      view.palette.push_back(map->Colors[i].Red);
      view.palette.push_back(map->Colors[i].Green);
      view.palette.push_back(map->Colors[i].Blue);
    }
  }
  std::size_t pixels = static_cast<std::size_t>(view.width) * static_cast<std::size_t>(view.height);
  view.indices.assign(last.RasterBits, last.RasterBits + pixels);
  view.ok = true;
  DGifCloseFile(gif, &error);
  return view;
}

#else

bool haveGiflib() {
  return false;
}

GiflibView viewWithGiflib(const std::vector<unsigned char>& /*bytes*/) {
  GiflibView view;
  view.error = "giflib is not part of this build";
  return view;
}

#endif

}  // namespace kogif_test
