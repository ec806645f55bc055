// The read loop, its save points and the resume protocol, and the pixel
// conversions of delivered rows. The protocol tests serve decompressed data
// from memory (support/row_doc.h) so that faults sit at exact rows; the
// end-to-end tests read whole PNG files through the reference host and
// compare with libpng's decoding of the same files.
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode/row_decode.h"
#include "refhost/refhost.h"
#include "support/row_doc.h"
#include "support/row_forms_param.h"

namespace {

using testpng::Bytes;
using testpng::Doc;

// Reads a document to its end in one call per portion; returns the rows.
std::vector<Bytes> ReadAll(Doc& doc, int maxCalls = 100000) {
  for (int call = 0; call < maxCalls && !doc.recorder.endSignalled; ++call) {
    doc.recorder.ResetPortion();
    VwStreamRead(doc.data->stream(), doc.p);
  }
  return doc.Rows();
}

struct Size {
  uint32_t w, h;
};

struct Layout {
  const char* name;
  uint8_t depth, colorType;
  bool interlaced;
};
// Exchange and copy of the previous row, plain and interlaced.
const Layout kLayouts[] = {
    {"Grey8", 8, 0, false},          {"Palette1", 1, 3, false},  {"Grey2", 2, 0, false},
    {"Rgba16", 16, 6, false},        {"Grey8Adam7", 8, 0, true}, {"Rgb8Adam7", 8, 2, true},
    {"GreyAlpha8Adam7", 8, 4, true}, {"Grey2Adam7", 2, 0, true},
};

class Portions : public ::testing::TestWithParam<Layout> {
 protected:
  Doc Make() {
    const Layout& l = GetParam();
    return Doc(13, 23, l.depth, l.colorType, {1, 2, 3, 4, 0, 4, 2}, 7, l.interlaced);
  }
};

// However the host portions the read, it receives the same rows; each row is
// followed by SOSignalBreak(8, 0), and one save point is taken per call.
TEST_P(Portions, EveryPortioningGivesTheSameRows) {
  Doc whole = Make();
  const std::vector<Bytes> want = ReadAll(whole);
  ASSERT_EQ(want.size(), 23u);
  EXPECT_EQ(whole.Count(kSoSignalBreak, kBreakRow), 23u);
  EXPECT_EQ(whole.p->save.savePointCount, 1u);

  for (uint32_t k : {1u, 2u, 5u, 22u, 23u}) {
    Doc doc = Make();
    doc.recorder.policy().rowsPerRead = k;
    EXPECT_SAME_ROWS(ReadAll(doc), want) << "portions of " << k;
    EXPECT_EQ(doc.p->save.savePointCount, (23 + k - 1) / k + (23 % k == 0 ? 1 : 0))
        << "portions of " << k;
    EXPECT_TRUE(refhost::Memory().violations.empty());
  }
}

// States taken after every call and given back out of order continue with
// the rows an uninterrupted read gives from there.
TEST_P(Portions, RestoredStatesContinueByteIdentical) {
  Doc whole = Make();
  const std::vector<Bytes> want = ReadAll(whole);

  for (uint32_t k : {1u, 3u}) {
    Doc doc = Make();
    doc.recorder.policy().rowsPerRead = k;
    std::vector<std::array<uint8_t, 48>> states;
    for (;;) {
      std::array<uint8_t, 48> s;
      VwStreamTell(nullptr, doc.p);
      VwGetData(s.data(), doc.p);
      states.push_back(s);
      if (doc.p->save.nextRow >= 23)
        break;
      doc.recorder.ResetPortion();
      VwStreamRead(doc.data->stream(), doc.p);
    }
    const size_t n = states.size();
    std::vector<size_t> order;
    for (size_t i = n; i-- > 0;)
      order.push_back((i * 5) % n);  // backwards and jumping about
    for (size_t i : order) {
      VwSetData(states[i].data(), doc.p);
      VwStreamSeek(nullptr, doc.p);
      const uint32_t from = doc.p->save.nextRow;
      const size_t before = doc.Rows().size();
      doc.recorder.ResetPortion();
      VwStreamRead(doc.data->stream(), doc.p);
      const std::vector<Bytes> all = doc.Rows();
      const std::vector<Bytes> got(all.begin() + long(before), all.end());
      const size_t expectRows = std::min<size_t>(k, 23 - from);
      ASSERT_EQ(got.size(), from < 23 ? expectRows : 0u) << "state " << i;
      for (size_t r = 0; r < got.size(); ++r)
        ASSERT_EQ(got[r], want[from + r]) << "state " << i << " row " << from + r;
    }
    EXPECT_TRUE(refhost::Memory().violations.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Portions, ::testing::ValuesIn(kLayouts), [](const auto& i) {
  return std::string(i.param.name);
});

// A host that never asks to stop gets all rows in one call, then the end
// signal is repeated while it answers 0, but never more than 16 times: a host
// that answers 0 to every signal still gets the end in that one call. No save
// point slot is written.
TEST(ReadLoop, EndSignalRepeatsWhileHostAnswersZeroAtMostSixteenTimes) {
  const struct {
    const char* name;
    std::vector<uint32_t> endAnswers;  // then 1 once used up (unless alwaysZero)
    bool alwaysZero;
    size_t endSignals;
  } cases[] = {
      {"FirstAnswerStops", {7}, false, 1},
      {"ThreeZerosThenStop", {0, 0, 0, 7}, false, 4},
      {"FifteenZerosThenStop", std::vector<uint32_t>(15, 0), false, 16},
      {"OnlyTheLow16BitsCount", {0x10000, 0x20000, 7}, false, 3},
      {"AlwaysZero", {}, true, 16},
  };
  for (bool interlaced : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (interlaced ? " interlaced" : ""));
      Doc doc(3, 4, 8, 0, {0}, 1, interlaced);
      doc.recorder.policy().endAnswers = c.endAnswers;
      if (c.alwaysZero)
        doc.recorder.policy().custom = [](uint32_t, uint64_t) { return 0u; };
      EXPECT_EQ(VwStreamRead(doc.data->stream(), doc.p), 0u);
      EXPECT_SAME_ROWS(doc.Rows(), doc.rows);
      EXPECT_EQ(doc.Count(kSoSignalBreak, kBreakEnd), c.endSignals);
      EXPECT_EQ(doc.p->save.savePointCount, 1u);
      EXPECT_EQ(SavedPrevRow(doc.p, 0), 0u);
      EXPECT_EQ(SavedPassPrev(doc.p, 6, 0), 0u);
      // A further call only signals the end, just as boundedly.
      const size_t before = doc.Count(kSoSignalBreak, kBreakEnd);
      VwStreamRead(doc.data->stream(), doc.p);
      EXPECT_EQ(doc.Rows().size(), 4u);
      EXPECT_LE(doc.Count(kSoSignalBreak, kBreakEnd) - before, 16u);
      EXPECT_EQ(doc.p->save.savePointCount, 2u);
    }
  }
}

// Stopping after every row of a 3000-row image: 2048 calls deliver rows 0 to
// 2047, every later call finds the save points used up and only signals the end.
TEST(ReadLoop, SavePointsRunOutAfter2048Calls) {
  Doc doc(1, 3000, 8, 0, {2}, 1, false);
  doc.recorder.policy().rowsPerRead = 1;
  for (int call = 0; call < 2050; ++call) {
    doc.recorder.ResetPortion();
    VwStreamRead(doc.data->stream(), doc.p);
  }
  const auto rows = doc.Rows();
  ASSERT_EQ(rows.size(), 2048u);
  EXPECT_EQ(rows.back(), doc.rows[2047]);
  EXPECT_EQ(doc.p->save.nextRow, 2048u);
  EXPECT_EQ(doc.p->save.savePointCount, 2048u);
  EXPECT_EQ(doc.Count(kSoSignalBreak, kBreakEnd), 2u);
}

// Data that ends early, fails, or never was.
TEST(ReadLoop, MissingAndFailedData) {
  struct Case {
    const char* name;
    bool noImageData;
    size_t keepBytes;     // of the decompressed data; SIZE_MAX: all
    int32_t faultStatus;  // at row 3, when nonzero
    uint32_t rows, nextRow, savePointCount;
    size_t errors, endSignals;
    bool slotWritten;
  };
  // 4 bytes per row plus the filter byte.
  const Case cases[] = {
      {"NoImageData", true, SIZE_MAX, 0, 0, 0, 0, 0, 1, false},
      {"EmptyStream", false, 0, 0, 0, 0, 1, 1, 0, true},
      {"EndsInsideRow5", false, 5 * 5 + 3, 0, 5, 5, 1, 0, 1, false},
      {"EndStatusAtRow3", false, SIZE_MAX, kStreamEnd, 3, 3, 1, 0, 1, false},
      {"ReadFailsAtRow3", false, SIZE_MAX, -2, 3, 3, 1, 1, 0, true},
  };
  for (const Case& c : cases) {
    Doc doc(4, 9, 8, 0, {1, 2}, 1, false);
    if (c.noImageData)
      doc.p->chunk.idatHeaderPos = 0;
    if (c.keepBytes != SIZE_MAX)
      doc.data->bytes.resize(c.keepBytes);
    if (c.faultStatus != 0)
      doc.data->faults.push_back({3 * 5, c.faultStatus, 0});
    VwStreamRead(doc.data->stream(), doc.p);
    const auto rows = doc.Rows();
    EXPECT_EQ(rows.size(), c.rows) << c.name;
    for (size_t r = 0; r < rows.size(); ++r)
      EXPECT_EQ(rows[r], doc.rows[r]) << c.name << " row " << r;
    EXPECT_EQ(doc.p->save.nextRow, c.nextRow) << c.name;
    EXPECT_EQ(doc.p->save.savePointCount, c.savePointCount) << c.name;
    EXPECT_EQ(doc.Count(kSoReportError, kErrorCode), c.errors) << c.name;
    EXPECT_EQ(doc.Count(kSoSignalBreak, kBreakEnd), c.endSignals) << c.name;
    EXPECT_EQ(SavedPrevRow(doc.p, 0) != 0, c.slotWritten) << c.name;
    if (c.noImageData) {
      VwStreamRead(doc.data->stream(), doc.p);
      EXPECT_EQ(doc.p->save.savePointCount, 0u);
    }
  }
}

// A height that promises far more rows than the data holds ends at the first
// missing row instead of producing empty rows.
TEST(ReadLoop, HeightBeyondDataEnds) {
  Doc doc(4, 6, 8, 0, {0}, 1, false);
  doc.p->image.height = 4000000;
  VwStreamRead(doc.data->stream(), doc.p);
  EXPECT_EQ(doc.Rows().size(), 6u);
  EXPECT_EQ(doc.p->save.nextRow, 6u);
}

// A host that registered no SOSignalBreak receives every row in one read and
// reading ends.
TEST(ReadLoop, HostWithoutSignalBreak) {
  Doc doc(5, 7, 8, 0, {4}, 1, false);
  doc.module.rtns.setSoRtn(kSoSignalBreak, nullptr, doc.p);
  VwStreamRead(doc.data->stream(), doc.p);
  EXPECT_EQ(doc.Rows().size(), 7u);
  EXPECT_EQ(doc.p->save.savePointCount, 1u);
}

TEST(ReadLoop, TellWithoutFileStream) {
  Doc doc(1, 1, 8, 0, {0}, 1, false);
  doc.p->save.filePos = 77;
  EXPECT_EQ(VwStreamTell(nullptr, doc.p), 1u);
  EXPECT_EQ(doc.p->save.filePos, 77u);
  EXPECT_EQ(VwStreamSeek(nullptr, doc.p), 1u);  // nothing to move either
  VwStreamRead(doc.data->stream(), doc.p);
  doc.data->pos = 5;
  EXPECT_EQ(VwStreamTell(nullptr, doc.p), 0u);
  EXPECT_EQ(doc.p->save.filePos, 5u);
  doc.data->pos = 0;
  EXPECT_EQ(VwStreamSeek(nullptr, doc.p), 0u);
  EXPECT_EQ(doc.data->pos, 5u);
}

// A state record the host garbles (any row, any pass counters, any save
// point count) leads to wrong rows at worst, never to unsafe access.
TEST(ReadLoop, GarbledStatesStaySafe) {
  std::mt19937 rng(77);
  for (const Layout& l : kLayouts) {
    Doc doc(7, 12, l.depth, l.colorType, {4, 2}, 5, l.interlaced);
    doc.recorder.policy().rowsPerRead = 2;
    for (int round = 0; round < 200; ++round) {
      PngSaveState s;
      VwGetData(&s, doc.p);
      switch (rng() % 4) {
        case 0:
          s.nextRow = rng() % 16;
          break;
        case 1:
          s.passRow[rng() % 7] = static_cast<uint32_t>(rng() % 3 ? rng() % 8 : rng());
          break;
        case 2:
          s.savePointCount = static_cast<uint32_t>(rng() % 4 ? rng() % 12 : rng());
          break;
        default:
          s.nextRow = static_cast<uint32_t>(rng());
          break;
      }
      VwSetData(&s, doc.p);
      doc.recorder.ResetPortion();
      VwStreamRead(doc.data->stream(), doc.p);
    }
    EXPECT_TRUE(refhost::Memory().violations.empty()) << l.name;
  }
}

// Every allocation of a read refused in turn: no write through a 0 handle,
// no leak, an error and the end signal whenever one was refused.
TEST(ReadLoop, RefusedAllocationsEndTheImage) {
  for (const Layout& l : kLayouts) {
    if (l.interlaced)
      continue;  // interlace_test covers the pass buffers
    for (uint64_t nth = 1; nth <= 30; ++nth) {
      const refhost::MemoryAccount start = refhost::Memory();
      uint64_t failed = 0;
      bool error = false, ended = false;
      {
        Doc doc(6, 10, l.depth, l.colorType, {2, 4}, 3, false);
        doc.recorder.policy().rowsPerRead = 2;
        refhost::FailAllocationAt(nth);
        ReadAll(doc, 20);
        refhost::FailAllocationAt(0);
        failed = refhost::Memory().failedAllocations - start.failedAllocations;
        error = doc.Count(kSoReportError) > 0;
        ended = doc.recorder.endSignalled;
      }
      const refhost::MemoryAccount account = refhost::Memory();
      ASSERT_TRUE(account.violations.size() == start.violations.size())
          << l.name << " allocation " << nth << ": " << account.violations.back();
      EXPECT_EQ(account.liveHandles, start.liveHandles) << l.name << " allocation " << nth;
      EXPECT_TRUE(ended) << l.name << " allocation " << nth;
      EXPECT_EQ(error, failed > 0) << l.name << " allocation " << nth;
    }
  }
}

// ---------------------------------------------------------------------------
// Rows read ahead: the rows of a plain image wide enough are read and
// unfiltered two at a time. Whatever the host does, and wherever the data
// ends or fails, it sees what it sees when the rows go one at a time (the
// same document without the buffer the next row is read ahead into): the
// same calls with the same rows, the same state after every call. Each row
// is still read once, but for a row read ahead whose read failed.

struct AheadLayout {
  const char* name;
  uint8_t depth, colorType;
};
// Exchange (RGB 8-bit) and copy of the previous row; pixels of 3, 4, 6, 8 bytes.
const AheadLayout kAheadLayouts[] = {{"Rgb8", 8, 2},
                                     {"Rgba8", 8, 6},
                                     {"GreyAlpha16", 16, 4},
                                     {"Rgb16", 16, 2},
                                     {"Rgba16", 16, 6}};

// Every pair of filter types on consecutive rows.
const std::vector<uint8_t> kAllFilterPairs = {0, 0, 1, 0, 2, 0, 3, 0, 4, 1, 1, 2, 1,
                                              3, 1, 4, 2, 2, 3, 2, 4, 3, 3, 4, 4};

struct AheadFault {
  const char* name;
  int32_t row;       // -1: none
  uint32_t into;     // data ends this many bytes into the row (status 0)
  int32_t status;    // or: the read that starts at the row answers this
  uint32_t deliver;  // or, with status 0 and into 0: delivers only this many bytes
};
const AheadFault kAheadFaults[] = {
    {"Clean", -1, 0, 0, 0},
    {"EndsInsideRow7", 7, 3, 0, 0},
    {"EndsInsideRow8", 8, 3, 0, 0},
    {"EndsAtRow8", 8, 0, 0, 0},
    {"EndStatusAtRow9", 9, 0, kStreamEnd, 0},
    {"ReadFailsAtRow9", 9, 0, -2, 0},
    {"ReadFailsAtRow10", 10, 0, -2, 0},
    {"ShortReadAtRow11", 11, 0, 0, 5},
    {"EndsInsideLastRow", 26, 1, 0, 0},
};

class ReadAhead : public ::testing::TestWithParam<const RowForms*> {
 protected:
  void SetUp() override {
    // The scalar forms never read two lines together.
    if (!UnfilterPairsPay(1u << 20, 4, GetParam()))
      GTEST_SKIP() << "these forms unfilter one line at a time";
  }

