/*
 * Reports what the walk of a GIF found and how the read of it went, as text or as JSON.
 * InfoPrinter::add takes one file at a time: text is printed at once, while JSON entries gather in
 * an array that finish prints as one document, so JSON output needs finish after the last file.
 * Both forms draw on the same helpers for names and colours, and both give the read result even
 * when the file is no GIF. The structure comes from the file's records and the read result from
 * the decoded image, so the two may disagree on size.
 */
#include "info.h"

#include <cstdio>
#include <string>

#include "gif_structure.h"
#include "koImage.h"

namespace kogif {

namespace {

using nlohmann::json;

constexpr int kPlainText = 0x01;
constexpr int kApplication = 0xFF;
constexpr int kTableEntriesPerLine = 8;

// The field has three bits, so 4 to 7 can occur and fall to the default.
const char* disposalName(int disposal) {
  switch (disposal) {
    case 0:
      return "unspecified";
    case 1:
      return "keep";
    case 2:
      return "restore background";
    case 3:
      return "restore previous";
    default:
      return "reserved";
  }
}

// What an extension is, in a word or two: "application", "ICC profile", "XMP data", "plain
// text" or "unknown".
const char* extensionKind(const GifExtensionEntry& extension) {
  if (extension.label == kPlainText) return "plain text";
  if (extension.label != kApplication) return "unknown";
  // Compares the whole first sub-block, so an identifier longer or shorter than these 11
  // characters is a plain "application".
  if (extension.identifier == "ICCRGBG1012") return "ICC profile";
  if (extension.identifier == "XMP DataXMP") return "XMP data";
  return "application";
}

// The entry must lie wholly inside the table. Entry 1 is read from bytes 3 to 5; the values 255,
// 128, 0 give "#ff8000", which with its terminator just fills the 8 characters.
std::string colourText(const std::vector<unsigned char>& table, std::size_t entry) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", table[3 * entry], table[3 * entry + 1],
                table[3 * entry + 2]);
  return text;
}

json tableJson(const std::vector<unsigned char>& table) {
  json colours = json::array();
  // A table cut off by the end of the file may stop inside an entry; the part entry is dropped, so
  // 8 bytes give 2 colours.
  for (std::size_t i = 0; i + 3 <= table.size(); i += 3)
    colours.push_back(colourText(table, i / 3));
  return colours;
}

json extensionJson(const GifExtensionEntry& extension) {
  json entry = {{"offset", extension.offset},
                {"label", extension.label},
                {"kind", extensionKind(extension)},
                {"bytes", extension.dataBytes}};
  // These keys are left out when they do not apply, unlike the null values used for images. A loop
  // count of 0 is kept, as it means forever.
  if (extension.label == kApplication) entry["identifier"] = extension.identifier;
  if (extension.loopCount >= 0) entry["loopCount"] = extension.loopCount;
  return entry;
}

json imageJson(const GifImageEntry& image, bool withTables) {
  // Null marks what the file does not say: no transparent index, or no graphic control and so no
  // disposal. The delay has no such mark and is 0 in both cases.
  json entry = {
      {"width", image.width},
      {"height", image.height},
      {"left", image.left},
      {"top", image.top},
      {"offset", image.offset},
      {"interlaced", image.interlaced},
      {"localColorTable", image.localTableSize},
      {"transparentIndex", image.transparentIndex >= 0 ? json(image.transparentIndex) : json()},
      {"disposal", image.controlEnd != 0 ? json(image.disposal) : json()},
      {"delayCentiseconds", image.delay}};
  if (withTables) entry["localColors"] = tableJson(image.localTable);
  return entry;
}

// The failure text is used only when there is no image, and must then be a valid string. Two and
// four components are the layouts with an alpha channel, grey and RGB.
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

// For a file that is no GIF the entry holds just "file", "gif" and "read", so a consumer should
// test "gif" before looking for the other keys.
json fileJson(const char* name, const GifStructure& s, const koImageBase* image,
              const char* failure, bool withTables) {
  json file = {{"file", name}, {"gif", s.isGif}};
  if (s.isGif) {
    json images = json::array();
    for (const GifImageEntry& entry : s.images) images.push_back(imageJson(entry, withTables));
    json extensions = json::array();
    for (const GifExtensionEntry& entry : s.extensions) extensions.push_back(extensionJson(entry));
    file.update({{"version", s.version},
                 {"screen", {{"width", s.screenWidth}, {"height", s.screenHeight}}},
                 {"backgroundIndex", s.backgroundIndex},
                 {"globalColorTable", s.globalTableSize},
                 {"images", images},
                 {"extensions", extensions},
                 {"loopCount", s.loopCount >= 0 ? json(s.loopCount) : json()},
                 {"comments", s.comments},
                 {"endsEarly", s.endsEarly},
                 {"trailer", s.hasTrailer},
                 {"endOffset", s.endOffset},
                 {"giflibStop", s.giflibStop.empty() ? json()
                                                     : json{{"offset", s.giflibStopOffset},
                                                            {"reason", s.giflibStop}}}});
  }
  // Tables are added only on request, as a full one has 256 colours. A GIF without a global table
  // then gets an empty array.
  if (s.isGif && withTables) file["globalColors"] = tableJson(s.globalTable);
  file["read"] = resultJson(image, failure);
  return file;
}

