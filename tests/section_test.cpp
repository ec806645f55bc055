// The section call as a host sees it: the calls and arguments of the chunk
// walk over PNG files built in code, the image property block, the host
// option, the row and pass geometry, second section calls, a refused Open of
// the image stream and refused allocations. Also the text primitives.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "meta/properties.h"
#include "record/png_proc.h"
#include "refhost/refhost.h"
#include "support/fault_stream.h"
#include "support/linked_proc.h"
#include "support/png_builder.h"

namespace {

using refhost::DescribeNumber;
using testpng::Bytes;
using testpng::Ihdr;
using testpng::Lines;
using testpng::PngBuilder;

// A file document driven call by call (support/linked_proc.h) that can
// also tell what the chunk walk did.
struct Doc : testpng::FileDoc {
  using FileDoc::FileDoc;

  // The calls after SOSetSectionKind, and a line with what the walk left in
  // the record.
  Lines Walk() {
    size_t from = 0;
    for (size_t i = 0; i < events().size(); ++i)
      if (events()[i].id == kSoSetSectionKind)
        from = i + 1;
    Lines out = Calls(from);
    char buf[160];
    const int gamma =
        p->gamma.chunkPos == 0 ? -1 : static_cast<int>((p->gamma.table - VwPngInit) / 16);
    std::snprintf(buf, sizeof buf, "state clamp=%u gamma=%d palette=%u idat=%s stream=%s",
                  p->format.clampIndices, gamma, p->format.paletteCount,
                  p->chunk.idatHeaderPos != 0 ? "found" : "none",
                  p->imageStream != nullptr ? "open" : "none");
    out.push_back(buf);
    return out;
  }
};

// ---------------------------------------------------------------------------
// The chunk walk.

const Ihdr kGrey8{4, 2, 8, 0};
// The fields are width, height, bit depth and colour type, where 0 is grey, 2 RGB, 3 palette and 6
// RGBA.
const Ihdr kGrey16{4, 2, 16, 0};
const Ihdr kRgb8{4, 2, 8, 2};
const Ihdr kRgb16{4, 2, 16, 2};
const Ihdr kRgba8{4, 2, 8, 6};

Ihdr Palette(uint8_t depth) {
  return Ihdr{4, 2, depth, 3};
}

// The bytes are repeatable, so the chunk and the expected lines can each be built by a separate
// call. The first entry is 11, 48, 85 and the second 122, 159, 196, so two entries are enough to
// get bytes above 127, which the palette calls show as negative.
Bytes Rgb(size_t entries) {
  Bytes b(entries * 3);
  for (size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<uint8_t>(i * 37 + 11);
  return b;
}

// The palette calls for PLTE data: every byte as a signed 8-bit value.
Lines PaletteLines(const Bytes& rgb) {
  Lines out = {"SOPaletteBegin"};
  // A trailing partial entry is dropped: with 767 bytes the last start accepted is 762, which
  // makes 255 entries. A byte of 159 is printed as -97.
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    out.push_back("SOPaletteEntry " + std::to_string(static_cast<int8_t>(rgb[i])) + " " +
                  std::to_string(static_cast<int8_t>(rgb[i + 1])) + " " +
                  std::to_string(static_cast<int8_t>(rgb[i + 2])));
  }
  out.push_back("SOPaletteEnd");
  return out;
}

// Joins the parts in order, so expected call lists can be put together from palette lines and
// single lines.
Lines Cat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives a chunk body for the generic chunk call, used where the type name is deliberately not the
// real one.
Bytes Be32(uint32_t v) {
  Bytes b;
  testpng::AppendBe32(b, v);
  return b;
}

// Fits 8-bit grey as well as 8-bit palette images without transparency or resolution, since both
// are reported with 8 output bits.
const std::string kPlainHeader = "SOImageHeader out=8 res=0,0 trans=0x0 rgb=0x0 grey=0";
const std::string kNoGamma = "state clamp=0 gamma=-1 palette=0 idat=found stream=open";

// One file and the calls expected from it. The chunk function runs on a builder that already holds
// IHDR, and the expected lines end with the state line that Walk appends.
struct WalkCase {
  std::string name;
  Ihdr ihdr;
  std::function<void(PngBuilder&)> chunks;  // between IHDR and the image data
  Lines expected;
  bool withImageData = true;  // IDAT and IEND after the chunks
};

// GoogleTest finds this by argument lookup and prints the name for a failing case, not the raw
// bytes of the structure.
void PrintTo(const WalkCase& c, std::ostream* os) {
  *os << c.name;
}

class ChunkWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(ChunkWalk, ReportsTheChunksBeforeTheImageData) {
  const WalkCase& c = GetParam();
  PngBuilder b;
  b.IHDR(c.ihdr);
  c.chunks(b);
  if (c.withImageData)
    b.IDAT({0, 0, 0, 0, 0}).IEND();
  Doc doc(b.bytes());
  EXPECT_EQ(doc.OpenAndSection(), 0u);
  EXPECT_SAME_CALLS(doc.Walk(), c.expected);
}

// Image data found and stream open go together here. A case where the data is found but no stream
// is opened has to spell out its state line.
std::string State(int clamp, int gamma, int palette, bool idat = true) {
  return "state clamp=" + std::to_string(clamp) + " gamma=" + std::to_string(gamma) +
         " palette=" + std::to_string(palette) + (idat ? " idat=found stream=open" : "") +
         (idat ? "" : " idat=none stream=none");
}

// The transparent colour and grey fields are fixed at 0, so the tRNS cases that set them write
// their header line in full.
std::string Header(uint32_t out, uint32_t x, uint32_t y, uint32_t trans = 0) {
  char buf[120];
  std::snprintf(buf, sizeof buf, "SOImageHeader out=%u res=%u,%u trans=0x%X rgb=0x0 grey=0", out, x,
                y, trans);
  return buf;
}

std::vector<WalkCase> WalkCases() {
  std::vector<WalkCase> v;
  const auto none = [](PngBuilder&) {};
  v.push_back({"IdatRightAfterIhdr", kGrey8, none, {kPlainHeader, kNoGamma}});
  v.push_back({"NoIdat",
               kGrey8,
               [](PngBuilder& b) { b.IEND(); },
               {kPlainHeader, State(0, -1, 0, false)},
               false});
  // A few stray bytes where the next header should be: the short header
  // read reports success and counts as IEND.
  v.push_back({"NoIendShortHeader",
               kGrey8,
               [](PngBuilder& b) {
                 b.gAMA(45455).Append({'I', 'E', 'N'});
               },
               {kPlainHeader, State(0, 4, 0, false)},
               false});
  // At the very end the host's read answers "data ended", a failed read.
  v.push_back({"NoIendAtChunkBoundary",
               kGrey8,
               [](PngBuilder& b) { b.gAMA(45455); },
               {"SOReportError 9", kPlainHeader, State(0, 4, 0, false)},
               false});
  v.push_back({"TopBitLengthEndsWalk",
               kGrey8,
               [](PngBuilder& b) {
                 b.RawChunk(0x80000004u, "tEXt", {'a', 0, 'b', 'c'}).gAMA(45455);
               },
               {"SOReportError 9", kPlainHeader, State(0, -1, 0, false)}});
  // The first IDAT chunk's length has its top bit set: reported once, the
  // image data is found but no stream is opened over it.
  v.push_back(
      {"TopBitLengthOnIdat",
       kGrey8,
       [](PngBuilder& b) {
         b.RawChunk(0x80000010u, "IDAT", {1, 2, 3}).IEND();
       },
       {"SOReportError 9", kPlainHeader, "state clamp=0 gamma=-1 palette=0 idat=found stream=none"},
       false});

  // PLTE.
  v.push_back({"Plte4097IsSkipped",
               Palette(8),
               [](PngBuilder& b) { b.PLTE(Bytes(4097, 7)); },
               {kPlainHeader, State(0, -1, 0)}});
  // 255 entries and two trailing bytes, with bytes above 127 among them.
  Bytes rgb767 = Rgb(256);
  rgb767.pop_back();
  v.push_back({"Plte767Gives255SignedEntries", Palette(8),
               [rgb767](PngBuilder& b) { b.PLTE(rgb767); },
               Cat({PaletteLines(rgb767), {kPlainHeader, State(1, -1, 255)}})});
  v.push_back({"PlteInRgbImageIsSkipped",
               kRgb8,
               [](PngBuilder& b) { b.PLTE(Rgb(4)); },
               {Header(24, 0, 0), State(0, -1, 0)}});
  // The clamp flag: raised when the palette is smaller than the index range,
  // never at depth 1, never lowered by a later palette.
  struct Clamp {
    const char* name;
    uint8_t depth;
    std::vector<size_t> entries;
    int clamp;
  };
  const Clamp clamps[] = {
      {"ClampDepth1OneEntry", 1, {1}, 0},        {"ClampDepth2ThreeEntries", 2, {3}, 1},
      {"ClampDepth2FourEntries", 2, {4}, 0},     {"ClampDepth4FifteenEntries", 4, {15}, 1},
      {"ClampDepth4SixteenEntries", 4, {16}, 0}, {"ClampDepth8Full", 8, {256}, 0},
      {"ClampNeverLowered", 8, {3, 256}, 1},
  };
  for (const Clamp& c : clamps) {
    Lines expected;
    for (size_t n : c.entries)
      expected = Cat({expected, PaletteLines(Rgb(n))});
    const uint32_t out = c.depth == 2 ? 4 : c.depth;
    expected.push_back(Header(out, 0, 0));
    expected.push_back(State(c.clamp, -1, static_cast<int>(c.entries.back())));
    const std::vector<size_t> entries = c.entries;
    v.push_back({c.name, Palette(c.depth),
                 [entries](PngBuilder& b) {
                   for (size_t n : entries)
                     b.PLTE(Rgb(n));
                 },
                 expected});
  }

  // tRNS in its three forms.
  v.push_back({"TrnsGreyFullSample",
               kGrey16,
               [](PngBuilder& b) {
                 b.tRNS({0x12, 0x34});
               },
               {"SOImageHeader out=8 res=0,0 trans=0x10 rgb=0x0 grey=4660", kNoGamma}});
  v.push_back({"TrnsRgbLowBytes",
               kRgb16,
               [](PngBuilder& b) {
                 b.tRNS({0xA1, 0x01, 0xB2, 0x02, 0xC3, 0x03});
               },
               {"SOImageHeader out=24 res=0,0 trans=0x8 rgb=0x30201 grey=0", kNoGamma}});
  v.push_back({"TrnsBeforePlte", Palette(8),
               [](PngBuilder& b) {
                 b.tRNS({1, 2}).PLTE(Rgb(2));
               },
               Cat({{"SOAlphaBegin", "SOAlphaEnd"},
                    PaletteLines(Rgb(2)),
                    {Header(8, 0, 0, kTransparencyPalette), State(1, -1, 2)}})});
  v.push_back({"TrnsShorterThanPalette", Palette(8),
               [](PngBuilder& b) {
                 b.PLTE(Rgb(4)).tRNS({0, 255});
               },
               Cat({PaletteLines(Rgb(4)),
                    {"SOAlphaBegin", "SOAlphaEntry -1 -1 -1", "SOAlphaEntry 0 0 0",
                     "SOAlphaEntry 0 0 0", "SOAlphaEntry 0 0 0", "SOAlphaEnd",
                     Header(8, 0, 0, kTransparencyPalette), State(1, -1, 4)}})});
  // Over 256 bytes is reported and still handled; over the scratch area it
  // is read only that far and the walk still reaches the next chunk.
  for (size_t length : {size_t(300), size_t(5000)}) {
    Bytes trns(length, 0);
    trns[0] = 0x80;
    trns[1] = 0xFF;
    v.push_back(
        {"TrnsOf" + std::to_string(length) + "Bytes", Palette(8),
         [trns](PngBuilder& b) { b.PLTE(Rgb(2)).tRNS(trns).gAMA(45455); },
         Cat({PaletteLines(Rgb(2)),
              {"SOReportError 9", "SOAlphaBegin", "SOAlphaEntry 127 127 127", "SOAlphaEntry 0 0 0",
               "SOAlphaEnd", Header(8, 0, 0, kTransparencyPalette), State(1, 4, 2)}})});
  }
  v.push_back({"TrnsWithAlphaChannelIsSkipped",
               kRgba8,
               [](PngBuilder& b) {
                 b.tRNS({1, 2, 3, 4, 5, 6});
               },
               {Header(24, 0, 0, kTransparencyRgbaPlane), kNoGamma}});

  // gAMA: the file gamma in tenths, halves up, selects table tenths - 1.
  const std::pair<uint32_t, int> gammas[] = {{45455, 4},   {100000, 9},      {120000, 11},
                                             {4999, -1},   {5000, 0},        {404999, 39},
                                             {405000, -1}, {0xFFFFFFFFu, -1}};
  for (const auto& [value, table] : gammas) {
    v.push_back({"Gama" + std::to_string(value),
                 kGrey8,
                 [gamma = value](PngBuilder& b) { b.gAMA(gamma); },
                 {kPlainHeader, State(0, table, 0)}});
  }
  v.push_back({"LaterGamaReplacesEarlier",
               kGrey8,
               [](PngBuilder& b) { b.gAMA(45455).gAMA(100000); },
               {kPlainHeader, State(0, 9, 0)}});
  v.push_back({"InvalidLaterGamaSwitchesOff",
               kGrey8,
               [](PngBuilder& b) { b.gAMA(45455).gAMA(1); },
               {kPlainHeader, State(0, -1, 0)}});
  // An empty gAMA chunk: the handler reads the CRC as the value, and the
  // walk still lands on the next header.
  v.push_back({"EmptyGamaReadsItsCrc",
               kGrey8,
               [](PngBuilder& b) { b.ChunkWithCrc("gAMA", {}, 45455).pHYs(2835, 2835, 1); },
               {Header(8, 72, 72), State(0, 4, 0)}});

  // pHYs: per metre to per inch.
  const std::pair<uint32_t, uint32_t> resolutions[] = {{2835, 72},   {3780, 96},  {11811, 300},
                                                       {23622, 600}, {7874, 199}, {0xFFFFFFFFu, 0}};
  for (const auto& [perMetre, perInch] : resolutions) {
    v.push_back({"Phys" + std::to_string(perMetre),
                 kGrey8,
                 [x = perMetre](PngBuilder& b) { b.pHYs(x, 2835, 1); },
                 {Header(8, perInch, 72), kNoGamma}});
  }
  v.push_back({"PhysUnitZeroKeepsRatio",
               kGrey8,
               [](PngBuilder& b) { b.pHYs(3, 0xFFFFFFFFu, 0); },
               {Header(8, 3, 0), kNoGamma}});
  v.push_back({"PhysOtherUnitCountsAsMetre",
               kGrey8,
               [](PngBuilder& b) { b.pHYs(3780, 3780, 7); },
               {Header(8, 96, 96), kNoGamma}});

  // Types without a handler, whatever their letters' case.
  v.push_back({"UnknownAndLowerCaseTypesSkipped",
               Palette(8),
               [](PngBuilder& b) {
                 b.Chunk("bKGD", {0}).Chunk("cHRM", Bytes(32, 1)).Chunk("abcd", {1, 2});
                 b.Chunk("plte", Rgb(2)).Chunk("gama", Be32(45455)).Chunk("idat", {1});
               },
               {kPlainHeader, State(0, -1, 0)}});

  // Text chunks go to the text handlers and the walk goes on after them.
  v.push_back(
      {"TextChunkDispatched",
       kGrey8,
       [](PngBuilder& b) { b.tEXt("Title", "Hi").iTXt("Note", "", "", "ok").gAMA(45455); },
       {"SOTagBegin 0xA0010004 503 [503]", "SOTagBegin 0x201C0000 503 [503]",
        "SOPutChars 5 0x80101 'Title'", "SOTagEnd 0x201C0000 0xFFFFFFFF",
        "SOPutChars 2 0x80101 'Hi'", "SOTagEnd 0xA0010004 503", "SOTagBegin 0xA0010004 504 [504]",
        "SOTagBegin 0x201C0000 504 [504]", "SOPutChars 4 0x80101 'Note'",
        "SOTagEnd 0x201C0000 0xFFFFFFFF", "SOPutChars 2 0xB000B 'ok'", "SOTagEnd 0xA0010004 504",
        kPlainHeader, State(0, 4, 0)}});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, ChunkWalk, ::testing::ValuesIn(WalkCases()), [](const auto& param) {
  return param.param.name;
});

// The skip past a chunk fails: reported, and the walk ends there.
TEST(ChunkWalkFailures, FailedSkipEndsTheWalk) {
  const Bytes file = PngBuilder().IHDR(kGrey8).gAMA(45455).pHYs(2835, 2835, 1).IEND().bytes();
  testpng::FaultStream fs(file);
  fs.seekStatus = -2;
  fs.seekFailFrom = 33 + 12 + 4 - 1;  // any target at or past the gAMA CRC
  Doc doc(file, 0, fs.stream());
  EXPECT_EQ(doc.OpenAndSection(), 0u);
  EXPECT_SAME_CALLS(doc.Walk(), (Lines{"SOReportError 9", kPlainHeader, State(0, 4, 0, false)}));
}

// ---------------------------------------------------------------------------
// Section order, image properties and the host option.

Lines ImageProperty(uint32_t tag, uint32_t id, uint32_t value) {
  // Each property is a tag holding a nested name part, a field description and the value. The tag
  // number identifies this occurrence, while the id identifies the property and recurs in the name
  // and the field.
  Lines out = {"SOTagBegin 0xA0010004 " + DescribeNumber(tag) + " [" + DescribeNumber(id) + "]",
               "SOTagBegin 0xA0100000 " + DescribeNumber(id)};
  // The name part has thirteen placeholder codes whichever property it is.
  for (int i = 0; i < 13; ++i)
    out.push_back("SOPutCode 257");
  out.push_back("SOTagEnd 0xA0100000 " + DescribeNumber(id));
  out.push_back("SOTagField 2 0 " + DescribeNumber(id));
  out.push_back("SOTagValue 1 0 [" + DescribeNumber(value) + "]");
  out.push_back("SOTagEnd 0xA0010004 " + DescribeNumber(tag));
  return out;
}

TEST(Section, AnnouncesTheSectionAndImagePropertiesFirst) {
  Doc doc(PngBuilder().IHDR({640, 480, 8, 2}).IDAT({0}).IEND().bytes());
  EXPECT_EQ(doc.OpenAndSection(), 0u);
  const Lines expected = Cat({{"SOSetSectionParam 32768"},
                              ImageProperty(500, 235, 640),
                              ImageProperty(501, 236, 480),
                              ImageProperty(502, 237, 24),
                              {"SOSetSectionKind 4 0 0", Header(24, 0, 0)}});
  EXPECT_SAME_CALLS(doc.Calls(), expected);
  EXPECT_EQ(doc.p->save.nextTagId, 503u);
}

// With the header-only option the end signal is the last call, after the
// buffers exist; the option is consulted once per instance, and again only
// after the host restores a state saved before it was read.
TEST(Section, HeaderOnlyOptionReadOncePerInstance) {
  const Bytes file = PngBuilder().IHDR({3, 2, 8, 0}).IDAT({0, 1, 2, 3, 0, 4, 5, 6}).IEND().bytes();
  Doc doc(file, 1);
  EXPECT_EQ(doc.Open(), 0u);
  PngSaveState fresh{};
  VwGetData(&fresh, doc.p);
  EXPECT_EQ(doc.Section(), 0u);
  EXPECT_EQ(doc.options().calls, 1);
  EXPECT_EQ(doc.Calls().back(), "SOSignalBreak 2 0 -> 1");
  EXPECT_NE(doc.p->rows.rowHandle, 0u);

  doc.stream()->seek(doc.stream(), 0, 33);
  doc.events().clear();
  EXPECT_EQ(doc.Section(), 0u);
  EXPECT_EQ(doc.options().calls, 1);
  EXPECT_EQ(doc.Calls().back(), "SOSignalBreak 2 0 -> 1");
  EXPECT_EQ(doc.Calls()[1], "SOTagBegin 0xA0010004 503 [235]");

  VwSetData(&fresh, doc.p);
  doc.stream()->seek(doc.stream(), 0, 33);
  EXPECT_EQ(doc.Section(), 0u);
  EXPECT_EQ(doc.options().calls, 2);
}

TEST(Section, WithoutOptionSetNoLookupAndNoEndSignal) {
  refhost::Module module = refhost::LinkedModule(&VwGetRtns, &SODummy);
  refhost::DocumentOptions options;
  // The host passes no option set at all, which must act like an option that is off: the rows are
  // read as usual.
  options.withOptionSet = false;
  const refhost::DocumentResult r = refhost::RunDocument(
      module, PngBuilder().IHDR({2, 1, 8, 0}).IDAT({0, 7, 9}).IEND().bytes(), options);
  EXPECT_EQ(r.sectionStatus, 0u);
  EXPECT_EQ(r.options.calls, 0);
  // ASSERT, because the next line indexes the first row.
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0], (Bytes{7, 9}));
}

