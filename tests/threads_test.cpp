// Many documents decoded at once, on threads, through the reference host and
// one loaded module: plain and interlaced files of the suite read from files,
// documents built in code with text and an XMP packet (both forms, the XMP
// reader parsing one), whole, in portions, resumed from the saved state and
// replayed, inflated with ISA-L and with zlib. Each must give exactly what it
// gives alone and leave a clean account. Built with ThreadSanitizer
// (PNGFILTER_TSAN, a build of scripts/test) this is the race check.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "refhost/refhost.h"
#include "support/png_builder.h"
#include "support/sample_docs.h"

namespace {

using testpng::Bytes;
using testpng::Ihdr;
using testpng::PngBuilder;

struct Job {
  std::string name;
  Bytes file;        // the document in memory; empty: read `path`
  std::string path;  // a file, read through a file stream
  refhost::DocumentOptions options;
};

// What a run gives, as the comparison needs it.
struct Outcome {
  uint32_t openStatus = 0, sectionStatus = 0, readCalls = 0;
  bool ended = false;
  std::vector<std::string> events;
  std::vector<Bytes> rows, alphas;
  std::vector<uint32_t> errors;
  uint32_t replayMismatches = 0;
  // The account after the document: no live handle or stream, no misuse.
  bool clean = false;

  bool operator==(const Outcome&) const = default;
};

Outcome RunJob(const refhost::Module& m, const Job& job) {
  const refhost::DocumentResult r = job.path.empty()
                                        ? refhost::RunDocument(m, job.file, job.options)
                                        : refhost::RunDocumentFile(m, job.path, job.options);
  Outcome o;
  o.openStatus = r.openStatus;
  o.sectionStatus = r.sectionStatus;
  o.readCalls = r.readCalls;
  o.ended = r.ended;
  for (const auto& e : r.events)
    o.events.push_back(refhost::Describe(e));
  o.rows = r.rows;
  o.alphas = r.alphas;
  o.errors = r.errors;
  o.replayMismatches = r.replayMismatches;
  o.clean = r.hostError.empty() && r.memory.liveHandles == 0 && r.memory.violations.empty() &&
            r.liveStreams == 0;
  return o;
}

// Larger images, so that rows take the vector forms and the image data spans
// several inflate calls: interlaced RGBA with text, and 16-bit RGB.
std::vector<testpng::SampleDoc> LargerDocs() {
  const Ihdr adam7{301, 97, 8, 6, 0, 0, 1};
  const Ihdr rgb16{257, 64, 16, 2, 0, 0, 0};
  return {{"adam7_rgba", PngBuilder()
                             .IHDR(adam7)
                             .tEXt("Title", "at once")
                             .IDAT(testpng::RandomImageData(adam7, 11), 4096)
                             .IEND()
                             .bytes()},
          {"rgb16", PngBuilder()
                        .IHDR(rgb16)
                        .zTXt("Comment", "sixteen bits")
                        .IDAT(testpng::RandomImageData(rgb16, 12), 8192)
                        .IEND()
                        .bytes()}};
}

std::vector<Job> Jobs() {
  std::vector<Job> base;
  for (auto& doc : testpng::SampleDocs()) {
    Job j{doc.name, doc.file, {}, {}};
    j.options.openFlags = doc.openFlags;
    base.push_back(j);
  }
  for (auto& doc : LargerDocs())
    base.push_back({doc.name, doc.file, {}, {}});
  std::vector<std::string> suite;
  for (const auto& entry : std::filesystem::directory_iterator(PNGFILTER_TEST_DATA "/pngsuite")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("basn") || name.starts_with("basi"))
      suite.push_back(entry.path().string());
  }
  std::sort(suite.begin(), suite.end());
  for (const auto& path : suite)
    base.push_back({std::filesystem::path(path).filename().string(), {}, path, {}});

  // Each document whole, in portions, resumed, and resumed with every portion
  // read twice; ISA-L and zlib in turn.
  std::vector<Job> jobs;
  for (const Job& b : base) {
    for (int mode = 0; mode < 4; ++mode) {
      Job j = b;
      j.name += "/mode" + std::to_string(mode);
      j.options.useIsal = mode % 2 == 0;
      j.options.policy.rowsPerRead = mode == 0 ? 0 : static_cast<uint32_t>(mode + 1);
      j.options.resume = mode >= 2;
      j.options.replayPortions = mode == 3;
      jobs.push_back(j);
    }
  }
  return jobs;
}

TEST(Threads, DocumentsDecodedAtOnceGiveWhatEachGivesAlone) {
  const refhost::Module m = refhost::LoadModule(PNGFILTER_MODULE_PATH);
  ASSERT_TRUE(m.ok()) << m.error;
  const std::vector<Job> jobs = Jobs();
  std::vector<Outcome> alone;
  for (const Job& j : jobs) {
    alone.push_back(RunJob(m, j));
    ASSERT_TRUE(alone.back().clean) << j.name;
    ASSERT_FALSE(alone.back().rows.empty()) << j.name;
  }

  // Every thread runs every job, each starting at a different one, so that
  // different documents and the same document are read at the same time.
  constexpr unsigned kThreads = 8;
  std::vector<std::vector<std::string>> mismatches(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (size_t k = 0; k < jobs.size(); ++k) {
        const size_t i = (k + t * jobs.size() / kThreads) % jobs.size();
        if (!(RunJob(m, jobs[i]) == alone[i]))
          mismatches[t].push_back(jobs[i].name);
      }
    });
  }
  for (auto& th : threads)
    th.join();
  for (unsigned t = 0; t < kThreads; ++t)
    EXPECT_TRUE(mismatches[t].empty()) << "thread " << t << " differs on " << mismatches[t].size()
                                       << " documents, first " << mismatches[t].front();
}

}  // namespace
