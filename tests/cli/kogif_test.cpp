// Runs the kogif executable as a user would and checks its exit statuses, messages and files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corpus.h"
#include "gif_builder.h"
#include "giflib_view.h"
#include "pam.h"
#include "sanitizers.h"

// Each test starts the built kogif binary as a separate process in its own temporary folder, then
// judges it by exit status, captured text and the files left behind. Helpers build GIF and PNG
// inputs byte by byte or through libpng, and read results back with libpng, a PAM reader or
// giflib, so the program is not checked only against itself. The fixture's `kogif` method adds the
// plug-in path and a cleaned environment and hands over to `runProgram`, which spawns, waits and
// collects. Expected and actual pictures meet as vectors of `Rgba`, top row first. Exit status 0
// means success, 1 a failure on a file or the plug-in, 2 a wrong command line or refused setting.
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
  // The header, screen descriptor and colour table take 6 + 7 + 12 = 25 bytes, so the opaque
  // variant's image descriptor starts at offset 25. A test of the --max-pixels message expects
  // exactly that offset, so inserting bytes here changes that test too.
  std::vector<unsigned char> gif = {
      'G',  'I',  'F',  '8',  '9',  'a',         // header
      0x02, 0x00, 0x02, 0x00, 0x81, 0x00, 0x00,  // screen 2x2, global table of 2^(1+1)
      0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,        // black, white
      0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF,        // red, blue
  };
  // A graphic control extension applies to the image that follows it, so it has to go in before
  // the image descriptor. It takes 8 bytes, which moves the descriptor from offset 25 to 33.
  if (transparent) {
    // Graphic control extension: transparent flag set, delay 0, transparent index 3 (blue).
    gif.insert(gif.end(), {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x03, 0x00});
  }
  // The descriptor gives position 0,0 and size 2x2 as little-endian 16-bit numbers, and its last
  // byte 0 means no local colour table and no interlacing. The data line is the minimum code size
  // 2, a sub-block length of 3, the three bytes, and the 0 that ends the sub-blocks.
  gif.insert(gif.end(), {
                            0x2C, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00,  // image
                            0x02, 0x03, 0x44, 0x34, 0x05, 0x00,  // LZW data, one sub-block
                            0x3B,                                // trailer
                        });
  return gif;
}