// A second section call replaces the image stream and buffers of the first:
// nothing stays open or allocated twice, and rows read afterwards are right.
TEST(Section, SecondCallReleasesWhatTheFirstSetUp) {
  const std::vector<Bytes> rows = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {11, 12, 13, 14, 15}};
  for (uint8_t interlace : {uint8_t(0), uint8_t(1)}) {
    SCOPED_TRACE(interlace);
    Ihdr h{5, 3, 8, 0};
    h.interlace = interlace;
    const Bytes raw = interlace ? testpng::Adam7Raw(rows, 5, 8, 0) : testpng::RawRows(rows);
    Doc doc(PngBuilder().IHDR(h).IDAT(raw, 4).IEND().bytes());
    EXPECT_EQ(doc.OpenAndSection(), 0u);
    const uint64_t handles = refhost::Memory().liveHandles;
    const uint64_t streams = refhost::LiveStreamCount();
    doc.stream()->seek(doc.stream(), 0, 33);
    EXPECT_EQ(doc.Section(), 0u);
    EXPECT_EQ(refhost::Memory().liveHandles, handles);
    EXPECT_EQ(refhost::LiveStreamCount(), streams);
    doc.ReadAll();
    EXPECT_SAME_ROWS(doc.Rows(), rows);
  }
}

