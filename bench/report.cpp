// The Markdown report: machine and versions, method, corpus, throughput per
// file, geomeans and groups, the share of the inflate-only floor, peak
// memory, inflation of interlaced images, resume cost, the unfiltering
// micro-benchmarks per form, and each target with its measured figure.
#include "bench/report.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <utility>

#if BENCH_HAVE_SPNG
#include <spng.h>
#endif
#if BENCH_HAVE_JSON
#include <map>
#include <nlohmann/json.hpp>
#endif

#include "tools/png_format.h"

namespace bench {
namespace {

// Bytes per MiB, for file and image sizes. Peak memory arrives in KiB and is divided by 1024
// instead, and throughput counts 10^6 bytes, so the three scales must not be mixed.
constexpr double kMiB = 1024.0 * 1024.0;

// The targets the report judges, all in one place.
namespace target {
// The two 8192 x 8192 images that the memory and resume targets name.
constexpr char kBigPlain[] = "tiled-8192-rgb.png";
// FindFile compares whole names, so both constants must match the corpus file names exactly. If an
// image is missing under its name, the targets built on it print "not measured" or count as not
// met.
constexpr char kBigAdam7[] = "tiled-8192-rgb-adam7.png";

// First round.
constexpr double kPlainGeomean = 2.0;       // x libpng-row, non-interlaced files
// Inclusive: a file at exactly 1.0 passes. A file without a time has ratio 0 and so falls below
// this bound.
constexpr double kPlainLowest = 1.0;        // x libpng-row, every non-interlaced file
constexpr double kInterlacedGeomean = 1.5;  // x libpng-image, interlaced files
constexpr double kInflatedMost = 2.5;       // inflated bytes over the decompressed size
// Compared with the difference of two growth figures, each already less its own baseline, not with
// absolute resident sizes.
constexpr double kAdam7ExtraMiB = 16.0;     // Adam7 peak memory over the plain image's
constexpr double kAboveFileMiB = 16.0;      // plain peak memory over the file's size
constexpr double kResumePercent = 2.0;      // resume at most, of a full decode

// Second round.
constexpr double kAllGeomean = 3.0;          // x libpng-row, every file
constexpr double kRgb8Geomean = 3.0;         // x libpng-row, 8-bit RGB and RGBA
constexpr double kAdam7Geomean = 2.5;        // x libpng-image, interlaced files
constexpr double kLowest = 1.8;              // x libpng-row, every file
constexpr double kZlibGeomean = 1.3;         // x libpng-row, the host inflating with zlib
constexpr double kPaeth3GBps = 1.0;          // Paeth unfiltering, 3-byte pixels
constexpr double kPaeth4GBps = 1.4;          // Paeth unfiltering, 4-byte pixels
constexpr double kAverageGBps = 2.0;         // Average unfiltering, 3- and 4-byte pixels
constexpr double kPlainPeakMiB = 15.0;       // peak memory, plain 8192 x 8192
constexpr double kAdam7PeakMiB = 23.0;       // peak memory, Adam7 8192 x 8192
// Strict, unlike kResumePercent: a cost of exactly 1.0 % misses this target, while exactly 2.0 %
// still meets the first-round one.
constexpr double kResumeBelowPercent = 1.0;  // resume under, of a full decode

// Third round: small documents, the PngSuite files.
constexpr double kSmallGeomean = 1.2;  // x libpng
// Also strict: equal speed, a ratio of exactly 1.0, does not count as being ahead.
constexpr double kSmallVsSpng = 1.0;   // x libspng, to be ahead of
constexpr double kSmallLowest = 0.7;   // x libpng, every file
}  // namespace target

// Rounds for display only. The verdicts compare the unrounded value, so a geomean of 1.996 prints
// as 2.00 and still misses a target of 2.0.
std::string Fixed(double v, int digits) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(digits) << v;
  return s.str();
}

// Entry d of a list kept per decoder; d is a decoder Index::Of found (not -1).
template <typename T>
const T& At(const std::vector<T>& perDecoder, int d) {
  // A -1 would become the largest size_t and operator[] does not check bounds, so the index has to
  // be tested before the call, either by the caller or further up, as WriteReport does for
  // WriteResume. The reference points into the caller's vector and lives no longer than it.
  return perDecoder[static_cast<size_t>(d)];
}

// Holds a reference, so it must not outlive the report it searches.
struct Index {
  const Report& r;
  // The position found here also indexes the median, failure and peak lists of a FileResult, which
  // run parallel to Report::decoders. The match is exact, and the first of two equal names wins.
  int Of(const std::string& name) const {
    for (size_t i = 0; i < r.decoders.size(); ++i)
      if (r.decoders[i].name == name)
        return static_cast<int>(i);
    return -1;
  }
};

// Throughput ratio of decoder d to decoder base on one file (time base / time d).
double Ratio(const FileResult& f, int d, int base) {
  // Zero means there is no figure: a decoder did not run or has no time for this file. A real
  // ratio is positive, so callers can test for x > 0. A plain minimum over files does see the
  // zero, which makes a file that could not be decoded the lowest one.
  if (d < 0 || base < 0 || At(f.median, d) <= 0 || At(f.median, base) <= 0)
    return 0;
  // With 30 ms for base and 10 ms for d this gives 3.0, that is, d is three times as fast. Both
  // decode the same raw bytes, so the size cancels out and the times are enough.
  return At(f.median, base) / At(f.median, d);
}

// Uses the uncompressed size, so the figure does not depend on how well the file is compressed.
// For example, 12,000,000 raw bytes in a median of 0.04 s give 300 MB/s.
double MBps(const FileResult& f, int d) {
  return d >= 0 && At(f.median, d) > 0
             ? static_cast<double>(f.file.rawBytes) / At(f.median, d) / 1e6
             : 0;
}

// Geomean of Ratio over the files that pass the filter; 0 when none has both.
double Geomean(const Report& r,
               int d,
               int base,
               const std::function<bool(const FileResult&)>& use,
               int* count = nullptr) {
  // Averages logarithms, which keeps a file twice as fast and one twice as slow in balance: ratios
  // 2 and 8 give 4, where the arithmetic mean would give 5. Summing logs also avoids the overflow
  // a long product could run into.
  double logSum = 0;
  int n = 0;
  for (const FileResult& f : r.files)
    if (use(f)) {
      double x = Ratio(f, d, base);
      // A ratio of 0 has no finite logarithm and would pull the whole mean down to 0, so such
      // files are left out of both the sum and the count. The result is then over fewer files than
      // the filter admits, which Missing reports.
      if (x > 0) {
        logSum += std::log(x);
        ++n;
      }
    }
  // Written even when no file counted, so the caller's variable holds a valid number on return.
  if (count)
    *count = n;
  return n ? std::exp(logSum / n) : 0;
}

// Both counts become doubles before the subtraction, so a peak below the baseline gives a small
// negative growth instead of wrapping around as an unsigned difference would. For example, 20480
// KiB less 5120 KiB is 15360 KiB, or 15.0 MiB.
double GrowthMiB(const PeakMemory& m) {
  return (static_cast<double>(m.peakKib) - static_cast<double>(m.baselineKib)) / 1024.0;
}

// The result points into r.files, so it stays valid only while that list is unchanged. It is null
// when the corpus has no file of that name, and callers have to test for that.
const FileResult* FindFile(const Report& r, const std::string& name) {
  for (const FileResult& f : r.files)
    if (f.file.name == name)
      return &f;
  return nullptr;
}

std::string Verdict(bool met) {
  return met ? "**met**" : "**not met**";
}

// The unfiltering micro-benchmarks, by form ("avx2/filter:4/stride:3" ->
// bytes per second); empty when there are none.
std::map<std::string, double> StageRates(const std::string& path) {
  std::map<std::string, double> rate;
#if BENCH_HAVE_JSON
  // A file that cannot be opened or parsed is not an error here. The false passed to parse turns
  // exceptions off and yields a discarded value, the map stays empty, and the report goes on
  // without these figures.
  std::ifstream in(path);
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.contains("benchmarks"))
    return rate;
  // Google Benchmark can also write aggregate entries such as mean and standard deviation. Those
  // are skipped by their run_type, and an entry without that field is taken as an ordinary
  // iteration.
  for (const auto& b : j["benchmarks"])
    if (b.value("run_type", "iteration") == "iteration" && b.contains("bytes_per_second")) {
      std::string name = b.value("name", "");
      // Drops the benchmark function's name with the first slash, leaving the form and its
      // arguments as the key. In a name without a slash, npos + 1 wraps to 0 and the whole name is
      // kept. If a name occurs more than once, the last entry wins.
      rate[name.substr(name.find('/') + 1)] = b["bytes_per_second"].get<double>();
    }
#else
  (void)path;
#endif
  return rate;
}

