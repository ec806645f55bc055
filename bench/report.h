// The results of one benchmark run and the Markdown report made from them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "bench/module_decoder.h"

namespace bench {

struct PeakMemory {
  bool ok = false;
  uint64_t baselineKib = 0;  // high-water mark before the decode (harness and libraries)
  uint64_t peakKib = 0;      // high-water mark after it
};

struct FileResult {
  CorpusFile file;
  int reps = 1;                              // decodes per timed run
  std::vector<std::vector<double>> seconds;  // per decoder: seconds per decode, one per run
  std::vector<double> median;                // per decoder, 0 when it failed
  std::vector<std::string> failure;          // per decoder, empty when it succeeded
  std::vector<PeakMemory> peak;              // per decoder
  PeakMemory fileStreamPeak;                 // the host's file stream opened, nothing decoded
  bool checked = false;
  ModuleCheck check;
  bool resumed = false;
  ResumeResult resume;
  std::string group;  // small documents: "made" (the generated sizes) or "PngSuite"
};

struct Report {
  int runs = 0;
  std::string machine;
  std::string modulePath;
  std::vector<std::string> versions;  // "package version" lines
  std::vector<std::string> notes;
  std::vector<Decoder> decoders;
  std::vector<FileResult> files;
  // Small documents timed open to close by the module, libpng-row and
  // libspng only (the other decoders' entries stay empty).
  std::vector<FileResult> small;
  std::string stagesJson;  // Google Benchmark JSON of bench_stages, or empty
  std::string profile;     // perf report excerpts of single module decodes, or empty
};

void WriteReport(const Report& report, std::ostream& out);
// The per-document table of the small documents (also part of WriteReport).
void WriteSmallDocuments(const Report& report, std::ostream& out);

}  // namespace bench
