// The tool's input and output at the edges: documents that cannot be mapped
// (pipes, standard input, devices) are held in memory; render's output never
// replaces what is not a regular file and leaves nothing half written, even
// when a signal ends the program; standard output is checked at exit.
#include "tools/pngfilter/io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <vector>

#include "tools/png_format.h"
#include "tools/pngfilter/exit_status.h"
#include "tools/pngfilter/text.h"

namespace pngtool {
namespace {

namespace fs = std::filesystem;

// Reads everything from fd into bytes, at most maxBytes (0: no cap). A
// document that does not begin with the PNG signature is not read further.
bool ReadAll(int fd, uint64_t maxBytes, std::vector<uint8_t>& bytes, std::string* why) {
  // One byte past the cap tells that there is more.
  const uint64_t most = maxBytes == 0 ? UINT64_MAX : maxBytes + 1;
  size_t size = 0;
  bytes.resize(static_cast<size_t>(std::min<uint64_t>(uint64_t{64} << 10, most)));
  for (;;) {
    if (size == bytes.size()) {
      if (size >= most)
        break;
      bytes.resize(static_cast<size_t>(std::min<uint64_t>(uint64_t{size} * 2, most)));
    }
    ssize_t got = read(fd, bytes.data() + size, bytes.size() - size);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      *why = SystemReason(errno);
      return false;
    }
    if (got == 0)
      break;
    size += static_cast<size_t>(got);
    if (size >= sizeof pngformat::kSignature &&
        size - static_cast<size_t>(got) < sizeof pngformat::kSignature &&
        std::memcmp(bytes.data(), pngformat::kSignature, sizeof pngformat::kSignature) != 0)
      break;  // judged as not a PNG file by the caller
  }
  if (size >= most) {
    *why = "more than " + SizeText(maxBytes) +
           ", the most the tool holds in memory of a document that is not a regular file "
           "(--max-memory); save it to a file first";
    return false;
  }
  bytes.resize(size);
  bytes.shrink_to_fit();
  return true;
}

std::string KindName(mode_t mode) {
  if (S_ISDIR(mode))
    return "a folder";
  if (S_ISSOCK(mode))
    return "a socket";
  if (S_ISBLK(mode))
    return "a block device";
  if (S_ISFIFO(mode))
    return "a FIFO";
  if (S_ISCHR(mode))
    return "a character device";
  return "not a regular file";
}

// The partial file a signal handler removes: its name, and whether it holds
// one. Signals are blocked while either changes.
char gPartialName[PATH_MAX];
volatile sig_atomic_t gHavePartial = 0;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void OnCleanupSignal(int sig) {
  if (gHavePartial != 0)
    unlink(gPartialName);
  // Ends the program by the same signal once the handler returns.
  signal(sig, SIG_DFL);
  raise(sig);
}

class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals)
      sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

void SetPartialName(const std::string& name) {
  SignalsBlocked blocked;
  gHavePartial = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (name.empty() || name.size() >= sizeof gPartialName)
    return;
  std::memcpy(gPartialName, name.c_str(), name.size() + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gHavePartial = 1;
}

std::string HiddenName(const fs::path& dir, const fs::path& target) {
  static std::minstd_rand random{std::random_device{}()};
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix(6, 'x');
  for (char& c : suffix)
    c = kLetters[random() % (sizeof kLetters - 1)];
  // Built by appending: GCC 12 at -O3 sees a false overlap in a chain of +.
  std::string name(1, '.');
  name += target.filename().string();
  name += '.';
  name += suffix;
  return (dir / name).string();
}

// Why no file can be made in the folder, as people say it.
std::string FolderRefusal(const fs::path& dir, int error) {
  std::error_code ec;
  const std::string name = SafeText(dir.string());
  if (error == ENOENT && fs::is_directory(dir, ec))
    return "cannot write: the folder " + name + " does not allow a new file";
  if (error == ENOENT)
    return "cannot write: the folder " + name + " does not exist";
  if (error == EACCES || error == EPERM)
    return "cannot write: the folder " + name + " does not allow this user to make a file in it";
  if (error == EROFS)
    return "cannot write: the folder " + name + " is on a read-only file system";
  return "cannot write: cannot make a file in the folder " + name + ": " + SystemReason(error);
}

// The partial file in dir: unnamed where the file system allows, else a
// hidden name that the signal handlers know. PNGFILTER_NAMED_PARTIAL set
// takes the named form everywhere, for the tests of a file system without
// unnamed files.
int MakePartial(const fs::path& dir, const fs::path& target, mode_t mode, OutputFile* out) {
  int fd = -1;
  const char* named = std::getenv("PNGFILTER_NAMED_PARTIAL");
  if (named == nullptr || *named == 0)
    fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd >= 0) {
    out->anonymous = true;
    return fd;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = HiddenName(dir, target);
    SignalsBlocked blocked;
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      SetPartialName(name);
      out->partial = name;
      return fd;
    }
    if (errno != EEXIST)
      return -1;
  }
  return -1;
}