double StageRate(const std::map<std::string, double>& rate,
                 const std::string& form,
                 int filter,
                 int stride) {
  // The key has to be spelled just as the benchmark names its arguments, for instance
  // "sse2/filter:3/stride:4". A form that is not in the results gives 0, which the callers read as
  // not measured.
  auto it =
      rate.find(form + "/filter:" + std::to_string(filter) + "/stride:" + std::to_string(stride));
  return it == rate.end() ? 0 : it->second;
}

// The header of a table with a column per pixel size.
template <size_t N>
void WriteStrideColumns(const char* first, const int (&strides)[N], std::ostream& out) {
  out << "| " << first << " |";
  for (int st : strides)
    out << " " << st << " |";
  // The rule under the header needs one cell for the first column and one per stride. With a
  // different number of cells Markdown would not show the lines as a table.
  out << "\n|---|";
  for (size_t i = 0; i < N; ++i)
    out << "---:|";
  out << "\n";
}

// GB/s of the two-line forms (both lines' bytes counted) per pair of filters
// and pixel size, and in brackets the speed-up over the same two lines
// unfiltered one after the other by the line routine of the same form.
void WritePairStages(const std::map<std::string, double>& rate, std::ostream& out) {
  const int strides[] = {3, 4, 6, 8};
  // In the order of the PNG filter types 1 to 4. Type 0, None, has no entry, so a name is looked
  // up at the type less one.
  const char* names[] = {"Sub", "Up", "Average", "Paeth"};
  // Upper line's filter first, then the lower's: {4, 1} is a Paeth line followed by a Sub line.
  const std::pair<int, int> pairs[] = {{1, 1}, {3, 3}, {4, 4}, {4, 3}, {3, 4}, {4, 1}};
  auto pairRate = [&rate](const std::string& form, int upper, int lower, int stride) {
    auto it = rate.find(form + "/upper:" + std::to_string(upper) +
                        "/lower:" + std::to_string(lower) + "/stride:" + std::to_string(stride));
    return it == rate.end() ? 0.0 : it->second;
  };
  // Lets the introduction appear once, before the first form that has results. When neither form
  // was measured, nothing at all is written.
  bool header = false;
  for (const char* form : {"avx2", "sse2"}) {
    // One probe, Paeth on Paeth with 3-byte pixels, decides whether the form was benchmarked. A
    // form without that entry is left out even if it has others.
    if (pairRate(form, 4, 4, 3) <= 0)
      continue;
    if (!header) {
      out << "Two lines together (the row reader's form for consecutive rows of a plain "
             "image): GB/s of both lines' bytes, and in brackets the speed-up over the same two "
             "lines unfiltered one after the other by the line routine above.\n\n";
      header = true;
    }
    out << "Form `" << form << "`, two lines:\n\n";
    WriteStrideColumns("upper / lower", strides, out);
    for (auto [upper, lower] : pairs) {
      out << "| " << names[upper - 1] << " / " << names[lower - 1] << " |";
      for (int st : strides) {
        const double two = pairRate(form, upper, lower, st);
        const double u = StageRate(rate, form, upper, st), l = StageRate(rate, form, lower, st);
        // The speed of doing the two lines separately is the harmonic mean of their rates, because
        // both lines have the same number of bytes and their times add up. At 2 and 6 GB/s that is
        // 2 / (1/2 + 1/6) = 3 GB/s, not 4. If the pair runs at 4.5 GB/s, the bracket shows 1.50.
        // If either single rate is missing, it shows 0.00.
        const double apart = u > 0 && l > 0 ? 2 / (1 / u + 1 / l) : 0;
        out << " " << Fixed(two / 1e9, 2) << " (" << Fixed(apart > 0 ? two / apart : 0, 2) << ") |";
      }
      out << "\n";
    }
    out << "\n";
  }
}

// GB/s per filter and pixel size of each vector form of the module's line
// routine, and in brackets its speed-up over the plain scalar form.
void WriteStages(const std::map<std::string, double>& rate,
                 const std::string& cpu,
                 std::ostream& out) {
  // Covers a build without the JSON library, a run without benchmark results and a results file
  // that could not be read: in each case the map is empty and the section is left out.
  if (rate.empty())
    return;
  // The whole-byte pixel sizes that PNG's 8- and 16-bit formats have: from 1 for 8-bit grey or
  // palette to 8 for 16-bit RGBA.
  const int strides[] = {1, 2, 3, 4, 6, 8};
  const char* names[] = {"Sub", "Up", "Average", "Paeth"};
  out << "## Unfiltering\n\n`bench_stages` (Google Benchmark), on " << cpu
      << ": one 8192-pixel line unfiltered in place, GB/s of line bytes for each form of the "
         "module's line routine, and in brackets its speed-up over the plain byte-by-byte form. "
         "Columns are bytes per pixel. The module runs the AVX2 forms where the processor and "
         "the system support them (chosen per instance), the SSE2 forms elsewhere.\n\n";
  for (const char* form : {"avx2", "sse2"}) {
    // Sub on 1-byte pixels serves as the probe for this form, as in WritePairStages: without it
    // the table is skipped.
    if (StageRate(rate, form, 1, 1) <= 0)
      continue;
    out << "Form `" << form << "`:\n\n";
    WriteStrideColumns("filter", strides, out);
    for (int f = 1; f <= 4; ++f) {
      out << "| " << names[f - 1] << " |";
      for (int st : strides) {
        // The denominator comes from the "scalar" entries of the same results, for the same filter
        // and stride. A form at 6 GB/s against 1.5 GB/s scalar prints as 6.00 (4.0), and without a
        // scalar entry the bracket reads 0.0.
        double line = StageRate(rate, form, f, st), scalar = StageRate(rate, "scalar", f, st);
        out << " " << Fixed(line / 1e9, 2) << " (" << Fixed(scalar > 0 ? line / scalar : 0, 1)
            << ") |";
      }
      out << "\n";
    }
    out << "\n";
  }
  // Has to follow the single-line tables, since its introduction refers to the line routine above.
  WritePairStages(rate, out);
}