  // The document 40 pixels wide, 27 rows; with `ahead`, given the buffer
  // the section call gives such images.
  std::unique_ptr<Doc> Make(const AheadLayout& l, const AheadFault& f, bool ahead) {
    auto doc = std::make_unique<Doc>(40, 27, l.depth, l.colorType, kAllFilterPairs, 9, false);
    doc->p->rowForms = GetParam();
    const uint32_t want = doc->p->rows.rowBytes + 1;
    const uint32_t at = f.row >= 0 ? static_cast<uint32_t>(f.row) * want : 0;
    if (f.row >= 0 && f.status == 0 && f.deliver == 0)
      doc->data->bytes.resize(at + f.into);
    else if (f.row >= 0)
      doc->data->faults.push_back({at, f.status, f.deliver});
    if (ahead) {
      EXPECT_TRUE(UnfilterPairsPay(doc->p->rows.rowBytes, doc->p->rows.filterStride, GetParam()));
      doc->p->rowBuffers.aheadRowHandle = SYSNativeAlloc(want);
    }
    return doc;
  }
};

std::array<uint8_t, 48> State(PngProc* p) {
  std::array<uint8_t, 48> s;
  VwGetData(s.data(), p);
  return s;
}

TEST_P(ReadAhead, HostSeesWhatRowsOneAtATimeGive) {
  for (const AheadLayout& l : kAheadLayouts) {
    for (const AheadFault& f : kAheadFaults) {
      for (uint32_t k : {0u, 1u, 2u, 3u, 5u}) {
        SCOPED_TRACE(std::string(l.name) + ", " + f.name + ", portions of " + std::to_string(k));
        auto one = Make(l, f, false);
        auto two = Make(l, f, true);
        one->recorder.policy().rowsPerRead = k;
        two->recorder.policy().rowsPerRead = k;
        for (int call = 0; call < 40 && !one->recorder.endSignalled; ++call) {
          const size_t before = one->events().size();
          ASSERT_EQ(two->events().size(), before);
          for (Doc* d : {one.get(), two.get()}) {
            d->recorder.ResetPortion();
            VwStreamRead(d->data->stream(), d->p);
          }
          ASSERT_SAME_CALLS(two->CallsWithRows(before), one->CallsWithRows(before))
              << "call " << call;
          ASSERT_EQ(State(two->p), State(one->p)) << "call " << call;
        }
        EXPECT_TRUE(two->recorder.endSignalled || f.status == -2);
        if (f.row < 0 && l.depth == 8 && l.colorType == 2) {
          EXPECT_SAME_ROWS(two->Rows(), two->rows);  // delivered as stored
        }
        EXPECT_GE(two->data->reads, one->data->reads);
        EXPECT_LE(two->data->reads, one->data->reads + (f.row < 0 ? 0 : 1));
      }
    }
  }
  EXPECT_TRUE(refhost::Memory().violations.empty());
}

// States taken after every call and given back out of order: the rows are
// those of rows one at a time.
TEST_P(ReadAhead, StatesGivenBackOutOfOrder) {
  for (const AheadLayout& l : kAheadLayouts) {
    for (uint32_t k : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(l.name) + ", portions of " + std::to_string(k));
      auto one = Make(l, kAheadFaults[0], false);
      auto two = Make(l, kAheadFaults[0], true);
      std::vector<std::array<uint8_t, 48>> states;
      for (Doc* d : {one.get(), two.get()})
        d->recorder.policy().rowsPerRead = k;
      while (one->p->save.nextRow < 27) {
        states.push_back(State(one->p));
        for (Doc* d : {one.get(), two.get()}) {
          d->recorder.ResetPortion();
          VwStreamRead(d->data->stream(), d->p);
        }
      }
      const size_t n = states.size();
      for (size_t i = n; i-- > 0;) {
        const size_t pick = (i * 5) % n;  // backwards and jumping about
        // Twice from each state: the second call goes on from where the first stopped.
        for (int again = 0; again < 2; ++again) {
          if (again == 0) {
            VwSetData(states[pick].data(), one->p);
            VwSetData(states[pick].data(), two->p);
          }
          const size_t before = one->events().size();
          for (Doc* d : {one.get(), two.get()}) {
            d->recorder.ResetPortion();
            VwStreamRead(d->data->stream(), d->p);
          }
          ASSERT_SAME_CALLS(two->CallsWithRows(before), one->CallsWithRows(before))
              << "state " << pick << (again ? ", the call after" : "");
          ASSERT_EQ(State(two->p), State(one->p)) << "state " << pick;
        }
      }
    }
  }
  EXPECT_TRUE(refhost::Memory().violations.empty());
}