// A FIFO or character device (also one a link names, such as a shell's
// >(...)), written into as it is: nothing is replaced. A terminal is
// refused.
int OpenInPlace(const std::string& target,
                const struct stat& st,
                OutputFile* out,
                std::string* why) {
  int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot write to " + KindName(st.st_mode) + ": " + SystemReason(errno);
    return kExitFailed;
  }
  if (isatty(fd) != 0) {
    close(fd);
    *why = "is a terminal; redirect standard output or give a file";
    return kExitUsage;
  }
  out->inPlace = true;
  struct stat stdoutStat {};
  out->standardOutput = fstat(STDOUT_FILENO, &stdoutStat) == 0 && stdoutStat.st_dev == st.st_dev &&
                        stdoutStat.st_ino == st.st_ino && stdoutStat.st_rdev == st.st_rdev;
  out->file = fdopen(fd, "wb");
  if (out->file == nullptr) {
    close(fd);
    *why = "cannot write: " + SystemReason(errno);
    return kExitFailed;
  }
  return 0;
}

// The replacement of the file st describes keeps its mode and, where this
// user may give it, its owner and group; the set-id bits only with the
// owner.
void KeepOwnerAndMode(int fd, const struct stat& st) {
  mode_t keep = st.st_mode & 07777;
  if ((st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(fd, st.st_uid, st.st_gid) != 0) {
    keep &= ~mode_t{06000};
    if (st.st_gid != getegid())
      (void)!fchown(fd, static_cast<uid_t>(-1), st.st_gid);
  }
  fchmod(fd, keep);
}

}  // namespace

HostStream* OpenDocumentStream(const std::string& path,
                               uint64_t maxBytes,
                               uint64_t* bytes,
                               std::string* why) {
  const bool standardInput = path == "-";
  // A named regular file, the common case, in one look: the file stream
  // opens it and knows its size. Anything else is looked at below.
  if (!standardInput) {
    int error = 0;
    HostStream* s = refhost::OpenFileStream(path, &error, bytes);
    if (s != nullptr)
      return s;
    if (error != EISDIR && error != EINVAL) {
      *why = SystemReason(error);
      return nullptr;
    }
  }
  const int fd = standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = SystemReason(errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *why = SystemReason(errno);
    if (!standardInput)
      close(fd);
    return nullptr;
  }
  if (S_ISREG(st.st_mode)) {
    if (!standardInput)
      close(fd);
    int error = 0;
    HostStream* s = refhost::OpenFileStream(standardInput ? "/dev/stdin" : path, &error);
    if (s == nullptr)
      *why = SystemReason(error);
    *bytes = static_cast<uint64_t>(st.st_size);
    return s;
  }
  HostStream* s = nullptr;
  if (S_ISDIR(st.st_mode)) {
    *why = SystemReason(EISDIR);
  } else if (isatty(fd) != 0) {
    *why = standardInput ? "standard input is a terminal; pipe a file into it or name the file"
                         : "is a terminal";
  } else {
    std::vector<uint8_t> held;
    if (ReadAll(fd, maxBytes, held, why)) {
      *bytes = held.size();
      s = refhost::OpenMemoryStream(std::move(held));
    }
  }
  if (!standardInput)
    close(fd);
  return s;
}

FILE* OpenSequential(const std::string& path, std::string* why) {
  if (path == "-")
    return stdin;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *why = std::strerror(errno);
    return nullptr;
  }
  if (S_ISDIR(st.st_mode)) {
    *why = "it is a folder";
    return nullptr;
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    *why = std::strerror(errno);
  return f;
}

void CloseSequential(FILE* file) {
  if (file != nullptr && file != stdin)
    std::fclose(file);
}

// The reason of the first failed write to standard output (0: none seen).
std::atomic<int> gStandardOutputError{0};

void NoteStandardOutputError(int error) {
  int none = 0;
  gStandardOutputError.compare_exchange_strong(none, error != 0 ? error : EIO);
}

bool WriteStandardOutput(const char* data, size_t size) {
  errno = 0;
  if (std::fwrite(data, 1, size, stdout) == size)
    return true;
  NoteStandardOutputError(errno);
  return false;
}

bool FlushStandardOutput() {
  errno = 0;
  if (std::fflush(stdout) == 0)
    return true;
  NoteStandardOutputError(errno);
  return false;
}

bool CloseStandardOutput() {
  const bool failedBefore = std::ferror(stdout) != 0;
  FlushStandardOutput();
  // Closing can report what the device kept back until then (NFS, some
  // pipes); standard output is not used after this.
  errno = 0;
  if (std::fclose(stdout) != 0)
    NoteStandardOutputError(errno);
  const int error = gStandardOutputError.load();
  if (!failedBefore && error == 0)
    return true;
  if (error == 0)
    std::fputs("pngfilter: write error\n", stderr);
  else
    std::fprintf(stderr, "pngfilter: write error: %s\n", SystemReason(error).c_str());
  return false;
}

