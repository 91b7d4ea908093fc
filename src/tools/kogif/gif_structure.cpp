#include "gif_structure.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kogif {

namespace {

constexpr int kGraphicControl = 0xF9;
constexpr int kComment = 0xFE;
constexpr int kApplication = 0xFF;
constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kDescriptorSize = 10;  // separator included
constexpr int kGiflibMaxCodeSize = 8;

struct MemoryInput {
  const unsigned char* data;
  std::size_t size;
  std::size_t position;
};

int readFromMemory(GifFileType* gif, GifByteType* buffer, int count) {
  auto* input = static_cast<MemoryInput*>(gif->UserData);
  std::size_t left = input->size - input->position;
  std::size_t taken = std::min(left, static_cast<std::size_t>(count > 0 ? count : 0));
  std::memcpy(buffer, input->data + input->position, taken);
  input->position += taken;
  return static_cast<int>(taken);
}

// The walk of one file; giflib's handle is closed when it ends.
class Walker {
 public:
  Walker(const unsigned char* data, std::size_t size, GifStructure* out)
      : input{data, size, 0}, result(out) {}
  ~Walker() {
    if (gif != nullptr) DGifCloseFile(gif, nullptr);
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  void run();

 private:
  bool readImage();
  bool readExtension();
  void noteFailure();
  int byteAt(std::size_t offset) const { return offset < input.size ? input.data[offset] : -1; }

  MemoryInput input;
  GifStructure* result;
  GifFileType* gif = nullptr;
  GifImageEntry pending;  // graphic control settings for the next image
  char hint[128] = "";    // why giflib is about to fail, when the bytes tell
};

void Walker::run() {
  int error = 0;
  gif = DGifOpen(&input, readFromMemory, &error);
  if (gif == nullptr) return;
  result->isGif = true;
  result->version.assign(reinterpret_cast<const char*>(input.data), kHeaderSize);
  result->screenWidth = gif->SWidth;
  result->screenHeight = gif->SHeight;
  result->globalTableSize = gif->SColorMap != nullptr ? gif->SColorMap->ColorCount : 0;

  for (;;) {
    std::size_t at = input.position;
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) != GIF_OK) {
      int byte = byteAt(at);
      if (gif->Error == D_GIF_ERR_WRONG_RECORD && (byte == 0x00 || byte == 0xFF)) {
        if (result->giflibStop.empty()) {
          result->giflibStop = byte == 0 ? "a byte 0x00 between blocks, which this reader skips"
                                         : "a byte 0xFF between blocks, which this reader takes "
                                           "for the end";
          result->giflibStopOffset = at;
        }
        if (byte == 0x00) continue;
        result->endOffset = at + 1;
        return;
      }
      noteFailure();
      return;
    }
    if (type == TERMINATE_RECORD_TYPE) {
      result->hasTrailer = true;
      result->endOffset = input.position;
      return;
    }
    bool ok = type == IMAGE_DESC_RECORD_TYPE ? readImage() : readExtension();
    if (!ok) {
      noteFailure();
      return;
    }
  }
}

void Walker::noteFailure() {
  result->endOffset = input.position;
  result->endsEarly = input.position >= input.size;
  if (!result->endsEarly && result->giflibStop.empty()) {
    result->giflibStop = hint[0] != '\0' ? hint : GifErrorString(gif->Error);
    result->giflibStopOffset = input.position;
  }
}

bool Walker::readImage() {
  GifImageEntry entry = pending;
  entry.offset = input.position - 1;
  pending = GifImageEntry();
  // The descriptor is taken from the bytes, so that an image giflib refuses is still listed.
  if (input.size - entry.offset >= kDescriptorSize) {
    const unsigned char* d = input.data + entry.offset;
    entry.left = d[1] | (d[2] << 8);
    entry.top = d[3] | (d[4] << 8);
    entry.width = d[5] | (d[6] << 8);
    entry.height = d[7] | (d[8] << 8);
    int packed = d[9];
    entry.interlaced = (packed & 0x40) != 0;
    entry.localTableSize = (packed & 0x80) != 0 ? 2 << (packed & 7) : 0;
    result->images.push_back(entry);
    std::size_t codeSizeAt = entry.offset + kDescriptorSize + 3 * std::size_t(entry.localTableSize);
    int codeSize = byteAt(codeSizeAt);
    if (codeSize > kGiflibMaxCodeSize) {
      std::snprintf(hint, sizeof hint,
                    "LZW minimum code size %d is above its %d, and this reader "
                    "decodes the image",
                    codeSize, kGiflibMaxCodeSize);
    }
  }
  if (DGifGetImageDesc(gif) != GIF_OK) return false;

  int codeSize = 0;
  GifByteType* block = nullptr;
  if (DGifGetCode(gif, &codeSize, &block) != GIF_OK) return false;
  while (block != nullptr) {
    if (DGifGetCodeNext(gif, &block) != GIF_OK) return false;
  }
  return true;
}

bool Walker::readExtension() {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) != GIF_OK) return false;
  bool first = true;
  bool loopBlock = false;
  std::string comment;
  while (block != nullptr) {
    int length = block[0];
    const GifByteType* bytes = block + 1;
    if (code == kGraphicControl && first && length >= 4) {
      pending.delay = bytes[1] | (bytes[2] << 8);
      pending.transparentIndex = (bytes[0] & 1) != 0 ? bytes[3] : -1;
    } else if (code == kComment) {
      comment.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    } else if (code == kApplication && first) {
      loopBlock = length == 11 && (std::memcmp(bytes, "NETSCAPE2.0", 11) == 0 ||
                                   std::memcmp(bytes, "ANIMEXTS1.0", 11) == 0);
    } else if (loopBlock && length >= 3 && bytes[0] == 1) {
      result->loopCount = bytes[1] | (bytes[2] << 8);
    }
    first = false;
    if (DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
  }
  if (code == kComment) result->comments.push_back(comment);
  return true;
}

}  // namespace

GifStructure walkGif(const unsigned char* data, std::size_t size) {
  GifStructure structure;
  Walker walker(data, size, &structure);
  walker.run();
  return structure;
}

}  // namespace kogif
