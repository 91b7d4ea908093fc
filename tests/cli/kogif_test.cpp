// Runs the kogif executable as a user would and checks its exit statuses, messages and files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "corpus.h"
#include "giflib_view.h"
#include "pam.h"

extern char** environ;

namespace kogif_test {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Fixtures made by hand
// ---------------------------------------------------------------------------------------------

// A 2x2 GIF89a: global table of 4 colours (black, white, red, blue), top row indices 0 1,
// bottom row 2 3. LZW data, minimum code size 2: codes 4 (clear) 0 1 2 in 3 bits, then 3 and
// 5 (end) in 4 bits, since the decoder's table reaches 8 entries after the code 2; packed
// least significant bit first into 44 34 05.
std::vector<unsigned char> twoByTwoGif(bool transparent) {
  std::vector<unsigned char> gif = {
      'G',  'I',  'F',  '8',  '9',  'a',         // header
      0x02, 0x00, 0x02, 0x00, 0x81, 0x00, 0x00,  // screen 2x2, global table of 2^(1+1)
      0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,        // black, white
      0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF,        // red, blue
  };
  if (transparent) {
    // Graphic control extension: transparent flag set, delay 0, transparent index 3 (blue).
    gif.insert(gif.end(), {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x03, 0x00});
  }
  gif.insert(gif.end(), {
                            0x2C, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00,  // image
                            0x02, 0x03, 0x44, 0x34, 0x05, 0x00,  // LZW data, one sub-block
                            0x3B,                                // trailer
                        });
  return gif;
}

struct Rgba {
  unsigned char r, g, b, a;
  bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

std::ostream& operator<<(std::ostream& os, const Rgba& p) {
  return os << "(" << int(p.r) << "," << int(p.g) << "," << int(p.b) << "," << int(p.a) << ")";
}

// What twoByTwoGif decodes to, top row first. 0 and 255 are fixed points of the read's gamma
// curve, so the table colours come back unchanged.
std::vector<Rgba> twoByTwoPixels(bool transparent) {
  return {{0, 0, 0, 255},
          {255, 255, 255, 255},
          {255, 0, 0, 255},
          {0, 0, 255, static_cast<unsigned char>(transparent ? 0 : 255)}};
}

// ---------------------------------------------------------------------------------------------
// PNG files, through libpng's simplified interface
// ---------------------------------------------------------------------------------------------

struct PngPicture {
  bool ok = false;
  int width = 0;
  int height = 0;
  int channels = 0;                  // as stored in the file: 1 to 4
  std::vector<unsigned char> bytes;  // stored channels, 8 bits, top row first
};

PngPicture readPngFile(const std::string& path) {
  PngPicture picture;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return picture;
  // The file's own layout, so that nothing is converted on the way.
  image.format &= PNG_FORMAT_FLAG_ALPHA | PNG_FORMAT_FLAG_COLOR;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.channels = static_cast<int>(PNG_IMAGE_SAMPLE_CHANNELS(image.format));
  picture.bytes.resize(PNG_IMAGE_SIZE(image));
  picture.ok = png_image_finish_read(&image, nullptr, picture.bytes.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return picture;
}

// Pixels of a picture as RGBA: grey spread over red, green and blue, alpha 255 when absent.
std::vector<Rgba> asRgba(const std::vector<unsigned char>& bytes, int channels) {
  std::vector<Rgba> pixels;
  for (std::size_t i = 0; i + static_cast<std::size_t>(channels) <= bytes.size();
       i += static_cast<std::size_t>(channels)) {
    const unsigned char* p = &bytes[i];
    bool grey = channels <= 2;
    bool alpha = channels == 2 || channels == 4;
    unsigned char a = alpha ? p[channels - 1] : 255;
    pixels.push_back(grey ? Rgba{p[0], p[0], p[0], a} : Rgba{p[0], p[1], p[2], a});
  }
  return pixels;
}

bool writePngFile(const std::string& path, png_uint_32 format, int width, int height,
                  const void* pixels, const void* colormap = nullptr, int colormapEntries = 0) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  image.colormap_entries = static_cast<png_uint_32>(colormapEntries);
  return png_image_write_to_file(&image, path.c_str(), 0, pixels, 0, colormap) != 0;
}

// ---------------------------------------------------------------------------------------------
// Running the executable
// ---------------------------------------------------------------------------------------------

struct Outcome {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

std::string fileText(const std::string& path) {
  std::vector<unsigned char> bytes;
  readFile(path, &bytes);
  return std::string(bytes.begin(), bytes.end());
}

// Environment of this process with the given variables removed, then `extra` added.
std::vector<std::string> environmentWith(const std::vector<std::string>& removed,
                                         const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool drop = false;
    for (const std::string& name : removed) drop = drop || entry.rfind(name + "=", 0) == 0;
    if (!drop) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

Outcome runProgram(std::vector<std::string> args, std::vector<std::string> env,
                   const std::string& scratch) {
  Outcome run;
  std::string outPath = scratch + "/.stdout";
  std::string errPath = scratch + "/.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  args.insert(args.begin(), KOGIF_EXE);
  std::vector<char*> argv = pointersTo(args);
  std::vector<char*> envp = pointersTo(env);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, KOGIF_EXE, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << KOGIF_EXE << ": " << std::strerror(spawned);
    return run;
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  run.out = fileText(outPath);
  run.err = fileText(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return run;
}

std::string describe(const Outcome& run) {
  return "exit " + std::to_string(run.status) + "\nstdout: " + run.out + "\nstderr: " + run.err;
}

class KogifTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "kogif_cli_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string& name) const { return dir + "/" + name; }

  // kogif with the plug-in of this build and a clean search path.
  Outcome kogif(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--plugin", KOGIF_PLUGIN_PATH});
    return runProgram(args, environmentWith({"VADU_PLUGIN_PATH"}, {}), dir);
  }
  Outcome kogifWithEnvironment(std::vector<std::string> args,
                               const std::vector<std::string>& env) const {
    return runProgram(args, env, dir);
  }

  // Names in the scratch folder; a failed command must add none, temporary files included.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  std::string writeGif(const std::string& name, bool transparent) const {
    std::string file = path(name);
    EXPECT_TRUE(writeFile(file, twoByTwoGif(transparent)));
    return file;
  }

  // A 2x2 RGBA PNG with one transparent pixel.
  std::string writeSmallPng(const std::string& name) const {
    const unsigned char rgba[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 0, 0, 0, 0};
    std::string file = path(name);
    EXPECT_TRUE(writePngFile(file, PNG_FORMAT_RGBA, 2, 2, rgba));
    return file;
  }

  std::string dir;
};

// ---------------------------------------------------------------------------------------------
// Usage
// ---------------------------------------------------------------------------------------------

TEST_F(KogifTest, UsageErrorsExitWithTwoAndTouchNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", "a.gif"},
      {"--bogus", "info", "a.gif"},
      {"info"},
      {"info", "a.gif", "b.gif"},
      {"decode", "a.gif"},
      {"decode", "a.gif", "b.png", "c.png"},
      {"sample"},
      {"encode", "a.png"},
      {"encode", "a.png", "b.gif", "--colors"},
      {"encode", "a.png", "b.gif", "--colors", "many"},
      {"encode", "a.png", "b.gif", "--threshold", "0.5x"},
      {"encode", "a.png", "b.gif", "--threshold="},
      {"encode", "a.png", "b.gif", "--dither=1"},
      {"info", "a.gif", "--interlace"},
      {"decode", "a.gif", "b.png", "--colors", "16"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    SCOPED_TRACE("kogif " + line);
    std::vector<std::string> inFolder;
    for (const std::string& a : args) {
      bool isFile = a.size() > 4 && (a.compare(a.size() - 4, 4, ".gif") == 0 ||
                                     a.compare(a.size() - 4, 4, ".png") == 0);
      inFolder.push_back(isFile ? path(a) : a);
    }
    Outcome run = kogif(inFolder);
    EXPECT_EQ(run.status, 2) << describe(run);
    EXPECT_EQ(run.err.rfind("kogif: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(KogifTest, HelpNamesEveryCommandAndOptionAndVersionPrintsOne) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    Outcome run = kogif({flag});
    EXPECT_EQ(run.status, 0) << describe(run);
    for (const char* word : {"decode", "info", "encode", "sample", "--colors", "--dither",
                             "--interlace", "--gif87", "--threshold", "--plugin", "--quiet",
                             "--verbose", "--version", "VADU_PLUGIN_PATH", ".pam", "Exit status"}) {
      EXPECT_NE(run.out.find(word), std::string::npos) << word;
    }
  }
  Outcome version = kogif({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("kogif ", 0), 0u) << version.out;
  EXPECT_NE(version.out.find_first_of("0123456789"), std::string::npos) << version.out;
}

// ---------------------------------------------------------------------------------------------
// Inputs that cannot be read, outputs that cannot be written
// ---------------------------------------------------------------------------------------------

TEST_F(KogifTest, MissingInputExitsWithOneAndLeavesNoOutput) {
  const std::vector<std::vector<std::string>> cases = {
      {"decode", path("absent.gif"), path("out.png")},
      {"decode", path("absent.gif"), path("out.pam")},
      {"info", path("absent.gif")},
      {"encode", path("absent.png"), path("out.gif")},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    Outcome run = kogif(args);
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(run.err.find("kogif: " + args[1] + ": No such file or directory"), std::string::npos)
        << run.err;
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(KogifTest, UnreadableContentExitsWithOneAndKeepsAnEarlierOutput) {
  ASSERT_TRUE(writeFile(path("not.gif"), {'G', 'I', 'X', '8', '9', 'a', 0, 0}));
  ASSERT_TRUE(writeFile(path("not.png"), {0x89, 'P', 'N', 'G', 1, 2, 3}));
  ASSERT_TRUE(writeFile(path("old.png"), {'o', 'l', 'd'}));
  ASSERT_TRUE(writeFile(path("old.gif"), {'o', 'l', 'd'}));
  const std::set<std::string> before = files();

  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  const std::vector<Case> cases = {
      {{"decode", path("not.gif"), path("old.png")}, path("not.gif")},
      {{"info", path("not.gif")}, path("not.gif")},
      {{"encode", path("not.png"), path("old.gif")}, path("not.png")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome run = kogif(c.args);
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(run.err.find("kogif: " + c.input + ": "), std::string::npos) << run.err;
    EXPECT_EQ(files(), before);
    EXPECT_EQ(fileText(path("old.png")), "old");
    EXPECT_EQ(fileText(path("old.gif")), "old");
  }
}

TEST_F(KogifTest, OutputInAMissingFolderExitsWithOne) {
  std::string gif = writeGif("in.gif", false);
  std::string png = writeSmallPng("in.png");
  const std::vector<std::vector<std::string>> cases = {
      {"decode", gif, path("none/out.png")},
      {"encode", png, path("none/out.gif")},
      {"sample", path("none/out.png")},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    Outcome run = kogif(args);
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(run.err.find("kogif: " + args.back() + ": "), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(path("none")));
  }
}

// ---------------------------------------------------------------------------------------------
// Finding the plug-in
// ---------------------------------------------------------------------------------------------

TEST_F(KogifTest, FindsThePluginByFolderSearchPathAndExecutableFolder) {
  std::string gif = writeGif("in.gif", false);
  std::string pluginDir = fs::path(KOGIF_PLUGIN_PATH).parent_path().string();
  const std::string expected = gif + ": 2x2, 3 components\n";

  Outcome byFolder = kogif({"--plugin", pluginDir, "info", gif});
  EXPECT_EQ(byFolder.status, 0) << describe(byFolder);
  EXPECT_EQ(byFolder.out, expected);

  // Folders without the plug-in are passed over.
  Outcome bySearch = kogifWithEnvironment(
      {"--verbose", "info", gif},
      environmentWith({"VADU_PLUGIN_PATH"}, {"VADU_PLUGIN_PATH=" + dir + "::" + pluginDir}));
  EXPECT_EQ(bySearch.status, 0) << describe(bySearch);
  EXPECT_EQ(bySearch.out, expected);
  EXPECT_NE(bySearch.err.find("kogif: plug-in " + pluginDir + "/libdivo_vad2_0A.so"),
            std::string::npos)
      << bySearch.err;

  // In the build tree the plug-in lies beside the executable.
  Outcome beside = kogifWithEnvironment({"info", gif}, environmentWith({"VADU_PLUGIN_PATH"}, {}));
  EXPECT_EQ(beside.status, 0) << describe(beside);
  EXPECT_EQ(beside.out, expected);
}

TEST_F(KogifTest, APluginThatCannotBeLoadedExitsWithOne) {
  std::string gif = writeGif("in.gif", false);
  std::string notAPlugin = path("libdivo_vad2_0A.so");
  ASSERT_TRUE(writeFile(notAPlugin, {'n', 'o', 't', ' ', 'E', 'L', 'F'}));
  // The host library loads fine but has none of the plug-in's entry points.
  std::string hostLibrary = fs::path(KOGIF_PLUGIN_PATH).parent_path().string() + "/libvadu2_0V.so";

  struct Case {
    std::string plugin;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {path("absent.so"), "cannot load the plug-in"},
      {notAPlugin, "cannot load the plug-in"},
      {hostLibrary, "not a GIF loader plug-in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    Outcome run = kogifWithEnvironment({"--plugin", c.plugin, "info", gif},
                                       environmentWith({"VADU_PLUGIN_PATH"}, {}));
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(run.err.find("kogif: " + c.plugin + ": " + c.reason), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// decode and info
// ---------------------------------------------------------------------------------------------

TEST_F(KogifTest, HandMadeGifsReadAsIntendedByAnIndependentDecoder) {
  if (!haveGiflib()) GTEST_SKIP() << "giflib is not part of this build";
  for (bool transparent : {false, true}) {
    SCOPED_TRACE(transparent ? "transparent" : "opaque");
    GiflibView view = viewWithGiflib(twoByTwoGif(transparent));
    ASSERT_TRUE(view.ok) << view.error;
    EXPECT_EQ(view.indices, (std::vector<unsigned char>{0, 1, 2, 3}));
    EXPECT_EQ(view.transparentIndex, transparent ? 3 : -1);
  }
}

TEST_F(KogifTest, DecodeWritesTopRowFirstAsPngOrPam) {
  for (bool transparent : {false, true}) {
    SCOPED_TRACE(transparent ? "transparent" : "opaque");
    std::string gif = writeGif("in.gif", transparent);
    const std::vector<Rgba> expected = twoByTwoPixels(transparent);
    int components = transparent ? 4 : 3;

    Outcome toPng = kogif({"decode", gif, path("out.png")});
    ASSERT_EQ(toPng.status, 0) << describe(toPng);
    PngPicture png = readPngFile(path("out.png"));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 2);
    EXPECT_EQ(png.height, 2);
    EXPECT_EQ(png.channels, components);
    EXPECT_EQ(asRgba(png.bytes, png.channels), expected);

    Outcome toPam = kogif({"decode", gif, path("out.PAM")});
    ASSERT_EQ(toPam.status, 0) << describe(toPam);
    Pam pam;
    ASSERT_TRUE(readPam(path("out.PAM"), &pam));
    EXPECT_EQ(pam.width, 2);
    EXPECT_EQ(pam.height, 2);
    EXPECT_EQ(pam.depth, components);
    EXPECT_EQ(pam.maxval, 255);
    EXPECT_EQ(pam.tupltype, transparent ? "RGB_ALPHA" : "RGB");
    EXPECT_EQ(asRgba(pam.pixels, pam.depth), expected);

    EXPECT_EQ(files(), (std::set<std::string>{"in.gif", "out.png", "out.PAM"}));
  }
}

TEST_F(KogifTest, InfoPrintsOneLine) {
  std::string opaque = writeGif("opaque.gif", false);
  std::string transparent = writeGif("transparent.gif", true);
  Outcome a = kogif({"info", opaque});
  EXPECT_EQ(a.status, 0) << describe(a);
  EXPECT_EQ(a.out, opaque + ": 2x2, 3 components\n");
  Outcome b = kogif({"info", transparent});
  EXPECT_EQ(b.status, 0) << describe(b);
  EXPECT_EQ(b.out, transparent + ": 2x2, 4 components (transparent)\n");
}

TEST_F(KogifTest, MessageLevelFollowsQuietAndVerbose) {
  std::string gif = writeGif("in.gif", false);
  // The read's report: "duduruz_ozo::read\nImage Info : \n\t  Dimensions : 2x2\n...".
  const std::string report = "Dimensions : 2x2";

  Outcome normal = kogif({"decode", gif, path("a.png")});
  EXPECT_EQ(normal.status, 0) << describe(normal);
  EXPECT_NE(normal.err.find(report), std::string::npos) << normal.err;
  EXPECT_EQ(normal.err.find("kogif: plug-in"), std::string::npos) << normal.err;

  Outcome quiet = kogif({"--quiet", "decode", gif, path("b.png")});
  EXPECT_EQ(quiet.status, 0) << describe(quiet);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "");

  Outcome verbose = kogif({"decode", gif, path("c.png"), "--verbose"});
  EXPECT_EQ(verbose.status, 0) << describe(verbose);
  EXPECT_NE(verbose.err.find(report), std::string::npos) << verbose.err;
  EXPECT_NE(verbose.err.find("kogif: plug-in "), std::string::npos) << verbose.err;
}

// ---------------------------------------------------------------------------------------------
// sample
// ---------------------------------------------------------------------------------------------

TEST_F(KogifTest, SampleIsAnRgbaPictureWithTransparentAndSoftAreas) {
  Outcome run = kogif({"sample", path("sample.png")});
  ASSERT_EQ(run.status, 0) << describe(run);
  PngPicture png = readPngFile(path("sample.png"));
  ASSERT_TRUE(png.ok);
  EXPECT_EQ(png.width, 160);
  EXPECT_EQ(png.height, 120);
  ASSERT_EQ(png.channels, 4);

  std::set<unsigned> colours;
  int clear = 0, soft = 0, opaque = 0;
  for (const Rgba& p : asRgba(png.bytes, 4)) {
    colours.insert(unsigned(p.r) << 16 | unsigned(p.g) << 8 | p.b);
    clear += p.a == 0;
    soft += p.a > 0 && p.a < 255;
    opaque += p.a == 255;
  }
  EXPECT_GT(colours.size(), 256u) << "a gradient needs more colours than one GIF palette";
  EXPECT_GT(clear, 0);
  EXPECT_GT(soft, 0);
  EXPECT_GT(opaque, clear + soft);

  Outcome again = kogif({"sample", path("again.png")});
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(fileText(path("again.png")), fileText(path("sample.png")));
}

// ---------------------------------------------------------------------------------------------
// encode
// ---------------------------------------------------------------------------------------------

TEST_F(KogifTest, RefusedPropertyValueExitsWithTwoAndShowsThePluginMessage) {
  std::string png = writeSmallPng("in.png");
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const std::string prefix = "duduruz_ozo::setProp - Unknown Property Value for ";
  const std::vector<Case> cases = {
      {{"--colors", "1"}, prefix + "Color Depth Property."},
      {{"--colors", "257"}, prefix + "Color Depth Property."},
      {{"--colors=16.5"}, prefix + "Color Depth Property."},
      {{"--threshold", "1.5"}, prefix + "Transparency Threshold Property."},
      {{"--dither", "--threshold", "-0.1"}, prefix + "Transparency Threshold Property."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0]);
    std::vector<std::string> args = {"--quiet", "encode", png, path("out.gif")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Outcome run = kogif(args);
    EXPECT_EQ(run.status, 2) << describe(run);
    EXPECT_NE(run.err.find(c.message + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(files(), std::set<std::string>{"in.png"});
  }
}

// PNG inputs of every kind the reader expands; each 2x2, top row first.
struct PngInput {
  const char* name;
  png_uint_32 format;
  std::vector<unsigned char> bytes;  // pixels, or palette indices
  std::vector<unsigned char> colormap;
  int colormapEntries;
  std::vector<Rgba> expected;  // what the GIF must show; alpha 0 means transparent
};

std::vector<PngInput> pngInputs() {
  return {
      {"grey",
       PNG_FORMAT_GRAY,
       {0, 255, 128, 64},
       {},
       0,
       {{0, 0, 0, 255}, {255, 255, 255, 255}, {128, 128, 128, 255}, {64, 64, 64, 255}}},
      {"grey_alpha",
       PNG_FORMAT_GA,
       {0, 255, 255, 255, 128, 0, 64, 255},
       {},
       0,
       {{0, 0, 0, 255}, {255, 255, 255, 255}, {128, 128, 128, 0}, {64, 64, 64, 255}}},
      {"rgb",
       PNG_FORMAT_RGB,
       {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30},
       {},
       0,
       {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {10, 20, 30, 255}}},
      {"rgba",
       PNG_FORMAT_RGBA,
       {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 255, 10, 20, 30, 200},
       {},
       0,
       {{255, 0, 0, 255}, {0, 255, 0, 0}, {0, 0, 255, 255}, {10, 20, 30, 200}}},
      {"palette",
       PNG_FORMAT_RGB_COLORMAP,
       {0, 1, 2, 1},
       {200, 10, 10, 10, 200, 10, 10, 10, 200},
       3,
       {{200, 10, 10, 255}, {10, 200, 10, 255}, {10, 10, 200, 255}, {10, 200, 10, 255}}},
      {"palette_trns",
       PNG_FORMAT_RGBA_COLORMAP,
       {0, 1, 2, 0},
       {200, 10, 10, 255, 10, 200, 10, 0, 10, 10, 200, 255},
       3,
       {{200, 10, 10, 255}, {10, 200, 10, 0}, {10, 10, 200, 255}, {200, 10, 10, 255}}},
  };
}

// A 16-bit RGB PNG whose samples must come out as their high bytes.
bool write16BitPng(const std::string& file) {
  const std::uint16_t samples[] = {0xFF00, 0x0000, 0x0000, 0x0000, 0x80FF, 0x0000,
                                   0x0000, 0x0000, 0x1234, 0xABCD, 0x00FF, 0xFFFF};
  return writePngFile(file, PNG_FORMAT_LINEAR_RGB, 2, 2, samples);
}
const std::vector<Rgba> k16BitExpected = {
    {255, 0, 0, 255}, {0, 128, 0, 255}, {0, 0, 0x12, 255}, {0xAB, 0, 255, 255}};

// The GIF as an independent decoder sees it, as RGBA, alpha 0 for the transparent index.
std::vector<Rgba> gifPixels(const GiflibView& view) {
  std::vector<Rgba> pixels;
  for (unsigned char index : view.indices) {
    std::size_t at = std::size_t(index) * 3;
    if (at + 2 >= view.palette.size()) {
      pixels.push_back({0, 0, 0, 1});  // an index beyond the table: never expected
      continue;
    }
    unsigned char alpha = index == view.transparentIndex ? 0 : 255;
    pixels.push_back({view.palette[at], view.palette[at + 1], view.palette[at + 2], alpha});
  }
  return pixels;
}

// Pixels below the default threshold (128) are transparent, and their colour is lost.
std::vector<Rgba> asWritten(std::vector<Rgba> pixels) {
  for (Rgba& p : pixels) {
    if (p.a < 128) p = {0, 0, 0, 0};
    p.a = p.a == 0 ? 0 : 255;
  }
  return pixels;
}
std::vector<Rgba> transparentAsBlack(std::vector<Rgba> pixels) {
  for (Rgba& p : pixels) {
    if (p.a == 0) p = {0, 0, 0, 0};
  }
  return pixels;
}

// Encoded files are examined with giflib, so that the plug-in's own reader cannot hide a fault
// of its writer.
class KogifEncodeTest : public KogifTest {
 protected:
  // Encodes and returns what giflib sees in the result.
  GiflibView encode(const std::string& png, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"encode", png, path("out.gif")};
    args.insert(args.end(), options.begin(), options.end());
    Outcome run = kogif(args);
    EXPECT_EQ(run.status, 0) << "the plug-in's write path must produce a GIF\n" << describe(run);
    std::vector<unsigned char> gif;
    if (run.status != 0 || !readFile(path("out.gif"), &gif)) return GiflibView();
    GiflibView view = viewWithGiflib(gif);
    EXPECT_TRUE(view.ok) << view.error;
    return view;
  }
};

TEST_F(KogifEncodeTest, EveryPngKindRoundTripsThroughAGif) {
  if (!haveGiflib()) GTEST_SKIP() << "giflib is not part of this build";
  std::vector<PngInput> inputs = pngInputs();
  for (const PngInput& in : inputs) {
    SCOPED_TRACE(in.name);
    std::string png = path(std::string(in.name) + ".png");
    ASSERT_TRUE(writePngFile(png, in.format, 2, 2, in.bytes.data(),
                             in.colormap.empty() ? nullptr : in.colormap.data(),
                             in.colormapEntries));
    GiflibView view = encode(png, {});
    if (!view.ok) continue;
    EXPECT_EQ(view.width, 2);
    EXPECT_EQ(view.height, 2);
    EXPECT_EQ(transparentAsBlack(gifPixels(view)), asWritten(in.expected));
  }

  SCOPED_TRACE("16-bit");
  std::string png = path("deep.png");
  ASSERT_TRUE(write16BitPng(png));
  GiflibView view = encode(png, {});
  if (view.ok) {
    EXPECT_EQ(gifPixels(view), k16BitExpected);
  }
}

TEST_F(KogifEncodeTest, OptionsReachThePlugin) {
  if (!haveGiflib()) GTEST_SKIP() << "giflib is not part of this build";
  PngInput rgba = pngInputs()[3];  // one pixel with alpha 0, one with alpha 200
  std::string png = path("rgba.png");
  ASSERT_TRUE(writePngFile(png, rgba.format, 2, 2, rgba.bytes.data()));

  GiflibView plain = encode(png, {});
  if (plain.ok) {
    EXPECT_GE(plain.transparentIndex, 0);
    EXPECT_FALSE(plain.interlaced);
    EXPECT_EQ(gifPixels(plain)[3].a, 255) << "alpha 200 is above the default threshold";
  }
  GiflibView high = encode(png, {"--threshold", "0.9"});
  if (high.ok) {
    EXPECT_EQ(gifPixels(high)[3].a, 0) << "alpha 200 is below 0.9 x 255";
  }

  GiflibView old = encode(png, {"--gif87"});
  if (old.ok) {
    EXPECT_EQ(old.version, "GIF87a");
    EXPECT_EQ(old.transparentIndex, -1);
  }
  GiflibView interlaced = encode(png, {"--interlace"});
  if (interlaced.ok) {
    EXPECT_TRUE(interlaced.interlaced);
  }

  GiflibView two = encode(png, {"--colors", "2", "--gif87"});
  if (two.ok) {
    std::set<unsigned char> used(two.indices.begin(), two.indices.end());
    EXPECT_LE(used.size(), 2u);
  }

  ASSERT_EQ(kogif({"sample", path("sample.png")}).status, 0);
  GiflibView smooth = encode(path("sample.png"), {"--colors", "4"});
  GiflibView dithered = encode(path("sample.png"), {"--colors", "4", "--dither"});
  if (smooth.ok && dithered.ok) {
    EXPECT_NE(smooth.indices, dithered.indices);
  }
}

TEST_F(KogifEncodeTest, SampleSurvivesEncodeAndDecode) {
  ASSERT_EQ(kogif({"sample", path("sample.png")}).status, 0);
  Outcome encoded = kogif({"encode", path("sample.png"), path("sample.gif")});
  ASSERT_EQ(encoded.status, 0) << "the plug-in's write path must produce a GIF\n"
                               << describe(encoded);
  Outcome decoded = kogif({"decode", path("sample.gif"), path("decoded.png")});
  ASSERT_EQ(decoded.status, 0) << describe(decoded);

  PngPicture original = readPngFile(path("sample.png"));
  PngPicture back = readPngFile(path("decoded.png"));
  ASSERT_TRUE(original.ok && back.ok);
  EXPECT_EQ(back.width, 160);
  EXPECT_EQ(back.height, 120);
  ASSERT_EQ(back.channels, 4);
  std::vector<Rgba> before = asRgba(original.bytes, 4);
  std::vector<Rgba> after = asRgba(back.bytes, 4);
  ASSERT_EQ(before.size(), after.size());
  int wrongAlpha = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    wrongAlpha += after[i].a != (before[i].a < 128 ? 0 : 255);
  }
  EXPECT_EQ(wrongAlpha, 0) << "transparency must follow the 0.502 threshold, top row first";
  EXPECT_EQ(files(), (std::set<std::string>{"sample.png", "sample.gif", "decoded.png"}));
}

}  // namespace
}  // namespace kogif_test
