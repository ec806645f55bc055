// XMP packets in iTXt chunks: recognition, the object and properties forms,
// the handler's place in the file, and the reference host's XMP reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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
using testpng::Concat;
using testpng::ExpectDocumentFine;
using testpng::ItxtData;
using testpng::kFirstChunkDataPos;
using testpng::RunLinkedDocument;
using testpng::TextCalls;
using testpng::TextProperties;
using testpng::TextProperty;
using testpng::WalkEvents;
using Props = std::vector<std::pair<std::string, std::string>>;

// Seventeen characters, so with its closing NUL the keyword fills data bytes 0 to 17 of an iTXt
// chunk. The offsets 18 and 22 used in the tests below rest on this length.
const std::string kKeyword = "XML:com.adobe.xmp";

// Copies by iterator, so NUL bytes inside the string survive. Document relies on this for its tEXt
// data.
Bytes B(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// A packet as a common authoring tool writes it: packet wrapper with a byte
// order mark, simple properties as attributes, arrays, a struct in a Seq.
const std::string kToolPacket =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"XMP Core 6.0.0\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\"\n"
    "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
    "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
    "    xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\"\n"
    "    xmlns:stEvt=\"http://ns.adobe.com/xap/1.0/sType/ResourceEvent#\"\n"
    "    xmlns:xmpRights=\"http://ns.adobe.com/xap/1.0/rights/\"\n"
    "   xmp:CreatorTool=\"Sketcher 2.10.34\"\n"
    "   xmp:CreateDate=\"2023-04-01T10:20:30+02:00\">\n"
    "   <dc:title>\n"
    "    <rdf:Alt>\n"
    "     <rdf:li xml:lang=\"x-default\">Caf\xC3\xA9 at dusk</rdf:li>\n"
    "    </rdf:Alt>\n"
    "   </dc:title>\n"
    "   <dc:creator>\n"
    "    <rdf:Seq>\n"
    "     <rdf:li>Ann Example</rdf:li>\n"
    "     <rdf:li>Bo Sample</rdf:li>\n"
    "    </rdf:Seq>\n"
    "   </dc:creator>\n"
    "   <dc:subject><rdf:Bag><rdf:li>evening</rdf:li></rdf:Bag></dc:subject>\n"
    "   <xmpMM:History>\n"
    "    <rdf:Seq>\n"
    "     <rdf:li rdf:parseType=\"Resource\">\n"
    "      <stEvt:action>created</stEvt:action>\n"
    "     </rdf:li>\n"
    "    </rdf:Seq>\n"
    "   </xmpMM:History>\n"
    "   <xmpRights:WebStatement rdf:resource=\"https://example.org/terms\"/>\n"
    "  </rdf:Description>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "                                                                      \n"
    "<?xpacket end=\"w\"?>";

// Listed in document order, which the comparisons check too. An array gives one entry per item,
// hence dc:creator twice. The struct inside xmpMM:History shows up under its field's name,
// stEvt:action, and the rdf:resource attribute supplies the value of xmpRights:WebStatement.
const Props kToolProps = {
    {"xmp:CreatorTool", "Sketcher 2.10.34"},
    {"xmp:CreateDate", "2023-04-01T10:20:30+02:00"},
    {"dc:title", "Caf\xC3\xA9 at dusk"},
    {"dc:creator", "Ann Example"},
    {"dc:creator", "Bo Sample"},
    {"dc:subject", "evening"},
    {"stEvt:action", "created"},
    {"xmpRights:WebStatement", "https://example.org/terms"},
};

// The body goes in verbatim, without escaping or balancing of tags, so a case can pass an unclosed
// or mismatched body to get a malformed packet.
std::string Packet(const std::string& descriptionBody) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">" +
         descriptionBody + "</rdf:RDF></x:xmpmeta>";
}

// Drops the tags and keeps order and repeats. Props is a list of pairs rather than a map because a
// name may occur more than once.
Props AsPairs(const std::vector<TextProperty>& props) {
  Props out;
  for (const TextProperty& p : props)
    out.emplace_back(p.name, p.value);
  return out;
}

// --- The reference host's XMP reader, called as the module calls it --------

struct ReaderRun {
  int32_t answer = 0;
  std::vector<refhost::Event> events;
};

