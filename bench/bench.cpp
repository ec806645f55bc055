// The decode benchmark: every corpus file through the module (via the
// reference host) and the rival decoders, round-robin in one process; peak
// memory per decoder in child processes; the host's inflation counters for
// interlaced images; the cost of resuming mid-image. Writes the Markdown
// report.
//
//   bench --corpus DIR --module LIB.so --out FILE.md [--runs N] [--versions FILE]
//         [--stages BENCH_STAGES.json] [--profile PERF_EXCERPTS.txt]
//         [--pngsuite DIR]
//   bench --peak-rss DECODER FILE [--module LIB.so]    (child mode)
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/corpus.h"
#include "bench/module_decoder.h"
#include "bench/report.h"
#include "refhost/refhost.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// The process's resident-set high-water mark in KiB (VmHWM). Unlike
// getrusage's ru_maxrss it starts afresh at exec, so a child does not inherit
// the parent's figure.
uint64_t HighWaterKib() {
  std::ifstream status("/proc/self/status");
  // std::stoull skips the blanks after the colon and stops at the unit, so a line such as "VmHWM:
  // 5120 kB" gives 5120.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stoull(line.substr(6));
  // Without a VmHWM line the figure is 0, and the callers print it like any other value.
  return 0;
}

// Resolved in this process because MeasurePeak hands the path to a shell: inside that shell,
// /proc/self/exe would name the shell and not the benchmark.
std::string SelfPath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Makes one literal shell word. Within single quotes only the quote itself is special, so it is
// closed, escaped and reopened: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Child-mode name for the reference host's file stream opened and closed
// without decoding: what the host's file access alone holds.
const char kFileStreamOnly[] = "host-file-stream";

// The order matters: a decoder's position in this list is its index in each per-decoder vector of
// a FileResult. The module's entries come first when it is loaded, then the rivals.
std::vector<Decoder> AllDecoders(bool withModule) {
  std::vector<Decoder> all;
  if (withModule)
    all = ModuleDecoders();
  for (Decoder& d : RivalDecoders())
    all.push_back(std::move(d));
  return all;
}

