// Damaged and hostile input: every truncation and single-byte corruption of
// small documents built in code, constructions aimed at the chunk walk, the
// image data, the geometry and the text handlers, and the crasher and
// regression files. Each must end with an error or the rows that could be
// read: no crash (the sanitizers watch), no hang, no leaked handle or
// stream, no misuse of the memory service.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "refhost/refhost.h"
#include "support/libpng_ref.h"
#include "support/png_builder.h"
#include "support/row_doc.h"
#include "support/sample_docs.h"
#include "support/text_transcript.h"

namespace {

using testpng::Bytes;
using testpng::Ihdr;
using testpng::PngBuilder;

const refhost::Module& Module() {
  static refhost::Module m = refhost::LinkedModule(&VwGetRtns, &SODummy);
  return m;
}

// A module always ends an image within 2048 read calls (its save points);
// the host's guard lies far above that.
constexpr uint32_t kReadGuard = 5000;

refhost::DocumentResult RunDoc(const Bytes& file, uint32_t openFlags = 0, bool resume = false) {
  // Damaged sizes ask for huge row buffers; a host that grants at most a few
  // megabytes per block keeps the sweeps fast (and exercises refusals).
  refhost::Limits().maxBlockBytes = 8u << 20;
  refhost::DocumentOptions o;
  o.openFlags = openFlags;
  o.maxReadCalls = kReadGuard;
  if (resume) {
    o.resume = true;
    o.policy.rowsPerRead = 1;
  }
  return refhost::RunDocument(Module(), file, o);
}

// The host's account after the document, and the shape of what came out.
void ExpectSound(const refhost::DocumentResult& r) {
  EXPECT_EQ(r.memory.liveHandles, 0u) << "handles leaked";
  EXPECT_EQ(r.memory.lockedHandles, 0u) << "handles left locked";
  EXPECT_TRUE(r.memory.violations.empty()) << r.memory.violations.front();
  EXPECT_EQ(r.liveStreams, 0u) << "streams left open";
  EXPECT_LT(r.readCalls, kReadGuard) << "the image never ended";
  if (r.haveHeader) {
    EXPECT_LE(r.rows.size(), r.header.imageHeight) << "more rows than the image has";
  }
  for (const auto& row : r.rows)
    EXPECT_EQ(row.size(), refhost::DeliveredRowBytes(r.header));
}

bool IsPrefix(const std::vector<Bytes>& part, const std::vector<Bytes>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// The samples are valid: read whole they give libpng's rows, which makes
// them the baseline of the sweeps below.
TEST(SampleDocs, DecodeLikeLibpng) {
  for (const testpng::SampleDoc& doc : testpng::SampleDocs()) {
    SCOPED_TRACE(doc.name);
    testpng::ExpectedImage e;
    std::string error;
    ASSERT_TRUE(testpng::DecodeExpected(doc.file, &e, &error)) << error;
    const refhost::DocumentResult r = RunDoc(doc.file, doc.openFlags);
    ExpectSound(r);
    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ(r.rows.size(), e.rows.size());
    for (size_t y = 0; y < e.rows.size(); ++y)
      EXPECT_EQ(testpng::FirstRowDifference(e.rows[y], r.rows[y], e.width, e.deliveredBitsPerPixel),
                -1)
          << "row " << y;
    EXPECT_EQ(r.alphas, e.alpha);
  }
}

// A file cut at any length: the rows delivered of a plain image are the
// first rows of the whole image (an interlaced row needs data from late in
// the stream, so only its count is bounded).
TEST(Truncation, EveryLength) {
  for (const testpng::SampleDoc& doc : testpng::SampleDocs()) {
    const refhost::DocumentResult whole = RunDoc(doc.file, doc.openFlags);
    const bool interlaced = doc.file[8 + 8 + 12] != 0;
    for (size_t n = 0; n < doc.file.size(); ++n) {
      SCOPED_TRACE(doc.name + " cut at " + std::to_string(n));
      const Bytes cut = testpng::Truncate(doc.file, n);
      for (bool resume : {false, true}) {
        const refhost::DocumentResult r = RunDoc(cut, doc.openFlags, resume);
        ExpectSound(r);
        if (!interlaced) {
          EXPECT_TRUE(IsPrefix(r.rows, whole.rows)) << (resume ? "resumed" : "whole");
        }
      }
      if (HasFailure())
        return;
    }
  }
}

// Files whose image data is stored (not compressed), so that every byte of
// the decompressed data sits at a known file position, cut at every byte of
// that data: the rows delivered are the rows whose data lies wholly before
// the cut, the first rows of the uncut image, never all of them. A cut that
// leaves row 0 without its data is reported with error 9; a later one ends
// with the end signal and no error.
TEST(Truncation, CutImageDataIsNeverWhole) {
  struct Format {
    const char* name;
    uint32_t width, height;
    uint8_t depth, colorType;
  };
  const Format formats[] = {
      {"Grey1", 9, 10, 1, 0},     {"Grey8", 9, 10, 8, 0},       {"Rgb8", 6, 9, 8, 2},
      {"Rgba8", 5, 9, 8, 6},      {"Grey16", 4, 9, 16, 0},      {"Palette2", 11, 7, 2, 3},
      {"GreyAlpha8", 1, 9, 8, 4}, {"Grey8Narrow", 2, 17, 8, 0},
  };
  for (const Format& f : formats) {
    for (bool interlaced : {false, true}) {
      const testpng::FilteredImage img = testpng::MakeFilteredImage(
          f.width, f.height, f.depth, f.colorType, {0, 1, 2, 3, 4}, 5, interlaced);
      Ihdr h;
      h.width = f.width;
      h.height = f.height;
      h.bitDepth = f.depth;
      h.colorType = f.colorType;
      h.interlace = interlaced ? 1 : 0;
      PngBuilder b;
      b.IHDR(h);
      if (f.colorType == 3)
        b.PLTE(Bytes(3 * 4, 0x40));
      const size_t idatData = b.size() + 8;
      const Bytes file = b.IDAT(img.raw, 0, 0).IEND().bytes();
      // A zlib header (2 bytes) and one stored block header (5 bytes).
      ASSERT_LT(img.raw.size(), 65535u);
      const size_t rawAt = idatData + 2 + 5;
      const refhost::DocumentResult whole = RunDoc(file);
      ASSERT_EQ(whole.rows.size(), f.height);

      // The end, in the decompressed data, of the data image row y needs.
      std::vector<size_t> rowEnd(f.height);
      for (uint32_t y = 0; y < f.height; ++y) {
        if (!interlaced) {
          rowEnd[y] = size_t{img.rowBytes + 1} * (y + 1);
          continue;
        }
        for (uint32_t pass = 0; pass < 7; ++pass) {
          if (img.passRowBytes[pass] == 0 || y < testpng::kRowStart[pass] ||
              (y - testpng::kRowStart[pass]) % testpng::kRowStep[pass] != 0)
            continue;
          const uint32_t k = (y - testpng::kRowStart[pass]) / testpng::kRowStep[pass];
          rowEnd[y] =
              std::max<size_t>(rowEnd[y], img.passRowOffsets[pass][k] + img.passRowBytes[pass] + 1);
        }
      }
      for (size_t kept = 0; kept < img.raw.size(); ++kept) {
        SCOPED_TRACE(std::string(f.name) + (interlaced ? " interlaced" : "") + ", " +
                     std::to_string(kept) + " of " + std::to_string(img.raw.size()) +
                     " bytes kept");
        size_t want = 0;
        while (want < f.height && rowEnd[want] <= kept)
          ++want;
        const Bytes cut = testpng::Truncate(file, rawAt + kept);
        for (bool resume : {false, true}) {
          // Either inflate engine of the host (where built) hands over what arrived.
          const refhost::DocumentResult r = [&] {
            const refhost::SettingsGuard settings;
            refhost::Settings().useIsal = resume;
            return RunDoc(cut, 0, resume);
          }();
          ExpectSound(r);
          ASSERT_LT(r.rows.size(), f.height) << (resume ? "resumed" : "whole");
          EXPECT_EQ(r.rows.size(), want) << (resume ? "resumed" : "whole");
          EXPECT_TRUE(IsPrefix(r.rows, whole.rows)) << (resume ? "resumed" : "whole");
          if (want == 0) {
            EXPECT_EQ(r.errors, std::vector<uint32_t>{kErrorCode});
          } else {
            EXPECT_TRUE(r.errors.empty());
            EXPECT_TRUE(r.ended);
          }
        }
        if (HasFailure())
          return;
      }
    }
  }
}

// Every byte inverted, or its top bit or low bit flipped (lengths become
// huge or negative, types and fields change, data and CRCs go wrong).
TEST(Corruption, EverySingleByte) {
  for (const testpng::SampleDoc& doc : testpng::SampleDocs()) {
    for (size_t at = 0; at < doc.file.size(); ++at) {
      for (uint8_t mask : {uint8_t(0xFF), uint8_t(0x80), uint8_t(0x01)}) {
        SCOPED_TRACE(doc.name + " byte " + std::to_string(at) + " ^ " + std::to_string(mask));
        // Resumed reads for one of the masks: save points see damaged data too.
        ExpectSound(RunDoc(testpng::Flip(doc.file, at, mask), doc.openFlags, mask == 0x80));
      }
      if (HasFailure())
        return;
    }
  }
}

// A host that refuses to open decompressing or window streams: the text and
// XMP handlers give up on their chunk, the image ends with an error, and
// nothing is left open.
TEST(HostRefusal, StreamsThatCannotBeOpened) {
  for (const testpng::SampleDoc& doc : testpng::SampleDocs()) {
    for (int refuse = 0; refuse < 2; ++refuse) {
      SCOPED_TRACE(doc.name + (refuse ? ": windows refused" : ": inflation refused"));
      const refhost::DocumentResult r = [&] {
        const refhost::SettingsGuard settings;
        refhost::Settings().allowInflate = refuse != 0;
        refhost::Settings().allowWindow = refuse == 0;
        return RunDoc(doc.file, doc.openFlags, refuse == 1);
      }();
      ExpectSound(r);
      if (refuse == 0) {
        EXPECT_TRUE(r.rows.empty());
        EXPECT_FALSE(r.errors.empty()) << "an image without its data came out silently";
      } else {
        EXPECT_EQ(r.rows.size(), r.header.imageHeight);  // image data needs no window
      }
    }
  }
}

// A file stream whose reads claim more bytes than were asked breaks the
// host's contract. The module takes no more than it asked for (the
// sanitizers watch the buffers): where it reads a block it counts what it
// asked for, where it reads a chunk header or a keyword the claim fails the
// read, which costs the chunk or the image data. It never delivers a row the
// file does not hold, and the account is clean.
TEST(HostStreams, ReadsClaimingMoreThanAskedCostNoSafety) {
  auto run = [](const testpng::SampleDoc& doc, bool claimsMore) {
    testpng::ProbeStream file(doc.file);
    file.claimsMore = claimsMore;
    refhost::Recorder recorder;
    refhost::DocumentOptions o;
    o.openFlags = doc.openFlags;
    const refhost::DocumentResult r = refhost::DriveDocument(Module(), file.stream(), recorder, o);
    EXPECT_EQ(r.memory.liveHandles, 0u);
    EXPECT_EQ(r.memory.lockedHandles, 0u);
    EXPECT_TRUE(r.memory.violations.empty());
    EXPECT_EQ(r.liveStreams, 0u);
    std::vector<Bytes> rows;
    for (const refhost::Event& e : recorder.events())
      if (e.id == kSoPutRow || e.id == kSoPutRowAlpha)
        rows.push_back(e.row);
    return rows;
  };
  for (const testpng::SampleDoc& doc : testpng::SampleDocs()) {
    SCOPED_TRACE(doc.name);
    const std::vector<Bytes> honest = run(doc, false);
    ASSERT_FALSE(honest.empty());
    EXPECT_TRUE(IsPrefix(run(doc, true), honest));
  }
}

// A file stream that fails one operation: every Read, Seek and Tell the
// document makes is failed in turn, read straight through and resumed after
// every row. The account is clean whatever fails. A failure while the
// section walks the chunks may cost a chunk (a palette, a gamma), and then
// the rows are other than the file's; a failure once rows are read costs
// rows only: those before it come out, or all of them where the module
// recovers, never a wrong one.
TEST(HostStreams, EachFailedOperationCostsRowsNeverCorrectness) {
  struct Counts {
    int reads = 0, seeks = 0, tells = 0;
  };
  struct Run {
    std::vector<Bytes> rows;
    Counts total, section;  // operations in all, and until the section ended
  };
  auto run = [](const testpng::SampleDoc& doc, bool resume, Counts fail) {
    testpng::ProbeStream file(doc.file);
    file.failReadNumber = fail.reads;
    file.failSeekNumber = fail.seeks;
    file.failTellNumber = fail.tells;
    refhost::Recorder recorder(refhost::BreakPolicy{resume ? 1u : 0u, {}, {}});
    Run out;
    refhost::DocumentOptions o;
    o.openFlags = doc.openFlags;
    o.resume = resume;
    o.maxReadCalls = kReadGuard;
    o.readRows = [&] {
      out.section = {file.reads, file.seeks, file.tells};
      return true;
    };
    const refhost::DocumentResult r = refhost::DriveDocument(Module(), file.stream(), recorder, o);
    EXPECT_EQ(r.memory.liveHandles, 0u);
    EXPECT_EQ(r.memory.lockedHandles, 0u);
    EXPECT_TRUE(r.memory.violations.empty());
    EXPECT_EQ(r.liveStreams, 0u);
    EXPECT_LT(r.readCalls, kReadGuard);
    out.total = {file.reads, file.seeks, file.tells};
    for (const refhost::Event& e : recorder.events())
      if (e.id == kSoPutRow || e.id == kSoPutRowAlpha)
        out.rows.push_back(e.row);
    return out;
  };
  // Besides the samples, image data in many small IDAT chunks, plain and
  // interlaced, so that failures meet the chunk boundaries and the marks
  // the module keeps to go back to.
  std::vector<testpng::SampleDoc> docs = testpng::SampleDocs();
  for (uint8_t interlace : {uint8_t(0), uint8_t(1)}) {
    const Ihdr h{24, 40, 8, 2, 0, 0, interlace};
    docs.push_back({interlace ? "rgb8_adam7_idat_pieces" : "rgb8_idat_pieces",
                    PngBuilder().IHDR(h).IDAT(testpng::RandomImageData(h, 5), 97).IEND().bytes()});
  }
  for (const testpng::SampleDoc& doc : docs) {
    for (bool resume : {false, true}) {
      SCOPED_TRACE(doc.name + (resume ? ", resumed" : ""));
      const Run honest = run(doc, resume, {});
      ASSERT_FALSE(honest.rows.empty());
      auto check = [&](const char* what, int n, int inSection, Counts fail) {
        const Run failed = run(doc, resume, fail);
        EXPECT_LE(failed.rows.size(), honest.rows.size()) << what << " " << n;
        if (n > inSection) {
          EXPECT_TRUE(IsPrefix(failed.rows, honest.rows)) << what << " " << n;
        }
      };
      for (int n = 1; n <= honest.total.reads; ++n)
        check("read", n, honest.section.reads, {n, 0, 0});
      for (int n = 1; n <= honest.total.seeks; ++n)
        check("seek", n, honest.section.seeks, {0, n, 0});
      for (int n = 1; n <= honest.total.tells; ++n)
        check("tell", n, honest.section.tells, {0, 0, n});
    }
  }
}

// ---------------------------------------------------------------------------
// Hostile constructions.

Bytes Rows(uint32_t count, uint32_t rowBytes, uint8_t filter = 0) {
  Bytes raw;
  for (uint32_t y = 0; y < count; ++y) {
    raw.push_back(filter);
    for (uint32_t i = 0; i < rowBytes; ++i)
      raw.push_back(static_cast<uint8_t>(y * 7 + i));
  }
  return raw;
}

const Ihdr kGrey{4, 3, 8, 0, 0, 0, 0};
const Bytes kGreyData = Rows(3, 4);

Bytes GreyWith(const std::string& type, uint32_t lengthField, const Bytes& data) {
  return PngBuilder().IHDR(kGrey).RawChunk(lengthField, type, data).IDAT(kGreyData).IEND().bytes();
}

Bytes ZeroLengthIdats(int count) {
  const Bytes z = testpng::Zlib(kGreyData);
  PngBuilder b;
  b.IHDR(kGrey);
  const size_t half = z.size() / 2;
  b.Chunk("IDAT", Bytes(z.begin(), z.begin() + long(half)));
  for (int i = 0; i < count; ++i)
    b.Chunk("IDAT", {});
  b.Chunk("IDAT", Bytes(z.begin() + long(half), z.end()));
  return b.IEND().bytes();
}

Bytes WithZlib(const Ihdr& h, Bytes zlib) {
  return PngBuilder().IHDR(h).IDATCompressed(zlib).IEND().bytes();
}

Bytes Patched(Bytes b, size_t at, uint8_t v) {
  b.at(at) = v;
  return b;
}

struct Hostile {
  const char* name;
  Bytes file;
  uint32_t openFlags;
  // What the document must give besides being sound: rows delivered at most
  // (or exactly, when exact), and whether section and open succeed.
  size_t maxRows;
  bool exactRows;
  bool greyRows = false;  // the rows that come out are the first rows of kGreyData
};

Bytes XmpKeywordBytes() {
  const std::string k = "XML:com.adobe.xmp";
  return Bytes(k.begin(), k.end());
}

std::vector<Hostile> HostileCases() {
  std::vector<Hostile> c;
  const Bytes z = testpng::Zlib(kGreyData);
  // Chunk lengths.
  c.push_back({"TextLengthTopBit", GreyWith("tEXt", 0x80000010u, Bytes(16, 'a')), 0, 0, true});
  c.push_back({"TextLengthPastEnd", GreyWith("tEXt", 0x7FFFFFF0u, Bytes(16, 'a')), 0, 0, false});
  c.push_back({"UnknownLengthPastEnd", GreyWith("bKGD", 0x40000000u, {}), 0, 0, false});
  c.push_back({"IdatLengthTopBit",
               PngBuilder()
                   .IHDR(kGrey)
                   .RawChunk(0x80000000u | uint32_t(z.size()), "IDAT", z)
                   .IEND()
                   .bytes(),
               0, 3, false});
  c.push_back({"SecondIdatLengthTopBit",
               PngBuilder()
                   .IHDR(kGrey)
                   .Chunk("IDAT", Bytes(z.begin(), z.begin() + 6))
                   .RawChunk(0xFFFFFFF0u, "IDAT", Bytes(z.begin() + 6, z.end()))
                   .IEND()
                   .bytes(),
               0, 3, false});
  c.push_back({"IdatLengthPastEnd",
               PngBuilder().IHDR(kGrey).RawChunk(0x7FFFFFFFu, "IDAT", z, false).bytes(), 0, 3,
               false});
  c.push_back({"ThousandsOfEmptyIdats", ZeroLengthIdats(5000), 0, 3, true});
  c.push_back({"EndsInsideIdat",
               testpng::Truncate(PngBuilder().IHDR(kGrey).IDAT(Rows(3, 4), 0, 0).bytes(), 60), 0, 3,
               false});
  // The zlib data itself.
  c.push_back({"BadZlibHeader", WithZlib(kGrey, Patched(z, 0, 0x00)), 0, 0, true});
  c.push_back({"BadAdler", WithZlib(kGrey, Patched(z, z.size() - 1, uint8_t(z.back() ^ 0x55))), 0,
               3, true});
  c.push_back({"StreamEndsEarly", WithZlib(kGrey, testpng::Zlib(Rows(2, 4))), 0, 2, true});
  c.push_back({"StreamLongerThanImage", WithZlib(kGrey, testpng::Zlib(Rows(40, 4))), 0, 3, true});
  c.push_back({"InvalidFilterTypes", WithZlib(kGrey, testpng::Zlib(Rows(3, 4, 200))), 0, 3, false});
  // Geometry: sizes whose rows or passes overflow 32 bits, absurd heights.
  for (const Ihdr& h : {Ihdr{0x80000000u, 1, 8, 0, 0, 0, 0}, Ihdr{0x20000000u, 2, 16, 6, 0, 0, 0},
                        Ihdr{0x20000000u, 2, 16, 6, 0, 0, 1}, Ihdr{0x7FFFFFFFu, 3, 8, 2, 0, 0, 0},
                        Ihdr{0x40000001u, 9, 4, 0, 0, 0, 1}, Ihdr{0x01000000u, 1, 8, 0, 0, 0, 0}})
    c.push_back({"HugeWidth", WithZlib(h, z), 0, 0, false});
  c.push_back({"AbsurdHeight", WithZlib(Ihdr{4, 0xFFFFFFFFu, 8, 0, 0, 0, 0}, z), 0, 3, false});
  c.push_back({"AbsurdHeightInterlaced",
               WithZlib(Ihdr{3, 0xFFFFFFF0u, 1, 0, 0, 0, 1}, testpng::Zlib(Rows(50, 1))), 0, 1000,
               false});
  // Oversized palette and transparency chunks.
  const Ihdr pal{4, 3, 8, 3, 0, 0, 0};
  const Bytes palData = Rows(3, 4);
  c.push_back({"Plte5000", PngBuilder().IHDR(pal).PLTE(Bytes(5000, 9)).IDAT(palData).IEND().bytes(),
               0, 3, true});
  c.push_back(
      {"Trns300",
       PngBuilder().IHDR(pal).PLTE(Bytes(768, 9)).tRNS(Bytes(300, 1)).IDAT(palData).IEND().bytes(),
       0, 3, true});
  c.push_back(
      {"Trns6000",
       PngBuilder().IHDR(pal).PLTE(Bytes(30, 9)).tRNS(Bytes(6000, 1)).IDAT(palData).IEND().bytes(),
       0, 3, true});
  c.push_back({"ShortTrnsAndGama",
               PngBuilder()
                   .IHDR(kGrey)
                   .tRNS({1})
                   .Chunk("gAMA", {1})
                   .Chunk("pHYs", {1, 2})
                   .IDAT(kGreyData)
                   .IEND()
                   .bytes(),
               0, 3, true});
  // Text bombs: compressed text far beyond what the host inflates.
  const std::string bomb(48u << 20, 'A');
  c.push_back({"ZtxtBomb",
               PngBuilder().IHDR(kGrey).zTXt("Bomb", bomb).IDAT(kGreyData).IEND().bytes(), 0, 3,
               true});
  c.push_back(
      {"ItxtBomb",
       PngBuilder().IHDR(kGrey).iTXt("Bomb", "", "", bomb, true).IDAT(kGreyData).IEND().bytes(), 0,
       3, true});
  c.push_back({"ZtxtTruncatedStream",
               PngBuilder()
                   .IHDR(kGrey)
                   .Chunk("zTXt",
                          [] {
                            Bytes d = {'K', 0, 0};
                            Bytes zz = testpng::Zlib(Bytes(3000, 'x'));
                            d.insert(d.end(), zz.begin(), zz.begin() + 12);
                            return d;
                          }())
                   .IDAT(kGreyData)
                   .IEND()
                   .bytes(),
               0, 3, true});
  c.push_back({"BigTextChunk",
               PngBuilder()
                   .IHDR(kGrey)
                   .tEXt(std::string(5000, 'k'), std::string(70000, 'v'))
                   .IDAT(kGreyData)
                   .IEND()
                   .bytes(),
               0, 3, true});
  // XMP chunks with missing NULs, for both XMP forms.
  const Bytes xmpNoNuls = [] {
    Bytes d = XmpKeywordBytes();
    d.push_back(0);
    d.insert(d.end(), {0, 0, 'e', 'n', 'x', 'y', 'z', '<', 'x', '>'});
    return d;
  }();
  const Bytes xmpOneNul = [] {
    Bytes d = XmpKeywordBytes();
    d.insert(d.end(), {0, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'});
    return d;
  }();
  const Bytes xmpNulLast = [] {
    Bytes d = XmpKeywordBytes();
    d.insert(d.end(), {0, 0, 0, 'a', 0, 'b', 'c', 0});
    return d;
  }();
  const Bytes xmpKeywordUnterminated = XmpKeywordBytes();
  for (uint32_t flags : {0x100u, 0x80u}) {
    for (const Bytes& d : {xmpNoNuls, xmpOneNul, xmpNulLast, xmpKeywordUnterminated})
      c.push_back({"XmpMissingNuls",
                   PngBuilder().IHDR(kGrey).Chunk("iTXt", d).IDAT(kGreyData).IEND().bytes(), flags,
                   3, true});
    c.push_back({"XmpNotXml",
                 PngBuilder()
                     .IHDR(kGrey)
                     .iTXt("XML:com.adobe.xmp", "", "", "<a><b></a>")
                     .IDAT(kGreyData)
                     .IEND()
                     .bytes(),
                 flags, 3, true});
  }
  // No IHDR, or nothing at all.
  c.push_back({"Empty", {}, 0, 0, true});
  c.push_back({"SignatureOnly", PngBuilder().bytes(), 0, 0, true});
  c.push_back(
      {"IdatBeforeIhdr", PngBuilder().IDAT(kGreyData).IHDR(kGrey).IEND().bytes(), 0, 0, true});
  c.push_back({"IhdrOnly", PngBuilder().IHDR(kGrey).bytes(), 0, 0, true});

  for (Hostile& h : c)
    for (const char* name :
         {"IdatLengthTopBit", "SecondIdatLengthTopBit", "IdatLengthPastEnd",
          "ThousandsOfEmptyIdats", "EndsInsideIdat", "BadAdler", "StreamEndsEarly",
          "StreamLongerThanImage", "AbsurdHeight", "ShortTrnsAndGama", "ZtxtBomb", "ItxtBomb",
          "ZtxtTruncatedStream", "BigTextChunk", "XmpMissingNuls", "XmpNotXml"})
      h.greyRows |= std::string(h.name) == name;
  return c;
}

TEST(Hostile, EndsCleanly) {
  for (const Hostile& h : HostileCases()) {
    for (bool resume : {false, true}) {
      SCOPED_TRACE(std::string(h.name) + (resume ? ", resumed after every row" : ""));
      const refhost::DocumentResult r = RunDoc(h.file, h.openFlags, resume);
      ExpectSound(r);
      if (h.exactRows)
        EXPECT_EQ(r.rows.size(), h.maxRows);
      else
        EXPECT_LE(r.rows.size(), h.maxRows);
      if (h.greyRows) {
        for (size_t y = 0; y < r.rows.size() && y < 3; ++y)
          EXPECT_EQ(r.rows[y],
                    Bytes(kGreyData.begin() + long(y * 5 + 1), kGreyData.begin() + long(y * 5 + 5)))
              << "row " << y;
      }
    }
  }
}

// The text bombs end at the host's inflation limit, not beyond it.
TEST(Hostile, TextBombStopsAtTheLimit) {
  const std::string bomb(48u << 20, 'A');
  const refhost::DocumentResult r =
      RunDoc(PngBuilder().IHDR(kGrey).zTXt("Bomb", bomb).IDAT(kGreyData).IEND().bytes());
  uint64_t units = 0;
  for (const refhost::Event& e : r.events)
    if (e.id == kSoPutChars)
      units += e.units.size();
  EXPECT_GT(units, 0u);
  EXPECT_LE(units, refhost::Settings().textInflateLimit + 4);
  EXPECT_EQ(r.rows.size(), 3u);
}

// Files that once crashed or hung decoders, and the regression files of this
// project: each is read whole and in resumed portions.
TEST(KnownFiles, EndCleanly) {
  std::vector<std::filesystem::path> files;
  for (const char* dir : {PNGFILTER_TEST_DATA "/crashers", PNGFILTER_TEST_DATA "/../regress"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
      if (entry.path().extension() == ".png" || entry.path().extension() == ".bin")
        files.push_back(entry.path());
  }
  ASSERT_FALSE(files.empty());
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const Bytes file = refhost::ReadFileBytes(path.string());
    for (uint32_t flags : {0u, 0x100u, 0x80u})
      for (bool resume : {false, true})
        ExpectSound(RunDoc(file, flags, resume));
  }
}

}  // namespace