ReaderRun CallReader(const Bytes& packet) {
  // The reader gets the recorder's routine table and user data, so its calls land in
  // proc.recorder. The events are copied into the result because proc ends with this function.
  testpng::RecordedProc proc;
  PngProc* p = proc.p;
  refhost::StreamHandle s(refhost::OpenMemoryStream(packet));
  ReaderRun run;
  run.answer = XMPSPutDocPropsImp(s, p->soRtnTable, p->userData1, p->userData2);
  s.reset();
  run.events = proc.recorder.events();
  return run;
}

// An answer of 0 goes with the properties in expected, and -1 goes with an empty list. A packet
// that fails late must therefore report nothing at all: "Unclosed" holds a complete dc:format
// before the fault and still expects no property.
struct ReaderCase {
  const char* name;
  Bytes packet;
  Props expected;
  int32_t answer;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of a dump of the packet's bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) {
  *os << c.name;
}

class XmpReader : public testing::TestWithParam<ReaderCase> {};

TEST_P(XmpReader, ReportsTextProperties) {
  const ReaderCase& c = GetParam();
  const ReaderRun run = CallReader(c.packet);
  EXPECT_EQ(run.answer, c.answer);
  EXPECT_EQ(AsPairs(TextProperties(run.events)), c.expected);
  // Tags count from the reader's first tag in every packet.
  const std::vector<TextProperty> props = TextProperties(run.events);
  // For a failed packet the list is empty and the loop checks nothing. For the tool packet it
  // covers eight properties, with tags from kXmpFirstTag to kXmpFirstTag + 7.
  for (size_t i = 0; i < props.size(); ++i)
    EXPECT_EQ(props[i].tag, refhost::kXmpFirstTag + i);
}

// Leaves rdf:Description open, so the text put after it must end with the closing tag. "Unclosed"
// omits that tag on purpose.
const std::string kRdfHead =
    "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">";

// The same packet, plain and zlib-compressed, must give the same properties, so the reader has to
// inflate by itself. An empty element still counts as a property with an empty value, and
// character references are decoded (n&amp;b becomes n&b). A document type declaration makes the
// reader refuse the packet rather than expand its entity, and empty input is an error, not a
// packet without properties.
INSTANTIATE_TEST_SUITE_P(
    Packets,
    XmpReader,
    testing::Values(
        ReaderCase{"ToolPacket", B(kToolPacket), kToolProps, 0},
        ReaderCase{"CompressedToolPacket", testpng::Zlib(B(kToolPacket)), kToolProps, 0},
        ReaderCase{
            "ElementForm",
            B(Packet(kRdfHead + "<xmp:CreatorTool>Tool 1</xmp:CreatorTool><dc:format>image/png"
                                "</dc:format><xmp:Label></xmp:Label></rdf:Description>")),
            {{"xmp:CreatorTool", "Tool 1"}, {"dc:format", "image/png"}, {"xmp:Label", ""}},
            0},
        // The name follows the schema, not the prefix the writer bound.
        ReaderCase{"OwnPrefixForKnownSchema",
                   B(Packet("<rdf:Description xmlns:d=\"http://purl.org/dc/elements/1.1/\" "
                            "xmlns:my=\"urn:example:mine\" d:format=\"image/png\">"
                            "<my:note>n&amp;b</my:note></rdf:Description>")),
                   {{"dc:format", "image/png"}, {"my:note", "n&b"}},
                   0},
        ReaderCase{"StructFieldsAsAttributes",
                   B(Packet("<rdf:Description xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\" "
                            "xmlns:stRef=\"http://ns.adobe.com/xap/1.0/sType/ResourceRef#\">"
                            "<xmpMM:DerivedFrom stRef:documentID=\"d1\" stRef:instanceID=\"i1\"/>"
                            "</rdf:Description>")),
                   {{"stRef:documentID", "d1"}, {"stRef:instanceID", "i1"}},
                   0},
        ReaderCase{"OutsideRdfIgnored",
                   B("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><x:note>no</x:note><rdf:RDF "
                     "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">" +
                     kRdfHead +
                     "<dc:format>f</dc:format></rdf:Description></rdf:RDF>"
                     "<x:note>no</x:note></x:xmpmeta>"),
                   {{"dc:format", "f"}},
                   0},
        ReaderCase{"Unclosed", B(Packet(kRdfHead + "<dc:format>f</dc:format>")), {}, -1},
        ReaderCase{"MismatchedTags",
                   B(Packet(kRdfHead + "<dc:format>f</dc:title></rdf:Description>")),
                   {},
                   -1},
        ReaderCase{"DocumentType",
                   B("<!DOCTYPE x [<!ENTITY a \"aaaa\">]>" +
                     Packet(kRdfHead + "<dc:format>&a;</dc:format></rdf:Description>")),
                   {},
                   -1},
        ReaderCase{"NotXml", Bytes{0x78, 0x9C, 0x01, 0x02, 0xFF, 0x00}, {}, -1},
        ReaderCase{"Empty", Bytes{}, {}, -1}),
    [](const testing::TestParamInfo<ReaderCase>& i) { return std::string(i.param.name); });

