// What each delivered row costs in host calls: memory-service calls, and the
// operations on the decompressed image stream and on the file stream, for a
// tall image read whole or in portions, plain and interlaced. A row late in
// the image must cost no more than a row near its top, a plain row is one
// Seek and one Read of exactly its bytes, and no row buffer stays locked
// while the host decides whether to go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/linked_proc.h"
#include "support/png_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Counts {
  uint64_t memory = 0;  // allocations (refused ones too), locks, unlocks, frees
  uint64_t blocks = 0;  // allocations (refused ones too) and frees alone
  uint64_t imageOps = 0;
  uint64_t imageSeeks = 0;
  uint64_t imageReads = 0;
  uint64_t imageBytes = 0;  // delivered by image stream reads
  uint64_t fileOps = 0;     // on the file stream and the windows opened over it

  Counts operator-(const Counts& o) const {
    return {memory - o.memory,         blocks - o.blocks,         imageOps - o.imageOps,
            imageSeeks - o.imageSeeks, imageReads - o.imageReads, imageBytes - o.imageBytes,
            fileOps - o.fileOps};
  }
};

// A HostStream that forwards every operation to another stream and counts it.
// Opened streams are wrapped too: an inflate stream counts as the image
// stream, a window as part of the file stream.
struct CountingStream {
  HostStream ops{};  // first: the address of ops is the stream pointer
  HostStream* inner = nullptr;
  Counts* counts = nullptr;
  bool image = false;

  static CountingStream* Self(HostStream* s) { return reinterpret_cast<CountingStream*>(s); }
  static void Count(HostStream* s) {
    CountingStream* c = Self(s);
    (c->image ? c->counts->imageOps : c->counts->fileOps)++;
  }

  CountingStream(HostStream* wrapped, Counts* into, bool isImage)
      : inner(wrapped), counts(into), image(isImage) {
    ops = *wrapped;
    ops.close = [](HostStream* s) -> int32_t {
      Count(s);
      CountingStream* c = Self(s);
      const int32_t status = c->inner->close(c->inner);
      delete c;
      return status;
    };
    ops.read = [](HostStream* s, void* buffer, uint32_t n, uint32_t* got) -> int32_t {
      Count(s);
      CountingStream* c = Self(s);
      const int32_t status = c->inner->read(c->inner, buffer, n, got);
      if (c->image) {
        c->counts->imageReads++;
        c->counts->imageBytes += *got;
      }
      return status;
    };
    ops.seek = [](HostStream* s, uint32_t whence, uint32_t offset) -> int32_t {
      Count(s);
      CountingStream* c = Self(s);
      if (c->image)
        c->counts->imageSeeks++;
      return c->inner->seek(c->inner, whence, offset);
    };
    ops.tell = [](HostStream* s, uint32_t* pos) -> int32_t {
      Count(s);
      return Self(s)->inner->tell(Self(s)->inner, pos);
    };
    ops.getInfo = [](HostStream* s, uint32_t id, void* out) -> int32_t {
      Count(s);
      return Self(s)->inner->getInfo(Self(s)->inner, id, out);
    };
    ops.seekWide = [](HostStream* s, uint32_t whence, int64_t offset) -> int32_t {
      Count(s);
      return Self(s)->inner->seekWide(Self(s)->inner, whence, offset);
    };
    ops.tellWide = [](HostStream* s, int64_t* pos) -> int32_t {
      Count(s);
      return Self(s)->inner->tellWide(Self(s)->inner, pos);
    };
    // Open takes no stream; the counters are those of the file stream the
    // module was given (one document at a time in this test).
    fileCounts = into;
    ops.open = [](HostStream** made, uint32_t kind, void* params, uint32_t flags) -> int32_t {
      HostStream* opened = nullptr;
      const int32_t status = realOpen(&opened, kind, params, flags);
      if (status == 0 && opened != nullptr)
        *made = &(new CountingStream(opened, fileCounts, kind == kOpenInflate))->ops;
      else if (status == 0)
        *made = opened;
      return status;
    };
  }

  static inline Counts* fileCounts = nullptr;
  static inline int32_t (*realOpen)(HostStream**, uint32_t, void*, uint32_t) = nullptr;
};

struct Case {
  const char* name;
  uint8_t colorType, depth, interlace;
  uint32_t rowsPerRead;  // 0: the whole image in one read call
};

