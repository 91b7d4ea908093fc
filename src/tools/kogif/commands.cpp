#include "commands.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "divo_vad2_0A/properties.h"
#include "koImage.h"
#include "koImageLoader.h"
#include "koNotify.h"
#include "options.h"
#include "pending_output.h"
#include "plugin.h"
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

constexpr float kGif87 = 87.0f;
constexpr float kGif89 = 89.0f;

const char kHelp[] =
    "Usage: kogif [options] COMMAND FILE...\n"
    "\n"
    "Reads and writes GIF images through the GIF loader plug-in, libdivo_vad2_0A.so.\n"
    "\n"
    "Commands:\n"
    "  decode IN.gif OUT.png  decode a GIF image into an 8-bit RGB or RGBA PNG file, or, when\n"
    "                         the output name ends in .pam, into a PAM (P7) file\n"
    "  info IN.gif            print the image's size, component count and transparency\n"
    "  encode IN.png OUT.gif  encode a PNG file (grey, grey and alpha, RGB, RGBA or palette;\n"
    "                         16-bit samples are cut to 8 bits) as a GIF image\n"
    "  sample OUT.png         write a 160x120 RGBA test picture\n"
    "\n"
    "Options of encode (the plug-in checks every value):\n"
    "  --colors N             colours in the palette, 2 to 256 (default 256)\n"
    "  --dither               spread the quantisation error (Floyd-Steinberg)\n"
    "  --interlace            store the rows in interlaced order\n"
    "  --gif87                write GIF87a, which has no transparency (default GIF89a)\n"
    "  --threshold T          alpha below T x 255 becomes transparent, 0 to 1 (default 0.502)\n"
    "\n"
    "General options:\n"
    "  --plugin PATH          the plug-in file, or a folder that holds it; without this option\n"
    "                         kogif searches the folders in VADU_PLUGIN_PATH (separated by\n"
    "                         colons), then the installed plug-in folder\n"
    "                         (" KOGIF_PLUGIN_DIR_FROM_BIN
    " from kogif's folder)\n"
    "                         and then its own folder\n"
    "  --quiet                show error messages only\n"
    "  --verbose              show every message, debugging ones included\n"
    "  -h, --help             show this help and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "Messages of the plug-in and errors go to standard error, as 'kogif: FILE: reason' for\n"
    "errors. An output is written under a temporary name and renamed into place, so a failed\n"
    "command leaves no partial file behind.\n"
    "\n"
    "Exit status: 0 on success, 1 when an input cannot be read or an output cannot be\n"
    "written, 2 for a usage error (unknown command or option, missing file, bad number, or a\n"
    "value the plug-in refuses).\n";

bool endsWithPam(const char* name) {
  std::size_t length = std::strlen(name);
  return length >= 4 && strcasecmp(name + length - 4, ".pam") == 0;
}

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

bool summariesWanted(const Options& options) {
  return options.minLevel < koNotify::Error;
}

// Tells why a file cannot be read before the plug-in gets it, in the system's words.
bool checkReadable(const char* path) {
  int descriptor = open(path, O_RDONLY);
  if (descriptor < 0) {
    reportFileError(path, std::strerror(errno));
    return false;
  }
  close(descriptor);
  return true;
}

ImagePtr readGif(const LoaderRef& loader, const char* path) {
  ImagePtr image(loader->read(path, nullptr, nullptr));
  if (!image) reportFileError(path, "cannot read the GIF image");
  return image;
}

// The loader takes a setting or refuses it with a level-5 message; nothing else tells.
class RejectionWatch {
 public:
  RejectionWatch() { koNotify::setSink(&RejectionWatch::forward, this); }
  ~RejectionWatch() { koNotify::setSink(nullptr, nullptr); }
  RejectionWatch(const RejectionWatch&) = delete;
  RejectionWatch& operator=(const RejectionWatch&) = delete;

  bool rejected() const { return seen; }

 private:
  static void forward(void* context, int level, const koClassType* /*classType*/,
                      const char* message) {
    if (level >= koNotify::Error) static_cast<RejectionWatch*>(context)->seen = true;
    std::fprintf(stderr, "%s\n", message);
  }

  bool seen = false;
};

bool setProperty(const LoaderRef& loader, LoaderProperty id, float value, const char* option,
                 const char* text) {
  bool rejected = false;
  {
    RejectionWatch watch;
    loader->setProp(id, value);
    rejected = watch.rejected();
  }
  koNotify::print(koNotify::Debug, nullptr, "kogif: property %d = %g (%s)", static_cast<int>(id),
                  static_cast<double>(value), rejected ? "refused" : "taken");
  if (!rejected) return true;
  std::fprintf(stderr, "kogif: %s %s: the plug-in refuses this value\n", option, text);
  return false;
}