// A row held for the next call is dropped when that call starts from
// another save point than the one the holding call wrote, even at the row
// held: the previous row restored is then not the one the held row was
// unfiltered against, and the rows are those rows one at a time give.
TEST_P(ReadAhead, HeldRowDroppedForAnotherSavePoint) {
  for (const AheadLayout& l : kAheadLayouts) {
    SCOPED_TRACE(l.name);
    auto one = Make(l, kAheadFaults[0], false);
    auto two = Make(l, kAheadFaults[0], true);
    std::vector<PngSaveState> states;
    // Stops after rows 2 and 10, each read together with the row after it
    // (row 11 filtered with Up).
    for (Doc* d : {one.get(), two.get()})
      d->recorder.policy().custom = [](uint32_t kind, uint64_t rows) -> uint32_t {
        return kind != kBreakRow || rows == 3 || rows == 11;
      };
    for (int call = 0; call < 2; ++call) {
      for (Doc* d : {one.get(), two.get()}) {
        d->recorder.ResetPortion();
        VwStreamRead(d->data->stream(), d->p);
      }
      PngSaveState s;
      VwGetData(&s, one->p);
      states.push_back(s);
    }
    ASSERT_EQ(states[1].nextRow, 11u);
    PngSaveState mixed = states[1];
    mixed.savePointCount = states[0].savePointCount;  // slot 0: row 2
    VwSetData(&mixed, one->p);
    VwSetData(&mixed, two->p);
    const size_t before = one->events().size();
    for (Doc* d : {one.get(), two.get()}) {
      d->recorder.ResetPortion();
      VwStreamRead(d->data->stream(), d->p);
    }
    EXPECT_SAME_CALLS(two->CallsWithRows(before), one->CallsWithRows(before));
    EXPECT_EQ(State(two->p), State(one->p));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows,
                         ReadAhead,
                         ::testing::ValuesIn(testpng::RunnableRowForms()),
                         testpng::RowFormsName);

// ---------------------------------------------------------------------------
// Conversions, on one row handed straight to the output step.

struct Conversion {
  const char* name;
  uint32_t width;
  uint8_t depth, colorType;
  uint32_t paletteCount;  // nonzero: indices are clamped to it
  Bytes in;               // the unfiltered row
  Bytes row, alpha;       // as the host receives them
  int64_t mode;           // SOPutRowAlpha mode, or -1 for SOPutRow
};

class Convert : public ::testing::TestWithParam<Conversion> {};

TEST_P(Convert, DeliversExpectedRow) {
  const Conversion& c = GetParam();
  const uint64_t live = refhost::Memory().liveHandles;
  Doc doc(c.width, 1, c.depth, c.colorType, {0}, 1, false);
  doc.p->format.paletteCount = c.paletteCount;
  doc.p->format.clampIndices = c.paletteCount != 0;
  // The row is compared in the buffer (its last byte may be spare bits).
  doc.recorder.header.imageWidth = c.width;
  doc.recorder.header.outBitsPerPixel = 0;
  Bytes buffer(2 * c.in.size() + 1, 0xEE);
  buffer[0] = 0;
  std::copy(c.in.begin(), c.in.end(), buffer.begin() + 1);
  ClampPaletteIndices(doc.p, buffer.data(), uint32_t(c.in.size() + 1));
  EXPECT_EQ(PutImageRow(doc.p, buffer.data()), 0u);
  ASSERT_EQ(doc.events().size(), 1u);
  const refhost::Event& e = doc.events()[0];
  EXPECT_EQ(Bytes(buffer.begin() + 1, buffer.begin() + 1 + long(c.row.size())), c.row);
  if (c.mode < 0) {
    EXPECT_EQ(e.id, uint32_t(kSoPutRow));
  } else {
    EXPECT_EQ(e.id, uint32_t(kSoPutRowAlpha));
    EXPECT_EQ(e.args[0], c.mode);
    EXPECT_EQ(e.alpha, c.alpha);
  }
  // The record and two row buffers; a row with alpha adds the alpha plane,
  // which serves every row of the document until it is closed.
  EXPECT_EQ(refhost::Memory().liveHandles, live + 3 + (c.mode < 0 ? 0 : 1));
  VwStreamClose(nullptr, doc.p);
  EXPECT_EQ(refhost::Memory().liveHandles, live + 1) << "close releases the alpha plane";
}

INSTANTIATE_TEST_SUITE_P(
    Rows,
    Convert,
    ::testing::Values(
        Conversion{"Palette4Clamp", 2, 4, 3, 3, {0x5A}, {0x22}, {}, -1},
        Conversion{"Palette4InRange", 2, 4, 3, 3, {0x21}, {0x21}, {}, -1},
        Conversion{"Palette8Clamp", 4, 8, 3, 200, {199, 200, 255, 3}, {199, 199, 199, 3}, {}, -1},
        Conversion{"Palette2Clamp", 4, 2, 3, 2, {0xE4}, {0x11, 0x10}, {}, -1},
        Conversion{"Palette2Widen", 4, 2, 3, 0, {0x1B}, {0x01, 0x23}, {}, -1},
        Conversion{"Grey2Widen", 4, 2, 0, 0, {0x1B}, {0x05, 0xAF}, {}, -1},
        // Width 5: the last three pixels come from the spare bits.
        Conversion{"Grey2Width5", 5, 2, 0, 0, {0xE4, 0xC6}, {0xFA, 0x50, 0xF0, 0x5A}, {}, -1},
        Conversion{"Grey16", 2, 16, 0, 0, {0x12, 0x34, 0xAB, 0xCD}, {0x12, 0xAB}, {}, -1},
        Conversion{"Rgb16", 1, 16, 2, 0, {1, 2, 3, 4, 5, 6}, {1, 3, 5}, {}, -1},
        Conversion{"Rgba8",
                   2,
                   8,
                   6,
                   0,
                   {10, 20, 30, 40, 1, 2, 3, 4},
                   {10, 20, 30, 1, 2, 3},
                   {40, 4},
                   1},
        Conversion{"GreyAlpha8", 2, 8, 4, 0, {7, 8, 9, 10}, {7, 9}, {8, 10}, 32},
        Conversion{"GreyAlpha16", 1, 16, 4, 0, {0x12, 0x34, 0xAB, 0xCD}, {0x12}, {0xAB}, 32},
        Conversion{"Rgba16Width1", 1, 16, 6, 0, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 3, 5}, {7}, 1}),
    [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// End to end: PNG files built in code, read through the reference host.

struct Src {
  const Bytes* bytes;
  size_t pos;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t n) {
  Src* src = static_cast<Src*>(png_get_io_ptr(png));
  if (src->pos + n > src->bytes->size())
    png_error(png, "read past the end");
  memcpy(out, src->bytes->data() + src->pos, n);
  src->pos += n;
}

// Out-of-range palette indices are meant; libpng's warning about them is not
// news.
void IgnoreWarning(png_structp, png_const_charp) {}

// libpng's rows of the file, packed as stored, interlacing resolved.
bool LibpngRows(const Bytes& file, std::vector<Bytes>* rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, &IgnoreWarning);
  png_infop info = png_create_info_struct(png);
  Src src{&file, 0};
  std::vector<png_bytep> pointers;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &src, &ReadFromMemory);
  // The module checks no CRC; neither does the reference.
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  png_read_info(png, info);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  rows->assign(png_get_image_height(png, info), Bytes(png_get_rowbytes(png, info)));
  for (Bytes& r : *rows)
    pointers.push_back(r.data());
  png_read_image(png, pointers.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// The row as the host receives it, from the row as stored: palette indices
// clamped below paletteCount (0: not clamped), alpha split off, the high byte
// of 16-bit samples, 2-bit pixels widened to 4 bits (grey values times 5).
struct Delivery {
  Bytes row, alpha;
};

Delivery Deliver(Bytes in, uint32_t width, uint8_t depth, uint8_t colorType, uint32_t clampTo) {
  Delivery d;
  if (colorType == 3 && clampTo != 0 && depth < 8) {
    const uint32_t mask = (1u << depth) - 1;
    for (uint8_t& b : in) {
      uint32_t out = 0;
      for (uint32_t shift = 0; shift < 8; shift += depth) {
        uint32_t v = (uint32_t{b} >> shift) & mask;
        out |= (v >= clampTo ? clampTo - 1 : v) << shift;
      }
      b = static_cast<uint8_t>(out);
    }
  } else if (colorType == 3 && clampTo != 0) {
    for (uint8_t& b : in)
      b = static_cast<uint8_t>(b >= clampTo ? clampTo - 1 : b);
  }
  if (depth == 2) {
    for (uint8_t b : in) {
      uint8_t f[4] = {uint8_t(b >> 6), uint8_t(b >> 4 & 3), uint8_t(b >> 2 & 3), uint8_t(b & 3)};
      if (colorType == 0)
        for (uint8_t& v : f)
          v = static_cast<uint8_t>(v * 5);
      d.row.push_back(static_cast<uint8_t>(f[0] << 4 | f[1]));
      d.row.push_back(static_cast<uint8_t>(f[2] << 4 | f[3]));
    }
    d.row.resize((width * 4 + 7) / 8);
    return d;
  }
  if (depth < 8) {
    d.row = in;
    return d;
  }
  const uint32_t bytesPerSample = depth / 8;
  const uint32_t colours = (colorType & 3) == 2 ? 3 : 1;
  const uint32_t samples = colours + (colorType & 4 ? 1 : 0);
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* px = in.data() + size_t(x) * samples * bytesPerSample;
    for (uint32_t k = 0; k < colours; ++k)
      d.row.push_back(px[k * bytesPerSample]);
    if (colorType & 4)
      d.alpha.push_back(px[colours * bytesPerSample]);
  }
  return d;
}

struct FileFormat {
  const char* name;
  uint8_t depth, colorType;
};
const FileFormat kFileFormats[] = {
    {"Grey1", 1, 0},        {"Grey2", 2, 0},    {"Grey4", 4, 0},    {"Grey8", 8, 0},
    {"Grey16", 16, 0},      {"Rgb8", 8, 2},     {"Rgb16", 16, 2},   {"Palette1", 1, 3},
    {"Palette2", 2, 3},     {"Palette4", 4, 3}, {"Palette8", 8, 3}, {"GreyAlpha8", 8, 4},
    {"GreyAlpha16", 16, 4}, {"Rgba8", 8, 6},    {"Rgba16", 16, 6},
};

// A PNG of random rows, lines filtered with all five types in turn, the data
// cut into IDAT chunks of 50 bytes (other filter orders when given). Palette images get a full
// palette, or `paletteEntries` entries when given.
Bytes BuildPng(uint32_t w,
               uint32_t h,
               const FileFormat& f,
               bool interlaced,
               uint32_t seed,
               uint32_t paletteEntries = 0,
               const std::vector<uint8_t>& filters = {0, 1, 2, 3, 4, 4, 2}) {
  const testpng::FilteredImage img =
      testpng::MakeFilteredImage(w, h, f.depth, f.colorType, filters, seed, interlaced);
  testpng::Ihdr ihdr;
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bitDepth = f.depth;
  ihdr.colorType = f.colorType;
  ihdr.interlace = interlaced ? 1 : 0;
  testpng::PngBuilder b;
  b.IHDR(ihdr);
  if (f.colorType == 3) {
    const uint32_t entries = paletteEntries ? paletteEntries : (1u << f.depth);
    Bytes plte;
    for (uint32_t i = 0; i < entries; ++i)
      for (const uint8_t c : {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)})
        plte.push_back(c);
    b.PLTE(plte);
  }
  return b.IDAT(img.raw, 50).IEND().bytes();
}