// Geomean of Ratio over the small documents of a group.
double SmallGeomean(const Report& r, int d, int base, const std::string& group) {
  // The same mean of logarithms as in Geomean, but over r.small and chosen by group name.
  // Documents without a ratio drop out here too, so a failure shows up in the lowest figure, not
  // in this one.
  double logSum = 0;
  int n = 0;
  for (const FileResult& f : r.small)
    if (f.group == group && Ratio(f, d, base) > 0) {
      logSum += std::log(Ratio(f, d, base));
      ++n;
    }
  return n ? std::exp(logSum / n) : 0;
}

// The decoders the tables compare, by index (-1 when it did not run).
struct Columns {
  int mod, modZlib, noCheck, row, image, zlib, isal;
  // Resolves the names once, so that the sections can pass plain indices around. A decoder
  // registered under another spelling is taken as not run, and each section then has to drop out,
  // print a dash or show zeros.
  explicit Columns(const Report& r) {
    const Index idx{r};
    mod = idx.Of("pngfilter");
    modZlib = idx.Of("pngfilter-zlib");
    noCheck = idx.Of("pngfilter-nocheck");
    row = idx.Of("libpng-row");
    image = idx.Of("libpng-image");
    zlib = idx.Of("zlib-inflate");
    isal = idx.Of("isal-inflate");
  }
};

// The groups of files the geomeans are over.
using FileFilter = std::function<bool(const FileResult&)>;

bool AllFiles(const FileResult&) {
  return true;
}
bool Plain(const FileResult& f) {
  return !f.file.interlaced;
}
bool Interlaced(const FileResult& f) {
  return f.file.interlaced;
}
// The Kodak photographs and the images made from them.
bool Photo(const FileResult& f) {
  const std::string& n = f.file.name;
  // rfind with start position 0 can only match at the front, so this is a prefix test. What
  // follows the prefix does not matter: an "-adam7" twin of a photograph counts as well, which is
  // why this group mixes interlaced and plain files.
  return n.rfind("kodim", 0) == 0 || n.rfind("tiled-", 0) == 0 || n.rfind("photo-", 0) == 0;
}
// The format groups count the non-interlaced files (the Adam7 twins are
// their own group, against png_read_image, which libpng needs for them
// anyway).
bool Rgb8(const FileResult& f) {
  return !f.file.interlaced && f.file.bitDepth == 8 &&
         (f.file.colorType == pngformat::kRgb || f.file.colorType == pngformat::kRgba);
}
bool Palette(const FileResult& f) {
  return !f.file.interlaced && f.file.colorType == pngformat::kPalette;
}
bool LowGrey(const FileResult& f) {
  // The test is on depth below 8, so a 4-bit grey file would count here too.
  return !f.file.interlaced && f.file.colorType == pngformat::kGrey && f.file.bitDepth < 8;
}
bool Deep(const FileResult& f) {
  // Goes by depth alone, whatever the colour type. The groups may overlap: a 16-bit file whose
  // name starts with "photo-" is counted here and in Photo.
  return !f.file.interlaced && f.file.bitDepth == 16;
}

// The time of a resumed read, median over the runs, against the full decode's
// median, in percent; negative when not measured.
double ResumePercent(const FileResult* f, int mod) {
  // The order of the tests matters: the pointer is checked first and the median is read last. The
  // mod index is not checked here and must be valid.
  if (f == nullptr || !f->resumed || !f->resume.ok || At(f->median, mod) <= 0)
    return -1;
  // Sorts a copy, as the report is const and keeps the runs in the order they were measured.
  std::vector<double> s = f->resume.seconds;
  std::sort(s.begin(), s.end());
  // With an even number of runs this takes the upper of the two middle values: of four, the third
  // smallest. A resumed read of 3 ms against a full decode of 200 ms gives 1.5. There must be at
  // least one run whenever resume.ok is set.
  return 100 * s[s.size() / 2] / At(f->median, mod);
}

std::string FormatName(const CorpusFile& f) {
  return std::string(pngformat::ColourTypeName(uint32_t(f.colorType))) + " " +
         std::to_string(f.bitDepth) + "-bit";
}

void WriteTitle(std::ostream& out) {
  std::time_t now = std::time(nullptr);
  char date[64];
  // Uses gmtime rather than localtime because the format string itself says UTC. With a four-digit
  // year the text is 20 characters long, well within the buffer.
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  out << "# Benchmarks\n\n"
      << "Written by `scripts/bench` on " << date
      << " from its latest run; rerun it rather than editing this file.\n\n";
}

void WriteMachine(const Report& r, std::ostream& out) {
  out << "## Machine and versions\n\n" << r.machine << "\n\n";
  out << "| component | version |\n|---|---|\n";
  // Both calls ask the library actually loaded, which can differ from the headers this was
  // compiled against.
  out << "| libpng (run time) | " << png_get_libpng_ver(nullptr) << " |\n";
  out << "| zlib (run time) | " << zlibVersion() << " |\n";
#if BENCH_HAVE_SPNG
  out << "| libspng (run time) | " << spng_version_string() << " |\n";
#endif
  for (const std::string& v : r.versions) {
    // Splits at the first space only, so "name 1.2 extra" becomes "name" and "1.2 extra". Without
    // a space the whole string goes into the first cell and the version stays empty.
    size_t space = v.find(' ');
    out << "| " << v.substr(0, space) << " | "
        << (space == std::string::npos ? "" : v.substr(space + 1)) << " |\n";
  }
  out << "\n";
}

void WriteMethod(const Report& r, std::ostream& out) {
  // Only the number of runs comes from the report. The other figures and steps in this text, such
  // as the 50 ms per timed run, are literals, so a change to how the harness measures has to be
  // repeated here by hand.
  out << "## Method\n\n"
      << "- One process decodes every file with every decoder, round-robin: in each round every "
         "file is decoded by each decoder in turn. A warm-up round comes first (it also fills the "
         "page cache and fixes, per file, how many decodes one timed run makes, so that a run "
         "lasts at least 50 ms); then "
      << r.runs << " timed round(s). The figure per file and decoder is the median of those runs.\n"
      << "- Throughput is MB/s (10^6 bytes) of raw image bytes: height times the packed bytes of "
         "one row as stored in the file, without filter bytes, the same for every decoder. "
         "Ratios are throughput relative to libpng `png_read_row` on the same file; a geomean "
         "is over the files named.\n"
      << "- Every decoder opens the file by path and reads it itself, with its library's "
         "ordinary file interface; each run allocates its output. The inflate-only baselines "
         "inflate the joined IDAT data, held in memory, into a buffer of one row plus its "
         "filter byte.\n"
      << "- Peak memory: a child process per decoder and file (`bench --peak-rss DECODER FILE`) "
         "decodes once and reports its resident-set high-water mark (`VmHWM`) before and after; "
         "the table gives the growth, and the harness's own baseline is listed below it. "
         "Decoders that deliver rows (the module, libpng `png_read_row` on non-interlaced "
         "files, the inflaters) write each row into one reused row buffer in this run, so the "
         "figure is what the decoder itself holds; the others must hold the whole image.\n"
      << "- Before timing, each file is decoded once by the module and its rows compared with "
         "libpng's rows converted as the module documents (16-bit samples to their high byte, "
         "2-bit pixels widened to 4 bits, alpha in its own plane); where the module runs its "
         "AVX2 forms, a second decode with its SSE2 forms is compared the same way. The first "
         "decode also reads the reference host's inflation counters.\n"
      << "- Resume: in one open document, the state (`VwStreamTell`, `VwGetData`) is taken "
         "after the first half of the rows; then, "
      << r.runs
      << " time(s), the rest of the image is read to the end and the time is measured from "
         "`VwSetData` and `VwStreamSeek` to the return of the `VwStreamRead` that delivers the "
         "next row. The cost is that time over the median full decode.\n\n";
  out << "Decoders:\n\n";
  for (const Decoder& d : r.decoders)
    out << "- `" << d.name << "`: " << d.description << "\n";
  out << "\n";
  for (const std::string& n : r.notes)
    out << "Note: " << n << "\n\n";
}

