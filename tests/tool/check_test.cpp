// pngfilter check, run as a process: the PngSuite's corrupted files each
// give their fault and its valid files are clean; files built here carry one
// fault or one thing the module leaves out each, and the checker names it.
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/png_builder.h"
#include "support/tool_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testpng::Bytes;
using testpng::Ihdr;
using testpng::PngBuilder;

const std::string kSuite = std::string(PNGFILTER_TEST_DATA) + "/pngsuite";

using ToolRun = testproc::ProcessRun;
using testproc::ScratchDir;
using testproc::Slurp;

ToolRun RunTool(const std::vector<std::string>& args) {
  return testproc::RunProgram(PNGFILTER_TOOL, args);
}

// The newline that ends the text adds no empty last element, and empty text gives an empty vector.
// CheckJson relies on this, since parsing an empty line as JSON would throw.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

// check --json on the files: one parsed object per file.
std::vector<json> CheckJson(const std::vector<std::string>& files, int* status = nullptr) {
  std::vector<std::string> args{"check", "--json"};
  args.insert(args.end(), files.begin(), files.end());
  // All the files go to one process, so the single exit status answers for the whole list while
  // the output keeps one object per file.
  ToolRun r = RunTool(args);
  if (status)
    *status = r.status;
  std::vector<json> objects;
  for (const std::string& line : Lines(r.out))
    objects.push_back(json::parse(line));
  // EXPECT rather than ASSERT, because an ASSERT needs a void function. After a wrong count the
  // caller still gets what was parsed, so callers take a single result with at(0), which throws on
  // an empty vector.
  EXPECT_EQ(objects.size(), files.size()) << r.out << r.err;
  return objects;
}

// Filters by level and code together and keeps the order of the report, so found[0] in the tests
// is the first matching finding. The values must be JSON objects with these keys: a const json
// must not be indexed by a key it lacks.
std::vector<json> FindingsOf(const json& file, const std::string& level, const std::string& code) {
  std::vector<json> found;
  for (const json& f : file["findings"])
    if (f["level"] == level && f["code"] == code)
      found.push_back(f);
  return found;
}

std::string WriteTemp(const std::string& name, const Bytes& bytes) {
  return testproc::WriteScratch(name, bytes).string();
}

// ---------------------------------------------------------------------------
// The PngSuite.