// Child mode: one decode with the row sink, then the high-water marks.
int PeakRssMain(const std::string& decoderName,
                const std::string& path,
                const std::string& modulePath) {
  std::string error;
  if (decoderName == kFileStreamOnly) {
    uint64_t baseline = HighWaterKib();
    refhost::StreamHandle stream(refhost::OpenFileStream(path));
    uint64_t peak = HighWaterKib();
    if (!stream)
      return 1;
    stream.reset();
    printf("%llu %llu\n", static_cast<unsigned long long>(baseline),
           static_cast<unsigned long long>(peak));
    return 0;
  }
  bool withModule = decoderName.rfind("pngfilter", 0) == 0;
  if (withModule && !LoadBenchModule(modulePath, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::vector<Decoder> decoders = AllDecoders(withModule);
  auto it = std::find_if(decoders.begin(), decoders.end(),
                         [&](const Decoder& d) { return d.name == decoderName; });
  CorpusFile file;
  if (it == decoders.end() || !LoadCorpusFile(path, it->inflateOnly, &file, &error)) {
    fprintf(stderr, "no decoder %s or bad file: %s\n", decoderName.c_str(), error.c_str());
    return 1;
  }
  uint64_t baseline = HighWaterKib();
  DecodeOutcome outcome = it->run(file, Sink::Row);
  uint64_t peak = HighWaterKib();
  if (!outcome.ok) {
    fprintf(stderr, "%s\n", outcome.error.c_str());
    return 1;
  }
  printf("%llu %llu\n", static_cast<unsigned long long>(baseline),
         static_cast<unsigned long long>(peak));
  return 0;
}

// Runs one decoder in a fresh process, since a high-water mark never falls and decoders measured
// in one process would hide each other's peaks. On failure it returns false and leaves *out
// untouched.
bool MeasurePeak(const std::string& decoder,
                 const CorpusFile& file,
                 const std::string& module,
                 PeakMemory* out) {
  std::string command = Quote(SelfPath()) + " --peak-rss " + Quote(decoder) + " " +
                        Quote(file.path) + " --module " + Quote(module) + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return false;
  unsigned long long baseline = 0, peak = 0;
  int fields = fscanf(pipe, "%llu %llu", &baseline, &peak);
  int status = pclose(pipe);
  // Both conditions count: the output must hold two numbers and the child must have exited with 0.
  // A child that fails to decode prints no figures and exits with 1.
  if (fields != 2 || status != 0)
    return false;
  out->baselineKib = baseline;
  out->peakKib = peak;
  return true;
}

// Takes a copy because it sorts, which leaves the caller's list in the order of the runs. {3, 1,
// 2} gives 2, {4, 1, 3, 2} gives 2.5, and an empty list gives 0.
double Median(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds per decode over reps decodes, or a negative value on failure.
double TimeDecodes(const Decoder& d, const CorpusFile& file, int reps, std::string* error) {
  // The clock surrounds the whole run call, so opening the file, allocating the image buffer and
  // releasing both are part of the measured time.
  auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) {
    DecodeOutcome o = d.run(file, Sink::Image);
    if (!o.ok) {
      *error = o.error;
      // The first failing decode ends the batch. Elapsed time cannot be negative on a steady
      // clock, so callers test for t < 0.
      return -1;
    }
  }
  return std::chrono::duration<double>(Clock::now() - t0).count() / reps;
}

// Small documents, open to close: the generated small images (corpus
// subfolder small) and the valid files of the PngSuite (names not starting
// with x), decoded by the module, libpng-row and libspng in turn, round-robin
// as the large files are. Timed runs are short (at least 5 ms) and four
// times as many as for the large files, so that the three decoders of a file
// are timed close together and a change of the machine's load between them
// weighs little in the medians.
void TimeSmallDocuments(const std::string& smallDir,
                        const std::string& pngsuiteDir,
                        int runs,
                        Report* report) {
  std::vector<size_t> timed;
  for (size_t d = 0; d < report->decoders.size(); ++d) {
    const std::string& n = report->decoders[d].name;
    if (n == "pngfilter" || n == "libpng-row" || n == "libspng")
      timed.push_back(d);
  }
  auto add = [&](const std::string& dir, const char* group, bool skipInvalid) {
    std::vector<std::filesystem::path> paths;
    if (dir.empty() || !std::filesystem::is_directory(dir))
      return;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == ".png" &&
          !(skipInvalid && e.path().filename().string().rfind('x', 0) == 0))
        paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      FileResult fr;
      std::string error;
      if (!LoadCorpusFile(p.string(), false, &fr.file, &error)) {
        fprintf(stderr, "bench: skipping %s: %s\n", p.c_str(), error.c_str());
        continue;
      }
      fr.group = group;
      report->small.push_back(std::move(fr));
    }
  };
  add(smallDir, "made", false);
  add(pngsuiteDir, "PngSuite", true);
  if (report->small.empty())
    return;
  fprintf(stderr, "small documents\n");
  const size_t nd = report->decoders.size();
  std::string error;
  for (FileResult& fr : report->small) {
    fr.seconds.assign(nd, {});
    fr.failure.assign(nd, "not run");
    double slowest = 0;
    for (size_t d : timed) {
      // Two untimed decodes: the page cache, and the first one's set-up.
      TimeDecodes(report->decoders[d], fr.file, 1, &error);
      const double t = TimeDecodes(report->decoders[d], fr.file, 1, &error);
      fr.failure[d] = t < 0 ? (error.empty() ? "failed" : error) : "";
      slowest = std::max(slowest, t);
    }
    fr.reps = std::clamp(static_cast<int>(std::ceil(0.005 / std::max(slowest, 1e-7))), 1, 50000);
  }
  for (int round = 0; round < 4 * runs; ++round)
    for (FileResult& fr : report->small)
      for (size_t d : timed) {
        if (!fr.failure[d].empty())
          continue;
        const double t = TimeDecodes(report->decoders[d], fr.file, fr.reps, &error);
        if (t < 0)
          fr.failure[d] = error;
        else
          fr.seconds[d].push_back(t);
      }
  for (FileResult& fr : report->small) {
    fr.median.assign(nd, 0);
    for (size_t d = 0; d < nd; ++d)
      fr.median[d] = fr.failure[d].empty() ? Median(fr.seconds[d]) : 0;
  }
}

