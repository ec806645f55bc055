// pngfilter check, run as a process: the PngSuite's corrupted files each
// give their fault and its valid files are clean; files built here break one
// rule each, and the checker names it at its level; sound files of each
// family are clean and show their values in the verbose form.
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

// Built during static initialisation and read only inside test bodies, so the order in which this
// and the tables below are initialised does not matter.
const std::string kSuite = std::string(PNGFILTER_TEST_DATA) + "/pngsuite";

using ToolRun = testproc::ProcessRun;
using testproc::ScratchDir;
using testproc::Slurp;

// Each call is a separate run of the tool that shares nothing with the test but files and
// arguments. The tests read the exit status, both output streams and the peak memory from the
// result.
ToolRun RunTool(const std::vector<std::string>& args) {
  return testproc::RunProgram(PNGFILTER_TOOL, args);
}

// getline drops the line feed and gives no extra entry for one at the end of the text, so "a\nb\n"
// gives two lines, while an empty line in the middle is kept as an empty string. The tests that
// count lines depend on this.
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
  // The files follow the options in the caller's order, and the tests take results[i] to be the
  // object for files[i].
  std::vector<std::string> args{"check", "--json"};
  args.insert(args.end(), files.begin(), files.end());
  ToolRun r = RunTool(args);
  // The status is handed back, not judged here, because some callers expect 1 and others 0.
  if (status)
    *status = r.status;
  // Each line of standard output has to be one whole JSON object. Any other text there makes
  // json::parse throw, and GoogleTest reports that as a failure of the calling test.
  std::vector<json> objects;
  for (const std::string& line : Lines(r.out))
    objects.push_back(json::parse(line));
  // EXPECT and not ASSERT, since the ASSERT macros need a function that returns void. A short
  // result is still returned, so callers take the first object with at(0), which throws on an
  // empty vector.
  EXPECT_EQ(objects.size(), files.size()) << r.out << r.err;
  return objects;
}

// Picks the findings that match both level and code, in the order the tool gave them, so found[0]
// is the first one reported. The object must have "findings", and each finding "level" and "code":
// operator[] on a const json does not handle an absent key.
std::vector<json> FindingsOf(const json& file, const std::string& level, const std::string& code) {
  std::vector<json> found;
  for (const json& f : file["findings"])
    if (f["level"] == level && f["code"] == code)
      found.push_back(f);
  return found;
}

// Gives the path as a string because it goes straight into the tool's argument list. Some names
// are used more than once (plain.png by two tests, geometry.png by each geometry), so a test has
// to write its own file before it runs the tool.
std::string WriteTemp(const std::string& name, const Bytes& bytes) {
  return testproc::WriteScratch(name, bytes).string();
}

// ---------------------------------------------------------------------------
// The PngSuite.

struct SuiteFault {
  // The name within kSuite. The test's own name is cut from it, so it must be eight letters or
  // digits followed by ".png".
  const char* file;
  // Compared with the "code" of findings at level "error" only.
  const char* code;
  // A part of the message, looked for in the first finding with that code and not in later ones.
  const char* says;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure output; without it the
// struct would be shown as raw bytes.
void PrintTo(const SuiteFault& f, std::ostream* os) {
  *os << f.file;
}

// Adds nothing to the base: it fixes the parameter type and gives TEST_P and the table below a
// common suite name.
class SuiteCorrupt : public testing::TestWithParam<SuiteFault> {};

// Asks three things of each file: the exit status for damage, the verdict, and a finding with the
// expected code whose message holds the expected words. Other findings may stand beside it, as one
// broken byte can upset more than one rule.
TEST_P(SuiteCorrupt, NamesItsFault) {
  const SuiteFault& c = GetParam();
  int status = 0;
  const json file = CheckJson({kSuite + "/" + c.file}, &status).at(0);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(file["verdict"], "damaged");
  const std::vector<json> found = FindingsOf(file, "error", c.code);
  // ASSERT stops the test here, because the next check reads found[0].
  ASSERT_FALSE(found.empty()) << file.dump(1);
  EXPECT_NE(found[0]["message"].get<std::string>().find(c.says), std::string::npos)
      << found[0].dump();
}

// The signature rows are told apart by their words. A PNG starts 89 50 4e 47 0d 0a 1a 0a, so "89
// 51 4e 47" shows a wrong second byte, "89 50 4e 67" a wrong fourth, and "0d 0a 20 0a" a 1a that
// became 20. The "crc" rows name the chunk whose checksum fails.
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
                           // Keeps the eight characters before ".png", so xc1n0g08.png becomes
                           // xc1n0g08. A dot is not allowed in a GoogleTest name.
                           return std::string(i.param.file).substr(0, 8);
                         });

