// What kogif does to the files it writes: links, modes, devices, rights, the input itself,
// standard output, and signals that arrive while an output is pending.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corpus.h"
#include "gif_builder.h"

extern char** environ;

namespace kogif_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Long enough for a decode of the large picture on a loaded machine under a sanitizer.
constexpr std::chrono::seconds kGuard{120};
constexpr char kTemporaryPrefix[] = ".kogif-";

// ---------------------------------------------------------------------------------------------
// Running kogif with its standard output wired as a case needs
// ---------------------------------------------------------------------------------------------

// Captured: a file read after the run; Pipe: a pipe read while it runs; BrokenPipe: a pipe with
// no reader.
enum class Stdout { Captured, Full, Closed, Pipe, BrokenPipe };

struct Outcome {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

std::string describe(const Outcome& run) {
  return "exit " + std::to_string(run.status) + "\nstdout: " + run.out + "\nstderr: " + run.err;
}

std::string fileText(const std::string& path) {
  std::vector<unsigned char> bytes;
  readFile(path, &bytes);
  return std::string(bytes.begin(), bytes.end());
}

// A kogif process started in `folder`, with the plug-in of this build, umask 022, the handled
// signals at their defaults, and, when `user` is given, that user's identity.
class Kogif {
 public:
  Kogif(const std::string& folder, const std::string& captures, Stdout out, const passwd* user,
        std::vector<std::string> args)
      : outPath(captures + "/stdout"), errPath(captures + "/stderr") {
    args.insert(args.begin(), {KOGIF_EXE, "--plugin", KOGIF_PLUGIN_PATH});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int outFd = -1;
    int pipeEnds[2] = {-1, -1};
    if (out == Stdout::Captured) {
      outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } else if (out == Stdout::Full) {
      outFd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else if ((out == Stdout::Pipe || out == Stdout::BrokenPipe) &&
               pipe2(pipeEnds, O_CLOEXEC) == 0) {
      if (out == Stdout::Pipe) {
        pipeRead = pipeEnds[0];
      } else {
        close(pipeEnds[0]);
      }
      outFd = pipeEnds[1];
    }
    if (errFd < 0 || (out != Stdout::Closed && outFd < 0)) {
      ADD_FAILURE() << "cannot wire the standard streams: " << std::strerror(errno);
    } else {
      pid = fork();
      if (pid == 0) becomeKogif(folder, out, outFd, errFd, user, argv.data());
      if (pid < 0) ADD_FAILURE() << "cannot fork: " << std::strerror(errno);
    }
    if (errFd >= 0) close(errFd);
    if (outFd >= 0) close(outFd);
  }
  ~Kogif() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (pipeRead >= 0) close(pipeRead);
  }
  Kogif(const Kogif&) = delete;
  Kogif& operator=(const Kogif&) = delete;

