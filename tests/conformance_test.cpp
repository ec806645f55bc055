// The image suite in tests/data/pngsuite through the shared module on the
// reference host, compared with libpng's decoding of the same files under the
// module's row conversions: bitmap header, the three image properties,
// palette and transparency calls, every row and alpha plane, and the text
// properties. Every image is read once more with a stop and a resume from
// the saved state after each row. The damaged images (x*.png) each end as
// the table below states.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "decode/row_forms.h"
#include "record/png_proc.h"
#include "refhost/refhost.h"
#include "support/expected_calls.h"
#include "support/libpng_ref.h"
#include "support/text_transcript.h"
#include "support/transcript.h"

namespace {

const std::string kSuiteDir = PNGFILTER_TEST_DATA "/pngsuite";

const refhost::Module& Module() {
  static refhost::Module m = refhost::LoadModule(PNGFILTER_MODULE_PATH);
  return m;
}

// What the module does with each damaged image of the suite. Only the image
// header is examined: the signature and the CRCs are not, so files damaged
// only there decode like any other.
enum class Damage { kOpenRejects, kHeaderOnly, kDecodes };
const std::map<std::string, Damage> kDamaged = {
    {"xc1n0g08.png", Damage::kOpenRejects},  // colour type 1
    {"xc9n2c08.png", Damage::kOpenRejects},  // colour type 9
    {"xd0n2c08.png", Damage::kOpenRejects},  // bit depth 0
    {"xd3n2c08.png", Damage::kOpenRejects},  // bit depth 3
    {"xd9n2c08.png", Damage::kOpenRejects},  // bit depth 99
    {"xlfn0g04.png", Damage::kOpenRejects},  // line feeds rewritten: IHDR length 10
    {"xdtn0g01.png", Damage::kHeaderOnly},   // no image data
    {"xcrn0g04.png", Damage::kDecodes},      // carriage returns in the signature only
    {"xcsn0g01.png", Damage::kDecodes},      // wrong IDAT CRC
    {"xhdn0g08.png", Damage::kDecodes},      // wrong IHDR CRC
    {"xs1n0g01.png", Damage::kDecodes},      // signature byte 1 damaged
    {"xs2n0g01.png", Damage::kDecodes},      // signature byte 2 damaged
    {"xs4n0g01.png", Damage::kDecodes},      // signature byte 4 damaged
    {"xs7n0g01.png", Damage::kDecodes},      // signature byte 7 damaged
};

std::vector<std::string> SuiteFiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kSuiteDir))
    if (entry.path().extension() == ".png")
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Images whose rows are compared with libpng.
std::vector<std::string> DecodableFiles() {
  std::vector<std::string> out;
  for (const std::string& name : SuiteFiles()) {
    auto it = kDamaged.find(name);
    if (name[0] != 'x' || (it != kDamaged.end() && it->second == Damage::kDecodes))
      out.push_back(name);
  }
  return out;
}

std::string TestName(const testing::TestParamInfo<std::string>& info) {
  std::string s = info.param.substr(0, info.param.size() - 4);
  for (char& c : s)
    if (!isalnum(static_cast<unsigned char>(c)))
      c = '_';
  return s;
}

std::vector<uint8_t> ReadSuiteFile(const std::string& name) {
  return refhost::ReadFileBytes(kSuiteDir + "/" + name);
}

// The values of the image properties, by property id.
std::map<uint32_t, uint32_t> ImageProperties(const std::vector<refhost::Event>& events) {
  std::map<uint32_t, uint32_t> out;
  uint32_t field = 0;
  for (const refhost::Event& e : events) {
    if (e.id == kSoTagField && e.args.size() == 3)
      field = uint32_t(e.args[2]);
    else if (e.id == kSoTagValue && e.hasInfo && field != 0)
      out[field] = e.info, field = 0;
  }
  return out;
}

// Text properties as the host sees them: an iTXt chunk's language tag and
// translated keyword come ahead of its text. XMP packets are not text.
std::vector<testpng::TextProperty> ExpectedTexts(const testpng::ExpectedImage& e) {
  std::vector<testpng::TextProperty> out;
  uint32_t tag = 503;
  for (const testpng::ExpectedText& t : e.texts) {
    if (t.keyword == "XML:com.adobe.xmp")
      continue;
    out.push_back({tag++, t.keyword, t.language + t.translated + t.text});
  }
  return out;
}