// One pixel in the form that every comparison uses, whatever the source file stored. Equality
// covers alpha too, so two pixels that are both transparent but differ in colour are unequal;
// tests that do not care about the hidden colour blank it first.
struct Rgba {
  unsigned char r, g, b, a;
  bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// googletest finds this operator when it prints a failed comparison. The `int` casts matter
// because a stream writes an unsigned char as a character, which would make the values unreadable.
std::ostream& operator<<(std::ostream& os, const Rgba& p) {
  return os << "(" << int(p.r) << "," << int(p.g) << "," << int(p.b) << "," << int(p.a) << ")";
}

// What twoByTwoGif decodes to, top row first. 0 and 255 are fixed points of the read's gamma
// curve, so the table colours come back unchanged.
std::vector<Rgba> twoByTwoPixels(bool transparent) {
  // The transparent pixel keeps its blue: decode is expected to give (0,0,255,0), not black. The
  // cast is needed because a brace initializer refuses to narrow the `int` of the conditional
  // expression.
  return {{0, 0, 0, 255},
          {255, 255, 255, 255},
          {255, 0, 0, 255},
          {0, 0, 255, static_cast<unsigned char>(transparent ? 0 : 255)}};
}

// ---------------------------------------------------------------------------------------------
// PNG files, through libpng's simplified interface
// ---------------------------------------------------------------------------------------------

struct PngPicture {
  // Stays false until the pixels have been read completely, so a caller must check it before
  // trusting the other fields; after a failed finish the sizes are already filled in.
  bool ok = false;
  int width = 0;
  int height = 0;
  int channels = 0;                  // as stored in the file: 1 to 4
  std::vector<unsigned char> bytes;  // stored channels, 8 bits, top row first
};

// The samples as stored, without the gamma conversion libpng's simplified read would apply to
// a file with a gAMA chunk; palettes and tRNS expanded, 16-bit samples scaled to 8.
bool readPngRows(std::FILE* file, PngPicture* picture) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  bool ok = info != nullptr && setjmp(png_jmpbuf(png)) == 0;
  if (ok) {
    png_init_io(png, file);
    png_read_png(png, info, PNG_TRANSFORM_EXPAND | PNG_TRANSFORM_SCALE_16, nullptr);
    picture->width = static_cast<int>(png_get_image_width(png, info));
    picture->height = static_cast<int>(png_get_image_height(png, info));
    picture->channels = png_get_channels(png, info);
    std::size_t rowBytes = png_get_rowbytes(png, info);
    png_bytepp rows = png_get_rows(png, info);
    for (int y = 0; y < picture->height; ++y) {
      picture->bytes.insert(picture->bytes.end(), rows[y], rows[y] + rowBytes);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

PngPicture readPngFile(const std::string& path) {
  PngPicture picture;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return picture;
  picture.ok = readPngRows(file, &picture);
  std::fclose(file);
  return picture;
}

// Pixels of a picture as RGBA: grey spread over red, green and blue, alpha 255 when absent.
std::vector<Rgba> asRgba(const std::vector<unsigned char>& bytes, int channels) {
  // `channels` must be 1 to 4: it is both the step of the loop and the choice of layout. The loop
  // condition asks for a whole pixel, so left-over bytes at the end are dropped instead of being
  // read past the vector.
  std::vector<Rgba> pixels;
  for (std::size_t i = 0; i + static_cast<std::size_t>(channels) <= bytes.size();
       i += static_cast<std::size_t>(channels)) {
    const unsigned char* p = &bytes[i];
    // Even channel counts end in alpha and counts up to 2 begin with grey. With 2 channels the
    // bytes 128, 0 become (128,128,128,0); with 3 channels 10, 20, 30 become (10,20,30,255).
    bool grey = channels <= 2;
    bool alpha = channels == 2 || channels == 4;
    unsigned char a = alpha ? p[channels - 1] : 255;
    pixels.push_back(grey ? Rgba{p[0], p[0], p[0], a} : Rgba{p[0], p[1], p[2], a});
  }
  return pixels;
}

// `pixels` is untyped because `format` decides what it points to: 8-bit samples, palette indices
// when the format has a colour map, or native 16-bit samples for a linear format. `colormap` is
// looked at only for the indexed formats and then holds `colormapEntries` colours in the same
// channel order.
bool writePngFile(const std::string& path, png_uint_32 format, int width, int height,
                  const void* pixels, const void* colormap = nullptr, int colormapEntries = 0) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  image.colormap_entries = static_cast<png_uint_32>(colormapEntries);
  // The third argument 0 keeps linear input at 16 bits in the file instead of reducing it to 8,
  // which the 16-bit test depends on. The 0 after `pixels` means packed rows, top row first.
  return png_image_write_to_file(&image, path.c_str(), 0, pixels, 0, colormap) != 0;
}

// ---------------------------------------------------------------------------------------------
// Running the executable
// ---------------------------------------------------------------------------------------------

struct Outcome {
  // A process killed by a signal also leaves -1 here, so a crash fails every test that expects 0,
  // 1 or 2 and cannot pass for an ordinary error exit.
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// The result of `readFile` is not looked at, so this call alone does not report a file that cannot
// be read. A test for which that matters checks the text itself, as the man page test does with
// `empty()`. The string may hold zero bytes, so it also serves to compare binary files.
std::string fileText(const std::string& path) {
  std::vector<unsigned char> bytes;
  readFile(path, &bytes);
  return std::string(bytes.begin(), bytes.end());
}

// Environment of this process with the given variables removed, then `extra` added.
std::vector<std::string> environmentWith(const std::vector<std::string>& removed,
                                         const std::vector<std::string>& extra) {
  // Extra entries are appended without looking for an inherited entry of the same name. A variable
  // that is set through `extra` should therefore also be listed in `removed`, or the child gets it
  // twice.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool drop = false;
    // The "=" belongs to the comparison so that only the exact name is dropped: removing
    // VADU_PLUGIN_PATH leaves a variable such as VADU_PLUGIN_PATH_OLD alone.
    for (const std::string& name : removed) drop = drop || entry.rfind(name + "=", 0) == 0;
    if (!drop) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Builds the null-terminated pointer array that a spawn call expects. The pointers lead into the
// strings' own buffers, so the vector must outlive the result and must not grow or change in the
// meantime; taking it by non-const reference keeps temporaries out.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Standard input comes from the file named, or from the descriptor when it is not -1.
Outcome runProgram(std::vector<std::string> args, std::vector<std::string> env,
                   const std::string& scratch, const std::string& input = "/dev/null",
                   const std::string& program = KOGIF_EXE, int inputDescriptor = -1) {
  Outcome run;
  std::string outPath = scratch + "/.stdout";
  std::string errPath = scratch + "/.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inputDescriptor >= 0) {
    posix_spawn_file_actions_adddup2(&actions, inputDescriptor, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  args.insert(args.begin(), program);
  std::vector<char*> argv = pointersTo(args);
  std::vector<char*> envp = pointersTo(env);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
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
    // `mkdtemp` creates the folder and replaces the six X characters in the string itself, so
    // `dir` can only be set afterwards. A fatal failure in `SetUp` keeps the test body from
    // running without a folder.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string& name) const { return dir + "/" + name; }

  // kogif with the plug-in of this build and a clean search path; standard input from a file.
  Outcome kogif(std::vector<std::string> args, const std::vector<std::string>& env = {},
                const std::string& input = "/dev/null") const {
    args.insert(args.begin(), {"--plugin", KOGIF_PLUGIN_PATH});
    return runProgram(args, environmentWith({"VADU_PLUGIN_PATH", "VADU_ALLOC_LIMIT"}, env), dir,
                      input);
  }
  // kogif reading standard input from an open file of the test's, which shares its offset.
  Outcome kogifReading(int descriptor, std::vector<std::string> args) const {
    args.insert(args.begin(), {"--plugin", KOGIF_PLUGIN_PATH});
    return runProgram(args, environmentWith({"VADU_PLUGIN_PATH", "VADU_ALLOC_LIMIT"}, {}), dir, "",
                      KOGIF_EXE, descriptor);
  }
  Outcome kogifWithEnvironment(std::vector<std::string> args,
                               const std::vector<std::string>& env) const {
    return runProgram(args, env, dir);
  }

  // Names in the scratch folder; a failed command must add none, temporary files included.
  std::set<std::string> files() const {
    // A set makes the comparison independent of the order in which the directory lists its
    // entries. Names starting with a dot are included, so a hidden temporary file is noticed as
    // well.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  std::string writeGif(const std::string& name, bool transparent) const {
    std::string file = path(name);
    // This is EXPECT and not ASSERT because the fatal macros can only be used in functions that
    // return nothing. The path is returned even after a failed write.
    EXPECT_TRUE(writeFile(file, twoByTwoGif(transparent)));
    return file;
  }

  // A 2x2 RGBA PNG with one transparent pixel.
  std::string writeSmallPng(const std::string& name) const {
    // Red, green, blue, then a pixel with all four components 0. The three opaque colours and the
    // transparent pixel fit easily in a GIF palette.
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
      {"decode", "a.gif", "b.png", "--json"},
      {"decode", "a.gif", "b.png", "--max-pixels", "0"},
      {"decode", "a.gif", "b.png", "--max-pixels=1e6"},
      {"decode", "a.gif", "b.png", "--max-pixels", "-5"},
      {"encode", "a.png", "b.gif", "--allow-short-data"},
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

// Output names decide the format; any other ending is a usage error naming the accepted ones.
TEST_F(KogifTest, OutputFormatsGoByNameAndOthersAreUsageErrors) {
  std::string gif = writeGif("in.gif", false);
  std::string png = writeSmallPng("in.png");
  struct Case {
    std::vector<std::string> args;
    std::string accepted;  // empty when the name is accepted
  };
  // The output is the last argument in each row, which the trace, the existence checks and the
  // error check below rely on. The accepted rows mix upper and lower case to show that the ending
  // is compared without regard to case.
  const std::vector<Case> cases = {
      {{"decode", gif, path("out.jpg")}, ".png or .pam"},
      {{"decode", gif, path("out")}, ".png or .pam"},
      {{"decode", gif, path("out.gif")}, ".png or .pam"},
      {{"encode", png, path("out.png")}, ".gif"},
      {{"sample", path("out.pam")}, ".png"},
      {{"decode", gif, path("UPPER.PNG")}, ""},
      {{"decode", gif, path("upper.Pam")}, ""},
      {{"encode", png, path("out.GIF")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Outcome run = kogif(c.args);
    if (c.accepted.empty()) {
      EXPECT_EQ(run.status, 0) << describe(run);
      // An accepted name must really produce a file; a rejected one must leave none, although its
      // input is valid and could have been processed.
      EXPECT_TRUE(fs::exists(c.args.back()));
      continue;
    }
    EXPECT_EQ(run.status, 2) << describe(run);
    EXPECT_NE(run.err.find(c.accepted), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(c.args.back()));
  }
}

TEST_F(KogifTest, HelpNamesEveryCommandAndOptionAndVersionPrintsOne) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    Outcome run = kogif({flag});
    EXPECT_EQ(run.status, 0) << describe(run);
    // These are literal pieces of the help text. One of them spans a line break with its
    // indentation, so rewrapping that paragraph of the help makes this test fail.
    for (const char* word : {"decode",
                             "info",
                             "encode",
                             "sample",
                             "--colors",
                             "--dither",
                             "--interlace",
                             "--gif87",
                             "--threshold",
                             "--plugin",
                             "-q, --quiet",
                             "-v, --verbose",
                             "-V, --version",
                             "--json",
                             "--max-pixels",
                             "VADU_PLUGIN_PATH",
                             ".pam",
                             "'-'",
                             "gamma",
                             "exponent 1.5",
                             "opaque image is written\n                         as GIF87a",
                             "symbolic link is followed",
                             "SIGHUP",
                             "128 + N",
                             "Exit status"}) {
      EXPECT_NE(run.out.find(word), std::string::npos) << word;
    }
    // The usage lines are the forms that a command given the wrong number of files is told.
    EXPECT_EQ(run.out.rfind("Usage: kogif [options] decode ", 0), 0u) << run.out;
    // A command without files is a usage error whose message repeats that command's usage line.
    // The loop takes the line from the message and looks for it in the help, so the two texts
    // cannot drift apart.
    for (const char* command : {"decode", "info", "encode", "sample"}) {
      Outcome wrong = kogif({command});
      const std::string told = "kogif: usage: kogif ";
      // ASSERT is needed here: the `substr` below starts after these 20 characters and would throw
      // on a shorter message.
      ASSERT_EQ(wrong.err.rfind(told, 0), 0u) << wrong.err;
      // Takes what lies between the prefix and the first line break, that is, the command with its
      // arguments.
      std::string form = wrong.err.substr(told.size(), wrong.err.find('\n') - told.size());
      // The leading space lets this match both the first line after "Usage:" and the indented
      // lines below it. The closing line break demands the whole line, so a form that is only the
      // beginning of a longer one does not pass.
      EXPECT_NE(run.out.find(" kogif [options] " + form + "\n"), std::string::npos) << form;
    }
  }
  for (const char* flag : {"--version", "-V"}) {
    Outcome version = kogif({flag});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("kogif ") + KOGIF_VERSION_TEXT + "\n");
  }
}

// The man page tells of every option that --help lists, with the same exit statuses.
TEST_F(KogifTest, ManPageNamesWhatTheHelpNames) {
  Outcome help = kogif({"--help"});
  ASSERT_EQ(help.status, 0) << describe(help);
  const std::string man = fileText(KOGIF_MAN_PAGE);
  ASSERT_FALSE(man.empty()) << KOGIF_MAN_PAGE;
  const std::regex option("(^|[ ,])(--?[A-Za-z][a-z0-9-]*)");
  int options = 0;
  for (std::sregex_iterator it(help.out.begin(), help.out.end(), option), end; it != end; ++it) {
    std::string roff = std::regex_replace((*it)[2].str(), std::regex("-"), "\\-");
    EXPECT_NE(man.find(roff), std::string::npos) << (*it)[2];
    ++options;
  }
  EXPECT_GT(options, 10);
  for (const char* words :
       {"128 + N", "141", "VADU_PLUGIN_PATH", "SIGHUP", "exponent 1.5", "2,970 pixels per byte"}) {
    EXPECT_NE(help.out.find(words), std::string::npos) << words;
    EXPECT_NE(man.find(words), std::string::npos) << words;
  }
}

// ---------------------------------------------------------------------------------------------
// Inputs that cannot be read, outputs that cannot be written
// ---------------------------------------------------------------------------------------------

TEST_F(KogifTest, MissingInputExitsWithOneAndLeavesNoOutput) {
  // The input is the second word of each row, and the message check below reads it from there. The
  // outputs are in a writable folder, so the missing input is the only thing that can go wrong.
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
  // One input has a wrong letter in its signature, the other starts like a PNG and then breaks off
  // into other bytes. The two old outputs hold plain text, so any rewriting of them would show.
  ASSERT_TRUE(writeFile(path("not.gif"), {'G', 'I', 'X', '8', '9', 'a', 0, 0}));
  ASSERT_TRUE(writeFile(path("not.png"), {0x89, 'P', 'N', 'G', 1, 2, 3}));
  ASSERT_TRUE(writeFile(path("old.png"), {'o', 'l', 'd'}));
  ASSERT_TRUE(writeFile(path("old.gif"), {'o', 'l', 'd'}));
  // Taken after all files are in place; comparing against it later reveals a leftover temporary
  // file as well as a vanished one.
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
    // The earlier output must survive with its contents, not just its name: opening the target for
    // writing before the input has proved readable would already have emptied it.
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
    // Here the message must name the output, since the inputs are good. The folder must not be
    // created on the way either.
    EXPECT_NE(run.err.find("kogif: " + args.back() + ": "), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(path("none")));
  }
}

// A GIF that declares one image of the given size and holds no pixel data for it beyond a
// clear code and an end code: the read fills it with index 0, after allocating it whole.
std::vector<unsigned char> declaredSizeGif(int width, int height) {
  // GIF stores sizes as 16-bit little-endian numbers: 18918 is 0x49E6 and becomes E6 49. Width and
  // height must lie between 0 and 65535, because higher bits are cut off.
  auto lo = [](int v) { return static_cast<unsigned char>(v & 0xFF); };
  auto hi = [](int v) { return static_cast<unsigned char>(v >> 8); };
  // The flag byte 0x80 announces a global table of two colours, black and white, so the image
  // descriptor starts at 13 + 6 = 19, the offset that the --max-pixels message is expected to
  // give. In the data, 0x2C is not a descriptor but two 3-bit codes, lowest bits first: 100 is 4,
  // clear, and 101 is 5, end.
  return {'G',        'I',  'F',  '8',  '9',  'a',  lo(width), hi(width), lo(height),
          hi(height), 0x80, 0x00, 0x00, 0,    0,    0,         255,       255,
          255,        0x2C, 0,    0,    0,    0,    lo(width), hi(width), lo(height),
          hi(height), 0x00, 0x02, 0x01, 0x2C, 0x00, 0x3B};
}

// Every failure is one line, "kogif: FILE: cause", naming the file at fault and folding in the
// plug-in's code; --quiet leaves the exit status alone.
TEST_F(KogifTest, EveryFailureIsOneLineNamingTheFileAndTheCause) {
  ASSERT_TRUE(writeFile(path("text.gif"), {'h', 'e', 'l', 'l', 'o', '!', '!', '!'}));
  ASSERT_TRUE(writeFile(path("empty.gif"), {}));
  ASSERT_TRUE(writeFile(path("bomb.gif"), declaredSizeGif(18918, 18918)));
  ASSERT_TRUE(writeFile(path("big.gif"), declaredSizeGif(1000, 1000)));
  // The bomb as the second image, after one with LZW code size 12, where giflib stops.
  std::vector<unsigned char> hidden = declaredSizeGif(18918, 18918);
  hidden.insert(hidden.begin() + 19, {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0x00, 12, 0x01, 0x00, 0x00});
  ASSERT_TRUE(writeFile(path("hidden.gif"), hidden));
  std::string noImage = std::string(KOGIF_TEST_DATA_DIR) + "/conformance/pygif/no-data.gif";
  std::string noTable =
      std::string(KOGIF_TEST_DATA_DIR) + "/conformance/wuffs/artificial-gif__empty-palette.gif";
  std::string gif = writeGif("small.gif", false);
  std::string png = writeSmallPng("small.png");
  const std::vector<unsigned char> black(1000 * 1000);
  ASSERT_TRUE(writePngFile(path("big.png"), PNG_FORMAT_GRAY, 1000, 1000, black.data()));
  const std::string gifHeld = std::to_string(fs::file_size(gif));
  fs::create_directory(path("folder.gif"));
  const std::string folder = path("folder.gif");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string line;  // all of standard error
    int status = 1;
  };
  const std::vector<Case> cases = {
      {"not_a_gif",
       {"decode", path("text.gif"), path("o.png")},
       {},
       "kogif: " + path("text.gif") + ": not a GIF file (TXTIO_BAD_FILE_TYPE)\n"},
      {"empty",
       {"info", path("empty.gif")},
       {},
       "kogif: " + path("empty.gif") + ": the file is empty\n"},
      {"no_image",
       {"decode", noImage, path("o.pam")},
       {},
       "kogif: " + noImage + ": the file holds no image\n"},
      {"no_colour_table",
       {"decode", noTable, path("o.png")},
       {},
       "kogif: " + noTable +
           ": image 2, at offset 39, has no colour table: neither a local one nor a global one "
           "(TXTIO_READ_ERR)\n"},
      {"no_colour_table_frame",
       {"decode", "--frame", "2", noTable, path("o.png")},
       {},
       "kogif: " + noTable +
           ": image 2, at offset 39, has no colour table: neither a local one nor a global one "
           "(TXTIO_READ_ERR)\n"},
      {"folder_decode",
       {"decode", folder, path("o.png")},
       {},
       "kogif: " + folder + ": is a directory\n"},
      {"folder_info", {"info", folder}, {}, "kogif: " + folder + ": is a directory\n"},
      {"folder_encode",
       {"encode", folder, path("o.gif")},
       {},
       "kogif: " + folder + ": is a directory\n"},
      {"gif_above_max_pixels",
       {"decode", path("bomb.gif"), path("o.png")},
       {},
       "kogif: " + path("bomb.gif") +
           ": an image of 18918x18918, 357890724 pixels, at offset 19 is above --max-pixels "
           "268435456\n"},
      {"gif_above_max_pixels_past_giflib",
       {"info", path("hidden.gif")},
       {},
       "kogif: " + path("hidden.gif") +
           ": an image of 18918x18918, 357890724 pixels, at offset 33 is above --max-pixels "
           "268435456\n"},
      {"gif_above_option",
       {"decode", gif, path("o.png"), "--max-pixels", "3"},
       {},
       "kogif: " + gif + ": an image of 2x2, 4 pixels, at offset 25 is above --max-pixels 3\n"},
      {"png_above_option",
       {"encode", png, path("o.gif"), "--max-pixels=3"},
       {},
       "kogif: " + png + ": the image is 2x2, 4 pixels, above --max-pixels 3\n"},
      {"png_side_above_option",
       {"encode", png, path("o.gif"), "--max-pixels", "1"},
       {},
       "kogif: " + png + ": Image width exceeds user limit in IHDR, --max-pixels 1\n"},
      {"gif_data_cannot_fill_the_image",
       {"info", path("big.gif")},
       {},
       "kogif: " + path("big.gif") +
           ": an image of 1000x1000, 1000000 pixels, at offset 19 has 1 byte of image data, "
           "enough for at most 6 pixels; --allow-short-data reads it anyway\n"},
      {"allocator_limit",
       {"decode", path("big.gif"), path("o.png"), "--allow-short-data"},
       {"VADU_ALLOC_LIMIT=100000"},
       "kogif: " + path("big.gif") +
           ": not enough memory: a request for 3000000 bytes (2.9 MiB) is above the allocator's "
           "limit of 100000 bytes (0.1 MiB); VADU_ALLOC_LIMIT sets the limit\n"},
      {"allocator_limit_holding_the_file",
       {"decode", gif, path("o.png")},
       {"VADU_ALLOC_LIMIT=10"},
       "kogif: " + gif + ": not enough memory: a request for " + gifHeld +
           " bytes (0.0 MiB) is above the allocator's limit of 10 bytes (0.0 MiB); "
           "VADU_ALLOC_LIMIT sets the limit\n"},
      {"allocator_limit_png",
       {"encode", path("big.png"), path("o.gif")},
       {"VADU_ALLOC_LIMIT=100K"},
       "kogif: " + path("big.png") +
           ": not enough memory: a request for 1000000 bytes (1.0 MiB) is above the allocator's "
           "limit of 102400 bytes (0.1 MiB); VADU_ALLOC_LIMIT sets the limit\n"},
      {"write_error",
       {"encode", png, "/dev/full"},
       {},
       "kogif: /dev/full: cannot write the file (TXTIO_WRITE_ERR)\n"},
      {"refused_setting",
       {"encode", png, path("o.gif"), "--colors", "1"},
       {},
       "kogif: --colors 1: out of range: the plug-in takes a whole number of colours from 2 to 256 "
       "(Unknown Property Value for Color Depth Property.)\n",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = kogif(c.args, c.env);
    EXPECT_EQ(run.status, c.status) << describe(run);
    EXPECT_EQ(run.err, c.line);
    EXPECT_FALSE(fs::exists(path("o.png")) || fs::exists(path("o.gif")) ||
                 fs::exists(path("o.pam")));

    std::vector<std::string> quiet = c.args;
    quiet.push_back("--quiet");
    Outcome silent = kogif(quiet, c.env);
    EXPECT_EQ(silent.status, c.status) << describe(silent);
    EXPECT_EQ(silent.err, "");
    EXPECT_EQ(silent.out, "");
  }

  // A loader the allocator refuses; its size is the plug-in's own.
  Outcome noLoader = kogif({"info", gif}, {"VADU_ALLOC_LIMIT=10"});
  EXPECT_EQ(noLoader.status, 1) << describe(noLoader);
  EXPECT_EQ(
      noLoader.err.rfind("kogif: " + std::string(KOGIF_PLUGIN_PATH) +
                             ": the plug-in made no loader: not enough memory: a request for ",
                         0),
      0u)
      << noLoader.err;
  EXPECT_NE(noLoader.err.find(" is above the allocator's limit of 10 bytes (0.0 MiB); "
                              "VADU_ALLOC_LIMIT sets the limit\n"),
            std::string::npos)
      << noLoader.err;
}

// A conversion the allocator refuses, after the input is read, is told as a read is: the size
// of the request and the limit, rather than only the plug-in's or libpng's failure.
TEST_F(KogifTest, ConversionRefusedByTheAllocatorNamesTheRequestAndTheLimit) {
  const std::vector<unsigned char> grey(1000 * 1000, 90);
  ASSERT_TRUE(writePngFile(path("big.png"), PNG_FORMAT_GRAY, 1000, 1000, grey.data()));
  struct Case {
    std::vector<std::string> args;
    std::string limit;
    std::string limitText;
  };
  const std::vector<Case> cases = {
      {{"encode", path("big.png"), path("o.gif")}, "3M", "3145728 bytes (3.0 MiB)"},
      {{"encode", path("big.png"), "-"}, "3M", "3145728 bytes (3.0 MiB)"},
      {{"sample", path("o.png")}, "20K", "20480 bytes (0.0 MiB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " to " + c.args.back());
    Outcome run = kogif(c.args, {"VADU_ALLOC_LIMIT=" + c.limit});
    EXPECT_EQ(run.status, 1) << describe(run);
    const std::string output = c.args.back() == "-" ? "standard output" : c.args.back();
    EXPECT_EQ(run.err.rfind("kogif: " + output + ": not enough memory: a request for ", 0), 0u)
        << run.err;
    EXPECT_NE(run.err.find(" is above the allocator's limit of " + c.limitText +
                           "; VADU_ALLOC_LIMIT sets the limit\n"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(path("o.gif")) || fs::exists(path("o.png")));
  }
}

// A request the allocator passes on but the system refuses, under a small address space: the
// message names the size and the limit it was within.
TEST_F(KogifTest, RefusalWithinTheLimitNamesTheSizeAndTheLimit) {
  if (kogif_test::kAddressSanitizer || kogif_test::kThreadSanitizer) {
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit a small address space";
  }
  ASSERT_TRUE(writeFile(path("big.gif"), declaredSizeGif(8000, 8000)));
  std::string command = "ulimit -v 150000 && exec '" + std::string(KOGIF_EXE) + "' --plugin '" +
                        KOGIF_PLUGIN_PATH + "' decode --allow-short-data '" + path("big.gif") +
                        "' '" + path("o.png") + "'";
  Outcome run = runProgram({"-c", command}, environmentWith({"VADU_ALLOC_LIMIT"}, {}), dir,
                           "/dev/null", "/bin/sh");
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.err, "kogif: " + path("big.gif") +
                         ": not enough memory: the system refused 192000000 bytes (183.1 MiB), "
                         "within the allocator's limit of 1073741824 bytes (1024.0 MiB)\n");
}

// ---------------------------------------------------------------------------------------------
// Finding the plug-in
// ---------------------------------------------------------------------------------------------

TEST_F(KogifTest, FindsThePluginByFolderSearchPathAndExecutableFolder) {
  std::string gif = writeGif("in.gif", false);
  std::string pluginDir = fs::path(KOGIF_PLUGIN_PATH).parent_path().string();
  // Printed only when the read itself succeeded, so finding this line proves that the plug-in was
  // loaded and used, not just located. The fixture is opaque, hence 3 components.
  const std::string expected = "  read: 2x2, 3 components\n";

  Outcome byFolder = kogif({"--plugin", pluginDir, "info", gif});
  EXPECT_EQ(byFolder.status, 0) << describe(byFolder);
  EXPECT_NE(byFolder.out.find(expected), std::string::npos) << byFolder.out;

  // Folders without the plug-in are passed over.
  Outcome bySearch = kogifWithEnvironment(
      {"--verbose", "info", gif},
      environmentWith({"VADU_PLUGIN_PATH"}, {"VADU_PLUGIN_PATH=" + dir + "::" + pluginDir}));
  // The search path holds the scratch folder, an empty entry between the two colons, and the right
  // folder last. Neither of the first two may end the search.
  EXPECT_EQ(bySearch.status, 0) << describe(bySearch);
  EXPECT_NE(bySearch.out.find(expected), std::string::npos) << bySearch.out;
  // The verbose line names the file that was really loaded, which tells a hit on the search path
  // from one beside the executable.
  EXPECT_NE(bySearch.err.find("kogif: plug-in " + pluginDir + "/libdivo_vad2_0A.so"),
            std::string::npos)
      << bySearch.err;

  // In the build tree the plug-in lies beside the executable.
  Outcome beside = kogifWithEnvironment({"info", gif}, environmentWith({"VADU_PLUGIN_PATH"}, {}));
  EXPECT_EQ(beside.status, 0) << describe(beside);
  EXPECT_NE(beside.out.find(expected), std::string::npos) << beside.out;
}

TEST_F(KogifTest, APluginThatCannotBeLoadedExitsWithOne) {
  std::string gif = writeGif("in.gif", false);
  // The file has the plug-in's proper name, so it is its contents that make the loading fail.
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
    // The given plug-in is the only one on offer: `kogif` would put the working one in front, and
    // an inherited search path might lead to another.
    Outcome run = kogifWithEnvironment({"--plugin", c.plugin, "info", gif},
                                       environmentWith({"VADU_PLUGIN_PATH"}, {}));
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(run.err.find("kogif: " + c.plugin + ": " + c.reason), std::string::npos) << run.err;
    // Nothing may be printed about the GIF when no plug-in could read it.
    EXPECT_TRUE(run.out.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// decode and info
// ---------------------------------------------------------------------------------------------

TEST_F(KogifTest, HandMadeGifsReadAsIntendedByAnIndependentDecoder) {
  for (bool transparent : {false, true}) {
    SCOPED_TRACE(transparent ? "transparent" : "opaque");
    // Checks the fixture and not kogif: giflib must see the intended indices in the bytes written
    // by hand. If this test fails, the decode tests that use the same bytes prove nothing.
    GiflibView view = viewWithGiflib(twoByTwoGif(transparent));
    ASSERT_TRUE(view.ok) << view.error;
    EXPECT_EQ(view.indices, (std::vector<unsigned char>{0, 1, 2, 3}));
    EXPECT_EQ(view.transparentIndex, transparent ? 3 : -1);
  }
}

TEST_F(KogifTest, DecodeWritesTopRowFirstAsPngOrPam) {
  for (bool transparent : {false, true}) {
    SCOPED_TRACE(transparent ? "transparent" : "opaque");
    // The second round writes over the input and both outputs of the first, so decoding onto an
    // existing file is covered as well, and a stale picture would show as wrong pixels.
    std::string gif = writeGif("in.gif", transparent);
    const std::vector<Rgba> expected = twoByTwoPixels(transparent);
    int components = transparent ? 4 : 3;

    Outcome toPng = kogif({"decode", gif, path("out.png")});
    ASSERT_EQ(toPng.status, 0) << describe(toPng);
    PngPicture png = readPngFile(path("out.png"));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 2);
    EXPECT_EQ(png.height, 2);
    // Holds for an indexed file too, because the reader expands the palette before the channels
    // are counted.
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
    // PAM names its channel layout in the header; it has to agree with the depth compared above, 4
    // with alpha and 3 without.
    EXPECT_EQ(pam.tupltype, transparent ? "RGB_ALPHA" : "RGB");
    EXPECT_EQ(asRgba(pam.pixels, pam.depth), expected);

    // The exact set shows that neither conversion leaves a temporary file behind and that the
    // upper-case ending is kept as typed.
    EXPECT_EQ(files(), (std::set<std::string>{"in.gif", "out.png", "out.PAM"}));
  }
}

// `key` is the folder and file name below the conformance data, without the ending, for instance
// "pygif/comment".
std::string corpusFile(const std::string& key) {
  return std::string(KOGIF_TEST_DATA_DIR) + "/conformance/" + key + ".gif";
}

// info tells the structure without decoding: the animation's four images (their sizes,
// positions, offsets, transparency and delays), its loop count, the trailer, and the read's
// result; --json gives the same for several files at once.
TEST_F(KogifTest, InfoReportsTheStructureAsTextAndJson) {
  const std::string animation = corpusFile("wuffs/animated-red-blue");
  const std::string truncated = corpusFile("wuffs/hippopotamus.interlaced.truncated");
  const std::string zeroHeight = corpusFile("pygif/image-zero-height");
  const std::string comment = corpusFile("pygif/comment");

  Outcome text = kogif({"info", animation});
  ASSERT_EQ(text.status, 0) << describe(text);
  EXPECT_EQ(text.out,
            animation +
                ": GIF89a, screen 64x48, global colour table of 256, background index 0, 4 "
                "images, loop count 2\n"
                "  image 1: 64x48 at 0,0, offset 808, not interlaced, local colour table of 256, "
                "disposal 1 (keep), delay 10 cs\n"
                "  image 2: 37x9 at 15,31, offset 2134, not interlaced, no local colour table, "
                "disposal 1 (keep), transparent index 2, delay 20 cs\n"
                "  image 3: 49x40 at 15,0, offset 2195, not interlaced, no local colour table, "
                "disposal 1 (keep), transparent index 2, delay 30 cs\n"
                "  image 4: 49x40 at 15,0, offset 2550, not interlaced, no local colour table, "
                "disposal 1 (keep), transparent index 129, delay 40 cs\n"
                "  extension at offset 781: application \"NETSCAPE2.0\", loop count 2, 3 bytes of "
                "data\n"
                "  trailer: ends at offset 2913\n"
                "  read: 49x40, 4 components (transparent)\n");

  Outcome json = kogif({"info", "--json", animation, truncated, zeroHeight, comment,
                        corpusFile("pygif/max-codes"), path("absent.gif")});
  EXPECT_EQ(json.status, 1) << "one file is absent";
  EXPECT_EQ(json.err, "kogif: " + path("absent.gif") + ": No such file or directory\n");
  nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(doc.is_array()) << json.out;
  ASSERT_EQ(doc.size(), 6u) << "one entry for each input";
  EXPECT_EQ(doc[5],
            (nlohmann::json{{"file", path("absent.gif")},
                            {"gif", false},
                            {"read", {{"ok", false}, {"error", "No such file or directory"}}}}));

  const nlohmann::json& anim = doc[0];
  EXPECT_EQ(anim["file"], animation);
  EXPECT_EQ(anim["version"], "GIF89a");
  EXPECT_EQ(anim["screen"], (nlohmann::json{{"width", 64}, {"height", 48}}));
  EXPECT_EQ(anim["loopCount"], 2);
  EXPECT_EQ(anim["trailer"], true);
  EXPECT_EQ(anim["endsEarly"], false);
  ASSERT_EQ(anim["images"].size(), 4u);
  EXPECT_EQ(anim["images"][0]["transparentIndex"], nullptr);
  EXPECT_EQ(anim["images"][3]["offset"], 2550);
  EXPECT_EQ(anim["images"][3]["transparentIndex"], 129);
  EXPECT_EQ(anim["images"][3]["delayCentiseconds"], 40);
  EXPECT_EQ(anim["images"][3]["disposal"], 1);
  EXPECT_EQ(anim["backgroundIndex"], 0);
  EXPECT_EQ(anim["extensions"], (nlohmann::json::array({{{"offset", 781},
                                                         {"label", 255},
                                                         {"kind", "application"},
                                                         {"identifier", "NETSCAPE2.0"},
                                                         {"loopCount", 2},
                                                         {"bytes", 3}}})));
  EXPECT_EQ(
      anim["read"],
      (nlohmann::json{
          {"ok", true}, {"width", 49}, {"height", 40}, {"components", 4}, {"transparent", true}}));

  const nlohmann::json& cut = doc[1];
  EXPECT_EQ(cut["endsEarly"], true);
  EXPECT_EQ(cut["trailer"], false);
  EXPECT_EQ(cut["images"][0]["interlaced"], true);
  EXPECT_EQ(cut["read"]["ok"], true) << "the plug-in still reads a truncated file";

  const nlohmann::json& empty = doc[2];
  EXPECT_EQ(empty["images"][0]["height"], 0);
  EXPECT_EQ(empty["read"]["height"], 0);

  EXPECT_EQ(doc[3]["comments"].size(), 1u);
  EXPECT_FALSE(doc[3]["comments"][0].get<std::string>().empty());

  // giflib stops at an LZW code size this reader still decodes; the walk says where and why.
  const nlohmann::json& maxCodes = doc[4];
  ASSERT_TRUE(maxCodes["giflibStop"].is_object()) << maxCodes.dump();
  EXPECT_NE(maxCodes["giflibStop"]["reason"].get<std::string>().find("code size 11"),
            std::string::npos);
  EXPECT_EQ(maxCodes["read"]["ok"], true);

  Outcome failed = kogif({"info", "--json", corpusFile("pygif/no-data")});
  EXPECT_EQ(failed.status, 1);
  nlohmann::json none = nlohmann::json::parse(failed.out, nullptr, false);
  ASSERT_TRUE(none.is_array()) << failed.out;
  EXPECT_EQ(none[0]["read"], (nlohmann::json{{"ok", false}, {"error", "the file holds no image"}}));
}

// info names each extension by kind (ICC profiles and XMP data by their application names), the
// disposal method of an image with a graphic control, and on request every colour table entry.
TEST_F(KogifTest, InfoShowsExtensionsDisposalAndColourTables) {
  const std::vector<std::pair<std::string, std::string>> extensions = {
      {"pygif/icc-color-profile",
       "extension at offset 37: ICC profile \"ICCRGBG1012\", 16688 "
       "bytes of data\n"},
      {"pygif/xmp-data", "extension at offset 37: XMP data \"XMP DataXMP\", 584 bytes of data\n"},
      {"pygif/unknown-extension", "extension at offset 37: unknown label 0x2A, 10 bytes of data\n"},
      {"pygif/unknown-application-extension",
       "extension at offset 37: application \"UNKNOWN!XXX\", 10 bytes of data\n"},
      {"pygif/plain-text", "extension at offset 37: plain text, 17 bytes of data\n"},
      {"pygif/loop-infinite", ", loops forever, 3 bytes of data\n"},
      {"pygif/dispose-restore-previous", "disposal 3 (restore previous)"},
      {"pygif/dispose-restore-background", "disposal 2 (restore background)"},
  };
  for (const auto& [key, line] : extensions) {
    SCOPED_TRACE(key);
    Outcome run = kogif({"info", corpusFile(key)});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
  }

  Outcome tables = kogif({"info", "--color-tables", corpusFile("pygif/four-colors")});
  EXPECT_NE(tables.out.find("  global colour table:\n      0 #000000   1 #ffffff   2 #ff0000   3 "
                            "#00ff00   4 #0000ff   5 #00ffff   6 #ff00ff   7 #ffff00\n"),
            std::string::npos)
      << tables.out;
  Outcome local =
      kogif({"info", "--json", "--color-tables", corpusFile("pygif/local-color-table")});
  nlohmann::json doc = nlohmann::json::parse(local.out, nullptr, false);
  ASSERT_TRUE(doc.is_array()) << local.out;
  const nlohmann::json& image = doc[0]["images"][0];
  EXPECT_EQ(image["localColors"].size(), image["localColorTable"].get<std::size_t>());
  EXPECT_GT(image["localColors"].size(), 0u);
  Outcome plain = kogif({"info", corpusFile("pygif/four-colors")});
  EXPECT_EQ(plain.out.find("#000000"), std::string::npos) << "tables only on request";
}

// decode says which of several images it took and warns when the data ends early.
TEST_F(KogifTest, DecodeNotesTheImageTakenAndAnEarlyEnd) {
  struct Case {
    const char* name;
    std::string gif;
    std::string note;  // all of standard error
  };
  const std::vector<Case> cases = {
      {"animation", corpusFile("wuffs/animated-red-blue"),
       "kogif: " + corpusFile("wuffs/animated-red-blue") +
           ": 4 images; decoded the last, 49x40 at offset 2550, as the plug-in reads it; "
           "--frame N gives frame N on the 64x48 screen\n"},
      {"truncated", corpusFile("wuffs/hippopotamus.interlaced.truncated"),
       "kogif: " + corpusFile("wuffs/hippopotamus.interlaced.truncated") +
           ": warning: the data ends early, at offset 1024; the image may be incomplete\n"},
      {"single", writeGif("one.gif", false), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = kogif({"decode", c.gif, path("out.png")});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.err, c.note);
    Outcome quiet = kogif({"-q", "decode", c.gif, path("out.png")});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
  }
}

// The codes of the greatest expansion from minimum code size 2: root 1, then every code the
// entry it defines, one index longer each time; `count` codes give count * (count + 1) / 2
// indices, all 1. Widths as the decoder reads them: 3 bits, one more whenever the next free
// code reaches a power of two. The number of bits is left in *bits.
std::vector<Code> longestStrings(int count, int* bits) {
  std::vector<Code> codes = {Code(1)};
  int next = 6;
  int width = 3;
  *bits = width;
  for (int k = 2; k <= count; ++k) {
    codes.emplace_back(next);
    *bits += width;
    if (++next == 1 << width && width < 12) ++width;
  }
  return codes;
}

// The rule holds for the image a read decodes, the last: --max-pixels, and the bound of what
// its data can fill, exact where the data ends with a code; --allow-short-data lifts the bound.
TEST_F(KogifTest, TheDecodedImageIsRefusedWhenItsDataCannotFillIt) {
  int bits = 0;
  int count = 300;
  std::vector<Code> codes = longestStrings(count, &bits);
  while (bits % 8 != 0) codes = longestStrings(++count, &bits);
  const int filled = count * (count + 1) / 2;
  const std::vector<Rgb> colours = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 0, 255}};
  DataLayout noEndCode;
  noEndCode.endCode = false;
  auto gifOfWidth = [&](int width) {
    return GifBuilder()
        .header()
        .screen(width, 1, colours)
        .image(0, 0, width, 1)
        .codes(2, codes, noEndCode)
        .trailer()
        .bytes();
  };
  ASSERT_TRUE(writeFile(path("full.gif"), gifOfWidth(filled)));
  ASSERT_TRUE(writeFile(path("short.gif"), gifOfWidth(filled + 1)));
  const std::string dataBytes = std::to_string(bits / 8);

  Outcome full = kogif({"decode", path("full.gif"), path("full.pam")});
  ASSERT_EQ(full.status, 0) << describe(full);
  Pam pam;
  ASSERT_TRUE(readPam(path("full.pam"), &pam));
  EXPECT_EQ(pam.pixels, std::vector<unsigned char>(3 * static_cast<std::size_t>(filled), 255))
      << "every pixel is white, index 1";

  const std::string refusal = "kogif: " + path("short.gif") + ": an image of " +
                              std::to_string(filled + 1) + "x1, " + std::to_string(filled + 1) +
                              " pixels, at offset 25 has " + dataBytes +
                              " bytes of image data, enough for at most " + std::to_string(filled) +
                              " pixels; --allow-short-data reads it anyway\n";
  for (const char* command : {"decode", "info"}) {
    SCOPED_TRACE(command);
    const bool decode = std::string(command) == "decode";
    std::vector<std::string> args = {command, path("short.gif")};
    if (decode) args.push_back(path("short.pam"));
    Outcome refused = kogif(args);
    EXPECT_EQ(refused.status, 1) << describe(refused);
    EXPECT_EQ(refused.err, refusal);
    if (decode) {
      EXPECT_FALSE(fs::exists(path("short.pam")));
    }
    args.push_back("--allow-short-data");
    Outcome allowed = kogif(args);
    EXPECT_EQ(allowed.status, 0) << describe(allowed);
  }
  // A frame on the screen is read by the same rule.
  const std::string frameRefusal =
      "kogif: " + path("short.gif") + ": image 1 of " + refusal.substr(refusal.find(" of ") + 4);
  Outcome frame = kogif({"decode", "--frame", "1", path("short.gif"), path("frame.pam")});
  EXPECT_EQ(frame.status, 1) << describe(frame);
  EXPECT_EQ(frame.err, frameRefusal);
  EXPECT_EQ(
      kogif({"decode", "--frame", "1", path("short.gif"), path("frame.pam"), "--allow-short-data"})
          .status,
      0);
  ASSERT_TRUE(readPam(path("short.pam"), &pam));
  ASSERT_EQ(pam.pixels.size(), 3 * static_cast<std::size_t>(filled + 1));
  EXPECT_EQ(pam.pixels.back(), 0) << "the pixel the data does not reach is black, index 0";

  // --max-pixels and the bound look at the last image only, which is the one decoded.
  const Bytes small = GifBuilder().pixels({1, 2, 3, 0}, 2).bytes();
  const Bytes big = GifBuilder().pixels(Bytes(100 * 100, 1), 2).bytes();
  auto twoImages = [&](int firstSide, const Bytes& firstData, int lastSide, const Bytes& lastData) {
    return GifBuilder()
        .header()
        .screen(100, 100, colours)
        .image(0, 0, firstSide, firstSide)
        .raw(firstData)
        .image(0, 0, lastSide, lastSide)
        .raw(lastData)
        .trailer()
        .bytes();
  };
  ASSERT_TRUE(writeFile(path("big-first.gif"), twoImages(100, {2, 0}, 2, small)));
  ASSERT_TRUE(writeFile(path("big-last.gif"), twoImages(2, small, 100, big)));
  Outcome bigFirst = kogif({"info", path("big-first.gif"), "--max-pixels", "5000"});
  EXPECT_EQ(bigFirst.status, 0) << describe(bigFirst);
  EXPECT_NE(bigFirst.out.find("  read: 2x2, 3 components\n"), std::string::npos) << bigFirst.out;
  Outcome bigLast = kogif({"info", path("big-last.gif"), "--max-pixels", "5000"});
  EXPECT_EQ(bigLast.status, 1) << describe(bigLast);
  EXPECT_NE(bigLast.err.find(": an image of 100x100, 10000 pixels, at offset "), std::string::npos)
      << bigLast.err;
}

// ---------------------------------------------------------------------------------------------
// Colours and frames
// ---------------------------------------------------------------------------------------------

// The chunk types of a PNG file in order, and the value of its gAMA chunk (0 when it has none).
struct PngChunks {
  std::vector<std::string> types;
  unsigned gamma = 0;
};

PngChunks pngChunks(const std::string& path) {
  std::vector<unsigned char> bytes;
  PngChunks chunks;
  if (!readFile(path, &bytes)) return chunks;
  auto number = [&](std::size_t at) {
    return static_cast<unsigned>(bytes[at]) << 24 | static_cast<unsigned>(bytes[at + 1]) << 16 |
           static_cast<unsigned>(bytes[at + 2]) << 8 | bytes[at + 3];
  };
  for (std::size_t at = 8; at + 12 <= bytes.size(); at += 12 + number(at)) {
    std::string type(bytes.begin() + static_cast<long>(at) + 4,
                     bytes.begin() + static_cast<long>(at) + 8);
    chunks.types.push_back(type);
    if (type == "gAMA" && at + 12 <= bytes.size()) chunks.gamma = number(at + 8);
  }
  return chunks;
}

double meanSample(const Pam& pam) {
  double sum = 0;
  for (unsigned char v : pam.pixels) sum += v;
  return pam.pixels.empty() ? 0 : sum / static_cast<double>(pam.pixels.size());
}

// A decoded picture holds the read curve's output, which PNG states as gAMA 1.5 / 2.2 with no
// sRGB chunk; encode reads that tag, so a picture comes back from GIF -> PNG -> GIF as bright as
// it went. A picture of kogif's own is sRGB.
TEST_F(KogifTest, DecodedPngsAreTaggedWithTheReadCurve) {
  const std::string hat = corpusFile("wuffs/hat");
  const std::string animation = corpusFile("wuffs/animated-red-blue");
  ASSERT_EQ(kogif({"decode", hat, path("hat.png")}).status, 0);
  ASSERT_EQ(kogif({"decode", "--frame", "2", animation, path("frame.png")}).status, 0);
  ASSERT_EQ(kogif({"sample", path("sample.png")}).status, 0);
  for (const char* name : {"hat.png", "frame.png"}) {
    SCOPED_TRACE(name);
    PngChunks chunks = pngChunks(path(name));
    EXPECT_EQ(chunks.gamma, 68182u);
    EXPECT_EQ(std::count(chunks.types.begin(), chunks.types.end(), "sRGB"), 0);
  }
  PngChunks sample = pngChunks(path("sample.png"));
  EXPECT_EQ(sample.gamma, 45455u);
  EXPECT_EQ(std::count(sample.types.begin(), sample.types.end(), "sRGB"), 1);

  ASSERT_EQ(kogif({"encode", path("hat.png"), path("again.gif")}).status, 0);
  ASSERT_EQ(kogif({"decode", hat, path("first.pam")}).status, 0);
  ASSERT_EQ(kogif({"decode", path("again.gif"), path("second.pam")}).status, 0);
  Pam first;
  Pam second;
  ASSERT_TRUE(readPam(path("first.pam"), &first));
  ASSERT_TRUE(readPam(path("second.pam"), &second));
  EXPECT_GT(meanSample(first), 60.0) << "a picture with light in it";
  EXPECT_NEAR(meanSample(second), meanSample(first), 1.5);
}

// The expected frames of an animation: one RGBA picture of the frames one below the other, made
// once from the composed frames of viewers (tests/data/README.md).
struct FrameSheet {
  std::string key;
  std::vector<Rgba> pixels;
  int width = 0;
  int height = 0;
};

std::vector<FrameSheet> frameSheets() {
  const std::string folder = std::string(KOGIF_TEST_DATA_DIR) + "/frames/";
  std::vector<FrameSheet> sheets;
  std::istringstream cases(fileText(folder + "frames_cases.txt"));
  for (std::string line; std::getline(cases, line);) {
    if (line.empty() || line[0] == '#') continue;
    FrameSheet sheet;
    sheet.key = line.substr(0, line.find(' '));
    std::string file = sheet.key;
    file.replace(file.find('/'), 1, "__");
    PngPicture png = readPngFile(folder + file + ".png");
    EXPECT_TRUE(png.ok) << file;
    sheet.pixels = asRgba(png.bytes, png.channels);
    sheet.width = png.width;
    sheet.height = png.height;
    sheets.push_back(sheet);
  }
  return sheets;
}

// Transparent pixels match in alpha alone; the colours of the others within 1.
::testing::AssertionResult sameFrame(const std::vector<Rgba>& got, const Rgba* expected) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Rgba& a = got[i];
    const Rgba& b = expected[i];
    bool close = a.a == b.a && (a.a == 0 || (std::abs(a.r - b.r) <= 1 && std::abs(a.g - b.g) <= 1 &&
                                             std::abs(a.b - b.b) <= 1));
    if (!close) return ::testing::AssertionFailure() << "pixel " << i << ": " << a << " not " << b;
  }
  return ::testing::AssertionSuccess();
}

// Every frame of each animation is the screen as the viewers show it, through the read's curve:
// disposal methods 1 to 3, transparency, offsets, interlaced images. --frame N gives the same
// picture as the pattern's file N.
TEST_F(KogifTest, FramesAreComposedAsViewersShowThem) {
  std::vector<FrameSheet> sheets = frameSheets();
  ASSERT_GE(sheets.size(), 10u);
  for (const FrameSheet& sheet : sheets) {
    SCOPED_TRACE(sheet.key);
    fs::create_directory(path("frames"));
    Outcome run =
        kogif({"-q", "decode", "--frames", path("frames/f-%03d.png"), corpusFile(sheet.key)});
    ASSERT_EQ(run.status, 0) << describe(run);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(path("frames"))) {
      names.insert(entry.path().filename().string());
    }
    int count = static_cast<int>(names.size());
    ASSERT_GE(count, 1);
    ASSERT_EQ(sheet.height % count, 0) << count << " frames";
    int frameHeight = sheet.height / count;
    std::size_t framePixels = static_cast<std::size_t>(sheet.width * frameHeight);
    for (int n = 1; n <= count; ++n) {
      SCOPED_TRACE("frame " + std::to_string(n));
      char name[32];
      std::snprintf(name, sizeof name, "f-%03d.png", n);
      ASSERT_EQ(names.count(name), 1u);
      PngPicture frame = readPngFile(path("frames/") + name);
      ASSERT_TRUE(frame.ok);
      ASSERT_EQ(frame.width, sheet.width);
      ASSERT_EQ(frame.height, frameHeight);
      EXPECT_TRUE(sameFrame(asRgba(frame.bytes, frame.channels),
                            &sheet.pixels[static_cast<std::size_t>(n - 1) * framePixels]));
    }
    int middle = (count + 1) / 2;
    Outcome one = kogif({"-q", "decode", "--frame", std::to_string(middle), corpusFile(sheet.key),
                         path("one.png")});
    ASSERT_EQ(one.status, 0) << describe(one);
    char name[32];
    std::snprintf(name, sizeof name, "frames/f-%03d.png", middle);
    EXPECT_EQ(fileText(path("one.png")), fileText(path(name)));
    fs::remove_all(path("frames"));
  }
}

TEST_F(KogifTest, FrameOptionsNameWhatTheyAccept) {
  const std::string animation = corpusFile("wuffs/animated-red-blue");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // all of standard error
  };
  const std::vector<Case> cases = {
      {{"decode", "--frame", "5", animation, path("out.png")},
       2,
       "kogif: " + animation + ": there is no frame 5: the file has 4 frames (1 to 4)\n"},
      {{"decode", "--frame", "0", animation, path("out.png")},
       2,
       "kogif: option '--frame' needs a frame number from 1 up, not '0'\n"},
      {{"decode", "--frames", path("out.png"), animation},
       2,
       "kogif: option '--frames' needs a name with one number conversion such as %d or %03d, "
       "ending in .png or .pam, not '" +
           path("out.png") + "'\n"},
      {{"decode", "--frames", path("f-%d-%d.png"), animation}, 2, ""},
      {{"decode", "--frames", path("f-%s.png"), animation}, 2, ""},
      {{"decode", "--frames", path("f-%d.gif"), animation}, 2, ""},
      {{"decode", "--frames", path("f-%d.png"), animation, path("out.png")},
       2,
       "kogif: usage: kogif decode --frames PATTERN IN.gif|-\n"},
      {{"info", "--frame", "1", animation}, 2, "kogif: option '--frame' applies to decode only\n"},
      {{"decode", "--frame", "1", "--frames", path("f-%d.png"), animation},
       2,
       "kogif: options '--frame' and '--frames' exclude each other\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    Outcome run = kogif(c.args);
    EXPECT_EQ(run.status, c.status) << describe(run);
    if (!c.err.empty()) {
      EXPECT_EQ(run.err.substr(0, run.err.find("Try")), c.err);
    }
    EXPECT_TRUE(files().empty()) << "nothing written";
  }
  // A percent sign of the name is written %%; the numbers are the frames'.
  Outcome run = kogif({"-q", "decode", "--frames", path("%%-%d.pam"), animation});
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(files(), (std::set<std::string>{"%-1.pam", "%-2.pam", "%-3.pam", "%-4.pam"}));
}

// An input that goes on and on costs only its stream: a GIF is read up to its trailer, and an
// input that is no GIF or PNG only as far as its first bytes, however long it is. Standard
// input is a sparse file of 1 GiB with the picture, if any, at its start; its offset after the
// command tells how far kogif read (stdio reads ahead by a buffer at most).
TEST_F(KogifTest, InputIsReadNoFurtherThanItsStream) {
  const std::string hat = std::string(KOGIF_TEST_DATA_DIR) + "/conformance/wuffs/hat.gif";
  std::vector<unsigned char> hatBytes;
  ASSERT_TRUE(readFile(hat, &hatBytes));
  std::string png = writeSmallPng("small.png");
  std::vector<unsigned char> pngBytes;
  ASSERT_TRUE(readFile(png, &pngBytes));
  ASSERT_EQ(kogif({"decode", hat, path("hat.png")}).status, 0);
  ASSERT_EQ(kogif({"encode", png, path("small.gif")}).status, 0);
  constexpr off_t kLength = off_t{1} << 30;
  constexpr off_t kReadAhead = 64 * 1024;

  struct Case {
    const char* name;
    const std::vector<unsigned char>* start;  // null: zeros only
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string output;  // the file that the same command makes from the picture alone
  };
  const std::vector<Case> cases = {
      {"zeros_decode",
       nullptr,
       {"decode", "-", path("o.png")},
       1,
       "kogif: standard input: not a GIF file (TXTIO_BAD_FILE_TYPE)\n",
       ""},
      {"zeros_encode",
       nullptr,
       {"encode", "-", path("o.gif")},
       1,
       "kogif: standard input: Not a PNG file\n",
       ""},
      {"gif_then_zeros", &hatBytes, {"decode", "-", path("o.png")}, 0, "", path("hat.png")},
      {"png_then_zeros", &pngBytes, {"encode", "-", path("o.gif")}, 0, "", path("small.gif")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = path("endless");
    int descriptor = open(input.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(descriptor, 0);
    std::size_t picture = c.start != nullptr ? c.start->size() : 0;
    ASSERT_EQ(write(descriptor, c.start != nullptr ? c.start->data() : nullptr, picture),
              static_cast<ssize_t>(picture));
    ASSERT_EQ(ftruncate(descriptor, kLength), 0);
    ASSERT_EQ(lseek(descriptor, 0, SEEK_SET), 0);
    Outcome run = kogifReading(descriptor, c.args);
    off_t read = lseek(descriptor, 0, SEEK_CUR);
    close(descriptor);
    fs::remove(input);
    EXPECT_EQ(run.status, c.status) << describe(run);
    EXPECT_EQ(run.err, c.err);
    EXPECT_LE(read, static_cast<off_t>(picture) + kReadAhead);
    if (!c.output.empty()) {
      EXPECT_EQ(fileText(c.args.back()), fileText(c.output));
    }
    fs::remove(c.args.back());
  }

  // A byte that introduces no block ends the input as it ends the read; the walk still tells
  // that giflib stops there rather than that the data ends early.
  std::vector<unsigned char> junk(hatBytes.begin(), hatBytes.end() - 1);
  junk.insert(junk.end(), {0x99, 'j', 'u', 'n', 'k'});
  ASSERT_TRUE(writeFile(path("junk.gif"), junk));
  Outcome info = kogif({"info", "-"}, {}, path("junk.gif"));
  EXPECT_EQ(info.status, 1) << describe(info);
  const std::string at = std::to_string(hatBytes.size());
  EXPECT_NE(info.out.find("  trailer: missing; the stream ends at offset " + at +
                          "\n  giflib "
                          "stops at offset " +
                          at + ": Wrong record type detected\n"),
            std::string::npos)
      << info.out;
}

// A file cut inside a block is held in one block of its own size: seeing its end takes no
// larger one, which an allocator limit between the two would refuse.
TEST_F(KogifTest, ACutFileIsHeldInABlockOfItsSize) {
  std::vector<unsigned char> cut = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x21, 0xFE};
  for (int i = 0; i < 12000; ++i) {
    cut.push_back(255);
    cut.insert(cut.end(), 255, 'a');
  }
  ASSERT_TRUE(writeFile(path("cut.gif"), cut));
  Outcome run = kogif({"info", path("cut.gif")}, {"VADU_ALLOC_LIMIT=4M"});
  EXPECT_EQ(run.err.find("not enough memory"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("the data ends early, at offset " + std::to_string(cut.size())),
            std::string::npos)
      << describe(run);
}

// A GIF on a pipe that never ends after it: the command ends as soon as the stream does, and the
// writer's writes fail once kogif is gone. The test's timeout guards against a hang.
TEST_F(KogifTest, AGifOnAnEndlessPipeEndsAtItsTrailer) {
  const std::string hat = std::string(KOGIF_TEST_DATA_DIR) + "/conformance/wuffs/hat.gif";
  std::vector<unsigned char> hatBytes;
  ASSERT_TRUE(readFile(hat, &hatBytes));
  ASSERT_EQ(kogif({"decode", hat, path("hat.png")}).status, 0);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // A write to the pipe without a reader fails with EPIPE rather than ending the test.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous = {};
  sigaction(SIGPIPE, &ignore, &previous);
  std::size_t written = 0;
  std::thread writer([&] {
    const std::vector<unsigned char> zeros(64 * 1024, 0);
    const std::vector<unsigned char>* piece = &hatBytes;
    for (;;) {
      ssize_t put = write(ends[1], piece->data(), piece->size());
      if (put < 0) break;
      written += static_cast<std::size_t>(put);
      piece = &zeros;
    }
    close(ends[1]);
  });
  Outcome run = kogifReading(ends[0], {"decode", "-", path("o.png")});
  close(ends[0]);
  writer.join();
  sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(fileText(path("o.png")), fileText(path("hat.png")));
  EXPECT_LT(written, std::size_t{64} << 20) << "a bounded part of the zeros went in";
}

// A read may return an image of width or height 0: PAM holds it as a header, PNG cannot, and
// the message blames the input.
TEST_F(KogifTest, ZeroSizeImagesGoToPamOnly) {
  for (const char* key : {"pygif/image-zero-height", "pygif/image-zero-width"}) {
    SCOPED_TRACE(key);
    const std::string gif = corpusFile(key);
    Outcome pam = kogif({"decode", gif, path("z.pam")});
    ASSERT_EQ(pam.status, 0) << describe(pam);
    Pam header;
    ASSERT_TRUE(readPam(path("z.pam"), &header));
    // The product is 0 for either kind of file, so the same check serves the one without height
    // and the one without width.
    EXPECT_EQ(header.width * header.height, 0);
    EXPECT_TRUE(header.pixels.empty());

    Outcome png = kogif({"decode", gif, path("z.png")});
    EXPECT_EQ(png.status, 1) << describe(png);
    // The input is named because it is what cannot be represented; the output path is in order.
    // Nothing may be left at that path either.
    EXPECT_NE(png.err.find("kogif: " + gif + ": the image is "), std::string::npos) << png.err;
    EXPECT_NE(png.err.find("PNG cannot hold an image without pixels"), std::string::npos);
    EXPECT_FALSE(fs::exists(path("z.png")));
  }
}

// "-" is standard input or output for every command, and gives the same bytes as a file.
TEST_F(KogifTest, DashMeansStandardInputAndOutput) {
  std::string gif = writeGif("in.gif", true);
  std::string png = writeSmallPng("in.png");
  // The three reference files come from runs with ordinary paths. They are asserted because the
  // comparisons below mean nothing without them.
  ASSERT_EQ(kogif({"decode", gif, path("file.png")}).status, 0);
  ASSERT_EQ(kogif({"encode", png, path("file.gif")}).status, 0);
  ASSERT_EQ(kogif({"sample", path("file-sample.png")}).status, 0);

  // The third argument becomes the child's standard input. Its output is captured in a file, so
  // the PNG bytes arrive unchanged, zero bytes included.
  Outcome decoded = kogif({"decode", "-", "-"}, {}, gif);
  EXPECT_EQ(decoded.status, 0) << describe(decoded);
  EXPECT_EQ(decoded.out, fileText(path("file.png")));
  Outcome encoded = kogif({"encode", "-", "-"}, {}, png);
  EXPECT_EQ(encoded.status, 0) << describe(encoded);
  EXPECT_EQ(encoded.out, fileText(path("file.gif")));
  Outcome sample = kogif({"sample", "-"});
  EXPECT_EQ(sample.status, 0);
  EXPECT_EQ(sample.out, fileText(path("file-sample.png")));
  Outcome info = kogif({"info", "-"}, {}, gif);
  EXPECT_EQ(info.status, 0) << describe(info);
  // "standard input" takes the place of the file name in reports and, as the last check shows, in
  // error messages as well.
  EXPECT_EQ(info.out.rfind("standard input: GIF89a, screen 2x2", 0), 0u) << info.out;
  Outcome notGif = kogif({"decode", "-", path("x.png")}, {}, png);
  EXPECT_EQ(notGif.status, 1);
  EXPECT_EQ(notGif.err, "kogif: standard input: not a GIF file (TXTIO_BAD_FILE_TYPE)\n");
}

// Bytes of a PNG's header chunk as the file stores them; -1 when the file is shorter.
constexpr std::size_t kColorTypeByte = 25;
// Both offsets count from the start of the file: 8 bytes of signature, 8 of chunk length and type,
// then width and height of 4 bytes each and the bit depth at 24. The colour type follows at 25,
// compression and filter at 26 and 27, and the interlace method at 28.
constexpr std::size_t kInterlaceByte = 28;
// Reads the raw file because the libpng helper above expands palettes and undoes interlacing, and
// so cannot tell how the picture was stored. The -1 equals no PNG colour type, so a short or
// missing file fails the comparison.
int storedHeaderByte(const std::string& file, std::size_t at) {
  std::vector<unsigned char> bytes;
  if (!readFile(file, &bytes) || bytes.size() <= at) return -1;
  return bytes[at];
}

// An image of at most 256 colours, alpha included, becomes an indexed PNG with the same pixels;
// one of more colours stays RGBA.
TEST_F(KogifTest, FewColoursAreWrittenAsAnIndexedPng) {
  std::string gif = writeGif("in.gif", true);
  ASSERT_EQ(kogif({"decode", gif, path("few.png")}).status, 0);
  EXPECT_EQ(storedHeaderByte(path("few.png"), kColorTypeByte), PNG_COLOR_TYPE_PALETTE);
  PngPicture few = readPngFile(path("few.png"));
  ASSERT_TRUE(few.ok);
  // The transparent blue must come back from the palette with its colour intact, so colour and
  // alpha are kept separately for each entry.
  EXPECT_EQ(asRgba(few.bytes, few.channels), twoByTwoPixels(true));

  // The generated sample has more than 256 colours, as its own test asserts, so it is a sure case
  // of a picture that no palette can hold.
  ASSERT_EQ(kogif({"sample", path("many.png")}).status, 0);
  EXPECT_EQ(storedHeaderByte(path("many.png"), kColorTypeByte), PNG_COLOR_TYPE_RGB_ALPHA);
}

TEST_F(KogifTest, MessageLevelFollowsQuietAndVerbose) {
  std::string gif = writeGif("in.gif", false);
  // The read's report: "duduruz_ozo::read\nImage Info : \n\t  Dimensions : 2x2\n...".
  const std::string report = "Dimensions : 2x2";

  Outcome normal = kogif({"decode", gif, path("a.png")});
  EXPECT_EQ(normal.status, 0) << describe(normal);
  EXPECT_EQ(normal.err, "") << "the image report is for --verbose only";

  Outcome quiet = kogif({"--quiet", "decode", gif, path("b.png")});
  EXPECT_EQ(quiet.status, 0) << describe(quiet);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "");
  Outcome quietInfo = kogif({"-q", "info", gif});
  EXPECT_EQ(quietInfo.status, 0) << describe(quietInfo);
  // Joining both streams checks in one step that neither has any text. Under --quiet info does not
  // even print its report.
  EXPECT_EQ(quietInfo.err + quietInfo.out, "") << "only the exit status tells";

  Outcome verbose = kogif({"decode", gif, path("c.png"), "-v"});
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
    // Packs red, green and blue into one number, so 1, 2, 3 becomes 0x010203. Alpha is left out on
    // purpose, so that a colour which occurs with several degrees of transparency counts once.
    colours.insert(unsigned(p.r) << 16 | unsigned(p.g) << 8 | p.b);
    // Each comparison adds 0 or 1. Exactly one of the three holds for each pixel, so the counters
    // add up to 160 x 120 = 19200.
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
  // Two runs must give identical bytes; the sample may not depend on time, randomness or anything
  // else that changes between runs.
  EXPECT_EQ(fileText(path("again.png")), fileText(path("sample.png")));
}

// ---------------------------------------------------------------------------------------------
// encode
// ---------------------------------------------------------------------------------------------

TEST_F(KogifTest, RefusedPropertyValueExitsWithTwoAndNamesTheRange) {
  std::string png = writeSmallPng("in.png");
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const std::string colours =
      "out of range: the plug-in takes a whole number of colours from 2 to 256 (Unknown "
      "Property Value for Color Depth Property.)";
  const std::string threshold =
      "out of range: the plug-in takes a number from 0 to 1 (Unknown Property Value for "
      "Transparency Threshold Property.)";
  const std::vector<Case> cases = {
      {{"--colors", "1"}, "--colors 1: " + colours},
      {{"--colors", "257"}, "--colors 257: " + colours},
      {{"--colors=16.5"}, "--colors 16.5: " + colours},
      {{"--threshold", "1.5"}, "--threshold 1.5: " + threshold},
      {{"--dither", "--threshold", "-0.1"}, "--threshold -0.1: " + threshold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0]);
    std::vector<std::string> args = {"encode", png, path("out.gif")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Outcome run = kogif(args);
    EXPECT_EQ(run.status, 2) << describe(run);
    EXPECT_EQ(run.err, "kogif: " + c.message + "\n");
    EXPECT_EQ(files(), std::set<std::string>{"in.png"});
  }
}

// Image bytes are not written to a terminal, named or as standard output: the message says how
// to get them.
TEST_F(KogifTest, BinaryOutputToATerminalIsRefusedWithAHint) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminal here";
  }
  const std::string terminal = ptsname(master);
  const std::string gif = writeGif("in.gif", false);
  const std::string png = writeSmallPng("in.png");
  const std::string hint =
      ": is a terminal, and kogif writes no image there; redirect it to a file or a pipe (kogif "
      "decode in.gif - > out.png) or give an output file name\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"decode", gif, terminal}, {"encode", png, terminal}, {"sample", terminal}}) {
    SCOPED_TRACE(args[0]);
    Outcome run = kogif(args);
    EXPECT_EQ(run.status, 2) << describe(run);
    EXPECT_EQ(run.err, "kogif: " + terminal + hint);
  }
  const std::string shell =
      "exec \"$0\" --plugin " KOGIF_PLUGIN_PATH " decode " + gif + " - > " + terminal;
  Outcome piped =
      runProgram({"-c", shell, KOGIF_EXE}, environmentWith({}, {}), dir, "/dev/null", "/bin/sh");
  EXPECT_EQ(piped.status, 2) << describe(piped);
  EXPECT_EQ(piped.err, "kogif: standard output" + hint);
  close(master);
}

