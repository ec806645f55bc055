// Whole-process timings: for every corpus file, `pngfilter batch -j 1` as a
// process against a process that reads the file with libpng's row reader
// (this program in child mode), beside the module's in-process decode (rows
// to one reused buffer, as the tool keeps them); and `pngfilter render`
// against `pngfilter info` on the largest file; `pngfilter check` against
// pngcheck on every file. Writes a Markdown section.
//
//   bench_process --corpus DIR --tool PNGFILTER --module LIB.so --out FILE.md [--runs N]
//                 [--pngsuite DIR] [--pngcheck PNGCHECK [--only check]]
//       (--pngsuite adds `batch -j 1` over the valid PngSuite files against one
//       libpng process; --pngcheck adds `pngfilter check` against pngcheck;
//       --only check: nothing else)
//   bench_process --libpng-rows FILE...  (child mode)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "bench/module_decoder.h"

// Measures how long whole child processes take and writes the figures as Markdown. The program has
// two roles: main either decodes one file with libpng and exits, or runs the benchmark, which
// starts the tool and this same binary again as children. Timings are in seconds, and -1 stands
// for failure from TimeProcess through Median and MedianOf to the formatters, which print it as a
// word or a dash. A command is run once untimed before its timed runs, so the first disk read
// stays out of the median. The module has to be loaded before its decoder list is requested.
extern char** environ;

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// The targets of the whole-process timings.
constexpr int kBatchExcessPercent = 15;  // batch -j 1 over the in-process decode, large files
constexpr double kManyFilesRatio = 1.5;  // the PngSuite in one process, libpng over batch
constexpr int kVersionMs = 1;            // pngfilter --version under
constexpr int kRenderOverInfo = 3;       // render at most, times info on the large image

// Resolves the running binary through the proc link, so the child mode can be started whatever the
// working directory or the name this program was called by.
std::string SelfPath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Runs argv with standard output and error on /dev/null; the wall time in
// seconds, or -1 when it could not run or exited nonzero (any exit counts
// when anyStatus). cpuSeconds, when given, receives the processor time (user
// and system) the process took.
double TimeProcess(const std::vector<std::string>& args,
                   bool anyStatus = false,
                   double* cpuSeconds = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return -1;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (cpuSeconds != nullptr)
    *cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return WIFEXITED(status) && (anyStatus || WEXITSTATUS(status) == 0) ? seconds : -1;
}

// Takes its own copy to sort. An even count yields the upper of the two middle values: for 1, 2,
// 3, 4 the index is 2 and the result 3.
double Median(std::vector<double> v) {
  if (v.empty())
    return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median of `runs` timings, -1 when any failed.
template <typename Fn>
double MedianOf(int runs, Fn fn) {
  // Stops at the first failure instead of taking a median of the remaining runs, so a printed
  // figure rests on the full number of runs.
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    double s = fn();
    if (s < 0)
      return -1;
    t.push_back(s);
  }
  return Median(t);
}

// Reads each file in turn with libpng's row reader (which needs only the
// path); 1 when any failed.
int LibpngRowsMain(int count, char** paths) {
  const Decoder libpng = RivalDecoders().front();
  int status = 0;
  for (int i = 0; i < count; ++i) {
    CorpusFile file;
    file.path = paths[i];
    if (!libpng.run(file, Sink::Row).ok)
      status = 1;
  }
  return status;
}

// Converts seconds to milliseconds with one decimal: 0.0234 becomes 23.4.
std::string Ms(double s) {
  if (s < 0)
    return "failed";
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", s * 1000);
  return b;
}

// How many times longer a took than b: 0.230 against 0.200 gives 1.15x. A failed timing or a zero
// divisor gives a dash.
std::string Ratio(double a, double b) {
  if (a < 0 || b <= 0)
    return "-";
  char r[32];
  std::snprintf(r, sizeof r, "%.2fx", a / b);
  return r;
}

// Medians of two commands run in turn, after a warm-up run of each, so that a
// change in the machine's load falls on both alike. Any exit status counts.
void Interleaved(int runs,
                 const std::vector<std::string>& a,
                 const std::vector<std::string>& b,
                 double* aSeconds,
                 double* bSeconds) {
  TimeProcess(a, true);
  TimeProcess(b, true);
  std::vector<double> ta, tb;
  for (int i = 0; i < runs; ++i) {
    ta.push_back(TimeProcess(a, true));
    tb.push_back(TimeProcess(b, true));
  }
  *aSeconds = Median(ta);
  *bSeconds = Median(tb);
}