std::vector<testpng::TextProperty> TextsOf(const std::vector<refhost::Event>& events) {
  std::vector<testpng::TextProperty> all = testpng::TextProperties(events);
  // The three image properties take tags 500 to 502 and carry no text.
  all.erase(std::remove_if(all.begin(), all.end(),
                           [](const testpng::TextProperty& p) { return p.tag < 503; }),
            all.end());
  return all;
}

void ExpectCleanHost(const refhost::DocumentResult& r) {
  EXPECT_EQ(r.memory.liveHandles, 0u) << "handles left allocated";
  EXPECT_EQ(r.memory.lockedHandles, 0u);
  EXPECT_TRUE(r.memory.violations.empty()) << r.memory.violations.front();
  EXPECT_EQ(r.liveStreams, 0u) << "streams left open";
}

// Compares delivered rows and alpha planes; the message names the row and
// the first differing byte.
void ExpectRows(const testpng::ExpectedImage& e,
                const refhost::DocumentResult& r,
                const std::string& what) {
  ASSERT_EQ(r.rows.size(), e.rows.size()) << what << ": rows delivered";
  for (size_t y = 0; y < e.rows.size(); ++y) {
    const long at =
        testpng::FirstRowDifference(e.rows[y], r.rows[y], e.width, e.deliveredBitsPerPixel);
    ASSERT_EQ(at, -1) << what << ": row " << y << " differs at byte " << at << ": expected "
                      << (size_t(at) < e.rows[y].size() ? int(e.rows[y][size_t(at)]) : -1)
                      << ", got "
                      << (size_t(at) < r.rows[y].size() ? int(r.rows[y][size_t(at)]) : -1);
  }
  ASSERT_EQ(r.alphas.size(), e.alpha.size()) << what << ": alpha planes delivered";
  for (size_t y = 0; y < e.alpha.size(); ++y) {
    const auto diff =
        std::mismatch(e.alpha[y].begin(), e.alpha[y].end(), r.alphas[y].begin(), r.alphas[y].end());
    ASSERT_TRUE(diff.first == e.alpha[y].end() && diff.second == r.alphas[y].end())
        << what << ": alpha plane of row " << y << " differs at byte "
        << (diff.first - e.alpha[y].begin());
  }
}

class Suite : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Module().ok()) << Module().error;
    file_ = ReadSuiteFile(GetParam());
    ASSERT_FALSE(file_.empty());
    std::string error;
    ASSERT_TRUE(testpng::DecodeExpected(file_, &expected_, &error)) << "libpng: " << error;
  }
  std::vector<uint8_t> file_;
  testpng::ExpectedImage expected_;
};

// One uninterrupted read: everything the host receives matches libpng.
TEST_P(Suite, MatchesLibpng) {
  const testpng::ExpectedImage& e = expected_;
  const refhost::DocumentResult r = refhost::RunDocument(Module(), file_);
  ASSERT_EQ(r.openStatus, 0u);
  ASSERT_EQ(r.sectionStatus, 0u);
  EXPECT_TRUE(r.errors.empty()) << "error " << r.errors.front() << " reported";
  EXPECT_TRUE(r.ended) << "no end signal";
  ExpectCleanHost(r);

  ASSERT_TRUE(r.haveHeader);
  EXPECT_EQ(testpng::HeaderFields(r.header),
            testpng::HeaderFields(testpng::ExpectedHeader(e, r.header)))
      << "bitmap header";

  const uint32_t samples = ((e.colorType & 3) == 2 ? 3u : 1u) + ((e.colorType & 4) ? 1u : 0u);
  const std::map<uint32_t, uint32_t> properties{
      {235, e.width}, {236, e.height}, {237, uint32_t(e.bitDepth) * samples}};
  EXPECT_EQ(ImageProperties(r.events), properties) << "image properties";

  const std::vector<std::string> palette = testpng::ExpectedPaletteCalls(e);
  EXPECT_SAME_CALLS(testpng::PaletteCalls(r.events), palette);

  const std::vector<testpng::TextProperty> texts = ExpectedTexts(e);
  EXPECT_EQ(TextsOf(r.events), texts);

  for (const refhost::Event& ev : r.events) {
    if (ev.id == kSoPutRowAlpha) {
      ASSERT_EQ(ev.args, std::vector<int64_t>{e.colorType == 4 ? 32 : 1}) << "alpha mode";
    }
  }
  ExpectRows(e, r, "uninterrupted");

  std::printf(
      "%-14s header, properties 235-237, %zu palette calls, %zu rows, %zu alpha planes,"
      " %zu text properties\n",
      GetParam().c_str(), palette.size(), e.rows.size(), e.alpha.size(), texts.size());
}