  bool running() const {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    return pid > 0 &&
           waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  void signal(int number) const { kill(pid, number); }

  Outcome wait() {
    Outcome run;
    if (pid <= 0) return run;
    // Read to the end before waiting, so that a full pipe cannot hold the command up.
    char buffer[4096];
    for (ssize_t got; pipeRead >= 0 && (got = read(pipeRead, buffer, sizeof buffer)) > 0;) {
      piped.append(buffer, static_cast<std::size_t>(got));
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    pid = -1;
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    run.out = pipeRead >= 0 ? std::move(piped) : fileText(outPath);
    run.err = fileText(errPath);
    return run;
  }

 private:
  // Runs in the child between fork and exec: system calls only.
  [[noreturn]] static void becomeKogif(const std::string& folder, Stdout out, int outFd, int errFd,
                                       const passwd* user, char** argv) {
    if (chdir(folder.c_str()) != 0 || dup2(errFd, STDERR_FILENO) < 0) _exit(126);
    if (out == Stdout::Closed) {
      close(STDOUT_FILENO);
    } else if (dup2(outFd, STDOUT_FILENO) < 0) {
      _exit(126);
    }
    umask(022);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (user != nullptr &&
        (setgroups(0, nullptr) != 0 || setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0)) {
      _exit(126);
    }
    execve(argv[0], argv, environ);
    _exit(127);
  }

  std::string outPath;
  std::string errPath;
  int pipeRead = -1;
  std::string piped;
  pid_t pid = -1;
};

// Every name below the folder, relative to it, links not followed.
std::set<std::string> namesBelow(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.insert(entry.path().lexically_relative(folder).string());
  }
  return names;
}

// The account a case runs under to be refused what root may do; null when there is none.
const passwd* unprivilegedUser() {
  if (geteuid() != 0) return nullptr;  // the tests already run unprivileged
  return getpwnam("nobody");
}

// A scratch tree: root/in.gif, the input; root/reference.png, its decode; root/work, the folder
// kogif runs in; captured streams beside them. Open to other users, so that a case can run as
// one.
class OutputFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "kogif_output_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    work = root + "/work";
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_TRUE(fs::create_directory(work));
  }
  void TearDown() override {
    // A case may have closed folders to their owner too.
    for (const auto& entry : fs::recursive_directory_iterator(root, ignored)) {
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
        chmod(entry.path().c_str(), 0755);
      }
    }
    fs::remove_all(root, ignored);
  }

  Outcome kogif(const std::vector<std::string>& args, Stdout out = Stdout::Captured,
                const passwd* user = nullptr) {
    Kogif run(work, root, out, user, args);
    return run.wait();
  }

  std::error_code ignored;
  std::string root;
  std::string work;
};

// A 4x4 GIF of four colours.
Bytes smallGif() {
  return GifBuilder()
      .header()
      .screen(4, 4, std::vector<Rgb>{{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 0, 255}})
      .image(0, 0, 4, 4)
      .pixels({0, 1, 2, 3, 1, 2, 3, 0, 2, 3, 0, 1, 3, 0, 1, 2}, 2)
      .trailer()
      .bytes();
}

// ---------------------------------------------------------------------------------------------
// One table: a tree made before the run, a command, and what the tree and the run show after
// ---------------------------------------------------------------------------------------------

enum class Kind { File, Link, HardLink, Folder, NullDevice };

// One entry made in the work folder before the run, in order; "." is the folder itself.
struct Entry {
  std::string name;
  Kind kind;
  std::string value;  // File: content; Link: what it points to; HardLink: its other name
  mode_t mode = 0644;
  bool foreign = false;  // owned by the unprivileged account, made by root
};

enum class Runner {
  Self,          // the user the tests run as
  Unprivileged,  // nobody when the tests run as root, else the tests' own user
  Root           // the case shows what root may do; skipped otherwise
};

struct OutputCase {
  std::string name;
  std::vector<Entry> entries;
  std::vector<std::string> args;  // run in the work folder; inputs: ../in.gif, ../reference.png
  int status;
  std::string message;  // part of standard error, or empty
  std::string landsIn;  // the file that must hold the decode, "-" for standard output, or empty
  mode_t mode = 0644;   // the permissions that file must have
  Stdout out = Stdout::Captured;
  Runner runner = Runner::Self;
};