void WriteCorpus(const Report& r, std::ostream& out) {
  out << "## Corpus\n\n"
      << "Built by `bench/make_corpus` (see its header comment): the images of "
         "`../shared/bench` as they are, their Adam7 twins (`-adam7`, re-encoded with libpng), "
         "an 8192 x 8192 RGB tiling of the four photographs (plain and Adam7), a 16-bit RGBA "
         "photograph, and 4096 x 4096 1-bit and 2-bit grey images (error-diffused).\n\n";
  out << "| file | size | format | interlace | file KiB | raw MB | module rows vs libpng |\n"
      << "|---|---|---|---|---:|---:|---|\n";
  for (const FileResult& f : r.files) {
    out << "| " << f.file.name << " | " << f.file.width << " x " << f.file.height << " | "
        << FormatName(f.file) << " | " << (f.file.interlaced ? "Adam7" : "none") << " | "
        << f.file.fileBytes / 1024 << " | " << Fixed(static_cast<double>(f.file.rawBytes) / 1e6, 2)
        << " | ";
    // Three outcomes: the comparison was not made, the rows matched, with a note when both vector
    // forms were compared, or the problem is printed in bold in place of a verdict.
    if (!f.checked)
      out << "not run";
    else if (f.check.matches)
      out << (f.check.bothForms ? "identical (AVX2 and SSE2 forms)" : "identical");
    else
      out << "**" << f.check.problem << "**";
    out << " |\n";
  }
  out << "\n";
}

void WriteThroughput(const Report& r, const Columns& c, std::ostream& out) {
  const int row = c.row;
  out << "## Throughput\n\nMB/s of raw bytes, and in brackets the ratio to `libpng-row`.\n\n"
      << "| file |";
  for (const Decoder& d : r.decoders)
    out << " " << d.name << " |";
  out << "\n|---|";
  for (size_t d = 0; d < r.decoders.size(); ++d)
    out << "---:|";
  out << "\n";
  for (const FileResult& f : r.files) {
    out << "| " << f.file.name << " |";
    for (size_t d = 0; d < r.decoders.size(); ++d) {
      // The helpers take an int because -1 stands for a decoder that did not run. In this loop the
      // index is in range by construction.
      int di = static_cast<int>(d);
      // The failure text takes the place of the figures, which would otherwise read as a speed of
      // 0. The list needs one entry per decoder, empty for success.
      if (!f.failure[d].empty())
        out << " failed: " << f.failure[d] << " |";
      else
        out << " " << Fixed(MBps(f, di), 0) << " (" << Fixed(Ratio(f, di, row), 2) << ") |";
    }
    out << "\n";
  }
  out << "\n";
}

void WriteGeomeans(const Report& r, const Columns& c, std::ostream& out) {
  out << "## Geomeans\n\nThroughput ratio, geometric mean over the files of each group "
         "(photographs: the Kodak images, their twins, the tiling and the 16-bit photograph).\n\n"
      << "| decoder | all files vs libpng-row | non-interlaced vs libpng-row | "
         "interlaced vs libpng-row | interlaced vs libpng-image | photographs vs libpng-row |\n"
      << "|---|---:|---:|---:|---:|---:|\n";
  // The reference decoders get a row as well. Against itself libpng-row comes out at 1.00 in its
  // own columns, for each group where it has a time.
  for (size_t d = 0; d < r.decoders.size(); ++d) {
    int di = static_cast<int>(d);
    out << "| " << r.decoders[d].name << " | " << Fixed(Geomean(r, di, c.row, AllFiles), 2) << " | "
        << Fixed(Geomean(r, di, c.row, Plain), 2) << " | "
        << Fixed(Geomean(r, di, c.row, Interlaced), 2) << " | "
        << Fixed(Geomean(r, di, c.image, Interlaced), 2) << " | "
        << Fixed(Geomean(r, di, c.row, Photo), 2) << " |\n";
  }
  out << "\n";
}

void WriteGroups(const Report& r, const Columns& c, std::ostream& out) {
  struct Group {
    const char* name;
    FileFilter use;
    int base;
  };
  // Each group carries its own reference decoder: the Adam7 group is measured against
  // libpng-image, the others against libpng-row. Header and rows both loop over this array, so a
  // new group needs only a new entry.
  const Group groups[] = {
      {"all files", AllFiles, c.row}, {"8-bit RGB/RGBA", Rgb8, c.row},
      {"palette", Palette, c.row},    {"low-depth grey", LowGrey, c.row},
      {"16-bit", Deep, c.row},        {"Adam7 (vs libpng-image)", Interlaced, c.image},
      {"photographs", Photo, c.row},
  };
  out << "## Groups\n\nThroughput ratio to libpng, geometric mean per group: 8-bit RGB/RGBA, "
         "palette, low-depth grey (1 and 2 bits) and 16-bit count the non-interlaced files; "
         "Adam7 counts the interlaced files against `libpng-image`; photographs as above. In "
         "brackets the number of files.\n\n| decoder |";
  for (const Group& g : groups) {
    int n = 0;
    // Called just for the count; the mean is discarded. The number in brackets is therefore the
    // files for which both the module and the group's reference have a time, not the size of the
    // group. If the module did not run, the first decoder takes its place.
    Geomean(r, c.mod >= 0 ? c.mod : 0, g.base, g.use, &n);
    out << " " << g.name << " (" << n << ") |";
  }
  out << "\n|---|";
  for (size_t i = 0; i < std::size(groups); ++i)
    out << "---:|";
  out << "\n";
  for (size_t d = 0; d < r.decoders.size(); ++d) {
    out << "| " << r.decoders[d].name << " |";
    for (const Group& g : groups)
      out << " " << Fixed(Geomean(r, static_cast<int>(d), g.base, g.use), 2) << " |";
    out << "\n";
  }
  out << "\n";
}

void WriteCheckCost(const Report& r, const Columns& c, std::ostream& out) {
  const int mod = c.mod, noCheck = c.noCheck;
  // The comparison needs both variants of the module, so without either of them the section is
  // left out.
  if (mod < 0 || noCheck < 0)
    return;
  out << "## Cost of the checksum check\n\nThe reference host verifies the Adler-32 of the "
         "image data for the tool (the module never sees it): the time of a decode with the "
         "check (`pngfilter`) over the time without it (`pngfilter-nocheck`), less one. "
         "Differences of a percent or two are within the noise of the runs.\n\n"
      << "| file | pngfilter MB/s | pngfilter-nocheck MB/s | cost of the check |\n"
      << "|---|---:|---:|---:|\n";
  // Ratio(f, noCheck, mod) is the time with the check over the time without it. At 105 ms against
  // 100 ms it is 1.05, which prints as a cost of 5.0 %. Noise can make the result slightly
  // negative.
  for (const FileResult& f : r.files)
    out << "| " << f.file.name << " | " << Fixed(MBps(f, mod), 0) << " | "
        << Fixed(MBps(f, noCheck), 0) << " | " << Fixed(100 * (Ratio(f, noCheck, mod) - 1), 1)
        << " % |\n";
  out << "| geomean | | | " << Fixed(100 * (Geomean(r, noCheck, mod, AllFiles) - 1), 1)
      << " % |\n\n";
}

