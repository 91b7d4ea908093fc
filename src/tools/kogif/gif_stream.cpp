#include "gif_stream.h"

#include <cstring>

#include "input.h"

namespace kogif {

namespace {

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kSignatureSize = 3;
constexpr std::size_t kScreenSize = 7;
constexpr std::size_t kScreenPackedByte = 4;
constexpr std::size_t kDescriptorSize = 9;  // after the separator
constexpr std::size_t kDescriptorPackedByte = 8;
constexpr int kTableFlag = 0x80;
constexpr int kTableSizeMask = 0x07;
constexpr std::size_t kBytesPerColour = 3;
constexpr int kExtensionIntroducer = 0x21;
constexpr int kImageSeparator = 0x2C;
constexpr int kTrailer = 0x3B;
constexpr int kStreamEnd = 0xFF;
constexpr int kPadding = 0x00;

// Bytes from the file to the end of `out`, piece by piece as the stream's layout asks for them.
class StreamCopy {
 public:
  StreamCopy(std::FILE* input, InputBytes* output) : file(input), out(output) {}

  // False at the end of the input or when the bytes cannot be kept; the bytes that came are kept.
  bool copy(std::size_t count) { return ok && (ok = out->append(file, count) == count); }
  // The next byte, kept; -1 at the end.
  int next() { return copy(1) ? out->data()[out->size() - 1] : -1; }
  int byteAt(std::size_t offset) const { return out->data()[offset]; }
  // The sub-blocks up to their terminator; false when the input ends first.
  bool subBlocks() {
    for (int length = next(); length > 0; length = next()) {
      if (!copy(static_cast<std::size_t>(length))) return false;
    }
    return ok;
  }
  // The colour table of the packed byte at the offset, when it announces one.
  bool colourTable(std::size_t packedAt) {
    int packed = byteAt(packedAt);
    if ((packed & kTableFlag) == 0) return true;
    return copy(kBytesPerColour << ((packed & kTableSizeMask) + 1));
  }

 private:
  std::FILE* file;
  InputBytes* out;
  bool ok = true;
};

// An image after its separator: descriptor, local table, minimum code size and data.
bool copyImage(StreamCopy* stream, std::size_t descriptorAt) {
  return stream->copy(kDescriptorSize) &&
         stream->colourTable(descriptorAt + kDescriptorPackedByte) && stream->next() >= 0 &&
         stream->subBlocks();
}

void copyBlocks(StreamCopy* stream, const InputBytes& bytes) {
  for (;;) {
    int introducer = stream->next();
    if (introducer < 0 || introducer == kTrailer || introducer == kStreamEnd) return;
    if (introducer == kPadding) continue;
    bool whole = false;
    if (introducer == kExtensionIntroducer) {
      whole = stream->next() >= 0 && stream->subBlocks();
    } else if (introducer == kImageSeparator) {
      whole = copyImage(stream, bytes.size());
    }
    if (!whole) return;
  }
}

}  // namespace

bool copyGifStream(std::FILE* file, InputBytes* out) {
  StreamCopy stream(file, out);
  if (stream.copy(kHeaderSize) && std::memcmp(out->data(), "GIF", kSignatureSize) == 0 &&
      stream.copy(kScreenSize) && stream.colourTable(kHeaderSize + kScreenPackedByte)) {
    copyBlocks(&stream, *out);
  }
  return !out->failed() && std::ferror(file) == 0;
}

}  // namespace kogif
