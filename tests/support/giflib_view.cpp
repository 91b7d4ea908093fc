/*
 * Runs giflib on in-memory GIFs in both directions, reading and encoding. GiflibFile opens and
 * slurps a stream in its constructor, with readMemory feeding giflib from the object's own bytes
 * and position; viewWithGiflib copies the last image's facts out of it before it closes.
 * encodeWithGiflib goes the other way, with writeMemory appending to the caller's vector and the
 * offset of the image data worked out from the fixed layout in front of it.
 */
#include "giflib_view.h"

#include <cmath>
#include <cstring>
#include <string>

namespace kogif_test {

// Adding 0.5 before the cast rounds to the nearest integer: 128 gives about 90.69 and so 91.
unsigned char expectedGamma(unsigned char v) {
  return static_cast<unsigned char>(255.0 * std::pow(v / 255.0, 1.5) + 0.5);
}

GiflibFile::GiflibFile(const std::vector<unsigned char>& file)
    : copy(file), bytes(copy.data()), size(copy.size()) {
  slurp();
}

GiflibFile::GiflibFile(const unsigned char* data, std::size_t length) : bytes(data), size(length) {
  slurp();
}

void GiflibFile::slurp() {
  // Passing this as UserData is how the static readMemory finds the object. When the open fails,
  // gif stays null and ok() does not touch it, because slurped is still false.
  gif = DGifOpen(this, readMemory, &errorCode);
  if (gif == nullptr) return;
  slurped = DGifSlurp(gif) == GIF_OK;
  if (!slurped) errorCode = gif->Error;
}

GiflibFile::~GiflibFile() {
  int error = 0;
  if (gif != nullptr) DGifCloseFile(gif, &error);
}

int GiflibFile::readMemory(GifFileType* gif, GifByteType* to, int count) {
  auto* self = static_cast<GiflibFile*>(gif->UserData);
  std::size_t left = self->size - self->position;
  // A request past the end gets only what is left, down to 0, and giflib takes the short count as
  // a read error.
  std::size_t take =
      static_cast<std::size_t>(count) < left ? static_cast<std::size_t>(count) : left;
  std::memcpy(to, self->bytes + self->position, take);
  self->position += take;
  return static_cast<int>(take);
}

std::vector<unsigned char> GiflibFile::raster() const {
  const SavedImage& image = last();
  std::size_t pixels = static_cast<std::size_t>(image.ImageDesc.Width) *
                       static_cast<std::size_t>(image.ImageDesc.Height);
  return std::vector<unsigned char>(image.RasterBits, image.RasterBits + pixels);
}

GiflibView viewWithGiflib(const std::vector<unsigned char>& bytes) {
  GiflibView view;
  // Taken before giflib runs, so a stream it rejects still reports its version; under six bytes it
  // stays empty.
  if (bytes.size() >= 6) view.version.assign(bytes.begin(), bytes.begin() + 6);
  GiflibFile file(bytes);
  if (!file.ok()) {
    // giflib names only its own error codes; a file it slurps with no image has none.
    const char* text = GifErrorString(file.error());
    view.error = text != nullptr ? text : "giflib error " + std::to_string(file.error());
    return view;
  }
  const GifFileType* gif = file.operator->();
  const SavedImage& last = file.last();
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
  view.indices = file.raster();
  view.ok = true;
  return view;
}

namespace {

int writeMemory(GifFileType* gif, const GifByteType* data, int count) {
  auto* out = static_cast<std::vector<unsigned char>*>(gif->UserData);
  out->insert(out->end(), data, data + count);
  return count;
}

}  // namespace

std::size_t encodeWithGiflib(const std::vector<unsigned char>& indices, int width, int height,
                             int minCodeSize, std::vector<unsigned char>* file,
                             std::size_t* dataStart) {
  file->clear();
  int error = 0;
  GifFileType* gif = EGifOpen(file, writeMemory, &error);
  // *dataStart is not written on this path, so callers can use it only after a nonzero result.
  if (gif == nullptr) return 0;
  ColorMapObject* map = GifMakeMapObject(1 << minCodeSize, nullptr);
  bool ok = map != nullptr && EGifPutScreenDesc(gif, width, height, 8, 0, map) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr) == GIF_OK &&
            EGifPutLine(gif, const_cast<GifByteType*>(indices.data()),
                        static_cast<int>(indices.size())) == GIF_OK;
  GifFreeMapObject(map);
  // The close stands first in the condition so that it runs, and frees gif, even when an earlier
  // step failed.
  ok = EGifCloseFile(gif, &error) == GIF_OK && ok;
  // Header, screen descriptor, the global table and the image descriptor come first; the
  // trailer ends the file.
  *dataStart = 6 + 7 + 3 * (std::size_t{1} << minCodeSize) + 10;
  // The 1 taken off is the trailer byte. With a minimum code size of 2 the data starts at 6 + 7 +
  // 12 + 10 = 35, so a 40-byte file holds 4 bytes of it.
  return ok && file->size() > *dataStart + 1 ? file->size() - *dataStart - 1 : 0;
}

}  // namespace kogif_test