// The host refuses the decompressing stream: reported after the header, the
// geometry is still set up, and reading reports the missing data without
// touching a stream.
TEST(Section, RefusedImageStreamIsReportedAndNeverUsed) {
  refhost::Settings().allowInflate = false;
  {
    Doc doc(PngBuilder().IHDR({2, 2, 8, 0}).IDAT({0, 1, 2, 0, 3, 4}).IEND().bytes());
    EXPECT_EQ(doc.OpenAndSection(), 0u);
    EXPECT_SAME_CALLS(doc.Walk(),
                      (Lines{kPlainHeader, "SOReportError 9",
                             "state clamp=0 gamma=-1 palette=0 idat=found stream=none"}));
    EXPECT_NE(doc.p->rows.rowHandle, 0u);
    EXPECT_EQ(doc.p->rows.rowBytes, 2u);
    VwStreamRead(doc.stream(), doc.p);
    EXPECT_EQ(doc.Count(kSoPutRow), 0u);
    EXPECT_EQ(doc.Count(kSoReportError), 2u);
  }
  refhost::Settings().allowInflate = true;
}

// No image data: the header is reported, nothing is opened, and reading
// ends at once.
TEST(Section, WithoutImageDataReadingEndsAtOnce) {
  refhost::Module module = refhost::LinkedModule(&VwGetRtns, &SODummy);
  const refhost::DocumentResult r =
      refhost::RunDocument(module, PngBuilder().IHDR({2, 2, 8, 0}).IEND().bytes());
  EXPECT_EQ(r.sectionStatus, 0u);
  EXPECT_TRUE(r.haveHeader);
  EXPECT_TRUE(r.ended);
  EXPECT_TRUE(r.rows.empty());
  // Missing image data is no error: the run ends normally, with a header and without rows.
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.liveStreams, 0u);
  EXPECT_EQ(r.memory.liveHandles, 0u);
}