// GIF87a has no transparency: an image whose alpha would make pixels transparent is written
// with a warning that counts them; nothing is said when no pixel is lost.
TEST_F(KogifTest, Gif87WarnsWhenItDropsTransparency) {
  std::string transparent = writeSmallPng("in.png");  // one pixel of alpha 0
  const unsigned char rgba[] = {255, 0, 0, 255, 0, 255, 0, 200};
  ASSERT_TRUE(writePngFile(path("soft.png"), PNG_FORMAT_RGBA, 2, 1, rgba));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string warning = "kogif: " + path("out.gif") +
                              ": warning: GIF87a has no transparency; 1 transparent pixel is "
                              "written in its colour (leave out --gif87 to keep them "
                              "transparent)\n";
  const std::vector<Case> cases = {
      {{"encode", "--gif87", transparent, path("out.gif")}, warning},
      {{"encode", transparent, path("out.gif")}, ""},
      {{"encode", "--gif87", path("soft.png"), path("out.gif")}, ""},
      {{"encode", "--gif87", "--threshold", "0.8", path("soft.png"), path("out.gif")}, warning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[c.args.size() - 2]);
    Outcome run = kogif(c.args);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.err, c.err);
  }
}

// PNG inputs of every kind the reader expands; each 2x2, top row first.
struct PngInput {
  const char* name;
  png_uint_32 format;
  // The number of bytes follows from the format: 4 pixels times its channels, or 4 indices for the
  // palette kinds.
  std::vector<unsigned char> bytes;  // pixels, or palette indices
  std::vector<unsigned char> colormap;
  int colormapEntries;
  std::vector<Rgba> expected;  // what the GIF must show; alpha 0 means transparent
};

