/*
 * Turns what is known of one GIF file, its declared structure and the outcome of reading it, into
 * lines of text or a JSON object. In text mode add prints at once; in JSON mode it only collects,
 * and finish prints the array, so finish must follow the last add. Structure and read are reported
 * independently: a file can list its images and still show a failed read, and one that is no GIF
 * still gets its read result.
 */
#include "info.h"

#include <cstdio>
#include <string>

#include "gif_structure.h"
#include "koImage.h"

namespace kogif {

namespace {

using nlohmann::json;

// A transparent index of -1 becomes null so that it cannot pass for an index, while 0 is a real
// index and stays 0. A missing local table stays the number 0.
json imageJson(const GifImageEntry& image) {
  return {{"width", image.width},
          {"height", image.height},
          {"left", image.left},
          {"top", image.top},
          {"offset", image.offset},
          {"interlaced", image.interlaced},
          {"localColorTable", image.localTableSize},
          {"transparentIndex", image.transparentIndex >= 0 ? json(image.transparentIndex) : json()},
          {"delayCentiseconds", image.delay}};
}

// The failure text is used only when image is null, and must then be a real string. Otherwise the
// component count decides transparency: 2 or 4 gives true, 1 or 3 gives false.
json resultJson(const koImageBase* image, const char* failure) {
  if (image == nullptr) return {{"ok", false}, {"error", failure}};
  int width = 0;
  int height = 0;
  image->getDimensions(&width, &height);
  int components = image->getNumComponents();
  return {{"ok", true},
          {"width", width},
          {"height", height},
          {"components", components},
          {"transparent", components == 2 || components == 4}};
}

json fileJson(const char* name, const GifStructure& s, const koImageBase* image,
              const char* failure) {
  json file = {{"file", name}, {"gif", s.isGif}};
  if (s.isGif) {
    // Made an array from the start, so that a GIF without images gives [] and not null.
    json images = json::array();
    for (const GifImageEntry& entry : s.images) images.push_back(imageJson(entry));
    // The library's default object sorts its keys, so the order here does not shape the output. A
    // loopCount of 0 means forever and is kept as 0; only -1 turns into null.
    file.update({{"version", s.version},
                 {"screen", {{"width", s.screenWidth}, {"height", s.screenHeight}}},
                 {"globalColorTable", s.globalTableSize},
                 {"images", images},
                 {"loopCount", s.loopCount >= 0 ? json(s.loopCount) : json()},
                 {"comments", s.comments},
                 {"endsEarly", s.endsEarly},
                 {"trailer", s.hasTrailer},
                 {"endOffset", s.endOffset},
                 {"giflibStop", s.giflibStop.empty() ? json()
                                                     : json{{"offset", s.giflibStopOffset},
                                                            {"reason", s.giflibStop}}}});
  }
  file["read"] = resultJson(image, failure);
  return file;
}

// A comment as one quoted line: control characters and quotes escaped.
std::string quoted(const std::string& text) {
  // GIF comments are raw bytes and may not be valid UTF-8, on which dump would throw by default;
  // the replace handler puts a substitute character there instead. The indent of -1 keeps the
  // result on one line.
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Builds one line from several calls, and only the last ends it. The number counts from 1, as the
// caller passes i + 1.
void printImage(std::size_t number, const GifImageEntry& image) {
  std::printf("  image %zu: %dx%d at %d,%d, offset %zu, %s, ", number, image.width, image.height,
              image.left, image.top, image.offset,
              image.interlaced ? "interlaced" : "not interlaced");
  if (image.localTableSize > 0) {
    std::printf("local colour table of %d", image.localTableSize);
  } else {
    std::printf("no local colour table");
  }
  if (image.transparentIndex >= 0) {
    std::printf(", transparent index %d", image.transparentIndex);
  }
  std::printf(", delay %d cs\n", image.delay);
}

void printText(const char* name, const GifStructure& s, const koImageBase* image,
               const char* failure) {
  if (!s.isGif) {
    std::printf("%s: no GIF header and screen descriptor\n", name);
  } else {
    std::printf("%s: %s, screen %dx%d, ", name, s.version.c_str(), s.screenWidth, s.screenHeight);
    if (s.globalTableSize > 0) {
      std::printf("global colour table of %d", s.globalTableSize);
    } else {
      std::printf("no global colour table");
    }
    std::printf(", %zu image%s", s.images.size(), s.images.size() == 1 ? "" : "s");
    // A count of -1 matches neither test, so a file without a loop block gets no mention of
    // looping.
    if (s.loopCount == 0) std::printf(", loops forever");
    if (s.loopCount > 0) std::printf(", loop count %d", s.loopCount);
    std::printf("\n");
    for (std::size_t i = 0; i < s.images.size(); ++i) printImage(i + 1, s.images[i]);
    for (const std::string& comment : s.comments) {
      std::printf("  comment: %s\n", quoted(comment).c_str());
    }
    // The missing trailer has two forms: the data stopped inside a block, or the walk ended
    // without being cut off in one.
    if (s.hasTrailer) {
      std::printf("  trailer: ends at offset %zu\n", s.endOffset);
    } else if (s.endsEarly) {
      std::printf("  trailer: missing; the data ends early, at offset %zu\n", s.endOffset);
    } else {
      std::printf("  trailer: missing; the stream ends at offset %zu\n", s.endOffset);
    }
    if (!s.giflibStop.empty()) {
      std::printf("  giflib stops at offset %zu: %s\n", s.giflibStopOffset, s.giflibStop.c_str());
    }
  }
  if (image == nullptr) {
    std::printf("  read: fails: %s\n", failure);
    return;
  }
  int width = 0;
  int height = 0;
  image->getDimensions(&width, &height);
  int components = image->getNumComponents();
  std::printf("  read: %dx%d, %d components%s\n", width, height, components,
              components == 2 || components == 4 ? " (transparent)" : "");
}

}  // namespace

void InfoPrinter::add(const char* name, const GifStructure& structure, const koImageBase* image,
                      const char* failure) {
  if (asJson) {
    files.push_back(fileJson(name, structure, image, failure));
  } else {
    printText(name, structure, image, failure);
  }
}

void InfoPrinter::finish() {
  if (asJson) {
    // File names and comments can both hold invalid UTF-8, hence the replace handler here too. A
    // second call would print the whole array again.
    std::printf("%s\n", files.dump(2, ' ', false, json::error_handler_t::replace).c_str());
  }
}

}  // namespace kogif