// ---------------------------------------------------------------------------
// Row geometry.

struct GeometryCase {
  std::string name;
  Ihdr ihdr;
  // Bytes of one full row of file data without its filter byte, as in 5 pixels of 2 bits, which
  // take 2 bytes.
  uint32_t rowBytes;
  std::vector<uint32_t> passRowBytes;  // all seven for interlaced images
  std::vector<uint32_t> passOffset;
  // 0 leaves the allocation unchecked, as for the interlaced cases.
  uint64_t bufferBytes;  // plain images: bytes of the two row buffers
};

void PrintTo(const GeometryCase& c, std::ostream* os) {
  *os << c.name;
}

class Geometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, RowsAndPassesAreWhereTheDataHasThem) {
  const GeometryCase& c = GetParam();
  Doc doc(PngBuilder().IHDR(c.ihdr).IDAT({0}).IEND().bytes());
  EXPECT_EQ(doc.Open(), 0u);
  const uint64_t before = refhost::Memory().liveBytes;
  EXPECT_EQ(doc.Section(), 0u);
  const PngProc* p = doc.p;
  EXPECT_EQ(p->rows.rowBytes, c.rowBytes);
  EXPECT_EQ(
      std::vector<uint32_t>(p->rows.passRowBytes, p->rows.passRowBytes + c.passRowBytes.size()),
      c.passRowBytes);
  EXPECT_EQ(std::vector<uint32_t>(p->rows.passOffset, p->rows.passOffset + c.passOffset.size()),
            c.passOffset);
  EXPECT_EQ(p->save.nextRow, 0u);
  if (c.bufferBytes != 0) {
    EXPECT_EQ(refhost::Memory().liveBytes - before, c.bufferBytes);
  }
}