// Failures show the case by its name.
void PrintTo(const OutputCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kLongName = std::string(246, 'n') + ".png";  // 250 bytes

std::vector<OutputCase> outputCases() {
  const std::vector<std::string> decodeToOut = {"decode", "../in.gif", "out.png"};
  const std::string denied = "kogif: out.png: cannot write: Permission denied";
  return {
      {"NewFile", {}, decodeToOut, 0, "", "out.png"},
      {"FileNameOf250Bytes", {}, {"decode", "../in.gif", kLongName}, 0, "", kLongName},
      {"KeepsModeOfPrivateFile",
       {{"out.png", Kind::File, "old", 0600}},
       decodeToOut,
       0,
       "",
       "out.png",
       0600},
      {"KeepsModeOfExecutableFile",
       {{"out.png", Kind::File, "old", 0751}},
       decodeToOut,
       0,
       "",
       "out.png",
       0751},
      {"FollowsLink",
       {{"out.png", Kind::Link, "real.png"}, {"real.png", Kind::File, "old", 0640}},
       decodeToOut,
       0,
       "",
       "real.png",
       0640},
      {"FollowsRelativeLinkFromItsFolder",
       {{"sub", Kind::Folder, "", 0755},
        {"sub/out.png", Kind::Link, "../real.png"},
        {"real.png", Kind::File, "old"}},
       {"decode", "../in.gif", "sub/out.png"},
       0,
       "",
       "real.png"},
      {"DanglingLinkChainCreatesItsEnd",
       {{"out.png", Kind::Link, "b.png"}, {"b.png", Kind::Link, "c.png"}},
       decodeToOut,
       0,
       "",
       "c.png"},
      {"LinkLoopIsRefused",
       {{"out.png", Kind::Link, "out.png"}},
       decodeToOut,
       1,
       "kogif: out.png: Too many levels of symbolic links",
       ""},
      {"KeepsHardLinks",
       {{"out.png", Kind::File, "old", 0600}, {"other.png", Kind::HardLink, "out.png"}},
       decodeToOut,
       0,
       "",
       "out.png",
       0600},
      {"FolderIsRefused",
       {{"out.png", Kind::Folder, "", 0755}},
       decodeToOut,
       1,
       "kogif: out.png: Is a directory",
       ""},
      {"DeviceIsWrittenInPlace", {{"out.png", Kind::NullDevice, "", 0666}}, decodeToOut, 0, "", ""},
      // A device has no format of its own, whatever its name.
      {"DeviceOfAnyNameIsWrittenInPlace",
       {{"null", Kind::NullDevice, "", 0666}},
       {"decode", "../in.gif", "null"},
       0,
       "",
       ""},
      {"EncodeToADevice",
       {{"sink.jpg", Kind::NullDevice, "", 0666}},
       {"encode", "../reference.png", "sink.jpg"},
       0,
       "",
       ""},
      // The output's name must end in .png or .pam, so the file named twice is a GIF so named.
      {"InputAsOutput",
       {{"same.png", Kind::HardLink, "../in.gif"}},
       {"decode", "same.png", "same.png"},
       1,
       "kogif: same.png: is the input file",
       ""},
      {"InputAsOutputThroughLink",
       {{"out.png", Kind::Link, "../in.gif"}},
       decodeToOut,
       1,
       "kogif: out.png: is the input file",
       ""},
      {"InputAsOutputThroughHardLink",
       {{"out.png", Kind::HardLink, "../in.gif"}},
       decodeToOut,
       1,
       "kogif: out.png: is the input file",
       ""},
      {"ReadOnlyFileIsRefused",
       {{".", Kind::Folder, "", 0777}, {"out.png", Kind::File, "old", 0444}},
       decodeToOut,
       1,
       denied,
       "",
       0,
       Stdout::Captured,
       Runner::Unprivileged},
      {"ReadOnlyLinkedFileIsRefused",
       {{".", Kind::Folder, "", 0777},
        {"out.png", Kind::Link, "real.png"},
        {"real.png", Kind::File, "old", 0444}},
       decodeToOut,
       1,
       denied,
       "",
       0,
       Stdout::Captured,
       Runner::Unprivileged},
      {"NewFileInClosedFolderIsRefused",
       {{".", Kind::Folder, "", 0555}},
       decodeToOut,
       1,
       "kogif: out.png: cannot create: Permission denied",
       "",
       0,
       Stdout::Captured,
       Runner::Unprivileged},
      {"WritableFileInClosedFolderIsRewritten",
       {{"out.png", Kind::File, "old", 0666}, {".", Kind::Folder, "", 0555}},
       decodeToOut,
       0,
       "",
       "out.png",
       0666,
       Stdout::Captured,
       Runner::Unprivileged},
      {"AnotherUsersFileInStickyFolderKeepsItsOwner",
       {{"out.png", Kind::File, "old", 0666}, {".", Kind::Folder, "", 01777}},
       decodeToOut,
       0,
       "",
       "out.png",
       0666,
       Stdout::Captured,
       Runner::Unprivileged},
      {"RootOverwritesReadOnlyFileAndKeepsItsMode",
       {{"out.png", Kind::File, "old", 0444}},
       decodeToOut,
       0,
       "",
       "out.png",
       0444,
       Stdout::Captured,
       Runner::Root},
      {"RootKeepsTheOwnerOfAnotherUsersFile",
       {{"out.png", Kind::File, "old", 0640, true}},
       decodeToOut,
       0,
       "",
       "out.png",
       0640,
       Stdout::Captured,
       Runner::Root},
      {"HelpToFullOutput",
       {},
       {"--help"},
       1,
       "kogif: standard output: No space left on device",
       "",
       0,
       Stdout::Full},
      {"InfoToFullOutput",
       {},
       {"info", "../in.gif"},
       1,
       "kogif: standard output: No space left on device",
       "",
       0,
       Stdout::Full},
      {"DecodeSummaryToFullOutput",
       {},
       decodeToOut,
       1,
       "kogif: standard output: No space left on device",
       "out.png",
       0644,
       Stdout::Full},
      {"DecodeToFullStandardOutput",
       {},
       {"decode", "../in.gif", "-"},
       1,
       "kogif: standard output: cannot write: No space left on device",
       "",
       0,
       Stdout::Full},
      {"EncodeToFullStandardOutput",
       {},
       {"encode", "../reference.png", "-"},
       1,
       "kogif: standard output: cannot write: No space left on device",
       "",
       0,
       Stdout::Full},
      {"SampleToFullStandardOutput",
       {},
       {"sample", "-"},
       1,
       "kogif: standard output: cannot write: No space left on device",
       "",
       0,
       Stdout::Full},
      {"InfoToClosedOutput",
       {},
       {"info", "../in.gif"},
       1,
       "kogif: standard output: Bad file descriptor",
       "",
       0,
       Stdout::Closed},
      {"QuietDecodeNeedsNoOutput",
       {},
       {"--quiet", "decode", "../in.gif", "out.png"},
       0,
       "",
       "out.png",
       0644,
       Stdout::Closed},
      // The link names the pipe as "pipe:[N]", which is no file name.
      // Named by a link, since an output's name must end in .png or .pam.
      {"StandardOutputPipeByName",
       {{"out.png", Kind::Link, "/dev/stdout"}},
       {"--quiet", "decode", "../in.gif", "out.png"},
       0,
       "",
       "-",
       0,
       Stdout::Pipe},
      // A reader that went away stops the command as SIGPIPE does, 128 + 13.
      {"HelpToBrokenPipe", {}, {"--help"}, 141, "", "", 0, Stdout::BrokenPipe},
  };
}

class OutputTableTest : public OutputFixture, public ::testing::WithParamInterface<OutputCase> {
 protected:
  // Makes the entries; false (with a skip) where this machine cannot.
  bool make(const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
      std::string path = work + "/" + e.name;
      bool made = true;
      switch (e.kind) {
        case Kind::File:
          made = writeFile(path, Bytes(e.value.begin(), e.value.end()));
          break;
        case Kind::Link:
          made = symlink(e.value.c_str(), path.c_str()) == 0;
          break;
        case Kind::HardLink:
          made = link((work + "/" + e.value).c_str(), path.c_str()) == 0;
          break;
        case Kind::Folder:
          made = e.name == "." || mkdir(path.c_str(), e.mode) == 0;
          break;
        case Kind::NullDevice:
          if (mknod(path.c_str(), S_IFCHR | e.mode, makedev(1, 3)) != 0) {
            EXPECT_EQ(errno, EPERM) << "mknod: " << std::strerror(errno);
            return false;
          }
          break;
      }
      EXPECT_TRUE(made) << e.name << ": " << std::strerror(errno);
      if (made && e.foreign) {
        const passwd* owner = unprivilegedUser();
        made = owner != nullptr && chown(path.c_str(), owner->pw_uid, owner->pw_gid) == 0;
        EXPECT_TRUE(made) << e.name << ": no owner to give";
      }
      if (made && e.kind != Kind::Link && e.kind != Kind::HardLink) {
        made = chmod(path.c_str(), e.mode) == 0;
        EXPECT_TRUE(made) << e.name;
      }
      if (!made) return false;
    }
    return true;
  }
};