// Passes all files to a single run of the tool, so one exit status covers the whole set and the
// objects tell which file failed. The directory order is unspecified, which does no harm, as each
// object is judged by its own values.
TEST(SuiteValid, EveryFileIsClean) {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(kSuite))
    if (e.path().extension() == ".png" && e.path().filename().string()[0] != 'x')
      files.push_back(e.path().string());
  // Without a lower limit, a nearly empty directory would let the loop below pass with hardly
  // anything checked.
  ASSERT_GT(files.size(), 150u);
  // Starts at a value the test does not accept, so a status that was not filled in cannot pass for
  // 0.
  int status = -1;
  const std::vector<json> results = CheckJson(files, &status);
  EXPECT_EQ(status, 0);
  for (const json& r : results) {
    EXPECT_EQ(r["verdict"], "clean") << r.dump(1);
    EXPECT_EQ(r["errors"], 0);
    EXPECT_EQ(r["warnings"], 0);
    // Every row was seen and its filter type is valid.
    ASSERT_TRUE(r["summary"].contains("rows")) << r["file"];
    // Both numbers come from the tool, so this shows that it agrees with itself. CleanGeometry
    // below compares its byte counts with data laid out on the test's side.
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

// The rows before compression: a filter byte and 8 samples each, so 9 bytes a row and 36 for the
// full image. Asking for 3 or 5 rows gives 27 or 45 bytes, which the tests of too little and too
// much data use. The largest sample, 7 * 16 + 4 = 116, fits a byte.
Bytes GreyRaw(uint32_t rows = 4) {
  Bytes raw;
  for (uint32_t y = 0; y < rows; ++y) {
    // The modulo matters only for a fifth row, whose filter type goes back to 0. The samples that
    // follow are stored as filtered bytes; no filter is applied to them, so the decoded pixels
    // differ from these values.
    raw.push_back(static_cast<uint8_t>(y % 4));
    for (uint32_t x = 0; x < 8; ++x)
      raw.push_back(static_cast<uint8_t>(x * 16 + y));
  }
  return raw;
}

// The builders below change this stream by position: bytes 0 and 1 are the zlib header, the
// deflate data starts at byte 2, and the last four bytes are the Adler-32 of the raw rows.
Bytes GreyZlib() {
  return testpng::Zlib(GreyRaw());
}

// Takes a finished zlib stream, so damage done to it reaches the file as it is, inside an IDAT
// chunk that is well formed. Used with GreyZlib() unchanged it gives the plain sound file of
// several tests.
Bytes WithData(const Bytes& zlibData) {
  return PngBuilder().IHDR(kGrey).IDATCompressed(zlibData).IEND().bytes();
}

// PNG stores its integers with the highest byte first, so 1 becomes 00 00 00 01.
Bytes Be32(uint32_t v) {
  Bytes b;
  testpng::AppendBe32(b, v);
  return b;
}

// Joins the parts in order. Mind the brackets in the arguments: Bytes{0, 16} is the two bytes 0
// and 16, whereas Bytes(10, 1) is ten bytes of value 1.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies by length, so NUL bytes inside the string survive. A literal with a NUL must be made into
// a string with its length given, or it ends at the NUL.
Bytes Str(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// One file and the finding expected of it. The level also settles the expected exit status and
// verdict, so a row does not state them.
struct Built {
  // Serves as the test's name and as the stem of the file written, so it has to be unique in the
  // table and made of letters and digits.
  const char* name;
  // Called in the test body, not when the table is initialised, so the file is built only when its
  // test runs.
  std::function<Bytes()> build;
  const char* level;  // "error", "warning" or "note"
  const char* code;
  const char* says;  // part of the finding's message
  // Compared with the first finding only, whereas `says` may match any finding of the same level
  // and code. Keys that are not listed are not checked, and null skips the comparison.
  json fields;       // fields the finding carries, or null
};

void PrintTo(const Built& b, std::ostream* os) {
  *os << b.name;
}

// Takes its files from kBuilt; there is no set-up to share between them.
class BuiltFile : public testing::TestWithParam<Built> {};

// Builds the file, writes it, runs the check once and compares status, verdict and findings with
// the row. The verdict follows the gravest finding, so a file in a "warning" or "note" row must
// cause nothing graver than its own level.
TEST_P(BuiltFile, ReportsIt) {
  const Built& c = GetParam();
  int status = -1;
  const json file = CheckJson({WriteTemp(std::string(c.name) + ".png", c.build())}, &status).at(0);
  const std::string level = c.level;
  // Warnings and notes leave the exit status at 0 here, as --strict is not given.
  EXPECT_EQ(status, level == "error" ? 1 : 0);
  EXPECT_EQ(file["verdict"], level == "error"     ? "damaged"
                             : level == "warning" ? "clean with warnings"
                                                  : "clean")
      << file.dump(1);
  if (level != "error") {
    EXPECT_EQ(file["errors"], 0) << file.dump(1);
  }
  const std::vector<json> found = FindingsOf(file, c.level, c.code);
  // The fields are read from found[0] further down, so the test must not go on with an empty list.
  ASSERT_FALSE(found.empty()) << file.dump(1);
  // A file may give several findings with the same level and code, and the expected words may be
  // in any of them.
  bool said = false;
  for (const json& f : found)
    said = said || f["message"].get<std::string>().find(c.says) != std::string::npos;
  EXPECT_TRUE(said) << c.says << " in " << file.dump(1);
  // True for rows that list fields; a row with nullptr holds a JSON null and passes over this.
  if (c.fields.is_object()) {
    for (const auto& [key, value] : c.fields.items())
      EXPECT_EQ(found[0][key], value) << key << " in " << found[0].dump();
  }
}

// The length 7 keeps the NUL between keyword and text, which makes the chunk a correct tEXt apart
// from its checksum. The message shows the stored CRC in hexadecimal, while the JSON field holds
// it as a number.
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
  // The last byte belongs to the Adler-32. Flipping one bit is sure to change it, and the deflate
  // data before it still inflates to the full 36 bytes.
  z.back() ^= 0x01;
  return WithData(z);
}

Bytes CutShort() {
  Bytes z = GreyZlib();
  // Takes the 4 bytes of the Adler-32 and the last 8 of the deflate data, so the stream stops
  // before its final block ends. The chunk around it is intact: the fault is in the stream, not in
  // the file's length.
  z.resize(z.size() - 12);
  return WithData(z);
}

Bytes CutInChecksum() {
  Bytes z = GreyZlib();
  // Leaves the deflate data whole and two bytes of the checksum, hence "2 of 4 bytes" in the
  // expected message. It has the same code as CutShort but stops at a different point of the
  // stream.
  z.resize(z.size() - 2);
  return WithData(z);
}

// The three bytes stay inside the IDAT chunk, after the end of the zlib stream. Bytes after the
// IEND chunk are a different finding, see DataAfterIend.
Bytes ExtraData() {
  return WithData(Cat({GreyZlib(), Bytes{1, 2, 3}}));
}

// 27 bytes where 36 are needed. The data ends exactly after row 2, and since rows count from 0 the
// shortage is reported in row 3.
Bytes TooLittle() {
  return WithData(testpng::Zlib(GreyRaw(3)));
}

// 45 bytes where 36 are needed, so exactly one row, 9 bytes, is left over.
Bytes TooMuch() {
  return WithData(testpng::Zlib(GreyRaw(5)));
}

Bytes BadFilter() {
  Bytes raw = GreyRaw();
  // A row takes 9 bytes, so byte 18 is the filter byte of the third row. The valid types are 0 to
  // 4, which makes 5 the first invalid one.
  raw[2 * 9] = 5;  // row 2
  return WithData(testpng::Zlib(raw));
}

// 8 x 8 grey, Adam7: passes 1 and 2 are one pixel each (2 bytes with the
// filter byte), so pass 3 starts at byte 4.
Bytes BadFilterInterlaced() {
  std::vector<Bytes> rows(8, Bytes(8, 0x40));
  Bytes raw = testpng::Adam7Raw(rows, 8, 8, 0);
  // The row in the finding counts within its pass: "pass 3, row 0" is row 4 of the image, because
  // pass 3 starts there.
  raw[4] = 9;
  return PngBuilder().IHDR({8, 8, 8, 0, 0, 0, 1}).IDAT(raw).IEND().bytes();
}

Bytes BadZlibHeader() {
  Bytes z = GreyZlib();
  // The two header bytes, read as one number, must be a multiple of 31. Changing the second byte
  // by one breaks that and leaves the first byte, with method and window size, as it was.
  z[1] ^= 0x01;
  return WithData(z);
}

// Byte 2 is the first after the zlib header, so the header still passes and the inflater fails at
// the first block. The expected words, "invalid block type", are zlib's own message.
Bytes BrokenDeflate() {
  Bytes z = GreyZlib();
  z[2] = 0xFF;  // a final block of the reserved type 3
  return WithData(z);
}

// A legal place for text, so this earns a note and the file stays clean. The command test below
// uses it as its good file with something to report.
Bytes TextAfterImage() {
  return PngBuilder().IHDR(kGrey).IDATCompressed(GreyZlib()).tEXt("Comment", "late").IEND().bytes();
}

// Like TextAfterImage, for an XMP packet: iTXt under its registered keyword. The expected words
// are that keyword, which shows that the finding names the chunk's contents and not only its type.
Bytes XmpAfterImage() {
  return PngBuilder()
      .IHDR(kGrey)
      .IDATCompressed(GreyZlib())
      .iTXt("XML:com.adobe.xmp", "", "", "<x:xmpmeta/>")
      .IEND()
      .bytes();
}

// A grey image with the chunks given before its image data (and after it).
using Piece = std::pair<std::string, Bytes>;
// Writes the chunks in the order given, next to an image that is sound. `before` lands between
// IHDR and IDAT, `after` between IDAT and IEND, so a rule about position can be tested with a
// chunk whose contents are correct.
Bytes Grey(std::initializer_list<Piece> before, std::initializer_list<Piece> after = {}) {
  PngBuilder b;
  b.IHDR(kGrey);
  for (const Piece& p : before)
    b.Chunk(p.first, p.second);
  b.IDATCompressed(GreyZlib());
  for (const Piece& p : after)
    b.Chunk(p.first, p.second);
  return b.IEND().bytes();
}

// The usual way to test one chunk's contents. The type is not checked here, and one row passes a
// critical type through it.
Bytes Ancillary(const std::string& type, const Bytes& data) {
  return Grey({{type, data}});
}

// A 4 x 2 palette image of three entries: the chunks given before PLTE, then
// after it, then rows of the given filter type and bytes.
Bytes Palette(std::initializer_list<Piece> beforePlte,
              std::initializer_list<Piece> afterPlte,
              const Bytes& raw = {0, 0, 1, 2, 0, 0, 2, 1, 0, 0}) {
  PngBuilder b;
  // The default rows have filter type 0 and the indices 0 1 2 0 and 2 1 0 0, all below the three
  // entries. A row that passes its own bytes must give 2 rows of 5 bytes, filter byte included.
  b.IHDR({4, 2, 8, 3, 0, 0, 0});
  for (const Piece& p : beforePlte)
    b.Chunk(p.first, p.second);
  b.PLTE({0, 0, 0, 128, 128, 128, 255, 255, 255});
  for (const Piece& p : afterPlte)
    b.Chunk(p.first, p.second);
  return b.IDAT(raw).IEND().bytes();
}

// A 2 x 2 image with two palette entries. With both flags false it would follow the rules; each
// flag moves one chunk to a wrong place, and PLTE is written exactly once in every case, so it is
// misplaced but not missing.
Bytes PaletteImage(bool plteAfterIdat, bool trnsFirst) {
  PngBuilder b;
  b.IHDR({2, 2, 8, 3, 0, 0, 0});
  if (trnsFirst)
    b.tRNS({0});
  if (!plteAfterIdat)
    b.PLTE({0, 0, 0, 255, 255, 255});
  // Two rows of filter type 0 with indices 0 1 and 1 0, within the two entries.
  b.IDAT({0, 0, 1, 0, 1, 0});
  if (plteAfterIdat)
    b.PLTE({0, 0, 0, 255, 255, 255});
  return b.IEND().bytes();
}

// Splitting the stream over two IDAT chunks is allowed, and the halves join to the complete
// stream. Only the text chunk between them breaks a rule.
Bytes IdatGap() {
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

// Text chunk data from its parts.
Bytes TextData(const std::string& keyword, const std::string& text) {
  // The single zero is the separator that ends the keyword. An empty keyword therefore gives data
  // that starts with that zero.
  return Cat({Str(keyword), Bytes{0}, Str(text)});
}
// zTXt and iCCP share this layout: a name, a NUL, the compression method and a zlib stream. Method
// 0 is the only one defined, so other values serve as faults.
Bytes CompressedData(const std::string& keyword, uint8_t method, const Bytes& zlibData) {
  return Cat({Str(keyword), Bytes{0, method}, zlibData});
}
// The keyword is fixed as "Title". The caller has to make flag and text agree: with flag 1 the
// text passed in must already be a zlib stream, with flag 0 it is plain. The language and the
// translated keyword each end with a NUL, even when empty.
Bytes ItxtData(uint8_t flag,
               uint8_t method,
               const std::string& language,
               const std::string& translated,
               const Bytes& text) {
  return Cat({Str("Title"), Bytes{0, flag, method}, Str(language), Bytes{0}, Str(translated),
              Bytes{0}, text});
}
// Keeps the first half, so the zlib header is intact and the stream ends early. Used for text and
// for a profile.
Bytes CutZlib(const std::string& text) {
  Bytes z = testpng::Zlib(Str(text));
  z.resize(z.size() / 2);
  return z;
}

// Chromaticities are stored times 100000: 31270 stands for 0.3127 and 32900 for 0.329. The order
// is white, red, green, blue, each x then y; only the white x changes between tests.
Bytes Chrm(uint32_t whiteX) {
  return Cat({Be32(whiteX), Be32(32900), Be32(64000), Be32(33000), Be32(30000), Be32(60000),
              Be32(15000), Be32(6000)});
}

// The name is sound and the method is 0, so what a test learns depends on the stream it passes.
// The inflated bytes need not be a real profile: the sound file "Profile" passes with 300 equal
// bytes.
Bytes IccpData(const Bytes& zlibData) {
  return CompressedData("Display P3", 0, zlibData);
}

// The fields of an APNG frame control; by default the whole 8 x 4 image.
struct FrameSpec {
  // The tests fill this by position, so the order of the members matters: {1, 4, 4, 5, 0} is
  // sequence 1, 4 x 4 pixels, at x 5 and y 0.
  uint32_t sequence = 0, width = 8, height = 4, x = 0, y = 0;
  // They come sixth and seventh in such a list: {1, 8, 4, 0, 0, 3} sets dispose to 3, and one more
  // value sets blend.
  uint8_t dispose = 0, blend = 0;
};
// Builds the 26 bytes of an fcTL: five 32-bit numbers, then a delay of two 16-bit numbers, 1 and
// 10, then the two operations. The delay is what the sound animation shows as "1/10 s".
Bytes Fctl(const FrameSpec& f) {
  return Cat({Be32(f.sequence), Be32(f.width), Be32(f.height), Be32(f.x), Be32(f.y),
              Bytes{0, 1, 0, 10, f.dispose, f.blend}});
}

// An animation of two frames: the first is the image data, the second's data
// is the frame data given (by default the whole image).
Bytes Animation(uint32_t announced,
                uint32_t plays = 3,
                FrameSpec first = {},
                FrameSpec second = {1},
                const Bytes& frameData = GreyZlib(),
                uint32_t dataSequence = 2) {
  // fcTL and fdAT chunks share one run of sequence numbers, here 0, 1 and 2; the IDAT has none.
  // The file holds two frames whatever `announced` says, so 3 or 0 there is a fault, and a changed
  // sequence in `second` needs a matching `dataSequence`.
  return PngBuilder()
      .IHDR(kGrey)
      .Chunk("acTL", Cat({Be32(announced), Be32(plays)}))
      .Chunk("fcTL", Fctl(first))
      .IDATCompressed(GreyZlib())
      .Chunk("fcTL", Fctl(second))
      .Chunk("fdAT", Cat({Be32(dataSequence), frameData}))
      .IEND()
      .bytes();
}

// 100 x 6 grey whose last three rows repeat the first three, so that deflate
// copies them from 303 bytes back; its zlib header declares the window cmf
// gives (0x08: 256 bytes, 0x18: 512 bytes).
Bytes FarCopy(uint8_t cmf) {
  // Three rows of 101 bytes make 303, and that is the distance of the copy. It lies beyond a
  // window of 256 bytes and within one of 512, so the same data serves a faulty file and a sound
  // one.
  Bytes raw;
  for (int y = 0; y < 3; ++y) {
    raw.push_back(0);
    for (int x = 0; x < 100; ++x)
      raw.push_back(static_cast<uint8_t>(x * x * 7 + x * 13 + y * 101));
  }
  raw.insert(raw.end(), raw.begin(), raw.end());
  z_stream zs{};
  // Negative window bits ask zlib for bare deflate data without header or checksum, here with a 32
  // KiB window. That lets the copy reach back 303 bytes whatever window the hand-made header then
  // declares.
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // The 606 bytes of input fit here even if they do not shrink, so the single call with Z_FINISH
  // can complete the stream.
  Bytes deflated(1024);
  zs.next_in = raw.data();
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = deflated.data();
  zs.avail_out = static_cast<uInt>(deflated.size());
  deflate(&zs, Z_FINISH);
  deflated.resize(zs.total_out);
  deflateEnd(&zs);
  uint8_t flg = 0;
  // Finds the smallest second header byte that makes the pair a multiple of 31. For 0x18: 24 * 256
  // = 6144 leaves 6, so 25 (0x19) is added, and the sound file expects "18 19". The result stays
  // below 32, so the level bits at the top are 0, shown as "fastest".
  while ((cmf * 256 + flg) % 31 != 0)
    ++flg;
  // The checksum covers the raw rows, not the deflated bytes, and starts from 1, the Adler-32 of
  // no data.
  const Bytes z =
      Cat({Bytes{cmf, flg}, deflated,
           Be32(static_cast<uint32_t>(adler32(1, raw.data(), static_cast<uInt>(raw.size()))))});
  return PngBuilder().IHDR({100, 6, 8, 0, 0, 0, 0}).IDATCompressed(z).IEND().bytes();
}

// Frame 2 is declared 8 x 2 and so needs 2 * 9 = 18 bytes, but its data holds a single row of 9.
// The image data of the first frame is complete, so the shortage belongs to frame 2 alone.
Bytes ShortFrameData() {
  return Animation(2, 3, {}, {1, 8, 2}, testpng::Zlib(GreyRaw(1)));
}

// A row gives the name, builder, level, code, words and fields. The file should follow all other
// rules, or the finding under test is mixed with others; for rows below "error" a graver finding
// fails the test outright. The builders run later, one for each test.
const Built kBuilt[] = {
    {"BadCrc", BadCrc, "error", "crc", "CRC 12345678", {{"chunk", "tEXt"}, {"crc", 0x12345678}}},
    {"BadAdler", BadAdler, "error", "adler32", "Adler-32", nullptr},
    {"CutShort", CutShort, "error", "zlib-incomplete", "cut short", nullptr},
    {"CutInChecksum", CutInChecksum, "error", "zlib-incomplete", "2 of 4 bytes", nullptr},
    {"ExtraData", ExtraData, "error", "zlib-extra", "3 bytes after the end", {{"bytes", 3}}},
    {"TooLittle", TooLittle, "error", "data-short", "in row 3", {{"expected", 36}}},
    {"TooMuch", TooMuch, "error", "data-long", "9 more", {{"inflated", 45}}},
    {"BadFilter", BadFilter, "error", "filter-type", "row 2", {{"row", 2}, {"filter", 5}}},
    {"BadFilterInterlaced",
     BadFilterInterlaced,
     "error",
     "filter-type",
     "pass 3, row 0",
     {{"pass", 3}, {"row", 0}, {"filter", 9}}},
    {"BadZlibHeader", BadZlibHeader, "error", "zlib-header", "check bits", nullptr},
    {"BrokenDeflate", BrokenDeflate, "error", "zlib-data", "invalid block type", nullptr},
    {"BeyondDeclaredWindow",
     [] { return FarCopy(0x08); },
     "error",
     "zlib-window",
     "reaches back 303 bytes, beyond the 256-byte window the zlib header declares",
     {{"distance", 303}, {"window", 256}}},
    {"IhdrNotFirst",
     [] { return PngBuilder().gAMA(45455).IHDR(kGrey).IDATCompressed(GreyZlib()).IEND().bytes(); },
     "error", "order", "first chunk", nullptr},
    {"PlteAfterIdat",
     [] { return PaletteImage(true, false); },
     "error",
     "order",
     "after the image data",
     {{"chunk", "PLTE"}}},
    {"TrnsBeforePlte",
     [] { return PaletteImage(false, true); },
     "error",
     "order",
     "before PLTE",
     {{"chunk", "tRNS"}}},
    {"IdatGap", IdatGap, "error", "order", "not consecutive", nullptr},
    {"DataAfterIend",
     [] {
       // "trailing" has 8 letters, and that is the count the message gives.
       return Cat({WithData(GreyZlib()), Str("trailing")});
     },
     "error", "after-iend", "8 bytes after the IEND chunk", nullptr},
    {"NoIend", [] { return PngBuilder().IHDR(kGrey).IDATCompressed(GreyZlib()).bytes(); }, "error",
     "missing", "no IEND", nullptr},
    {"FileCutShort",
     [] {
       Bytes b = WithData(GreyZlib());
       // The last 20 bytes are the IEND chunk (12), the checksum of the IDAT chunk (4) and the
       // last 4 bytes of its data. The file therefore ends inside IDAT, short of the length that
       // chunk declares.
       return testpng::Truncate(b, b.size() - 20);
     },
     "error", "truncated", "the file ends", nullptr},
    {"DuplicateGama",
     [] {
       return Grey({{"gAMA", Be32(45455)}, {"gAMA", Be32(100000)}});
     },
     "error", "duplicate", "second gAMA", nullptr},
    {"UnknownCritical",
     [] {
       // The case of the first letter decides: a capital marks a chunk a decoder must understand,
       // so an unknown one is an error. The third letter is a capital too, which keeps the
       // reserved bit out of this test.
       return Ancillary("ABCD", {1, 2});
     },
     "error", "unknown-critical", "ABCD", nullptr},
    {"UnknownAncillary",
     [] {
       // The small first letter makes the chunk optional, so an unknown one earns only a note. The
       // third letter must be a capital; the small v in "prvt" is what the next row reports.
       return Ancillary("grAb", {1, 2});
     },
     "note",
     "unknown-chunk",
     "not known here",
     {{"chunk", "grAb"}}},
    {"ReservedBit",
     [] { return Ancillary("prvt", {1}); },
     "error",
     "chunk-type",
     "reserved bit",
     {{"chunk", "prvt"}}},
    {"LengthTopBit",
     [] {
       // The data really is 4 bytes long, and only the top bit of the length is added. PNG lengths
       // go up to 2^31-1, so that bit may not be set.
       return PngBuilder().IHDR(kGrey).RawChunk(0x80000004u, "tEXt", Str("abcd")).IEND().bytes();
     },
     "error", "chunk-length", "top bit", nullptr},
    {"NotPng", [] { return Str("GIF89a, or anything but a PNG file"); }, "error", "signature",
     "not a PNG file", nullptr},
    {"Empty", [] { return Bytes{}; }, "error", "signature", "empty", nullptr},
    {"WrongSrgbSize",
     [] {
       // sRGB holds a single byte, the rendering intent. Both bytes are 0, a valid intent, so only
       // the size is wrong.
       return Ancillary("sRGB", {0, 0});
     },
     "error", "chunk-size", "2 bytes", nullptr},
    {"TextAfterImage",
     TextAfterImage,
     "note",
     "text-after-image",
     "'Comment'",
     {{"chunk", "tEXt"}}},
    {"XmpAfterImage",
     XmpAfterImage,
     "note",
     "text-after-image",
     "XML:com.adobe.xmp",
     {{"chunk", "iTXt"}}},

    // Text chunks.
    {"EmptyKeyword", [] { return Ancillary("tEXt", TextData("", "x")); }, "error", "keyword",
     "is empty", nullptr},
    {"LongKeyword", [] { return Ancillary("tEXt", TextData(std::string(80, 'k'), "x")); }, "error",
     "keyword", "80 bytes long", nullptr},
    {"KeywordLeadingSpace", [] { return Ancillary("tEXt", TextData(" Title", "x")); }, "error",
     "keyword", "starts with a space", nullptr},
    {"KeywordTrailingSpace",
     [] { return Ancillary("zTXt", CompressedData("Title ", 0, testpng::Zlib(Str("x")))); },
     "error",
     "keyword",
     "ends with a space",
     {{"chunk", "zTXt"}}},
    {"KeywordDoubleSpace",
     [] {
       // The five zeros are the NUL after the keyword, flag, method, and the NULs that end an
       // empty language and an empty translated keyword. The text is empty, so the two spaces are
       // the only fault.
       return Ancillary("iTXt", Cat({Str("A  B"), Bytes{0, 0, 0, 0, 0}}));
     },
     "error",
     "keyword",
     "two spaces",
     {{"chunk", "iTXt"}}},
    {"KeywordControl", [] { return Ancillary("tEXt", TextData("Ti\x01tle", "x")); }, "error",
     "keyword", "byte 01", nullptr},
    {"TextNoSeparator", [] { return Ancillary("tEXt", Str("Title")); }, "error", "text",
     "no NUL after the keyword", nullptr},
    {"TextNul", [] { return Ancillary("tEXt", TextData("Title", std::string("ab\0c", 4))); },
     "error", "text", "NUL byte at 2", nullptr},
    {"TextEscape", [] { return Ancillary("tEXt", TextData("Title", "a\x1b[2J")); }, "warning",
     "text", "control character other than line feed at byte 1", nullptr},
    {"ZtxtMethod",
     [] { return Ancillary("zTXt", CompressedData("Title", 1, testpng::Zlib(Str("x")))); }, "error",
     "text", "compression method 1", nullptr},
    {"ZtxtNoMethod",
     [] {
       // The data ends right after the keyword's NUL, where the method byte should follow.
       return Ancillary("zTXt", Cat({Str("Title"), Bytes{0}}));
     },
     "error", "text", "no compression method", nullptr},
    {"ZtxtCutShort",
     [] { return Ancillary("zTXt", CompressedData("Title", 0, CutZlib("some text, some text"))); },
     "error", "compressed", "cut short", nullptr},
    {"ZtxtBroken",
     [] {
       // 78 9c is a valid zlib header, so the failure comes from the data after it: ff announces a
       // block of the reserved type.
       return Ancillary("zTXt", CompressedData("Title", 0, {0x78, 0x9c, 0xff, 0xff}));
     },
     "error", "compressed", "broken", nullptr},
    {"ZtxtAfterEnd",
     [] {
       // The stream before the two added bytes is complete, which separates this from a broken or
       // cut one.
       return Ancillary("zTXt",
                        CompressedData("Title", 0, Cat({testpng::Zlib(Str("x")), Bytes{7, 7}})));
     },
     "error", "compressed", "2 bytes after the end", nullptr},
    {"ZtxtControl",
     [] { return Ancillary("zTXt", CompressedData("Title", 0, testpng::Zlib(Str("bell\x07")))); },
     "warning", "text", "at byte 4", nullptr},
    {"ZtxtBomb",
     [] {
       // 65u << 20 is 65 MiB, one more than the limit in the message. A run of one letter deflates
       // to a tiny part of that, so the file stays small. The finding is a warning, so the verdict
       // stays clean with warnings.
       return Ancillary("zTXt",
                        CompressedData("Title", 0, testpng::Zlib(Bytes((65u << 20), 'a'), 9)));
     },
     "warning", "compressed", "more than 64 MiB", nullptr},
    {"ItxtFlag", [] { return Ancillary("iTXt", ItxtData(2, 0, "en", "", Str("x"))); }, "error",
     "text", "compression flag 2", nullptr},
    {"ItxtMethod",
     [] { return Ancillary("iTXt", ItxtData(1, 1, "en", "", testpng::Zlib(Str("x")))); }, "error",
     "text", "compression method 1", nullptr},
    {"ItxtShort",
     [] {
       // The zeros are the NUL after the keyword, the flag and the method. The language "en" then
       // runs to the end of the data without its NUL.
       return Ancillary("iTXt", Cat({Str("Title"), Bytes{0, 0, 0}, Str("en")}));
     },
     "error", "text", "too short for its fields", nullptr},
    {"ItxtNotUtf8",
     [] {
       // FF occurs nowhere in UTF-8. It is the second byte of the text, and positions count from
       // 0, hence "at byte 1".
       return Ancillary("iTXt", ItxtData(0, 0, "en", "", Bytes{'a', 0xFF, 'b'}));
     },
     "error", "text", "not UTF-8 (at byte 1)", nullptr},
    {"ItxtCompressedNotUtf8",
     [] {
       // C3 opens a character of two bytes and the text stops there. The flag is 1, so this is
       // found in the inflated text and not in the chunk's bytes.
       return Ancillary("iTXt", ItxtData(1, 0, "en", "", testpng::Zlib(Bytes{'a', 0xC3})));
     },
     "error", "text", "ends inside a UTF-8 character", nullptr},
    {"ItxtTranslatedNotUtf8",
     [] { return Ancillary("iTXt", ItxtData(0, 0, "de", "Tit\xe9l", Str("x"))); }, "error", "text",
     "translated keyword is not UTF-8", nullptr},
    {"ItxtLanguage", [] { return Ancillary("iTXt", ItxtData(0, 0, "en_GB", "", Str("x"))); },
     "warning", "text", "language tag 'en_GB'", nullptr},

    // Colour chunks before PLTE, and the palette's own.
    {"GamaAfterPlte",
     [] {
       // From here to CicpAfterPlte each row places a chunk with valid contents between PLTE and
       // IDAT, so its place is the only fault. These chunks must come before the palette.
       return Palette({}, {{"gAMA", Be32(45455)}});
     },
     "error",
     "order",
     "after PLTE",
     {{"chunk", "gAMA"}}},
    {"ChrmAfterPlte",
     [] {
       return Palette({}, {{"cHRM", Chrm(31270)}});
     },
     "error",
     "order",
     "after PLTE",
     {{"chunk", "cHRM"}}},
    {"IccpAfterPlte",
     [] {
       return Palette({}, {{"iCCP", IccpData(testpng::Zlib(Bytes(40, 1)))}});
     },
     "error",
     "order",
     "after PLTE",
     {{"chunk", "iCCP"}}},
    {"SbitAfterPlte",
     [] {
       return Palette({}, {{"sBIT", {5, 5, 5}}});
     },
     "error",
     "order",
     "after PLTE",
     {{"chunk", "sBIT"}}},
    {"SrgbAfterPlte",
     [] {
       return Palette({}, {{"sRGB", {0}}});
     },
     "error",
     "order",
     "after PLTE",
     {{"chunk", "sRGB"}}},
    {"CicpAfterPlte",
     [] {
       return Palette({}, {{"cICP", {1, 13, 0, 1}}});
     },
     "error",
     "order",
     "after PLTE",
     {{"chunk", "cICP"}}},
    {"BkgdBeyondPalette",
     [] {
       // Three entries have the indices 0 to 2, so 3 is the first beyond them.
       return Palette({}, {{"bKGD", {3}}});
     },
     "error", "chunk-value", "palette entry 3 is beyond the palette's 3", nullptr},
    {"TrnsLongerThanPalette",
     [] {
       // More alpha values than palette entries is a fault; fewer is allowed, as the sound file
       // "Palette" shows with two for three.
       return Palette({}, {{"tRNS", {0, 0, 0, 0}}});
     },
     "error", "chunk-size", "4 entries, the palette has 3", nullptr},
    {"HistLength",
     [] {
       // A histogram has a 16-bit number for each palette entry: three entries need 6 bytes, and
       // these are 4.
       return Palette({}, {{"hIST", {0, 1, 0, 2}}});
     },
     "error", "chunk-size", "need 6", nullptr},
    {"HistWithoutPalette",
     [] {
       // The image is grey and has no palette that the histogram could describe.
       return Ancillary("hIST", {0, 1});
     },
     "error", "order", "without a PLTE", nullptr},
    {"PaletteIndex",
     // Row 1 is filtered Up: its raw bytes stay below 3 but its second pixel
     // is 1 + 2 = 3, beyond the three entries.
     [] {
       // The check has to undo the filter before it compares indices. Pixel 2 of the row comes to
       // 2 + 1 = 3 as well, and the expected finding names the first such pixel.
       return Palette({}, {}, {0, 0, 1, 2, 0, 2, 0, 2, 1, 0});
     },
     "error",
     "palette-index",
     "row 1: pixel 1 has palette index 3",
     {{"row", 1}, {"index", 3}}},
    {"PaletteIndexInterlaced",
     [] {
       // 2-bit, two entries, Adam7 on 1 x 2: pass 1 is row 0, pass 7 row 1.
       return PngBuilder()
           .IHDR({1, 2, 2, 3, 0, 0, 1})
           .PLTE({0, 0, 0, 255, 255, 255})
           .IDAT({0, 0x40, 0, 0xC0})
           .IEND()
           .bytes();
     },
     "error",
     "palette-index",
     "pass 7, row 0: pixel 0 has palette index 3",
     {{"pass", 7}}},

    {"PaletteIndexPacked",
     [] {
       // Two pixels to a byte, high half first: 12 01 05 22 is 1 2 0 1 0 5 2 2. Nine palette bytes
       // are three entries, so pixel 5 with index 5 is the only one out of range.
       return PngBuilder()
           .IHDR({8, 1, 4, 3, 0, 0, 0})
           .PLTE(Bytes(9, 0x80))
           .IDAT({0, 0x12, 0x01, 0x05, 0x22})
           .IEND()
           .bytes();
     },
     "error",
     "palette-index",
     "row 0: pixel 5 has palette index 5",
     {{"column", 5}}},

    // Values.
    {"GamaZero", [] { return Ancillary("gAMA", Be32(0)); }, "warning", "chunk-value", "gamma 0",
     nullptr},
    {"GamaTooLarge", [] { return Ancillary("gAMA", Be32(0x80000000u)); }, "error", "chunk-value",
     "above 2^31-1", nullptr},
    {"ChrmTooLarge", [] { return Ancillary("cHRM", Chrm(0x80000000u)); }, "error", "chunk-value",
     "white x 2147483648 is above", nullptr},
    {"PhysUnit",
     [] {
       // Only the units 0 (unknown) and 1 (metre) exist.
       return Ancillary("pHYs", Cat({Be32(1), Be32(1), Bytes{2}}));
     },
     "error", "chunk-value", "unit 2", nullptr},
    {"PhysTooLarge",
     [] {
       // 0x80000000 is 2^31, one more than PNG allows in a four-byte number.
       return Ancillary("pHYs", Cat({Be32(0x80000000u), Be32(1), Bytes{1}}));
     },
     "error", "chunk-value", "above 2^31-1", nullptr},
    {"SbitBeyondDepth", [] { return Ancillary("sBIT", {9}); }, "error", "chunk-value",
     "9 significant bits is not 1 to 8", nullptr},
    {"SbitZero", [] { return Ancillary("sBIT", {0}); }, "error", "chunk-value",
     "0 significant bits", nullptr},
    {"TrnsGreyBeyondDepth",
     [] {
       // A grey transparent colour takes 16 bits at every depth, so 1, 0 reads as 256, one more
       // than an 8-bit sample can hold.
       return Ancillary("tRNS", {1, 0});
     },
     "error", "chunk-value", "transparent sample 256 is beyond 8-bit samples", nullptr},
    {"TrnsRgbBeyondDepth",
     [] {
       // The samples read 1, 2 and 1 * 256 + 3 = 259, so two channels are within 8 bits and the
       // finding must come from the third.
       return PngBuilder()
           .IHDR({1, 1, 8, 2, 0, 0, 0})
           .tRNS({0, 1, 0, 2, 1, 3})
           .IDAT({0, 1, 2, 3})
           .IEND()
           .bytes();
     },
     "error", "chunk-value", "sample 259", nullptr},
    {"BkgdGreyBeyondDepth",
     [] {
       // 2, 0 reads as 2 * 256 = 512, beyond the 255 of an 8-bit sample.
       return Ancillary("bKGD", {2, 0});
     },
     "error", "chunk-value", "background sample 512", nullptr},
    {"SrgbWithIccp",
     [] {
       // Each chunk is correct by itself and in a legal place. The finding is about having both,
       // and it is a warning, so the exit status stays 0.
       return Grey({{"iCCP", IccpData(testpng::Zlib(Bytes(40, 1)))}, {"sRGB", {0}}});
     },
     "warning", "colour-space", "both iCCP and sRGB", nullptr},
    {"SrgbIntent", [] { return Ancillary("sRGB", {4}); }, "error", "chunk-value",
     "rendering intent 4", nullptr},
    {"TimeInvalid",
     [] {
       // 07 E8 is the year 2024; the month 13 is what makes the time invalid.
       return Ancillary("tIME", {0x07, 0xE8, 13, 1, 0, 0, 0});
     },
     "error", "chunk-value", "not a valid time", nullptr},
    {"IccpMethod",
     [] { return Ancillary("iCCP", CompressedData("P3", 2, testpng::Zlib(Bytes(9, 1)))); }, "error",
     "chunk-value", "compression method 2", nullptr},
    {"IccpCutShort", [] { return Ancillary("iCCP", IccpData(CutZlib(std::string(200, 'p')))); },
     "error", "compressed", "the compressed profile is cut short", nullptr},
    {"IccpName",
     [] { return Ancillary("iCCP", CompressedData("", 0, testpng::Zlib(Bytes(9, 1)))); }, "error",
     "keyword", "profile name '' is empty", nullptr},

    // Registered extension chunks.
    {"ScalUnit",
     [] {
       // The units are 1 for metres and 2 for radians; the two numbers after the unit are correct.
       return Ancillary("sCAL", Cat({Bytes{3}, Str("1"), Bytes{0}, Str("1")}));
     },
     "error", "chunk-value", "unit 3", nullptr},
    {"ScalNotPositive",
     [] {
       // "0.0" is well written but not above zero, so this tests the value and not the syntax.
       return Ancillary("sCAL", Cat({Bytes{1}, Str("0.0"), Bytes{0}, Str("1")}));
     },
     "error", "chunk-value", "'0.0' is not a positive number", nullptr},
    {"ScalNoSeparator",
     [] {
       // The height is absent along with the NUL that should divide the two numbers. The width
       // uses an exponent, a form the sound file "Extensions" shows to be accepted.
       return Ancillary("sCAL", Cat({Bytes{1}, Str("1.5e-3")}));
     },
     "error", "chunk-value", "no NUL", nullptr},
    {"OffsUnit",
     [] {
       return Ancillary("oFFs", Cat({Be32(1), Be32(2), Bytes{2}}));
     },
     "error", "chunk-value", "unit 2", nullptr},
    {"PcalEquation",
     [] {
       // After the name and its NUL come two limits, the equation type, the parameter count, the
       // unit and the parameters, divided by NULs. The types are 0 to 3, so in {4, 2} the 4 is the
       // fault.
       return Ancillary("pCAL", Cat({Str("depth"), Bytes{0}, Be32(0), Be32(255), Bytes{4, 2},
                                     Str("m"), Bytes{0}, Str("0"), Bytes{0}, Str("1")}));
     },
     "error", "chunk-value", "equation type 4", nullptr},
    {"PcalParameterCount",
     [] {
       // The count of 2 agrees with the parameters that follow. It disagrees with equation type 1,
       // which needs three.
       return Ancillary("pCAL", Cat({Str("depth"), Bytes{0}, Be32(0), Be32(255), Bytes{1, 2},
                                     Str("m"), Bytes{0}, Str("0"), Bytes{0}, Str("1")}));
     },
     "error", "chunk-value", "2 parameters, equation type 1 has 3", nullptr},
    {"PcalParameter",
     [] {
       // Type 0 takes two parameters and two are there, so type and count pass; the second is not
       // a number.
       return Ancillary("pCAL", Cat({Str("depth"), Bytes{0}, Be32(0), Be32(255), Bytes{0, 2},
                                     Str("m"), Bytes{0}, Str("0"), Bytes{0}, Str("x1")}));
     },
     "error", "chunk-value", "parameter 2 of 2 'x1'", nullptr},
    {"SterMode", [] { return Ancillary("sTER", {2}); }, "error", "chunk-value", "layout 2",
     nullptr},
    {"SpltDepth",
     [] {
       // A suggested palette has samples of 8 or 16 bits. The 7 stands directly after the name's
       // NUL, and no entries follow it.
       return Ancillary("sPLT", Cat({Str("safe"), Bytes{0, 7}}));
     },
     "error", "chunk-value", "sample depth 7", nullptr},
    {"SpltEntries",
     [] {
       // At depth 8 an entry is four sample bytes and a 16-bit frequency, 6 bytes in all, and 7 is
       // no multiple of that.
       return Ancillary("sPLT", Cat({Str("safe"), Bytes{0, 8}, Bytes(7, 1)}));
     },
     "error", "chunk-size", "whole number of 6-byte entries", nullptr},
    {"SpltSameName",
     [] {
       // A file may have several suggested palettes if their names differ, so the same chunk twice
       // is a fault of the name. At depth 16 an entry takes 10 bytes, which makes each of these
       // complete.
       const Bytes p = Cat({Str("safe"), Bytes{0, 16}, Bytes(10, 1)});
       return Grey({{"sPLT", p}, {"sPLT", p}});
     },
     "error", "duplicate", "second suggested palette named 'safe'", nullptr},

    // Third-edition chunks.
    {"CicpMatrix",
     [] {
       // The bytes are colour primaries, transfer characteristics, matrix coefficients and
       // full-range flag. PNG stores RGB, so the third has to be 0.
       return Ancillary("cICP", {1, 13, 1, 1});
     },
     "error", "chunk-value", "matrix coefficients 1", nullptr},
    {"CicpRange",
     [] {
       return Ancillary("cICP", {1, 13, 0, 2});
     },
     "error", "chunk-value", "full-range flag 2", nullptr},
    {"CicpReserved",
     [] {
       // A reserved number may be given a meaning later, and the tool answers with a warning, not
       // an error.
       return Ancillary("cICP", {3, 13, 0, 1});
     },
     "warning", "chunk-value", "colour primaries 3 is a reserved", nullptr},
    {"CicpTwice",
     [] {
       return Grey({{"cICP", {1, 13, 0, 1}}, {"cICP", {1, 13, 0, 1}}});
     },
     "error", "duplicate", "second cICP", nullptr},
    {"CicpAfterIdat",
     [] {
       return Grey({}, {{"cICP", {1, 13, 0, 1}}});
     },
     "error",
     "order",
     "after the image data",
     {{"chunk", "cICP"}}},
    {"MdcvSize", [] { return Ancillary("mDCV", Bytes(20, 0)); }, "error", "chunk-size",
     "where mDCV has 24", nullptr},
    {"MdcvAfterIdat",
     [] {
       // 24 bytes is the correct size, so only the place after the image data is at fault;
       // MdcvSize above covers the size.
       return Grey({}, {{"mDCV", Bytes(24, 1)}});
     },
     "error",
     "order",
     "after the image data",
     {{"chunk", "mDCV"}}},
    {"ClliTwice",
     [] {
       return Grey({{"cLLI", Bytes(8, 1)}, {"cLLI", Bytes(8, 1)}});
     },
     "error", "duplicate", "second cLLI", nullptr},
    {"ExifAfterIdat",
     [] {
       return Grey({}, {{"eXIf", Cat({Str("II"), Bytes{42, 0}, Be32(8)})}});
     },
     "error",
     "order",
     "after the image data",
     {{"chunk", "eXIf"}}},
    {"ExifTwice",
     [] {
       const Bytes exif = Cat({Str("II"), Bytes{42, 0}, Be32(8)});
       return Grey({{"eXIf", exif}, {"eXIf", exif}});
     },
     "error", "duplicate", "second eXIf", nullptr},
    {"ClliAfterIdat",
     [] {
       return Grey({}, {{"cLLI", Bytes(8, 1)}});
     },
     "error",
     "order",
     "after the image data",
     {{"chunk", "cLLI"}}},
    {"ExifByteOrder",
     [] {
       // The byte order mark is two equal letters, MM or II, and this mixes them.
       return Ancillary("eXIf", Cat({Str("IM"), Bytes{42, 0}}));
     },
     "error", "chunk-value", "MM or II", nullptr},

    // APNG.
    {"Apng",
     [] { return Animation(2); },
     "note",
     "animation",
     "2 frames, played 3 times",
     {{"frames", 2}, {"plays", 3}, {"stillIsFrame", true}}},
    {"ApngOnce", [] { return Animation(2, 1); }, "note", "animation", "played once", nullptr},
    {"ApngFrameCount", [] { return Animation(3); }, "error", "animation", "2 fcTL", nullptr},
    {"ApngNoFrames", [] { return Animation(0); }, "error", "animation", "0 frames", nullptr},
    {"ApngSequenceGap", [] { return Animation(2, 0, {}, {2}, GreyZlib(), 3); }, "error",
     "animation", "sequence number 2, where 1 comes next", nullptr},
    {"ApngFrameOutside",
     [] {
       // The frame starts at x 5 and is 4 wide, so it reaches 9 in an image 8 wide. Its height of
       // 4 fits exactly.
       return Animation(2, 0, {}, {1, 4, 4, 5, 0});
     },
     "error", "animation", "4 x 4 at 5, 0, reaches outside the 8 x 4 image", nullptr},
    {"ApngFirstFrameSize",
     [] {
       // A 4 x 4 frame lies inside the image and would do for a later frame. The first one takes
       // its pixels from IDAT and so must have the full 8 x 4.
       return Animation(2, 0, {0, 4, 4});
     },
     "error", "animation", "the first frame, whose data is the image data, is 4 x 4", nullptr},
    {"ApngDispose",
     [] {
       return Animation(2, 0, {}, {1, 8, 4, 0, 0, 3});
     },
     "error", "animation", "dispose_op 3", nullptr},
    {"ApngBlend",
     [] {
       return Animation(2, 0, {}, {1, 8, 4, 0, 0, 0, 2});
     },
     "error", "animation", "blend_op 2", nullptr},
    {"ApngFrameDataShort", ShortFrameData, "error", "data-short",
     "frame 2 data: inflates to 9 bytes, the rows need 18", nullptr},
    {"ApngFdatFirst",
     [] {
       // The sequence numbers 0 and 1 are in file order and the announced count agrees with the
       // one fcTL, so the order of the two chunks is the only thing wrong.
       return PngBuilder()
           .IHDR(kGrey)
           .Chunk("acTL", Cat({Be32(1), Be32(0)}))
           .IDATCompressed(GreyZlib())
           .Chunk("fdAT", Cat({Be32(0), GreyZlib()}))
           .Chunk("fcTL", Fctl({1}))
           .IEND()
           .bytes();
     },
     "error", "animation", "frame data before any fcTL", nullptr},
    {"ApngFrameWithoutData",
     [] {
       // Two frames are announced and two fcTL chunks are there, numbered 0 and 1, so the count
       // and the sequence pass. Frame 1 has the IDAT as its data; frame 2 has none.
       return PngBuilder()
           .IHDR(kGrey)
           .Chunk("acTL", Cat({Be32(2), Be32(0)}))
           .Chunk("fcTL", Fctl({0}))
           .IDATCompressed(GreyZlib())
           .Chunk("fcTL", Fctl({1}))
           .IEND()
           .bytes();
     },
     "error", "animation", "frame 2 has an fcTL chunk and no fdAT", nullptr},
    {"ApngFrameFilter",
     [] {
       Bytes raw = GreyRaw();
       // Byte 9 is the filter byte of the second row. The image data itself stays sound, so the
       // message must place the fault in frame 2.
       raw[9] = 7;  // row 1
       return Animation(2, 0, {}, {1}, testpng::Zlib(raw));
     },
     "error", "filter-type", "frame 2 data: row 1: filter type 7", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Faults,
                         BuiltFile,
                         testing::ValuesIn(kBuilt),
                         [](const testing::TestParamInfo<Built>& i) { return i.param.name; });

// Sound files, one or more for each family of rules above: clean without a
// warning, and the verbose form shows the values read from them.
struct Sound {
  // Names the test and the file, as in Built, and has the same limits.
  const char* name;
  std::function<Bytes()> build;
  std::vector<std::string> shows;  // lines (or parts of lines) of check -v
};

void PrintTo(const Sound& s, std::ostream* os) {
  *os << s.name;
}

class SoundFile : public testing::TestWithParam<Sound> {};

// Runs the tool three times on one file: as JSON for the verdict, verbose for the values, and in
// the default form. A string in `shows` must be in the verbose output and absent from the default
// one, so words that both forms print cannot be used.
TEST_P(SoundFile, IsCleanAndShowsItsValues) {
  const Sound& c = GetParam();
  const std::string path = WriteTemp(std::string(c.name) + ".png", c.build());
  int status = -1;
  const json file = CheckJson({path}, &status).at(0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(file["verdict"], "clean") << file.dump(1);
  EXPECT_EQ(file["warnings"], 0) << file.dump(1);
  const ToolRun v = RunTool({"check", "-v", path});
  EXPECT_EQ(v.status, 0);
  for (const std::string& s : c.shows)
    EXPECT_NE(v.out.find(s), std::string::npos) << s << " in\n" << v.out;
  // The default form is short: none of it.
  const ToolRun d = RunTool({"check", path});
  for (const std::string& s : c.shows)
    EXPECT_EQ(d.out.find(s), std::string::npos) << s << " in\n" << d.out;
}

// The expected strings quote the tool's verbose wording exactly. The "44 bytes" of the animation
// is a compressed size, so a change to the raw rows or to how testpng::Zlib deflates them can
// alter it.
const Sound kSound[] = {
    {"Text",
     [] {
       // The lengths count bytes: the first text is 8 + 1 + 9 + 1 = 19 with its line feed, and the
       // last character of the third chunk's text alone takes 3. A tEXt is Latin-1, so a lone e9
       // is valid there, while iTXt needs UTF-8.
       return Grey(
           {{"tEXt", TextData("Title", "line one\nline two \xe9")},
            {"zTXt", CompressedData("Comment", 0, testpng::Zlib(Str("deflated")))},
            {"iTXt", ItxtData(1, 0, "de-CH", "Titel \xc3\xa4", testpng::Zlib(Str("\xe2\x82\xac")))},
            {"iTXt", ItxtData(0, 0, "", "", Str("plain"))}});
     },
     {"      keyword 'Title', 19 bytes of text\n", "keyword 'Comment', 8 bytes of text from",
      "keyword 'Title', language 'de-CH', translated keyword 'Titel \xc3\xa4', 3 bytes of text"}},
    {"Colour",
     [] {
       // mDCV gives chromaticities in steps of 0.00002, so 3D 13 is 15635 or 0.3127, and luminance
       // in steps of 0.0001, so 10000000 is 1000 and 50 is 0.0050. The sRGB chunk stands without
       // an iCCP, which avoids the warning for having both.
       return Grey({{"gAMA", Be32(45455)},
                    {"cHRM", Chrm(31270)},
                    {"sBIT", {5}},
                    {"sRGB", {2}},
                    {"cICP", {9, 16, 0, 1}},
                    {"mDCV", Cat({Bytes(12, 0x40), Bytes{0x3D, 0x13, 0x40, 0x42}, Be32(10000000),
                                  Be32(50)})},
                    {"cLLI", Cat({Be32(10000000), Be32(2000000)})}});
     },
     {"gamma 0.45455", "white 0.3127, 0.329; red 0.64, 0.33", "significant bits 5",
      "rendering intent saturation", "colour primaries 9, transfer characteristics 16, full range",
      "luminance 0.0050 to 1000.0000 cd/m2", "maximum content light level 1000.0000 cd/m2"}},
    {"Profile",
     [] {
       return Grey({{"iCCP", IccpData(testpng::Zlib(Bytes(300, 0x11)))}});
     },
     {"ICC profile 'Display P3'", "300 bytes inflated"}},
    {"Values",
     [] {
       // 2835 pixels per metre times 0.0254 is 72.009, shown as 72 dpi. The date is 29 February in
       // a leap year, so the check of the day has to know leap years. The time chunk may follow
       // the image data, and does here.
       return Grey({{"tRNS", {0, 7}},
                    {"bKGD", {0, 9}},
                    {"pHYs", Cat({Be32(2835), Be32(2835), Bytes{1}})},
                    {"eXIf", Cat({Str("MM"), Bytes{0, 42}, Be32(8)})}},
                   {{"tIME", {0x07, 0xE8, 2, 29, 13, 5, 9}}});
     },
     {"transparent colour grey 7", "background grey 9",
      "2835 x 2835 pixels per metre (72 x 72 dpi)", "Exif data, 8 bytes, big-endian",
      "last modified 2024-02-29 13:05:09 UTC"}},
    {"Palette",
     [] {
       // Row 1 has filter type Up and adds row 0 to 0 1 0 0, giving 0 2 2 0, all below 3. It is
       // the valid counterpart of PaletteIndex. Two alpha values for three entries are allowed.
       return Palette({}, {{"tRNS", {0, 255}}, {"bKGD", {2}}, {"hIST", {0, 1, 0, 2, 0, 3}}},
                      {0, 0, 1, 2, 0, 2, 0, 1, 0, 0});
     },
     {"3 palette entries", "2 palette alpha values", "background palette entry 2",
      "3 histogram entries", "4 x 2, 8-bit palette, not interlaced"}},
    {"PalettePadding",
     // 3 pixels of 4 bits: the last byte's low half is padding, not an index.
     [] {
       return PngBuilder()
           .IHDR({3, 1, 4, 3, 0, 0, 0})
           .PLTE(Bytes(9, 0x80))
           .IDAT({0, 0x12, 0x0F})
           .IEND()
           .bytes();
     },
     {"3 x 1, 4-bit palette"}},
    {"Extensions",
     [] {
       // The offset is signed, so -5 is stored as its two's complement. Equation type 1 has its
       // three parameters. The entry sizes are 6 bytes at depth 8 and 10 at depth 16, so 12 bytes
       // are two entries and 10 are one, which also tests the singular "entry".
       return Grey({{"sCAL", Cat({Bytes{1}, Str("0.25"), Bytes{0}, Str("1.5e-3")})},
                    {"oFFs", Cat({Be32(uint32_t(-5)), Be32(7), Bytes{1}})},
                    {"pCAL", Cat({Str("depth"), Bytes{0}, Be32(0), Be32(255), Bytes{1, 3}, Str("m"),
                                  Bytes{0}, Str("-1.5"), Bytes{0}, Str("2"), Bytes{0}, Str("10")})},
                    {"sTER", {1}},
                    {"sPLT", Cat({Str("safe"), Bytes{0, 8}, Bytes(12, 3)})},
                    {"sPLT", Cat({Str("web"), Bytes{0, 16}, Bytes(10, 3)})}});
     },
     {"pixel 0.25 x 1.5e-3 metres", "offset -5, 7 micrometres",
      "calibration 'depth': 0 to 255, equation type 1, unit 'm'", "stereo pair, diverging",
      "suggested palette 'safe', 8-bit, 2 entries", "suggested palette 'web', 16-bit, 1 entry"}},
    {"Animation",
     [] { return Animation(2, 0); },
     {"frame 1: 8 x 4 at 0, 0, delay 1/10 s, dispose none, blend source",
      "frame 2 data: 44 bytes in 1 chunk, a complete zlib stream", "frame 2 data: 4 of 4 rows",
      "8 x 4, 8-bit grey, not interlaced"}},
    {"SmallWindow",
     [] { return FarCopy(0x18); },
     {"zlib header 18 19: deflate, 512-byte window, fastest compression"}},
    {"ImageData",
     [] {
       // The 9 asks for the strongest compression and shows in the header: 78 declares the 32 KiB
       // window, and the top two bits of da the highest level. The listed pass sizes are those of
       // an 8 x 8 image, which leaves no pass empty.
       std::vector<Bytes> rows(8, Bytes(8, 0x40));
       return PngBuilder()
           .IHDR({8, 8, 8, 0, 0, 0, 1})
           .IDAT(testpng::Adam7Raw(rows, 8, 8, 0), 0, 9)
           .IEND()
           .bytes();
     },
     {"zlib header 78 da: deflate, 32768-byte window, maximum compression", "compressed to",
      "Adam7 passes (pixels x rows): 1 x 1, 1 x 1, 2 x 1, 2 x 2, 4 x 2, 4 x 4, 8 x 4",
      "8 x 8, 8-bit grey, Adam7 interlaced"}},
};

INSTANTIATE_TEST_SUITE_P(Families,
                         SoundFile,
                         testing::ValuesIn(kSound),
                         [](const testing::TestParamInfo<Sound>& i) { return i.param.name; });

// Images whose rows the checker must count as an encoder lays them out:
// every colour type and bit depth, Adam7 on sizes that leave passes empty.
struct Geometry {
  // Small sizes are the point: an interlaced image less than 5 wide has no pixels in pass 2, and
  // one less than 5 high has none in pass 3.
  uint32_t width, height;
  // `interlace` goes into IHDR as it is and also chooses how the rows are laid out, so the two
  // cannot disagree.
  uint8_t bitDepth, colourType, interlace;
};

// Gives names such as 9x17_depth2_colour3_adam7, with letters, digits and underscores only, as
// GoogleTest requires. to_string turns the byte members into decimal digits; streaming them
// directly would print characters.
std::string GeometryName(const Geometry& g) {
  return std::to_string(g.width) + "x" + std::to_string(g.height) + "_depth" +
         std::to_string(g.bitDepth) + "_colour" + std::to_string(g.colourType) +
         (g.interlace ? "_adam7" : "");
}

void PrintTo(const Geometry& g, std::ostream* os) {
  *os << GeometryName(g);
}

class CleanGeometry : public testing::TestWithParam<Geometry> {};

// Lays the rows out on the test's side, has the tool check the file, and compares both of the
// tool's byte counts with the size of the data that went in. A wrong row length or a miscounted
// empty pass shows up there.
TEST_P(CleanGeometry, IsClean) {
  const Geometry& g = GetParam();
  // Rows are whole bytes: 13 pixels of 1 bit take 2 bytes.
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
  // A full palette of 2^depth entries, 4 at depth 2, makes every index valid, so the arbitrary
  // sample bytes above cannot cause a palette finding.
  if (g.colourType == 3)
    b.PLTE(Bytes(3 * (1u << g.bitDepth), 0x80));
  // Pieces of 7 bytes make the zlib stream cross chunk boundaries, so the tool has to carry its
  // state from one IDAT to the next.
  const Bytes png = b.IDAT(raw, 7).IEND().bytes();
  int status = -1;
  const json file = CheckJson({WriteTemp("geometry.png", png)}, &status).at(0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(file["verdict"], "clean") << file.dump(1);
  // For 1 x 1 with Adam7 this is 2 bytes, a filter byte and a sample: the six empty passes add
  // nothing, not even a filter byte.
  EXPECT_EQ(file["summary"]["imageData"]["inflatedBytes"], raw.size());
  EXPECT_EQ(file["summary"]["imageData"]["expectedBytes"], raw.size());
}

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

TEST(CheckCommand, PathOnceThenIndentedFindingsAndAVerdict) {
  // One finding in each file, a note in the first and an error in the second, so both verdict
  // lines and the count of quiet lines are known exactly.
  const std::string good = WriteTemp("good.png", TextAfterImage());
  const std::string bad = WriteTemp("bad.png", BadAdler());
  const ToolRun r = RunTool({"check", good, bad});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> paths, verdicts;
  for (const std::string& line : Lines(r.out)) {
    // rfind with position 0 asks whether the line starts with the prefix. Lines that are not
    // indented must be paths, and they are collected for the comparison below.
    if (line.rfind("  ", 0) != 0) {
      paths.push_back(line);
      continue;
    }
    // A path heads its block and is not repeated in the lines under it.
    EXPECT_EQ(line.find(good), std::string::npos) << line;
    EXPECT_EQ(line.find(bad), std::string::npos) << line;
    // What follows the indent has to be a verdict, an ok line, a note or an error. Warnings are
    // not in the list, as neither file has one.
    const std::string rest = line.substr(2);
    if (rest.rfind("verdict: ", 0) == 0)
      verdicts.push_back(rest);
    else
      EXPECT_TRUE(rest.rfind("ok: ", 0) == 0 || rest.rfind("note: ", 0) == 0 ||
                  rest.rfind("error: ", 0) == 0)
          << line;
  }
  // Comparing the whole list shows at once that each path appears exactly once, in the order of
  // the arguments, and that nothing else stands without an indent.
  EXPECT_EQ(paths, (std::vector<std::string>{good, bad})) << r.out;
  EXPECT_EQ(verdicts,
            (std::vector<std::string>{"verdict: clean (1 note)", "verdict: damaged (1 error)"}))
      << r.out;
  EXPECT_NE(r.out.find(good + "\n  ok: signature\n"), std::string::npos) << r.out;

  // --quiet leaves out the ok lines; the module is not loaded at all.
  const ToolRun q = RunTool({"--module", "/nonexistent/libpngfilter.so", "check", "-q", good, bad});
  EXPECT_EQ(q.status, 1) << q.err;
  EXPECT_EQ(q.out.find("ok: "), std::string::npos) << q.out;
  EXPECT_EQ(Lines(q.out).size(), 6u) << q.out;  // the path, one finding, the verdict
  // A file with nothing left to show takes one line.
  const std::string plain = WriteTemp("plain.png", WithData(GreyZlib()));
  EXPECT_EQ(RunTool({"check", "-q", plain}).out, plain + ": clean\n");
}

TEST(CheckCommand, WarningsPassUnlessStrict) {
  // Gamma 0 is the warning; the second file has no finding, so the status depends on the first
  // alone.
  const std::string warned = WriteTemp("warned.png", Ancillary("gAMA", Be32(0)));
  const std::string plain = WriteTemp("plain.png", WithData(GreyZlib()));
  const ToolRun r = RunTool({"check", "-q", warned, plain});
  EXPECT_EQ(r.status, 0);
  // The output is compared whole, so the wording and the line breaks count. The chunk is at 33
  // because the signature takes 8 bytes and IHDR 8 + 13 + 4 = 25.
  EXPECT_EQ(r.out, warned +
                       "\n  warning: gAMA at 33: gamma 0, which decoders ignore\n"
                       "  verdict: clean with warnings (1 warning)\n" +
                       plain + ": clean\n");
  // With --strict the same warning makes the run fail. The next line is the control: --strict
  // without a warning still gives 0.
  EXPECT_EQ(RunTool({"check", "--strict", "-q", warned, plain}).status, 1);
  EXPECT_EQ(RunTool({"check", "--strict", "-q", plain}).status, 0);
  const json file = CheckJson({warned}).at(0);
  EXPECT_EQ(file["verdict"], "clean with warnings");
  EXPECT_EQ(file["warnings"], 1);
  EXPECT_EQ(FindingsOf(file, "warning", "chunk-value").size(), 1u) << file.dump(1);

  const ToolRun help = RunTool({"check", "--help"});
  for (const char* words : {"Exit status: 0", "--strict", "error (", "warning (", "note ("})
    EXPECT_NE(help.out.find(words), std::string::npos) << words << " in " << help.out;
}

TEST(CheckCommand, RunsOfOneChunkTypeShareALineUnlessEachIsAsked) {
  const Bytes png = PngBuilder().IHDR(kGrey).IDAT(GreyRaw(), 5).IEND().bytes();
  const std::string path = WriteTemp("split.png", png);
  // Rounds up, because the last chunk may be short: 44 bytes make (44 + 4) / 5 = 9 chunks. This
  // holds only while the builder's IDAT deflates the rows in the same way as testpng::Zlib.
  const size_t idatChunks = (testpng::Zlib(GreyRaw()).size() + 4) / 5;
  // Counts the lines about chunks. Lines that also say "image data" speak of the stream as a whole
  // and are left out, or the count would be too high.
  auto idatLines = [](const std::string& out) {
    size_t n = 0;
    for (const std::string& line : Lines(out))
      n += line.find("IDAT") != std::string::npos && line.find("image data") == std::string::npos;
    return n;
  };
  const ToolRun joined = RunTool({"check", path});
  EXPECT_EQ(joined.status, 0);
  EXPECT_EQ(idatLines(joined.out), 1u) << joined.out;
  EXPECT_NE(joined.out.find(std::to_string(idatChunks) + " IDAT chunks at 33 to "),
            std::string::npos)
      << joined.out;
  // With this option the run is taken apart, so there are as many lines as chunks.
  const ToolRun each = RunTool({"check", "--each-chunk", path});
  EXPECT_EQ(idatLines(each.out), idatChunks) << each.out;
}

TEST(CheckCommand, ManyFindingsOfOneKindAreCountedPastTen) {
  // 25 rows, of which the first 20 have the invalid filter type 7 and the last 5 type 0. Each bad
  // row is one finding of the same kind.
  Bytes raw;
  for (int y = 0; y < 25; ++y) {
    raw.push_back(y < 20 ? 7 : 0);
    raw.insert(raw.end(), 8, 0);
  }
  const Bytes png = PngBuilder().IHDR({8, 25, 8, 0, 0, 0, 0}).IDAT(raw).IEND().bytes();
  const json file = CheckJson({WriteTemp("many.png", png)}).at(0);
  const std::vector<json> found = FindingsOf(file, "error", "filter-type");
  // Ten findings are given in full, and an eleventh entry stands for the rest with "more": 10. The
  // totals below still count all 20, so the shortened list loses no number.
  ASSERT_EQ(found.size(), 11u) << file.dump(1);
  EXPECT_EQ(found.back()["more"], 10);
  EXPECT_EQ(file["errors"], 20);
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
  // Writes one chunk: length, type, data and CRC. The length counts the data only.
  auto chunk = [&](const std::string& type, const Bytes& data) {
    Bytes c = Be32(static_cast<uint32_t>(data.size()));
    c.insert(c.end(), type.begin(), type.end());
    c.insert(c.end(), data.begin(), data.end());
    // The CRC covers type and data but not the length, hence the 4 bytes skipped. It is an
    // argument, so it is worked out before the four checksum bytes are appended.
    testpng::AppendBe32(c, testpng::Crc32(c.data() + 4, c.size() - 4));
    put(c);
  };
  // A builder without chunks gives just the signature; the chunks are then written one at a time.
  put(Bytes(PngBuilder().bytes()));
  chunk("IHDR", Cat({Be32(width), Be32(height), Bytes{8, 2, 0, 0, 0}}));
  z_stream zs{};
  deflateInit(&zs, 1);
  // A zero filter byte and 3 bytes a pixel. The same row is fed in for each line of the image, and
  // `piece` limits an IDAT chunk to 64 KiB.
  Bytes row(1 + size_t{width} * 3, 0), piece(1 << 16);
  // Goes one turn beyond the last row. That turn has no input and only finishes the stream, so
  // `<=` is needed here.
  for (uint32_t y = 0; y <= height; ++y) {
    zs.next_in = row.data();
    zs.avail_in = y < height ? static_cast<uInt>(row.size()) : 0;
    int r = Z_OK;
    do {
      zs.next_out = piece.data();
      zs.avail_out = static_cast<uInt>(piece.size());
      // A full output buffer means that more may be waiting, so the loop calls again. On the last
      // turn it goes on until zlib reports the end of the stream, or the final bytes would be
      // lost.
      r = deflate(&zs, y < height ? Z_NO_FLUSH : Z_FINISH);
      const size_t n = piece.size() - zs.avail_out;
      // With Z_NO_FLUSH zlib often takes a row and gives nothing yet; the test keeps empty IDAT
      // chunks out of the file.
      if (n > 0)
        chunk("IDAT", Bytes(piece.begin(), piece.begin() + static_cast<long>(n)));
    } while (zs.avail_out == 0 || (y == height && r != Z_STREAM_END));
  }
  deflateEnd(&zs);
  chunk("IEND", {});
  // The stream is closed as the function returns, so the file is complete before the caller can
  // pass its path to the tool.
  return p.string();
}

// Checks two images that differ only in height and compares the peak memory of the two runs. An
// absolute limit alone would miss slow growth, and a comparison alone would miss a large fixed
// cost.
TEST(CheckCommand, MemoryDoesNotGrowWithTheImage) {
  long rss[2] = {};
  const uint32_t heights[2] = {1024, 8192};
  for (int i = 0; i < 2; ++i) {
    // The name is the same for both sizes and the file is removed after each run, so one large
    // file at most is on disk.
    const std::string path = WriteLargeRgb("large.png", 8192, heights[i]);
    const ToolRun r = RunTool({"check", "-q", path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, path + ": clean\n");
    rss[i] = r.maxRssKiB;
    fs::remove(path);
  }
  // 8192 x 8192 RGB inflates to 192 MiB.
  EXPECT_LT(rss[1], 64 * 1024);
  // The values are in KiB, so this allows 4 MiB more for an image that inflates to eight times as
  // much, 192 MiB against 24.
  EXPECT_LT(rss[1], rss[0] + 4 * 1024) << rss[0] << " KiB, then " << rss[1] << " KiB";
}

TEST(CheckCommand, UnreadableFilesAreReportedAndFail) {
  // Only the path is made; nothing is written there.
  const std::string missing = (ScratchDir() / "missing.png").string();
  const std::string good = WriteTemp("fine.png", WithData(GreyZlib()));
  int status = -1;
  // The readable file stands between a missing one and a directory, so its result shows that the
  // tool goes on after a file it cannot read. There is still one object for each argument, in
  // order.
  const std::vector<json> results = CheckJson({missing, good, ScratchDir().string()}, &status);
  EXPECT_EQ(status, 1);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["file"], missing);
  EXPECT_EQ(results[0]["verdict"], "unreadable");
  EXPECT_EQ(results[0]["errors"], 0);  // not a fault of the file's content
  // These are the system's words for a missing file, so the message must carry the reason and not
  // only say that reading failed.
  EXPECT_NE(results[0]["findings"][0]["message"].get<std::string>().find("No such file"),
            std::string::npos);
  EXPECT_EQ(results[1]["verdict"], "clean");
  EXPECT_EQ(results[2]["verdict"], "unreadable");
}

TEST(CheckCommand, KeywordsAreEscapedForTheTerminal) {
  // The keyword holds an escape sequence that would clear a terminal, and a Latin-1 e9.
  const Bytes png = PngBuilder()
                        .IHDR(kGrey)
                        .IDATCompressed(GreyZlib())
                        .tEXt("Bad\x1b[2Jkey\xe9", "x")
                        .IEND()
                        .bytes();
  const ToolRun r = RunTool({"check", WriteTemp("escape.png", png)});
  // Looks through the whole output, not only the keyword's line, for a raw escape byte.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // The escape byte must appear as the four characters \x1b. The e9 is printable and is not
  // escaped; it comes out as UTF-8, c3 a9.
  EXPECT_NE(r.out.find("'Bad\\x1b[2Jkey\xc3\xa9'"), std::string::npos) << r.out;
}

}  // namespace