void WriteInflationShare(const Report& r, const Columns& c, std::ostream& out) {
  const int mod = c.mod, modZlib = c.modZlib, zlib = c.zlib, isal = c.isal;
  // The ISA-L pair is the point of this table and must be there. The zlib pair is optional, and
  // its column shows a dash if either of its decoders did not run.
  if (mod < 0 || isal < 0)
    return;
  out << "## Against inflation alone\n\nThe share of the inflate-only floor the module "
         "reaches per file: its throughput over that of the same inflater inflating the "
         "image data alone (ISA-L for `pngfilter`, zlib for `pngfilter-zlib`). 100 % would "
         "mean the module's own work costs nothing.\n\n"
      << "| file | pngfilter / isal-inflate | pngfilter-zlib / zlib-inflate |\n"
      << "|---|---:|---:|\n";
  // The share is the inflater's time over the module's: 6 ms for inflation alone and 10 ms for the
  // full decode give 60 %, so the other 40 % of the time goes into the module's own work and its
  // host.
  for (const FileResult& f : r.files)
    out << "| " << f.file.name << " | " << Fixed(100 * Ratio(f, mod, isal), 0) << " % | "
        << (modZlib >= 0 && zlib >= 0 ? Fixed(100 * Ratio(f, modZlib, zlib), 0) + " %"
                                      : std::string("-"))
        << " |\n";
  out << "| geomean | " << Fixed(100 * Geomean(r, mod, isal, AllFiles), 0) << " % | "
      << (modZlib >= 0 && zlib >= 0 ? Fixed(100 * Geomean(r, modZlib, zlib, AllFiles), 0) + " %"
                                    : std::string("-"))
      << " |\n\n";
}

void WritePeakMemory(const Report& r, std::ostream& out) {
  out << "## Peak memory\n\nGrowth of the resident-set high-water mark during one decode, MiB "
         "(row-delivering decoders write into one row buffer, see Method). *host file "
         "stream*: the reference host's file stream opened and closed, nothing decoded; the "
         "module's figure includes it.\n\n| file | file MiB | host file stream |";
  for (const Decoder& d : r.decoders)
    out << " " << d.name << " |";
  out << "\n|---|---:|---:|";
  for (size_t d = 0; d < r.decoders.size(); ++d)
    out << "---:|";
  out << "\n";
  uint64_t baseline = 0;
  for (const FileResult& f : r.files) {
    out << "| " << f.file.name << " | " << Fixed(static_cast<double>(f.file.fileBytes) / kMiB, 1)
        << " | " << (f.fileStreamPeak.ok ? Fixed(GrowthMiB(f.fileStreamPeak), 1) : std::string("-"))
        << " |";
    for (size_t d = 0; d < r.decoders.size(); ++d) {
      // The peak list may be shorter than the list of decoders, so its length is tested before the
      // entry is read.
      if (d < f.peak.size() && f.peak[d].ok) {
        out << " " << Fixed(GrowthMiB(f.peak[d]), 1) << " |";
        // The inflate-only decoders already hold the compressed file when their baseline is taken.
        // Counting them would make the harness look larger than it is, so the maximum is over the
        // other decoders.
        if (!r.decoders[d].inflateOnly)
          baseline = std::max(baseline, f.peak[d].baselineKib);
      } else {
        out << " - |";
      }
    }
    out << "\n";
  }
  out << "\nThe harness's own resident set before a decode (program, libraries, loaded module) "
         "was at most "
      << Fixed(static_cast<double>(baseline) / 1024.0, 1)
      << " MiB. The inflate-only baselines already hold the compressed data in memory at that "
         "point.\n\n";
}

void WriteInterlacedInflation(const Report& r, std::ostream& out) {
  out << "## Inflation of interlaced images\n\nBytes the reference host's inflater produced "
         "during one decode by the module, against the size of the decompressed image data "
         "(all passes with their filter bytes).\n\n"
      << "| file | decompressed MB | inflated MB | ratio | restarts "
         "|\n|---|---:|---:|---:|---:|\n";
  // The inflater's counters are read during the comparison with libpng, so files for which that
  // was not run have nothing to show. As an example, 180 MB inflated for 100 MB of decompressed
  // data gives a ratio of 1.80.
  for (const FileResult& f : r.files)
    if (f.file.interlaced && f.checked)
      out << "| " << f.file.name << " | "
          << Fixed(static_cast<double>(f.file.decompressedBytes) / 1e6, 2) << " | "
          << Fixed(static_cast<double>(f.check.inflatedBytes) / 1e6, 2) << " | "
          << Fixed(static_cast<double>(f.check.inflatedBytes) /
                       static_cast<double>(f.file.decompressedBytes),
                   2)
          << " | " << f.check.inflateRestarts << " |\n";
  out << "\n";
}

void WriteResume(const Report& r, const Columns& c, std::ostream& out) {
  out << "## Resume\n\n| file | full decode ms | resumed read ms (median) | cost | rows "
         "identical |\n|---|---:|---:|---:|---|\n";
  for (const FileResult& f : r.files)
    if (f.resumed) {
      // Reads the module's median without testing the index, relying on WriteReport to call this
      // section only when the module ran.
      double full = At(f.median, c.mod), resumed = 0;
      if (f.resume.ok) {
        std::vector<double> s = f.resume.seconds;
        std::sort(s.begin(), s.end());
        resumed = s[s.size() / 2];
      }
      out << "| " << f.file.name << " | " << Fixed(full * 1e3, 1) << " | "
          << (f.resume.ok ? Fixed(resumed * 1e3, 2) : "failed: " + f.resume.problem) << " | "
          << (f.resume.ok && full > 0 ? Fixed(100 * resumed / full, 2) + " %" : "-") << " | "
          << (f.resume.rowsMatch ? "yes" : "**no**") << " |\n";
    }
  out << "\n";
}

void WriteProfile(const Report& r, std::ostream& out) {
  if (r.profile.empty())
    return;
  std::ifstream in(r.profile);
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of reading the file into a string.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A profile that is missing or cannot be read leaves the text empty, and the section is then
  // left out without a message.
  if (!text.empty())
    out << "## Where the module's time goes\n\n`perf record` of one decode by the module "
           "(`bench --peak-rss pngfilter FILE`: the file stream, the section call and the "
           "rows, with the row sink), the eight symbols with the most samples:\n\n```text\n"
        << text << "```\n\n";
}

// The 8192 x 8192 images, and whether the module's peak memory was
// measured on both.
struct BigImages {
  // Both point into Report::files and stay null when the corpus lacks the image, so a user has to
  // check them, or haveMemory, which implies that both are set.
  const FileResult* plain = nullptr;
  const FileResult* adam7 = nullptr;
  bool haveMemory = false;
  BigImages(const Report& r, int mod) {
    plain = FindFile(r, target::kBigPlain);
    adam7 = FindFile(r, target::kBigAdam7);
    // The tests run from left to right: first the pointers, then the list lengths, then the
    // entries. A mod of -1 converts to the largest size_t, fails the length test and leaves
    // haveMemory false before At is reached.
    haveMemory = plain && adam7 && plain->peak.size() > size_t(mod) &&
                 adam7->peak.size() > size_t(mod) && At(plain->peak, mod).ok &&
                 At(adam7->peak, mod).ok;
  }
};