// Pins the raw calls, which the property lists above do not show. The name is nested in its own
// begin and end inside the property, and a long value is split: 300 characters arrive as 256 and
// then 44.
TEST(XmpReader, CallsFormOfATextProperty) {
  const std::string value(300, 'v');
  const ReaderRun run =
      CallReader(B(Packet(kRdfHead + "<dc:format>" + value + "</dc:format></rdf:Description>")));
  const std::vector<std::string> expected = {
      "begin A0010004 10000001 [10000001]",
      "begin 201C0000 10000001 [10000001]",
      "chars B000B dc:format",
      "end 201C0000 FFFFFFFF",
      "chars B000B " + value.substr(0, 256),
      "chars B000B " + value.substr(256),
      "end A0010004 10000001",
  };
  EXPECT_SAME_CALLS(TextCalls(run.events), expected);
}

// --- The module's XMP handler through the whole document --------------------

// The iTXt chunks, then a tEXt chunk "After" with the text "x".
Bytes Document(const std::vector<Bytes>& itxtChunks) {
  std::vector<testpng::TextDocChunk> chunks;
  for (const Bytes& d : itxtChunks)
    chunks.push_back({"iTXt", d});
  // The length is given because a plain C string would stop at the NUL and lose the text: five
  // letters, the NUL and "x" make 7. The octal escape ends before the "x", which is no octal
  // digit.
  chunks.push_back({"tEXt", B(std::string("After\0x", 7))});
  return testpng::TextDocument(chunks);
}

// The tag is printed in hexadecimal: 1F7 is 503. Seeing this block unchanged after an iTXt chunk
// proves that the chunk used up no text property tag.
const std::vector<std::string> kAfterAt503 = {
    "begin A0010004 1F7 [1F7]",
    "begin 201C0000 1F7 [1F7]",
    "chars 80101 After",
    "end 201C0000 FFFFFFFF",
    "chars 80101 x",
    "end A0010004 1F7",
};

// The flag is the chunk's compression flag. It does not compress anything here: packet holds the
// bytes as they should be stored, so a compressed case passes both flag 1 and data that is already
// compressed.
struct ObjectCase {
  const char* name;
  std::string language, translated;
  uint8_t flag;
  Bytes packet;
};
void PrintTo(const ObjectCase& c, std::ostream* os) {
  *os << c.name;
}

class XmpObject : public testing::TestWithParam<ObjectCase> {};

// The packet is located in the file, past language tag and translated
// keyword whatever their length, and stored bytes are handed over as stored.
TEST_P(XmpObject, LocatesPacketInFile) {
  const ObjectCase& c = GetParam();
  const Bytes data = ItxtData(kKeyword, c.flag, 0, c.language, c.translated, c.packet);
  const refhost::DocumentResult r = RunLinkedDocument(Document({data}), kOpenXmpAsObject);
  ExpectDocumentFine(r);
  // The 22 bytes are the keyword (17), its NUL, the compression flag and method, and the NULs that
  // end the language tag and the translated keyword. With "de" and "XMP-Daten" the packet starts
  // 22 + 2 + 9 = 33 bytes into the chunk data.
  const uint32_t start =
      kFirstChunkDataPos + 22 + static_cast<uint32_t>(c.language.size() + c.translated.size());
  // The size is that of the stored bytes, so a compressed packet is reported with its compressed
  // length. The tEXt chunk still gets tag 503 after the object.
  const std::vector<std::string> expected =
      Concat({"object-begin 1",
              "object-source 8 " + std::to_string(start) + " " + std::to_string(c.packet.size()),
              "object-end", "object-place 1 0"},
             kAfterAt503);
  EXPECT_SAME_CALLS(TextCalls(WalkEvents(r.events)), expected);
  const Bytes file = Document({data});
  // Ties the computed offset to the real file. The expected calls are built from the same start,
  // so by themselves they would not show that the packet's bytes lie there.
  EXPECT_TRUE(std::equal(c.packet.begin(), c.packet.end(), file.begin() + start));
}

