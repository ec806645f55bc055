// The pngfilter tool where it meets the file system, signals and pipes, run
// as a process: what render does to each kind of target, what a signal
// leaves behind, batch over link loops, write errors on standard output,
// standard input and pipes as documents, one-line range messages, escaped
// invisible controls, and text the module does not reach.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/png_builder.h"
#include "support/tool_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testpng::Bytes;
using testproc::ScratchDir;
using testproc::Slurp;
using testproc::WriteScratch;

// Runs the tool to its end and hands back status, out and err together. Tests that need their own
// descriptors, a signal in mid-run or bytes through a pipe go through Start or RunPiped instead.
testproc::ProcessRun RunTool(const std::vector<std::string>& args,
                             const testproc::RunOptions& options = {}) {
  return testproc::RunProgram(PNGFILTER_TOOL, args, options);
}

// A fresh empty folder in the scratch folder.
fs::path FreshDir(const std::string& name) {
  fs::path dir = ScratchDir() / name;
  // What an earlier run left here would show up in the Listing comparisons, so the folder is
  // emptied first. remove_all does not mind a folder that is absent.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Names only, one level deep, hidden files included. A set makes two listings comparable whatever
// order the file system gives, so a before and after pair shows a leftover or a lost entry at
// once.
std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// A small RGB picture with a gradient, enough to tell a real render.
Bytes SmallPng() {
  std::vector<Bytes> rows;
  for (uint8_t y = 0; y < 4; ++y) {
    Bytes row;
    for (uint8_t x = 0; x < 4; ++x) {
      // The largest value is 3 * 60 = 180, so the cast to a byte loses nothing.
      row.push_back(static_cast<uint8_t>(x * 60));
      row.push_back(static_cast<uint8_t>(y * 60));
      row.push_back(99);
    }
    rows.push_back(row);
  }
  // 4 by 4 pixels, 8 bits a sample, colour type 2 (RGB): each row above must hold 4 * 3 = 12
  // bytes.
  return testpng::SimplePng({4, 4, 8, 2}, rows);
}

// In a child: becomes the tool with the given arguments.
[[noreturn]] void ExecTool(const std::vector<std::string>& args) {
  // execv wants pointers to writable characters, so argv points into this copy. The copy must stay
  // alive and unchanged until the exec.
  std::vector<std::string> copy = args;
  std::vector<char*> argv{const_cast<char*>(PNGFILTER_TOOL)};
  for (std::string& a : copy)
    argv.push_back(a.data());
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  execv(PNGFILTER_TOOL, argv.data());
  // Reached only when the exec failed. _exit skips the exit handlers and the buffered output that
  // the child copied from the test process; 127 is what a shell reports for a command it cannot
  // run.
  _exit(127);
}

// The tool started with its standard streams on the given descriptors (-1:
// /dev/null) and fd3, when given, as descriptor 3; every signal at its
// default action, as a shell leaves it.
pid_t Start(const std::vector<std::string>& args,
            int in,
            int out,
            int err,
            const std::vector<std::string>& env = {},
            int fd3 = -1) {
  // The parent returns at once with the child's pid, or -1 when fork failed, and the caller
  // collects the child with Wait. The child never returns from here: ExecTool replaces it or
  // exits.
  pid_t pid = fork();
  if (pid != 0)
    return pid;
  // Opened for reading and writing, so that one descriptor can stand in for any of the three
  // streams.
  int null = open("/dev/null", O_RDWR);
  // The three streams are set in order, so a given descriptor numbered 0 to 2 could be overwritten
  // before its turn; callers pass higher ones.
  dup2(in >= 0 ? in : null, 0);
  dup2(out >= 0 ? out : null, 1);
  dup2(err >= 0 ? err : null, 2);
  if (fd3 >= 0) {
    // The detour through a number of 10 or more matters when fd3 is already 3: dup2(3, 3) would
    // change nothing and keep a close-on-exec flag, while a copy put on 3 comes without that flag.
    int copy = fcntl(fd3, F_DUPFD, 10);
    dup2(copy, 3);
  }
  // Drops what the child inherited, up to descriptor 255. Above all this is the write end of
  // RunPiped's feed pipe: if the tool held it open itself, its read of the document would never
  // reach the end.
  for (int fd = fd3 >= 0 ? 4 : 3; fd < 256; ++fd)
    close(fd);
  // An ignored signal stays ignored across exec, and RunPiped ignores SIGPIPE in this process, so
  // the defaults have to be put back here.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    signal(sig, SIG_DFL);
  // The mask of blocked signals also survives exec; a blocked SIGINT or SIGTERM would leave the
  // RenderSignal tests waiting for a child that does not stop.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // A module path in the environment of the test run must not reach the tool. This comes before
  // the loop so that env can still set one on purpose.
  unsetenv("PNGFILTER_MODULE");
  // Each entry has the form NAME=value and is split at the first '=', so the value may contain
  // more of them.
  for (const std::string& e : env)
    setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
  ExecTool(args);
}

// The exit status as a shell gives it: 128 + the signal that ended it.
int Wait(pid_t pid) {
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) != pid)
    return -1;
  // A child ended by SIGINT (2) gives 130, the same as one that catches it and exits with 130;
  // callers cannot tell the two apart.
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// The -1 is what a caller sees when the pipes could not be made. No exit status equals it, so a
// comparison with an expected status fails.
struct Piped {
  int status = -1;
  std::string out, err;
};

