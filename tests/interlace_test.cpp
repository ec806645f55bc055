// Interlaced row assembly on a decompressed pass layout served straight from
// memory (no zlib, no chunks): every image row is rebuilt from its pass rows,
// pass rows are unfiltered against their own pass, and faults in single pass
// rows are reported as the read loop expects.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode/row_decode.h"
#include "png/png_stream.h"
#include "refhost/refhost.h"
#include "support/row_doc.h"
#include "support/row_forms_param.h"

namespace {

using testpng::Bytes;
using testpng::Doc;
using testpng::FaultStream;
using testpng::PassColumns;
using testpng::PassRows;

struct Format {
  uint8_t depth, colorType;
};
const Format kFormats[] = {{1, 0}, {2, 0}, {4, 0}, {8, 0}, {16, 0}, {8, 2}, {16, 2}, {1, 3},
                           {2, 3}, {4, 3}, {8, 3}, {8, 4}, {16, 4}, {8, 6}, {16, 6}};
struct Size {
  uint32_t w, h;
};
// Small sizes, and widths around the sixteen columns that the vector form
// places at once (a whole number of groups, one column more or less, and a
// tail), each with the last column of a row in either pass of a pair.
const Size kSizes[] = {{1, 1}, {1, 9},  {9, 1},  {2, 2},  {5, 3},  {8, 8},  {33, 17},
                       {3, 2}, {15, 3}, {16, 6}, {17, 3}, {32, 2}, {47, 5}, {70, 9}};

// Every format and size, pass rows filtered with all five types in turn (so
// Up and Paeth depend on each pass's own previous row), with every set of
// row forms the processor runs: the assembled rows are the
// image rows, and every pass counter ends at its pass's row count.
TEST(AssembleInterlacedRow, RebuildsEveryImageRow) {
  for (const Format& f : kFormats) {
    for (const Size& s : kSizes) {
      for (const RowForms* forms : testpng::RunnableRowForms()) {
        Doc doc(s.w, s.h, f.depth, f.colorType, {0, 1, 2, 3, 4, 2, 4}, s.w + s.h);
        doc.p->rowForms = forms;
        for (uint32_t r = 0; r < s.h; ++r) {
          doc.p->save.nextRow = r;
          ASSERT_EQ(AssembleInterlacedRow(doc.p), kRowReady);
          ASSERT_EQ(doc.AssembledRow(), doc.rows[r])
              << "depth " << int(f.depth) << " colour " << int(f.colorType) << " size " << s.w
              << "x" << s.h << " row " << r << " " << forms->name << " forms";
        }
        // Passes without columns are "fetched" without reading and counted too.
        for (uint32_t pass = 0; pass < 7; ++pass)
          EXPECT_EQ(doc.p->save.passRow[pass], PassRows(pass, s.h)) << "pass " << pass;
      }
    }
  }
  EXPECT_TRUE(refhost::Memory().violations.empty());
}

// Pass p carries p + 1 in every pixel: the rows reproduce the Adam7 pattern.
TEST(AssembleInterlacedRow, EightByEightPattern) {
  Doc doc(8, 8, 8, 0);
  Bytes raw;
  for (uint32_t pass = 0; pass < 7; ++pass)
    for (uint32_t r = 0; r < PassRows(pass, 8); ++r) {
      raw.push_back(0);
      raw.insert(raw.end(), PassColumns(pass, 8), static_cast<uint8_t>(pass + 1));
    }
  doc.data->bytes = raw;
  const char* pattern[8] = {"16462646", "77777777", "56565656", "77777777",
                            "36463646", "77777777", "56565656", "77777777"};
  EXPECT_EQ(VwStreamRead(nullptr, doc.p), 0u);
  const auto rows = doc.Rows();
  ASSERT_EQ(rows.size(), 8u);
  for (uint32_t r = 0; r < 8; ++r) {
    std::string got;
    for (uint8_t v : rows[r])
      got += char('0' + v);
    EXPECT_EQ(got, pattern[r]) << "row " << r;
  }
}

// Interlaced 4-bit grey with a gamma table: every value v comes out as
// gamma4[v], on even rows (scattered) and odd rows alike. Palette indices are
// never looked up.
TEST(AssembleInterlacedRow, FourBitGreyGoesThroughGammaTable) {
  uint8_t table[16];
  for (int v = 0; v < 16; ++v)
    table[v] = static_cast<uint8_t>(15 - v);
  for (uint8_t colorType : {uint8_t(0), uint8_t(3)}) {
    Doc doc(7, 5, 4, colorType);
    doc.p->gamma.chunkPos = 100;
    doc.p->gamma.table = table;
    for (uint32_t r = 0; r < 5; ++r) {
      doc.p->save.nextRow = r;
      ASSERT_EQ(AssembleInterlacedRow(doc.p), kRowReady);
      Bytes want = doc.rows[r];
      if (colorType == 0) {
        for (uint32_t x = 0; x < 7; ++x) {
          uint8_t& b = want[x / 2];
          const int shift = x % 2 ? 0 : 4;
          const int v = (b >> shift) & 15;
          b = static_cast<uint8_t>((b & ~(15 << shift)) | (table[v] << shift));
        }
      }
      EXPECT_EQ(doc.AssembledRow(), want) << "colour " << int(colorType) << " row " << r;
    }
  }
}

// A pass row that cannot be read makes the row's outcome "missing"; the other
// passes of that row are fetched and counted all the same.
TEST(AssembleInterlacedRow, FailedPassLeavesOthersCounted) {
  for (int32_t status : {int32_t(-2), int32_t(kStreamEnd)}) {
    Doc doc(16, 8, 8, 0);
    // Pass 3 (index 3) row 1 belongs to image row 4.
    doc.data->faults.push_back({doc.passRowOffsets[3][1], status, 0});
    for (uint32_t r = 0; r < 4; ++r) {
      doc.p->save.nextRow = r;
      ASSERT_EQ(AssembleInterlacedRow(doc.p), kRowReady);
    }
    doc.p->save.nextRow = 4;
    EXPECT_EQ(AssembleInterlacedRow(doc.p), kRowMissing);
    EXPECT_EQ(doc.p->save.passRow[2], 1u);
    EXPECT_EQ(doc.p->save.passRow[3], 1u);
    EXPECT_EQ(doc.p->save.passRow[5], 3u);
  }
}

// A pass row that arrives short, by any number of bytes, is missing data, as
// a short plain row is: the image row is not ready, the pass is not counted,
// and its previous row (what a later fetch unfilters against) is unchanged.
TEST(AssembleInterlacedRow, ShortPassRowIsMissing) {
  for (uint8_t depth : {uint8_t(8), uint8_t(16)}) {  // previous row kept by exchange, and by copy
    for (int shortBy : {1, 2, 9, 17}) {              // bytes missing from the filter byte and row
      SCOPED_TRACE("depth " + std::to_string(depth) + ", " + std::to_string(shortBy) + " short");
      Doc doc(8, 4, depth, 0);
      const uint32_t whole = doc.p->rows.passRowBytes[6] + 1;
      const uint32_t deliver = whole > uint32_t(shortBy) ? whole - uint32_t(shortBy) : 0;
      // Pass 6 row 1 (image row 3).
      doc.data->faults.push_back({doc.passRowOffsets[6][1], 0, deliver});
      for (uint32_t r = 0; r < 3; ++r) {
        doc.p->save.nextRow = r;
        ASSERT_EQ(AssembleInterlacedRow(doc.p), kRowReady);
      }
      const uint8_t* prev =
          static_cast<uint8_t*>(SYSNativeLock(doc.p->rowBuffers.passPrevHandle[6]));
      const Bytes prevBefore(prev, prev + whole);
      SYSNativeUnlock(doc.p->rowBuffers.passPrevHandle[6]);
      const MemHandle prevHandle = doc.p->rowBuffers.passPrevHandle[6];

      doc.p->save.nextRow = 3;
      EXPECT_EQ(AssembleInterlacedRow(doc.p), kRowMissing);
      EXPECT_EQ(doc.p->save.passRow[6], 1u);
      EXPECT_EQ(doc.p->rowBuffers.passPrevHandle[6], prevHandle);
      prev = static_cast<uint8_t*>(SYSNativeLock(doc.p->rowBuffers.passPrevHandle[6]));
      EXPECT_EQ(Bytes(prev, prev + whole), prevBefore);
      SYSNativeUnlock(doc.p->rowBuffers.passPrevHandle[6]);
    }
  }
}

// Through the read loop: a height that promises far more rows than the data
// holds ends at the first missing row, with the end signal.
TEST(AssembleInterlacedRow, DataEndingEarlyEndsTheImage) {
  Doc doc(4, 6, 8, 0);
  doc.p->image.height = 3000000;
  EXPECT_EQ(VwStreamRead(nullptr, doc.p), 0u);
  EXPECT_LT(doc.p->save.nextRow, 100u);
  ASSERT_FALSE(doc.events().empty());
  EXPECT_EQ(doc.events().back().name, "SOSignalBreak");
  EXPECT_EQ(doc.events().back().args[0], kBreakEnd);
}

// A refused buffer or save-point slot, in exchange mode (8-bit grey) and copy
// mode (16-bit), ends the image with an error and the end signal; nothing is
// written through a 0 handle and nothing leaks.
TEST(AssembleInterlacedRow, RefusedAllocationsEndTheImage) {
  for (bool copyMode : {false, true}) {
    for (uint64_t nth = 1; nth <= 60; ++nth) {
      const refhost::MemoryAccount start = refhost::Memory();
      uint64_t failed = 0;
      bool error = false, ended = false;
      {
        Doc doc(9, 9, copyMode ? 16 : 8, 0);
        doc.recorder.policy().rowsPerRead = 3;
        refhost::FailAllocationAt(nth);
        for (int call = 0; call < 6; ++call) {
          doc.recorder.ResetPortion();
          VwStreamRead(nullptr, doc.p);
        }
        refhost::FailAllocationAt(0);
        failed = refhost::Memory().failedAllocations - start.failedAllocations;
        for (const auto& e : doc.events()) {
          error |= e.id == kSoReportError;
          ended |= e.id == kSoSignalBreak && e.args[0] == kBreakEnd;
        }
      }
      const refhost::MemoryAccount account = refhost::Memory();
      EXPECT_TRUE(account.violations.size() == start.violations.size())
          << "allocation " << nth << ": " << account.violations.back();
      EXPECT_EQ(account.liveHandles, start.liveHandles) << "allocation " << nth;
      EXPECT_TRUE(ended) << "allocation " << nth;
      if (failed > 0) {
        EXPECT_TRUE(error) << "allocation " << nth;
      }
    }
  }
}

// Through the whole module: a gAMA chunk selects a 4-bit table; an
// interlaced 4-bit grey image delivers gamma4[v] for every stored v, the same
// image without interlacing its stored values.
TEST(AssembleInterlacedRow, GammaTableFromFileAppliesToInterlacedGreyOnly) {
  const uint32_t w = 7, h = 5;
  for (bool interlaced : {false, true}) {
    const testpng::FilteredImage img =
        testpng::MakeFilteredImage(w, h, 4, 0, {0, 2, 4}, 11, interlaced);
    testpng::Ihdr ihdr;
    ihdr.width = w;
    ihdr.height = h;
    ihdr.bitDepth = 4;
    ihdr.interlace = interlaced ? 1 : 0;
    const Bytes file = testpng::PngBuilder().IHDR(ihdr).gAMA(45455).IDAT(img.raw).IEND().bytes();

    testpng::FileDoc doc(file);
    ASSERT_EQ(doc.OpenAndSection(), 0u);
    doc.ReadAll();
    ASSERT_NE(doc.p->gamma.chunkPos, 0u);
    ASSERT_NE(doc.p->gamma.table, nullptr);
    uint8_t table[16];
    memcpy(table, doc.p->gamma.table, 16);
    doc.Finish();

    bool identity = true;
    for (int v = 0; v < 16; ++v)
      identity &= table[v] == v;
    ASSERT_FALSE(identity) << "the table must change values for the test to mean anything";

    std::vector<Bytes> rows;
    for (const Bytes& row : doc.Rows())
      rows.push_back(Bytes(row.begin(), row.begin() + long(img.rowBytes)));
    ASSERT_EQ(rows.size(), h);
    for (uint32_t r = 0; r < h; ++r) {
      Bytes want = img.rows[r];
      if (interlaced) {
        for (uint32_t x = 0; x < w; ++x) {
          uint8_t& b = want[x / 2];
          const int shift = x % 2 ? 0 : 4;
          b = static_cast<uint8_t>((b & ~(15 << shift)) | (table[(b >> shift) & 15] << shift));
        }
      }
      EXPECT_EQ(rows[r], want) << (interlaced ? "interlaced" : "plain") << " row " << r;
    }
  }
}

}  // namespace
