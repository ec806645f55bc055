// tEXt, zTXt and iTXt chunks as text properties: the calls a host sees, the
// cut at the block boundary, compressed text and its limits, the handler's
// place in the file when the stream fails, and the PngSuite text images.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "meta/properties.h"
#include "png/chunk.h"
#include "record/png_proc.h"
#include "refhost/refhost.h"
#include "support/png_builder.h"
#include "support/text_transcript.h"

namespace {

using testpng::Bytes;
using testpng::ExpectDocumentFine;
using testpng::ItxtData;
using testpng::kFirstChunkDataPos;
using testpng::RunLinkedDocument;
using testpng::TextCalls;
using testpng::TextDocument;
using testpng::TextProperties;
using testpng::TextProperty;
using testpng::WalkEvents;
using Lines = std::vector<std::string>;

// Takes the string's full length, so embedded NULs survive if the string was built with an
// explicit length.
Bytes B(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Adding '\0' to a std::string appends a real NUL byte, so the data is keyword, NUL, method byte,
// then the compressed bytes.
Bytes Ztxt(const std::string& keyword, uint8_t method, const Bytes& compressed) {
  return Cat(B(keyword + '\0' + char(method)), compressed);
}

using Chunk = testpng::TextDocChunk;

// Property tag t enclosing the given calls (tags as TextCalls writes them).
Lines Prop(uint32_t tag, const Lines& inside) {
  // For tag 503 this holds 1F7, and the first line becomes "begin A0010004 1F7 [1F7]". The name
  // tag is opened here but not closed: the caller's lines must include kNameEnd after the keyword.
  char t[16];
  std::snprintf(t, sizeof t, "%X", tag);
  Lines out = {std::string("begin A0010004 ") + t + " [" + t + "]",
               std::string("begin 201C0000 ") + t + " [" + t + "]"};
  out.insert(out.end(), inside.begin(), inside.end());
  out.push_back(std::string("end A0010004 ") + t);
  return out;
}

// Lets expected lists for several chunks be written as Prop(503, ...) + Prop(504, ...), in the
// order of the chunks.
Lines operator+(Lines a, const Lines& b) {
  return testpng::Concat(std::move(a), b);
}

// One constant serves every property, because the end of a name carries FFFFFFFF whatever the
// property's tag is.
const std::string kNameEnd = "end 201C0000 FFFFFFFF";
// The charset expected for keywords, for tEXt and zTXt text, and for the language tag of an iTXt
// chunk.
std::string L1(const std::string& text) {
  return "chars 80101 " + text;
}
// The charset expected for an iTXt chunk's translated keyword and text. Its bytes arrive one per
// unit, not decoded: the two UTF-8 bytes C3 9F are written as \xC3\x9F.
std::string U8(const std::string& text) {
  return "chars B000B " + text;
}

// One row of the table below. The name also becomes the test's suffix, so it must be unique and
// made of letters, digits or underscores.
struct CallsCase {
  const char* name;
  std::vector<Chunk> chunks;
  Lines expected;  // TextCalls of the chunk walk
};
// Without this GoogleTest would print the case as raw bytes.
void PrintTo(const CallsCase& c, std::ostream* os) {
  *os << c.name;
}

class TextChunkCalls : public testing::TestWithParam<CallsCase> {};

TEST_P(TextChunkCalls, AsHostSeesThem) {
  const CallsCase& c = GetParam();
  const refhost::DocumentResult r = RunLinkedDocument(TextDocument(c.chunks));
  ExpectDocumentFine(r);
  EXPECT_SAME_CALLS(TextCalls(WalkEvents(r.events)), c.expected);
}

// The length 11 is 5 + 1 + 5; without it the string would end at the NUL and lose Hello.
const Bytes kTitleHello = B(std::string("Title\0Hello", 11));

// The cases fall into three outcomes. A chunk too short to hold its fields, such as a zTXt of two
// bytes, makes no calls at all. A chunk with an unknown compression method or a broken datastream
// still opens its property and passes the keyword, but has no value; for iTXt the language tag is
// then missing as well. The others pass every field that is not empty, each as its own run of
// characters.
INSTANTIATE_TEST_SUITE_P(
    Chunks,
    TextChunkCalls,
    testing::Values(
        CallsCase{"tEXtTitleHello",
                  {{"tEXt", kTitleHello}},
                  Prop(503, {L1("Title"), kNameEnd, L1("Hello")})},
        CallsCase{"zTXtTitleHello",
                  {{"zTXt", Ztxt("Title", 0, testpng::Zlib(B("Hello")))}},
                  Prop(503, {L1("Title"), kNameEnd, L1("Hello")})},
        CallsCase{"iTXtWithLanguageAndTranslated",
                  {{"iTXt", ItxtData("Title", 0, 0, "en", "Titel", B("Hello"))}},
                  Prop(503, {L1("Title"), kNameEnd, L1("en"), U8("Titel"), U8("Hello")})},
        CallsCase{"iTXtCompressed",
                  {{"iTXt", ItxtData("K",
                                     1,
                                     0,
                                     "de",
                                     "Gru\xC3\x9F",
                                     testpng::Zlib(B("Gr\xC3\xBC\xC3\x9F"
                                                     "e")))}},
                  Prop(503,
                       {L1("K"), kNameEnd, L1("de"), U8("Gru\\xC3\\x9F"),
                        U8("Gr\\xC3\\xBC\\xC3\\x9Fe")})},
        CallsCase{"iTXtEmptyLanguageAndTranslated",
                  {{"iTXt", ItxtData("K", 0, 0, "", "", B("text"))}},
                  Prop(503, {L1("K"), kNameEnd, U8("text")})},
        // Flag 2 is not "compressed"; with the flag 0 the method is ignored.
        CallsCase{"iTXtFlag2",
                  {{"iTXt", ItxtData("K", 2, 0, "", "", B("x\x9C"))}},
                  Prop(503, {L1("K"), kNameEnd, U8("x\\x9C")})},
        CallsCase{"iTXtFlag0AnyMethod",
                  {{"iTXt", ItxtData("K", 0, 7, "", "", B("v"))}},
                  Prop(503, {L1("K"), kNameEnd, U8("v")})},
        CallsCase{"iTXtCompressedUnknownMethod",
                  {{"iTXt", ItxtData("K", 1, 1, "en", "", testpng::Zlib(B("v")))}},
                  Prop(503, {L1("K"), kNameEnd})},
        CallsCase{"zTXtUnknownMethod",
                  {{"zTXt", Ztxt("Title", 1, testpng::Zlib(B("Hello")))}},
                  Prop(503, {L1("Title"), kNameEnd})},
        CallsCase{"tEXtOneByte", {{"tEXt", B("A")}}, {}},
        CallsCase{"tEXtTwoBytes",
                  {{"tEXt", B(std::string("A\0", 2))}},
                  Prop(503, {L1("A"), kNameEnd})},
        CallsCase{"zTXtTwoBytes", {{"zTXt", B(std::string("A\0", 2))}}, {}},
        CallsCase{"iTXtTwoBytes", {{"iTXt", B(std::string("A\0", 2))}}, {}},
        CallsCase{"FirstByteNul",
                  {{"tEXt", B(std::string("\0rest", 5))}},
                  Prop(503, {kNameEnd, L1("rest")})},
        CallsCase{"NoNul", {{"tEXt", B("Title")}}, Prop(503, {L1("Title"), kNameEnd})},
        CallsCase{"NulsInText",
                  {{"tEXt", B(std::string("K\0a\0\0b", 6))}},
                  Prop(503, {L1("K"), kNameEnd, L1("a\\x00\\x00b")})},
        CallsCase{"NulsInUncompressediTXt",
                  {{"iTXt", ItxtData("K", 0, 0, "", "", B(std::string("a\0b", 3)))}},
                  Prop(503, {L1("K"), kNameEnd, U8("a\\x00b")})},
        CallsCase{"ByteValuesAsUnits",
                  {{"tEXt", B(std::string("K\0\xE9\xFF", 4))}},
                  Prop(503, {L1("K"), kNameEnd, L1("\\xE9\\xFF")})},
        // A compressed field of one byte: no window is asked for.
        CallsCase{"zTXtOneByteDatastream",
                  {{"zTXt", Ztxt("K", 0, {0x78})}},
                  Prop(503, {L1("K"), kNameEnd})},
        CallsCase{"zTXtBrokenDatastream",
                  {{"zTXt", Ztxt("K", 0, {0x78, 0x9C, 0xFF, 0xFF, 0xFF})}},
                  Prop(503, {L1("K"), kNameEnd})},
        CallsCase{"zTXtEmptyText",
                  {{"zTXt", Ztxt("K", 0, testpng::Zlib({}))}},
                  Prop(503, {L1("K"), kNameEnd})},
        // Every opened property takes the next id, also one that stopped
        // early; a chunk that fails a guard takes none; other chunks between
        // are skipped.
        CallsCase{"ConsecutiveTagIds",
                  {{"zTXt", Ztxt("A", 1, {1, 2, 3})},
                   {"tEXt", B("x")},
                   {"bKGD", {0, 0}},
                   {"zTXt", Ztxt("B", 0, testpng::Zlib(B("b")))},
                   {"iTXt", ItxtData("C", 0, 0, "", "", B("c"))}},
                  Prop(503, {L1("A"), kNameEnd}) + Prop(504, {L1("B"), kNameEnd, L1("b")}) +
                      Prop(505, {L1("C"), kNameEnd, U8("c")})}),
    [](const testing::TestParamInfo<CallsCase>& i) { return std::string(i.param.name); });

// The counts of the SOPutChars calls of the walk.
std::vector<int64_t> RunLengths(const std::vector<refhost::Event>& walk) {
  // For SOPutChars args[0] is the number of units; the keyword's run is counted along with those
  // of the value.
  std::vector<int64_t> out;
  for (const refhost::Event& e : walk) {
    if (e.id == kSoPutChars)
      out.push_back(e.args[0]);
  }
  return out;
}

// The keyword and its NUL take 6 bytes of the first 4096-byte block, which leaves 4090 for text:
// 15 runs of 256 and one of 250. The other 910 bytes come from the second block as 3 runs of 256
// and one of 142. A run is never filled up across two blocks, while the value put together from
// them must still equal the text.
TEST(TextChunk, RunsAreCutAtTheBlockBoundary) {
  std::string text(5000, ' ');
  // The alphabet's 26 letters do not divide a run of 256 evenly, so a run that is lost, repeated
  // or swapped shows up in the value.
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>('a' + i % 26);
  const refhost::DocumentResult r =
      RunLinkedDocument(TextDocument({{"tEXt", Cat(B(std::string("Title\0", 6)), B(text))}}));
  ExpectDocumentFine(r);
  const std::vector<refhost::Event> walk = WalkEvents(r.events);
  std::vector<int64_t> expected = {5};
  expected.insert(expected.end(), 15, 256);
  expected.push_back(250);
  expected.insert(expected.end(), 3, 256);
  expected.push_back(142);
  EXPECT_EQ(RunLengths(walk), expected);
  EXPECT_EQ(TextProperties(walk), (std::vector<TextProperty>{{503, "Title", text}}));
}

// A compressed field of one byte leaves nothing for a window: none is asked
// for, and no decompressing stream is opened besides the image's.
TEST(TextChunk, OneByteDatastreamOpensNoStream) {
  const refhost::DocumentResult r =
      RunLinkedDocument(TextDocument({{"zTXt", Ztxt("K", 0, {0x78})}}));
  ExpectDocumentFine(r);
  EXPECT_EQ(refhost::Inflation().opened, 1u);
}

TEST(TextChunk, CompressedTextInRunsOf256) {
  const std::string text(1000, 'z');
  const refhost::DocumentResult r =
      RunLinkedDocument(TextDocument({{"zTXt", Ztxt("K", 0, testpng::Zlib(B(text)))}}));
  ExpectDocumentFine(r);
  const std::vector<refhost::Event> walk = WalkEvents(r.events);
  // The keyword is a run of 1, and the 1000 inflated bytes follow as 3 x 256 + 232.
  EXPECT_EQ(RunLengths(walk), (std::vector<int64_t>{1, 256, 256, 256, 232}));
  EXPECT_EQ(TextProperties(walk), (std::vector<TextProperty>{{503, "K", text}}));
}

// A zlib datastream of n zero bytes, compressed block by block.
Bytes ZlibZeros(uint64_t n) {
  // Zeroed fields make deflateInit use zlib's own allocators.
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  const Bytes zeros(1 << 20, 0);
  Bytes out;
  uint8_t buf[1 << 16];
  uint64_t left = n;
  int flush = Z_NO_FLUSH;
  do {
    // New input is given only once the last piece is used up, since resetting next_in earlier
    // would drop bytes. The same block of zeros serves for each piece, so memory use does not grow
    // with n.
    if (z.avail_in == 0 && left > 0) {
      const uint64_t take = std::min<uint64_t>(left, zeros.size());
      z.next_in = const_cast<uint8_t*>(zeros.data());
      z.avail_in = static_cast<uInt>(take);
      left -= take;
    }
    // Becomes Z_FINISH as soon as the last piece has been handed over, even before it is consumed,
    // and stays so because left remains 0. For n = 0 that is the first round.
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_out = buf;
    z.avail_out = sizeof buf;
    // The loop ends when a Z_FINISH call leaves room in buf, which means that nothing more is
    // waiting to be written. A full buffer needs another round.
    deflate(&z, flush);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  } while (!(flush == Z_FINISH && z.avail_out != 0));
  deflateEnd(&z);
  return out;
}

// The datastream inflates to 3 MiB of zeros, but the value must be exactly the first 100000 of
// them. The tEXt chunk behind it shows that the walk goes on after the cut and hands out tag 504.
TEST(TextChunk, InflatedTextStopsAtTheHostLimit) {
  const refhost::SettingsGuard settings;
  refhost::Settings().textInflateLimit = 100000;
  const refhost::DocumentResult r = RunLinkedDocument(TextDocument(
      {{"zTXt", Ztxt("Bomb", 0, ZlibZeros(3u << 20))}, {"tEXt", B(std::string("Next\0n", 6))}}));
  ExpectDocumentFine(r);
  const std::vector<TextProperty> props = TextProperties(WalkEvents(r.events));
  // Must be an ASSERT, because the next lines index both entries.
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0], (TextProperty{503, "Bomb", std::string(100000, '\0')}));
  EXPECT_EQ(props[1], (TextProperty{504, "Next", "n"}));
}