// The language tag starts at data byte 20. With 4094 characters its NUL is byte 4114 and the
// second NUL is byte 4115, the last of the first block. One character more moves the second NUL to
// byte 4116, the first of the next block. "OneBytePacket" makes 23 data bytes, the shortest chunk
// that still has a packet.
INSTANTIATE_TEST_SUITE_P(
    Packets,
    XmpObject,
    testing::Values(
        ObjectCase{"EmptyLanguageAndTranslated", "", "", 0, B(kToolPacket)},
        ObjectCase{"OneBytePacket", "", "", 0, B("<")},
        ObjectCase{"LanguageAndTranslated", "de", "XMP-Daten", 0, B(kToolPacket)},
        ObjectCase{"FieldsPastFirstBlock", std::string(3000, 'l'), std::string(3000, 't'), 0,
                   B(kToolPacket)},
        // The scan's first block holds data bytes 20 to 4115.
        ObjectCase{"SecondNulEndsFirstBlock", std::string(4094, 'l'), "", 0, B(kToolPacket)},
        ObjectCase{"SecondNulStartsSecondBlock", std::string(4095, 'l'), "", 0, B(kToolPacket)},
        ObjectCase{"Compressed", "", "", 1, testpng::Zlib(B(kToolPacket))}),
    [](const testing::TestParamInfo<ObjectCase>& i) { return std::string(i.param.name); });

TEST(XmpHandler, PropertiesFormReportsThroughTheReader) {
  const Bytes file = Document({ItxtData(kKeyword, 0, 0, "", "", B(kToolPacket))});
  // Both flags: only "as properties" is taken.
  for (uint32_t flags :
       {uint32_t{kOpenXmpAsProperties}, uint32_t{kOpenXmpAsProperties | kOpenXmpAsObject}}) {
    SCOPED_TRACE(flags);
    const refhost::DocumentResult r = RunLinkedDocument(file, flags);
    ExpectDocumentFine(r);
    const std::vector<refhost::Event> walk = WalkEvents(r.events);
    const std::vector<std::string> calls = TextCalls(walk);
    // Guards the index arithmetic below: with fewer calls the unsigned subtraction could wrap
    // around. The 2 stands for the begin and end that enclose the XMP properties.
    ASSERT_GE(calls.size(), 2u + kAfterAt503.size());
    EXPECT_EQ(calls.front(), "begin 80400000 10000000");
    EXPECT_EQ(calls[calls.size() - kAfterAt503.size() - 1], "end 80400000 10000000");
    std::vector<TextProperty> props = TextProperties(walk);
    ASSERT_FALSE(props.empty());
    // The walk's last property must be the tEXt chunk's, still with tag 503. It is then removed so
    // that the rest can be compared with the XMP properties alone.
    EXPECT_EQ(props.back(), (TextProperty{503, "After", "x"}));
    props.pop_back();
    EXPECT_EQ(AsPairs(props), kToolProps);
    // One reader call per document, also when both flags are set. The loop expects 1 in both
    // rounds, so the log must not carry over from one document to the next.
    ASSERT_EQ(refhost::XmpCalls().size(), 1u);
  }
}