// What bounds the module: its speed against inflation alone.
std::string InflateShare(const Report& r, const Columns& c, const FileFilter& use) {
  std::ostringstream s;
  if (c.zlib >= 0)
    s << "zlib inflation alone runs at " << Fixed(Geomean(r, c.zlib, c.row, use), 2)
      << " x libpng-row";
  if (c.isal >= 0)
    s << ", ISA-L inflation alone at " << Fixed(Geomean(r, c.isal, c.row, use), 2) << " x";
  // The share against zlib can exceed 1, because `pngfilter` is the variant paired with ISA-L,
  // which may inflate faster than zlib. The ISA-L figure is the one that compares the same
  // inflater on both sides.
  s << "; the module reaches " << Fixed(Geomean(r, c.mod, c.zlib, use), 2)
    << " of zlib's inflation-alone throughput"
    << (c.isal >= 0 ? " and " + Fixed(Geomean(r, c.mod, c.isal, use), 2) + " of ISA-L's" : "");
  return s.str();
}

// Files of a group the module did not decode are left out of its geomean.
std::string Missing(const Report& r, const Columns& c, const FileFilter& use, int base) {
  int n = 0, total = 0;
  // Geomean counts only files with a time for both decoders, so comparing that count with the size
  // of the group shows whether any were left out. With 11 of 12 files counted the note reads "over
  // 11 of 12 files"; with all counted it is empty and the sentence runs on.
  Geomean(r, c.mod, base, use, &n);
  for (const FileResult& f : r.files)
    total += use(f) ? 1 : 0;
  return n == total ? std::string()
                    : " (over " + std::to_string(n) + " of " + std::to_string(total) +
                          " files: the module failed on the others)";
}

// 1. Non-interlaced throughput.
void WritePlainTarget(const Report& r, const Columns& c, std::ostream& out) {
  double g1 = Geomean(r, c.mod, c.row, Plain);
  std::string slow;
  double minRatio = 1e9;
  for (const FileResult& f : r.files)
    if (!f.file.interlaced) {
      double x = Ratio(f, c.mod, c.row);
      // The geomean skips a file without a time, but this minimum takes its ratio of 0. A file the
      // module failed on therefore makes the target fail instead of disappearing from the result.
      minRatio = std::min(minRatio, x);
      if (x < target::kPlainLowest)
        slow += (slow.empty() ? "" : ", ") + f.file.name + " " + Fixed(x, 2);
    }
  // Both conditions must hold: a high geomean does not make up for a single file slower than
  // libpng.
  bool t1 = g1 >= target::kPlainGeomean && minRatio >= target::kPlainLowest;
  out << "1. Non-interlaced, at least " << Fixed(target::kPlainGeomean, 1)
      << " x libpng `png_read_row` (geomean) and no file below " << Fixed(target::kPlainLowest, 1)
      << " x: " << Verdict(t1) << ". Geomean " << Fixed(g1, 2) << " x"
      << Missing(r, c, Plain, c.row) << ", lowest file " << Fixed(minRatio, 2) << " x"
      << (slow.empty() ? "" : " (below " + Fixed(target::kPlainLowest, 1) + ": " + slow + ")")
      << ".";
  if (!t1)
    out << " What holds it back: " << InflateShare(r, c, Plain) << ".";
  out << "\n";
}

// 2. Interlaced throughput, inflation and memory.
void WriteInterlacedTarget(const Report& r, const Columns& c, std::ostream& out) {
  const int mod = c.mod, image = c.image;
  double g2 = image >= 0 ? Geomean(r, mod, image, Interlaced) : 0;
  double worstInflate = 0;
  std::string worstFile;
  for (const FileResult& f : r.files)
    if (f.file.interlaced && f.checked) {
      double x = static_cast<double>(f.check.inflatedBytes) /
                 static_cast<double>(f.file.decompressedBytes);
      // Keeps the largest ratio and the file it came from. If no interlaced file was checked, it
      // stays at 0 and the name stays empty.
      if (x > worstInflate) {
        worstInflate = x;
        worstFile = f.file.name;
      }
    }
  const BigImages big(r, mod);
  // Subtracts growths, not absolute peaks. If the Adam7 decode grows by 22.5 MiB and the plain one
  // by 14.0, the difference is 8.5 MiB, within the 16 allowed.
  double memDelta = big.haveMemory
                        ? GrowthMiB(At(big.adam7->peak, mod)) - GrowthMiB(At(big.plain->peak, mod))
                        : 0;
  // Missing measurements must not pass. The worst ratio and the memory difference both start at 0,
  // which would satisfy an upper limit, so the checks also require that something was measured.
  bool t2a = g2 >= target::kInterlacedGeomean,
       t2b = worstInflate > 0 && worstInflate <= target::kInflatedMost,
       t2c = big.haveMemory && memDelta <= target::kAdam7ExtraMiB;
  out << "2. Interlaced, at least " << Fixed(target::kInterlacedGeomean, 1)
      << " x libpng `png_read_image`: " << Verdict(t2a) << ", geomean " << Fixed(g2, 2) << " x"
      << Missing(r, c, Interlaced, image);
  std::string slowInterlaced;
  // Lists the files slower than libpng-image whether or not the geomean target is met, since the
  // mean can hide them. A file without a time appears as 0.00 x.
  for (const FileResult& f : r.files)
    if (f.file.interlaced && Ratio(f, mod, image) < 1.0)
      slowInterlaced += (slowInterlaced.empty() ? "" : ", ") + f.file.name + " " +
                        Fixed(Ratio(f, mod, image), 2) + " x";
  if (!slowInterlaced.empty())
    out << "; below libpng-image on " << slowInterlaced;
  out << ".";
  if (!t2a)
    out << " What holds it back: " << InflateShare(r, c, Interlaced) << ".";
  out << " Inflated bytes at most " << Fixed(target::kInflatedMost, 1)
      << " x the decompressed size: " << Verdict(t2b) << ", worst " << Fixed(worstInflate, 2)
      << " x (" << worstFile << ").";
  out << " Peak memory of the 8192 x 8192 Adam7 decode within " << Fixed(target::kAdam7ExtraMiB, 0)
      << " MiB of the non-interlaced one: " << Verdict(t2c);
  if (big.haveMemory)
    out << ", " << Fixed(GrowthMiB(At(big.adam7->peak, mod)), 1) << " MiB against "
        << Fixed(GrowthMiB(At(big.plain->peak, mod)), 1) << " MiB (difference "
        << Fixed(memDelta, 1) << " MiB; libpng-image grows by "
        << (image >= 0 && At(big.adam7->peak, image).ok
                ? Fixed(GrowthMiB(At(big.adam7->peak, image)), 1)
                : std::string("-"))
        << " MiB)";
  out << ".\n";
}