// A refused window and a refused inflate stream must look the same to the host: both compressed
// chunks keep their property, keyword and tag id but have no value. The tEXt chunk needs neither
// stream, so its text still arrives under tag 505.
TEST(TextChunk, StreamsRefusedGiveAnEmptyValue) {
  for (bool refuseWindow : {true, false}) {
    SCOPED_TRACE(refuseWindow ? "window refused" : "inflate refused");
    const refhost::SettingsGuard settings;
    (refuseWindow ? refhost::Settings().allowWindow : refhost::Settings().allowInflate) = false;
    const refhost::DocumentResult r = RunLinkedDocument(
        TextDocument({{"zTXt", Ztxt("K", 0, testpng::Zlib(B("v")))},
                      {"iTXt", ItxtData("I", 1, 0, "", "", testpng::Zlib(B("w")))},
                      {"tEXt", B(std::string("T\0t", 3))}}));
    // Without inflation the image data cannot be read either; only the
    // walk is looked at.
    EXPECT_EQ(r.liveStreams, 0u);
    EXPECT_SAME_CALLS(TextCalls(WalkEvents(r.events)), Prop(503, {L1("K"), kNameEnd}) +
                                                           Prop(504, {L1("I"), kNameEnd}) +
                                                           Prop(505, {L1("T"), kNameEnd, L1("t")}));
  }
}