TEST_P(OutputTableTest, LeavesTheTreeAsExpected) {
  const OutputCase& c = GetParam();
  if (c.runner == Runner::Root && geteuid() != 0) GTEST_SKIP() << "shows what root may do";
  const passwd* user = nullptr;
  if (c.runner == Runner::Unprivileged) {
    user = unprivilegedUser();
    if (geteuid() == 0 && user == nullptr) GTEST_SKIP() << "no unprivileged account";
  }

  const Bytes gif = smallGif();
  ASSERT_TRUE(writeFile(root + "/in.gif", gif));
  ASSERT_EQ(kogif({"--quiet", "decode", "../in.gif", "../reference.png"}).status, 0);
  const std::string reference = fileText(root + "/reference.png");
  ASSERT_EQ(reference.compare(1, 3, "PNG"), 0);
  if (user != nullptr) {
    Outcome reach = kogif({"info", "../in.gif"}, Stdout::Captured, user);
    if (reach.status != 0) GTEST_SKIP() << "the build is closed to " << user->pw_name;
  }
  if (!make(c.entries)) {
    GTEST_SKIP() << "this machine does not let the tests make a device node";
  }

  std::set<std::string> expectedNames = namesBelow(work);
  const bool inFolder = !c.landsIn.empty() && c.landsIn != "-";
  if (inFolder) expectedNames.insert(c.landsIn);
  struct stat before;
  bool replacing = inFolder && lstat((work + "/" + c.landsIn).c_str(), &before) == 0;

  Outcome run = kogif(c.args, c.out, user);
  EXPECT_EQ(run.status, c.status) << describe(run);
  if (!c.message.empty()) {
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_EQ(namesBelow(work), expectedNames) << "no temporary file is left behind";
  EXPECT_EQ(fileText(root + "/in.gif"), std::string(gif.begin(), gif.end()));

  for (const Entry& e : c.entries) {
    SCOPED_TRACE(e.name);
    std::string path = work + "/" + e.name;
    struct stat status;
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    switch (e.kind) {
      case Kind::File:
        if (e.name != c.landsIn) {
          EXPECT_EQ(fileText(path), e.value);
        }
        EXPECT_TRUE(S_ISREG(status.st_mode));
        break;
      case Kind::Link:
        EXPECT_EQ(fs::read_symlink(path).string(), e.value);
        break;
      case Kind::HardLink:
        EXPECT_TRUE(fs::equivalent(path, work + "/" + e.value)) << "still one file";
        break;
      case Kind::Folder:
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        break;
      case Kind::NullDevice:
        EXPECT_TRUE(S_ISCHR(status.st_mode));
        EXPECT_EQ(status.st_rdev, makedev(1, 3));
        break;
    }
  }
  if (c.landsIn == "-") {
    EXPECT_EQ(run.out, reference);
  }
  if (inFolder) {
    std::string path = work + "/" + c.landsIn;
    EXPECT_EQ(fileText(path), reference);
    struct stat status;
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, c.mode);
    if (replacing) {
      EXPECT_EQ(status.st_uid, before.st_uid) << "the owner is kept";
      EXPECT_EQ(status.st_gid, before.st_gid) << "the group is kept";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kogif, OutputTableTest, ::testing::ValuesIn(outputCases()),
                         [](const ::testing::TestParamInfo<OutputCase>& param) {
                           return param.param.name;
                         });

// ---------------------------------------------------------------------------------------------
// A FIFO is written as a stream
// ---------------------------------------------------------------------------------------------

TEST_F(OutputFixture, FifoIsWrittenInPlace) {
  ASSERT_TRUE(writeFile(root + "/in.gif", smallGif()));
  ASSERT_EQ(kogif({"--quiet", "decode", "../in.gif", "../reference.png"}).status, 0);
  const std::string fifo = work + "/out.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

  // Opened for writing too, so that opening blocks neither side and the reader never sees the
  // end before kogif has written.
  int reader = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Kogif run(work, root, Stdout::Captured, nullptr, {"--quiet", "decode", "../in.gif", "out.png"});
  std::string received;
  auto drain = [&] {
    char buffer[4096];
    for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) > 0;)
      received.append(buffer, got);
  };
  for (Clock::time_point end = Clock::now() + kGuard; run.running() && Clock::now() < end;) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Outcome done = run.wait();
  drain();
  close(reader);

  EXPECT_EQ(done.status, 0) << describe(done);
  EXPECT_EQ(received, fileText(root + "/reference.png"));
  struct stat status;
  ASSERT_EQ(lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(namesBelow(work), std::set<std::string>{"out.png"});
}

// ---------------------------------------------------------------------------------------------
// Signals while the output is pending
// ---------------------------------------------------------------------------------------------

// A picture of noise, whose PNG is about as large as its pixels. Its data are literal codes
// only, a clear code before the table would need 10 bits, which is quick to build.
Bytes noiseGif(int kSide) {
  constexpr int kMinCodeSize = 8;
  constexpr int kClearCode = 1 << kMinCodeSize;
  constexpr int kLiteralsPerClear = 254;
  std::vector<Rgb> palette;
  for (int i = 0; i < 256; ++i) {
    palette.push_back({static_cast<unsigned char>(i), static_cast<unsigned char>(i * 7),
                       static_cast<unsigned char>(i * 13)});
  }
  std::mt19937 random(11);
  std::vector<Code> codes;
  for (int i = 0; i < kSide * kSide; ++i) {
    if (i % kLiteralsPerClear == 0) codes.emplace_back(kClearCode);
    codes.emplace_back(static_cast<int>(random() & 0xFF));
  }
  codes.emplace_back(kClearCode + 1);
  return GifBuilder()
      .header()
      .screen(kSide, kSide, palette)
      .image(0, 0, kSide, kSide)
      .codes(kMinCodeSize, codes)
      .trailer()
      .bytes();
}

struct HandledSignal {
  const char* name;
  int number;
};

void PrintTo(const HandledSignal& s, std::ostream* os) {
  *os << s.name;
}

class SignalTest : public OutputFixture, public ::testing::WithParamInterface<HandledSignal> {};

TEST_P(SignalTest, RemovesThePendingFileAndExitsWith128PlusTheSignal) {
  const int number = GetParam().number;
  // Large enough that writing its PNG takes a while.
  ASSERT_TRUE(writeFile(root + "/in.gif", noiseGif(2048)));
  Kogif run(work, root, Stdout::Captured, nullptr, {"--quiet", "decode", "../in.gif", "out.png"});

  // The temporary file appears once the picture is read, and lasts while its PNG is written.
  bool seen = false;
  for (Clock::time_point end = Clock::now() + kGuard; !seen && Clock::now() < end;) {
    for (const std::string& name : namesBelow(work)) {
      seen = seen || name.rfind(kTemporaryPrefix, 0) == 0;
    }
    if (!seen && !run.running()) break;
    if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(seen) << "no temporary file was seen while the decode ran";
  run.signal(number);
  Outcome done = run.wait();

  EXPECT_EQ(done.status, 128 + number) << describe(done);
  EXPECT_EQ(namesBelow(work), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Kogif, SignalTest,
                         ::testing::Values(HandledSignal{"Int", SIGINT},
                                           HandledSignal{"Term", SIGTERM},
                                           HandledSignal{"Hup", SIGHUP},
                                           HandledSignal{"Pipe", SIGPIPE}),
                         [](const ::testing::TestParamInfo<HandledSignal>& param) {
                           return std::string(param.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// A full disk
// ---------------------------------------------------------------------------------------------

// A small tmpfs on a folder for the life of the test; mounted() tells whether that worked.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& folder, std::size_t bytes) : at(folder) {
    std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    ok = mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    error = ok ? 0 : errno;
  }
  ~SmallFileSystem() {
    if (ok) umount2(at.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return ok; }
  int why() const { return error; }

 private:
  std::string at;
  bool ok = false;
  int error = 0;
};

// Fills the file system of the folder with one file until it takes no more, then gives `spare`
// bytes back; false when it cannot.
bool fillUpTo(const std::string& filler, std::size_t spare) {
  int descriptor = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (descriptor < 0) return false;
  const std::vector<char> page(4096, 'f');
  off_t size = 0;
  for (ssize_t put; (put = write(descriptor, page.data(), page.size())) > 0;) size += put;
  bool full = errno == ENOSPC;
  off_t kept = size > static_cast<off_t>(spare) ? size - static_cast<off_t>(spare) : 0;
  bool ok = full && ftruncate(descriptor, kept) == 0;
  close(descriptor);
  return ok;
}

// An existing file rewritten in place, in a folder that takes no new names or as a file with
// other hard links, is given its new content only when the disk has room for all of it; else
// the command fails and the old file stays as it was. Once there is room, the same commands
// succeed.
TEST_F(OutputFixture, AFullDiskKeepsTheOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const passwd* user = unprivilegedUser();
  if (user == nullptr) GTEST_SKIP() << "no unprivileged account to close the folder to";
  ASSERT_TRUE(writeFile(root + "/in.gif", noiseGif(128)));
  ASSERT_EQ(kogif({"--quiet", "decode", "../in.gif", "../reference.png"}).status, 0);
  ASSERT_EQ(kogif({"--quiet", "encode", "../reference.png", "../reference.gif"}).status, 0);
  const std::string reference = fileText(root + "/reference.png");
  ASSERT_GT(reference.size(), 3 * 4096u) << "more than the old file's and a spare page";
  if (kogif({"info", "../in.gif"}, Stdout::Captured, user).status != 0) {
    GTEST_SKIP() << "the build is closed to " << user->pw_name;
  }
  SmallFileSystem disk(work, 512 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(disk.why());

  for (const char* name : {"out.png", "out.gif", "linked.png"}) {
    ASSERT_TRUE(writeFile(work + "/" + name, {'o', 'l', 'd'}));
    ASSERT_EQ(chmod((work + "/" + name).c_str(), 0666), 0);
  }
  ASSERT_EQ(link((work + "/linked.png").c_str(), (work + "/other.png").c_str()), 0);
  const std::set<std::string> names = {"filler", "linked.png", "other.png", "out.gif", "out.png"};

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const passwd* user;  // nobody, for whom the folder takes no new names
    std::size_t spare;   // free bytes: none, or room for the temporary file but not the copy
    std::string reference;
  };
  const std::vector<Case> cases = {
      {"decode_in_place", {"decode", "../in.gif", "out.png"}, user, 0, reference},
      {"encode_in_place",
       {"encode", "../reference.png", "out.gif"},
       user,
       0,
       fileText(root + "/reference.gif")},
      {"decode_into_hard_link",
       {"decode", "../in.gif", "linked.png"},
       nullptr,
       reference.size() + 4096,
       reference},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(work.c_str(), 0777), 0);
    ASSERT_TRUE(fillUpTo(work + "/filler", c.spare));
    ASSERT_EQ(chmod(work.c_str(), 0555), 0);
    Outcome full = kogif(c.args, Stdout::Captured, c.user);
    EXPECT_EQ(full.status, 1) << describe(full);
    EXPECT_NE(full.err.find(": no space for the new file of "), std::string::npos) << full.err;
    EXPECT_NE(full.err.find("; the old file is kept\n"), std::string::npos) << full.err;
    EXPECT_TRUE(fileText(work + "/" + c.args.back()) == "old") << "the old file is kept";
    EXPECT_EQ(namesBelow(work), names) << "no temporary file is left behind";

    ASSERT_EQ(unlink((work + "/filler").c_str()), 0);
    Outcome room = kogif(c.args, Stdout::Captured, c.user);
    EXPECT_EQ(room.status, 0) << describe(room);
    EXPECT_TRUE(fileText(work + "/" + c.args.back()) == c.reference) << "the new file is whole";
  }
  EXPECT_TRUE(fs::equivalent(work + "/linked.png", work + "/other.png")) << "still one file";
}

}  // namespace
}  // namespace kogif_test