std::vector<PngInput> pngInputs() {
  // The order matters, since the options test takes the entry at index 3, the RGBA one. The
  // expected values state the source pixels with their original alpha, such as 200; the threshold
  // is applied later by `asWritten`, so these rows need not know it.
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

// A 16-bit RGB PNG of linear samples (libpng marks it with gAMA 1.0).
bool write16BitPng(const std::string& file) {
  // Four pixels of three native 16-bit samples. Several have different high and low bytes, and the
  // values range from black to nearly full strength, so both the reduction to 8 bits and the gamma
  // conversion have something to change.
  const std::uint16_t samples[] = {0xFF00, 0x0000, 0x0000, 0x0000, 0x80FF, 0x0000,
                                   0x0000, 0x0000, 0x1234, 0xABCD, 0x00FF, 0xFFFF};
  return writePngFile(file, PNG_FORMAT_LINEAR_RGB, 2, 2, samples);
}

// The same file as libpng's simplified read gives it in 8-bit sRGB: the oracle for gamma and
// 16-bit input.
std::vector<Rgba> srgbPixels(const std::string& file) {
  // An empty result stands for any failure, since `asRgba` makes no pixels from no bytes; the
  // caller asserts that it got 4.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  std::vector<unsigned char> bytes;
  if (png_image_begin_read_from_file(&image, file.c_str()) != 0) {
    // Asking for plain 8-bit RGB, where the file holds linear 16-bit samples, makes libpng do the
    // conversion. `readPngFile` is no substitute, as it follows the file's own channel layout.
    image.format = PNG_FORMAT_RGB;
    bytes.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr) == 0) bytes.clear();
  }
  png_image_free(&image);
  return asRgba(bytes, 3);
}