// Stopping after every row and resuming each portion from the saved state
// (the host moves the file stream away in between) gives the same rows.
TEST_P(Suite, ResumesAfterEveryRow) {
  refhost::DocumentOptions options;
  options.policy.rowsPerRead = 1;
  options.resume = true;
  const refhost::DocumentResult r = refhost::RunDocument(Module(), file_, options);
  ASSERT_EQ(r.openStatus, 0u);
  ASSERT_EQ(r.sectionStatus, 0u);
  EXPECT_TRUE(r.errors.empty()) << "error " << r.errors.front() << " reported";
  EXPECT_TRUE(r.ended);
  EXPECT_GE(r.readCalls, expected_.height);
  ExpectCleanHost(r);
  ExpectRows(expected_, r, "resumed after every row");
}

// Each set of row forms below the one the processor picks (the SSE2 and the
// scalar forms, where it picks AVX2), chosen for this record alone, gives the
// rows libpng gives, and so the same rows as the forms the processor picks.
TEST_P(Suite, PlainerFormsGiveTheSameRows) {
  // The sets below the chosen one, as an instance of the loaded module sees
  // them.
  uint32_t plainer = 0;
  if (PngProc* p = Module().rtns.allocProc()) {
    while (PlainerRowForms(p->rowForms, plainer + 1) != nullptr)
      ++plainer;
    Module().rtns.freeProc(p);
  }
  const refhost::DocumentResult chosen = refhost::RunDocument(Module(), file_);
  for (uint32_t steps = 1; steps <= plainer; ++steps) {
    std::string name;
    refhost::DocumentOptions options;
    options.prepareProc = [steps, &name](PngProc* p) {
      p->rowForms = PlainerRowForms(p->rowForms, steps);
      name = p->rowForms->name;
    };
    const refhost::DocumentResult r = refhost::RunDocument(Module(), file_, options);
    ASSERT_EQ(r.sectionStatus, 0u) << name;
    ExpectCleanHost(r);
    ExpectRows(expected_, r, name + " forms");
    EXPECT_EQ(r.rows, chosen.rows) << name;
    EXPECT_EQ(r.alphas, chosen.alphas) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(PngSuite, Suite, testing::ValuesIn(DecodableFiles()), TestName);

// Every damaged image is in the table, and those that the module cannot
// read end as the table says, without leaking anything.
TEST(DamagedImages, EndAsStated) {
  ASSERT_TRUE(Module().ok()) << Module().error;
  for (const std::string& name : SuiteFiles()) {
    if (name[0] != 'x')
      continue;
    SCOPED_TRACE(name);
    auto it = kDamaged.find(name);
    ASSERT_NE(it, kDamaged.end()) << "no expectation for this damaged image";
    const refhost::DocumentResult r = refhost::RunDocument(Module(), ReadSuiteFile(name));
    ExpectCleanHost(r);
    switch (it->second) {
      case Damage::kOpenRejects:
        EXPECT_EQ(r.openStatus, kVwBadFile);
        EXPECT_FALSE(r.haveHeader);
        EXPECT_EQ(r.readCalls, 0u);
        break;
      case Damage::kHeaderOnly:
        EXPECT_EQ(r.openStatus, 0u);
        EXPECT_EQ(r.sectionStatus, 0u);
        EXPECT_TRUE(r.haveHeader);
        EXPECT_TRUE(r.rows.empty());
        EXPECT_TRUE(r.errors.empty());
        EXPECT_TRUE(r.ended);
        break;
      case Damage::kDecodes:  // compared with libpng in the suite above
        EXPECT_EQ(r.openStatus, 0u);
        EXPECT_EQ(r.rows.size(), r.header.imageHeight);
        break;
    }
  }
  for (const auto& [name, damage] : kDamaged)
    EXPECT_TRUE(std::filesystem::exists(kSuiteDir + "/" + name)) << name << " is missing";
}

}  // namespace