Ihdr Interlaced(uint32_t w, uint32_t h, uint8_t depth, uint8_t colorType) {
  Ihdr i{w, h, depth, colorType};
  i.interlace = 1;
  return i;
}

// Offsets count a filter byte for each row. At 10x10 the first pass has 2 rows of 2 + 1 bytes, so
// the second starts at 6, and its 2 rows of 1 + 1 bytes put the third at 10. A pass without pixels
// takes no space and has row size 0, even if only its height is 0, as in the fifth pass at 3x2.
// Plain buffers hold the row and a filter byte, but the 2-bit row gets 5 bytes, not 3.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    Geometry,
    ::testing::Values(GeometryCase{"Interlaced10x10Grey8",
                                   Interlaced(10, 10, 8, 0),
                                   10,
                                   {2, 1, 3, 2, 5, 5, 10},
                                   {0, 6, 10, 14, 23, 35, 65},
                                   0},
                      GeometryCase{"Interlaced1x1Grey8",
                                   Interlaced(1, 1, 8, 0),
                                   1,
                                   {1, 0, 0, 0, 0, 0, 0},
                                   {0, 2, 2, 2, 2, 2, 2},
                                   0},
                      GeometryCase{"Interlaced1x1Grey1",
                                   Interlaced(1, 1, 1, 0),
                                   1,
                                   {1, 0, 0, 0, 0, 0, 0},
                                   {0, 2, 2, 2, 2, 2, 2},
                                   0},
                      GeometryCase{"Interlaced3x2Rgb8",
                                   Interlaced(3, 2, 8, 2),
                                   9,
                                   {3, 0, 0, 3, 0, 3, 9},
                                   {0, 4, 4, 4, 8, 8, 12},
                                   0},
                      GeometryCase{"Plain5PixelGrey1", {5, 1, 1, 0}, 1, {1}, {0}, 2 * 2},
                      GeometryCase{"Plain5PixelGrey2", {5, 1, 2, 0}, 2, {2}, {0}, 2 * 5},
                      GeometryCase{"Plain3PixelRgba16", {3, 1, 16, 6}, 24, {24}, {0}, 2 * 25}),
    [](const auto& param) { return param.param.name; });