// A file cut anywhere: every text property that was opened is closed, the
// XMP tags pair up, and no stream is left open.
TEST(TextChunk, FileCutAnywhereStaysBalanced) {
  const std::string packet =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:format=\"image/png\"/>"
      "</rdf:RDF></x:xmpmeta>";
  // One chunk for each path of the handler: plain text, compressed text, an XMP packet found by
  // its keyword, and compressed iTXt with all its fields. Cuts then fall inside every kind of
  // field.
  const Bytes file =
      TextDocument({{"tEXt", kTitleHello},
                    {"zTXt", Ztxt("Z", 0, testpng::Zlib(B(std::string(600, 'z'))))},
                    {"iTXt", ItxtData("XML:com.adobe.xmp", 0, 0, "", "", B(packet))},
                    {"iTXt", ItxtData("I", 1, 0, "en", "i", testpng::Zlib(B("itxt")))}});
  refhost::Module module = refhost::LinkedModule(&VwGetRtns, &SODummy);
  for (uint32_t flags : {0u, uint32_t{kOpenXmpAsObject}, uint32_t{kOpenXmpAsProperties}}) {
    // 33 is the 8-byte signature plus the 25 bytes of IHDR, so even the shortest file has a whole
    // header. The last round uses the uncut file.
    for (size_t n = 33; n <= file.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "flags " << flags << ", cut at " << n);
      refhost::DocumentOptions o;
      o.openFlags = flags;
      const refhost::DocumentResult r = refhost::RunDocument(module, testpng::Truncate(file, n), o);
      const std::vector<refhost::Event> walk = WalkEvents(r.events);
      // The result is not needed: the call itself fails the test when a property is nested wrongly
      // or left open.
      TextProperties(walk);
      int xmpDepth = 0;
      for (const refhost::Event& e : walk) {
        // A begin with this kind adds one and any other call carrying it takes one away. The depth
        // may not drop below 0 on the way and must end at 0.
        if (!e.args.empty() && e.args[0] == TagKindXmpProperties)
          xmpDepth += e.id == kSoTagBegin ? 1 : -1;
        ASSERT_GE(xmpDepth, 0);
      }
      EXPECT_EQ(xmpDepth, 0);
      EXPECT_EQ(r.liveStreams, 0u);
      EXPECT_TRUE(r.memory.violations.empty());
      // Stops at the first bad cut, as the cuts after it would probably repeat the same failure
      // many times.
      if (HasFailure())
        return;
    }
  }
}