bool applyEncodeSettings(const LoaderRef& loader, const EncodeSettings& settings) {
  if (settings.colorsText != nullptr &&
      !setProperty(loader, kColorDepth, settings.colors, "--colors", settings.colorsText)) {
    return false;
  }
  if (settings.dither && !setProperty(loader, kDitherer, 1.0f, "--dither", "1")) return false;
  if (settings.interlace && !setProperty(loader, kInterlace, 1.0f, "--interlace", "1")) {
    return false;
  }
  float fileType = settings.gif87 ? kGif87 : kGif89;
  if (!setProperty(loader, kFileType, fileType, "file type", settings.gif87 ? "87" : "89")) {
    return false;
  }
  return settings.thresholdText == nullptr ||
         setProperty(loader, kTransparencyThreshold, settings.threshold, "--threshold",
                     settings.thresholdText);
}

// A GIF read through the plug-in, with the library and loader it came from; members end in
// reverse order, the image first and the library last.
struct LoadedGif {
  PluginLibrary plugin;
  LoaderRef loader;
  ImagePtr image;

  // False after reporting why the input could not be read.
  bool load(const Options& options) {
    if (!checkReadable(options.input) || !plugin.load(options.pluginPath)) return false;
    loader = plugin.createLoader();
    if (!loader) return false;
    image = readGif(loader, options.input);
    return static_cast<bool>(image);
  }
};

int runDecode(const Options& options) {
  LoadedGif gif;
  if (!gif.load(options)) return kExitFailure;
  const koImageBase* image = gif.image.get();

  Reason reason;
  PendingOutput output(options.output);
  bool written = output.create(&reason) &&
                 (endsWithPam(options.output) ? writePam(output.path(), *image, &reason)
                                              : writePng(output.path(), *image, &reason)) &&
                 output.commit(&reason);
  if (!written) {
    reportFileError(options.output, reason.text());
    return kExitFailure;
  }
  if (summariesWanted(options)) describeImage(options.output, *image);
  return kExitSuccess;
}

int runInfo(const Options& options) {
  LoadedGif gif;
  if (!gif.load(options)) return kExitFailure;
  describeImage(options.input, *gif.image);
  return kExitSuccess;
}

int runEncode(const Options& options) {
  Reason reason;
  ImagePtr image(new koImage);
  if (!image) {
    reportFileError(options.input, "not enough memory");
    return kExitFailure;
  }
  if (!readPng(options.input, image.get(), &reason)) {
    reportFileError(options.input, reason.text());
    return kExitFailure;
  }
  PluginLibrary plugin;
  if (!plugin.load(options.pluginPath)) return kExitFailure;
  LoaderRef loader = plugin.createLoader();
  if (!loader) return kExitFailure;
  if (!applyEncodeSettings(loader, options.encode)) return kExitUsage;

  PendingOutput output(options.output);
  if (!output.create(&reason)) {
    reportFileError(options.output, reason.text());
    return kExitFailure;
  }
  int status = loader->write(output.path(), image.get());
  if (status != 0) {
    reason.set("the plug-in could not write the GIF image (status %d)", status);
    reportFileError(options.output, reason.text());
    return kExitFailure;
  }
  if (!output.commit(&reason)) {
    reportFileError(options.output, reason.text());
    return kExitFailure;
  }
  if (summariesWanted(options)) {
    int width = 0;
    int height = 0;
    image->getDimensions(&width, &height);
    std::printf("%s: %dx%d, written from %s\n", options.output, width, height, options.input);
  }
  return kExitSuccess;
}

int runSample(const Options& options) {
  Reason reason;
  ImagePtr image(new koImage);
  if (!image || !makeSampleImage(image.get())) {
    reportFileError(options.output, "not enough memory");
    return kExitFailure;
  }
  PendingOutput output(options.output);
  if (!output.create(&reason) || !writePng(output.path(), *image, &reason) ||
      !output.commit(&reason)) {
    reportFileError(options.output, reason.text());
    return kExitFailure;
  }
  if (summariesWanted(options)) describeImage(options.output, *image);
  return kExitSuccess;
}

}  // namespace

int runCommand(const Options& options) {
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
      std::fputs(kHelp, stdout);
      return kExitSuccess;
    case Command::Version:
      std::printf("kogif %s\n", KOGIF_VERSION);
      return kExitSuccess;
    case Command::None:
      break;
  }
  reportUsageError("no command given");
  return kExitUsage;
}

}  // namespace kogif