TEST(GeometryStride, FilterStrideIsBytesPerCompletePixel) {
  struct Format {
    uint8_t depth, colorType;
    uint32_t stride;
  };
  const Format formats[] = {{1, 0, 1}, {2, 0, 1},  {4, 0, 1},  {8, 0, 1}, {16, 0, 2},
                            {8, 2, 3}, {16, 2, 6}, {1, 3, 1},  {2, 3, 1}, {4, 3, 1},
                            {8, 3, 1}, {8, 4, 2},  {16, 4, 4}, {8, 6, 4}, {16, 6, 8}};
  for (const Format& f : formats) {
    SCOPED_TRACE(testing::Message() << int(f.depth) << "-bit type " << int(f.colorType));
    Doc doc(PngBuilder().IHDR({3, 1, f.depth, f.colorType}).IDAT({0}).IEND().bytes());
    EXPECT_EQ(doc.OpenAndSection(), 0u);
    EXPECT_EQ(doc.p->rows.filterStride, f.stride);
  }
}

// Sizes the 32-bit fields cannot hold end the section with 9 after the
// header, before any buffer is sized from them; the header-only end signal
// is not given then.
TEST(GeometryLimits, UnaddressableImagesAreRejected) {
  struct Limit {
    const char* name;
    Ihdr ihdr;
    bool reported;  // SOReportError(9) besides the status
  };
  const Limit limits[] = {
      {"WidthTopBit", {0x80000000u, 1, 8, 0}, false},
      {"WidthAllOnes", {0xFFFFFFFFu, 1, 1, 0}, false},
      {"RowOver32Bits", {0x7FFFFFFFu, 1, 16, 6}, true},
      {"PlainOffsetsOver32Bits", {1000000, 5000, 8, 0}, true},
      {"PassOffsetsOver32Bits", Interlaced(1000000, 5000, 8, 0), true},
  };
  for (const Limit& l : limits) {
    SCOPED_TRACE(l.name);
    Doc doc(PngBuilder().IHDR(l.ihdr).IDAT({0}).IEND().bytes(), 1);
    EXPECT_EQ(doc.Open(), 0u);
    EXPECT_EQ(doc.Section(), kVwBadFile);
    const Lines walk = doc.Walk();
    ASSERT_GE(walk.size(), 2u);
    EXPECT_EQ(walk[0].rfind("SOImageHeader", 0), 0u);
    EXPECT_EQ(doc.Count(kSoReportError), l.reported ? 1u : 0u);
    EXPECT_EQ(doc.Count(kSoSignalBreak), 0u);
    EXPECT_EQ(doc.p->rows.rowHandle, 0u);
    EXPECT_EQ(doc.p->rowBuffers.passRowHandle[0], 0u);
  }
}

// ---------------------------------------------------------------------------
// Gamma tables.