void ExpectRowsMatch(const refhost::DocumentResult& got,
                     const std::vector<Bytes>& stored,
                     uint32_t w,
                     const FileFormat& f,
                     uint32_t clampTo,
                     const std::string& what) {
  ASSERT_EQ(got.rows.size(), stored.size()) << what;
  for (size_t r = 0; r < stored.size(); ++r) {
    const Delivery want = Deliver(stored[r], w, f.depth, f.colorType, clampTo);
    ASSERT_GE(got.rows[r].size(), want.row.size()) << what << " row " << r;
    ASSERT_EQ(Bytes(got.rows[r].begin(), got.rows[r].begin() + long(want.row.size())), want.row)
        << what << " row " << r;
    if (f.colorType & 4) {
      ASSERT_LT(r, got.alphas.size()) << what;
      ASSERT_EQ(got.alphas[r], want.alpha) << what << " row " << r;
    }
  }
}

class EndToEnd : public ::testing::TestWithParam<FileFormat> {
 protected:
  refhost::Module module = refhost::LinkedModule(&VwGetRtns, &SODummy);
};

// Every size, plain and interlaced, with every set of row forms the
// processor runs: the rows equal libpng's decoding of the same file,
// converted as the host receives them. The widest plain rows are read and
// unfiltered two at a time.
TEST_P(EndToEnd, RowsEqualLibpngDecoding) {
  const FileFormat& f = GetParam();
  const Size sizes[] = {{1, 1}, {1, 11}, {11, 1}, {5, 3}, {8, 8}, {33, 17}, {20, 15}, {70, 9}};
  for (bool interlaced : {false, true}) {
    for (const Size& s : sizes) {
      const Bytes file = BuildPng(s.w, s.h, f, interlaced, s.w * 131 + s.h);
      std::vector<Bytes> stored;
      ASSERT_TRUE(LibpngRows(file, &stored));
      for (const RowForms* forms : testpng::RunnableRowForms()) {
        refhost::DocumentOptions options;
        options.prepareProc = [forms](PngProc* p) { p->rowForms = forms; };
        const refhost::DocumentResult got = refhost::RunDocument(module, file, options);
        const std::string what = std::to_string(s.w) + "x" + std::to_string(s.h) +
                                 (interlaced ? " interlaced " : " ") + forms->name + " forms";
        EXPECT_EQ(got.openStatus, 0u) << what;
        EXPECT_EQ(got.sectionStatus, 0u) << what;
        EXPECT_TRUE(got.errors.empty()) << what;
        EXPECT_TRUE(got.ended) << what;
        ExpectRowsMatch(got, stored, s.w, f, 0, what);
        EXPECT_TRUE(got.memory.violations.empty()) << what;
        EXPECT_EQ(got.memory.liveHandles, 0u) << what;
        EXPECT_EQ(got.liveStreams, 0u) << what;
      }
    }
  }
}

