/*
 * Carries out one parsed kogif command and turns its result into an exit status. runCommand first
 * checks the output against the input and the terminal, then hands over to the run function of the
 * command. Decode and info load a GIF into memory, walk its structure and let the plug-in read the
 * same bytes, while encode and sample start from a koImage and write it out. The code here clears
 * the shared PluginMessages before it calls setProp, read or write on the loader, because those
 * messages tell afterwards what failed. Work that may run out of memory is preceded by taking the
 * allocator's refusal count, so that a failure can be traced to a refused request. Named outputs
 * pass through PendingOutput, which must be created first and then committed or rewritten.
 */
#include "commands.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "divo_vad2_0A/properties.h"
#include "frames.h"
#include "gif_structure.h"
#include "info.h"
#include "input.h"
#include "koAllocRef.h"
#include "koFile.h"
#include "koImage.h"
#include "koImageLoader.h"
#include "koNotify.h"
#include "lzw_bound.h"
#include "memory_stream.h"
#include "options.h"
#include "pending_output.h"
#include "plugin.h"
#include "plugin_messages.h"
#include "png_io.h"
#include "report.h"
#include "sample_image.h"

namespace kogif {

namespace {

using ImagePtr = std::unique_ptr<koImageBase>;

using LoaderProperty = divo_vad2_0A::Property;
using divo_vad2_0A::kColorDepth;
using divo_vad2_0A::kDitherer;
using divo_vad2_0A::kFileType;
using divo_vad2_0A::kInterlace;
using divo_vad2_0A::kTransparencyThreshold;

// The loader takes property values as floats, so the two GIF versions are floats here; their text
// for error messages is passed separately in applyEncodeSettings.
constexpr float kGif87 = 87.0f;
constexpr float kGif89 = 89.0f;

// The text goes out through fputs, not printf, so %d, %03d and %% appear exactly as typed here.
// KOGIF_PLUGIN_DIR_FROM_BIN is joined to its neighbours at compile time and therefore has to be a
// string literal. The default threshold quoted in the text, 0.502, is repeated in
// kDefaultThreshold; the two have to change together.
const char kHelp[] =
    "Usage: kogif [options] decode IN.gif|- OUT.png|OUT.pam|-\n"
    "       kogif [options] decode --frames PATTERN IN.gif|-\n"
    "       kogif [options] info [--json] [--color-tables] IN.gif|-...\n"
    "       kogif [options] encode IN.png|- OUT.gif|- [encode options]\n"
    "       kogif [options] sample OUT.png|-\n"
    "       kogif --help | --version\n"
    "\n"
    "Reads and writes GIF images through the GIF loader plug-in, libdivo_vad2_0A.so. A file\n"
    "name '-' stands for standard input or standard output (PNG for decode). kogif writes no\n"
    "image to a terminal.\n"
    "\n"
    "Commands:\n"
    "  decode IN.gif OUT      decode a GIF image into an 8-bit PNG file (indexed when it has at\n"
    "                         most 256 colours) or, for a name ending in .pam, a PAM (P7) file;\n"
    "                         of several images the plug-in's result is the last, at its own\n"
    "                         size (--frame N gives a frame as a viewer shows it). An image of\n"
    "                         width or height 0 can be written as PAM only\n"
    "  info IN.gif...         print each file's structure (version, screen, background index,\n"
    "                         colour tables, images with size, offset, interlace, disposal,\n"
    "                         transparency and delay, extensions with the loop count, comments,\n"
    "                         where the data ends) and what a read returns\n"
    "  encode IN.png OUT.gif  encode a PNG file (grey, grey and alpha, RGB, RGBA or palette;\n"
    "                         16-bit samples are rounded to 8 bits) as a GIF image\n"
    "  sample OUT.png         write a 160x120 RGBA test picture\n"
    "\n"
    "A read applies the plug-in's gamma curve (exponent 1.5) to every colour. A PNG that decode\n"
    "writes says so with gAMA 0.68182 (1.5 / 2.2) and no sRGB chunk: viewers show it as bright\n"
    "as the GIF, and encode takes it back to the GIF's colours. A PAM file has no such tag; its\n"
    "samples are the curve's output.\n"
    "\n"
    "Options of decode:\n"
    "  --frame N              write frame N, numbered from 1 as info numbers images: the\n"
    "                         logical screen with images 1 to N drawn at their offsets, with\n"
    "                         transparency and disposal methods 1 to 3 applied\n"
    "  --frames PATTERN       write every frame, each under PATTERN with its number in place\n"
    "                         of a printf-style %d or %03d (%% for a percent sign), ending in\n"
    "                         .png or .pam: --frames out-%03d.png\n"
    "\n"
    "Options of encode (the plug-in checks every value):\n"
    "  --colors N             colours in the palette, 2 to 256 (default 256)\n"
    "  --dither               spread the quantisation error (Floyd-Steinberg)\n"
    "  --interlace            store the rows in interlaced order\n"
    "  --gif87                write GIF87a. By default kogif asks for GIF89a, which the plug-in\n"
    "                         uses only when it writes transparency: an opaque image is written\n"
    "                         as GIF87a either way. GIF87a has no transparency: kogif warns\n"
    "                         when an image loses some\n"
    "  --threshold T          alpha below T x 255 becomes transparent, 0 to 1 (default 0.502)\n"
    "\n"
    "General options:\n"
    "  --json                 info prints JSON, one array with an object per file\n"
    "  --color-tables         info lists the entries of every colour table\n"
    "  --max-pixels N         refuse an input image of more than N pixels before its pixels are\n"
    "                         read (default 268435456, 2^28)\n"
    "  --allow-short-data     read a GIF image whose data cannot fill it (below); the pixels the\n"
    "                         data does not reach take colour index 0\n"
    "  --plugin PATH          the plug-in file, or a folder that holds it; without this option\n"
    "                         kogif searches the folders in VADU_PLUGIN_PATH (separated by\n"
    "                         colons), then the installed plug-in folder\n"
    "                         (" KOGIF_PLUGIN_DIR_FROM_BIN
    " from kogif's folder)\n"
    "                         and then its own folder\n"
    "  -q, --quiet            print nothing, info's listing included; only the exit status tells\n"
    "  -v, --verbose          show every message: the plug-in's image report, libpng's\n"
    "                         warnings and kogif's debugging notes\n"
    "  -h, --help             show this help and exit\n"
    "  -V, --version          show the version and exit\n"
    "\n"
    "A GIF image that declares more pixels than its image data could fill is refused before\n"
    "any memory is taken for it. The bound is LZW's greatest expansion: after a clear code the\n"
    "k-th code gives at most k pixels and none more than 4095 - 2^m (m the image's minimum code\n"
    "size); codes are m + 1 bits wide, one more whenever the table reaches the next power of\n"
    "two, at most 12; every code that starts within the data counts, the last too. That is at\n"
    "most about 2,970 pixels per byte of data: a 16384x16384 image needs some 101 KB of it.\n"
    "\n"
    "Errors go to standard error as one line, 'kogif: FILE: reason'.\n"
    "\n"
    "An output file is written under a short temporary name in its folder and replaces the old\n"
    "file only when complete, so a failed command leaves it as it was; the file keeps its mode,\n"
    "owner and other hard links, and a symbolic link is followed to the file it names. A device\n"
    "or FIFO, whatever its name, is written directly (decode writes PNG to it). An existing file\n"
    "in a folder that takes no new names, or with other hard links, is rewritten in place, and\n"
    "only once the whole new file is made and its disk has room for it: a full disk leaves the\n"
    "old file as it was. kogif refuses an output the user may not write, a folder, and the\n"
    "input file itself. SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the temporary file.\n"
    "\n"
    "Exit status: 0 on success, 1 when an input cannot be read or an output, standard output\n"
    "included, cannot be written, 2 for a usage error (unknown command or option, missing file,\n"
    "output name of another format, bad number, or a value the plug-in refuses), 128 + N when\n"
    "signal N ends kogif (141 when the reader of standard output has gone).\n";

// Case is ignored, so OUT.PAM counts too. The length is tested first because name + length - 4
// would otherwise point before the string: for "-" the length is 1 and the answer is false, which
// is why standard output gets PNG.
bool endsWithPam(const char* name) {
  std::size_t length = std::strlen(name);
  return length >= 4 && strcasecmp(name + length - 4, ".pam") == 0;
}

// Two components are grey with alpha and four are RGB with alpha; one and three carry no alpha.
bool hasAlpha(const koImageBase& image) {
  int components = image.getNumComponents();
  return components == 2 || components == 4;
}

// "NAME: WxH, N components", with " (transparent)" when the image has alpha.
void describeImage(const char* name, const koImageBase& image) {
  int width = 0;
  int height = 0;
  image.getDimensions(&width, &height);
  int components = image.getNumComponents();
  std::printf("%s: %dx%d, %d component%s%s\n", name, width, height, components,
              components == 1 ? "" : "s", hasAlpha(image) ? " (transparent)" : "");
}

// The summary is printed to standard output, so it has to stay away when the image itself goes
// there: a line of text would end up among the image's bytes.
bool summariesWanted(const Options& options, const char* output) {
  return !options.quiet && !isStandardStream(output);
}

// Makes the output in memory and gives it to the file that is rewritten in place.
template <typename Write>
bool rewriteFromMemory(PendingOutput* output, Write write, Reason* reason) {
  MemoryStream memory;
  std::FILE* file = memory.open();
  if (file == nullptr) {
    reason->set("not enough memory");
    return false;
  }
  bool ok = write(file, reason);
  // The stream is closed before its data and size are used, since buffered bytes may reach the
  // memory only then. The close stands first in the condition so that it also happens after a
  // failed write, and "&& ok" keeps the writer's own reason from being replaced by this one.
  if (!memory.close() && ok) {
    reason->set("not enough memory to hold the output");
    ok = false;
  }
  return ok && output->rewrite(memory.data(), memory.size(), reason);
}

// Writes through a temporary file renamed into place, from memory into a file rewritten in
// place, or straight to standard output.
template <typename Write>
bool writeOutput(const char* path, Write write, Reason* reason) {
  // Standard output has no file to create or rename, so the result of write is the final answer,
  // and the stream is left open for its owner.
  if (isStandardStream(path)) return write(stdout, reason);
  PendingOutput output(path);
  if (!output.create(reason)) return false;
  if (output.rewritesInPlace()) return rewriteFromMemory(&output, write, reason);
  std::FILE* file = std::fopen(output.path(), "wb");
  if (file == nullptr) {
    reason->set("cannot create: %s", std::strerror(errno));
    return false;
  }
  bool ok = write(file, reason);
  // Closing flushes the last buffered bytes, so a full disk may show up only here. It has to come
  // before the commit, or an incomplete file could replace the old one, and it stands first in the
  // condition so that the file is closed even when write has failed.
  if (std::fclose(file) != 0 && ok) {
    reason->set("cannot write: %s", std::strerror(errno));
    ok = false;
  }
  return ok && output.commit(reason);
}

// What the plug-in takes for each setting kogif gives it, for the message when it refuses one.
const char* propertyRange(LoaderProperty id) {
  // The default covers the two on/off settings, kDitherer and kInterlace. A new property with
  // another range needs its own case, or its refusal would be explained with "0 or 1".
  switch (id) {
    case kColorDepth:
      return "a whole number of colours from 2 to 256";
    case kTransparencyThreshold:
      return "a number from 0 to 1";
    case kFileType:
      return "87 or 89";
    default:
      return "0 or 1";
  }
}

// Tells a refusal by the messages that setProp leaves behind, so they must be cleared first or an
// older failure would be taken for this one. The option and text serve the error line alone. If
// the plug-in refuses 300 for --colors, the line names "--colors 300" and says "out of range: the
// plug-in takes a whole number of colours from 2 to 256", followed by the plug-in's own words in
// brackets.
bool setProperty(const LoaderRef& loader, PluginMessages* messages, LoaderProperty id, float value,
                 const char* option, const char* text) {
  messages->clear();
  loader->setProp(id, value);
  bool rejected = messages->failed();
  koNotify::print(koNotify::Debug, nullptr, "kogif: property %d = %g (%s)", static_cast<int>(id),
                  static_cast<double>(value), rejected ? "refused" : "taken");
  if (!rejected) return true;
  Reason reason;
  reason.set("out of range: the plug-in takes %s (", propertyRange(id));
  Reason words;
  messages->describeFailure(&words);
  reason.append("%s)", words.text());
  char what[128];
  std::snprintf(what, sizeof what, "%s %s", option, text);
  reportFileError(what, reason.text());
  return false;
}

// Colours and threshold are passed on only when the user gave a text for them, and dithering and
// interlacing only when switched on, so that the plug-in's defaults hold otherwise. The file type
// is set in every case. The first refusal ends the sequence; setProperty has reported it by then,
// and the caller just returns the usage status.
bool applyEncodeSettings(const LoaderRef& loader, PluginMessages* messages,
                         const EncodeSettings& settings) {
  if (settings.colorsText != nullptr && !setProperty(loader, messages, kColorDepth, settings.colors,
                                                     "--colors", settings.colorsText)) {
    return false;
  }
  if (settings.dither && !setProperty(loader, messages, kDitherer, 1.0f, "--dither", "1")) {
    return false;
  }
  if (settings.interlace && !setProperty(loader, messages, kInterlace, 1.0f, "--interlace", "1")) {
    return false;
  }
  float fileType = settings.gif87 ? kGif87 : kGif89;
  if (!setProperty(loader, messages, kFileType, fileType, "file type",
                   settings.gif87 ? "87" : "89")) {
    return false;
  }
  return settings.thresholdText == nullptr ||
         setProperty(loader, messages, kTransparencyThreshold, settings.threshold, "--threshold",
                     settings.thresholdText);
}

// Why the image that a read decodes, the last, is not read: more pixels than --max-pixels, or,
// unless short data is allowed, more than its data could fill. False when it may be read.
bool refuseDecodedImage(const GifStructure& structure, const Options& options, Reason* reason) {
  // Without images there is no size to judge, so the file passes here and the plug-in's read has
  // to say what is wrong with it.
  if (structure.images.empty()) return false;
  // The sentence is built in a local Reason because its opening words are set before the answer is
  // known. The caller's reason stays untouched when the image may be read, which matters to
  // GifInput: its failure text is handed to the info listing after a successful read as well.
  Reason why;
  why.set("an image of ");
  if (!describeRefusedImage(structure.images.back(), options.maxPixels, options.allowShortData,
                            &why)) {
    return false;
  }
  reason->set("%s", why.text());
  return true;
}

// The largest single buffer a read of the file asks for: the colour planes of its largest image,
// three or, with a transparent index, four bytes per pixel.
unsigned long long largestBuffer(const GifStructure& structure) {
  unsigned long long largest = 0;
  for (const GifImageEntry& image : structure.images) {
    // Zero is a valid transparent index, hence the test for 0 or more. Of an image with 20,000
    // pixels and no transparency and one with 5,000 pixels and a transparent index, the first
    // needs 60,000 bytes and the second 20,000, so the result is 60,000.
    unsigned long long planes = image.transparentIndex >= 0 ? 4 : 3;
    largest = std::max(largest, planes * pixelsOf(image));
  }
  return largest;
}

// A GIF file in memory, its structure as giflib walks it, and the image the plug-in reads from
// it; it must end before the loader that read the image does.
class GifInput {
 public:
  // Keeps the pointer and copies nothing, so the string must outlive the object. load() has to
  // succeed before read(), which works on the bytes and the structure that load() fills.
  explicit GifInput(const char* file) : path(file), name(inputName(file)) {}

