// The batch command: every PNG file under the given paths (or listed in a
// file), each document on its own module instance, N threads at a time (the
// reference host keeps its accounts per thread). Each file is reported as it
// finishes: a failure or a warning as a line, or every file as a JSON line
// with --json; a closing table gives the totals and the throughput, and the
// exit status says whether any file failed.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "tools/pngfilter/batch.h"
#include "tools/pngfilter/exit_status.h"
#include "tools/pngfilter/info.h"
#include "tools/pngfilter/io.h"
#include "tools/pngfilter/text.h"

namespace pngtool {
namespace {

namespace fs = std::filesystem;

bool HasPngExtension(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".png";
}

// A file to read, or a path that could not be looked into (error set).
struct Entry {
  std::string path;
  std::string error;
};

// Folders already walked, by device and inode: a folder reached twice (named
// twice, or inside one named) is walked once.
using Walked = std::set<std::pair<dev_t, ino_t>>;

bool FirstVisit(const fs::path& dir, Walked& walked) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0)
    return true;  // reading it reports why
  return walked.insert({st.st_dev, st.st_ino}).second;
}

// The *.png files under a folder, sorted per folder; a folder that cannot be
// read becomes an entry with its reason. Symbolic links to folders met on
// the way are not followed (as find does without -L), so a link back up the
// tree cannot make the walk go round.
void CollectFolder(const fs::path& dir, std::vector<Entry>& entries, Walked& walked) {
  if (!FirstVisit(dir, walked))
    return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    entries.push_back({dir.string(), "cannot read the folder: " + SystemReason(ec.value())});
    return;
  }
  std::vector<fs::path> files, folders;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeError;
    const bool link = it->is_symlink(typeError);
    if (it->is_directory(typeError)) {
      if (!link)
        folders.push_back(it->path());
    } else if (HasPngExtension(it->path())) {
      files.push_back(it->path());
    }
  }
  if (ec)
    entries.push_back({dir.string(), "cannot read the folder: " + SystemReason(ec.value())});
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  for (const fs::path& f : files)
    entries.push_back({f.string(), {}});
  for (const fs::path& d : folders)
    CollectFolder(d, entries, walked);
}

// Paths named by the user are taken as they are (so that a missing file or
// one that is not a PNG is reported), a link to a folder followed; folders
// contribute their *.png files.
std::vector<Entry> Collect(const std::vector<std::string>& paths) {
  std::vector<Entry> entries;
  Walked walked;
  for (const std::string& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec))
      CollectFolder(p, entries, walked);
    else
      entries.push_back({p, {}});
  }
  return entries;
}

// Paths one a line; empty lines are skipped and a trailing CR is dropped.
// Read through stdio, as the rest of the tool's input and output.
bool ReadList(const std::string& from, std::vector<std::string>& paths, std::string* error) {
  FILE* in = stdin;
  if (from != "-") {
    in = std::fopen(from.c_str(), "r");
    if (in == nullptr) {
      *error = SystemReason(errno);
      return false;
    }
  }
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t n;
  while ((n = getline(&buffer, &capacity, in)) >= 0) {
    std::string line(buffer, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n')
      line.pop_back();
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (!line.empty())
      paths.push_back(line);
  }
  std::free(buffer);
  if (in != stdin)
    std::fclose(in);
  return true;
}

int TerminalColumns(int fd = STDERR_FILENO) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return ws.ws_col;
  return 80;
}

// A bar on standard error that fits the terminal's width (asked at every
// redraw, so a resized window is followed) and is redrawn in place.
class Progress {
 public:
  Progress(bool enabled, size_t total) : enabled_(enabled), total_(total) {}

  void Show(size_t done) {
    if (!enabled_)
      return;
    // Appended piece by piece: GCC 12 at -O3 takes the chained operator+ for
    // an overlapping copy (-Wrestrict).
    std::string count = " ";
    count += std::to_string(done);
    count += '/';
    count += std::to_string(total_);
    int columns = TerminalColumns() - 1;  // the last column would wrap on some terminals
    int width = columns - static_cast<int>(count.size()) - 2;
    std::string line;
    if (width >= 4) {
      int filled =
          total_ == 0 ? width : static_cast<int>(done * static_cast<size_t>(width) / total_);
      line += '[';
      line.append(static_cast<size_t>(filled), '#');
      line.append(static_cast<size_t>(width - filled), '.');
      line += ']';
      line += count;
    } else {
      line = count.substr(0, static_cast<size_t>(std::max(columns, 0)));
    }
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
    shown_ = true;
  }
  void Clear() {
    if (enabled_ && shown_) {
      std::fputs("\r\x1b[K", stderr);
      shown_ = false;
    }
  }

 private:
  bool enabled_;
  size_t total_;
  bool shown_ = false;
};

struct Outcome {
  bool done = false;
  bool failed = false;
  bool warned = false;  // read, with a warning
  uint64_t pixels = 0;
  uint64_t bytes = 0;
};