// Components within a step or two, as gamma 2.2 and the sRGB curve differ.
bool closeTo(const std::vector<Rgba>& a, const std::vector<Rgba>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Goes through the four members by pointer. The values are converted to `int` before
    // subtracting, so that 0 against 2 gives -2 and not a wrapped number; a difference of 2 still
    // passes and 3 does not.
    for (auto part : {&Rgba::r, &Rgba::g, &Rgba::b, &Rgba::a}) {
      if (std::abs(int(a[i].*part) - int(b[i].*part)) > 2) return false;
    }
  }
  return true;
}

// The GIF as an independent decoder sees it, as RGBA, alpha 0 for the transparent index.
std::vector<Rgba> gifPixels(const GiflibView& view) {
  std::vector<Rgba> pixels;
  for (unsigned char index : view.indices) {
    std::size_t at = std::size_t(index) * 3;
    if (at + 2 >= view.palette.size()) {
      pixels.push_back({0, 0, 0, 1});  // an index beyond the table: never expected
      continue;
    }
    // An image without transparency has -1 here, which no unsigned index can equal, so all its
    // pixels come out opaque.
    unsigned char alpha = index == view.transparentIndex ? 0 : 255;
    pixels.push_back({view.palette[at], view.palette[at + 1], view.palette[at + 2], alpha});
  }
  return pixels;
}

