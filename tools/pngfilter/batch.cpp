// The batch command: every PNG file under the given paths, each document on
// its own module instance, N threads at a time (the reference host keeps its
// accounts per thread). Failures are reported as they happen and do not stop
// the run; a closing table gives the totals and the throughput.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tools/pngfilter/tool.h"

namespace pngtool {
namespace {

bool HasPngExtension(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".png";
}

// Files named on the command line are taken as they are (so that a file that
// is not a PNG is reported); folders contribute their *.png files, sorted.
std::vector<std::string> Collect(const std::vector<std::string>& paths,
                                 std::vector<std::string>& missing) {
  std::vector<std::string> files;
  for (const std::string& p : paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::string> found;
      for (auto it = std::filesystem::recursive_directory_iterator(
               p, std::filesystem::directory_options::skip_permission_denied, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && HasPngExtension(it->path()))
          found.push_back(it->path().string());
      }
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else if (std::filesystem::exists(p, ec)) {
      files.push_back(p);
    } else {
      missing.push_back(p);
    }
  }
  return files;
}

class Progress {
 public:
  Progress(bool enabled, size_t total) : enabled_(enabled), total_(total) {}

  void Show(size_t done) {
    if (!enabled_)
      return;
    constexpr int kWidth = 40;
    int filled = total_ == 0 ? kWidth : static_cast<int>(done * kWidth / total_);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(kWidth, '.');
    std::fprintf(stderr, "\r[%s] %zu/%zu", bar.c_str(), done, total_);
    std::fflush(stderr);
    shown_ = true;
  }
  void Clear() {
    if (enabled_ && shown_) {
      std::fprintf(stderr, "\r%*s\r", 60, "");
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
  uint64_t pixels = 0;
  uint64_t bytes = 0;
};

}  // namespace

int RunBatch(const refhost::Module& module,
             const std::vector<std::string>& paths,
             const BatchOptions& options) {
  std::vector<std::string> missing;
  std::vector<std::string> files = Collect(paths, missing);
  for (const std::string& m : missing)
    std::fprintf(stderr, "FAILED %s: no such file or folder\n", m.c_str());
  if (files.empty() && missing.empty()) {
    std::fprintf(stderr, "pngfilter: no PNG files found\n");
    return kExitFailed;
  }

  unsigned jobs =
      options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  jobs = static_cast<unsigned>(std::min<size_t>(jobs, std::max<size_t>(files.size(), 1)));

  std::vector<Outcome> outcomes(files.size());
  std::atomic<size_t> next{0};
  std::atomic<size_t> finished{0};
  std::mutex reportMutex;
  std::condition_variable wake;
  Progress progress(options.progress && isatty(STDERR_FILENO) != 0, files.size());

  auto start = std::chrono::steady_clock::now();
  auto work = [&] {
    for (size_t i = next++; i < files.size(); i = next++) {
      Document d = ReadDocument(module, files[i], options.read);
      Outcome& o = outcomes[i];
      o.done = true;
      o.failed = d.summary.failed;
      o.bytes = d.summary.fileBytes;
      if (!o.failed && d.summary.haveHeader)
        o.pixels = static_cast<uint64_t>(d.summary.header.imageWidth) * d.summary.rows;
      if (o.failed) {
        std::lock_guard<std::mutex> lock(reportMutex);
        progress.Clear();
        std::fprintf(stderr, "FAILED %s: %s\n", files[i].c_str(), d.summary.failure.c_str());
      }
      bool last = false;
      {
        std::lock_guard<std::mutex> lock(reportMutex);
        last = ++finished == files.size();
      }
      if (last)
        wake.notify_one();
    }
  };
  {
    std::vector<std::jthread> workers;
    for (unsigned k = 0; k < jobs; ++k)
      workers.emplace_back(work);
    std::unique_lock<std::mutex> lock(reportMutex);
    // Redrawn ten times a second at most, however small the files.
    while (finished.load() < files.size()) {
      progress.Show(finished.load());
      wake.wait_for(lock, std::chrono::milliseconds(100),
                    [&] { return finished.load() == files.size(); });
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  progress.Clear();

  size_t failed = missing.size();
  uint64_t pixels = 0, bytes = 0;
  for (const Outcome& o : outcomes) {
    failed += o.failed ? 1 : 0;
    pixels += o.pixels;
    bytes += o.bytes;
  }
  size_t total = files.size() + missing.size();
  double mp = static_cast<double>(pixels) / 1e6;
  double mb = static_cast<double>(bytes) / 1e6;
  double rate = seconds > 0 ? 1 / seconds : 0;
  std::printf("%-10s %10s %10s %12s %10s %10s %10s %10s\n", "files", "succeeded", "failed",
              "megapixels", "MB", "seconds", "MP/s", "MB/s");
  std::printf("%-10zu %10zu %10zu %12.3f %10.3f %10.3f %10.1f %10.1f\n", total, total - failed,
              failed, mp, mb, seconds, mp * rate, mb * rate);
  std::fflush(stdout);
  return failed == 0 && total > 0 ? kExitOk : kExitFailed;
}

}  // namespace pngtool