// A comment as one quoted line: control characters and quotes escaped.
std::string quoted(const std::string& text) {
  // An indent of -1 keeps the result on one line, so a line break in a comment shows as \n. Bytes
  // that are not valid UTF-8 are replaced; the library's default handler would throw on them.
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

void printImage(std::size_t number, const GifImageEntry& image) {
  std::printf("  image %zu: %dx%d at %d,%d, offset %zu, %s, ", number, image.width, image.height,
              image.left, image.top, image.offset,
              image.interlaced ? "interlaced" : "not interlaced");
  if (image.localTableSize > 0) {
    std::printf("local colour table of %d", image.localTableSize);
  } else {
    std::printf("no local colour table");
  }
  // controlEnd is 0 only when no graphic control came before the image; testing the disposal
  // itself would hide a declared 0.
  if (image.controlEnd != 0) {
    std::printf(", disposal %d (%s)", image.disposal, disposalName(image.disposal));
  }
  if (image.transparentIndex >= 0) {
    std::printf(", transparent index %d", image.transparentIndex);
  }
  std::printf(", delay %d cs\n", image.delay);
}

void printTable(const char* what, const std::vector<unsigned char>& table) {
  // Whole entries only. An image without a local table has none, so not even the heading is
  // printed for it.
  std::size_t entries = table.size() / 3;
  if (entries == 0) return;
  std::printf("  %s:", what);
  for (std::size_t i = 0; i < entries; ++i) {
    // Starts a new row before entries 0, 8, 16 and so on, which also ends the heading's line.
    if (i % kTableEntriesPerLine == 0) std::printf("\n   ");
    std::printf(" %3zu %s", i, colourText(table, i).c_str());
  }
  std::printf("\n");
}

void printExtension(const GifExtensionEntry& extension) {
  std::printf("  extension at offset %zu: %s", extension.offset, extensionKind(extension));
  // The identifier is raw bytes from the file, so it is quoted to keep control characters off the
  // terminal.
  if (extension.label == kApplication) std::printf(" %s", quoted(extension.identifier).c_str());
  if (extension.label != kApplication && extension.label != kPlainText) {
    std::printf(" label 0x%02X", extension.label);
  }
  // At -1 neither line prints: the extension sets no loop count.
  if (extension.loopCount == 0) std::printf(", loops forever");
  if (extension.loopCount > 0) std::printf(", loop count %d", extension.loopCount);
  std::printf(", %zu bytes of data\n", extension.dataBytes);
}

void printText(const char* name, const GifStructure& s, const koImageBase* image,
               const char* failure, bool withTables) {
  if (!s.isGif) {
    std::printf("%s: no GIF header and screen descriptor\n", name);
  } else {
    std::printf("%s: %s, screen %dx%d, ", name, s.version.c_str(), s.screenWidth, s.screenHeight);
    if (s.globalTableSize > 0) {
      std::printf("global colour table of %d", s.globalTableSize);
    } else {
      std::printf("no global colour table");
    }
    std::printf(", background index %d, %zu image%s", s.backgroundIndex, s.images.size(),
                s.images.size() == 1 ? "" : "s");
    if (s.loopCount == 0) std::printf(", loops forever");
    if (s.loopCount > 0) std::printf(", loop count %d", s.loopCount);
    std::printf("\n");
    if (withTables) printTable("global colour table", s.globalTable);
    // Images are numbered from 1 here, as in the messages of the frame composer.
    for (std::size_t i = 0; i < s.images.size(); ++i) {
      printImage(i + 1, s.images[i]);
      if (withTables) printTable("local colour table", s.images[i].localTable);
    }
    for (const GifExtensionEntry& extension : s.extensions) printExtension(extension);
    for (const std::string& comment : s.comments) {
      std::printf("  comment: %s\n", quoted(comment).c_str());
    }
    // Three endings are told apart: a trailer, data that stops inside a block, and a stream that
    // stops without a trailer but not inside a block.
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
  // Reached for files that are no GIF too, so the reason the read failed is shown for them as
  // well.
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

// A null image means the read failed, and failure must then say why; with an image it is not used.
void InfoPrinter::add(const char* name, const GifStructure& structure, const koImageBase* image,
                      const char* failure) {
  if (asJson) {
    files.push_back(fileJson(name, structure, image, failure, withTables));
  } else {
    printText(name, structure, image, failure, withTables);
  }
}

// Gives the same three keys as fileJson does for a file that is no GIF, so both can be handled
// alike.
void InfoPrinter::addUnreadable(const char* name, const char* failure) {
  // Text output leaves it to the error line on standard error.
  if (asJson)
    files.push_back({{"file", name}, {"gif", false}, {"read", resultJson(nullptr, failure)}});
}

void InfoPrinter::finish() {
  if (asJson) {
    // File names, comments and identifiers were stored as raw bytes, so invalid UTF-8 is dealt
    // with here by replacement, where the default handler would throw and lose the whole document.
    std::printf("%s\n", files.dump(2, ' ', false, json::error_handler_t::replace).c_str());
  }
}

}  // namespace kogif