// `pngfilter check -q` against pngcheck -q on every corpus file, as
// processes; both inflate the image data and check every chunk's CRC.
void WriteCheckSection(std::ostream& md,
                       const std::vector<std::filesystem::path>& paths,
                       const std::string& tool,
                       const std::string& pngcheck,
                       int runs) {
  std::fprintf(stderr, "check against pngcheck\n");
  md << "\n## The checker against pngcheck\n\n"
     << "`pngfilter check -q FILE` against `pngcheck -q FILE` (Debian's pngcheck, its version "
        "under Machine and versions), each as a process, medians of "
     << runs
     << " runs of each, the two run in turn after a warm-up run; both walk every chunk, check its "
        "CRC and inflate the image "
        "data, and `check` also follows every row, checks the Adler-32 checksum and inflates "
        "compressed metadata.\n\n"
     << "| file | MB | `check -q` ms | `pngcheck -q` ms | pngcheck vs check |\n"
     << "|---|---:|---:|---:|---:|\n";
  // Files where check takes longer, and by how much.
  std::string slower;
  double slowerMs = 0;
  for (const auto& p : paths) {
    const std::vector<std::string> check = {tool, "check", "-q", p.string()};
    const std::vector<std::string> rival = {pngcheck, "-q", p.string()};
    double checkS = 0, rivalS = 0;
    Interleaved(runs, check, rival, &checkS, &rivalS);
    const uint64_t bytes = std::filesystem::file_size(p);
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.2f", static_cast<double>(bytes) / 1e6);
    md << "| " << p.filename().string() << " | " << mb << " | " << Ms(checkS) << " | " << Ms(rivalS)
       << " | " << Ratio(rivalS, checkS) << " |\n";
    if (checkS > 0 && rivalS > 0 && checkS > rivalS) {
      char item[256];
      std::snprintf(item, sizeof item, "%s%s (%.0f KB, +%.1f ms)", slower.empty() ? "" : ", ",
                    p.filename().string().c_str(), static_cast<double>(bytes) / 1e3,
                    (checkS - rivalS) * 1000);
      slower += item;
      slowerMs = std::max(slowerMs, checkS - rivalS);
    }
  }
  // What each process costs before it reads a file: both asked for one that
  // does not exist.
  const std::string missing =
      (std::filesystem::temp_directory_path() / "bench-no-such-file.png").string();
  const std::vector<std::string> checkNone = {tool, "check", "-q", missing};
  const std::vector<std::string> rivalNone = {pngcheck, "-q", missing};
  double checkFixed = 0, rivalFixed = 0;
  Interleaved(runs, checkNone, rivalNone, &checkFixed, &rivalFixed);
  md << "\nEach process's fixed cost, on a file that does not exist: `check` " << Ms(checkFixed)
     << " ms, pngcheck " << Ms(rivalFixed)
     << " ms (the tool carries the C++ runtime, expat, zlib and libdeflate; libpng and ISA-L are "
        "loaded "
        "only by the commands that use them).\n";
  if (slower.empty())
    md << "`check` is no slower than pngcheck on any file.\n";
  else
    md << "`check` takes longer than pngcheck on " << slower << "; at most " << Ms(slowerMs)
       << " ms.\n";
}

// The command line.
struct ProcessArgs {
  std::string corpus, tool, module, out, pngsuite, pngcheck;
  std::string only;  // "check": only the checker's section
  int runs = 5;
};

bool ParseArgs(int argc, char** argv, ProcessArgs* a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--corpus")
      a->corpus = value;
    else if (key == "--tool")
      a->tool = value;
    else if (key == "--module")
      a->module = value;
    else if (key == "--out")
      a->out = value;
    else if (key == "--runs")
      a->runs = std::max(1, std::stoi(value));
    else if (key == "--pngsuite")
      a->pngsuite = value;
    else if (key == "--pngcheck")
      a->pngcheck = value;
    else if (key == "--only")
      a->only = value;
  }
  return !a->corpus.empty() && !a->tool.empty() && !a->module.empty() && !a->out.empty();
}