// Pixels below the default threshold (128) are transparent, and their colour is lost.
std::vector<Rgba> asWritten(std::vector<Rgba> pixels) {
  // Turns a source picture into what a GIF can hold, with alpha either 0 or 255: 127 becomes
  // transparent black, 128 and 200 become opaque with their colour unchanged.
  for (Rgba& p : pixels) {
    if (p.a < 128) p = {0, 0, 0, 0};
    p.a = p.a == 0 ? 0 : 255;
  }
  return pixels;
}
// The palette entry behind the transparent index may hold any colour, since it is not shown.
// Blanking it on the GIF side makes it comparable with `asWritten`, which does the same on the
// source side.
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
    // Each call writes to the same out.gif and reads it back at once, so one test can encode
    // repeatedly and hold several views side by side.
    std::vector<std::string> args = {"encode", png, path("out.gif")};
    args.insert(args.end(), options.begin(), options.end());
    Outcome run = kogif(args);
    EXPECT_EQ(run.status, 0) << "the plug-in's write path must produce a GIF\n" << describe(run);
    std::vector<unsigned char> gif;
    // After a failed run the file might still be the one from an earlier call, so the status is
    // checked before reading. The failure is already recorded; callers test `ok` and skip their
    // pixel checks to avoid a string of follow-up errors.
    if (run.status != 0 || !readFile(path("out.gif"), &gif)) return GiflibView();
    GiflibView view = viewWithGiflib(gif);
    EXPECT_TRUE(view.ok) << view.error;
    return view;
  }
};