  // Reads the bytes and walks them; false after reporting why they cannot be had.
  bool load() {
    Reason reason;
    // Taken before the work so that describeAllocatorRefusal can tell a request refused during it
    // from earlier ones.
    unsigned long refusals = koAllocRef::getRefusalCount();
    if (!bytes.load(path, &reason)) {
      describeAllocatorRefusal(refusals, 0, &reason);
      reportFileError(name, reason.text());
      // Kept after the report because runInfo also puts the reason into its listing.
      failure.set("%s", reason.text());
      return false;
    }
    structure = walkGif(bytes.data(), bytes.size());
    return true;
  }

  // The image through the plug-in, after the checks of its size; false after reporting why not.
  bool read(const LoaderRef& loader, PluginMessages* messages, const Options& options) {
    // Comes before the plug-in is called: the declared size alone could make it ask for a huge
    // buffer, and the structure walk already knows that size.
    if (refuseDecodedImage(structure, options, &failure)) {
      reportFileError(name, failure.text());
      return false;
    }
    messages->clear();
    unsigned long refusals = koAllocRef::getRefusalCount();
    // The plug-in reads from the bytes already in memory instead of opening the path again.
    // Standard input could not be read a second time, and this way the structure and the image
    // describe the same data.
    koMemFile file(bytes.data(), bytes.size(), name);
    // The unique_ptr takes ownership of what read returns; null means that the read failed.
    image.reset(loader->read(&file, nullptr, nullptr));
    if (image) return true;
    // A refused allocation is looked for first, with the largest buffer the file calls for as the
    // likely request. The plug-in's messages are used when there was none.
    if (!describeAllocatorRefusal(refusals, largestBuffer(structure), &failure)) {
      messages->describeReadFailure(structure, 0, structure.images.size(), &failure);
    }
    reportFileError(name, failure.text());
    return false;
  }