// --- The handler on its own, over a stream that fails ------------------------

struct HandlerRun {
  // These are copies, because the rig with its recorder and stream is gone when RunHandler
  // returns.
  Lines calls;
  std::vector<refhost::Event> events;
  uint32_t position = 0;
  uint32_t chunkLength = 0;
  uint32_t nextTagId = 0;
  int reads = 0;
};

// Lives outside the callback because CountUnits is a plain function with no state of its own. It
// is not reset by RunHandler, so a test must set it to 0 first.
uint64_t gUnitsCounted = 0;
// Stands in for the recorder's SOPutChars where storing every unit would take too much memory. It
// is installed through a cast, so the compiler does not check that these parameters match the way
// the handler calls it.
void CountUnits(uint16_t*, uint16_t count, uint32_t, uint64_t, uint64_t) {
  gUnitsCounted += count;
}

// Runs PutTextChunk over the first chunk of a file made of the chunks.
HandlerRun RunHandler(const Chunk& chunk,
                      const std::function<void(testpng::ProbeStream&)>& setUp,
                      bool countUnitsOnly = false) {
  // The four letters are read as a big-endian number, the way a chunk type stands in the file:
  // "tEXt" becomes 0x74455874. A type shorter than four characters would be read past its end.
  testpng::ChunkHandlerRig rig(TextDocument({chunk}),
                               ReadBe32(reinterpret_cast<const uint8_t*>(chunk.type.data())),
                               static_cast<uint32_t>(chunk.data.size()));
  // Done after the rig is built, so that it replaces the routine the recorder put there. The
  // recorded events then hold no characters.
  if (countUnitsOnly)
    VwSetSoRtn(kSoPutChars, reinterpret_cast<SoRtn>(&CountUnits), rig.p);
  // Faults are set after the rig has moved the file to the chunk's data. That seek went straight
  // to the inner stream, so the first operation the handler makes is number 1.
  setUp(rig.file);
  // Taken once the rig's own stream exists, so a difference after the call can only come from
  // streams the handler opened or closed.
  const uint64_t streamsBefore = refhost::LiveStreamCount();
  PutTextChunk(rig.p);
  EXPECT_EQ(refhost::LiveStreamCount(), streamsBefore);
  // The position is asked of the inner stream, so it is right even where the case makes Tell fail.
  return {TextCalls(rig.recorder.events()),
          rig.recorder.events(),
          rig.file.Position(),
          rig.p->chunk.length,
          rig.p->save.nextTagId,
          rig.file.reads};
}