// The first 700 bytes already hold complete attributes such as xmp:CreatorTool but lack the
// closing tags. The enclosing begin and end still come as a pair with nothing between them, and
// the next text chunk is reported as usual.
TEST(XmpHandler, MalformedPacketLeavesDocumentAlone) {
  const Bytes file = Document({ItxtData(kKeyword, 0, 0, "", "", B(kToolPacket.substr(0, 700)))});
  const refhost::DocumentResult r = RunLinkedDocument(file, kOpenXmpAsProperties);
  ExpectDocumentFine(r);
  EXPECT_SAME_CALLS(TextCalls(WalkEvents(r.events)),
                    Concat({"begin 80400000 10000000", "end 80400000 10000000"}, kAfterAt503));
}

struct NoXmpCase {
  const char* name;
  Bytes data;
  uint32_t flags;
  // Empty means that the iTXt chunk leaves no trace in the calls. Otherwise it has become an
  // ordinary text property with tag 503.
  std::vector<std::string> expected;  // the walk's calls before the tEXt at 503 or later
};
void PrintTo(const NoXmpCase& c, std::ostream* os) {
  *os << c.name;
}

class XmpNotHandedOver : public testing::TestWithParam<NoXmpCase> {};

TEST_P(XmpNotHandedOver, Calls) {
  const NoXmpCase& c = GetParam();
  const refhost::DocumentResult r = RunLinkedDocument(Document({c.data}), c.flags);
  ExpectDocumentFine(r);
  std::vector<std::string> after = kAfterAt503;
  // An iTXt chunk reported as text pushes "After" on to tag 504, which is 1F8 in hexadecimal. A
  // dropped one leaves it at 503.
  if (!c.expected.empty()) {  // the iTXt chunk took tag 503
    after = {"begin A0010004 1F8 [1F8]",
             "begin 201C0000 1F8 [1F8]",
             "chars 80101 After",
             "end 201C0000 FFFFFFFF",
             "chars 80101 x",
             "end A0010004 1F8"};
  }
  EXPECT_SAME_CALLS(TextCalls(WalkEvents(r.events)), Concat(c.expected, after));
  // The calls alone would not reveal a reader that was started and reported nothing, so its log is
  // checked as well.
  EXPECT_TRUE(refhost::XmpCalls().empty());
}

std::vector<std::string> TextPropertyAt503(const std::string& name, const std::string& value) {
  std::vector<std::string> v = {"begin A0010004 1F7 [1F7]", "begin 201C0000 1F7 [1F7]",
                                "chars 80101 " + name, "end 201C0000 FFFFFFFF"};
  // An empty value produces no character call at all, not one with an empty string.
  // "TwentyTwoBytes" depends on this.
  if (!value.empty())
    v.push_back("chars B000B " + value);
  v.push_back("end A0010004 1F7");
  return v;
}

// The empty packets come with "en" and "x", 25 data bytes, so they are long enough and fail only
// because nothing follows the second NUL. They are dropped, while the 22-byte chunk turns into
// text. The last two cases show that the keyword must match in case and must end where kKeyword
// ends; a mere prefix match would take the keyword with "2" added.
INSTANTIATE_TEST_SUITE_P(
    Chunks,
    XmpNotHandedOver,
    testing::Values(
        // Neither flag: dropped, and the next text chunk keeps tag 503.
        NoXmpCase{"NeitherFlag", ItxtData(kKeyword, 0, 0, "", "", B(kToolPacket)), 0, {}},
        NoXmpCase{"EmptyPacketObject",
                  ItxtData(kKeyword, 0, 0, "en", "x", {}),
                  kOpenXmpAsObject,
                  {}},
        NoXmpCase{"EmptyPacketProperties",
                  ItxtData(kKeyword, 0, 0, "en", "x", {}),
                  kOpenXmpAsProperties,
                  {}},
        // No second NUL in the chunk: nothing to hand over.
        NoXmpCase{"NoSecondNul",
                  [] {
                    Bytes d = B(kKeyword + std::string(1, '\0'));
                    // After the keyword and its NUL come flag 0, method 0, "en" with its NUL, and
                    // four bytes without another NUL. That is 27 bytes, so the chunk is not turned
                    // away for its length and the search for the second NUL runs to the end of the
                    // data.
                    d.insert(d.end(), {0, 0, 'e', 'n', 0, 'a', 'b', 'c', 'd'});
                    return d;
                  }(),
                  kOpenXmpAsObject,
                  {}},
        // 22 bytes: too short for a packet, an ordinary text property.
        NoXmpCase{"TwentyTwoBytes", ItxtData(kKeyword, 0, 0, "", "", {}), kOpenXmpAsObject,
                  TextPropertyAt503(kKeyword, "")},
        NoXmpCase{"KeywordCase", ItxtData("XML:com.adobe.XMP", 0, 0, "", "", B("<x/>")),
                  kOpenXmpAsObject, TextPropertyAt503("XML:com.adobe.XMP", "<x/>")},
        NoXmpCase{"KeywordContinues", ItxtData(kKeyword + "2", 0, 0, "", "", B("<x/>")),
                  kOpenXmpAsProperties, TextPropertyAt503(kKeyword + "2", "<x/>")}),
    [](const testing::TestParamInfo<NoXmpCase>& i) { return std::string(i.param.name); });