struct SuiteFault {
  const char* file;
  const char* code;
  // Matched as a substring of the first matching finding's message, so the wording around it can
  // change without breaking the test.
  const char* says;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be printed as the raw bytes of three pointers.
void PrintTo(const SuiteFault& f, std::ostream* os) {
  *os << f.file;
}

class SuiteCorrupt : public testing::TestWithParam<SuiteFault> {};

TEST_P(SuiteCorrupt, NamesItsFault) {
  const SuiteFault& c = GetParam();
  int status = 0;
  const json file = CheckJson({kSuite + "/" + c.file}, &status).at(0);
  // One damaged file is enough for exit status 1, the same status the tests expect for an
  // unreadable file. The verdict below tells the two apart.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(file["verdict"], "damaged");
  const std::vector<json> found = FindingsOf(file, "damage", c.code);
  ASSERT_FALSE(found.empty()) << file.dump(1);
  EXPECT_NE(found[0]["message"].get<std::string>().find(c.says), std::string::npos)
      << found[0].dump();
}

INSTANTIATE_TEST_SUITE_P(PngSuite,
                         SuiteCorrupt,
                         testing::Values(SuiteFault{"xc1n0g08.png", "ihdr", "colour type 1"},
                                         SuiteFault{"xc9n2c08.png", "ihdr", "colour type 9"},
                                         SuiteFault{"xcrn0g04.png", "signature", "line-end bytes"},
                                         SuiteFault{"xlfn0g04.png", "signature", "line-end bytes"},
                                         SuiteFault{"xcsn0g01.png", "crc", "IDAT"},
                                         SuiteFault{"xhdn0g08.png", "crc", "IHDR"},
                                         SuiteFault{"xd0n2c08.png", "ihdr", "bit depth 0"},
                                         SuiteFault{"xd3n2c08.png", "ihdr", "bit depth 3"},
                                         SuiteFault{"xd9n2c08.png", "ihdr", "bit depth 99"},
                                         SuiteFault{"xdtn0g01.png", "missing", "no IDAT"},
                                         SuiteFault{"xs1n0g01.png", "signature", "top bit"},
                                         SuiteFault{"xs2n0g01.png", "signature", "89 51 4e 47"},
                                         SuiteFault{"xs4n0g01.png", "signature", "89 50 4e 67"},
                                         SuiteFault{"xs7n0g01.png", "signature", "0d 0a 20 0a"}),
                         [](const testing::TestParamInfo<SuiteFault>& i) {
                           // Test names may hold only letters, digits and underscores, so the
                           // extension has to go: "xc1n0g08.png" becomes "xc1n0g08". Each file
                           // listed has an eight-character stem, and the names must stay distinct.
                           return std::string(i.param.file).substr(0, 8);
                         });

TEST(SuiteValid, EveryFileIsClean) {
  std::vector<std::string> files;
  // The suite's corrupted files begin with x and belong to SuiteCorrupt. The iterator does not
  // enter subdirectories and gives no fixed order, so nothing below may depend on which result
  // comes first.
  for (const auto& e : fs::directory_iterator(kSuite))
    if (e.path().extension() == ".png" && e.path().filename().string()[0] != 'x')
      files.push_back(e.path().string());
  // Without a lower bound, an empty or half-copied data directory would let the loop below pass
  // with little or nothing checked.
  ASSERT_GT(files.size(), 150u);
  // Starts at a value that is not success, so a status that was never filled in cannot pass for 0.
  int status = -1;
  const std::vector<json> results = CheckJson(files, &status);
  EXPECT_EQ(status, 0);
  for (const json& r : results) {
    EXPECT_EQ(r["verdict"], "clean") << r.dump(1);
    EXPECT_EQ(r["damage"], 0);
    // Every row was seen and its filter type is valid.
    ASSERT_TRUE(r["summary"].contains("rows")) << r["file"];
    EXPECT_EQ(r["summary"]["rows"]["seen"], r["summary"]["rows"]["expected"]) << r["file"];
    EXPECT_EQ(r["summary"]["imageData"]["inflatedBytes"],
              r["summary"]["imageData"]["expectedBytes"])
        << r["file"];
  }
}

// ---------------------------------------------------------------------------
// Files built here.

// An 8 x 4 grey image, each row with its own filter type (0 to 3).
const Ihdr kGrey{8, 4, 8, 0, 0, 0, 0};

// Makes 9 bytes per row, the filter type and then 8 sample bytes, so the default is 4 x 9 = 36
// bytes. Other row counts give data too short or too long for kGrey; row 4 wraps round to filter
// type 0. Callers that edit bytes by offset depend on this layout.
Bytes GreyRaw(uint32_t rows = 4) {
  Bytes raw;
  for (uint32_t y = 0; y < rows; ++y) {
    raw.push_back(static_cast<uint8_t>(y % 4));
    for (uint32_t x = 0; x < 8; ++x)
      raw.push_back(static_cast<uint8_t>(x * 16 + y));
  }
  return raw;
}

Bytes GreyZlib() {
  return testpng::Zlib(GreyRaw());
}

// Takes the zlib stream as it is given, so a caller can damage the stream while the chunks around
// it stay well formed.
Bytes WithData(const Bytes& zlibData) {
  return PngBuilder().IHDR(kGrey).IDATCompressed(zlibData).IEND().bytes();
}

Bytes Be32(uint32_t v) {
  Bytes b;
  testpng::AppendBe32(b, v);
  return b;
}

// The parts are joined in the order given, with nothing between them; chunk layouts below are
// spelled out field by field this way.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies by the string's length, so embedded NUL bytes are kept and no terminator is added. Chunk
// data that needs a NUL separator must contain it.
Bytes Str(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// An fcTL chunk's data: the frame is the whole 8 x 4 image.
Bytes FrameControl(uint32_t sequence) {
  // After the sequence number come width 8, height 4 and offsets 0 and 0. The last six bytes are
  // the delay as two 16-bit numbers, 1/10 of a second, then the dispose and blend operations, both
  // 0. That makes 26 bytes in all.
  return Cat({Be32(sequence), Be32(8), Be32(4), Be32(0), Be32(0), Bytes{0, 1, 0, 10, 0, 0}});
}

struct Built {
  // Serves as both the test's name and the scratch file's name, so it must be unique and hold only
  // letters, digits and underscores.
  const char* name;
  // Called inside the test, so the table holds no image data and a builder that throws fails only
  // its own case.
  std::function<Bytes()> build;
  const char* level;  // "damage" or "note"
  const char* code;
  const char* says;  // part of the finding's message
  json fields;       // fields the finding carries, or null
};

void PrintTo(const Built& b, std::ostream* os) {
  *os << b.name;
}

class BuiltFile : public testing::TestWithParam<Built> {};

// The level decides the whole outcome: "damage" must give status 1 and the verdict "damaged",
// while "note" must leave the status 0, the verdict "clean" and the damage count 0. A note that
// began to count as a fault would therefore fail here.
TEST_P(BuiltFile, ReportsIt) {
  const Built& c = GetParam();
  int status = -1;
  const json file = CheckJson({WriteTemp(std::string(c.name) + ".png", c.build())}, &status).at(0);
  const bool damage = std::string(c.level) == "damage";
  EXPECT_EQ(status, damage ? 1 : 0);
  EXPECT_EQ(file["verdict"], damage ? "damaged" : "clean") << file.dump(1);
  if (!damage) {
    EXPECT_EQ(file["damage"], 0) << file.dump(1);
  }
  const std::vector<json> found = FindingsOf(file, c.level, c.code);
  ASSERT_FALSE(found.empty()) << file.dump(1);
  EXPECT_NE(found[0]["message"].get<std::string>().find(c.says), std::string::npos)
      << found[0].dump();
  // A null means the case has no fields to compare. Otherwise only the listed keys are compared,
  // so a finding may carry more than the table names.
  if (c.fields.is_object()) {
    for (const auto& [key, value] : c.fields.items())
      EXPECT_EQ(found[0][key], value) << key << " in " << found[0].dump();
  }
}

// The explicit length 7 keeps the NUL between the keyword "Title" and the text "x"; a plain C
// string would stop at the NUL. The fault sits in a text chunk, so the image data stays whole.
Bytes BadCrc() {
  return PngBuilder()
      .IHDR(kGrey)
      .ChunkWithCrc("tEXt", Str(std::string("Title\0x", 7)), 0x12345678)
      .IDATCompressed(GreyZlib())
      .IEND()
      .bytes();
}

Bytes BadAdler() {
  Bytes z = GreyZlib();
  // A zlib stream ends with its Adler-32, high byte first, so this flips the lowest bit of the
  // checksum. The deflate data is untouched and still inflates to all 36 bytes.
  z.back() ^= 0x01;
  return WithData(z);
}

Bytes CutShort() {
  Bytes z = GreyZlib();
  // Drops the 4 checksum bytes and the last 8 bytes of deflate data, so the stream stops before
  // its final block is complete.
  z.resize(z.size() - 12);
  return WithData(z);
}

Bytes CutInChecksum() {
  Bytes z = GreyZlib();
  // Removes only half of the 4-byte checksum. All the rows can still be inflated, which separates
  // this case from CutShort.
  z.resize(z.size() - 2);
  return WithData(z);
}

Bytes ExtraData() {
  return WithData(Cat({GreyZlib(), Bytes{1, 2, 3}}));
}

// Three rows give 27 of the 36 bytes expected. Rows 0 to 2 are complete, so the data runs out at
// the start of row 3, the row the message must name.
Bytes TooLittle() {
  return WithData(testpng::Zlib(GreyRaw(3)));
}

// Five rows give 45 bytes where kGrey needs 36, hence the "9 more" in the table. The zlib stream
// itself is whole; only its length disagrees with the header.
Bytes TooMuch() {
  return WithData(testpng::Zlib(GreyRaw(5)));
}

Bytes BadFilter() {
  Bytes raw = GreyRaw();
  // Rows are 9 bytes long, so offset 18 is the filter byte of row 2. The valid types are 0 to 4,
  // which makes 5 the lowest invalid one.
  raw[2 * 9] = 5;  // row 2
  return WithData(testpng::Zlib(raw));
}

// 8 x 8 grey, Adam7: passes 1 and 2 are one pixel each (2 bytes with the
// filter byte), so pass 3 starts at byte 4.
Bytes BadFilterInterlaced() {
  std::vector<Bytes> rows(8, Bytes(8, 0x40));
  Bytes raw = testpng::Adam7Raw(rows, 8, 8, 0);
  // The table expects "pass 3, row 0": passes are counted from 1 and rows from 0 within their
  // pass.
  raw[4] = 9;
  return PngBuilder().IHDR({8, 8, 8, 0, 0, 0, 1}).IDAT(raw).IEND().bytes();
}

Bytes BadZlibHeader() {
  Bytes z = GreyZlib();
  // The two header bytes, read as a 16-bit number, must be a multiple of 31. Flipping the lowest
  // bit changes that number by one, so it can no longer be a multiple, and no other header field
  // is altered.
  z[1] ^= 0x01;
  return WithData(z);
}

Bytes BrokenDeflate() {
  Bytes z = GreyZlib();
  // Index 2 is the first byte after the two-byte zlib header. The header stays valid, so the fault
  // is met in the deflate data.
  z[2] = 0xFF;  // a final block of the reserved type 3
  return WithData(z);
}

Bytes TextAfterImage() {
  return PngBuilder().IHDR(kGrey).IDATCompressed(GreyZlib()).tEXt("Comment", "late").IEND().bytes();
}

Bytes XmpAfterImage() {
  return PngBuilder()
      .IHDR(kGrey)
      .IDATCompressed(GreyZlib())
      .iTXt("XML:com.adobe.xmp", "", "", "<x:xmpmeta/>")
      .IEND()
      .bytes();
}

// Always builds two frames, whatever the acTL chunk announces, so 2 agrees with the file and 3
// does not. The first fcTL stands before IDAT, which makes the still image a frame. The fcTL and
// fdAT chunks share one run of sequence numbers, here 0, 1 and 2.
Bytes Animation(uint32_t announced) {
  return PngBuilder()
      .IHDR(kGrey)
      .Chunk("acTL", Cat({Be32(announced), Be32(3)}))
      .Chunk("fcTL", FrameControl(0))
      .IDATCompressed(GreyZlib())
      .Chunk("fcTL", FrameControl(1))
      .Chunk("fdAT", Cat({Be32(2), GreyZlib()}))
      .IEND()
      .bytes();
}

Bytes IccProfile() {
  const Bytes profile(300, 0x11);
  // The chunk data is the profile name, a NUL, compression method 0 and then the zlib stream. The
  // profile is just 300 equal bytes, so the case asks for the name to be reported, not for a valid
  // profile.
  return PngBuilder()
      .IHDR(kGrey)
      .Chunk("iCCP", Cat({Str("Display P3"), Bytes{0, 0}, testpng::Zlib(profile)}))
      .IDATCompressed(GreyZlib())
      .IEND()
      .bytes();
}

// Places the chunk between IHDR and IDAT. The type is not checked here, and the unknown critical
// case also goes through this function.
Bytes Ancillary(const std::string& type, const Bytes& data) {
  return PngBuilder().IHDR(kGrey).Chunk(type, data).IDATCompressed(GreyZlib()).IEND().bytes();
}

// With both flags false the chunks are in a valid order, so each flag moves exactly one chunk out
// of place.
Bytes PaletteImage(bool plteAfterIdat, bool trnsFirst) {
  PngBuilder b;
  b.IHDR({2, 2, 8, 3, 0, 0, 0});
  if (trnsFirst)
    b.tRNS({0});
  if (!plteAfterIdat)
    b.PLTE({0, 0, 0, 255, 255, 255});
  // Two rows of a filter byte and two palette indices each. The indices are 0 and 1, so the
  // two-entry palette covers them.
  b.IDAT({0, 0, 1, 0, 1, 0});
  if (plteAfterIdat)
    b.PLTE({0, 0, 0, 255, 255, 255});
  return b.IEND().bytes();
}

Bytes IdatGap() {
  // The two halves join to one valid stream, so the text chunk between them is the only thing
  // wrong with the file.
  const Bytes z = GreyZlib();
  const size_t half = z.size() / 2;
  return PngBuilder()
      .IHDR(kGrey)
      .IDATCompressed(Bytes(z.begin(), z.begin() + static_cast<long>(half)))
      .tEXt("Comment", "between")
      .IDATCompressed(Bytes(z.begin() + static_cast<long>(half), z.end()))
      .IEND()
      .bytes();
}

const Built kBuilt[] = {
    {"BadCrc", BadCrc, "damage", "crc", "CRC 12345678", {{"chunk", "tEXt"}, {"crc", 0x12345678}}},
    {"BadAdler", BadAdler, "damage", "adler32", "Adler-32", nullptr},
    {"CutShort", CutShort, "damage", "zlib-incomplete", "cut short", nullptr},
    {"CutInChecksum", CutInChecksum, "damage", "zlib-incomplete", "2 of 4 bytes", nullptr},
    {"ExtraData", ExtraData, "damage", "zlib-extra", "3 bytes after the end", {{"bytes", 3}}},
    {"TooLittle", TooLittle, "damage", "data-short", "in row 3", {{"expected", 36}}},
    {"TooMuch", TooMuch, "damage", "data-long", "9 more", {{"inflated", 45}}},
    {"BadFilter", BadFilter, "damage", "filter-type", "row 2", {{"row", 2}, {"filter", 5}}},
    {"BadFilterInterlaced",
     BadFilterInterlaced,
     "damage",
     "filter-type",
     "pass 3, row 0",
     {{"pass", 3}, {"row", 0}, {"filter", 9}}},
    {"BadZlibHeader", BadZlibHeader, "damage", "zlib-header", "check bits", nullptr},
    {"BrokenDeflate", BrokenDeflate, "damage", "zlib-data", "invalid block type", nullptr},
    {"IhdrNotFirst",
     [] { return PngBuilder().gAMA(45455).IHDR(kGrey).IDATCompressed(GreyZlib()).IEND().bytes(); },
     "damage", "order", "first chunk", nullptr},
    {"PlteAfterIdat",
     [] { return PaletteImage(true, false); },
     "damage",
     "order",
     "after the image data",
     {{"chunk", "PLTE"}}},
    {"TrnsBeforePlte",
     [] { return PaletteImage(false, true); },
     "damage",
     "order",
     "before PLTE",
     {{"chunk", "tRNS"}}},
    {"IdatGap", IdatGap, "damage", "order", "not consecutive", nullptr},
    {"DataAfterIend",
     [] {
       // "trailing" is 8 bytes long, the count the message must give.
       return Cat({WithData(GreyZlib()), Str("trailing")});
     },
     "damage", "after-iend", "8 bytes after the IEND chunk", nullptr},
    {"NoIend", [] { return PngBuilder().IHDR(kGrey).IDATCompressed(GreyZlib()).bytes(); }, "damage",
     "missing", "no IEND", nullptr},
    {"FileCutShort",
     [] {
       Bytes b = WithData(GreyZlib());
       // IEND takes 12 bytes, so leaving out 20 also removes the CRC of the IDAT chunk and the
       // last 4 bytes of its data. The file then ends inside a chunk, not between two.
       return testpng::Truncate(b, b.size() - 20);
     },
     "damage", "truncated", "the file ends", nullptr},
    {"DuplicateGama",
     [] {
       // The two values differ, but the second chunk is a fault whatever it holds, since gAMA may
       // appear only once.
       return PngBuilder()
           .IHDR(kGrey)
           .gAMA(45455)
           .gAMA(100000)
           .IDATCompressed(GreyZlib())
           .IEND()
           .bytes();
     },
     "damage", "duplicate", "second gAMA", nullptr},
    {"UnknownCritical",
     [] {
       // The upper-case first letter marks a chunk as critical: a decoder that does not know it
       // may not skip it.
       return Ancillary("ABCD", {1, 2});
     },
     "damage", "unknown-critical", "ABCD", nullptr},
    {"LengthTopBit",
     [] {
       // PNG limits a chunk length to 31 bits. The low bits still say 4, the true size of "abcd",
       // so only the top bit is wrong.
       return PngBuilder().IHDR(kGrey).RawChunk(0x80000004u, "tEXt", Str("abcd")).IEND().bytes();
     },
     "damage", "chunk-length", "top bit", nullptr},
    {"NotPng", [] { return Str("GIF89a, or anything but a PNG file"); }, "damage", "signature",
     "not a PNG file", nullptr},
    {"Empty", [] { return Bytes{}; }, "damage", "signature", "empty", nullptr},
    {"WrongSrgbSize",
     [] {
       // An sRGB chunk holds one byte, the rendering intent, so two bytes are one too many.
       return Ancillary("sRGB", {0, 0});
     },
     "damage", "chunk-size", "2 bytes", nullptr},
    {"TextAfterImage",
     TextAfterImage,
     "note",
     "text-after-image",
     "'Comment'",
     {{"chunk", "tEXt"}}},
    {"XmpAfterImage", XmpAfterImage, "note", "text-after-image", "XMP packet", {{"chunk", "iTXt"}}},
    {"Apng",
     [] { return Animation(2); },
     "note",
     "animation",
     "2 frames, played 3 times",
     {{"frames", 2}, {"plays", 3}, {"stillIsFrame", true}}},
    {"ApngFrameCount", [] { return Animation(3); }, "damage", "animation", "2 fcTL", nullptr},
    {"IccProfile", IccProfile, "note", "icc-profile", "ICC profile 'Display P3'", nullptr},
    {"Srgb", [] { return Ancillary("sRGB", {2}); }, "note", "srgb", "intent saturation", nullptr},
    {"Chrm",
     [] {
       // Four x,y pairs in the order white, red, green, blue, each stored as the value times
       // 100000: 31270 is 0.3127.
       return Ancillary("cHRM", Cat({Be32(31270), Be32(32900), Be32(64000), Be32(33000),
                                     Be32(30000), Be32(60000), Be32(15000), Be32(6000)}));
     },
     "note", "chrm", "white 0.3127,0.3290 red 0.6400,0.3300", nullptr},
    {"Time",
     [] {
       // The year is a 16-bit number, high byte first: 0x07E8 is 2024, a leap year, so 29 February
       // is a valid date.
       return Ancillary("tIME", {0x07, 0xE8, 2, 29, 13, 5, 9});
     },
     "note", "time", "2024-02-29 13:05:09", nullptr},
    {"Bkgd",
     [] {
       // For grey images the background is one 16-bit sample even at bit depth 8, so these two
       // bytes mean 7.
       return Ancillary("bKGD", {0, 7});
     },
     "note", "bkgd", "grey 7", nullptr},
    {"Sbit", [] { return Ancillary("sBIT", {5}); }, "note", "sbit", "significant bits 5", nullptr},
    {"Exif",
     [] {
       // "MM" marks a big-endian TIFF header; 42 and the offset 8 follow in that byte order. The
       // header alone is 2 + 2 + 4 = 8 bytes.
       return Ancillary("eXIf", Cat({Str("MM"), Bytes{0, 42}, Be32(8)}));
     },
     "note", "exif", "8 bytes, big-endian", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Faults,
                         BuiltFile,
                         testing::ValuesIn(kBuilt),
                         [](const testing::TestParamInfo<Built>& i) { return i.param.name; });

// Images whose rows the checker must count as an encoder lays them out:
// every colour type and bit depth, Adam7 on sizes that leave passes empty.
struct Geometry {
  uint32_t width, height;
  uint8_t bitDepth, colourType, interlace;
};

// Used for the test's name as well as for printing, so it must stay within letters, digits and
// underscores and differ for each geometry: 9 x 17 at depth 2 becomes "9x17_depth2_colour3_adam7".
std::string GeometryName(const Geometry& g) {
  return std::to_string(g.width) + "x" + std::to_string(g.height) + "_depth" +
         std::to_string(g.bitDepth) + "_colour" + std::to_string(g.colourType) +
         (g.interlace ? "_adam7" : "");
}

void PrintTo(const Geometry& g, std::ostream* os) {
  *os << GeometryName(g);
}

class CleanGeometry : public testing::TestWithParam<Geometry> {};

// The expected byte count comes from the rows laid out here, not from a formula in the test. The
// tool's own count, worked out from the header, has to agree with it.
TEST_P(CleanGeometry, IsClean) {
  const Geometry& g = GetParam();
  // Samples narrower than a byte are packed and the row is rounded up to whole bytes: 13 pixels at
  // depth 1 take 2 bytes.
  const uint32_t rowBytes = testpng::RowBytes(g.width, g.bitDepth, g.colourType);
  std::vector<Bytes> rows;
  for (uint32_t y = 0; y < g.height; ++y) {
    Bytes row(rowBytes);
    for (uint32_t x = 0; x < rowBytes; ++x)
      row[x] = static_cast<uint8_t>(x * 7 + y);
    rows.push_back(row);
  }
  const Bytes raw = g.interlace ? testpng::Adam7Raw(rows, g.width, g.bitDepth, g.colourType)
                                : testpng::RawRows(rows, 4);
  PngBuilder b;
  b.IHDR({g.width, g.height, g.bitDepth, g.colourType, 0, 0, g.interlace});
  // Colour type 3 needs a palette. It gets 2 to the power of the bit depth entries of 3 bytes, 12
  // bytes at depth 2, so every index the pattern produces has an entry.
  if (g.colourType == 3)
    b.PLTE(Bytes(3 * (1u << g.bitDepth), 0x80));
  // Writes the compressed data in IDAT chunks of at most 7 bytes, so a longer stream has to be
  // carried across chunk boundaries.
  const Bytes png = b.IDAT(raw, 7).IEND().bytes();
  int status = -1;
  const json file = CheckJson({WriteTemp("geometry.png", png)}, &status).at(0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(file["verdict"], "clean") << file.dump(1);
  EXPECT_EQ(file["summary"]["imageData"]["inflatedBytes"], raw.size());
  EXPECT_EQ(file["summary"]["imageData"]["expectedBytes"], raw.size());
}

// The small Adam7 sizes matter most: a 1 x 1 image has only pass 1, and a 2 x 1 image only passes
// 1 and 6. An empty pass adds no bytes, not even a filter byte, so counting one would make the
// expected size wrong.
INSTANTIATE_TEST_SUITE_P(Rows,
                         CleanGeometry,
                         testing::Values(Geometry{1, 1, 8, 0, 1},
                                         Geometry{3, 5, 1, 0, 1},
                                         Geometry{9, 17, 2, 3, 1},
                                         Geometry{33, 2, 16, 6, 1},
                                         Geometry{5, 9, 4, 0, 1},
                                         Geometry{2, 1, 16, 2, 1},
                                         Geometry{13, 3, 1, 3, 0},
                                         Geometry{7, 4, 16, 4, 0},
                                         Geometry{1, 6, 8, 2, 0}),
                         [](const testing::TestParamInfo<Geometry>& i) {
                           return GeometryName(i.param);
                         });

// ---------------------------------------------------------------------------
// The command as people use it.

TEST(CheckCommand, TextReportIsOneLinePerFindingAndAVerdictPerFile) {
  // This file carries a note but no damage, so it shows that a note is listed and counted while
  // the verdict stays clean.
  const std::string good = WriteTemp("good.png", TextAfterImage());
  const std::string bad = WriteTemp("bad.png", BadAdler());
  const ToolRun r = RunTool({"check", good, bad});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  size_t verdicts = 0;
  for (const std::string& line : lines) {
    // rfind with position 0 tests for a prefix only. Each line has to begin with the path of the
    // file it belongs to.
    const bool ofGood = line.rfind(good + ": ", 0) == 0, ofBad = line.rfind(bad + ": ", 0) == 0;
    EXPECT_TRUE(ofGood || ofBad) << line;
    const std::string rest = line.substr((ofGood ? good : bad).size() + 2);
    // A line that is neither ok, note nor damage is counted as a verdict. A new kind of finding
    // line would therefore raise the count above 2 and fail the test.
    const bool finding = rest.rfind("ok: ", 0) == 0 || rest.rfind("note: ", 0) == 0 ||
                         rest.rfind("damage: ", 0) == 0;
    verdicts += finding ? 0 : 1;
  }
  EXPECT_EQ(verdicts, 2u) << r.out;
  EXPECT_EQ(lines.back(), bad + ": damaged: 1 fault");
  EXPECT_NE(r.out.find(good + ": clean, 1 note\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(good + ": ok: signature\n"), std::string::npos) << r.out;

  // --quiet leaves out the ok lines; the module is not loaded at all.
  const ToolRun q = RunTool({"--module", "/nonexistent/libpngfilter.so", "check", "-q", good, bad});
  EXPECT_EQ(q.status, 1) << q.err;
  EXPECT_EQ(q.out.find(": ok: "), std::string::npos) << q.out;
  // Two lines for each file: the good one has its note and verdict, the bad one its damage and
  // verdict.
  EXPECT_EQ(Lines(q.out).size(), 4u) << q.out;
}

TEST(CheckCommand, RunsOfOneChunkTypeShareALineUnlessEachIsAsked) {
  const Bytes png = PngBuilder().IHDR(kGrey).IDAT(GreyRaw(), 5).IEND().bytes();
  const std::string path = WriteTemp("split.png", png);
  // Rounds up, because the last chunk may hold fewer than 5 bytes: 44 bytes would need (44 + 4) /
  // 5 = 9 chunks.
  const size_t idatChunks = (testpng::Zlib(GreyRaw()).size() + 4) / 5;
  auto idatLines = [](const std::string& out) {
    size_t n = 0;
    // Lines about the image data as a whole may name IDAT too, so they are left out and only lines
    // about chunks are counted.
    for (const std::string& line : Lines(out))
      n += line.find("IDAT") != std::string::npos && line.find("image data") == std::string::npos;
    return n;
  };
  const ToolRun joined = RunTool({"check", path});
  EXPECT_EQ(joined.status, 0);
  EXPECT_EQ(idatLines(joined.out), 1u) << joined.out;
  // The first IDAT chunk starts at offset 33: 8 bytes of signature, then 25 of IHDR (length 4,
  // type 4, data 13, CRC 4).
  EXPECT_NE(joined.out.find(std::to_string(idatChunks) + " IDAT chunks at 33 to "),
            std::string::npos)
      << joined.out;
  const ToolRun each = RunTool({"check", "--each-chunk", path});
  EXPECT_EQ(idatLines(each.out), idatChunks) << each.out;
}

TEST(CheckCommand, ManyFindingsOfOneKindAreCountedPastTen) {
  Bytes raw;
  for (int y = 0; y < 25; ++y) {
    // Rows 0 to 19 get the invalid filter type 7 and the last five get type 0, which explains the
    // counts 20 and 5 below.
    raw.push_back(y < 20 ? 7 : 0);
    raw.insert(raw.end(), 8, 0);
  }
  const Bytes png = PngBuilder().IHDR({8, 25, 8, 0, 0, 0, 0}).IDAT(raw).IEND().bytes();
  const json file = CheckJson({WriteTemp("many.png", png)}).at(0);
  const std::vector<json> found = FindingsOf(file, "damage", "filter-type");
  // Ten findings are listed one by one and an eleventh stands for the other 10. The damage total
  // still counts all 20 faults, not the 11 entries.
  ASSERT_EQ(found.size(), 11u) << file.dump(1);
  EXPECT_EQ(found.back()["more"], 10);
  EXPECT_EQ(file["damage"], 20);
  EXPECT_EQ(file["summary"]["rows"]["filterTypes"]["invalid"], 20);
  EXPECT_EQ(file["summary"]["rows"]["filterTypes"]["None"], 5);
}

// A width x height RGB image of zero rows, deflated and written a piece at a
// time so that the test never holds the image either.
std::string WriteLargeRgb(const std::string& name, uint32_t width, uint32_t height) {
  const fs::path p = ScratchDir() / name;
  std::ofstream out(p, std::ios::binary);
  auto put = [&](const Bytes& b) {
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  auto chunk = [&](const std::string& type, const Bytes& data) {
    Bytes c = Be32(static_cast<uint32_t>(data.size()));
    c.insert(c.end(), type.begin(), type.end());
    c.insert(c.end(), data.begin(), data.end());
    // The CRC covers the type and the data but not the length, so the first 4 bytes are skipped.
    testpng::AppendBe32(c, testpng::Crc32(c.data() + 4, c.size() - 4));
    put(c);
  };
  // A builder with no chunks added yields just the PNG signature.
  put(Bytes(PngBuilder().bytes()));
  chunk("IHDR", Cat({Be32(width), Be32(height), Bytes{8, 2, 0, 0, 0}}));
  z_stream zs{};
  deflateInit(&zs, 1);
  // One filter byte and three bytes per pixel, all zero. This buffer serves for every row, and the
  // output never needs more than the 64 KiB piece.
  Bytes row(1 + size_t{width} * 3, 0), piece(1 << 16);
  // Runs once more than there are rows. The extra turn gives no input and finishes the stream.
  for (uint32_t y = 0; y <= height; ++y) {
    zs.next_in = row.data();
    zs.avail_in = y < height ? static_cast<uInt>(row.size()) : 0;
    int r = Z_OK;
    do {
      zs.next_out = piece.data();
      zs.avail_out = static_cast<uInt>(piece.size());
      r = deflate(&zs, y < height ? Z_NO_FLUSH : Z_FINISH);
      // deflate may keep a row in its own buffers and give nothing back; the test below then
      // avoids writing an empty IDAT chunk.
      const size_t n = piece.size() - zs.avail_out;
      if (n > 0)
        chunk("IDAT", Bytes(piece.begin(), piece.begin() + static_cast<long>(n)));
    } while (zs.avail_out == 0 || (y == height && r != Z_STREAM_END));
  }
  deflateEnd(&zs);
  chunk("IEND", {});
  // The stream is closed when the function returns, so the file is complete before the caller
  // starts the tool on it.
  return p.string();
}

TEST(CheckCommand, MemoryDoesNotGrowWithTheImage) {
  long rss[2] = {};
  // The second image has eight times the rows, about 24 MiB against 192 MiB inflated, so memory
  // that followed the image would show clearly.
  const uint32_t heights[2] = {1024, 8192};
  for (int i = 0; i < 2; ++i) {
    const std::string path = WriteLargeRgb("large.png", 8192, heights[i]);
    const ToolRun r = RunTool({"check", "-q", path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, path + ": clean\n");
    rss[i] = r.maxRssKiB;
    fs::remove(path);
  }
  // 8192 x 8192 RGB inflates to 192 MiB.
  EXPECT_LT(rss[1], 64 * 1024);
  // Compares the two runs, because a fixed limit alone would miss slow growth. The 4 MiB allow for
  // ordinary variation between processes.
  EXPECT_LT(rss[1], rss[0] + 4 * 1024) << rss[0] << " KiB, then " << rss[1] << " KiB";
}

TEST(CheckCommand, UnreadableFilesAreReportedAndFail) {
  const std::string missing = (ScratchDir() / "missing.png").string();
  const std::string good = WriteTemp("fine.png", WithData(GreyZlib()));
  int status = -1;
  // The missing file comes first and a directory last, so the readable file between them shows
  // that the tool goes on after a failure and keeps the order of its arguments.
  const std::vector<json> results = CheckJson({missing, good, ScratchDir().string()}, &status);
  EXPECT_EQ(status, 1);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["file"], missing);
  EXPECT_EQ(results[0]["verdict"], "unreadable");
  EXPECT_EQ(results[0]["damage"], 0);  // not a fault of the file's content
  EXPECT_NE(results[0]["findings"][0]["message"].get<std::string>().find("No such file"),
            std::string::npos);
  EXPECT_EQ(results[1]["verdict"], "clean");
  EXPECT_EQ(results[2]["verdict"], "unreadable");
}

TEST(CheckCommand, KeywordsAreEscapedForTheTerminal) {
  // The keyword holds an ESC byte that starts a clear-screen sequence and the byte 0xE9, which is
  // e with an acute accent in Latin-1, the encoding of PNG keywords.
  const Bytes png = PngBuilder()
                        .IHDR(kGrey)
                        .IDATCompressed(GreyZlib())
                        .tEXt("Bad\x1b[2Jkey\xe9", "x")
                        .IEND()
                        .bytes();
  const ToolRun r = RunTool({"check", WriteTemp("escape.png", png)});
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // The ESC must appear as the four characters \x1b, while the accented letter is printable and
  // comes out as UTF-8: 0xE9 becomes C3 A9.
  EXPECT_NE(r.out.find("'Bad\\x1b[2Jkey\xc3\xa9'"), std::string::npos) << r.out;
}

}  // namespace