// Runs the tool with bytes fed through a pipe, on standard input or (as a
// shell's <(...) gives it) as /dev/fd/3; "@" in args stands for that name.
Piped RunPiped(std::vector<std::string> args, const std::string& bytes, bool asFd3 = false) {
  // The tool may stop reading early; the feeding thread then gets EPIPE.
  signal(SIGPIPE, SIG_IGN);
  // In each pair, index 0 is the read end and index 1 the write end.
  int feed[2], out[2], err[2];
  if (pipe(feed) != 0 || pipe(out) != 0 || pipe(err) != 0)
    return {};
  for (std::string& a : args)
    if (a == "@")
      a = "/dev/fd/3";
  // With asFd3 the document is on descriptor 3 and standard input is /dev/null, so a tool that
  // read the wrong stream would find nothing.
  pid_t pid =
      asFd3 ? Start(args, -1, out[1], err[1], {}, feed[0]) : Start(args, feed[0], out[1], err[1]);
  // The parent gives up the child's ends right after the fork. Its own copies of out[1] and err[1]
  // would keep drain from ever seeing the end, and its copy of feed[0] would let the writer block
  // forever on a tool that has stopped reading.
  close(feed[0]);
  close(out[1]);
  close(err[1]);
  // Feeding runs beside the reading because a pipe holds only a limited amount: writing a large
  // document first could block on a tool that is itself blocked on output nobody reads.
  std::thread writer([&] {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t put = write(feed[1], bytes.data() + at, bytes.size() - at);
      if (put <= 0)
        break;
      // A write to a pipe may take only part of the bytes, so the loop goes on from where it
      // stopped.
      at += static_cast<size_t>(put);
    }
    // Closing the last write end is what tells the tool that the document is complete. With empty
    // bytes this happens at once.
    close(feed[1]);
  });
  Piped r;
  auto drain = [](int fd, std::string& into) {
    char buf[65536];
    // Ends on 0, when every write end is closed, and also on a read error.
    for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;)
      into.append(buf, static_cast<size_t>(got));
    close(fd);
  };
  // Both outputs are drained at the same time; reading one to its end first could leave the tool
  // stuck on the other. The two threads fill different members of r, so no lock is needed.
  std::thread errReader([&] { drain(err[0], r.err); });
  drain(out[0], r.out);
  errReader.join();
  writer.join();
  // Waiting comes last: a tool blocked on a full pipe cannot exit before its output has been read.
  r.status = Wait(pid);
  return r;
}

// ---------------------------------------------------------------------------
// render's targets

struct NodeState {
  // The inode number shows whether a node was replaced by another of the same name, the mode holds
  // the file type as well as the permissions, and rdev tells which device a device node stands
  // for.
  ino_t inode = 0;
  mode_t mode = 0;
  dev_t rdev = 0;
};

NodeState StateOf(const fs::path& p) {
  struct stat st {};
  // lstat, not stat, so that a link is described itself and not what it points to; stat would fail
  // on the dangling one. On failure the fields stay zero.
  lstat(p.c_str(), &st);
  return {st.st_ino, st.st_mode, st.st_rdev};
}

enum class Node { Fifo, Folder, CharDevice, Socket, DanglingLink };

// The name goes into scratch file names and into the test's own name, so it must be unique and
// made of letters and digits. Status 0 marks a target that is written in place, 2 one that is
// refused.
struct TargetCase {
  const char* name;
  Node node;
  int status;           // the render's exit status
  const char* message;  // in what it printed
};

class RenderTarget : public ::testing::TestWithParam<TargetCase> {};

