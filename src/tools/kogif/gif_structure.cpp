#include "gif_structure.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kogif {

namespace {

constexpr int kImageSeparator = 0x2C;
constexpr int kExtensionIntroducer = 0x21;
constexpr int kTrailer = 0x3B;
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

// giflib's read callback. Near the end it returns fewer bytes than asked, which giflib takes as a
// failed read: with 10 bytes, position 8 and count 4 it copies 2 and returns 2. The position never
// passes the size, so the subtraction cannot wrap.
int readFromMemory(GifFileType* gif, GifByteType* buffer, int count) {
  auto* input = static_cast<MemoryInput*>(gif->UserData);
  std::size_t left = input->size - input->position;
  std::size_t taken = std::min(left, static_cast<std::size_t>(count > 0 ? count : 0));
  std::memcpy(buffer, input->data + input->position, taken);
  input->position += taken;
  return static_cast<int>(taken);
}

bool isLoopBlock(const unsigned char* bytes, int length) {
  return length == 11 &&
         (std::memcmp(bytes, "NETSCAPE2.0", 11) == 0 || std::memcmp(bytes, "ANIMEXTS1.0", 11) == 0);
}

// What the sub-blocks of one extension say, fed one sub-block at a time.
class ExtensionReader {
 public:
  ExtensionReader(int label, std::size_t offset, GifImageEntry* nextImage, GifStructure* out)
      : pending(nextImage), result(out) {
    other.label = label;
    other.offset = offset;
  }

  void take(const unsigned char* bytes, int length) {
    int code = other.label;
    if (code == kGraphicControl && first && length >= 4) {
      pending->delay = bytes[1] | (bytes[2] << 8);
      pending->transparentIndex = (bytes[0] & 1) != 0 ? bytes[3] : -1;
      pending->disposal = (bytes[0] >> 2) & 7;
    } else if (code == kComment) {
      comment.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    } else if (code == kApplication && first) {
      other.identifier.assign(reinterpret_cast<const char*>(bytes),
                              static_cast<std::size_t>(length));
      loopBlock = isLoopBlock(bytes, length);
    } else {
      other.dataBytes += static_cast<std::size_t>(length);
      if (loopBlock && length >= 3 && bytes[0] == 1) {
        other.loopCount = bytes[1] | (bytes[2] << 8);
        result->loopCount = other.loopCount;
      }
    }
    first = false;
  }

  // The extension ends before the offset given.
  void finish(std::size_t end) {
    if (other.label == kComment) {
      result->comments.push_back(comment);
    } else if (other.label == kGraphicControl) {
      pending->controlOffset = other.offset;
      pending->controlEnd = end;
    } else {
      result->extensions.push_back(other);
    }
  }

 private:
  GifImageEntry* pending;
  GifStructure* result;
  GifExtensionEntry other;
  bool first = true;
  bool loopBlock = false;
  std::string comment;
};

// The walk of one file; giflib's handle is closed when it ends.
class Walker {
 public:
  Walker(const unsigned char* data, std::size_t size, GifStructure* out)
      : input{data, size, 0}, result(out) {}
  ~Walker() {
    if (gif != nullptr) DGifCloseFile(gif, nullptr);
  }
  // A copy would close the same giflib handle twice, and giflib keeps the address of this object's
  // input.
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  void run();

 private:
  bool readImage();
  bool readExtension(std::size_t offset);
  void noteFailure();
  void walkByHand(std::size_t at);
  bool skipSubBlocks(std::size_t* at, ExtensionReader* reader) const;
  std::size_t dataBytesFrom(std::size_t at) const;
  // Lists the image whose separator is at the offset; the offset of its LZW code size byte, or
  // 0 when the descriptor is cut short.
  std::size_t noteImage(std::size_t offset);
  void noteStop(std::size_t offset, const char* why) {
    if (!result->giflibStop.empty()) return;
    result->giflibStop = why;
    result->giflibStopOffset = offset;
  }
  int byteAt(std::size_t offset) const { return offset < input.size ? input.data[offset] : -1; }

  MemoryInput input;
  GifStructure* result;
  GifFileType* gif = nullptr;
  GifImageEntry pending;       // graphic control settings for the next image
  // 0 can mean "no hand-over" because the header always comes before any image.
  std::size_t handOverAt = 0;  // where to go on without giflib, when it refuses a code size
  char hint[128] = "";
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
  result->backgroundIndex = gif->SBackGroundColor;
  if (gif->SColorMap != nullptr) {
    for (int i = 0; i < gif->SColorMap->ColorCount; ++i) {
      const GifColorType& colour = gif->SColorMap->Colors[i];
      result->globalTable.insert(result->globalTable.end(),
                                 {colour.Red, colour.Green, colour.Blue});
    }
  }