// `batch -j 1` on each corpus file against a libpng process and the
// module's in-process decode.
void WriteFileTable(std::ostream& md,
                    const std::vector<std::filesystem::path>& paths,
                    const ProcessArgs& a,
                    const Decoder& moduleRows) {
  const int runs = a.runs;
  md << "## Whole processes\n\n"
     << "`scripts/bench` also times the tool as a user runs it: `pngfilter batch -j 1 "
        "--no-progress FILE` as a process (start, loading the module, reading, the closing "
        "table), against a process that reads the same file with libpng's row reader "
        "(`png_read_row` into one row buffer, the benchmark's libpng row decoder), beside the "
        "module's in-process decode with its rows going to one reused buffer, as the tool keeps "
        "them. Medians of "
     << runs << " runs, after one warm-up run that fills the page cache. The tool's target: within "
     << kBatchExcessPercent << " % of the in-process time on files of 1 MB and more.\n\n"
     << "| file | MB | module in-process ms | `batch -j 1` ms | libpng rows process ms | batch "
        "vs in-process | libpng process vs batch |\n"
     << "|---|---:|---:|---:|---:|---:|---:|\n";
  double worstLarge = 0;
  std::string worstName, error;
  const std::string self = SelfPath();
  for (const auto& p : paths) {
    CorpusFile file;
    if (!LoadCorpusFile(p.string(), false, &file, &error))
      continue;
    std::fprintf(stderr, "process %s\n", file.name.c_str());
    const std::vector<std::string> batch = {a.tool, "--module", a.module,        "batch",
                                            "-j",   "1",        "--no-progress", p.string()};
    const std::vector<std::string> libpng = {self, "--libpng-rows", p.string()};
    TimeProcess(batch);  // warm-up
    TimeProcess(libpng);
    moduleRows.run(file, Sink::Row);
    double inProcess = MedianOf(runs, [&] {
      auto start = Clock::now();
      bool ok = moduleRows.run(file, Sink::Row).ok;
      return ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1.0;
    });
    double batchS = MedianOf(runs, [&] { return TimeProcess(batch); });
    double libpngS = MedianOf(runs, [&] { return TimeProcess(libpng); });
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.2f", static_cast<double>(file.fileBytes) / 1e6);
    md << "| " << file.name << " | " << mb << " | " << Ms(inProcess) << " | " << Ms(batchS) << " | "
       << Ms(libpngS) << " | " << Ratio(batchS, inProcess) << " | " << Ratio(libpngS, batchS)
       << " |\n";
    if (file.fileBytes >= 1000000 && inProcess > 0 && batchS > 0 &&
        batchS / inProcess > worstLarge) {
      worstLarge = batchS / inProcess;
      worstName = file.name;
    }
  }
  md << "\n";
  if (!worstName.empty()) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "Largest excess of `batch -j 1` over the in-process decode on files of 1 MB and "
                  "more: %+.1f %% (%s); target within %d %%: %s.\n\n",
                  (worstLarge - 1) * 100, worstName.c_str(), kBatchExcessPercent,
                  worstLarge <= 1 + kBatchExcessPercent / 100.0 ? "met" : "not met");
    md << line;
  }
}

// What every run costs before and beside the decoding: the tool starting
// and ending alone, and with the module loaded and a file opened as far as
// its header.
void WriteFixedCost(std::ostream& md, const ProcessArgs& a) {
  std::filesystem::path headerFile = std::filesystem::path(a.corpus) / "grey1-4096.png";
  if (!std::filesystem::exists(headerFile))
    return;
  const std::vector<std::string> version = {a.tool, "--version"};
  const std::vector<std::string> header = {a.tool, "--module",      a.module,
                                           "info", "--header-only", headerFile.string()};
  TimeProcess(version);
  TimeProcess(header);
  double versionS = MedianOf(a.runs, [&] { return TimeProcess(version); });
  double headerS = MedianOf(a.runs, [&] { return TimeProcess(header); });
  md << "The tool's fixed cost: `pngfilter --version` (the process starting and ending, "
        "nothing read) "
     << Ms(versionS)
     << " ms; `pngfilter info --header-only` on grey1-4096.png (the module loaded, the file "
        "opened and read as far as its header, no rows) "
     << Ms(headerS) << " ms.\n\n";
}