// 3. Non-interlaced memory independent of the height.
void WritePlainMemoryTarget(const Report& r, const Columns& c, std::ostream& out) {
  const int mod = c.mod;
  const FileResult* big = FindFile(r, target::kBigPlain);
  // Absent image, short list and failed measurement all end here, so the code below may read the
  // entry directly.
  if (!big || big->peak.size() <= size_t(mod) || !At(big->peak, mod).ok) {
    out << "3. Non-interlaced peak memory: not measured.\n";
    return;
  }
  double grow = GrowthMiB(At(big->peak, mod)),
         file = static_cast<double>(big->file.fileBytes) / kMiB;
  // The limit moves with the size of the compressed file: a 30 MiB file allows a growth of 46 MiB.
  // The size of the decoded image plays no part in it.
  const bool t3 = grow <= file + target::kAboveFileMiB;
  out << "3. Non-interlaced peak memory within " << Fixed(target::kAboveFileMiB, 0)
      << " MiB above the file's size for the 8192 x 8192 image: " << Verdict(t3) << ", growth "
      << Fixed(grow, 1) << " MiB for a " << Fixed(file, 1) << " MiB file (image "
      << Fixed(static_cast<double>(big->file.rawBytes) / kMiB, 0) << " MiB)";
  if (big->fileStreamPeak.ok) {
    double stream = GrowthMiB(big->fileStreamPeak);
    // The two growths are measured separately, so the stream's can come out slightly larger than
    // the decode's. The clamp then shows 0.0 rather than a negative addition.
    out << "; the reference host's file stream alone, opened with nothing decoded, grows by "
        << Fixed(stream, 1) << " MiB: the decode adds " << Fixed(std::max(0.0, grow - stream), 1)
        << " MiB to the file stream's own peak";
    // The explanation is given only when the target is missed and the stream alone exceeds the
    // file by more than 1 MiB, so that a small excess is not blamed for it.
    if (!t3 && stream > file + 1.0)
      out << ". What holds it back: the file stream holds more than the file while it reads "
             "it";
  }
  out << ".\n";
}

// The resume cost of both 8192 x 8192 images against a limit: " NAME
// **met** (1.23 %); ..." and the end of the sentence.
void WriteResumeCosts(const Report& r, int mod, bool (*met)(double percent), std::ostream& out) {
  // The limit is passed as a plain function pointer, so each target can choose between at most and
  // below. The lambdas given for it must not capture anything; they read namespace constants,
  // which need no capture.
  const BigImages big(r, mod);
  bool any = false;
  for (const FileResult* f : {big.plain, big.adam7}) {
    const double cost = ResumePercent(f, mod);
    // A negative cost means not measured, so that image is left out of the sentence. If both are
    // left out, the sentence ends in "not measured".
    if (cost < 0)
      continue;
    out << (any ? ";" : "") << " " << f->file.name << " " << Verdict(met(cost)) << " ("
        << Fixed(cost, 2) << " %)";
    any = true;
  }
  out << (any ? ".\n" : " not measured.\n");
}

// The first round: throughput, interlacing, memory and the resume cost.
void WriteFirstRoundTargets(const Report& r, const Columns& c, std::ostream& out) {
  // The numbers 1 to 4 are literals in the text of the single functions, so the order of these
  // calls has to match them.
  WritePlainTarget(r, c, out);
  WriteInterlacedTarget(r, c, out);
  WritePlainMemoryTarget(r, c, out);
  out << "4. Resume from the middle of the 8192 x 8192 image at most "
      << Fixed(target::kResumePercent, 0) << " % of a full decode:";
  WriteResumeCosts(
      r, c.mod, [](double cost) { return cost <= target::kResumePercent; }, out);
}

// The second round: three times libpng, the module's own work cheaper than
// libpng's, the unfilter forms at their bounds, memory and resume cost held.
void WriteSecondRoundTargets(const Report& r,
                             const Columns& c,
                             const std::map<std::string, double>& stages,
                             std::ostream& out) {
  const int mod = c.mod, row = c.row, image = c.image;
  out << "\n## Targets of the second round\n\n";
  const double gAll = Geomean(r, mod, row, AllFiles), gRgb = Geomean(r, mod, row, Rgb8);
  const double gAdam7 = image >= 0 ? Geomean(r, mod, image, Interlaced) : 0;
  double lowest = 1e9;
  std::string lowestFile, below;
  for (const FileResult& f : r.files) {
    const double x = Ratio(f, mod, row);
    // The strict comparison keeps the first of several equally slow files. As with the first
    // round, a file without a time has ratio 0 and becomes the lowest.
    if (x < lowest) {
      lowest = x;
      lowestFile = f.file.name;
    }
    if (x < target::kLowest)
      below += (below.empty() ? "" : ", ") + f.file.name + " " + Fixed(x, 2) + " x";
  }
  out << "1. Geomean over all files at least " << Fixed(target::kAllGeomean, 1)
      << " x libpng `png_read_row`: " << Verdict(gAll >= target::kAllGeomean) << ", "
      << Fixed(gAll, 2) << " x. 8-bit RGB/RGBA at least " << Fixed(target::kRgb8Geomean, 1)
      << " x: " << Verdict(gRgb >= target::kRgb8Geomean) << ", " << Fixed(gRgb, 2)
      << " x. Adam7 at least " << Fixed(target::kAdam7Geomean, 1)
      << " x `png_read_image`: " << Verdict(gAdam7 >= target::kAdam7Geomean) << ", "
      << Fixed(gAdam7, 2) << " x. No file below " << Fixed(target::kLowest, 1)
      << " x: " << Verdict(lowest >= target::kLowest) << ", lowest " << Fixed(lowest, 2) << " x ("
      << lowestFile << ")"
      << (below.empty() ? "" : "; below " + Fixed(target::kLowest, 1) + ": " + below)
      << ". For scale: " << InflateShare(r, c, AllFiles) << ".\n";
  // Without the zlib variant this is 0, so the target prints as not met, with 0.00 x, rather than
  // as not measured.
  const double gZlib = c.modZlib >= 0 ? Geomean(r, c.modZlib, row, AllFiles) : 0;
  out << "2. With the reference host inflating through zlib, geomean at least "
      << Fixed(target::kZlibGeomean, 1) << " x: " << Verdict(gZlib >= target::kZlibGeomean) << ", "
      << Fixed(gZlib, 2) << " x.\n";
  // The form is taken from the benchmark results: AVX2 if its Paeth entry for 3-byte pixels is
  // there, SSE2 otherwise. With an empty map the lookups give 0, and the branch below reports that
  // nothing was measured.
  const char* form = StageRate(stages, "avx2", 4, 3) > 0 ? "avx2" : "sse2";
  const double paeth3 = StageRate(stages, form, 4, 3) / 1e9,
               paeth4 = StageRate(stages, form, 4, 4) / 1e9;
  const double avg3 = StageRate(stages, form, 3, 3) / 1e9,
               avg4 = StageRate(stages, form, 3, 4) / 1e9;
  if (stages.empty()) {
    out << "3. Unfilter micro-benchmarks: not measured.\n";
  } else {
    out << "3. Unfilter micro-benchmarks (form `" << form
        << "`, the one the module runs here): Paeth at least " << Fixed(target::kPaeth3GBps, 1)
        << " GB/s on 3-byte pixels " << Verdict(paeth3 >= target::kPaeth3GBps) << " ("
        << Fixed(paeth3, 2) << ") and " << Fixed(target::kPaeth4GBps, 1) << " GB/s on 4-byte "
        << Verdict(paeth4 >= target::kPaeth4GBps) << " (" << Fixed(paeth4, 2)
        << "); Average at least " << Fixed(target::kAverageGBps, 1)
        << " GB/s on 3- and 4-byte pixels " << Verdict(std::min(avg3, avg4) >= target::kAverageGBps)
        << " (" << Fixed(avg3, 2) << ", " << Fixed(avg4, 2) << ").\n";
  }
  out << "4. Peak memory of the 8192 x 8192 decodes no higher than before this round (about "
      << Fixed(target::kPlainPeakMiB, 0) << " MiB plain, " << Fixed(target::kAdam7PeakMiB, 0)
      << " MiB Adam7): ";
  const BigImages big(r, mod);
  if (big.haveMemory) {
    const double plainMiB = GrowthMiB(At(big.plain->peak, mod)),
                 adam7MiB = GrowthMiB(At(big.adam7->peak, mod));
    out << Verdict(plainMiB <= target::kPlainPeakMiB && adam7MiB <= target::kAdam7PeakMiB) << ", "
        << Fixed(plainMiB, 1) << " MiB plain, " << Fixed(adam7MiB, 1) << " MiB Adam7. ";
  } else {
    out << "not measured. ";
  }
  out << "Resume cost under " << Fixed(target::kResumeBelowPercent, 0) << " %:";
  WriteResumeCosts(
      r, mod, [](double cost) { return cost < target::kResumeBelowPercent; }, out);
}