// Makes a node of the wanted kind, renders onto it with --force, and checks that the same node is
// still there with nothing beside it. The flag keeps an ordinary refusal to overwrite from hiding
// how the kind itself is treated.
TEST_P(RenderTarget, IsRefusedOrWrittenInPlaceAndStaysWhatItWas) {
  const TargetCase& c = GetParam();
  const fs::path input = WriteScratch(std::string("target-in-") + c.name + ".png", SmallPng());
  const fs::path dir = FreshDir(std::string("target-") + c.name);
  const fs::path node = dir / "out.png";
  int socketFd = -1;
  switch (c.node) {
    case Node::Fifo:
      ASSERT_EQ(mkfifo(node.c_str(), 0644), 0);
      break;
    case Node::Folder:
      fs::create_directory(node);
      // WriteScratch is given names relative to the scratch folder, hence fs::relative. The file
      // inside shows later that the folder's contents were left alone.
      WriteScratch(fs::relative(node / "inside.txt", ScratchDir()).string(), Bytes{'x'});
      break;
    case Node::CharDevice:
      if (geteuid() != 0)
        GTEST_SKIP() << "making a character device needs root";
      // On a nodev mount the node could be made but not opened, and the render would fail for a
      // reason that is not the tool's.
      if (struct statvfs fsInfo{}; statvfs(dir.c_str(), &fsInfo) == 0 && (fsInfo.f_flag & ST_NODEV))
        GTEST_SKIP() << "the scratch folder's file system does not allow devices (nodev)";
      // Major 1, minor 3 is the null device on Linux, so the render's bytes can be written to it
      // and vanish.
      if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "mknod refused here: " << std::strerror(errno);
      break;
    case Node::Socket: {
      socketFd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // sun_path is a small fixed array. The length must be strictly less than its size, to leave
      // room for the terminating zero that strcpy writes.
      ASSERT_LT(node.string().size(), sizeof addr.sun_path);
      std::strcpy(addr.sun_path, node.c_str());
      // bind creates the socket's node in the file system. Nothing listens on it; the test needs
      // only the node.
      ASSERT_EQ(bind(socketFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      break;
    }
    case Node::DanglingLink:
      // The link's target is relative to dir. Were the render to write through the link,
      // nowhere.png would appear there and change the listing.
      fs::create_symlink("nowhere.png", node);
      break;
  }
  // Taken once the node exists and before the tool starts, so that any difference later comes from
  // the render.
  const NodeState before = StateOf(node);
  const std::set<std::string> listing = Listing(dir);

  // A FIFO needs a reader; what it gets is the picture a file gets.
  std::string received;
  // Opening a FIFO for writing blocks until someone opens it for reading, so the reader must be
  // running before the tool is. It ends when the writer closes the FIFO, and it is joined before
  // received is looked at.
  std::thread reader;
  if (c.node == Node::Fifo)
    reader = std::thread([&] { received = Slurp(node); });
  testproc::ProcessRun r = RunTool({"render", input.string(), "-o", node.string(), "--force"});
  if (reader.joinable())
    reader.join();
  if (socketFd >= 0)
    close(socketFd);

  EXPECT_EQ(r.status, c.status) << r.err;
  // Searched in both streams together, so the case does not fix which of them carries the message.
  EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
  const NodeState after = StateOf(node);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.mode, before.mode);
  EXPECT_EQ(after.rdev, before.rdev);
  EXPECT_EQ(Listing(dir), listing) << "nothing made beside the target";
  if (c.node == Node::Folder) {
    EXPECT_EQ(Listing(node), std::set<std::string>{"inside.txt"});
  }
  if (c.node == Node::Fifo) {
    // Placed beside dir, not in it, and compared byte for byte with what came through the FIFO.
    const fs::path plain = dir.parent_path() / (std::string("target-plain-") + c.name + ".png");
    // This render runs without --force, so a file left by an earlier run would make it refuse.
    fs::remove(plain);
    ASSERT_EQ(RunTool({"render", input.string(), "-o", plain.string()}).status, 0);
    EXPECT_EQ(received, Slurp(plain));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds,
                         RenderTarget,
                         ::testing::Values(TargetCase{"fifo", Node::Fifo, 0, "wrote"},
                                           TargetCase{"folder", Node::Folder, 2, "is a folder"},
                                           TargetCase{"chardev", Node::CharDevice, 0, "wrote"},
                                           TargetCase{"socket", Node::Socket, 2, "is a socket"},
                                           TargetCase{"dangling", Node::DanglingLink, 2,
                                                      "which does not exist"}),
                         [](const auto& p) { return std::string(p.param.name); });

// Follows one file through a refusal and then a forced render, both by way of a symbolic link.
// Content, mode, owner, the link and the folder's listing are each checked, since replacing a file
// can lose any of them.
TEST(RenderTargetFile, ReplacedFileKeepsModeAndOwnerAndLinksAreWrittenThrough) {
  const fs::path input = WriteScratch("keep-mode-in.png", SmallPng());
  const fs::path dir = FreshDir("keep-mode");
  const fs::path file = dir / "private.png";
  const fs::path link = dir / "link.png";
  WriteScratch(fs::relative(file, ScratchDir()).string(), Bytes{'o', 'l', 'd'});
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  const bool root = geteuid() == 0;
  // Only a privileged process can give a file away. With another owner, a replacement simply
  // created by root would be noticed, as it would belong to root.
  if (root) {
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  }
  fs::create_symlink("private.png", link);

  // Without --force an existing file stays; /dev/null needs no --force.
  EXPECT_EQ(RunTool({"render", input.string(), "-o", link.string()}).status, 2);
  EXPECT_EQ(Slurp(file), "old");
  testproc::ProcessRun null = RunTool({"render", input.string(), "-o", "/dev/null"});
  EXPECT_EQ(null.status, 0) << null.err;

  testproc::ProcessRun r = RunTool({"render", input.string(), "-o", link.string(), "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(link)) << "the link itself stays";
  EXPECT_EQ(fs::read_symlink(link), "private.png");
  const std::string written = Slurp(file);
  // A PNG signature starts with a byte that is not text, followed by the letters PNG, hence offset
  // 1.
  EXPECT_EQ(written.substr(1, 3), "PNG");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_EQ(Listing(dir), (std::set<std::string>{"link.png", "private.png"}));
}

// These failures give status 1, where the targets refused for their kind give 2. The --force flag
// rules out an existing file as the reason.
TEST(RenderTargetFile, ANewFileWhereNoneCanBeMadeSaysWhy) {
  const fs::path input = WriteScratch("no-new-in.png", SmallPng());
  struct Case {
    std::string target;
    std::string message;
  };
  std::vector<Case> cases = {
      {(ScratchDir() / "no-such-folder" / "x.png").string(), "the folder"},
  };
  // An entry of /proc can exist while the folder still allows no new file beside it, so the
  // message must name the folder and not the target.
  if (fs::exists("/proc/version"))
    cases.push_back({"/proc/version", "the folder /proc does not allow a new file"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    testproc::ProcessRun r = RunTool({"render", input.string(), "-o", c.target, "--force"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// ---------------------------------------------------------------------------
// signals during a render

// An RGB image of noise, stored: large and slow to compress at level 9.
const fs::path& LargeNoisePng() {
  // Built on first use and then shared by every RenderSignal case in the process, since making it
  // is costly.
  static const fs::path path = [] {
    const uint32_t side = 4000;
    Bytes raw;
    // 4000 rows of 4000 * 3 + 1 = 12001 bytes come to 48,004,000, reserved at once to spare
    // regrowth.
    raw.reserve(static_cast<size_t>(side) * (side * 3 + 1));
    // The start value of a xorshift generator. It is fixed, so each run makes the same picture,
    // and it must not be zero, because zero would stay zero.
    uint64_t x = 88172645463325252ull;
    for (uint32_t y = 0; y < side; ++y) {
      // The filter type byte that starts each PNG row; 0 means unfiltered.
      raw.push_back(0);
      for (uint32_t i = 0; i < side * 3; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        raw.push_back(static_cast<uint8_t>(x));
      }
    }
    Bytes png = testpng::PngBuilder()
                    .IHDR({side, side, 8, 2})
                    .IDATCompressed(testpng::Zlib(raw, 0))
                    .IEND()
                    .bytes();
    return WriteScratch("noise.png", png);
  }();
  return path;
}

// Whether the process holds a file in dir open (the partial picture, named
// or not).
bool WritesInto(pid_t pid, const fs::path& folder) {
  std::error_code ec;
  // The links in /proc/PID/fd show resolved paths, so the folder must be resolved too, or a link
  // on the way to the scratch folder would prevent a match.
  const fs::path dir = fs::canonical(folder, ec);
  // If the process is already gone the folder cannot be opened; with ec the iteration is then
  // empty and the answer is false.
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string to = fs::read_symlink(e.path(), ec).string();
    // The slash keeps siblings apart: without it signal-2-named would count as inside signal-2. An
    // unnamed file made with O_TMPFILE also shows a path below its folder, so it matches as well.
    if (!ec && to.rfind(dir.string() + "/", 0) == 0)
      return true;
  }
  return false;
}

struct SignalCase {
  int sig;
  bool named;  // the partial file has a name (no O_TMPFILE)
};

class RenderSignal : public ::testing::TestWithParam<SignalCase> {};

// Starts a long render, waits until its output is open, sends the signal and looks at what
// remains. This is done once for a new target and once for an existing one.
TEST_P(RenderSignal, LeavesTheTargetFolderAsItWas) {
  const SignalCase c = GetParam();
  const fs::path input = LargeNoisePng();
  const fs::path dir = FreshDir("signal-" + std::to_string(c.sig) + (c.named ? "-named" : ""));
  const fs::path kept = dir / "kept.png";
  WriteScratch(fs::relative(kept, ScratchDir()).string(), Bytes{'k'});
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replacing a file" : "a new file");
    const fs::path target = replace ? kept : dir / "new.png";
    const std::set<std::string> before = Listing(dir);
    std::vector<std::string> env;
    if (c.named)
      env.push_back("PNGFILTER_NAMED_PARTIAL=1");
    // Noise at level 9 keeps the render busy, so that the signal arrives while the picture is
    // still partial.
    pid_t pid = Start({"render", input.string(), "-o", target.string(), "--force", "--level", "9"},
                      -1, -1, -1, env);
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A signal sent before the output is open would prove nothing about its removal, so the open
    // file is polled for every 2 ms. The deadline turns a render that never gets there into a
    // failure instead of a hang.
    while (!WritesInto(pid, dir) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(WritesInto(pid, dir)) << "the render never opened its output";
    kill(pid, c.sig);
    // For SIGTERM (15) this is 143.
    EXPECT_EQ(Wait(pid), 128 + c.sig);
    EXPECT_EQ(Listing(dir), before);
    // Holds in both rounds: kept.png is a bystander in the first and the target in the second,
    // where it must still have its old byte.
    EXPECT_EQ(Slurp(kept), "k");
  }
}

INSTANTIATE_TEST_SUITE_P(Signals,
                         RenderSignal,
                         ::testing::Values(SignalCase{SIGINT, false},
                                           SignalCase{SIGTERM, false},
                                           SignalCase{SIGINT, true},
                                           SignalCase{SIGTERM, true}),
                         [](const auto& p) {
                           return std::string(p.param.sig == SIGINT ? "Int" : "Term") +
                                  (p.param.named ? "Named" : "Unnamed");
                         });

// ---------------------------------------------------------------------------
// batch over links

TEST(BatchLinks, LoopsEndAndEachFileIsReportedOnce) {
  const fs::path root = FreshDir("loops");
  fs::create_directories(root / "sub" / "deeper");
  for (const char* name : {"a.png", "sub/b.png", "sub/deeper/c.png"})
    WriteScratch(fs::relative(root / name, ScratchDir()).string(), SmallPng());
  // The three links all lead back to root: ".." from sub, "../.." from sub/deeper and "." from
  // root itself. A walk that followed them blindly would not end by itself.
  fs::create_directory_symlink("..", root / "sub" / "up");
  fs::create_directory_symlink("../..", root / "sub" / "deeper" / "top");
  fs::create_directory_symlink(".", root / "here");
  const fs::path named = ScratchDir() / "loops-link";
  // This link lies outside the fresh folder, so one left by an earlier run must go first, or
  // making it again would throw.
  fs::remove(named);
  fs::create_directory_symlink(root, named);

  // The link named on the command line is followed; the same folder named
  // again is walked once.
  testproc::ProcessRun r =
      RunTool({"batch", "--json", "--no-progress", named.string(), root.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, int> seen;
  std::istringstream lines(r.out);
  // Each output line is one JSON object. Counting by bare file name makes a file reached by two
  // different paths count twice, which the comparison would catch.
  for (std::string line; std::getline(lines, line);)
    seen[fs::path(json::parse(line)["file"].get<std::string>()).filename().string()]++;
  EXPECT_EQ(seen, (std::map<std::string, int>{{"a.png", 1}, {"b.png", 1}, {"c.png", 1}}));
}

// What the tool writes to a terminal of the given width.
std::string OnTerminal(const std::vector<std::string>& args, int columns) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  int master = -1;
  // The child gets the new terminal as its standard input, output and error, so the tool finds a
  // real terminal with the given width.
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0)
    ExecTool(args);
  std::string out;
  if (pid < 0)
    return out;
  char buffer[4096];
  // On Linux the read fails with EIO, not 0, once the child's side of the terminal is closed; that
  // ends the loop, while an interrupted read is tried again.
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0)
      out.append(buffer, static_cast<size_t>(n));
  close(master);
  // Collects the child so that no zombie stays; its status is not used.
  Wait(pid);
  return out;
}

TEST(BatchTable, FitsEightyColumnsOrTheTerminal) {
  const fs::path file = WriteScratch("table.png", SmallPng());
  testproc::ProcessRun r = RunTool({"batch", "--no-progress", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_LE(line.size(), 80u) << line;
  EXPECT_EQ(count, 2);
  // On a terminal: the table where it fits, else one figure a line.
  for (int columns : {40, 100}) {
    SCOPED_TRACE(columns);
    const std::string out = OnTerminal({"batch", "--no-progress", file.string()}, columns);
    std::istringstream shown(out);
    count = 0;
    // The terminal turns each newline into CR LF and getline leaves the CR in the line. At 100
    // columns the limit is min(100, 81) = 81, which is 80 characters and the CR; at 40 it is 40,
    // which leaves 39 for text.
    for (std::string line; std::getline(shown, line); ++count)
      EXPECT_LE(line.size(), static_cast<size_t>(std::min(columns, 81))) << line;  // with its CR
    // One file gives 9 lines at 40 columns, where the table does not fit, and the usual 2 at 100.
    EXPECT_EQ(count, columns < 80 ? 9 : 2) << out;
  }
}

// ---------------------------------------------------------------------------
// standard output that cannot be written

class FullOutput : public ::testing::TestWithParam<std::vector<std::string>> {};

// Every write to /dev/full fails with "no space left on device". Each command must notice that its
// report was lost and not end with status 0.
TEST_P(FullOutput, IsAWriteErrorAndStatusOne) {
  if (!fs::exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full";
  const fs::path file = WriteScratch("full.png", SmallPng());
  std::vector<std::string> args = GetParam();
  args.push_back(file.string());
  const int full = open("/dev/full", O_WRONLY);
  const fs::path errPath = ScratchDir() / "full-err.txt";
  // Start takes descriptors, so standard error goes to a file that can be read back after the tool
  // has ended.
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int status = Wait(Start(args, -1, full, err));
  close(full);
  close(err);
  EXPECT_EQ(status, 1);
  EXPECT_NE(Slurp(errPath).find("pngfilter: write error: no space left on device"),
            std::string::npos)
      << Slurp(errPath);
}

INSTANTIATE_TEST_SUITE_P(Commands,
                         FullOutput,
                         ::testing::Values(std::vector<std::string>{"info"},
                                           std::vector<std::string>{"info", "--json"},
                                           std::vector<std::string>{"trace"},
                                           std::vector<std::string>{"check"},
                                           std::vector<std::string>{"check", "--json"},
                                           std::vector<std::string>{"batch", "--no-progress"},
                                           std::vector<std::string>{"batch", "--json"}),
                         [](const auto& p) {
                           // gtest accepts only letters, digits and underscores in a test name, so
                           // the rest is dropped: info with --json becomes infojson. The results
                           // must stay distinct.
                           std::string name;
                           for (const std::string& a : p.param)
                             for (char ch : a)
                               if (std::isalnum(static_cast<unsigned char>(ch)))
                                 name += ch;
                           return name;
                         });

// ---------------------------------------------------------------------------
// standard input and pipes

std::string Renamed(std::string text, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains from is not
  // replaced again. from must not be empty.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// A report with its timings taken out.
std::string Untimed(const std::string& text) {
  // Timings differ from run to run. In the text report the figure goes and the label stays; in
  // JSON the whole milliseconds member goes. The result is for comparing only and need not parse
  // as JSON.
  std::string t = std::regex_replace(text, std::regex("  time: +[0-9.]+ ms"), "  time:");
  return std::regex_replace(t, std::regex("\"milliseconds\":[0-9.e+-]+"), "");
}

TEST(PipedInput, GivesTheSameReportAsTheFile) {
  // Text and a palette, so that the reports have something to differ in.
  const Bytes png = testpng::PngBuilder()
                        .IHDR({3, 2, 8, 3})
                        .PLTE({1, 2, 3, 40, 50, 60, 200, 100, 0})
                        .tEXt("Title", "piped")
                        .IDAT(testpng::RawRows({{0, 1, 2}, {2, 1, 0}}))
                        .IEND()
                        .bytes();
  const fs::path file = WriteScratch("piped.png", png);
  const std::string bytes(png.begin(), png.end());
  struct Case {
    std::vector<std::string> args;  // "-" or "@" stands for the document
    bool asFd3;
  };
  const Case cases[] = {
      {{"info", "-"}, false},
      {{"info", "--json", "-"}, false},
      {{"trace", "-"}, false},
      {{"check", "-"}, false},
      {{"check", "--json", "-"}, false},
      {{"info", "/dev/stdin"}, false},
      {{"info", "@"}, true},
      {{"check", "@"}, true},
  };
  // Runs the same arguments twice, on the file and through a pipe, and compares the two. The
  // expected text comes from the tool itself, so a change of the report's layout does not break
  // this test.
  for (const Case& c : cases) {
    std::vector<std::string> onFile = c.args;
    std::string name;
    for (std::string& a : onFile)
      if (a == "-" || a == "/dev/stdin" || a == "@") {
        // RunPiped turns "@" into /dev/fd/3, so that is the name the tool will print.
        name = a == "@" ? "/dev/fd/3" : a;
        a = file.string();
      }
    SCOPED_TRACE(onFile[0] + " " + name);
    testproc::ProcessRun want = RunTool(onFile);
    ASSERT_EQ(want.status, 0) << want.err;
    Piped got = RunPiped(c.args, bytes, c.asFd3);
    EXPECT_EQ(got.status, want.status) << got.err;
    // The report names its document, so the file's path in the expected text is first replaced by
    // the name used for the pipe.
    EXPECT_EQ(Untimed(got.out), Untimed(Renamed(want.out, file.string(), name)));
    EXPECT_EQ(got.err, want.err);
  }

  // render - writes the picture a render of the file writes.
  const fs::path dir = FreshDir("piped-render");
  // Both targets lie in a fresh folder, so neither render needs --force.
  ASSERT_EQ(RunTool({"render", file.string(), "-o", (dir / "from-file.png").string()}).status, 0);
  Piped render = RunPiped({"render", "-", "-o", (dir / "from-pipe.png").string()}, bytes);
  ASSERT_EQ(render.status, 0) << render.err;
  EXPECT_EQ(Slurp(dir / "from-pipe.png"), Slurp(dir / "from-file.png"));
}

TEST(PipedInput, EmptyAndTooLargeInputsAreSaid) {
  testproc::ProcessRun null = RunTool({"info", "/dev/null"});
  EXPECT_EQ(null.status, 1);
  EXPECT_NE(null.err.find("/dev/null: the file is empty"), std::string::npos) << null.err;
  Piped empty = RunPiped({"info", "-"}, "");
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("-: the file is empty"), std::string::npos) << empty.err;

  // A piped document is held in memory within --max-memory.
  std::vector<Bytes> rows(300, Bytes(300 * 3, 7));
  const Bytes png = testpng::PngBuilder()
                        .IHDR({300, 300, 8, 2})
                        .IDAT(testpng::RawRows(rows), 0, 0)
                        .IEND()
                        .bytes();
  // 300 rows of 900 sample bytes would shrink to almost nothing if compressed. The limit of 64K is
  // 65536 bytes, so the document must be checked to be well above it, or the refusal below would
  // not be put to the test.
  ASSERT_GT(png.size(), 200000u);
  Piped big = RunPiped({"info", "--max-memory", "64K", "-"}, std::string(png.begin(), png.end()));
  EXPECT_EQ(big.status, 1);
  EXPECT_NE(big.err.find("more than 64.0 KiB"), std::string::npos) << big.err;
  EXPECT_NE(big.err.find("--max-memory"), std::string::npos) << big.err;
}

// ---------------------------------------------------------------------------
// options and text

TEST(ToolOptions, OutOfRangeValuesGiveOneLine) {
  const fs::path file = WriteScratch("ranged.png", SmallPng());
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // 4294967296 is 2 to the 32nd, one more than a 32-bit unsigned number holds; it must be refused
  // and not wrap round to 0.
  const Case cases[] = {
      {{"batch", "-j", "0", file.string()}, "--jobs must be at least 1"},
      {{"batch", "--jobs", "-3", file.string()}, "--jobs must be at least 1"},
      {{"info", "--rows-per-read", "-1", file.string()}, "--rows-per-read must be at least 0"},
      {{"info", "--rows-per-read", "4294967296", file.string()},
       "--rows-per-read must be at most 4294967295"},
      {{"render", file.string(), "--level", "10"}, "--level must be at most 9"},
      {{"render", file.string(), "--level", "fast"}, "--level must be a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testproc::ProcessRun r = RunTool(c.args);
    EXPECT_EQ(r.status, 2);
    // Exactly one newline: the message must not be followed by usage text.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // rfind with position 0 can match only at the start, so this asks whether err begins with the
    // message.
    EXPECT_EQ(r.err.rfind("pngfilter: " + c.message, 0), 0u) << r.err;
  }
}

TEST(ToolOptions, ModuleAfterTheCommandIsDocumentedAndCheckRejectsIt) {
  for (const char* cmd : {"info", "trace", "render", "batch"}) {
    testproc::ProcessRun help = RunTool({cmd, "--help"});
    EXPECT_NE(help.out.find("--module PATH"), std::string::npos) << cmd;
  }
  // check never loads the module: --module after it is refused (before it,
  // it is the program's option and check leaves it unused).
  const fs::path file = WriteScratch("module-check.png", SmallPng());
  // The option is tried both after and before the file, and both as two arguments and joined with
  // '='.
  for (const auto& args : {std::vector<std::string>{"check", file.string(), "--module", "m.so"},
                           std::vector<std::string>{"check", "--module=m.so", file.string()}}) {
    testproc::ProcessRun r = RunTool(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--module is not for check"), std::string::npos) << r.err;
  }
  // The test makes no m.so, so success here fits a check that does not try to load it.
  EXPECT_EQ(RunTool({"--module", "m.so", "check", file.string()}).status, 0);
}

TEST(ToolText, InvisibleAndBidiControlsAreEscaped) {
  // U+202E right-to-left override, U+200B zero width space, U+2066
  // left-to-right isolate, U+FEFF zero width no-break space.
  const std::string value = "abc\u202Efed\u200B\u2066x\uFEFF";
  const fs::path file = WriteScratch("bidi.png", testpng::PngBuilder()
                                                     .IHDR({1, 1, 8, 0})
                                                     .iTXt("Comment", "en", "", value)
                                                     .IDAT(testpng::RawRows({{0}}))
                                                     .IEND()
                                                     .bytes());
  testproc::ProcessRun text = RunTool({"info", file.string()});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("abc\\u202efed\\u200b\\u2066x\\ufeff"), std::string::npos) << text.out;
  for (const char* raw : {"\u202E", "\u200B", "\u2066", "\uFEFF"})
    EXPECT_EQ(text.out.find(raw), std::string::npos);
  // JSON keeps the value exact.
  testproc::ProcessRun j = RunTool({"info", "--json", file.string()});
  EXPECT_EQ(json::parse(j.out)["text"][0]["international"]["text"], value);
}

// PNG allows text chunks on either side of the image data. One chunk goes before it and three
// after, to show that info reports the late ones separately.
TEST(ToolInfo, NamesTextAndXmpAfterTheImageData) {
  const Bytes png = testpng::PngBuilder()
                        .IHDR({1, 1, 8, 0})
                        .tEXt("Title", "before")
                        .IDAT(testpng::RawRows({{0}}))
                        .tEXt("Comment", "after")
                        .zTXt("Software", "an editor")
                        .iTXt("XML:com.adobe.xmp", "", "", "<x:xmpmeta/>")
                        .IEND()
                        .bytes();
  const fs::path file = WriteScratch("late-text.png", png);
  testproc::ProcessRun text = RunTool({"info", file.string()});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("Title = before"), std::string::npos) << text.out;
  // The count is 2 although three chunks follow the image data: the iTXt chunk with the XMP
  // keyword is reported on a line of its own.
  EXPECT_NE(text.out.find("after IDAT:     2 text chunks the module does not read: tEXt "
                          "Comment, zTXt Software"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("after IDAT:     an XMP packet the module does not read"),
            std::string::npos)
      << text.out;
  const json j = json::parse(RunTool({"info", "--json", file.string()}).out);
  EXPECT_EQ(j["afterImageData"]["textChunks"], 2);
  // The late chunks keep their file order, so index 1 is the zTXt one.
  EXPECT_EQ(j["afterImageData"]["text"][1]["keyword"], "Software");
  EXPECT_EQ(j["afterImageData"]["xmp"], true);

  // A file with all its text before the image data has no such line.
  const fs::path plain = WriteScratch("early-text.png", SmallPng());
  EXPECT_EQ(RunTool({"info", plain.string()}).out.find("after IDAT"), std::string::npos);
}

}  // namespace