// The closing table of the files read, the failures and warnings among
// them and the rates; the number of files that failed.
size_t WriteTable(const std::vector<Outcome>& outcomes, double seconds, bool json) {
  size_t failed = 0, warned = 0, total = 0;
  uint64_t pixels = 0, bytes = 0;
  for (const Outcome& o : outcomes) {
    total += o.done ? 1 : 0;
    failed += o.failed ? 1 : 0;
    warned += o.warned ? 1 : 0;
    pixels += o.pixels;
    bytes += o.bytes;
  }
  double mp = static_cast<double>(pixels) / 1e6;
  double mb = static_cast<double>(bytes) / 1e6;
  double rate = seconds > 0 ? 1 / seconds : 0;
  // With --json standard output holds only the JSON lines.
  FILE* table = json ? stderr : stdout;
  // 79 columns; on a terminal narrower than that, one figure a line.
  if (isatty(fileno(table)) != 0 && TerminalColumns(fileno(table)) < 80) {
    std::fprintf(table,
                 "files: %zu\nsucceeded: %zu\nfailed: %zu\nwarnings: %zu\nmegapixels: %.3f\n"
                 "MB: %.3f\nseconds: %.3f\nMP/s: %.1f\nMB/s: %.1f\n",
                 total, total - failed, failed, warned, mp, mb, seconds, mp * rate, mb * rate);
  } else {
    std::fprintf(table, "%-7s %9s %6s %8s %10s %9s %8s %7s %7s\n", "files", "succeeded", "failed",
                 "warnings", "megapixels", "MB", "seconds", "MP/s", "MB/s");
    std::fprintf(table, "%-7zu %9zu %6zu %8zu %10.3f %9.3f %8.3f %7.1f %7.1f\n", total,
                 total - failed, failed, warned, mp, mb, seconds, mp * rate, mb * rate);
  }
  if (table == stdout)
    FlushStandardOutput();
  else
    std::fflush(table);
  return failed;
}

}  // namespace

int RunBatch(const refhost::Module& module,
             const std::vector<std::string>& paths,
             const BatchOptions& options) {
  std::vector<std::string> all = paths;
  if (!options.filesFrom.empty()) {
    std::string why;
    if (!ReadList(options.filesFrom, all, &why)) {
      std::fprintf(stderr, "pngfilter: --files-from %s: %s\n", SafeText(options.filesFrom).c_str(),
                   why.c_str());
      return kExitUsage;
    }
  }
  std::vector<Entry> entries = Collect(all);
  if (entries.empty()) {
    std::fprintf(stderr, "pngfilter: no PNG files found\n");
    return kExitFailed;
  }

  unsigned jobs =
      options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  jobs = static_cast<unsigned>(std::min<size_t>(jobs, entries.size()));

  std::vector<Outcome> outcomes(entries.size());
  std::atomic<size_t> next{0};
  size_t finished = 0;
  // Set when standard output cannot take the reports: the rest is not read,
  // and the program ends with the write error.
  std::atomic<bool> outputLost{false};
  std::mutex reportMutex;
  std::condition_variable wake;
  Progress progress(options.progress && isatty(STDERR_FILENO) != 0, entries.size());

  auto report = [&](const Summary& s) {
    std::lock_guard<std::mutex> lock(reportMutex);
    if (options.json) {
      std::string line = InfoJson(s) + '\n';
      if (!WriteStandardOutput(line.data(), line.size()) || !FlushStandardOutput())
        outputLost = true;
    }
    if (s.failed && !options.json) {
      progress.Clear();
      std::fprintf(stderr, "FAILED %s: %s\n", SafeText(s.path).c_str(),
                   SafeText(s.failure).c_str());
    } else if (!s.warnings.empty() && !options.json) {
      progress.Clear();
      for (const std::string& w : s.warnings)
        std::fprintf(stderr, "WARNING %s: %s\n", SafeText(s.path).c_str(), SafeText(w).c_str());
    }
    ++finished;
    if (jobs == 1)
      progress.Show(finished);
  };

  auto start = std::chrono::steady_clock::now();
  auto work = [&] {
    for (size_t i = next++; i < entries.size() && !outputLost; i = next++) {
      Summary s;
      if (entries[i].error.empty()) {
        ReadDocumentInto(s, module, entries[i].path, options.read);
      } else {
        s.path = entries[i].path;
        s.hostError = entries[i].error;
        s.failed = true;
        s.failure = s.hostError;
      }
      Outcome& o = outcomes[i];
      o.done = true;
      o.failed = s.failed;
      o.warned = !s.failed && !s.warnings.empty();
      o.bytes = s.fileBytes;
      if (!o.failed && s.haveHeader)
        o.pixels = static_cast<uint64_t>(s.header.imageWidth) * s.rows;
      report(s);
      wake.notify_one();
    }
  };
  if (jobs == 1) {
    // One at a time on this thread; the bar moves as each file ends.
    std::unique_lock<std::mutex> lock(reportMutex);
    progress.Show(0);
    lock.unlock();
    work();
    lock.lock();
    progress.Clear();
  } else {
    // Drawn before the workers start, so that a run that ends before this
    // thread first wakes still shows its bar.
    progress.Show(0);
    std::vector<std::jthread> workers;
    std::atomic<unsigned> running{jobs};
    for (unsigned k = 0; k < jobs; ++k)
      workers.emplace_back([&] {
        work();
        if (--running == 0)
          wake.notify_one();
      });
    std::unique_lock<std::mutex> lock(reportMutex);
    // Redrawn ten times a second at most, however small the files.
    while (finished < entries.size() && running > 0) {
      progress.Show(finished);
      wake.wait_for(lock, std::chrono::milliseconds(100),
                    [&] { return finished == entries.size() || running == 0; });
    }
    progress.Clear();
    lock.unlock();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const size_t failed = WriteTable(outcomes, seconds, options.json);
  if (outputLost)
    return kExitFailed;
  return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace pngtool
