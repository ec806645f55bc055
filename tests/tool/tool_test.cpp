// The pngfilter tool, run as a process the way a user runs it: what info and
// trace report for the PngSuite against what libpng reads from the same
// files, render against libpng's 8-bit RGBA decoding, batch over the whole
// suite, resumed reading, and the error messages and exit statuses.
#include <fcntl.h>
#include <png.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_info.h"
#include "pngfilter/vw_api.h"
#include "refhost/document.h"
#include "support/libpng_ref.h"
#include "support/png_builder.h"
#include "support/tool_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testpng::Bytes;

// Tests run the tool as a child process, mostly through RunTool, and compare its exit status,
// standard output and standard error with values found without the tool. Those values come from
// Facts and Decode, which read the same file through libpng, or are written by hand for small PNGs
// that a test builds and puts in the scratch folder. SuiteFiles splits the suite by file name into
// files that must read and files that must fail. JsonLines turns JSON output into objects, and
// Trace and RowsOf build on it to follow the calls a read makes. Scratch files have fixed names,
// so a test that loops over cases overwrites or removes its file before the next one.
const std::string kSuite = std::string(PNGFILTER_TEST_DATA) + "/pngsuite";

// Corrupted PngSuite files whose only fault is a CRC, which nothing checks.
const std::set<std::string> kCrcOnly = {"xcsn0g01.png", "xhdn0g08.png"};

// ---------------------------------------------------------------------------
// Running the tool.

using ToolRun = testproc::ProcessRun;
using testproc::ScratchDir;
using testproc::Slurp;
using testproc::WriteScratch;

// The options apply to this one run: tests below use them to add environment variables, feed
// standard input or cap the address space. Left out, the run gets the defaults of RunOptions.
ToolRun RunTool(const std::vector<std::string>& args, const testproc::RunOptions& options = {}) {
  return testproc::RunProgram(PNGFILTER_TOOL, args, options);
}

// Expects one complete JSON value per line and skips blank lines. json::parse throws on a
// malformed line, which ends the calling test as a failure. Empty output gives an empty vector, so
// callers either assert the size before indexing or use at(0), which throws instead of reading out
// of bounds.
std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty())
      lines.push_back(json::parse(line));
  return lines;
}

// Names that begin with x are the suite's corrupted files. The two in kCrcOnly count as valid
// despite the x, because their damage is not something the reader notices: xcsn0g01.png comes back
// for true, xs1n0g01.png for false.
std::vector<std::string> SuiteFiles(bool valid) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kSuite)) {
    std::string n = e.path().filename().string();
    if (e.path().extension() != ".png")
      continue;
    bool corrupt = n[0] == 'x';
    // The two branches are exact opposites, so a .png file lands in one list or the other and
    // never in both. The batch test depends on this when it adds the two sizes to get the folder's
    // total.
    if (valid ? (!corrupt || kCrcOnly.count(n) != 0) : (corrupt && kCrcOnly.count(n) == 0))
      names.push_back(n);
  }
  // A directory iterator promises no order. Sorting makes runs repeatable and fixes which names a
  // test gets when it takes the first few.
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// libpng's view of a file. libpng reports errors by longjmp, so the functions
// that set a jump point keep only trivially destructible locals and write
// into objects their caller owns.

struct PngFacts {
  uint32_t width = 0, height = 0;
  int depth = 0, colorType = 0, interlace = 0;
  // Stays -1 for an image with no palette, so a missing palette can't be mistaken for a count.
  // Code that casts it to size_t must first know that the colour type is 3.
  int paletteEntries = -1;       // -1: no PLTE
  std::vector<uint8_t> palette;  // PLTE bytes, RGB per entry
  bool hasTrns = false;
  // May be shorter than the palette, since tRNS can stop early; the entries it leaves out are
  // opaque. Comparisons have to pad it with 255 up to paletteEntries.
  std::vector<uint8_t> trnsAlpha;  // palette tRNS
  // The grey and RGB keys mean something only when hasTrns is set and the colour type is 0 or 2
  // respectively. Otherwise they are merely whatever the adapter left in them.
  uint16_t trnsGrey = 0;
  uint16_t trnsRgb[3] = {0, 0, 0};
  bool hasPhys = false;
  uint32_t physX = 0, physY = 0;
  // Decides how physX and physY are compared: with PNG_RESOLUTION_METER they are converted to dots
  // per inch, with another unit they are taken as they stand.
  int physUnit = 0;
  bool hasGama = false;
  uint32_t gama = 0;
  std::vector<std::pair<std::string, std::string>> texts;  // before the image data, UTF-8
};