void WriteTargets(const Report& r,
                  const Columns& c,
                  const std::map<std::string, double>& stages,
                  std::ostream& out) {
  out << "## Targets\n\n";
  // The functions below use both indices without testing them again, some of them to index lists
  // directly, so this check has to come first.
  if (c.mod < 0 || c.row < 0) {
    out << "Not evaluated: the module did not run.\n";
    return;
  }
  WriteFirstRoundTargets(r, c, out);
  WriteSecondRoundTargets(r, c, stages, out);
}

}  // namespace

// Stands outside the unnamed namespace, so unlike the other sections it can be called from other
// source files. For that reason it looks up its own decoders instead of taking a Columns, and
// makes its own check that there is something to report.
void WriteSmallDocuments(const Report& r, std::ostream& out) {
  Index idx{r};
  const int mod = idx.Of("pngfilter"), row = idx.Of("libpng-row"), spng = idx.Of("libspng");
  if (r.small.empty() || mod < 0 || row < 0)
    return;
  auto us = [&](const FileResult& f, int d) {
    // The medians are in seconds: 0.0000123 s prints as 12.30. A decoder that did not run or has
    // no time gets a dash, so it cannot be mistaken for an extremely fast one.
    return d >= 0 && At(f.median, d) > 0 ? Fixed(At(f.median, d) * 1e6, 2) : std::string("-");
  };
  out << "## Small documents\n\nTime per document, open to close, in microseconds: the "
         "module through the reference host (`pngfilter`: file stream opened, `VwAllocProc` to "
         "`VwFreeProc`, stream closed), libpng `png_read_row` and libspng, each opening the file "
         "by path and decoding the whole image into its own buffer, round-robin in the same "
         "process, median of "
      << 4 * r.runs
      << " timed runs of at least 5 ms each. *made*: the generated small images "
         "(`bench/make_corpus`, subfolder `small`: a photograph reduced to each 8-bit colour "
         "type at 1, 8, 16 and 32 pixels square, and a 128 x 128 RGBA icon); *PngSuite*: every "
         "valid file of `tests/data/pngsuite`. The ratios are speed ratios (the rival's time "
         "over the module's).\n\n"
      << "| file | set | size | format | interlace | pngfilter us | libpng us | libspng us | "
         "vs libpng | vs libspng |\n|---|---|---|---|---|---:|---:|---:|---:|---:|\n";
  for (const FileResult& f : r.small)
    out << "| " << f.file.name << " | " << f.group << " | " << f.file.width << " x "
        << f.file.height << " | " << FormatName(f.file) << " | "
        << (f.file.interlaced ? "Adam7" : "none") << " | " << us(f, mod) << " | " << us(f, row)
        << " | " << us(f, spng) << " | " << Fixed(Ratio(f, mod, row), 2) << " | "
        << (spng >= 0 ? Fixed(Ratio(f, mod, spng), 2) : "-") << " |\n";
  out << "\n| set | files | geomean vs libpng | geomean vs libspng | libspng vs libpng | lowest "
         "vs libpng |\n|---|---:|---:|---:|---:|---|\n";
  // Must match the group names stored with the files. A document of any other group would appear
  // in the table above but in neither of these rows.
  for (const char* group : {"made", "PngSuite"}) {
    int n = 0;
    double lowest = 1e9;
    std::string lowestFile;
    for (const FileResult& f : r.small)
      if (f.group == group) {
        // Counts each file of the group, including those without a ratio, which SmallGeomean
        // leaves out. The lowest figure beside it reveals such a file as 0.00.
        ++n;
        const double x = Ratio(f, mod, row);
        if (x < lowest) {
          lowest = x;
          lowestFile = f.file.name;
        }
      }
    if (n == 0)
      continue;
    out << "| " << group << " | " << n << " | " << Fixed(SmallGeomean(r, mod, row, group), 2)
        << " | " << (spng >= 0 ? Fixed(SmallGeomean(r, mod, spng, group), 2) : "-") << " | "
        << (spng >= 0 ? Fixed(SmallGeomean(r, spng, row, group), 2) : "-") << " | "
        << Fixed(lowest, 2) << " (" << lowestFile << ") |\n";
  }
  // Only the PngSuite group is judged. The generated images are reported above but have no target.
  const double gRow = SmallGeomean(r, mod, row, "PngSuite");
  // Stays 0 if libspng did not run, and the target of being ahead of it then prints as not met.
  const double gSpng = spng >= 0 ? SmallGeomean(r, mod, spng, "PngSuite") : 0;
  double lowest = 1e9;
  for (const FileResult& f : r.small)
    if (f.group == "PngSuite")
      lowest = std::min(lowest, Ratio(f, mod, row));
  out << "\nTargets of the third round: on the PngSuite files, geomean at least "
      << Fixed(target::kSmallGeomean, 1) << " x libpng " << Verdict(gRow >= target::kSmallGeomean)
      << " (" << Fixed(gRow, 2) << " x); ahead of libspng " << Verdict(gSpng > target::kSmallVsSpng)
      << " (" << Fixed(gSpng, 2) << " x); no file under " << Fixed(target::kSmallLowest, 1)
      << " x libpng " << Verdict(lowest >= target::kSmallLowest) << " (lowest " << Fixed(lowest, 2)
      << " x).\n\n";
}

void WriteReport(const Report& r, std::ostream& out) {
  // Resolved once and handed to each section that compares decoders, so they all use the same
  // indices.
  const Columns c(r);
  WriteTitle(out);
  WriteMachine(r, out);
  WriteMethod(r, out);
  WriteCorpus(r, out);
  WriteThroughput(r, c, out);
  WriteGeomeans(r, c, out);
  WriteGroups(r, c, out);
  WriteCheckCost(r, c, out);
  WriteInflationShare(r, c, out);
  WritePeakMemory(r, out);
  // These two sections describe the module alone, and WriteResume indexes the medians with its
  // position, so they must not run when the module is absent.
  if (c.mod >= 0) {
    WriteInterlacedInflation(r, out);
    WriteResume(r, c, out);
  }
  WriteSmallDocuments(r, out);
  // Read once and shared by the unfiltering tables and the second-round targets, so both show the
  // same figures. Without a path the map is empty, and both handle that.
  const std::map<std::string, double> stages =
      r.stagesJson.empty() ? std::map<std::string, double>{} : StageRates(r.stagesJson);
  // The machine text up to its first comma serves as the processor's name. Without a comma, find
  // returns npos and substr takes the whole text.
  WriteStages(stages, r.machine.substr(0, r.machine.find(',')), out);
  WriteProfile(r, out);
  WriteTargets(r, c, stages, out);
}

}  // namespace bench