// Whatever fails, the handler must put the stream back at the start of the chunk's data, keep the
// chunk length, and close a property it has opened. If Tell fails there is no position to return
// to, so nothing is read, no property is opened and no tag id is used.
TEST(TextHandler, StreamFailures) {
  const std::string text(6000, 'q');
  // With 4 bytes of keyword and NUL the chunk has 6004 bytes, more than one 4096-byte block, so
  // that there is a second read to fail.
  const Chunk chunk{"tEXt", Cat(B(std::string("Key\0", 4)), B(text))};
  struct Case {
    const char* name;
    std::function<void(testpng::ProbeStream&)> setUp;
    std::vector<TextProperty> expected;
    // Only a prefix of the run lengths is compared; an empty list checks none.
    std::vector<int64_t> firstRuns;  // lengths of the first SOPutChars calls
  };
  const Case cases[] = {
      {"TellFails", [](testpng::ProbeStream& f) { f.failTell = true; }, {}, {}},
      {"FirstReadFails",
       [](testpng::ProbeStream& f) { f.failReadNumber = 1; },
       {{503, "", ""}},
       {}},
      // The first block's text is passed, then the property is closed.
      {"SecondReadFails",
       [](testpng::ProbeStream& f) { f.failReadNumber = 2; },
       {{503, "Key", text.substr(0, kScratchBytes - 4)}},
       {3, 256}},
      // Fields carry on from a short read into the next block.
      {"ShortFirstRead",
       [](testpng::ProbeStream& f) {
         // The first read delivers only "Ke", so the keyword arrives as runs of 2 and 1 before the
         // text starts with a full run of 256. TextProperties joins the two pieces into Key again.
         f.readLimit = 2;
         f.readLimitAt = kFirstChunkDataPos;
       },
       {{503, "Key", text}},
       {2, 1, 256}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HandlerRun run = RunHandler(chunk, c.setUp);
    EXPECT_EQ(run.position, kFirstChunkDataPos);
    EXPECT_EQ(run.chunkLength, chunk.data.size());
    // Each property that was opened uses one id, including one that a failed read left empty.
    EXPECT_EQ(run.nextTagId, 503 + c.expected.size());
    EXPECT_EQ(TextProperties(run.events), c.expected);
    const std::vector<int64_t> runs = RunLengths(run.events);
    // The smaller of the two sizes keeps the range valid when fewer runs were made than expected;
    // the comparison then fails instead of reading past the end.
    EXPECT_EQ(std::vector<int64_t>(runs.begin(),
                                   runs.begin() + long(std::min(runs.size(), c.firstRuns.size()))),
              c.firstRuns);
    if (c.expected.empty()) {
      EXPECT_EQ(run.reads, 0);
      EXPECT_TRUE(run.calls.empty());
    }
  }
}

// Without a limit of the host's own, decompressed text is still cut, at
// kTextStreamCap bytes.
TEST(TextHandler, ModuleCapsInflatedText) {
  const refhost::SettingsGuard settings;
  // The largest value takes the host's limit out of play, so only the module's own cap can stop
  // the text.
  refhost::Settings().textInflateLimit = UINT64_MAX;
  gUnitsCounted = 0;
  // The text is 4096 bytes longer than the cap, so a missing cap would show in the count.
  const HandlerRun run = RunHandler(
      {"zTXt", Ztxt("K", 0, ZlibZeros(uint64_t{kTextStreamCap} + 4096))},
      [](testpng::ProbeStream&) {}, /*countUnitsOnly=*/true);
  EXPECT_EQ(gUnitsCounted, uint64_t{kTextStreamCap} + 1);  // the keyword's unit as well
  EXPECT_EQ(run.position, kFirstChunkDataPos);
  // A capped value still counts as one property, so just one id after 503 is used.
  EXPECT_EQ(run.nextTagId, 504u);
}

// --- PngSuite ---------------------------------------------------------------

// The text chunks before the image data as libpng reads them, in the form
// the module passes them: an iTXt value is language tag, translated keyword
// and text without separators.
std::vector<TextProperty> LibpngTexts(const std::string& path) {
  std::vector<TextProperty> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  // With no error handlers given, libpng prints its message and jumps back to the setjmp below.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // setjmp returns 0 on the first pass. A libpng error in the calls that follow returns here with
  // another value and takes the else branch, so the structures and the file are released on both
  // paths.
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    // Reads up to the first IDAT chunk, so text behind the image data is not listed, just as
    // WalkEvents stops at the image header.
    png_read_info(png, info);
    png_textp texts = nullptr;
    const int n = png_get_text(png, info, &texts, nullptr);
    // Numbering starts at the module's first tag id, so the tags are compared along with the names
    // and values.
    uint32_t tag = 503;
    for (int i = 0; i < n; ++i) {
      std::string value;
      // These two values mark iTXt entries, stored plain or compressed. For tEXt and zTXt the
      // value is the text alone.
      if (texts[i].compression == PNG_ITXT_COMPRESSION_NONE ||
          texts[i].compression == PNG_ITXT_COMPRESSION_zTXt) {
        value = std::string(texts[i].lang ? texts[i].lang : "") +
                (texts[i].lang_key ? texts[i].lang_key : "");
      }
      // libpng keeps the length of an iTXt text in itxt_length and leaves text_length at 0; for
      // the other kinds text_length is set. Passing a length keeps the copy from depending on a
      // NUL.
      value += std::string(texts[i].text,
                           texts[i].text_length ? texts[i].text_length : texts[i].itxt_length);
      out.push_back({tag++, texts[i].key, value});
    }
  } else {
    ADD_FAILURE() << "libpng failed on " << path;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return out;
}

class PngSuiteText : public testing::TestWithParam<const char*> {};

TEST_P(PngSuiteText, PropertiesMatchLibpng) {
  const std::string path = std::string(PNGFILTER_TEST_DATA) + "/pngsuite/" + GetParam() + ".png";
  refhost::Module module = refhost::LinkedModule(&VwGetRtns, &SODummy);
  const refhost::DocumentResult r = refhost::RunDocumentFile(module, path);
  EXPECT_EQ(r.openStatus, 0u);
  EXPECT_TRUE(r.errors.empty());
  // Two empty lists also match, which is the right result for an image without text chunks.
  EXPECT_EQ(TextProperties(WalkEvents(r.events)), LibpngTexts(path));
}

// Each entry is a file name without its extension, to which the test adds the folder and ".png".
INSTANTIATE_TEST_SUITE_P(Files,
                         PngSuiteText,
                         testing::Values("ct0n0g04",
                                         "ct1n0g04",
                                         "cten0g04",
                                         "ctfn0g04",
                                         "ctgn0g04",
                                         "cthn0g04",
                                         "ctjn0g04",
                                         "ctzn0g04"));

}  // namespace