// Many small files in one process: the valid PngSuite files (names not
// starting with x) through `batch -j 1` against one libpng process reading
// them in turn, each median of 5 x runs; and the version alone.
void WritePngSuiteRun(std::ostream& md, const ProcessArgs& a) {
  if (a.pngsuite.empty() || !std::filesystem::is_directory(a.pngsuite))
    return;
  const int runs = a.runs;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(a.pngsuite))
    if (e.path().extension() == ".png" && e.path().filename().string().rfind('x', 0) != 0)
      files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  std::vector<std::string> batch = {a.tool, "--module", a.module,       "batch",
                                    "-j",   "1",        "--no-progress"};
  std::vector<std::string> libpng = {SelfPath(), "--libpng-rows"};
  batch.insert(batch.end(), files.begin(), files.end());
  libpng.insert(libpng.end(), files.begin(), files.end());
  const std::vector<std::string> version = {a.tool, "--version"};
  // Wall and processor time, median each, of n runs taken in turn with the
  // other commands' runs.
  struct Timed {
    std::vector<double> wall, cpu;
  } timed[3];
  const std::vector<std::string>* commands[3] = {&batch, &libpng, &version};
  for (const auto* c : commands)
    TimeProcess(*c);  // warm-up
  bool ok = true;
  for (int i = 0; i < 5 * runs && ok; ++i)
    for (int k = 0; k < 3; ++k) {
      double cpu = 0;
      const double wall = TimeProcess(*commands[k], false, &cpu);
      ok = ok && wall >= 0;
      timed[k].wall.push_back(wall);
      timed[k].cpu.push_back(cpu);
    }
  auto both = [&](int k) {
    return Ms(ok ? Median(timed[k].wall) : -1) + " ms (processor " +
           Ms(ok ? Median(timed[k].cpu) : -1) + " ms)";
  };
  const double ratioWall = ok ? Median(timed[1].wall) / Median(timed[0].wall) : 0;
  const double ratioCpu = ok ? Median(timed[1].cpu) / Median(timed[0].cpu) : 0;
  char line[256];
  std::snprintf(line, sizeof line, "%.2fx in wall time, %.2fx in processor time", ratioWall,
                ratioCpu);
  char targets[128];
  std::snprintf(targets, sizeof targets, "%.1fx", kManyFilesRatio);
  md << "The " << files.size() << " valid PngSuite files in one process each (medians of "
     << 5 * runs << " runs taken in turn): `pngfilter batch -j 1` " << both(0)
     << ", one libpng row-reading process " << both(1) << ": the tool is " << line
     << " (target at least " << targets << ": "
     << (ratioWall >= kManyFilesRatio ? "met" : "not met") << "). `pngfilter --version` " << both(2)
     << " (target under " << kVersionMs
     << " ms: " << (ok && Median(timed[2].wall) < kVersionMs / 1e3 ? "met" : "not met") << ").\n\n";
}

// render against info on the largest plain image.
void WriteRenderCost(std::ostream& md, const ProcessArgs& a) {
  std::filesystem::path big = std::filesystem::path(a.corpus) / "tiled-8192-rgb.png";
  if (!std::filesystem::exists(big))
    return;
  std::string target = (std::filesystem::temp_directory_path() /
                        ("bench-render-" + std::to_string(getpid()) + ".png"))
                           .string();
  const std::vector<std::string> info = {a.tool, "--module", a.module, "info", big.string()};
  const std::vector<std::string> render = {a.tool,       "--module", a.module, "render",
                                           big.string(), "-o",       target,   "--force"};
  TimeProcess(info);
  TimeProcess(render);
  double infoS = MedianOf(a.runs, [&] { return TimeProcess(info); });
  double renderS = MedianOf(a.runs, [&] { return TimeProcess(render); });
  uint64_t written = std::filesystem::exists(target) ? std::filesystem::file_size(target) : 0;
  std::filesystem::remove(target);
  char line[512];
  std::snprintf(line, sizeof line,
                "`pngfilter render` of tiled-8192-rgb.png (8192 x 8192 RGB, %.1f MB): %s ms, "
                "against %s ms for `pngfilter info` on it: %s (target at most %dx: %s). The "
                "picture it wrote: %.1f MB (the default `--level 0`: rows stored, not "
                "compressed; decoding and writing overlap on two threads).\n",
                static_cast<double>(std::filesystem::file_size(big)) / 1e6, Ms(renderS).c_str(),
                Ms(infoS).c_str(), Ratio(renderS, infoS).c_str(), kRenderOverInfo,
                renderS > 0 && infoS > 0 && renderS <= kRenderOverInfo * infoS ? "met" : "not met",
                static_cast<double>(written) / 1e6);
  md << line;
}

int ProcessMain(int argc, char** argv) {
  ProcessArgs a;
  if (!ParseArgs(argc, argv, &a)) {
    std::fprintf(stderr,
                 "usage: bench_process --corpus DIR --tool PNGFILTER --module LIB.so --out "
                 "FILE.md [--runs N] [--pngsuite DIR] [--pngcheck PNGCHECK [--only check]]\n");
    return 2;
  }
  std::string error;
  if (!LoadBenchModule(a.module, &error)) {
    std::fprintf(stderr, "bench_process: %s\n", error.c_str());
    return 1;
  }
  const Decoder moduleRows = ModuleDecoders().front();

  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::directory_iterator(a.corpus))
    if (e.path().extension() == ".png")
      paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());

  std::ofstream md(a.out);
  if (a.only == "check" && !a.pngcheck.empty()) {
    WriteCheckSection(md, paths, a.tool, a.pngcheck, a.runs);
    return md ? 0 : 1;
  }
  WriteFileTable(md, paths, a, moduleRows);
  WriteFixedCost(md, a);
  WritePngSuiteRun(md, a);
  WriteRenderCost(md, a);
  if (!a.pngcheck.empty())
    WriteCheckSection(md, paths, a.tool, a.pngcheck, a.runs);
  return md ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--libpng-rows") == 0)
    return bench::LibpngRowsMain(argc - 2, argv + 2);
  return bench::ProcessMain(argc, argv);
}