TEST(GammaTables, TellingRowsOfTheSixteenEntryTables) {
  using Row = std::vector<int>;
  // The values fit 15 * (v / 15) ^ (12 / (table + 1)), rounded: table 4 at 8 is 15 * (8 / 15) ^
  // 2.4 = 3.3, giving 3. Tables 10 to 12 look the same here because 16 steps are too coarse to
  // tell them apart.
  const std::pair<int, Row> rows[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 7, 15}},
      {4, {0, 0, 0, 0, 1, 1, 2, 2, 3, 4, 6, 7, 9, 11, 13, 15}},
      {9, {0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15}},
      {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {11, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {19, {0, 3, 4, 6, 7, 8, 9, 9, 10, 11, 12, 12, 13, 14, 14, 15}},
      {39, {0, 7, 8, 9, 10, 11, 11, 12, 12, 13, 13, 14, 14, 14, 15, 15}},
  };
  for (const auto& [table, expected] : rows) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Row(VwPngInit + 16 * table, VwPngInit + 16 * table + 16), expected);
  }
}

TEST(GammaTables, WideTablesAndTheShapeOfEveryTable) {
  // The wide tables follow the forty small ones, and 40 * 16 is 640.
  const uint8_t* wide = VwPngInit + 640;
  const auto at = [wide](int table, int v) { return int(wide[256 * table + v]); };
  EXPECT_EQ(at(0, 192), 8);
  EXPECT_EQ(at(0, 255), 255);
  // By the same formula with 255 for 15, table 4 at 128 is 255 * (128 / 255) ^ 2.4 = 48.8, giving
  // 49.
  EXPECT_EQ((std::vector<int>{at(4, 64), at(4, 128), at(4, 192)}), (std::vector<int>{9, 49, 129}));
  EXPECT_EQ((std::vector<int>{at(39, 1), at(39, 16), at(39, 64)}),
            (std::vector<int>{48, 111, 168}));
  for (int table = 0; table < 40; ++table) {
    SCOPED_TRACE(table);
    bool identity = true;
    for (int v = 0; v < 256; ++v) {
      identity = identity && at(table, v) == v;
      if (v > 0) {
        EXPECT_GE(at(table, v), at(table, v - 1));
      }
    }
    // With exponent 12 / 12 table 11 changes nothing. Unlike their 16-entry forms, its neighbours
    // must differ from it here.
    EXPECT_EQ(identity, table == 11);
    EXPECT_EQ(at(table, 0), 0);
    EXPECT_EQ(at(table, 255), 255);
    // Black and white stay fixed in the small tables as well.
    EXPECT_EQ(VwPngInit[16 * table], 0);
    EXPECT_EQ(VwPngInit[16 * table + 15], 15);
  }
}

// ---------------------------------------------------------------------------
// Refused allocations.

// Every allocation of the section call refused in turn, then a read as a
// host that ignores the status would do it: never a crash, a write through a
// 0 handle or a leak, and the status says what happened.
TEST(SectionMemory, EachRefusedAllocationEndsCleanly) {
  const std::vector<Bytes> rows = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  for (uint8_t interlace : {uint8_t(0), uint8_t(1)}) {
    Ihdr h{3, 3, 2, 0};
    h.interlace = interlace;
    const Bytes raw = interlace ? testpng::Adam7Raw(rows, 3, 2, 0) : testpng::RawRows(rows);
    const Bytes file = PngBuilder().IHDR(h).zTXt("Comment", "zipped").IDAT(raw, 3).IEND().bytes();
    bool reachedEnd = false;
    for (uint64_t n = 1; n < 64 && !reachedEnd; ++n) {
      SCOPED_TRACE(testing::Message() << "interlace " << int(interlace) << ", allocation " << n);
      Doc doc(file);
      EXPECT_EQ(doc.Open(), 0u);
      const uint64_t failedBefore = refhost::Memory().failedAllocations;
      refhost::FailAllocationAt(n);
      const uint32_t status = doc.Section();
      refhost::FailAllocationAt(0);
      reachedEnd = refhost::Memory().failedAllocations == failedBefore;
      EXPECT_EQ(status, reachedEnd ? uint32_t{kVwOk} : uint32_t{kVwNoMemory});
      if (!reachedEnd) {
        EXPECT_EQ(doc.p->rows.rowHandle, 0u);
      }
      VwStreamRead(doc.stream(), doc.p);
    }
    EXPECT_TRUE(reachedEnd);
  }
}

TEST(SectionMemory, RowBufferTheHostCannotGiveEndsWith13) {
  Doc doc(PngBuilder().IHDR({0x40000000u, 1, 8, 0}).IDAT({0}).IEND().bytes());
  EXPECT_EQ(doc.OpenAndSection(), kVwNoMemory);
  EXPECT_EQ(doc.p->rows.rowHandle, 0u);
  EXPECT_EQ(doc.p->rowBuffers.prevRowHandle, 0u);
}

// ---------------------------------------------------------------------------
// Text primitives.

class TextPrimitives : public ::testing::Test {
 protected:
  // Run lengths of the SOPutChars calls, and all their units in order.
  std::vector<int64_t> Runs() {
    std::vector<int64_t> runs;
    for (const refhost::Event& e : doc_.events()) {
      EXPECT_EQ(e.id, static_cast<uint32_t>(kSoPutChars));
      runs.push_back(e.args[0]);
    }
    return runs;
  }
  std::vector<uint16_t> Units() {
    std::vector<uint16_t> units;
    for (const refhost::Event& e : doc_.events())
      units.insert(units.end(), e.units.begin(), e.units.end());
    return units;
  }