// Read in portions, with and without handing the saved state back before
// every portion: the same rows.
TEST_P(EndToEnd, PortionsAndResumeGiveTheSameRows) {
  const FileFormat& f = GetParam();
  for (const uint32_t width : {13u, 70u}) {
    for (bool interlaced : {false, true}) {
      const Bytes file = BuildPng(width, 19, f, interlaced, 99);
      std::vector<Bytes> stored;
      ASSERT_TRUE(LibpngRows(file, &stored));
      for (uint32_t k : {1u, 3u, 4u}) {
        for (bool resume : {false, true}) {
          refhost::DocumentOptions options;
          options.policy.rowsPerRead = k;
          options.resume = resume;
          const refhost::DocumentResult got = refhost::RunDocument(module, file, options);
          const std::string what = std::to_string(width) + " wide, " +
                                   (interlaced ? "interlaced" : "plain") + " portions of " +
                                   std::to_string(k) + (resume ? " resumed" : "");
          EXPECT_TRUE(got.errors.empty()) << what;
          ExpectRowsMatch(got, stored, width, f, 0, what);
          EXPECT_TRUE(got.memory.violations.empty()) << what;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, EndToEnd, ::testing::ValuesIn(kFileFormats), [](const auto& i) {
  return std::string(i.param.name);
});

// Palette indices past a short palette come out clamped to its last entry,
// in plain rows only; interlaced rows keep the stored indices. (Filters that
// look up are left out: see the next test.)
TEST(EndToEndPalette, ShortPaletteClampsPlainRowsOnly) {
  const refhost::Module module = refhost::LinkedModule(&VwGetRtns, &SODummy);
  for (const FileFormat f :
       {FileFormat{"Palette2", 2, 3}, FileFormat{"Palette4", 4, 3}, FileFormat{"Palette8", 8, 3}}) {
    for (bool interlaced : {false, true}) {
      const Bytes file = BuildPng(9, 7, f, interlaced, 5, 3, {0, 1});
      std::vector<Bytes> stored;
      ASSERT_TRUE(LibpngRows(file, &stored));
      const refhost::DocumentResult got = refhost::RunDocument(module, file);
      ExpectRowsMatch(got, stored, 9, f, interlaced ? 0 : 3,
                      std::string(f.name) + (interlaced ? " interlaced" : ""));
    }
  }
}

// A clamped row is the previous row of the next one: its filter builds on
// the clamped indices, not on the stored ones.
TEST(EndToEndPalette, NextRowUnfiltersAgainstClampedRow) {
  const refhost::Module module = refhost::LinkedModule(&VwGetRtns, &SODummy);
  testpng::Ihdr ihdr;
  ihdr.width = 1;
  ihdr.height = 2;
  ihdr.colorType = 3;
  // Row 0: index 255, clamped to 2. Row 1: Up by 255, so 2 + 255 = 1 (not
  // 255 + 255 = 254, which would clamp to 2).
  const Bytes file = testpng::PngBuilder()
                         .IHDR(ihdr)
                         .PLTE({1, 1, 1, 2, 2, 2, 3, 3, 3})
                         .IDAT({0, 255, 2, 255})
                         .IEND()
                         .bytes();
  const refhost::DocumentResult got = refhost::RunDocument(module, file);
  ASSERT_EQ(got.rows.size(), 2u);
  EXPECT_EQ(got.rows[0], Bytes{2});
  EXPECT_EQ(got.rows[1], Bytes{1});
}

// Compressed data far larger than any input buffer of the host's inflater,
// in many IDAT chunks: between resumed portions the host moves the file
// stream elsewhere, and reading must still go on from the right place.
TEST(EndToEndResume, LargeImageDataAcrossManyChunks) {
  const refhost::Module module = refhost::LinkedModule(&VwGetRtns, &SODummy);
  const FileFormat f{"Rgb8", 8, 2};
  for (bool interlaced : {false, true}) {
    const testpng::FilteredImage img =
        testpng::MakeFilteredImage(301, 257, 8, 2, {1, 4, 2}, 21, interlaced);
    testpng::Ihdr ihdr;
    ihdr.width = 301;
    ihdr.height = 257;
    ihdr.colorType = 2;
    ihdr.interlace = interlaced ? 1 : 0;
    const Bytes file = testpng::PngBuilder().IHDR(ihdr).IDAT(img.raw, 8192, 0).IEND().bytes();
    std::vector<Bytes> stored;
    ASSERT_TRUE(LibpngRows(file, &stored));
    refhost::DocumentOptions options;
    options.resume = true;
    options.policy.rowsPerRead = 37;
    const refhost::DocumentResult got = refhost::RunDocument(module, file, options);
    EXPECT_TRUE(got.errors.empty());
    ExpectRowsMatch(got, stored, 301, f, 0, interlaced ? "interlaced" : "plain");
  }
}

// Going back: after each portion the host hands back the state an earlier
// portion began with and reads on from there. Image data in many IDAT chunks
// that the host's inflater reads in more 256 KiB input pieces than it keeps
// (two for a plain image, eight for an Adam7 one) once came from wrong places
// of the file after a going back: rows cut short or wrong, without an error.
struct GoingBack {
  const char* name;
  bool interlaced;
  uint32_t width, height;
  size_t chunkBytes;  // IDAT chunk size; 0: one chunk
};
const GoingBack kGoingBack[] = {
    {"PlainOneChunkSmall", false, 61, 40, 0},    {"PlainManyChunksSmall", false, 61, 40, 97},
    {"PlainOneChunkLarge", false, 509, 600, 0},  {"PlainManyChunksLarge", false, 509, 600, 4096},
    {"Adam7OneChunkSmall", true, 61, 40, 0},     {"Adam7ManyChunksSmall", true, 61, 40, 97},
    {"Adam7OneChunkLarge", true, 1500, 1500, 0}, {"Adam7ManyChunksLarge", true, 1500, 1500, 65536},
};

void PrintTo(const GoingBack& g, std::ostream* os) {
  *os << g.name;
}

// Reads file resumed in portions of k rows, going back depth states after
// each portion and reading them again; every read ends cleanly and each
// portion read again gives the calls of its first read.
refhost::DocumentResult ReadGoingBack(const refhost::Module& module,
                                      const Bytes& file,
                                      bool isal,
                                      uint32_t depth,
                                      uint32_t k,
                                      const std::string& what) {
  refhost::DocumentOptions options;
  options.useIsal = isal;
  options.resume = true;
  options.replayPortions = true;
  options.replayDepth = depth;
  options.policy.rowsPerRead = k;
  refhost::DocumentResult got = refhost::RunDocument(module, file, options);
  EXPECT_TRUE(got.errors.empty()) << what;
  EXPECT_TRUE(got.ended) << what;
  EXPECT_EQ(got.replayMismatches, 0u) << what;
  return got;
}

class GoingBackTo : public ::testing::TestWithParam<GoingBack> {
 protected:
  refhost::Module module = refhost::LinkedModule(&VwGetRtns, &SODummy);
};

// Going back one state, two, and every time all the way to the first, with
// either inflater: the rows of libpng's decoding, and each portion read again
// gives the calls of its first read.
TEST_P(GoingBackTo, EarlierStatesGiveTheSameRows) {
  const GoingBack& g = GetParam();
  const FileFormat f{"Grey8", 8, 0};
  // Random rows filtered at random hardly compress: the large images hold
  // over 256 KiB (plain) or 2 MiB (Adam7) of zlib data.
  const testpng::FilteredImage img =
      testpng::MakeFilteredImage(g.width, g.height, 8, 0, {0, 1, 2, 3, 4}, 31, g.interlaced);
  testpng::Ihdr ihdr;
  ihdr.width = g.width;
  ihdr.height = g.height;
  ihdr.interlace = g.interlaced ? 1 : 0;
  const Bytes file = testpng::PngBuilder().IHDR(ihdr).IDAT(img.raw, g.chunkBytes, 1).IEND().bytes();
  const bool large = g.height > 100;
  if (large) {
    ASSERT_GT(file.size(), g.interlaced ? (2u << 20) + 65536 : 300000u);
  }
  std::vector<Bytes> stored;
  ASSERT_TRUE(LibpngRows(file, &stored));
  for (bool isal : {false, true}) {
    for (uint32_t depth : {1u, 2u, UINT32_MAX}) {
      // Back to the first state after every portion: about 20 portions.
      for (uint32_t k : depth == UINT32_MAX ? std::vector<uint32_t>{std::max(2u, g.height / 20)}
                                            : std::vector<uint32_t>{2u, 7u}) {
        const std::string what = std::string(isal ? "ISA-L" : "zlib") + ", back " +
                                 std::to_string(depth) + ", portions of " + std::to_string(k);
        const refhost::DocumentResult got = ReadGoingBack(module, file, isal, depth, k, what);
        ExpectRowsMatch(got, stored, g.width, f, 0, what);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, GoingBackTo, ::testing::ValuesIn(kGoingBack), [](const auto& i) {
  return std::string(i.param.name);
});

// The two files that showed the fault: in portions of 1, 2, 3 and 7 rows,
// going back one and three states, the rows of a straight read, which are
// libpng's, with either inflater.
TEST(EndToEndGoingBack, RegressionFiles) {
  const refhost::Module module = refhost::LinkedModule(&VwGetRtns, &SODummy);
  const FileFormat f{"Grey8", 8, 0};
  for (const char* name : {"going-back-cut.png", "going-back-wrong-rows.png"}) {
    SCOPED_TRACE(name);
    const Bytes file =
        refhost::ReadFileBytes(std::string(PNGFILTER_TEST_DATA "/../regress/") + name);
    std::vector<Bytes> stored;
    ASSERT_TRUE(LibpngRows(file, &stored));
    for (bool isal : {false, true}) {
      refhost::DocumentOptions straight;
      straight.useIsal = isal;
      const refhost::DocumentResult whole = refhost::RunDocument(module, file, straight);
      ExpectRowsMatch(whole, stored, 512, f, 0, isal ? "ISA-L" : "zlib");
      for (uint32_t k : {1u, 2u, 3u, 7u}) {
        for (uint32_t depth : {1u, 3u}) {
          const std::string what = std::string(isal ? "ISA-L" : "zlib") + ", back " +
                                   std::to_string(depth) + ", portions of " + std::to_string(k);
          const refhost::DocumentResult got = ReadGoingBack(module, file, isal, depth, k, what);
          EXPECT_EQ(got.rows.size(), whole.rows.size()) << what;
          EXPECT_TRUE(got.rows == whole.rows) << what;
        }
      }
    }
  }
}

// Image data that is absent, empty, or shorter than the height promises,
// through the whole module: the rows that are there, then the end.
TEST(EndToEndData, AbsentEmptyAndShortImageData) {
  const refhost::Module module = refhost::LinkedModule(&VwGetRtns, &SODummy);
  testpng::Ihdr ihdr;
  ihdr.width = 4;
  ihdr.height = 9;
  const testpng::FilteredImage img = testpng::MakeFilteredImage(4, 9, 8, 0, {0, 2, 4}, 9, false);
  struct Case {
    const char* name;
    Bytes file;
    size_t rows;
    size_t errors;
  };
  const Case cases[] = {
      {"NoIdat", testpng::PngBuilder().IHDR(ihdr).IEND().bytes(), 0, 0},
      {"EmptyData", testpng::PngBuilder().IHDR(ihdr).IDAT({}).IEND().bytes(), 0, 1},
      {"EndsInsideRow5",
       testpng::PngBuilder()
           .IHDR(ihdr)
           .IDAT(Bytes(img.raw.begin(), img.raw.begin() + 5 * 5 + 2))
           .IEND()
           .bytes(),
       5, 0},
      {"HeightFarBeyondData",
       [&] {
         testpng::Ihdr tall = ihdr;
         tall.height = 1000000;
         return testpng::PngBuilder().IHDR(tall).IDAT(img.raw).IEND().bytes();
       }(),
       9, 0},
  };
  for (const Case& c : cases) {
    for (bool resume : {false, true}) {
      refhost::DocumentOptions options;
      options.resume = resume;
      options.policy.rowsPerRead = resume ? 1 : 0;
      options.maxReadCalls = 50;
      const refhost::DocumentResult got = refhost::RunDocument(module, c.file, options);
      const std::string what = std::string(c.name) + (resume ? " resumed" : "");
      EXPECT_EQ(got.sectionStatus, 0u) << what;
      ASSERT_EQ(got.rows.size(), c.rows) << what;
      for (size_t r = 0; r < c.rows; ++r)
        EXPECT_EQ(Bytes(got.rows[r].begin(), got.rows[r].begin() + 4), img.rows[r]) << what;
      EXPECT_EQ(got.errors.size(), c.errors) << what;
      EXPECT_TRUE(got.ended || !got.errors.empty()) << what;
      EXPECT_LT(got.readCalls, 50u) << what;
      EXPECT_TRUE(got.memory.violations.empty()) << what;
    }
  }
}

// Every allocation of a whole document refused in turn, read in resumed
// portions: no violation of the memory service, nothing left allocated or
// open, and rows only as long as reading could go on.
TEST(EndToEndMemory, RefusedAllocationAtEveryPoint) {
  const refhost::Module module = refhost::LinkedModule(&VwGetRtns, &SODummy);
  for (const FileFormat f :
       {FileFormat{"Grey8", 8, 0}, FileFormat{"Rgba16", 16, 6}, FileFormat{"Palette2", 2, 3}}) {
    for (bool interlaced : {false, true}) {
      const Bytes file = BuildPng(6, 9, f, interlaced, 3);
      for (uint64_t nth = 1; nth < 400; ++nth) {
        refhost::DocumentOptions options;
        options.policy.rowsPerRead = 2;
        options.resume = true;
        options.failAllocationAt = nth;
        const refhost::DocumentResult got = refhost::RunDocument(module, file, options);
        const std::string what = std::string(f.name) + (interlaced ? " interlaced" : "") +
                                 " allocation " + std::to_string(nth);
        ASSERT_TRUE(got.memory.violations.empty()) << what << ": " << got.memory.violations[0];
        EXPECT_EQ(got.memory.liveHandles, 0u) << what;
        EXPECT_EQ(got.liveStreams, 0u) << what;
        if (got.memory.failedAllocations == 0)
          break;  // past the last allocation of the document
      }
      refhost::FailAllocationAt(0);  // the last injection was never reached
    }
  }
}

// A record read row by row to the end of one image (a save point per row),
// closed, and opened on another image reads as a fresh record does, whatever
// save-point count the host then hands back: slots written for the first
// image are not the second's, and slots never written read as empty.
//
// A slot left empty leaves the previous-row buffer as it was, so both records
// get fresh blocks of the same junk: no freed block is handed out again.
TEST(SavePointReset, RecordReusedAfterCloseReadsAsAFreshOne) {
  const refhost::SpareBlockLimits spares = refhost::SpareBlocks();
  refhost::SpareBlocks().maxBlocks = 0;
  refhost::DropSpareBlocks();
  const Bytes before = BuildPng(9, 21, FileFormat{"Rgb8", 8, 2}, true, 5);
  for (bool interlaced : {false, true}) {
    const Bytes after = BuildPng(7, 12, FileFormat{"Grey8", 8, 0}, interlaced, 6);
    for (uint32_t count : {1u, 3u, 9u, 20u, 30u, 2047u}) {
      SCOPED_TRACE(std::string(interlaced ? "interlaced" : "plain") + ", count " +
                   std::to_string(count));
      testpng::Lines transcripts[2];
      for (int reused = 0; reused < 2; ++reused) {
        testpng::RecordedProc doc(testpng::RecordedProc::kFreshAccount);
        PngProc* p = doc.p;
        ASSERT_NE(p, nullptr);
        refhost::Recorder& recorder = doc.recorder;
        auto open = [&](const Bytes& file) {
          refhost::StreamHandle s(refhost::OpenMemoryStream(file));
          OpenInfo info{};
          EXPECT_EQ(VwStreamOpen(s, kPngFileId, nullptr, &info, p), 0u);
          VwStreamSection(s, p);
          return s;
        };
        if (reused) {
          refhost::StreamHandle s = open(before);
          recorder.policy().rowsPerRead = 1;
          for (int call = 0; call < 40 && !recorder.endSignalled; ++call) {
            recorder.ResetPortion();
            VwStreamRead(s, p);
          }
          EXPECT_GE(p->save.savePointCount, 21u);
          VwStreamClose(s, p);
        }
        refhost::StreamHandle s = open(after);
        const size_t from = recorder.events().size();
        recorder.policy().rowsPerRead = 4;
        recorder.endSignalled = false;
        PngSaveState state;
        VwGetData(&state, p);
        state.savePointCount = count;
        state.nextRow = 5;
        VwSetData(&state, p);
        for (int call = 0; call < 3; ++call) {
          recorder.ResetPortion();
          VwStreamRead(s, p);
        }
        transcripts[reused] = doc.CallsWithRows(from);
        doc.Close(s);
        s.reset();
        doc.ExpectNothingLeft();
      }
      EXPECT_FALSE(transcripts[0].empty());
      EXPECT_SAME_CALLS(transcripts[1], transcripts[0]);
    }
  }
  refhost::SpareBlocks() = spares;
}

}  // namespace