TEST_F(KogifEncodeTest, EveryPngKindRoundTripsThroughAGif) {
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
    // Both sides are normalised first: the source loses partial alpha and hidden colours, the GIF
    // loses the colour behind its transparent index. What remains must match exactly, because so
    // few colours need no reduction.
    EXPECT_EQ(transparentAsBlack(gifPixels(view)), asWritten(in.expected));
  }

  SCOPED_TRACE("16-bit");
  std::string png = path("deep.png");
  ASSERT_TRUE(write16BitPng(png));
  GiflibView view = encode(png, {});
  std::vector<Rgba> oracle = srgbPixels(png);
  ASSERT_EQ(oracle.size(), 4u);
  if (view.ok) {
    // An exact match is not demanded here, because the two sides convert the samples along
    // slightly different curves.
    EXPECT_TRUE(closeTo(gifPixels(view), oracle))
        << testing::PrintToString(gifPixels(view)) << " vs " << testing::PrintToString(oracle);
  }
}

// A PNG chunk; its CRC is right unless spoiled.
std::vector<unsigned char> pngChunk(const char* type, const std::vector<unsigned char>& data,
                                    bool spoilCrc = false) {
  // A chunk is the length, a type of four letters, the data and a CRC, with numbers stored high
  // byte first. The length counts the data alone, so an empty IEND is 12 bytes in all and begins
  // with four zeros.
  const std::size_t length = data.size();
  std::vector<unsigned char> chunk = {
      static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
      static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<unsigned char>(type[i]));
  chunk.insert(chunk.end(), data.begin(), data.end());
  std::uint32_t crc = 0xFFFFFFFFu;
  // The CRC covers type and data but not the length, so it starts at index 4.
  for (std::size_t i = 4; i < chunk.size(); ++i) {
    crc ^= chunk[i];
    // One step of the bitwise CRC-32. `0u - (crc & 1u)` is all ones when the lowest bit is set and
    // 0 otherwise, so the polynomial is mixed in only in the first case.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  // Changing a single bit is enough to make the checksum wrong while length, type and data stay
  // correct.
  crc = ~crc ^ (spoilCrc ? 1u : 0u);
  for (int shift : {24, 16, 8, 0}) chunk.push_back(static_cast<unsigned char>(crc >> shift));
  return chunk;
}

// The PNG file with one more chunk of the given length after IHDR.
std::vector<unsigned char> withChunk(const std::vector<unsigned char>& png, const char* type,
                                     std::size_t length, bool spoilCrc) {
  // `length` must be at least 2, because the first two bytes are overwritten with a one-letter
  // keyword and its terminating zero.
  std::vector<unsigned char> data(length, 'x');
  data[0] = 'k';  // a keyword, then text
  data[1] = 0;
  std::vector<unsigned char> chunk = pngChunk(type, data, spoilCrc);
  std::vector<unsigned char> out = png;
  // 8 bytes of signature and an IHDR chunk of 4 + 4 + 13 + 4 = 25 bytes make 33. `png` must be at
  // least that long, which the caller asserts.
  out.insert(out.begin() + 33, chunk.begin(), chunk.end());  // after the signature and IHDR
  return out;
}

// Chunks a read does not use are skipped unread, however large; a used chunk larger than any
// image needs is refused; a damaged ancillary chunk is dropped with a libpng warning, which
// shows under --verbose only.
TEST_F(KogifEncodeTest, PngChunksAreBoundedAndLibpngWarningsShowWhenVerbose) {
  std::vector<unsigned char> png;
  ASSERT_TRUE(readFile(writeSmallPng("in.png"), &png));
  ASSERT_GT(png.size(), 33u);
  struct Case {
    const char* name;
    std::vector<unsigned char> file;
    std::string failure;  // empty when the encode succeeds
    std::string warning;  // libpng's, under --verbose
  };
  // A PNG palette has at most 256 colours of 3 bytes, 768 in all, so a PLTE of 1048576 bytes
  // cannot be meant for an image. The gAMA chunk has its regular length of 4 and is wrong only in
  // its CRC, which keeps the warning down to that one cause.
  const std::vector<Case> cases = {
      {"huge_text", withChunk(png, "tEXt", 16u << 20, false), "", ""},
      {"huge_palette", withChunk(png, "PLTE", 1u << 20, false),
       "a PLTE chunk of 1048576 bytes, more than any image needs", ""},
      {"bad_crc", withChunk(png, "gAMA", 4, true), "", "gAMA: CRC error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the result of the previous case, so that the check for a missing output speaks of
    // this run.
    fs::remove(path("out.gif"));
    ASSERT_TRUE(writeFile(path("in.png"), c.file));
    Outcome normal = kogif({"encode", path("in.png"), path("out.gif")});
    if (!c.failure.empty()) {
      EXPECT_EQ(normal.status, 1) << describe(normal);
      EXPECT_EQ(normal.err, "kogif: " + path("in.png") + ": " + c.failure + "\n");
      EXPECT_FALSE(fs::exists(path("out.gif")));
      continue;
    }
    EXPECT_EQ(normal.status, 0) << describe(normal);
    EXPECT_EQ(normal.err, "");
    Outcome verbose = kogif({"-v", "encode", path("in.png"), path("out.gif")});
    EXPECT_EQ(verbose.status, 0) << describe(verbose);
    // Compares two truth values: libpng's lines must appear exactly when the case expects a
    // warning, so an unexpected warning fails as well as a missing one.
    EXPECT_EQ(verbose.err.find("kogif: libpng: ") != std::string::npos, !c.warning.empty())
        << verbose.err;
    if (!c.warning.empty()) {
      EXPECT_NE(verbose.err.find("kogif: libpng: " + c.warning + "\n"), std::string::npos)
          << verbose.err;
    }
  }
}

// libpng's errors jump back into this frame, which changes nothing after setjmp.
bool writeAdam7Rows(png_structp png, png_infop info, std::FILE* out, int width, int height,
                    png_bytepp rows) {
  // `setjmp` returns 0 when called and another value when libpng reports an error from one of the
  // calls below. The vectors and the open file belong to the caller, because a jump out of libpng
  // would skip the destructors of objects made here.
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_init_io(png, out);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // For an interlaced image this call goes over the rows once for each Adam7 pass by itself, so
  // every row must stay available until it returns.
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

// An RGB PNG interlaced with Adam7, through libpng's low-level writer, which the simplified one
// cannot do; rows top first, packed.
bool writeInterlacedPng(const std::string& file, int width, int height,
                        std::vector<unsigned char> rgb) {
  // `rgb` is taken by value because libpng wants row pointers to non-const bytes; the copy lives
  // until the writing is done.
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  // If either structure could not be made, `info` is null, the writing is skipped and the function
  // still reaches the clean-up below.
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  std::vector<png_bytep> rows;
  for (int y = 0; y < height; ++y) rows.push_back(&rgb[std::size_t(y) * std::size_t(width) * 3]);
  bool ok = info != nullptr && writeAdam7Rows(png, info, out, width, height, rows.data());
  png_destroy_write_struct(&png, &info);
  // `fclose` comes first in the condition so that the file is closed even when the writing failed,
  // and so that an error on flushing the last bytes counts as a failure too.
  return std::fclose(out) == 0 && ok;
}

// An interlaced PNG gives the same GIF as the same picture stored plainly: every pass of every
// row reaches the image, and the read ends after the last pass. The picture is noise of 256
// colours, so that its data spans many of the pieces the reader is fed.
TEST_F(KogifEncodeTest, AnInterlacedPngReadsAsItsPlainTwin) {
  constexpr int kWidth = 93;
  constexpr int kHeight = 91;  // partial Adam7 blocks at the right and the bottom
  // A fixed seed with a generator whose sequence the standard defines gives the same picture on
  // every platform, so a failure can be reproduced.
  std::mt19937 random(7);
  std::vector<unsigned char> rgb;
  std::vector<Rgba> picture;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    auto colour = static_cast<unsigned char>(random() & 0xFF);
    // Green and blue are computed from red, so there can be no more than 256 different colours.
    // The products wrap at 256: from 100 come 700 - 512 = 188 and 1300 - 1280 = 20.
    Rgba p = {colour, static_cast<unsigned char>(colour * 7),
              static_cast<unsigned char>(colour * 13), 255};
    rgb.insert(rgb.end(), {p.r, p.g, p.b});
    picture.push_back(p);
  }
  ASSERT_TRUE(writePngFile(path("plain.png"), PNG_FORMAT_RGB, kWidth, kHeight, rgb.data()));
  ASSERT_TRUE(writeInterlacedPng(path("adam7.png"), kWidth, kHeight, rgb));
  // Confirms the input really is interlaced; otherwise both files would be plain and the
  // comparison would show nothing. The size check after it makes sure that the noise did not
  // compress to a short stream.
  ASSERT_EQ(storedHeaderByte(path("adam7.png"), kInterlaceByte), 1);
  ASSERT_GT(fs::file_size(path("adam7.png")), 4u * 4096);
  GiflibView plain = encode(path("plain.png"), {});
  GiflibView adam7 = encode(path("adam7.png"), {});
  if (!plain.ok || !adam7.ok) return;
  // The picture is opaque, so no palette entry is needed for transparency and all 256 colours have
  // room. That makes an exact comparison possible.
  EXPECT_EQ(gifPixels(plain), picture) << "256 colours pass unchanged";
  EXPECT_EQ(gifPixels(adam7), picture);
}

// A zlib stream of one stored block holding the bytes.
std::vector<unsigned char> storedZlib(const std::vector<unsigned char>& bytes) {
  // A stored deflate block gives its length in 16 bits, so at most 65535 bytes can be passed.
  const std::size_t length = bytes.size();
  // After the two zlib header bytes and the block header come the length and its complement, both
  // low byte first: for 10 bytes that is 0A 00 F5 FF. A reader rejects the block if the two do not
  // agree.
  std::vector<unsigned char> stream = {0x78,
                                       0x01,
                                       0x01,  // the last block, stored
                                       static_cast<unsigned char>(length),
                                       static_cast<unsigned char>(length >> 8),
                                       static_cast<unsigned char>(~length),
                                       static_cast<unsigned char>(~length >> 8)};
  stream.insert(stream.end(), bytes.begin(), bytes.end());
  // The Adler-32 checksum that ends a zlib stream: `a` is 1 plus the sum of the bytes and `b` the
  // sum of all values of `a`, both modulo 65521. `b` goes in the upper half, and the result is
  // stored high byte first, unlike the length above.
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (unsigned char byte : bytes) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  for (int shift : {24, 16, 8, 0}) {
    stream.push_back(static_cast<unsigned char>(((b << 16) | a) >> shift));
  }
  return stream;
}

// 16-bit samples are rounded to 8 bits: a 2x2 grey PNG of depth 16 and no gAMA chunk (libpng's
// simplified writer would mark 16-bit data as linear), made by hand, whose samples 0x00FF,
// 0x01FF, 0x20FF and 0x40FF round to 1, 2, 33 and 65 and truncate to 0, 1, 32 and 64.
TEST_F(KogifEncodeTest, SixteenBitSamplesAreRounded) {
  // Width 2 and height 2 in four bytes each, bit depth 16, colour type 0 for grey, then the
  // default compression and filter methods and no interlacing.
  const std::vector<unsigned char> header = {0, 0, 0, 2, 0, 0, 0, 2, 16, 0, 0, 0, 0};
  // Each row starts with a filter byte 0, no filtering, followed by two samples with the high byte
  // first. That makes 2 x 5 = 10 bytes.
  const std::vector<unsigned char> rows = {0, 0x00, 0xFF, 0x01, 0xFF, 0, 0x20, 0xFF, 0x40, 0xFF};
  std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const auto& chunk :
       {pngChunk("IHDR", header), pngChunk("IDAT", storedZlib(rows)), pngChunk("IEND", {})}) {
    png.insert(png.end(), chunk.begin(), chunk.end());
  }
  ASSERT_TRUE(writeFile(path("deep.png"), png));
  // If libpng cannot read the file either, the fault is in the bytes assembled here and not in
  // kogif.
  ASSERT_TRUE(readPngFile(path("deep.png")).ok) << "libpng reads the hand-made file";
  GiflibView view = encode(path("deep.png"), {});
  if (!view.ok) return;
  EXPECT_EQ(
      gifPixels(view),
      (std::vector<Rgba>{{1, 1, 1, 255}, {2, 2, 2, 255}, {33, 33, 33, 255}, {65, 65, 65, 255}}));
}

// Only the image's rows are read: what follows them in the data stream, a broken chunk after
// them, or a file that ends without IEND, is not looked at.
TEST_F(KogifEncodeTest, TheReadStopsAfterTheImageRows) {
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(readFile(writeSmallPng("in.png"), &bytes));
  ASSERT_GT(bytes.size(), 33u);
  // IEND has no data, so it is exactly the last 12 bytes. What remains ends right after the image
  // data.
  std::vector<unsigned char> noEnd(bytes.begin(), bytes.end() - 12);  // IEND cut off
  std::vector<unsigned char> junk = noEnd;
  // An IDAT chunk that claims 1 MB of data the file does not have.
  junk.insert(junk.end(), {0x00, 0x10, 0x00, 0x00, 'I', 'D', 'A', 'T', 1, 2, 3});
  // The two RGBA rows in a stored deflate block that is not the last, then bytes that are no
  // deflate block at all: inflating past the rows would fail.
  std::vector<unsigned char> stream = {0x78, 0x01, 0x00, 18, 0, 0xFF - 18, 0xFF};
  const unsigned char rows[] = {0, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 255, 255, 0, 0, 0, 0};
  stream.insert(stream.end(), std::begin(rows), std::end(rows));
  stream.insert(stream.end(), 16, 0xFF);
  // Reuses the signature and IHDR of the small PNG, so the rows put together here must describe
  // the same kind of picture, 2x2 in RGBA.
  std::vector<unsigned char> afterRows(bytes.begin(), bytes.begin() + 33);
  for (const auto& chunk : {pngChunk("IDAT", stream), pngChunk("IEND", {})}) {
    afterRows.insert(afterRows.end(), chunk.begin(), chunk.end());
  }
  // All three variants hold the complete rows, so each must encode. A reader that went on to the
  // end of the file would meet an error in every one of them.
  for (const auto& variant : {noEnd, junk, afterRows}) {
    ASSERT_TRUE(writeFile(path("cut.png"), variant));
    Outcome run = kogif({"encode", path("cut.png"), path("out.gif")});
    EXPECT_EQ(run.status, 0) << describe(run);
  }
}

TEST_F(KogifEncodeTest, OptionsReachThePlugin) {
  // Relies on the order of the table in `pngInputs`.
  PngInput rgba = pngInputs()[3];  // one pixel with alpha 0, one with alpha 200
  std::string png = path("rgba.png");
  ASSERT_TRUE(writePngFile(png, rgba.format, 2, 2, rgba.bytes.data()));

  GiflibView plain = encode(png, {});
  if (plain.ok) {
    // The pixel with alpha 0 needs a transparent index, so one must be present by default.
    EXPECT_GE(plain.transparentIndex, 0);
    EXPECT_FALSE(plain.interlaced);
    EXPECT_EQ(gifPixels(plain)[3].a, 255) << "alpha 200 is above the default threshold";
  }
  GiflibView high = encode(png, {"--threshold", "0.9"});
  if (high.ok) {
    // 0.9 x 255 is 229.5, so the pixel that was opaque in the plain run now falls below the
    // threshold.
    EXPECT_EQ(gifPixels(high)[3].a, 0) << "alpha 200 is below 0.9 x 255";
  }

  GiflibView old = encode(png, {"--gif87"});
  if (old.ok) {
    EXPECT_EQ(old.version, "GIF87a");
    // GIF87a has no graphic control extension and so no way to mark an index as transparent, even
    // though the source has a clear pixel.
    EXPECT_EQ(old.transparentIndex, -1);
  }
  GiflibView interlaced = encode(png, {"--interlace"});
  if (interlaced.ok) {
    EXPECT_TRUE(interlaced.interlaced);
  }

  // With --gif87 no index is set aside for transparency, so the two colours are all that the
  // pixels can use. The set counts the indices in use, not the size of the table, which may hold
  // more entries.
  GiflibView two = encode(png, {"--colors", "2", "--gif87"});
  if (two.ok) {
    std::set<unsigned char> used(two.indices.begin(), two.indices.end());
    EXPECT_LE(used.size(), 2u);
  }

  ASSERT_EQ(kogif({"sample", path("sample.png")}).status, 0);
  // Four colours are far too few for the sample's gradient, so dithering has to scatter pixels
  // that would otherwise form flat areas. With a picture of few colours both results could be the
  // same.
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
  // Errors are counted and compared once at the end, so a wrong threshold gives one message with
  // the extent of the damage instead of thousands of lines.
  int wrongAlpha = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    // Colours are not compared, because reducing the gradient to one palette changes them. Alpha
    // has a definite answer: 127 must give 0 and 128 must give 255.
    wrongAlpha += after[i].a != (before[i].a < 128 ? 0 : 255);
  }
  EXPECT_EQ(wrongAlpha, 0) << "transparency must follow the 0.502 threshold, top row first";
  EXPECT_EQ(files(), (std::set<std::string>{"sample.png", "sample.gif", "decoded.png"}));
}

}  // namespace
}  // namespace kogif_test