  testpng::RecordedProc doc_;
};

// The values run from 1 to 251 and then repeat, so there is no NUL unless a test plants one. As
// 251 does not divide 256, a run taken from the wrong 256-byte block shows different values.
Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>(i % 251 + 1);
  return b;
}

TEST_F(TextPrimitives, ChunkTextRunsAndNulHandling) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint16_t stopAtNul;
    uint32_t consumed;
    std::vector<int64_t> runs;
  };
  const Case cases[] = {
      {"Empty", {}, 0, 0, {}},
      {"Exactly256", Counting(256), 0, 256, {256}},
      {"257", Counting(257), 0, 257, {256, 1}},
      {"600", Counting(600), 0, 600, {256, 256, 88}},
      {"NulFirst", {0, 'a'}, 1, 0, {}},
      {"TitleThenNul", {'T', 'i', 't', 'l', 'e', 0, 'x', 'y'}, 1, 5, {5}},
      {"NulPassedWhenNotStopping", {'a', 0, 'b'}, 0, 3, {3}},
      {"NulAt256",
       [] {
         Bytes b = Counting(300);
         b[256] = 0;
         return b;
       }(),
       1,
       256,
       {256}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    doc_.events().clear();
    const uint32_t consumed = PutChunkText(
        doc_.p, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), CharsetLatin1, c.stopAtNul);
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_EQ(Runs(), c.runs);
    EXPECT_EQ(Units(), std::vector<uint16_t>(c.bytes.begin(), c.bytes.begin() + c.consumed));
  }
  doc_.events().clear();
  EXPECT_EQ(PutChunkText(doc_.p, nullptr, 5, CharsetLatin1, 0), 0u);
  EXPECT_TRUE(doc_.events().empty());
}

// Units are the bytes zero-extended, whatever the character set says.
TEST_F(TextPrimitives, BytesBecomeUnitsUnchanged) {
  const Bytes bytes = {0xE9, 0xC3, 0xA9};
  for (uint32_t charset :
       {static_cast<uint32_t>(CharsetLatin1), static_cast<uint32_t>(CharsetUtf8)}) {
    doc_.events().clear();
    PutChunkText(doc_.p, bytes.data(), 3, charset, 0);
    ASSERT_EQ(doc_.events().size(), 1u);
    EXPECT_EQ(doc_.events()[0].args[1], charset);
    EXPECT_EQ(Units(), (std::vector<uint16_t>{0x00E9, 0x00C3, 0x00A9}));
  }
}

TEST_F(TextPrimitives, StreamTextCarriesRunsAcrossReads) {
  struct Case {
    const char* name;
    std::vector<uint32_t> deliveries;  // bytes per read; the stream then ends
    std::vector<int64_t> runs;
    int32_t failAfter = 0;  // nonzero: the read after the deliveries fails
  };
  const Case cases[] = {
      {"256_256_88", {256, 256, 88}, {256, 256, 88}},
      {"100_200", {100, 200}, {256, 44}},
      {"NothingAtFirst", {}, {}},
      {"EmptyReadEnds", {10, 0, 5}, {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t total = 0;
    for (uint32_t d : c.deliveries)
      total += d;
    testpng::FaultStream s(Counting(total + 5));
    uint32_t at = 0;
    for (uint32_t d : c.deliveries) {
      s.faults.push_back({at, 0, d});
      at += d;
    }
    s.faults.push_back({at, 0, 0});  // success with nothing: the end
    doc_.events().clear();
    PutStreamText(doc_.p, s.stream(), CharsetUtf8);
    EXPECT_EQ(Runs(), c.runs);
    size_t runTotal = 0;
    for (int64_t r : c.runs)
      runTotal += static_cast<size_t>(r);
    EXPECT_EQ(Units(), std::vector<uint16_t>(s.bytes.begin(), s.bytes.begin() + long(runTotal)));
  }
  doc_.events().clear();
  PutStreamText(doc_.p, nullptr, CharsetUtf8);
  EXPECT_TRUE(doc_.events().empty());
}

// A read that fails still hands over what it delivered; the limited form
// stops at its byte limit whatever the stream would still deliver.
TEST_F(TextPrimitives, StreamTextStopsAtFailureAndLimit) {
  struct FailingRead {
    HostStream ops{};
    static int32_t Read(HostStream*, void* buffer, uint32_t count, uint32_t* got) {
      memset(buffer, 'z', count < 3 ? count : 3);
      *got = count < 3 ? count : 3;
      return -2;
    }
  } failing;
  failing.ops.read = &FailingRead::Read;
  PutStreamText(doc_.p, &failing.ops, CharsetLatin1);
  EXPECT_EQ(Units(), (std::vector<uint16_t>{'z', 'z', 'z'}));

  doc_.events().clear();
  testpng::FaultStream s(Counting(1000));
  PutStreamTextLimited(doc_.p, s.stream(), CharsetLatin1, 300);
  EXPECT_EQ(Runs(), (std::vector<int64_t>{256, 44}));
}

}  // namespace
