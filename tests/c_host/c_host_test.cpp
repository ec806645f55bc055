// The example C host, run as a process on the PngSuite and on files built
// here, against what the pngfilter tool reports for the same files: the
// verdict, the image header, the text properties, the XMP packet's place,
// and the rows (the host prints their CRC-32; the tool's trace shows them).
// Also: a host that does not export its services cannot load the module, and
// the README's loading snippet is taken from the example.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

const std::string kSuite = std::string(PNGFILTER_TEST_DATA) + "/pngsuite";
const std::string kModule = PNGFILTER_MODULE_PATH;

using testproc::ProcessRun;
using testproc::RunProgram;
using testproc::ScratchDir;
using testproc::Slurp;

// What the example host printed: its lines by their first word.
struct HostReport {
  int status = -1;
  std::string image, xmp, rows, result;
  std::vector<std::string> text;
};

HostReport RunHost(const std::string& file, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"--module", kModule};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(file);
  const ProcessRun run = RunProgram(C_HOST, args);
  HostReport r;
  r.status = run.status;
  std::istringstream in(run.out);
  std::string line;
  while (std::getline(in, line)) {
    const std::string word = line.substr(0, line.find(':'));
    const std::string rest = line.substr(std::min(line.size(), word.size() + 2));
    if (word == "text")
      r.text.push_back(rest);
    else if (word == "image")
      r.image = rest;
    else if (word == "xmp")
      r.xmp = rest;
    else if (word == "rows")
      r.rows = rest;
    else if (word == "result")
      r.result = rest;
  }
  return r;
}

// The example's one-line form of a text: UTF-8, with backslash, newline and
// other control characters escaped.
std::string Escaped(const std::string& s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// What the example host should print for file, from the tool's info and
// trace of the same file.
HostReport Expected(const std::string& file,
                    const std::vector<std::string>& extra,
                    unsigned& readCalls) {
  HostReport r;
  std::vector<std::string> infoArgs = {"--module", kModule, "info", "--json"};
  infoArgs.insert(infoArgs.end(), extra.begin(), extra.end());
  infoArgs.push_back(file);
  const ProcessRun info = RunProgram(PNGFILTER_TOOL, infoArgs);
  const json j = json::parse(info.out);
  r.status = j["ok"].get<bool>() ? 0 : 1;
  readCalls = j.value("readCalls", 0u);
  if (!j["png"].get<bool>()) {
    r.result = "not a PNG file";
    return r;
  }
  if (j.contains("header") && j["header"].is_object()) {
    const json& h = j["header"];
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "width=%u height=%u colorModel=%u bitsPerPixel=%u xResolution=%u "
                  "yResolution=%u transparency=0x%x",
                  h["imageWidth"].get<unsigned>(), h["imageHeight"].get<unsigned>(),
                  h["colorModel"].get<unsigned>(), h["outBitsPerPixel"].get<unsigned>(),
                  h["xResolution"].get<unsigned>(), h["yResolution"].get<unsigned>(),
                  h["transparencyFlags"].get<unsigned>());
    r.image = buf;
  }
  for (const json& t : j["text"])
    r.text.push_back(Escaped(t["name"].get<std::string>()) + " = " +
                     Escaped(t["value"].get<std::string>()));
  const json& objects = j["xmp"]["objects"];
  if (!objects.empty())
    r.xmp = "position=" + std::to_string(objects.back()["position"].get<unsigned>()) +
            " length=" + std::to_string(objects.back()["length"].get<unsigned>());

  std::vector<std::string> traceArgs = {"--module", kModule, "trace"};
  traceArgs.insert(traceArgs.end(), extra.begin(), extra.end());
  traceArgs.push_back(file);
  const ProcessRun trace = RunProgram(PNGFILTER_TOOL, traceArgs);
  uLong crc = crc32(0, nullptr, 0);
  unsigned rows = 0;
  std::istringstream in(trace.out);
  std::string line;
  while (std::getline(in, line)) {
    const json e = json::parse(line);
    const std::string routine = e["routine"];
    if (routine != "SOPutRow" && routine != "SOPutRowAlpha")
      continue;
    for (const char* plane : {"row", "alpha"}) {
      if (e["args"].contains(plane)) {
        const Bytes b = FromHex(e["args"][plane].get<std::string>());
        crc = crc32(crc, b.data(), static_cast<uInt>(b.size()));
      }
    }
    rows++;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "crc32=%08lx", static_cast<unsigned long>(crc));
  r.rows = std::to_string(rows) + " " + buf;
  r.result = r.status == 0 ? "ok" : "failed";
  return r;
}

// Compares what the host printed with the expectation; the failure details
// are the host's own and left out.
void ExpectSameReport(const std::string& file, const std::vector<std::string>& extra = {}) {
  SCOPED_TRACE(file);
  unsigned readCalls = 0;
  const HostReport want = Expected(file, extra, readCalls);
  const HostReport got = RunHost(file, extra);
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.result.substr(0, want.result.size()), want.result);
  if (want.result == "not a PNG file")
    return;
  EXPECT_EQ(got.image, want.image);
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.xmp, want.xmp);
  // "N in K read calls, crc32=..." against "N crc32=..." and K.
  const size_t in = got.rows.find(" in ");
  const size_t comma = got.rows.find(", ");
  ASSERT_NE(comma, std::string::npos) << got.rows;
  EXPECT_EQ(got.rows.substr(0, in) + " " + got.rows.substr(comma + 2), want.rows);
  EXPECT_EQ(got.rows.substr(in + 4, comma - in - 4), std::to_string(readCalls) + " read calls");
}