std::string Machine() {
  std::string cpu;
  std::ifstream info("/proc/cpuinfo");
  // /proc/cpuinfo repeats its block for each logical CPU; the first model name is enough. The + 2
  // steps over the colon and the blank after it.
  for (std::string line; std::getline(info, line);)
    if (line.rfind("model name", 0) == 0) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  std::string mem;
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);)
    if (line.rfind("MemTotal:", 0) == 0) {
      std::istringstream in(line.substr(9));
      unsigned long long kib = 0;
      in >> kib;
      // MemTotal is in KiB and the division truncates: 32800000 KiB is 31.28 GiB and is reported
      // as 31 GiB.
      mem = std::to_string(kib / (1024 * 1024)) + " GiB";
    }
  std::string load;
  std::ifstream loadavg("/proc/loadavg");
  // The first field of /proc/loadavg is the one-minute average. BenchMain appends a second reading
  // when the run is over.
  loadavg >> load;
  utsname u{};
  uname(&u);
  std::ostringstream out;
  out << cpu << ", " << std::thread::hardware_concurrency() << " logical CPUs, " << mem
      << ", Linux " << u.release << ", g++ " << __VERSION__
      << "; load average (1 min) when the run began: " << load;
  return out.str();
}

// The command line.
struct BenchArgs {
  std::string corpusDir, modulePath = BENCH_MODULE_PATH, outPath, versionsPath, pngsuiteDir;
  std::string stagesJson, profile;
  int runs = 7;
  bool smallOnly = false;  // --small-only 1: only the small-document table
};

bool ParseArgs(int argc, char** argv, BenchArgs* a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--corpus")
      a->corpusDir = value;
    else if (key == "--module")
      a->modulePath = value;
    else if (key == "--out")
      a->outPath = value;
    else if (key == "--runs")
      a->runs = std::max(1, std::stoi(value));
    else if (key == "--versions")
      a->versionsPath = value;
    else if (key == "--stages")
      a->stagesJson = value;
    else if (key == "--profile")
      a->profile = value;
    else if (key == "--pngsuite")
      a->pngsuiteDir = value;
    else if (key == "--small-only")
      a->smallOnly = value == "1";
  }
  return !a->corpusDir.empty() && !a->outPath.empty();
}

// The corpus's PNG files in name order, with their IDAT data; a file this
// harness cannot read is left out with a message.
std::vector<FileResult> LoadCorpus(const std::string& dir) {
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".png")
      paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  std::vector<FileResult> files;
  std::string error;
  for (const auto& p : paths) {
    CorpusFile f;
    if (!LoadCorpusFile(p.string(), true, &f, &error)) {
      fprintf(stderr, "bench: skipping %s: %s\n", p.c_str(), error.c_str());
      continue;
    }
    FileResult fr;
    fr.file = std::move(f);
    files.push_back(std::move(fr));
  }
  return files;
}

// A warm-up round, which fills the page cache and decides how many decodes
// one timed run of a file makes (so that a run lasts at least 50 ms), then
// the timed rounds, every file by every decoder in turn, and the medians.
void TimeRounds(Report& report, int runs) {
  const size_t nd = report.decoders.size();
  std::string error;
  for (FileResult& fr : report.files) {
    double slowest = 0;
    for (size_t d = 0; d < nd; ++d) {
      double t = TimeDecodes(report.decoders[d], fr.file, 1, &error);
      if (t < 0)
        fr.failure[d] = error.empty() ? "failed" : error;
      slowest = std::max(slowest, t);
    }
    fr.reps = std::clamp(static_cast<int>(std::ceil(0.05 / std::max(slowest, 1e-6))), 1, 2000);
  }
  for (int round = 0; round < runs; ++round) {
    fprintf(stderr, "round %d of %d\n", round + 1, runs);
    for (FileResult& fr : report.files)
      for (size_t d = 0; d < nd; ++d) {
        if (!fr.failure[d].empty())
          continue;
        double t = TimeDecodes(report.decoders[d], fr.file, fr.reps, &error);
        if (t < 0)
          fr.failure[d] = error;
        else
          fr.seconds[d].push_back(t);
      }
  }
  for (FileResult& fr : report.files) {
    fr.median.assign(nd, 0);
    for (size_t d = 0; d < nd; ++d)
      fr.median[d] = fr.failure[d].empty() ? Median(fr.seconds[d]) : 0;
  }
}