  for (;;) {
    std::size_t at = input.position;
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) != GIF_OK) {
      int byte = byteAt(at);
      if (gif->Error == D_GIF_ERR_WRONG_RECORD && byte == 0x00) {
        noteStop(at, "a byte 0x00 between blocks, which this reader skips");
        continue;
      }
      if (gif->Error == D_GIF_ERR_WRONG_RECORD && byte == 0xFF) {
        noteStop(at, "a byte 0xFF between blocks, which this reader takes for the end");
        result->endOffset = at + 1;
        return;
      }
      if (at == input.size) {
        result->endOffset = at;  // the stream ends between blocks, without a trailer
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
    bool ok = type == IMAGE_DESC_RECORD_TYPE ? readImage() : readExtension(at);
    if (ok) continue;
    if (handOverAt != 0) {
      noteStop(handOverAt, hint);
      walkByHand(handOverAt);
      return;
    }
    noteFailure();
    return;
  }
}

void Walker::noteFailure() {
  result->endOffset = input.position;
  // A byte that introduces no block may be the last one held: the input is read no further.
  result->endsEarly = input.position >= input.size && gif->Error != D_GIF_ERR_WRONG_RECORD;
  if (!result->endsEarly) noteStop(input.position, GifErrorString(gif->Error));
}

std::size_t Walker::noteImage(std::size_t offset) {
  GifImageEntry entry = pending;
  pending = GifImageEntry();
  if (input.size - offset < kDescriptorSize) return 0;
  const unsigned char* d = input.data + offset;
  entry.offset = offset;
  entry.dataEnd = input.size;
  entry.left = d[1] | (d[2] << 8);
  entry.top = d[3] | (d[4] << 8);
  entry.width = d[5] | (d[6] << 8);
  entry.height = d[7] | (d[8] << 8);
  int packed = d[9];
  entry.interlaced = (packed & 0x40) != 0;
  entry.localTableSize = (packed & 0x80) != 0 ? 2 << (packed & 7) : 0;
  std::size_t tableAt = offset + kDescriptorSize;
  std::size_t tableBytes = 3 * static_cast<std::size_t>(entry.localTableSize);
  std::size_t present = std::min(tableBytes, input.size - tableAt);
  entry.localTable.assign(input.data + tableAt, input.data + tableAt + present);
  std::size_t codeSizeAt = tableAt + tableBytes;
  entry.minCodeSize = byteAt(codeSizeAt);
  if (entry.minCodeSize >= 0) entry.dataBytes = dataBytesFrom(codeSizeAt + 1);
  result->images.push_back(entry);
  return codeSizeAt;
}

// The contents of the sub-blocks from the length byte at the offset to the terminator; one cut
// short by the end of the file counts as far as it comes, as the plug-in holds it.
std::size_t Walker::dataBytesFrom(std::size_t at) const {
  std::size_t total = 0;
  for (int length = byteAt(at); length > 0; length = byteAt(at)) {
    at += 1;
    std::size_t held = std::min(static_cast<std::size_t>(length), input.size - at);
    total += held;
    at += held;
  }
  return total;
}

bool Walker::readImage() {
  // The descriptor is taken from the bytes, so that an image giflib refuses is still listed.
  std::size_t codeSizeAt = noteImage(input.position - 1);
  int codeSize = codeSizeAt != 0 ? byteAt(codeSizeAt) : -1;
  if (codeSize > kGiflibMaxCodeSize) {
    std::snprintf(hint, sizeof hint,
                  "LZW minimum code size %d is above giflib's %d; this reader decodes the image "
                  "and goes on",
                  codeSize, kGiflibMaxCodeSize);
    handOverAt = codeSizeAt;
    return false;
  }
  if (DGifGetImageDesc(gif) != GIF_OK) return false;
  int giflibCodeSize = 0;
  GifByteType* block = nullptr;
  if (DGifGetCode(gif, &giflibCodeSize, &block) != GIF_OK) return false;
  while (block != nullptr) {
    if (DGifGetCodeNext(gif, &block) != GIF_OK) return false;
  }
  result->images.back().dataEnd = input.position;
  return true;
}

bool Walker::readExtension(std::size_t offset) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) != GIF_OK) return false;
  ExtensionReader reader(code, offset, &pending, result);
  while (block != nullptr) {
    reader.take(block + 1, block[0]);
    if (DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
  }
  reader.finish(input.position);
  return true;
}

// On success the offset is just past the terminator: 02 AA BB 00 at offset 50 leaves it at 54.
// False means the data ended inside the chain.
bool Walker::skipSubBlocks(std::size_t* at, ExtensionReader* reader) const {
  for (;;) {
    int length = byteAt(*at);
    if (length < 0) return false;
    *at += 1;
    if (length == 0) return true;
    if (input.size - *at < static_cast<std::size_t>(length)) return false;
    if (reader != nullptr) reader->take(input.data + *at, length);
    *at += static_cast<std::size_t>(length);
  }
}

// The rest of the stream after an image giflib refuses, block by block as this reader takes it,
// so that the images after it are listed and bounded too.
void Walker::walkByHand(std::size_t at) {
  bool complete = skipSubBlocks(&++at, nullptr);  // past the code size byte, then the data
  if (complete) result->images.back().dataEnd = at;
  while (complete) {
    int byte = byteAt(at);
    if (byte < 0 || byte == kTrailer || byte == 0xFF) {
      result->hasTrailer = byte == kTrailer;
      result->endOffset = byte < 0 ? at : at + 1;
      return;
    }
    at += 1;
    if (byte == kImageSeparator) {
      std::size_t codeSizeAt = noteImage(at - 1);
      if (codeSizeAt == 0 || codeSizeAt >= input.size) break;
      at = codeSizeAt + 1;
      complete = skipSubBlocks(&at, nullptr);
      if (complete) result->images.back().dataEnd = at;
    } else if (byte == kExtensionIntroducer) {
      int label = byteAt(at);
      if (label < 0) break;
      ExtensionReader reader(label, at - 1, &pending, result);
      at += 1;
      complete = skipSubBlocks(&at, &reader);
      if (complete) reader.finish(at);
    } else if (byte != 0x00) {
      result->endOffset = at - 1;  // a byte this reader fails on
      return;
    }
  }
  result->endsEarly = true;
  result->endOffset = input.size;
}

}  // namespace

// Returns whatever was found before the walk stopped. Data that giflib cannot open gives a
// structure with nothing filled in by the walk.
GifStructure walkGif(const unsigned char* data, std::size_t size) {
  GifStructure structure;
  Walker walker(data, size, &structure);
  walker.run();
  return structure;
}

}  // namespace kogif