int OpenOutputFile(const std::string& target,
                   const std::string& input,
                   bool force,
                   OutputFile* out,
                   std::string* why) {
  out->path = target;
  struct stat link {};
  const bool isLink = lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  struct stat st {};
  const bool exists = stat(target.c_str(), &st) == 0;
  if (!exists) {
    const int error = errno;
    if (isLink) {
      std::error_code ec;
      const std::string to = SafeText(fs::read_symlink(target, ec).string());
      if (error == ENOENT)
        *why = "is a symbolic link to " + to + ", which does not exist; not writing through it";
      else if (error == ELOOP)
        *why = "is a loop of symbolic links";
      else
        *why = "is a symbolic link that cannot be followed: " + SystemReason(error);
      return kExitUsage;
    }
    if (error != ENOENT) {
      *why = "cannot write: " + SystemReason(error);
      return kExitFailed;
    }
  }
  if (exists) {
    struct stat in {};
    if (input != "-" && stat(input.c_str(), &in) == 0 && in.st_dev == st.st_dev &&
        in.st_ino == st.st_ino) {
      *why = "is the input file; render never writes over its input";
      return kExitUsage;
    }
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))
      return OpenInPlace(target, st, out, why);
    if (!S_ISREG(st.st_mode)) {
      *why = "is " + KindName(st.st_mode) +
             "; render writes a file, or into a FIFO or a character device, and never replaces "
             "anything else";
      return kExitUsage;
    }
    if (!force) {
      *why = "exists (give --force to replace it)";
      return kExitUsage;
    }
    out->replace = true;
  }
  if (isLink) {
    // Written through: the file the link names is replaced, the link stays.
    std::error_code ec;
    fs::path resolved = fs::canonical(target, ec);
    if (ec) {
      *why = "is a symbolic link that cannot be followed: " + ec.message();
      return kExitUsage;
    }
    out->path = resolved.string();
  }

  const fs::path file(out->path);
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  mode_t mask = umask(0);
  umask(mask);
  const mode_t mode = out->replace ? (st.st_mode & 0777) : (0666 & ~mask);
  int fd = MakePartial(dir, file, mode, out);
  if (fd < 0) {
    *why = FolderRefusal(dir, errno);
    return kExitFailed;
  }
  if (out->replace)
    KeepOwnerAndMode(fd, st);
  out->file = fdopen(fd, "wb");
  if (out->file == nullptr) {
    const int error = errno;
    close(fd);
    AbandonOutputFile(out);
    *why = "cannot write: " + SystemReason(error);
    return kExitFailed;
  }
  return 0;
}

bool CommitOutputFile(OutputFile* out, std::string* why) {
  errno = 0;
  if (std::fflush(out->file) != 0 || std::ferror(out->file) != 0) {
    *why = "cannot write: " + SystemReason(errno);
    AbandonOutputFile(out);
    return false;
  }
  if (out->inPlace) {
    FILE* f = std::exchange(out->file, nullptr);
    if (std::fclose(f) != 0) {
      *why = "cannot write: " + SystemReason(errno);
      return false;
    }
    return true;
  }
  const fs::path file(out->path);
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (out->anonymous) {
    const std::string self = "/proc/self/fd/" + std::to_string(fileno(out->file));
    if (!out->replace) {
      // A new file gets its name at once, and never over a file that
      // appeared meanwhile.
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, out->path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        *why = errno == EEXIST ? "appeared while the picture was written (give --force to "
                                 "replace it)"
                               : "cannot write: " + SystemReason(errno);
        AbandonOutputFile(out);
        return false;
      }
    } else {
      // A name beside the target for as long as the rename takes.
      for (int attempt = 0; attempt < 100 && out->partial.empty(); ++attempt) {
        std::string name = HiddenName(dir, file);
        SignalsBlocked blocked;
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          SetPartialName(name);
          out->partial = name;
        } else if (errno != EEXIST) {
          break;
        }
      }
      if (out->partial.empty()) {
        *why = FolderRefusal(dir, errno);
        AbandonOutputFile(out);
        return false;
      }
    }
  }
  FILE* f = std::exchange(out->file, nullptr);
  if (std::fclose(f) != 0) {
    *why = "cannot write: " + SystemReason(errno);
    AbandonOutputFile(out);
    return false;
  }
  if (!out->partial.empty()) {
    SignalsBlocked blocked;
    if (rename(out->partial.c_str(), out->path.c_str()) != 0) {
      *why = "cannot write: " + SystemReason(errno);
      AbandonOutputFile(out);
      return false;
    }
    SetPartialName({});
    out->partial.clear();
  }
  return true;
}

void AbandonOutputFile(OutputFile* out) {
  if (out->file != nullptr)
    std::fclose(std::exchange(out->file, nullptr));
  if (!out->partial.empty()) {
    SignalsBlocked blocked;
    unlink(out->partial.c_str());
    SetPartialName({});
    out->partial.clear();
  }
}

void InstallCleanupHandlers() {
  for (int sig : kCleanupSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
      continue;
    struct sigaction action {};
    action.sa_handler = OnCleanupSignal;
    sigemptyset(&action.sa_mask);
    for (int other : kCleanupSignals)
      sigaddset(&action.sa_mask, other);
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace pngtool