// Latin-1 codes equal the first 256 Unicode code points, so a byte becomes one or two UTF-8 bytes
// and no table is needed. The loop stops at the first NUL, so text after an embedded NUL is not
// converted.
std::string Latin1ToUtf8(const char* s) {
  std::string out;
  for (; *s != 0; ++s) {
    // Plain char may be signed, in which case a byte such as 0xE9 would be negative, pass the test
    // below and be copied unconverted.
    auto c = static_cast<unsigned char>(*s);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // For 0xE9, the top two bits are 3, giving 0xC3, and the low six are 0x29, giving 0xA9: the
      // UTF-8 form of é.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// libpng's view of a file, from the tests' libpng adapter (it reads the
// whole file, with the leniency the module's reference decoding has).
PngFacts Facts(const std::string& path) {
  PngFacts f;
  testpng::ExpectedImage e;
  std::string error;
  // An EXPECT and not an ASSERT, because the function returns a value. If libpng refuses the file,
  // the failure is recorded with its message and the facts are filled from whatever e then holds.
  EXPECT_TRUE(testpng::DecodeExpected(refhost::ReadFileBytes(path), &e, &error))
      << path << ": " << error;
  f.width = e.width;
  f.height = e.height;
  f.depth = e.bitDepth;
  f.colorType = e.colorType;
  f.interlace = e.interlace;
  if (!e.palette.empty()) {
    // Set only when there are palette entries, which keeps the -1 default for other images. The
    // entries are flattened to R, G, B bytes in order, so they compare directly with the values
    // gathered from the trace.
    f.paletteEntries = static_cast<int>(e.palette.size());
    for (const auto& rgb : e.palette)
      f.palette.insert(f.palette.end(), rgb.begin(), rgb.end());
  }
  // Joins the two shapes tRNS can take: a list of alpha values for a palette, or a single colour
  // key for grey and RGB. Readers of this flag look at the colour type to tell which one applies.
  f.hasTrns = !e.paletteAlpha.empty() || e.hasTrnsKey;
  f.trnsAlpha = e.paletteAlpha;
  f.trnsGrey = e.trnsGrey;
  f.trnsRgb[0] = e.trnsRed;
  f.trnsRgb[1] = e.trnsGreen;
  f.trnsRgb[2] = e.trnsBlue;
  f.hasPhys = e.hasPhys;
  f.physX = e.physX;
  f.physY = e.physY;
  f.physUnit = e.physUnit;
  f.hasGama = e.hasGamma;
  f.gama = e.gamma;
  for (const testpng::ExpectedText& t : e.texts) {
    // libpng marks iTXt with compression values from 1 up, while tEXt and zTXt use lower ones. The
    // tool reports an iTXt value as language, translated keyword and text run together, so the
    // same join is made here; that text is UTF-8 already, while the other two kinds are Latin-1
    // and need converting.
    const bool itxt = t.compression >= 1;
    const std::string value =
        itxt ? t.language + t.translated + t.text : Latin1ToUtf8(t.text.c_str());
    f.texts.emplace_back(Latin1ToUtf8(t.keyword.c_str()), value);
  }
  return f;
}

using Rgba = testpng::RgbaImage;

// libpng's 8-bit RGBA decoding of a file (see testpng::DecodeRgba).
Rgba Decode(const std::string& path) {
  Rgba image;
  std::string error;
  // A refused file records a failure and still returns the image, possibly empty. Callers that
  // index into pixels therefore assert the dimensions first.
  EXPECT_TRUE(testpng::DecodeRgba(refhost::ReadFileBytes(path), &image, &error))
      << path << ": " << error;
  return image;
}

using testpng::Gamma4;
using testpng::GammaTableIndex;

// ---------------------------------------------------------------------------
// info

struct Expected {
  // The stored depth counts all channels as they are in the file, alpha included. The delivered
  // depth covers only the colour row the host receives, since alpha travels in a plane of its own
  // and shows up in flags.
  uint32_t colorModel, delivered, stored, flags;
};

// Gives the format for a file without tRNS; the caller replaces flags when there is one. For
// example, 16-bit RGBA has 4 channels, so 64 bits are stored while 24 are delivered with an RGBA
// alpha plane, and 16-bit grey with alpha stores 32 and delivers 8.
Expected ExpectedFormat(const PngFacts& f) {
  // Colour types 0 and 3 fall through to one channel: a grey sample or a palette index.
  int channels = f.colorType == 2 ? 3 : f.colorType == 4 ? 2 : f.colorType == 6 ? 4 : 1;
  uint32_t stored = static_cast<uint32_t>(channels * f.depth);
  switch (f.colorType) {
    case 0:
      // One-bit grey has a colour model of its own. Sixteen-bit samples are delivered as 8 bits
      // and 2-bit samples are widened to 4, while depths 1, 4 and 8 are delivered unchanged.
      return {f.depth == 1 ? uint32_t{kColorModelBilevel} : uint32_t{kColorModelGrey},
              f.depth == 16  ? 8u
              : f.depth == 2 ? 4u
                             : uint32_t(f.depth),
              stored, kTransparencyNone};
    case 2:
      return {kColorModelRgb, 24, stored, kTransparencyNone};
    case 3:
      // Palette indexes follow the same widening as grey: 2-bit ones are delivered in 4 bits, the
      // others at their own depth.
      return {kColorModelPalette, f.depth == 2 ? 4u : uint32_t(f.depth), stored, kTransparencyNone};
    case 4:
      return {kColorModelGrey, 8, stored, kTransparencyGreyAlphaPlane};
    default:
      return {kColorModelRgb, 24, stored, kTransparencyRgbaPlane};
  }
}

TEST(ToolInfo, ReportsWhatEachPngSuiteFileHolds) {
  for (const std::string& name : SuiteFiles(true)) {
    SCOPED_TRACE(name);
    std::string path = kSuite + "/" + name;
    PngFacts f = Facts(path);
    ToolRun r = RunTool({"info", "--json", path});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<json> lines = JsonLines(r.out);
    // Must be an ASSERT, because the next line takes a reference to the first element, which does
    // not exist if the tool printed nothing.
    ASSERT_EQ(lines.size(), 1u);
    const json& j = lines[0];
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["width"], f.width);
    EXPECT_EQ(j["height"], f.height);
    // The row count equals the height only if the whole image was read, so this catches a read
    // that stops early yet still reports ok.
    EXPECT_EQ(j["rows"], f.height);
    EXPECT_TRUE(j["errors"].empty());
    EXPECT_EQ(j["stored"]["colorType"], f.colorType);
    EXPECT_EQ(j["stored"]["bitDepth"], f.depth);

    Expected e = ExpectedFormat(f);
    EXPECT_EQ(j["colorModel"]["code"], e.colorModel);
    EXPECT_EQ(j["bitsPerPixel"]["delivered"], e.delivered);
    EXPECT_EQ(j["bitsPerPixel"]["stored"], e.stored);

    // The colour type alone gives the starting value. A tRNS chunk then replaces it, with a
    // different flag for a grey key, an RGB key and palette alpha.
    uint32_t flags = e.flags;
    if (f.hasTrns && f.colorType == 0) {
      flags = 0x10;
      EXPECT_EQ(j["transparency"]["grey"], f.trnsGrey);
    } else if (f.hasTrns && f.colorType == 2) {
      flags = 0x8;
      // The tool reports one byte per component of the key, so the 16-bit values from the file are
      // cut to their low bytes before comparing.
      EXPECT_EQ(j["transparency"]["rgb"],
                json::array({f.trnsRgb[0] & 0xFF, f.trnsRgb[1] & 0xFF, f.trnsRgb[2] & 0xFF}));
    } else if (f.hasTrns && f.colorType == 3) {
      flags = 0x4;
      std::vector<uint8_t> alpha = f.trnsAlpha;
      // The tool lists an alpha for each palette entry, while the file may hold fewer. With 3 tRNS
      // bytes and 16 entries, the 13 missing ones are expected as 255.
      alpha.resize(static_cast<size_t>(f.paletteEntries), 255);
      EXPECT_EQ(j["palette"]["alpha"], json(alpha));
    }
    EXPECT_EQ(j["transparency"]["flags"], flags);

    if (f.colorType == 3)
      EXPECT_EQ(j["palette"]["entries"], f.paletteEntries);
    else
      EXPECT_TRUE(j["palette"].is_null());

    uint32_t x = j["resolution"]["x"], y = j["resolution"]["y"];
    if (!f.hasPhys) {
      EXPECT_EQ(x, 0u);
      EXPECT_EQ(y, 0u);
    } else if (f.physUnit == PNG_RESOLUTION_METER) {
      // Pixels per metre become dots per inch at 0.0254 m to the inch: 3780 gives 96.012, reported
      // as 96. The tolerance of 1 accepts either way of rounding. The product is a double, so the
      // subtraction can't wrap around although x is unsigned.
      EXPECT_LE(std::fabs(x - f.physX * 0.0254), 1.0);
      EXPECT_LE(std::fabs(y - f.physY * 0.0254), 1.0);
    } else {
      EXPECT_EQ(x, f.physX);
      EXPECT_EQ(y, f.physY);
    }

    // Asserted before the loop, which indexes both lists with the same i. Order matters too: texts
    // must come out in the order they have in the file.
    ASSERT_EQ(j["text"].size(), f.texts.size());
    for (size_t i = 0; i < f.texts.size(); ++i) {
      EXPECT_EQ(j["text"][i]["name"], f.texts[i].first);
      EXPECT_EQ(j["text"][i]["value"], f.texts[i].second);
    }
  }
}

// Some literals are split after a hex escape because the escape takes in every hex digit that
// follows: "\xE9e" would be read as one oversized character and not as é followed by e.
TEST(ToolInfo, ReadableSummaryShowsTextAsUtf8) {
  // Latin-1 é in tEXt and zTXt, UTF-8 in iTXt: all shown as UTF-8 text.
  Bytes png = testpng::PngBuilder()
                  .IHDR({2, 1, 8, 0})
                  .pHYs(3780, 3780, 1)
                  .tEXt("Title", "Caf\xE9")
                  .zTXt("Comment",
                        "cr\xE8me br\xFBl\xE9"
                        "e")
                  .iTXt("Author", "fr", "Auteur",
                        "Ren\xC3\xA9"
                        "e")
                  .IDAT(testpng::RawRows({{10, 20}}))
                  .IEND()
                  .bytes();
  fs::path file = WriteScratch("text.png", png);
  ToolRun r = RunTool({"info", file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // These are fragments rather than whole lines where the layout doesn't matter. The 96 dpi comes
  // from the 3780 pixels per metre set above, and "1 of 1" is the row count of the one-row image.
  for (const char* line : {"Title = Caf\xC3\xA9\n",
                           "Comment = cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
                           "e\n",
                           "Author [fr, Auteur] = Ren\xC3\xA9"
                           "e\n",
                           "2 x 1", "96 x 96 dpi", "8 delivered, 8 stored", "1 of 1"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("result: +ok\n"))) << r.out;

  // Several files: one block each, in order.
  ToolRun two = RunTool({"info", file.string(), kSuite + "/basn0g01.png"});
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_LT(two.out.find(file.string()), two.out.find("basn0g01.png"));
}

// Reads one file three times. As an object, the packet is reported by position and length and left
// unparsed; as properties, it goes through the XMP reader; with none, it is neither located nor
// parsed.
TEST(ToolInfo, XmpPacketInEachForm) {
  const std::string packet =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/'>"
      "<dc:format>image/png</dc:format></rdf:Description></rdf:RDF>"
      "</x:xmpmeta>";
  testpng::PngBuilder b;
  b.IHDR({1, 1, 8, 0});
  // At this point the builder holds everything before the iTXt chunk. That chunk starts with a
  // 4-byte length and a 4-byte type, so its data begins 8 bytes further on. Adding a chunk before
  // the iTXt is fine only if this line stays directly ahead of it.
  size_t chunkData = b.size() + 8;
  b.iTXt("XML:com.adobe.xmp", "", "", packet).tEXt("After", "xmp");
  Bytes png = b.IDAT(testpng::RawRows({{7}})).IEND().bytes();
  fs::path file = WriteScratch("xmp.png", png);

  json object = JsonLines(RunTool({"info", "--json", "--xmp", "object", file.string()}).out).at(0);
  ASSERT_EQ(object["xmp"]["objects"].size(), 1u);
  // Keyword and NUL (18), flag and method (2), two empty fields' NULs (2).
  EXPECT_EQ(object["xmp"]["objects"][0]["position"], chunkData + 22);
  EXPECT_EQ(object["xmp"]["objects"][0]["length"], packet.size());
  EXPECT_EQ(object["xmp"]["readerCalled"], false);

  json props =
      JsonLines(RunTool({"info", "--json", "--xmp", "properties", file.string()}).out).at(0);
  EXPECT_TRUE(props["xmp"]["objects"].empty());
  EXPECT_EQ(props["xmp"]["readerCalled"], true);
  bool found = false;
  // The packet may yield several properties, so the loop looks for the dc:format value anywhere
  // among them while checking that none carries the parts that belong to iTXt text.
  for (const json& p : props["xmp"]["properties"]) {
    found = found || p["value"] == "image/png";
    EXPECT_FALSE(p.contains("international")) << "an XMP property has no iTXt parts";
  }
  EXPECT_TRUE(found) << props["xmp"].dump();

  json none = JsonLines(RunTool({"info", "--json", "--xmp", "none", file.string()}).out).at(0);
  EXPECT_TRUE(none["xmp"]["objects"].empty());
  EXPECT_EQ(none["xmp"]["readerCalled"], false);

  // In every form the text chunk after the packet is an ordinary property.
  for (const json& j : {object, props, none}) {
    ASSERT_EQ(j["text"].size(), 1u);
    EXPECT_EQ(j["text"][0]["name"], "After");
  }
}

// Stopping early is a success and not an error: the header fields are filled in although no row
// was read.
TEST(ToolInfo, HeaderOnlyStopsAfterTheHeader) {
  ToolRun r = RunTool({"info", "--json", "--header-only", kSuite + "/basn2c08.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = JsonLines(r.out).at(0);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["rows"], 0);
  EXPECT_EQ(j["width"], 32);
}

TEST(ToolInfo, TheShippedSampleHasTextTransparencyAndXmp) {
  fs::path sample = ScratchDir() / "sample.png";
  // The sample is drawn by a separate program run through the shell, so its exit status has to be
  // checked before the file it writes is used.
  ASSERT_EQ(std::system((std::string(PNGFILTER_MAKE_SAMPLE) + " " + sample.string()).c_str()), 0);
  json j = JsonLines(RunTool({"info", "--json", sample.string()}).out).at(0);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["transparency"]["flags"], kTransparencyRgbaPlane);
  EXPECT_EQ(j["resolution"]["x"], 72);
  // Keyed by name, so a repeated name would keep its last value. This test expects three distinct
  // names and doesn't look at their order.
  std::map<std::string, std::string> texts;
  for (const json& t : j["text"])
    texts[t["name"]] = t["value"];
  EXPECT_EQ(texts["Title"], "pngfilter sample");
  EXPECT_EQ(texts["Description"], "Caf\xC3\xA9 cr\xC3\xA8me at sunset, drawn in code.");
  // An iTXt value is its three parts joined with no separator: the language de, the translated
  // keyword Kommentar, and the text.
  EXPECT_EQ(texts["Comment"],
            "deKommentarGr\xC3\xBC\xC3\x9F"
            "e vom Meer \xE2\x98\x80");
  EXPECT_EQ(j["xmp"]["objects"].size(), 1u);

  // The picture has both transparent and translucent pixels.
  Rgba rgba = Decode(sample.string());
  bool clear = false, partial = false;
  // Pixels are four bytes each in R, G, B, A order, so starting at 3 and stepping by 4 visits the
  // alpha bytes alone. Alpha 0 is transparent and 1 to 254 translucent.
  for (size_t i = 3; i < rgba.pixels.size(); i += 4) {
    clear = clear || rgba.pixels[i] == 0;
    partial = partial || (rgba.pixels[i] > 0 && rgba.pixels[i] < 255);
  }
  EXPECT_TRUE(clear);
  EXPECT_TRUE(partial);
}

// ---------------------------------------------------------------------------
// trace

std::vector<json> Trace(const std::string& path, const std::vector<std::string>& extra = {}) {
  // Returns the module's calls as JSON events in the order they were made. The run must succeed,
  // so error cases go through RunTool instead; extra options are placed after the path.
  std::vector<std::string> args = {"trace", path};
  args.insert(args.end(), extra.begin(), extra.end());
  ToolRun r = RunTool(args);
  EXPECT_EQ(r.status, 0) << path << ": " << r.err;
  return JsonLines(r.out);
}

// Collects image rows from both row routines as "row/alpha", with nothing after the slash when the
// event has no alpha. The slash keeps the two parts apart, so bytes moved from one to the other
// would still make the strings differ.
std::vector<std::string> RowsOf(const std::vector<json>& trace) {
  std::vector<std::string> rows;
  for (const json& e : trace)
    if (e["routine"] == "SOPutRow" || e["routine"] == "SOPutRowAlpha")
      rows.push_back(e["args"]["row"].get<std::string>() + "/" +
                     e["args"].value("alpha", std::string()));
  return rows;
}

// Lower case with the high half first, as the trace writes rows, so the strings compare directly:
// byte 0x1B becomes "1b".
std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// Three parts: an RGBA image for rows and alpha planes, the suite's palette images for entries and
// their transparency, and a built file for text.
TEST(ToolTrace, EventsCarryTheFileValues) {
  // An 8-bit RGBA image: rows and alpha planes are libpng's samples, split.
  {
    std::string path = kSuite + "/basn6a08.png";
    std::vector<json> t = Trace(path);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.front()["routine"], "SOSetSectionParam");
    EXPECT_EQ(t.front()["id"], 142);
    EXPECT_EQ(t.front()["args"]["value"], 32768);
    Rgba rgba = Decode(path);
    size_t y = 0;
    for (const json& e : t) {
      if (e["routine"] == "SOImageHeader") {
        EXPECT_EQ(e["args"]["imageWidth"], 32);
        EXPECT_EQ(e["args"]["transparencyFlags"], kTransparencyRgbaPlane);
      }
      if (e["routine"] != "SOPutRowAlpha")
        continue;
      // Stops the test if the trace has more rows than the image, since the pixel lookup below
      // would otherwise run past the end of the decoded data.
      ASSERT_LT(y, rgba.height);
      std::string colour, alpha;
      for (uint32_t x = 0; x < rgba.width; ++x) {
        // Pixel x of row y starts at byte (y * width + x) * 4. Its first three bytes belong to the
        // colour row and the fourth to the alpha plane, which is how the module hands them over.
        const uint8_t* p = &rgba.pixels[(y * rgba.width + x) * 4];
        colour += Hex(p, 3);
        alpha += Hex(p + 3, 1);
      }
      EXPECT_EQ(e["args"]["row"], colour) << "row " << y;
      EXPECT_EQ(e["args"]["alpha"], alpha) << "row " << y;
      EXPECT_EQ(e["args"]["mode"], 1);
      y++;
    }
    // The loop only checks rows that arrive; this notices any that are missing at the end.
    EXPECT_EQ(y, rgba.height);
  }
  // Every palette image: entries are the PLTE bytes passed as signed values,
  // alpha entries the transparency (255 - tRNS byte) of each entry, opaque
  // beyond the tRNS data.
  for (const std::string& name : SuiteFiles(true)) {
    std::string path = kSuite + "/" + name;
    PngFacts f = Facts(path);
    if (f.colorType != 3)
      continue;
    SCOPED_TRACE(name);
    std::vector<uint8_t> entries;
    std::vector<int> alphas;
    for (const json& e : Trace(path)) {
      if (e["routine"] == "SOPaletteEntry") {
        for (const char* c : {"red", "green", "blue"}) {
          int v = e["args"][c];
          // Palette bytes travel as signed chars, so a red of 200 arrives as -56. The range check
          // catches an unsigned value, and the cast on the next line turns -56 back into 200.
          EXPECT_TRUE(v >= -128 && v <= 127) << v;
          entries.push_back(static_cast<uint8_t>(v));
        }
      }
      if (e["routine"] == "SOAlphaEntry") {
        // Transparency has one value per entry, repeated in all three colour fields. Once they are
        // known to agree, one of them is enough.
        EXPECT_EQ(e["args"]["red"], e["args"]["green"]);
        EXPECT_EQ(e["args"]["red"], e["args"]["blue"]);
        alphas.push_back(e["args"]["red"]);
      }
    }
    EXPECT_EQ(entries, f.palette);
    if (f.hasTrns) {
      ASSERT_EQ(alphas.size(), static_cast<size_t>(f.paletteEntries));
      for (size_t i = 0; i < alphas.size(); ++i) {
        // The module sends transparency where the file stores opacity: a tRNS byte of 0 becomes
        // 255, and an entry past the end of tRNS counts as 255 and becomes 0. The cast undoes the
        // sign, so an event value of -1 compares as 255.
        uint8_t stored = i < f.trnsAlpha.size() ? f.trnsAlpha[i] : 255;
        EXPECT_EQ(static_cast<uint8_t>(alphas[i]), 255 - stored) << "entry " << i;
      }
    } else {
      EXPECT_TRUE(alphas.empty());
    }
  }
  // Text runs as units, in the property's bracket.
  {
    Bytes png = testpng::PngBuilder()
                    .IHDR({1, 1, 8, 0})
                    .tEXt("Title", "Hello")
                    .IDAT(testpng::RawRows({{1}}))
                    .IEND()
                    .bytes();
    std::vector<json> t = Trace(WriteScratch("trace-text.png", png).string());
    std::vector<json> chars;
    for (const json& e : t)
      if (e["routine"] == "SOPutChars")
        chars.push_back(e["args"]);
    // One run for the keyword and one for the value. The size is asserted because both elements
    // are indexed below.
    ASSERT_EQ(chars.size(), 2u);
    EXPECT_EQ(chars[0]["units"], json::array({84, 105, 116, 108, 101}));  // Title
    EXPECT_EQ(chars[1]["units"], json::array({72, 101, 108, 108, 111}));  // Hello
    EXPECT_EQ(chars[1]["charset"], CharsetLatin1);
    EXPECT_EQ(chars[1]["count"], 5);
  }
}

TEST(ToolTrace, RowsPerReadWithResumeGivesThePlainRows) {
  for (const std::string& name : SuiteFiles(true)) {
    SCOPED_TRACE(name);
    std::string path = kSuite + "/" + name;
    std::vector<json> plain = Trace(path);
    std::vector<json> resumed = Trace(path, {"--rows-per-read", "1", "--resume"});
    EXPECT_EQ(RowsOf(resumed), RowsOf(plain));
    // The host asked to stop after every row, and said so in the trace.
    size_t stops = 0;
    for (const json& e : resumed)
      if (e["routine"] == "SOSignalBreak" && e["args"]["kind"] == 8)
        stops += e["answer"] == 1 ? 1u : 0u;
    EXPECT_EQ(stops, RowsOf(plain).size());
  }
}

// ---------------------------------------------------------------------------
// render

bool InterlacedGammaGrey4(const PngFacts& f) {
  // All the conditions must hold for the render to differ from libpng here. A negative index from
  // GammaTableIndex means no table goes with that gamma, and then the plain decoding is expected.
  return f.colorType == 0 && f.depth == 4 && f.interlace == 1 && f.hasGama &&
         GammaTableIndex(f.gama) >= 0;
}
// With 16-bit samples the rows hold one byte per sample while the key has two, so two colours that
// differ only in their low bytes can't be told apart. Palette images aren't concerned, as their
// tRNS is not a key.
bool KeyAt16Bits(const PngFacts& f) {
  return f.depth == 16 && f.hasTrns && (f.colorType == 0 || f.colorType == 2);
}

// Both the render and the source are decoded by the same libpng route and compared byte by byte.
// For the two known differences, the expected pixels are adjusted first, so those files are still
// compared in full and not skipped.
TEST(ToolRender, MatchesLibpngRgbaDecoding) {
  int exceptions = 0;
  for (const std::string& name : SuiteFiles(true)) {
    SCOPED_TRACE(name);
    std::string path = kSuite + "/" + name;
    fs::path out = ScratchDir() / ("render-" + name);
    ToolRun r = RunTool({"render", path, "-o", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(out.string()), std::string::npos);
    Rgba got = Decode(out.string());
    Rgba want = Decode(path);
    // The dimensions are asserted because the loops below use one index for both pixel arrays.
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);

    PngFacts f = Facts(path);
    if (InterlacedGammaGrey4(f)) {
      // Shown as delivered: every grey level through the file's table.
      exceptions++;
      // libpng widens a 4-bit level to 8 bits by multiplying by 17, so dividing gets it back: 136
      // is level 8. The table maps that level to another, which is widened again. Alpha bytes, at
      // i % 4 == 3, are not gamma corrected and stay as they are.
      int table = GammaTableIndex(f.gama);
      for (size_t i = 0; i < want.pixels.size(); ++i)
        if (i % 4 != 3)
          want.pixels[i] = static_cast<uint8_t>(17 * Gamma4(table, want.pixels[i] / 17));
    } else if (KeyAt16Bits(f)) {
      // The key cannot be matched on high bytes: shown opaque. The
      // difference must be real (libpng makes some pixels transparent).
      exceptions++;
      // Sets each alpha to opaque, and notes whether libpng had made a pixel fully transparent.
      // Without that check, a file whose key matches nothing would pass as an exception while
      // proving nothing.
      bool keyed = false;
      for (size_t i = 3; i < want.pixels.size(); i += 4) {
        keyed = keyed || want.pixels[i] == 0;
        want.pixels[i] = 255;
      }
      EXPECT_TRUE(keyed);
    }
    size_t differing = 0, first = 0;
    // The short circuit counts a byte only if it differs, and the postfix increment makes the
    // second test true once, so first keeps the index of the earliest difference.
    for (size_t i = 0; i < want.pixels.size(); ++i)
      if (got.pixels[i] != want.pixels[i] && differing++ == 0)
        first = i;
    EXPECT_EQ(differing, 0u) << "first at pixel " << first / 4 << " channel " << first % 4 << ": "
                             << int(got.pixels[first]) << " vs " << int(want.pixels[first]);
    fs::remove(out);
  }
  // The suite holds both exceptions; the loop must have met them.
  EXPECT_GT(exceptions, 0);
}

// The reverse of the comparison above: if the tool ignored gamma, the two decodings would be equal
// and this would fail.
TEST(ToolRender, GammaExceptionDiffersFromThePlainDecoding) {
  // basi0g04 declares gamma 1.0, which selects a table that is not the
  // identity; the render shows corrected levels, not libpng's.
  std::string path = kSuite + "/basi0g04.png";
  fs::path out = ScratchDir() / "gamma.png";
  ASSERT_EQ(RunTool({"render", path, "-o", out.string()}).status, 0);
  EXPECT_NE(Decode(out.string()).pixels, Decode(path).pixels);
}

TEST(ToolRender, ColourKeyAtLowDepthsBecomesTransparent) {
  // 2-bit grey with the key 1 (delivered widened as 5), 8-bit RGB keyed.
  struct Case {
    const char* name;
    testpng::Ihdr ihdr;
    Bytes trns;
    Bytes row;
    std::vector<uint8_t> alpha;
  };
  // Keys in tRNS take two bytes per sample, high byte first, whatever the depth. In grey2 the row
  // byte 0x1B holds the pixels 0, 1, 2, 3, so key 1 clears the second. In rgb8 the key is (1, 2,
  // 3), which clears the first pixel, while (1, 2, 4) differs in blue and stays opaque.
  const Case cases[] = {
      {"grey2", {4, 1, 2, 0}, {0, 1}, {0x1B}, {255, 0, 255, 255}},
      {"grey8", {2, 1, 8, 0}, {0, 9}, {9, 10}, {0, 255}},
      {"rgb8", {2, 1, 8, 2}, {0, 1, 0, 2, 0, 3}, {1, 2, 3, 1, 2, 4}, {0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes png = testpng::PngBuilder()
                    .IHDR(c.ihdr)
                    .tRNS(c.trns)
                    .IDAT(testpng::RawRows({c.row}))
                    .IEND()
                    .bytes();
    fs::path in = WriteScratch(std::string(c.name) + ".png", png);
    fs::path out = ScratchDir() / (std::string(c.name) + "-out.png");
    ASSERT_EQ(RunTool({"render", in.string(), "-o", out.string()}).status, 0);
    Rgba got = Decode(out.string());
    // Compares with libpng first; the hand-written alpha list below then guards against both sides
    // agreeing on an image with no transparency at all.
    EXPECT_EQ(got.pixels, Decode(in.string()).pixels);
    std::vector<uint8_t> alpha;
    for (size_t i = 3; i < got.pixels.size(); i += 4)
      alpha.push_back(got.pixels[i]);
    EXPECT_EQ(alpha, c.alpha);
  }
}

// ---------------------------------------------------------------------------
// batch

TEST(ToolBatch, PngSuiteFolderFailsExactlyTheBrokenFiles) {
  // One run over the folder must fail as a whole, with status 1, and still process the good files.
  // With four jobs the failure messages may come in any order, so the names are compared as sets.
  ToolRun r = RunTool({"batch", "-j", "4", kSuite});
  EXPECT_EQ(r.status, 1);
  std::set<std::string> failed;
  // Takes the file name after the last slash of the path and requires some message text after the
  // colon, so a failure line with no reason doesn't count.
  std::regex line("FAILED [^\\n]*/([^/\\n]+\\.png): [^\\n]+");
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), line), end; it != end; ++it)
    failed.insert((*it)[1]);
  std::vector<std::string> broken = SuiteFiles(false);
  EXPECT_EQ(failed, std::set<std::string>(broken.begin(), broken.end())) << r.err;

  std::istringstream table(r.out);
  std::string header, values;
  std::getline(table, header);
  std::getline(table, values);
  EXPECT_EQ(header.substr(0, 5), "files");
  std::istringstream v(values);
  size_t files = 0, succeeded = 0, failedCount = 0;
  // Reads the first three columns of the single row of values; later columns are ignored. A new
  // column placed before these would break the test.
  v >> files >> succeeded >> failedCount;
  EXPECT_EQ(files, SuiteFiles(true).size() + broken.size());
  EXPECT_EQ(succeeded, SuiteFiles(true).size());
  EXPECT_EQ(failedCount, broken.size());
  // No progress bar when standard error is not a terminal.
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
}

TEST(ToolBatch, SucceedsWhenEveryFileDoes) {
  ToolRun r = RunTool({"batch", "-j", "2", kSuite + "/basn0g01.png", kSuite + "/basi6a16.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Standard error must be quite empty, so even a harmless notice there would fail this test.
  EXPECT_TRUE(r.err.empty()) << r.err;
}

// ---------------------------------------------------------------------------
// a wrong checksum of the image data

// A 1023 x 256 grey image whose rows fill the reference host's 256 KiB output
// block exactly, so that the checksum is judged only after the last row, with
// its Adler-32 as written or with one bit of it flipped.
fs::path ChecksumImage(bool good) {
  testpng::Ihdr h;
  h.width = 1023;
  h.height = 256;
  std::vector<Bytes> rows(h.height, Bytes(h.width));
  uint32_t x = 7;
  for (Bytes& row : rows)
    for (uint8_t& b : row)
      b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  Bytes z = testpng::Zlib(testpng::RawRows(rows), 6);
  if (!good)
    z.back() ^= 1;
  return WriteScratch(good ? "checksum-good.png" : "checksum-bad.png",
                      testpng::PngBuilder().IHDR(h).IDATCompressed(z, 65536).IEND().bytes());
}

TEST(ToolChecksum, WrongChecksumIsAWarningThatStrictMakesAFailure) {
  const std::string bad = ChecksumImage(false).string(), good = ChecksumImage(true).string();
  const std::string text = "the image data's checksum does not match: rows may be wrong";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    bool onStderr;
    std::string pattern;  // in standard output, or standard error
  };
  const Case cases[] = {
      {"info",
       {"info", bad},
       0,
       false,
       "warning: +" + text + "\n[^]*result: +ok, with 1 warning\n"},
      {"info strict", {"info", "--strict", bad}, 1, false, "result: +failed: " + text + "\n"},
      {"trace", {"trace", bad}, 0, true, "checksum-bad.png: warning: " + text + "\n"},
      {"batch", {"batch", bad, good}, 0, true, "^WARNING [^\n]*checksum-bad.png: " + text + "\n$"},
      {"batch strict",
       {"batch", "--strict", bad, good},
       1,
       true,
       "^FAILED [^\n]*: " + text + "\n$"},
  };
  for (const char* inflater : {"isal", "zlib"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + inflater);
      std::vector<std::string> args = c.args;
      args.insert(args.begin() + 1, {"--inflater", inflater});
      ToolRun r = RunTool(args);
      EXPECT_EQ(r.status, c.status) << r.err;
      const std::string& where = c.onStderr ? r.err : r.out;
      EXPECT_TRUE(std::regex_search(where, std::regex(c.pattern))) << where;
    }
    SCOPED_TRACE(inflater);
    // The batch table counts the file with the warning as read.
    ToolRun batch = RunTool({"batch", "--inflater", inflater, bad, good});
    std::istringstream table(batch.out);
    std::string header, values;
    std::getline(table, header);
    std::getline(table, values);
    EXPECT_NE(header.find("warnings"), std::string::npos) << header;
    size_t files = 0, succeeded = 0, failed = 0, warned = 0;
    std::istringstream(values) >> files >> succeeded >> failed >> warned;
    EXPECT_EQ(std::vector<size_t>({files, succeeded, failed, warned}),
              std::vector<size_t>({2, 2, 0, 1}));
    // JSON: the warning on the document, the good file without one.
    for (const char* cmd : {"info", "batch"}) {
      for (bool strict : {false, true}) {
        std::vector<std::string> args = {cmd, "--json", "--inflater", inflater, bad, good};
        if (strict)
          args.push_back("--strict");
        std::vector<json> lines = JsonLines(RunTool(args).out);
        ASSERT_EQ(lines.size(), 2u) << cmd;
        std::sort(lines.begin(), lines.end(),
                  [](const json& a, const json& b) { return a["file"] < b["file"]; });
        EXPECT_EQ(lines[0]["warnings"], json::array({text})) << cmd;
        EXPECT_EQ(lines[0]["ok"], !strict) << cmd;
        EXPECT_EQ(lines[0]["failure"], strict ? json(text) : json(nullptr)) << cmd;
        EXPECT_EQ(lines[0]["rows"], 256) << cmd;
        EXPECT_EQ(lines[1]["warnings"], json::array()) << cmd;
        EXPECT_EQ(lines[1]["ok"], true) << cmd;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// errors, help and version

TEST(ToolErrors, EachGivesItsMessageAndStatus) {
  fs::path text =
      WriteScratch("notes.png", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
  fs::path empty = WriteScratch("empty.png", Bytes{});
  std::string good = kSuite + "/basn0g08.png";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"missing file", {"info", "/nonexistent/a.png"}, {}, 1, "/nonexistent/a.png: no such file"},
      {"not a PNG", {"info", text.string()}, {}, 1, "notes.png: not a PNG file"},
      {"empty file", {"render", empty.string()}, {}, 1, "empty.png: the file is empty"},
      {"bad signature", {"trace", kSuite + "/xs1n0g01.png"}, {}, 1, "not a PNG file"},
      {"bad colour type", {"trace", kSuite + "/xc1n0g08.png"}, {}, 1, "open status 9"},
      {"no image data", {"render", kSuite + "/xdtn0g01.png"}, {}, 1, "0 of 32 rows"},
      {"missing module",
       {"--module", "/nonexistent/m.so", "info", good},
       {},
       2,
       "cannot use the module /nonexistent/m.so"},
      {"module from env",
       {"info", good},
       {"PNGFILTER_MODULE=/nonexistent/env.so"},
       2,
       "cannot use the module /nonexistent/env.so"},
      {"not a module",
       {"info", good, "--module", PNGFILTER_NOT_A_MODULE},
       {},
       2,
       "does not export VwGetRtns"},
      {"no command", {}, {}, 2, "subcommand"},
      {"unknown command", {"show", good}, {}, 2, "show"},
      {"no file", {"info"}, {}, 2, "files"},
      {"bad xmp form", {"info", "--xmp", "inline", good}, {}, 2, "inline"},
      {"bad job count", {"batch", "-j", "0", good}, {}, 2, "jobs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolRun r = RunTool(c.args, {.env = c.env});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // One bad file among good ones: the others are still reported.
  ToolRun mixed = RunTool({"info", "--json", "/nonexistent/a.png", good});
  EXPECT_EQ(mixed.status, 1);
  std::vector<json> lines = JsonLines(mixed.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["ok"], false);
  EXPECT_EQ(lines[1]["ok"], true);
}

TEST(ToolErrors, HelpAndVersion) {
  ToolRun help = RunTool({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* word : {"info", "trace", "render", "batch", "--module", "PNGFILTER_MODULE"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  // The reading options are shared, so the help of each command has to list them all, including
  // --header-only, which render then refuses.
  for (const char* cmd : {"info", "trace", "render", "batch"}) {
    ToolRun r = RunTool({cmd, "--help"});
    EXPECT_EQ(r.status, 0) << cmd;
    for (const char* option : {"--rows-per-read", "--resume", "--header-only", "--xmp"})
      EXPECT_NE(r.out.find(option), std::string::npos) << cmd << " " << option;
  }
  ToolRun version = RunTool({"--version"});
  EXPECT_EQ(version.status, 0);
  // The project's version, then the commit of the build when it came from git.
  const std::string want = std::string("pngfilter ") + PNGFILTER_PROJECT_VERSION;
  // rfind with position 0 can match only at the start, which makes this a prefix test that doesn't
  // search the rest of the string.
  EXPECT_EQ(version.out.rfind(want, 0), 0u) << version.out;
  const std::string commit = PNGFILTER_GIT_COMMIT;
  if (commit.empty())
    EXPECT_EQ(version.out, want + "\n");
  else
    EXPECT_EQ(version.out, want + " (commit " + commit + ")\n");
}

// The usual command lines are read without the full parser; each must mean
// what it means to the parser, which reads the same line with "--" before the
// files.
struct PlainLine {
  const char* name;
  std::vector<std::string> options;  // before the files; "MODULE": the built module
  std::vector<std::string> files;    // in the PngSuite; "-": standard input
};

void PrintTo(const PlainLine& l, std::ostream* os) {
  *os << l.name;
}

class ToolCommandLine : public testing::TestWithParam<PlainLine> {};

TEST_P(ToolCommandLine, PlainLineMeansWhatTheParserReads) {
  const PlainLine& l = GetParam();
  const std::string module = (fs::path(PNGFILTER_TOOL).parent_path() / "libpngfilter.so").string();
  std::vector<std::string> options, files;
  for (const std::string& o : l.options)
    options.push_back(o == "MODULE" ? module : o);
  for (const std::string& f : l.files)
    files.push_back(f == "-" ? f : kSuite + "/" + f);
  std::vector<std::string> plain = options, parsed = options;
  plain.insert(plain.end(), files.begin(), files.end());
  parsed.push_back("--");
  parsed.insert(parsed.end(), files.begin(), files.end());
  const std::string input = Slurp(kSuite + "/basn2c08.png");
  const ToolRun a = RunTool(plain, {.input = input});
  const ToolRun b = RunTool(parsed, {.input = input});
  // Without the times: info's, and batch's closing table.
  auto untimed = [](const std::string& text) {
    static const std::regex kTimes(R"(("milliseconds":|time: +)[0-9.e+-]+)");
    return std::regex_replace(text.substr(0, text.find("files   succeeded")), kTimes, "$1");
  };
  EXPECT_EQ(a.status, b.status) << a.err << b.err;
  EXPECT_EQ(untimed(a.out), untimed(b.out));
  EXPECT_EQ(untimed(a.err), untimed(b.err));
  EXPECT_FALSE(a.out.empty() && a.err.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Plain,
    ToolCommandLine,
    testing::Values(
        PlainLine{"CheckQuiet", {"check", "-q"}, {"basn0g08.png", "xcsn0g01.png"}},
        PlainLine{"CheckEveryFlag",
                  {"check", "--json", "--verbose", "--strict", "--each-chunk"},
                  {"ccwn2c08.png"}},
        PlainLine{"CheckLongQuietShortVerbose", {"check", "--quiet", "-v"}, {"xs1n0g01.png"}},
        PlainLine{"CheckStandardInput", {"check"}, {"-"}},
        PlainLine{"InfoJsonHeaderOnly", {"info", "--json", "--header-only"}, {"basi0g01.png"}},
        PlainLine{"InfoResumeStrict", {"info", "--resume", "--strict"}, {"-", "xdtn0g01.png"}},
        PlainLine{"TraceHeaderOnly", {"trace", "--header-only"}, {"basn3p04.png"}},
        PlainLine{"BatchAsBenchmarked",
                  {"--module", "MODULE", "batch", "-j", "1", "--no-progress"},
                  {"basn0g08.png", "xs1n0g01.png"}},
        PlainLine{"BatchLongJobsJson",
                  {"batch", "--jobs", "4096", "--json", "--no-progress", "--strict"},
                  {"basn6a16.png"}},
        PlainLine{"MissingFile", {"check", "-q"}, {"nonexistent.png"}}),
    [](const testing::TestParamInfo<PlainLine>& p) { return std::string(p.param.name); });

TEST(ToolModule, FoundBesideTheToolOrThroughTheEnvironment) {
  std::string good = kSuite + "/basn0g08.png";
  EXPECT_EQ(RunTool({"info", good}).status, 0);
  // The module is expected in the tool's own folder. Naming that same file through the environment
  // must work too.
  fs::path module = fs::path(PNGFILTER_TOOL).parent_path() / "libpngfilter.so";
  ToolRun env = RunTool({"info", good}, {.env = {"PNGFILTER_MODULE=" + module.string()}});
  EXPECT_EQ(env.status, 0) << env.err;
  // --module wins over the environment.
  ToolRun both = RunTool({"--module", module.string(), "info", good},
                         {.env = {"PNGFILTER_MODULE=/nonexistent/env.so"}});
  EXPECT_EQ(both.status, 0) << both.err;
}

// ---------------------------------------------------------------------------
// Text a user can trust

Bytes OneRowWith(const std::function<void(testpng::PngBuilder&)>& text) {
  // Lets the caller add the text chunks under test, then adds one plain text of its own. Finding
  // "After" in the report shows that reading and printing went on past a difficult value. It also
  // means the text list has one more item than the caller added.
  testpng::PngBuilder b;
  b.IHDR({1, 1, 8, 0});
  text(b);
  return b.tEXt("After", "the image").IDAT(testpng::RawRows({{7}})).IEND().bytes();
}

TEST(ToolText, ValuesAreEscapedInTextAndExactInJson) {
  struct Case {
    const char* what;
    std::function<void(testpng::PngBuilder&)> text;
    std::string shown;  // the property's line in the text report
    std::string json;   // the value in --json
    std::string hex;    // valueHex in --json (empty: none)
  };
  const Case cases[] = {
      {"NUL in tEXt",
       [](testpng::PngBuilder& b) { b.tEXt("Title", std::string("before\0after", 12)); },
       "    Title = before\\x00after\n", std::string("before\0after", 12), ""},
      {"escape sequence in tEXt",
       [](testpng::PngBuilder& b) { b.tEXt("Comment", "\x1b[2J\x1b]0;owned\x07red\r\nline"); },
       "    Comment = \\x1b[2J\\x1b]0;owned\\x07red\\x0d\\x0aline\n",
       "\x1b[2J\x1b]0;owned\x07red\r\nline", ""},
      {"C1 control from Latin-1",
       [](testpng::PngBuilder& b) {
         // Split because 3 and 1 are hex digits and would be taken into the \x9B escape.
         b.tEXt("Note",
                "a\x9B"
                "31mb\\c");
       },
       "    Note = a\\u009b31mb\\\\c\n",
       "a\xC2\x9B"
       "31mb\\c",
       ""},
      {"invalid UTF-8 in iTXt",
       [](testpng::PngBuilder& b) { b.iTXt("Author", "", "", "ok\xFF\xC3(\xE2\x82"); },
       "    Author = ok\\xff\\xc3(\\xe2\\x82\n", "ok\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD",
       "6f6bffc328e282"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path file = WriteScratch("text-safety.png", OneRowWith(c.text));
    ToolRun r = RunTool({"info", file.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    // Nothing reaches the terminal raw, and the report goes on to its end.
    for (char raw : {'\0', '\x1b', '\x07', '\r'})
      EXPECT_EQ(r.out.find(raw), std::string::npos) << int(raw);
    // This is U+009B in UTF-8, which some terminals treat as the start of a control sequence. The
    // loop above looks for single bytes and wouldn't find it.
    EXPECT_EQ(r.out.find("\xC2\x9B"), std::string::npos);
    EXPECT_NE(r.out.find("    After = the image\n"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("result: +ok\n"))) << r.out;

    ToolRun j = RunTool({"info", "--json", file.string()});
    ASSERT_EQ(j.status, 0) << j.err;
    std::vector<json> lines = JsonLines(j.out);
    ASSERT_EQ(lines.size(), 1u);
    const json& text = lines[0]["text"];
    ASSERT_EQ(text.size(), 2u);
    EXPECT_EQ(text[0]["value"], c.json);
    // valueHex appears when the JSON string can't carry the value exactly. In the invalid UTF-8
    // case, FF, C3 and the cut-off E2 82 each turn into one replacement character, and the hex
    // keeps the seven original bytes.
    if (c.hex.empty())
      EXPECT_FALSE(text[0].contains("valueHex"));
    else
      EXPECT_EQ(text[0]["valueHex"], c.hex);
    EXPECT_EQ(text[1]["value"], "the image");
  }
}

TEST(ToolText, InternationalTextShowsItsPartsApart) {
  struct Case {
    const char* what;
    std::string language, keyword, text;
    std::string shown;
  };
  const std::string title = "\xE3\x82\xBF\xE3\x82\xA4\xE3\x83\x88\xE3\x83\xAB";  // タイトル
  // The brackets appear when the language or the translated keyword is present, so "[fr, ]" shows
  // an empty keyword while plain text has no brackets. The 700-character case checks that long
  // text isn't shortened.
  const Case cases[] = {
      {"all three", "ja", title, "PngSuite", "    Title [ja, " + title + "] = PngSuite\n"},
      {"no translated keyword", "fr", "",
       "Ren\xC3\xA9"
       "e",
       "    Title [fr, ] = Ren\xC3\xA9"
       "e\n"},
      {"text only", "", "", "plain", "    Title = plain\n"},
      {"long text", "en", "Heading", std::string(700, 'x'),
       "    Title [en, Heading] = " + std::string(700, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path file = WriteScratch("itxt.png", OneRowWith([&](testpng::PngBuilder& b) {
                                   b.iTXt("Title", c.language, c.keyword, c.text);
                                 }));
    ToolRun r = RunTool({"info", file.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;

    json j = JsonLines(RunTool({"info", "--json", file.string()}).out).at(0);
    const json& t = j["text"].at(0);
    EXPECT_EQ(t["name"], "Title");
    // The joined value alone doesn't show where one part ends: "frRen" could be split in several
    // ways. The separate fields checked next settle it.
    EXPECT_EQ(t["value"], c.language + c.keyword + c.text) << "the value as received";
    EXPECT_EQ(t["international"]["language"], c.language);
    EXPECT_EQ(t["international"]["translatedKeyword"], c.keyword);
    EXPECT_EQ(t["international"]["text"], c.text);
    EXPECT_FALSE(j["text"].at(1).contains("international")) << "tEXt has no parts";
  }
}

// ---------------------------------------------------------------------------
// Messages that name the cause

Bytes HeaderOnlyImage(uint32_t width, uint32_t height, uint8_t depth, uint8_t colorType) {
  // An empty zlib stream: these images fail before any data is read.
  return testpng::PngBuilder()
      .IHDR({width, height, depth, colorType})
      .IDATCompressed(testpng::Zlib({}))
      .IEND()
      .bytes();
}

TEST(ToolMessages, NameTheCause) {
  // A folder with a .png name, so that the message must come from looking at what the path is and
  // not from its extension.
  fs::path folder = ScratchDir() / "a-folder.png";
  fs::create_directories(folder);
  fs::path locked = WriteScratch("locked.png", testpng::SimplePng({1, 1, 8, 0}, {{1}}));
  fs::permissions(locked, fs::perms::none);
  // The permission case is left out for root, who could read the locked file and so would get no
  // error.
  const bool root = geteuid() == 0;  // reads every file whatever its mode

  Bytes tall = testpng::SimplePng({1, 4097, 8, 0}, std::vector<Bytes>(4097, Bytes{3}));
  fs::path tallFile = WriteScratch("tall.png", tall);
  // A row is 65536 * 4 bytes plus a filter byte, 262145 in all; times 16385 rows that makes
  // 4295245825, just past 4 GiB (4294967296). The file itself is tiny because the refusal needs
  // nothing but the header.
  fs::path huge = WriteScratch("huge.png", HeaderOnlyImage(65536, 16385, 8, 6));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;
  };
  // The advice to use at least 3 follows from the limit: 4097 rows at 2 a call need 2049 calls,
  // one more than the 2048 allowed, and 3 a call is the smallest portion that fits.
  std::vector<Case> cases = {
      {"missing", {"info", "/nonexistent/a.png"}, "/nonexistent/a.png: no such file"},
      {"folder", {"info", folder.string()}, "a-folder.png: is a directory"},
      {"decoded data past 4 GiB",
       {"info", huge.string()},
       "decoded data (4295245825 bytes) passes 4 GiB"},
      {"too many read calls",
       {"info", "--rows-per-read", "1", tallFile.string()},
       "--rows-per-read 1 cannot finish an image of 4097 rows within the module's 2048 read calls "
       "(use at least 3)"},
      {"error code explained", {"info", kSuite + "/xc1n0g08.png"}, "9: the file is damaged"},
  };
  if (!root)
    cases.push_back({"no permission", {"info", locked.string()}, "locked.png: permission denied"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolRun r = RunTool(c.args);
    EXPECT_EQ(r.status, 1);
    // Some causes are reported on standard error and others in the report itself, so both streams
    // are searched together.
    EXPECT_NE((r.err + r.out).find(c.message), std::string::npos) << r.err << r.out;
  }
  // The portion size is refused before any row is read.
  json j =
      JsonLines(RunTool({"info", "--json", "--rows-per-read", "1", tallFile.string()}).out).at(0);
  EXPECT_EQ(j["rows"], 0);
  EXPECT_EQ(j["readCalls"], 0);
  json fine =
      JsonLines(RunTool({"info", "--json", "--rows-per-read", "3", tallFile.string()}).out).at(0);
  EXPECT_EQ(fine["ok"], true) << fine.dump();
  // 4097 rows at 3 a call take 1365 full calls and one more for the last 2 rows.
  EXPECT_EQ(fine["readCalls"], 1366);
  // Gives the file its permissions back, so that it can be opened or overwritten again under the
  // same name.
  fs::permissions(locked, fs::perms::owner_all);
}

// ---------------------------------------------------------------------------
// render's output

TEST(ToolRender, KeepsExistingFilesAndItsInput) {
  std::string input =
      WriteScratch("keep-input.png", testpng::SimplePng({2, 1, 8, 0}, {{5, 9}})).string();
  const std::string original = Slurp(input);
  fs::path existing = WriteScratch("existing.png", Bytes{'k', 'e', 'e', 'p'});
  fs::path link = ScratchDir() / "link-to-input.png";
  // create_symlink throws if the name is already taken, so a link left from an earlier run is
  // removed first. Removing a link leaves its target alone.
  fs::remove(link);
  fs::create_symlink(input, link);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // --force permits replacing another file but never the input, even when it is reached through a
  // link, which a comparison of path strings would miss. These are usage errors, hence status 2,
  // and the checks after the loop show that nothing was written.
  const Case refused[] = {
      {"onto its input", {"render", input, "-o", input, "--force"}, 2, "is the input file"},
      {"onto a link to its input",
       {"render", input, "-o", link.string(), "--force"},
       2,
       "is the input file"},
      {"onto an existing file", {"render", input, "-o", existing.string()}, 2, "--force"},
      {"header only", {"render", input, "--header-only", "-o", "-"}, 2, "--header-only"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    ToolRun r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(Slurp(input), original);
  EXPECT_EQ(Slurp(existing), "keep");

  // --force replaces the file, and only with a whole picture.
  ToolRun forced = RunTool({"render", input, "-o", existing.string(), "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(Decode(existing.string()).pixels, Decode(input).pixels);
  // This source has no image data, so the render fails after the output has been accepted. The
  // earlier picture must survive, which means the target can't be truncated before the new image
  // is complete.
  ToolRun broken =
      RunTool({"render", kSuite + "/xdtn0g01.png", "-o", existing.string(), "--force"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(Decode(existing.string()).pixels, Decode(input).pixels) << "left as it was";
  // Looks for leftovers by the prefix ".existing.png.", the name of a temporary file beside the
  // target. If the tool named such files differently, this check would pass without checking
  // anything.
  for (const auto& e : fs::directory_iterator(ScratchDir()))
    EXPECT_NE(e.path().filename().string().rfind(".existing.png.", 0), 0u) << "no partial file";
}

TEST(ToolRender, WritesToStandardOutput) {
  std::string path = kSuite + "/basn6a08.png";
  ToolRun r = RunTool({"render", path, "-o", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  fs::path copy = WriteScratch("from-stdout.png", Bytes(r.out.begin(), r.out.end()));
  EXPECT_EQ(Decode(copy.string()).pixels, Decode(path).pixels);
  // The closing message goes to standard error here because standard output carries the picture,
  // and a single extra byte there would end up in the PNG.
  EXPECT_NE(r.err.find("wrote standard output"), std::string::npos) << r.err;
  // A zlib level gives the same picture, smaller than the stored rows.
  ToolRun small = RunTool({"render", path, "-o", "-", "--level", "9"});
  ASSERT_EQ(small.status, 0) << small.err;
  fs::path smallCopy = WriteScratch("from-stdout-9.png", Bytes(small.out.begin(), small.out.end()));
  EXPECT_EQ(Decode(smallCopy.string()).pixels, Decode(path).pixels);
  EXPECT_LT(small.out.size(), r.out.size());
}

TEST(ToolRender, WriteFailureIsAMessage) {
  if (!fs::exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full";
  fs::path err = ScratchDir() / "full-err.txt";
  // Runs through the shell because the output has to go to /dev/full, a device that fails each
  // write with "no space left on device".
  std::string command = std::string(PNGFILTER_TOOL) + " render " + kSuite +
                        "/basn6a08.png -o - > /dev/full 2> " + err.string();
  int status = std::system(command.c_str());
  // WEXITSTATUS has a meaning only for a process that exited by itself, so this has to be asserted
  // first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(Slurp(err).find("standard output: cannot write: no space left on device"),
            std::string::npos)
      << Slurp(err);
}

TEST(ToolRender, RefusedAllocationIsAMessage) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves a very large range of addresses for its shadow memory, far beyond
  // 128 MiB, so the tool couldn't even start under the limit.
  GTEST_SKIP() << "the sanitizer needs more address space than the limit leaves";
#else
  // A row of 16 Mi RGB pixels (48 MiB) under a 128 MiB address space: the
  // module's two row buffers fit, the host's rows for the writer do not.
  const uint32_t width = 1u << 24;
  // One filter byte and 3 bytes for each of 2^24 pixels, 50331649 bytes in all. They are zeros, so
  // the compressed file is small although the row is not.
  Bytes row(1 + width * 3, 0);
  Bytes png = testpng::PngBuilder()
                  .IHDR({width, 1, 8, 2})
                  .IDATCompressed(testpng::Zlib(row, 1))
                  .IEND()
                  .bytes();
  fs::path file = WriteScratch("wide.png", png);
  fs::path out = ScratchDir() / "wide-render.png";
  ToolRun r =
      RunTool({"render", file.string(), "-o", out.string()}, {.addressSpace = 128ull << 20});
  EXPECT_EQ(r.status, 1) << r.err;
  std::string err = r.err;
  // The message is lowered so that the match doesn't depend on its capitals. The lambda takes an
  // unsigned char because tolower is undefined for negative values.
  std::transform(err.begin(), err.end(), err.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(err.find("out of memory"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));
  // Without the limit the same file renders.
  ToolRun plain = RunTool({"render", file.string(), "-o", out.string()});
  // Shows that the limit caused the failure above and not the file, which is a valid image.
  EXPECT_EQ(plain.status, 0) << plain.err;
#endif
}

// ---------------------------------------------------------------------------
// batch for collections

std::set<std::string> FilesNamed(const std::vector<json>& lines) {
  // A set, because jobs finish in no fixed order. It also hides duplicates, so a test that must
  // notice a file reported twice has to check the number of lines as well.
  std::set<std::string> names;
  for (const json& j : lines)
    names.insert(j["file"].get<std::string>());
  return names;
}

TEST(ToolBatch, JsonLinesNameEveryFile) {
  fs::path text = WriteScratch("batch-notes.png", Bytes{'n', 'o', 't', 'e'});
  std::vector<std::string> paths = {kSuite + "/basn0g01.png", kSuite + "/basi6a16.png",
                                    text.string(), "/nonexistent/b.png"};
  std::vector<std::string> args = {"batch", "--json", "-j", "2"};
  args.insert(args.end(), paths.begin(), paths.end());
  ToolRun r = RunTool(args);
  EXPECT_EQ(r.status, 1) << "two files failed";
  std::vector<json> lines = JsonLines(r.out);
  // Together with the set comparison below, this shows one line per file, with neither gaps nor
  // repeats, and that failed files get a line too.
  ASSERT_EQ(lines.size(), paths.size());
  EXPECT_EQ(FilesNamed(lines), std::set<std::string>(paths.begin(), paths.end()));
  for (const json& j : lines) {
    bool good = j["file"].get<std::string>().rfind(kSuite, 0) == 0;
    EXPECT_EQ(j["ok"], good) << j.dump();
    if (good) {
      // The fields of info --json.
      json info = JsonLines(RunTool({"info", "--json", j["file"]}).out).at(0);
      // Compares names of fields and not their values, and in one direction: a batch line may hold
      // more than info does, but nothing less.
      for (const auto& [key, value] : info.items())
        EXPECT_TRUE(j.contains(key)) << key;
    }
  }
}

TEST(ToolBatch, FilesFromAListOrStandardInput) {
  std::vector<std::string> names = SuiteFiles(true);
  // Six files are enough here. The suite must have at least that many valid ones, as resize would
  // otherwise add empty names.
  names.resize(6);
  std::string list;
  std::set<std::string> want;
  for (const std::string& n : names) {
    list += kSuite + "/" + n + "\n";
    want.insert(kSuite + "/" + n);
  }
  list += "\n";  // empty lines are skipped
  fs::path listFile = ScratchDir() / "list.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool reads it.
  std::ofstream(listFile) << list;

  ToolRun fromStdin = RunTool({"batch", "--json", "--files-from", "-"}, {.input = list});
  EXPECT_EQ(fromStdin.status, 0) << fromStdin.err;
  EXPECT_EQ(FilesNamed(JsonLines(fromStdin.out)), want);
  ToolRun fromFile = RunTool({"batch", "--json", "--files-from", listFile.string()});
  EXPECT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_EQ(FilesNamed(JsonLines(fromFile.out)), want);

  ToolRun missingList = RunTool({"batch", "--files-from", "/nonexistent/list.txt"});
  EXPECT_EQ(missingList.status, 2);
  EXPECT_NE(missingList.err.find("no such file"), std::string::npos) << missingList.err;
  // With neither paths nor a list there is nothing to do, and that is a usage error and not an
  // empty success.
  EXPECT_EQ(RunTool({"batch"}).status, 2);
}

TEST(ToolBatch, SpreadWithGnuParallel) {
  // The README's recipe, with the local host as the only machine.
  if (std::system("parallel --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "GNU parallel is not installed (scripts/setup installs it)";
  std::vector<std::string> names = SuiteFiles(true);
  std::string list;
  for (const std::string& n : names)
    list += kSuite + "/" + n + "\n";
  fs::path listFile = ScratchDir() / "parallel-list.txt";
  std::ofstream(listFile) << list;
  fs::path results = ScratchDir() / "parallel-results.jsonl";
  // --pipe -N 40 cuts the list into blocks of 40 lines and starts one tool for each block, so 90
  // lines would make three runs. "-S :" names the local host. The tool reads its block as standard
  // input.
  std::string command = "parallel --pipe -N 40 -S : '" + std::string(PNGFILTER_TOOL) +
                        " batch --json --no-progress --files-from -' < " + listFile.string() +
                        " > " + results.string() + " 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<json> lines = JsonLines(Slurp(results));
  // The count is checked beside the set, since a block handed out twice would leave the set
  // unchanged.
  EXPECT_EQ(lines.size(), names.size());
  std::set<std::string> want;
  for (const std::string& n : names)
    want.insert(kSuite + "/" + n);
  EXPECT_EQ(FilesNamed(lines), want);
  for (const json& j : lines)
    EXPECT_EQ(j["ok"], true) << j["file"];
}

// Runs the tool with its standard error on a terminal of the given width
// (standard output to /dev/null) and returns all the terminal received. The
// terminal is read until the tool has closed it, so no output is lost however
// the processes are scheduled.
std::string TerminalErrorOutput(const std::vector<std::string>& args, int columns) {
  // The size is given to the terminal when it is created, so the tool sees the right width from
  // its first query.
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    // forkpty puts all three standard streams of the child on the terminal. Standard output is
    // moved away, so that what the parent reads is the tool's standard error alone.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(PNGFILTER_TOOL)};
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(PNGFILTER_TOOL, argv.data());
    // Reached only if execv fails. _exit leaves at once, without running the exit handlers or
    // flushing the buffers that the child copied from the test process.
    _exit(127);
  }
  std::string out;
  // If no child could be started, the empty result makes the caller's check for at least one bar
  // fail.
  if (pid < 0)
    return out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0)
      out.append(buffer, static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;  // EIO once the tool has exited and everything was read
  }
  // The wait comes after reading, because a child blocked on a full terminal buffer would never
  // exit. waitpid reaps the process; its status is not looked at, as the suite's broken files make
  // the batch fail anyway.
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST(ToolBatch, ProgressBarFitsTheTerminal) {
  for (int columns : {50, 120}) {
    SCOPED_TRACE(columns);
    const std::string out = TerminalErrorOutput({"batch", "-j", "2", kSuite}, columns);
    // Each redraw starts at the line's beginning and clears what it leaves.
    size_t bars = 0;
    // A bar runs from a carriage return and bracket to the erase-to-end-of-line sequence. Both
    // markers are left out of the text that is measured, so on 50 columns it has to be 49
    // characters long.
    for (size_t at = out.find("\r["); at != std::string::npos; at = out.find("\r[", at + 1)) {
      size_t end = out.find("\x1b[K", at);
      ASSERT_NE(end, std::string::npos) << out.substr(at);
      std::string bar = out.substr(at + 1, end - at - 1);
      // The width of the terminal, less the last column (where some wrap).
      EXPECT_EQ(bar.size(), static_cast<size_t>(columns - 1)) << bar;
      // 175 is the number of .png files in the suite folder, so adding or removing one means
      // changing it here.
      EXPECT_TRUE(std::regex_match(bar, std::regex("\\[[#.]+\\] \\d+/175"))) << bar;
      bars++;
    }
    EXPECT_GT(bars, 0u) << out;
  }
}

TEST(ToolBatch, UnreadableFolderIsReported) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root reads every folder";
  fs::path top = ScratchDir() / "collection";
  fs::create_directories(top / "closed");
  // Written into the folder made just above, so that the collection holds one readable image
  // beside the closed folder.
  WriteScratch("collection/a.png", testpng::SimplePng({1, 1, 8, 0}, {{1}}));
  fs::permissions(top / "closed", fs::perms::none);
  ToolRun r = RunTool({"batch", "--json", top.string()});
  // Restored before any assertion: an ASSERT that fails returns at once and would leave a folder
  // that can't be listed or cleaned up.
  fs::permissions(top / "closed", fs::perms::owner_all);
  EXPECT_EQ(r.status, 1);
  std::vector<json> lines = JsonLines(r.out);
  // The closed folder gets a line of its own under its path, so a part of a collection that was
  // not searched can't pass unnoticed, and the readable image is still handled.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(FilesNamed(lines),
            (std::set<std::string>{(top / "a.png").string(), (top / "closed").string()}));
}

}  // namespace