  const char* path;
  const char* name;
  InputBytes bytes;
  GifStructure structure;
  // Null until a read succeeds; runInfo hands it to the printer in either state.
  ImagePtr image;
  Reason failure;  // why the file or the image could not be had
};

// The plug-in and one loader of it; false after reporting.
bool startLoader(const Options& options, PluginLibrary* plugin, LoaderRef* loader) {
  if (!plugin->load(options.pluginPath)) return false;
  *loader = plugin->createLoader();
  return static_cast<bool>(*loader);
}

// Writes a decoded image or frame to the output; false after reporting why not.
bool writeDecoded(const Options& options, const char* inputName, const char* output,
                  const koImageBase& image) {
  bool pam = endsWithPam(output);
  // Tested before writeOutput, so that a picture PNG cannot hold is refused without creating or
  // replacing an output file.
  if (!pam && !pngCanHold(image)) {
    int width = 0;
    int height = 0;
    image.getDimensions(&width, &height);
    char text[160];
    std::snprintf(text, sizeof text,
                  "the image is %dx%d pixels and PNG cannot hold an image without pixels (a .pam "
                  "output can)",
                  width, height);
    reportFileError(inputName, text);
    return false;
  }
  Reason reason;
  unsigned long refusals = koAllocRef::getRefusalCount();
  bool written = writeOutput(
      output,
      [&](std::FILE* file, Reason* why) {
        // Pixels from the plug-in's read have its gamma curve applied, and ReadCurve has the PNG
        // say so. The test picture in runSample never passes through a read and is written as Srgb
        // instead.
        return pam ? writePam(file, image, why) : writePng(file, image, PngColours::ReadCurve, why);
      },
      &reason);
  if (!written) {
    describeAllocatorRefusal(refusals, 0, &reason);
    reportFileError(outputName(output), reason.text());
    return false;
  }
  if (summariesWanted(options, output)) describeImage(output, image);
  return true;
}

// Data that ends early gives a warning and leaves the exit status alone, since an image was still
// obtained.
void noteEarlyEnd(const GifInput& gif) {
  if (gif.structure.endsEarly) {
    reportNote(gif.name, "warning: the data ends early, at offset %zu; the image may be incomplete",
               gif.structure.endOffset);
  }
}

// Frames are drawn strictly in order from the first, because each builds on the screen that the
// earlier ones left. Asking for frame 5 alone therefore still draws frames 1 to 4. The file must
// have been loaded, as the composer works from its bytes and structure.
int runDecodeFrames(const Options& options, GifInput* gif, const LoaderRef& loader,
                    PluginMessages* messages) {
  const GifStructure& structure = gif->structure;
  std::size_t count = structure.images.size();
  if (count == 0) {
    // The plug-in's read says in its words why there is nothing to compose.
    if (gif->read(loader, messages, options)) {
      reportFileError(gif->name, "the structure walk finds no image to compose");
    }
    return kExitFailure;
  }
  // A number past the end counts as a usage error, not as a bad file. With --frame 9 and three
  // images the line reads "there is no frame 9: the file has 3 frames (1 to 3)". This check also
  // keeps the loop below within the images.
  if (options.frame > count) {
    char text[160];
    std::snprintf(text, sizeof text, "there is no frame %llu: the file has %zu frame%s (1 to %zu)",
                  options.frame, count, count == 1 ? "" : "s", count);
    reportFileError(gif->name, text);
    return kExitUsage;
  }
  FrameComposer composer(gif->bytes.data(), gif->bytes.size(), structure, gif->name);
  Reason reason;
  if (!composer.start(options.maxPixels, options.allowShortData, &reason)) {
    reportFileError(gif->name, reason.text());
    return kExitFailure;
  }
  // Frame numbers start at 1, so 0 stands for "no --frame given" and the loop then runs through
  // all the images.
  std::size_t last = options.frame != 0 ? static_cast<std::size_t>(options.frame) : count;
  for (std::size_t number = 1; number <= last; ++number) {
    if (!composer.drawNext(loader, messages, &reason)) {
      reportFileError(gif->name, reason.text());
      return kExitFailure;
    }
    // With a pattern each drawn frame is written, otherwise just the last. For --frame 3 of five
    // images, last is 3: frames 1 and 2 are drawn and skipped, frame 3 is written, and 4 and 5 are
    // never drawn.
    bool wanted = options.framesPattern != nullptr || number == last;
    if (!wanted) continue;
    std::string name =
        options.framesPattern != nullptr ? options.frames.name(number) : options.output;
    // The first output that fails ends the command; files of earlier frames are already complete
    // and stay.
    if (!writeDecoded(options, gif->name, name.c_str(), composer.frame())) return kExitFailure;
  }
  noteEarlyEnd(*gif);
  return kExitSuccess;
}

int runDecode(const Options& options) {
  // The order of these declarations matters, because destruction runs backwards: the image in gif
  // goes first, then the loader that read it, then the plug-in library that the loader came from.
  PluginMessages messages;
  PluginLibrary plugin;
  LoaderRef loader;
  GifInput gif(options.input);
  // The file is loaded first, so an unreadable input is reported without looking for the plug-in.
  if (!gif.load() || !startLoader(options, &plugin, &loader)) return kExitFailure;
  if (options.frame != 0 || options.framesPattern != nullptr) {
    return runDecodeFrames(options, &gif, loader, &messages);
  }
  if (!gif.read(loader, &messages, options)) return kExitFailure;
  const GifStructure& structure = gif.structure;
  if (structure.images.size() > 1) {
    const GifImageEntry& last = structure.images.back();
    reportNote(gif.name,
               "%zu images; decoded the last, %dx%d at offset %zu, as the plug-in reads it; "
               "--frame N gives frame N on the %dx%d screen",
               structure.images.size(), last.width, last.height, last.offset, structure.screenWidth,
               structure.screenHeight);
  }
  noteEarlyEnd(gif);
  return writeDecoded(options, gif.name, options.output, *gif.image) ? kExitSuccess : kExitFailure;
}

// One loader serves the whole list, and a file that fails does not stop it. With three files of
// which the second is missing, the first and third are listed in full, the second appears as
// unreadable, and the exit status is 1.
int runInfo(const Options& options) {
  PluginMessages messages;
  PluginLibrary plugin;
  LoaderRef loader;
  if (!startLoader(options, &plugin, &loader)) return kExitFailure;
  InfoPrinter printer(options.json, options.colorTables);
  int status = kExitSuccess;
  for (const char* path : options.infoFiles) {
    // Made anew in each round, so that the bytes and image of one file are freed before the next
    // is loaded, and before the loader goes.
    GifInput gif(path);
    if (!gif.load()) {
      status = kExitFailure;
      if (!options.quiet) printer.addUnreadable(gif.name, gif.failure.text());
      continue;
    }
    bool read = gif.read(loader, &messages, options);
    if (!read) status = kExitFailure;
    // A file whose image cannot be read is still listed: its structure was walked, the image
    // pointer is null and the failure text says why.
    if (!options.quiet) printer.add(gif.name, gif.structure, gif.image.get(), gif.failure.text());
  }
  if (!options.quiet) printer.finish();
  return status;
}

// The plug-in's default threshold, for the warning below when no --threshold is given.
constexpr float kDefaultThreshold = 0.502f;

// Pixels that a GIF89a write would make transparent: alpha below the threshold byte.
unsigned long long transparentPixels(const koImageBase& image, const EncodeSettings& settings) {
  int components = image.getNumComponents();
  if (components != 2 && components != 4) return 0;
  double threshold = settings.thresholdText != nullptr ? settings.threshold : kDefaultThreshold;
  // The conversion cuts off the fraction: 0.502 x 255 is about 128.01, so the limit is 128, alpha
  // 127 counts as transparent and 128 does not. A threshold of 0 counts nothing, and 1 counts
  // everything below 255. runEncode applies the settings before it comes here, so a threshold
  // outside the range from 0 to 1 has been turned away by then.
  auto limit = static_cast<unsigned>(threshold * 255.0);
  std::size_t size = image.getDataSize();
  const unsigned char* data = image.getData();
  unsigned long long count = 0;
  // Alpha is the last component of a pixel, so the walk starts at components - 1 and steps by
  // whole pixels: bytes 3, 7, 11 for four components, and 1, 3, 5 for two.
  for (std::size_t i = static_cast<std::size_t>(components) - 1; i < size;
       i += static_cast<std::size_t>(components)) {
    count += data[i] < limit ? 1 : 0;
  }
  return count;
}

// GIF87a has no transparency, so the plug-in writes such pixels in their colours.
void warnOfLostTransparency(const Options& options, const koImageBase& image) {
  if (!options.encode.gif87) return;
  unsigned long long lost = transparentPixels(image, options.encode);
  if (lost == 0) return;
  reportNote(outputName(options.output),
             "warning: GIF87a has no transparency; %llu transparent pixel%s written in %s "
             "colour%s (leave out --gif87 to keep them transparent)",
             lost, lost == 1 ? " is" : "s are", lost == 1 ? "its" : "their", lost == 1 ? "" : "s");
}

// The PNG is read before the plug-in is loaded, and the settings are applied before any output is
// created, so a refused value leaves an existing output file alone. A refused setting gives the
// usage status; the other failures give status 1.
int runEncode(const Options& options) {
  Reason reason;
  const char* name = inputName(options.input);
  ImagePtr image(new koImage);
  if (!image) {
    reportFileError(name, "not enough memory");
    return kExitFailure;
  }
  unsigned long refusals = koAllocRef::getRefusalCount();
  if (!readPng(options.input, options.maxPixels, image.get(), &reason)) {
    describeAllocatorRefusal(refusals, 0, &reason);
    reportFileError(name, reason.text());
    return kExitFailure;
  }
  PluginMessages messages;
  PluginLibrary plugin;
  LoaderRef loader;
  if (!startLoader(options, &plugin, &loader)) return kExitFailure;
  if (!applyEncodeSettings(loader, &messages, options.encode)) return kExitUsage;
  warnOfLostTransparency(options, *image);

  messages.clear();
  // Counted afresh so that only requests refused during the write are blamed for its failure.
  refusals = koAllocRef::getRefusalCount();
  bool written = false;
  if (isStandardStream(options.output)) {
    // The plug-in writes into memory first, and the bytes are sent on only after it returns 0 for
    // success, so a failed encode puts nothing into the pipe. The flush belongs to the test
    // because a write error may not show before it.
    koMemFile gif("standard-output.gif");
    written = loader->write(&gif, image.get()) == 0 &&
              std::fwrite(gif.getBytes(), 1, gif.getSize(), stdout) == gif.getSize() &&
              std::fflush(stdout) == 0;
    if (!written && !messages.failed()) reason.set("cannot write: %s", std::strerror(errno));
  } else {
    PendingOutput output(options.output);
    if (!output.create(&reason)) {
      written = false;
    } else if (output.rewritesInPlace()) {
      // The whole GIF is made in memory before the existing file is touched; rewrite is reached
      // only when the plug-in has succeeded.
      koMemFile gif(options.output);
      written = loader->write(&gif, image.get()) == 0 &&
                output.rewrite(gif.getBytes(), gif.getSize(), &reason);
    } else {
      // Here the plug-in opens the temporary path itself, and the commit that puts the file in
      // place runs only after a successful write.
      written = loader->write(output.path(), image.get()) == 0 && output.commit(&reason);
    }
  }
  if (!written) {
    // A request the allocator refused is the cause of the failure the plug-in reports.
    if (!describeAllocatorRefusal(refusals, 0, &reason) && messages.failed()) {
      // When neither the allocator nor the plug-in has a failure to tell, the reason keeps what
      // create, rewrite, commit or the write to standard output put there.
      messages.describeFailure(&reason);
    }
    reportFileError(outputName(options.output), reason.text());
    return kExitFailure;
  }
  if (summariesWanted(options, options.output)) {
    int width = 0;
    int height = 0;
    image->getDimensions(&width, &height);
    std::printf("%s: %dx%d, written from %s\n", options.output, width, height, name);
  }
  return kExitSuccess;
}

// Needs no plug-in: the picture is made in memory and goes out through writeOutput, as a decoded
// one does, but always as PNG, whatever the name ends in.
int runSample(const Options& options) {
  Reason reason;
  unsigned long refusals = koAllocRef::getRefusalCount();
  ImagePtr image(new koImage);
  if (!image || !makeSampleImage(image.get())) {
    reason.set("not enough memory");
    describeAllocatorRefusal(refusals, 0, &reason);
    reportFileError(outputName(options.output), reason.text());
    return kExitFailure;
  }
  if (!writeOutput(
          options.output,
          [&](std::FILE* file, Reason* why) {
            return writePng(file, *image, PngColours::Srgb, why);
          },
          &reason)) {
    describeAllocatorRefusal(refusals, 0, &reason);
    reportFileError(outputName(options.output), reason.text());
    return kExitFailure;
  }
  if (summariesWanted(options, options.output)) describeImage(options.output, *image);
  return kExitSuccess;
}

// Whether the output is a terminal: standard output on one, or a terminal device by name.
bool isTerminal(const char* output) {
  if (isStandardStream(output)) return isatty(STDOUT_FILENO) != 0;
  struct stat info;
  // A name that does not exist yet is no terminal, and anything but a character device is settled
  // without opening it. Opening a FIFO here could disturb its reader.
  if (stat(output, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
  // O_NOCTTY keeps the terminal from becoming kogif's controlling terminal, and O_NONBLOCK keeps
  // the open from waiting on a line that is not ready.
  int fd = open(output, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool terminal = isatty(fd) != 0;
  close(fd);
  return terminal;
}

// An image's bytes are no use on a terminal and can upset it; a redirection was meant.
bool refuseTerminal(const Options& options) {
  // The result is true when the command may go on and false after a refusal has been reported.
  // Info, help and version print text and pass at once, as does a command without an output name.
  bool binary = options.command == Command::Decode || options.command == Command::Encode ||
                options.command == Command::Sample;
  if (!binary || options.output == nullptr || !isTerminal(options.output)) return true;
  reportFileError(outputName(options.output),
                  "is a terminal, and kogif writes no image there; redirect it to a file or a "
                  "pipe (kogif decode in.gif - > out.png) or give an output file name");
  return false;
}

}  // namespace

int runCommand(const Options& options) {
  // Both checks come before the dispatch because the run functions may create or replace the
  // output. An output that is the input file ends with status 1, a terminal with the usage status.
  if (!checkDistinctFiles(options.input, options.output)) return kExitFailure;
  if (!refuseTerminal(options)) return kExitUsage;
  switch (options.command) {
    case Command::Decode:
      return runDecode(options);
    case Command::Info:
      return runInfo(options);
    case Command::Encode:
      return runEncode(options);
    case Command::Sample:
      return runSample(options);
    case Command::Help:
      // The help is longer than the stream's buffer, so a full disk shows while it is written.
      if (std::fputs(kHelp, stdout) == EOF) {
        reportFileError("standard output", std::strerror(errno));
        return kExitFailure;
      }
      return kExitSuccess;
    case Command::Version:
      std::printf("kogif %s\n", KOGIF_VERSION);
      return kExitSuccess;
    // Leaves the switch for the usage error below. Without a default label, compilers can warn
    // when a new Command value has no case here.
    case Command::None:
      break;
  }
  reportUsageError("no command given");
  return kExitUsage;
}

}  // namespace kogif
