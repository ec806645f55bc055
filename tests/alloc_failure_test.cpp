// Refused allocations: for documents plain, interlaced, with text chunks and
// with an XMP packet in both forms, read whole and resumed after every row,
// the host refuses each allocation the document makes in turn. Whatever is
// refused, nothing is locked or written through a 0 handle, nothing leaks,
// every stream is closed, and the rows that do come out are the image's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "refhost/refhost.h"
#include "support/sample_docs.h"

namespace {

const refhost::Module& Module() {
  static refhost::Module m = refhost::LinkedModule(&VwGetRtns, &SODummy);
  return m;
}

refhost::DocumentResult Read(const testpng::SampleDoc& doc, bool resume, uint64_t failAt) {
  refhost::DocumentOptions o;
  o.openFlags = doc.openFlags;
  o.maxReadCalls = 5000;
  o.failAllocationAt = failAt;
  if (resume) {
    o.resume = true;
    o.policy.rowsPerRead = 1;
  }
  return refhost::RunDocument(Module(), doc.file, o);
}

// The documents built in code, and a few suite images: interlaced 2-bit
// grey (widened rows), a palette image, compressed text, interlaced 16-bit
// RGBA (alpha planes).
std::vector<testpng::SampleDoc> Documents() {
  std::vector<testpng::SampleDoc> docs = testpng::SampleDocs();
  for (const char* name : {"basi0g02.png", "basn3p04.png", "ctzn0g04.png", "basi6a16.png"})
    docs.push_back(
        {name, refhost::ReadFileBytes(std::string(PNGFILTER_TEST_DATA "/pngsuite/") + name)});
  return docs;
}

TEST(AllocationFailure, EveryAllocationOfFullDocuments) {
  for (const testpng::SampleDoc& doc : Documents()) {
    ASSERT_FALSE(doc.file.empty()) << doc.name;
    for (bool resume : {false, true}) {
      const std::string mode = resume ? "resumed after every row" : "read whole";
      const refhost::DocumentResult clean = Read(doc, resume, 0);
      ASSERT_TRUE(clean.errors.empty()) << doc.name << ", " << mode;
      ASSERT_EQ(clean.rows.size(), clean.header.imageHeight) << doc.name << ", " << mode;
      const uint64_t requests = clean.memory.allocations + clean.memory.failedAllocations;
      ASSERT_GT(requests, 2u);

      for (uint64_t n = 1; n <= requests; ++n) {
        SCOPED_TRACE(doc.name + ", " + mode + ", allocation " + std::to_string(n) + " of " +
                     std::to_string(requests) + " refused");
        const refhost::DocumentResult r = Read(doc, resume, n);
        EXPECT_EQ(r.memory.failedAllocations, 1u) << "the refusal did not happen";
        EXPECT_EQ(r.memory.liveHandles, 0u) << "handles leaked";
        EXPECT_EQ(r.memory.lockedHandles, 0u);
        EXPECT_TRUE(r.memory.violations.empty()) << r.memory.violations.front();
        EXPECT_EQ(r.liveStreams, 0u) << "streams left open";
        EXPECT_LT(r.readCalls, 5000u) << "the image never ended";
        // Rows that come out are right; a refusal may only end the image early.
        ASSERT_LE(r.rows.size(), clean.rows.size());
        EXPECT_TRUE(std::equal(r.rows.begin(), r.rows.end(), clean.rows.begin()))
            << "a delivered row differs from the image's";
        EXPECT_TRUE(std::equal(r.alphas.begin(), r.alphas.end(), clean.alphas.begin()))
            << "a delivered alpha plane differs from the image's";
        // An image cut short by a refusal is not passed off as complete.
        if (r.rows.size() < clean.rows.size()) {
          EXPECT_TRUE(!r.procAllocated || r.openStatus != 0 || r.sectionStatus != 0 ||
                      !r.errors.empty())
              << r.rows.size() << " rows and no error";
        }
        if (HasFailure())
          return;
      }
    }
  }
}

}  // namespace