// Each decoder's peak memory on each file, and the file stream's alone.
void MeasurePeaks(Report& report, const std::string& modulePath) {
  fprintf(stderr, "peak memory\n");
  const size_t nd = report.decoders.size();
  for (FileResult& fr : report.files) {
    fr.peak.assign(nd, {});
    for (size_t d = 0; d < nd; ++d)
      if (fr.failure[d].empty())
        fr.peak[d].ok = MeasurePeak(report.decoders[d].name, fr.file, modulePath, &fr.peak[d]);
    fr.fileStreamPeak.ok = MeasurePeak(kFileStreamOnly, fr.file, modulePath, &fr.fileStreamPeak);
  }
}

int BenchMain(int argc, char** argv) {
  BenchArgs a;
  if (!ParseArgs(argc, argv, &a)) {
    fprintf(stderr,
            "usage: bench --corpus DIR --module LIB.so --out FILE.md [--runs N] "
            "[--versions FILE] [--stages FILE.json] [--profile FILE]\n");
    return 2;
  }
  const int runs = a.runs;
  Report report;
  report.stagesJson = a.stagesJson;
  report.profile = a.profile;
  report.runs = runs;
  report.machine = Machine();
  report.modulePath = a.modulePath;
  if (!a.versionsPath.empty()) {
    std::ifstream in(a.versionsPath);
    for (std::string line; std::getline(in, line);)
      if (!line.empty())
        report.versions.push_back(line);
  }
  std::string error;
  bool withModule = LoadBenchModule(a.modulePath, &error);
  if (!withModule) {
    fprintf(stderr, "bench: module not loaded (%s); rivals only\n", error.c_str());
    report.notes.push_back("The module could not be loaded (" + error + "); only the rivals ran.");
  }
  report.decoders = AllDecoders(withModule);

  if (a.smallOnly) {
    TimeSmallDocuments(a.corpusDir + "/small", a.pngsuiteDir, runs, &report);
    std::ofstream out(a.outPath);
    WriteSmallDocuments(report, out);
    return out ? 0 : 1;
  }
  report.files = LoadCorpus(a.corpusDir);

  const size_t nd = report.decoders.size();
  for (FileResult& fr : report.files) {
    fr.seconds.assign(nd, {});
    fr.failure.assign(nd, "");
    if (withModule) {
      fprintf(stderr, "check %s\n", fr.file.name.c_str());
      fr.check = CheckModule(fr.file);
      fr.checked = true;
    }
  }
  TimeRounds(report, runs);
  if (withModule)
    TimeSmallDocuments(a.corpusDir + "/small", a.pngsuiteDir, runs, &report);
  MeasurePeaks(report, a.modulePath);
  if (withModule) {
    fprintf(stderr, "resume\n");
    for (FileResult& fr : report.files)
      if (fr.file.height >= 8192) {
        fr.resume = MeasureResume(fr.file, runs);
        fr.resumed = true;
      }
  }

  {
    std::string load;
    std::ifstream loadavg("/proc/loadavg");
    loadavg >> load;
    report.machine += ", when it ended: " + load;
  }
  std::ofstream out(a.outPath);
  WriteReport(report, out);
  if (!out) {
    fprintf(stderr, "bench: cannot write %s\n", a.outPath.c_str());
    return 1;
  }
  fprintf(stderr, "wrote %s\n", a.outPath.c_str());
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  // Child mode is recognised by position: decoder, file, then an optional --module pair as the
  // fourth and fifth arguments. MeasurePeak builds its command in this order.
  if (argc >= 4 && strcmp(argv[1], "--peak-rss") == 0) {
    std::string module =
        argc >= 6 && strcmp(argv[4], "--module") == 0 ? argv[5] : BENCH_MODULE_PATH;
    return bench::PeakRssMain(argv[2], argv[3], module);
  }
  return bench::BenchMain(argc, argv);
}