// Grey 2-bit widens, RGBA separates alpha into the document's alpha plane,
// RGB keeps its previous row by exchanging buffers.
const Case kCases[] = {
    {"Rgb8", 2, 8, 0, 0},
    {"Rgba8", 6, 8, 0, 0},
    {"Grey2", 0, 2, 0, 0},
    {"Rgb8Portions", 2, 8, 0, 8},
    {"Rgba16Portions", 6, 16, 0, 8},
    {"Rgb8Adam7", 2, 8, 1, 0},
    {"Rgba8Adam7", 6, 8, 1, 0},
    {"Grey2Adam7Portions", 0, 2, 1, 8},
};

class HostCalls : public ::testing::TestWithParam<Case> {};

TEST_P(HostCalls, PerRowCostDoesNotGrowWithTheRowNumber) {
  const Case& c = GetParam();
  const uint32_t width = 8, height = 4000;
  const uint32_t rowBytes = testpng::RowBytes(width, c.depth, c.colorType);
  std::mt19937 rng(7);
  std::vector<Bytes> rows(height, Bytes(rowBytes));
  for (Bytes& r : rows)
    for (uint8_t& b : r)
      b = uint8_t(rng());
  testpng::Ihdr h;
  h.width = width;
  h.height = height;
  h.bitDepth = c.depth;
  h.colorType = c.colorType;
  h.interlace = c.interlace;
  const Bytes raw = c.interlace ? testpng::Adam7Raw(rows, width, c.depth, c.colorType)
                                : testpng::RawRows(rows, 4);
  const Bytes file = testpng::PngBuilder().IHDR(h).IDAT(raw, 4096).IEND().bytes();

  Counts counts;
  std::vector<Counts> afterRow;  // the counts as each row's end signal arrives
  auto snapshot = [&counts] {
    const refhost::MemoryAccount m = refhost::Memory();
    Counts now = counts;
    now.memory = m.allocations + m.failedAllocations + m.locks + m.unlocks + m.frees;
    now.blocks = m.allocations + m.failedAllocations + m.frees;
    return now;
  };

  const uint64_t lockedAtStart = refhost::Memory().lockedHandles;
  uint64_t lockedBefore = 0, lockedAtBreak = 0;
  HostStream* memory = refhost::OpenMemoryStream(file);
  CountingStream::realOpen = memory->open;
  auto* fileStream = new CountingStream(memory, &counts, false);
  HostStream* fs = &fileStream->ops;
  {
    testpng::RecordedProc doc;  // its record stays locked while it lives
    lockedBefore = refhost::Memory().lockedHandles;
    doc.recorder.policy().custom = [&](uint32_t kind, uint64_t delivered) -> uint32_t {
      if (kind != kBreakRow)
        return 1;
      afterRow.push_back(snapshot());
      // Between rows only the scratch buffer stays locked.
      lockedAtBreak = std::max(lockedAtBreak, refhost::Memory().lockedHandles - lockedBefore);
      return c.rowsPerRead != 0 && delivered % c.rowsPerRead == 0 ? 1 : 0;
    };
    OpenInfo info{};
    ASSERT_EQ(VwStreamOpen(fs, kPngFileId, nullptr, &info, doc.p), 0u);
    ASSERT_EQ(VwStreamSection(fs, doc.p), 0u);
    for (int call = 0; call < 2048 && !doc.recorder.endSignalled; ++call)
      VwStreamRead(fs, doc.p);
    VwStreamClose(fs, doc.p);
  }
  fs->close(fs);
  ASSERT_EQ(afterRow.size(), height);

  // Two windows of 96 rows (a whole number of Adam7 row patterns and of
  // portions): one after the first rows, one at the end.
  const uint32_t span = 96;
  const Counts early = afterRow[8 + span - 1] - afterRow[8 - 1];
  const Counts late = afterRow[height - 1] - afterRow[height - 1 - span];
  EXPECT_LE(late.memory, early.memory);
  EXPECT_LE(late.imageOps, early.imageOps);
  EXPECT_LE(late.imageBytes, early.imageBytes);
  EXPECT_LE(late.fileOps, early.fileOps);
  // Row, pass and alpha buffers live for the document: in one read call,
  // rows neither take nor give back a block (portions take save points).
  if (c.rowsPerRead == 0) {
    EXPECT_EQ(early.blocks, 0u);
    EXPECT_EQ(late.blocks, 0u);
  }
  if (!c.interlace) {
    EXPECT_EQ(late.imageSeeks, span);
    EXPECT_EQ(late.imageReads, span);
    EXPECT_EQ(late.imageBytes, uint64_t(span) * (rowBytes + 1));
  }
  EXPECT_EQ(lockedAtBreak, 1u);
  EXPECT_EQ(refhost::Memory().lockedHandles, lockedAtStart);
}

INSTANTIATE_TEST_SUITE_P(Rows,
                         HostCalls,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