TEST(CHost, ReportsEveryPngSuiteFileAsTheToolDoes) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(kSuite))
    if (e.path().extension() == ".png")
      files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 150u);
  for (const fs::path& f : files)
    ExpectSameReport(f.string());
}

TEST(CHost, HeaderOnlyOptionStopsAfterTheHeader) {
  for (const char* name : {"basn6a16.png", "ctzn0g04.png", "basi3p02.png"}) {
    ExpectSameReport(kSuite + "/" + name, {"--header-only"});
    const HostReport r = RunHost(kSuite + "/" + name, {"--header-only"});
    EXPECT_EQ(r.rows.substr(0, r.rows.find(',')), "0 in 0 read calls") << name;
  }
}

// Portions of a few rows, each read call started afresh from the state kept
// after the previous one or not: the same rows in the same number of calls.
TEST(CHost, PortionsAndResumedPortionsAsTheToolReadsThem) {
  const std::vector<std::vector<std::string>> modes = {{"--rows-per-read", "1"},
                                                       {"--rows-per-read", "5"},
                                                       {"--rows-per-read", "1", "--resume"},
                                                       {"--rows-per-read", "7", "--resume"}};
  for (const char* name : {"basn0g01.png", "basi0g02.png", "basn3p04.png", "basi6a16.png",
                           "f04n2c08.png", "s09i3p02.png"})
    for (const auto& mode : modes)
      ExpectSameReport(kSuite + "/" + name, mode);
}

// An interlaced image in several IDAT chunks with compressed and plain text
// and an XMP packet: the host's window and both inflate modes at work, and
// its backward seeks through the passes. Cut at many places, the host still
// reports what the tool reports.
TEST(CHost, BuiltFileAndItsCutsAsTheToolReportsThem) {
  testpng::Ihdr ihdr;
  ihdr.width = 37;
  ihdr.height = 23;
  ihdr.bitDepth = 8;
  ihdr.colorType = 6;
  ihdr.interlace = 1;
  Bytes raw;
  // Adam7 data for an RGBA image: every pass row is filter 0 plus its pixels.
  for (uint32_t p = 0; p < 7; ++p) {
    for (uint32_t y = testpng::kRowStart[p]; y < ihdr.height; y += testpng::kRowStep[p]) {
      if (testpng::PassColumns(p, ihdr.width) == 0)
        continue;
      raw.push_back(0);
      for (uint32_t x = testpng::kColStart[p]; x < ihdr.width; x += testpng::kColStep[p])
        for (uint32_t c = 0; c < 4; ++c)
          raw.push_back(static_cast<uint8_t>(x * 7 + y * 13 + c * 61));
    }
  }
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'></x:xmpmeta>";
  const Bytes file = testpng::PngBuilder()
                         .IHDR(ihdr)
                         .tEXt("Title", "A built file")
                         .zTXt("Comment", std::string(300, 'z') + "\nend")
                         .iTXt("Author", "fr", "Auteur", "Fran\xc3\xa7ois", true)
                         .iTXt("XML:com.adobe.xmp", "", "", xmp)
                         .IDAT(raw, 97)
                         .IEND()
                         .bytes();
  const fs::path whole = ScratchDir() / "built.png";
  std::ofstream(whole, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  {
    const HostReport r = RunHost(whole.string());
    EXPECT_EQ(r.result, "ok");
    EXPECT_EQ(r.text.size(), 3u);
    EXPECT_FALSE(r.xmp.empty());
  }
  ExpectSameReport(whole.string());
  for (size_t cut = 40; cut < file.size(); cut += 37) {
    const fs::path p = ScratchDir() / ("cut" + std::to_string(cut) + ".png");
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(cut));
    ExpectSameReport(p.string());
  }
}

TEST(CHost, WithoutExportedServicesTheModuleDoesNotLoad) {
  const ProcessRun run =
      RunProgram(C_HOST_UNEXPORTED, {"--module", kModule, kSuite + "/basn0g08.png"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("undefined symbol: SYSNative"), std::string::npos) << run.err;
}

// The C code shown in the README and in the host guide is taken from the
// example: the lines of every C block, in order, each occur in the example's
// source (a line "..." stands for lines left out), so what they show compiles
// and is tested.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t first = line.find_first_not_of(' ');
    out.push_back(first == std::string::npos ? "" : line.substr(first));
  }
  return out;
}

TEST(CHost, CodeInTheReadmeAndTheGuideIsTakenFromTheExample) {
  const std::vector<std::string> source = Lines(Slurp(C_HOST_SOURCE));
  for (const char* doc : {PNGFILTER_README, PNGFILTER_HOST_GUIDE}) {
    const std::string text = Slurp(doc);
    size_t blocks = 0;
    for (size_t begin = text.find("```c\n"); begin != std::string::npos;
         begin = text.find("```c\n", begin + 1)) {
      const size_t end = text.find("```", begin + 5);
      ASSERT_NE(end, std::string::npos) << doc;
      const std::vector<std::string> block = Lines(text.substr(begin + 5, end - begin - 5));
      size_t at = 0;
      for (const std::string& line : block) {
        if (line.empty() || line == "...")
          continue;
        auto found =
            std::find(source.begin() + static_cast<std::ptrdiff_t>(at), source.end(), line);
        ASSERT_NE(found, source.end()) << doc << ": not in the example (or out of order): " << line;
        at = static_cast<size_t>(found - source.begin()) + 1;
      }
      blocks++;
    }
    EXPECT_GE(blocks, 2u) << doc;
  }
}

}  // namespace