// --- The handler's place in the file when the stream fails ------------------

struct HandlerRun {
  std::vector<std::string> calls;
  // Position and chunkLength are taken after the handler returns. Together they tell whether the
  // chunk can still be read or skipped from its start.
  uint32_t position = 0;
  uint32_t chunkLength = 0;
  int reads = 0;
};

// Runs PutXmpChunk on a file holding one iTXt chunk at kFirstChunkDataPos.
HandlerRun RunHandler(const Bytes& data,
                      uint16_t asObject,
                      uint16_t asProperties,
                      const std::function<void(testpng::ProbeStream&)>& setUp) {
  // The rig is complete before setUp arms the failures. The two flags are then set directly in the
  // record, and PutXmpChunk is called without a walk through the document.
  testpng::ChunkHandlerRig rig(Document({data}), ChunkiTXt, static_cast<uint32_t>(data.size()));
  setUp(rig.file);
  rig.p->meta.xmpAsObject = asObject;
  rig.p->meta.xmpAsProperties = asProperties;
  PutXmpChunk(rig.p);
  return {TextCalls(rig.recorder.events()), rig.file.Position(), rig.p->chunk.length,
          rig.file.reads};
}

TEST(XmpHandler, KeepsItsPlaceWhenTheStreamFails) {
  const Bytes data = ItxtData(kKeyword, 0, 0, "", "", B(kToolPacket));
  const uint32_t length = static_cast<uint32_t>(data.size());
  // readsNothing marks the failure that comes before any read: if the handler cannot learn its
  // position, it could not return to it either, so it must leave the stream untouched.
  struct Case {
    const char* name;
    std::function<void(testpng::ProbeStream&)> setUp;
    bool readsNothing;
  };
  // Reads are numbered from 1: the first fetches the keyword, the second belongs to the scan for
  // the packet's start. The short read yields 10 bytes, less than the 17 of the keyword, and
  // offset 18 is the byte just after the keyword's NUL.
  const Case cases[] = {
      {"TellFails", [](testpng::ProbeStream& f) { f.failTell = true; }, true},
      {"KeywordReadFails", [](testpng::ProbeStream& f) { f.failReadNumber = 1; }, false},
      {"KeywordReadShort",
       [](testpng::ProbeStream& f) {
         f.readLimit = 10;
         f.readLimitAt = kFirstChunkDataPos;
       },
       false},
      {"SeekPastKeywordFails",
       [](testpng::ProbeStream& f) { f.failSeeksTo = kFirstChunkDataPos + 18; }, false},
      {"ScanReadFails", [](testpng::ProbeStream& f) { f.failReadNumber = 2; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs with the object form on, since a wrongly located packet would then show up as a call
    // beginning with "object".
    const HandlerRun run = RunHandler(data, 1, 0, c.setUp);
    // Wherever the failure strikes, the handler must be back at the first data byte with the chunk
    // length unchanged. A position left in the middle of the data would make whatever continues
    // from there take packet bytes for something else.
    EXPECT_EQ(run.position, kFirstChunkDataPos);
    EXPECT_EQ(run.chunkLength, length);
    if (c.readsNothing) {
      EXPECT_EQ(run.reads, 0);
    }
    // No packet was located; a keyword that could not be read whole makes
    // the chunk an ordinary text property, so no object is ever reported.
    for (const std::string& call : run.calls)
      EXPECT_EQ(call.rfind("object", 0), std::string::npos) << call;
  }
}

}  // namespace
