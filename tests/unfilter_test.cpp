// Scan-line unfiltering: the line routines against a byte-by-byte reference
// written from the filter definitions, the hand-picked predictor corner
// cases, and UnfilterRow's first-line test through the pass counter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "decode/row_decode.h"
#include "refhost/refhost.h"
#include "support/png_builder.h"
#include "support/row_forms_param.h"

namespace {

using Bytes = std::vector<uint8_t>;

// line[0] is the filter byte; prev is empty for a first line.
Bytes Reference(const Bytes& line, const Bytes& prev, uint32_t stride) {
  Bytes out = line;
  const size_t n = line.size() - 1;
  for (size_t x = 1; x <= n; ++x) {
    const int a = x > stride ? out[x - stride] : 0;
    const int b = prev.empty() ? 0 : prev[x];
    const int c = (prev.empty() || x <= stride) ? 0 : prev[x - stride];
    const int add = testpng::FilterPredictor(line[0], a, b, c);
    out[x] = static_cast<uint8_t>(out[x] + add);
  }
  return out;
}

// The line routine under test: the byte-by-byte reference itself (null), or
// UnfilterLine with one set of row forms.
struct LineImpl {
  const RowForms* forms;
  std::string Name() const { return forms != nullptr ? forms->name : "reference"; }
  void Run(uint8_t* line, const uint8_t* prev, uint32_t n, uint32_t stride) const {
    if (forms != nullptr)
      UnfilterLine(line, prev, n, stride, forms);
    else
      UnfilterLineScalar(line, prev, n, stride);
  }
};

std::vector<LineImpl> LineImpls() {
  std::vector<LineImpl> impls;
  for (const RowForms* forms : testpng::RunnableRowForms())
    impls.push_back({forms});
  impls.push_back({nullptr});
  return impls;
}

class UnfilterLineTest : public ::testing::TestWithParam<LineImpl> {};

// Every filter type (and two unknown ones), the strides of all pixel formats,
// lengths around the stride and long ones, first and later lines.
TEST_P(UnfilterLineTest, MatchesReferenceOnRandomLines) {
  std::mt19937 rng(1234);
  const uint8_t types[] = {0, 1, 2, 3, 4, 5, 255};
  const uint32_t strides[] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (uint8_t type : types) {
    for (uint32_t stride : strides) {
      // Around the stride, around the wide loads' reach (8 bytes past a
      // pixel), around blocks of 16 and 32 pixels, vector lengths and long
      // lines.
      std::vector<uint32_t> lengths = {1,  stride - 1, stride + 1, 2 * stride + 3, 31, 32, 33, 61,
                                       64, 97,         1031};
      for (uint32_t pixels : {0u, 1u, 2u, 3u, 16u, 17u, 32u, 33u})
        for (uint32_t extra : {0u, 7u, 8u, 9u})
          lengths.push_back(pixels * stride + extra);
      for (uint32_t n : lengths) {
        if (n == 0)
          continue;
        for (bool first : {true, false}) {
          for (int round = 0; round < 4; ++round) {
            Bytes line(n + 1), prev(n + 1);
            for (auto& v : line)
              v = static_cast<uint8_t>(rng());
            for (auto& v : prev)
              v = static_cast<uint8_t>(rng());
            if (round == 1)  // extremes: saturated and empty bytes
              for (size_t i = 0; i < line.size(); ++i)
                line[i] = prev[i] = (i % 3 == 0) ? 0 : 255;
            line[0] = type;
            const Bytes want = Reference(line, first ? Bytes{} : prev, stride);
            Bytes got = line;
            GetParam().Run(got.data(), first ? nullptr : prev.data(), n, stride);
            ASSERT_EQ(want, got) << "type " << int(type) << " stride " << stride << " n " << n
                                 << (first ? " first" : " later") << " round " << round;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Unfilter,
                         UnfilterLineTest,
                         ::testing::ValuesIn(LineImpls()),
                         [](const auto& i) { return i.param.Name(); });

// Two lines together: every pair of filter types, the strides of all pixel
// formats, lengths around one and two blocks of 16 pixels and the wide
// loads' reach, a few vector lengths, first and later upper lines.
class UnfilterLinePairTest : public ::testing::TestWithParam<const RowForms*> {};

TEST_P(UnfilterLinePairTest, MatchesReferenceLineAfterLine) {
  std::mt19937 rng(4321);
  const uint8_t types[] = {0, 1, 2, 3, 4, 5};
  for (uint32_t stride : {1u, 2u, 3u, 4u, 6u, 8u}) {
    std::vector<uint32_t> lengths = {1, stride + 1, 61, 1031};
    for (uint32_t pixels : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 49u, 64u, 100u})
      for (uint32_t extra : {0u, 1u, 7u, 8u, 9u})
        lengths.push_back(pixels * stride + extra);
    for (uint32_t n : lengths) {
      if (n == 0)
        continue;
      for (uint8_t upperType : types) {
        for (uint8_t lowerType : types) {
          for (int round = 0; round < 3; ++round) {
            const bool first = round == 2;
            Bytes prev(n + 1), upper(n + 1), lower(n + 1);
            for (Bytes* v : {&prev, &upper, &lower})
              for (auto& byte : *v)
                byte = static_cast<uint8_t>(rng());
            if (round == 1)  // extremes: saturated and empty bytes
              for (size_t i = 0; i < upper.size(); ++i)
                prev[i] = upper[i] = lower[i] = (i % 3 == 0) ? 0 : 255;
            upper[0] = upperType;
            lower[0] = lowerType;
            const Bytes wantUpper = Reference(upper, first ? Bytes{} : prev, stride);
            const Bytes wantLower = Reference(lower, wantUpper, stride);
            UnfilterLinePair(upper.data(), lower.data(), first ? nullptr : prev.data(), n, stride,
                             GetParam());
            ASSERT_EQ(wantUpper, upper)
                << "upper: types " << int(upperType) << "/" << int(lowerType) << " stride "
                << stride << " n " << n << " round " << round;
            ASSERT_EQ(wantLower, lower)
                << "lower: types " << int(upperType) << "/" << int(lowerType) << " stride "
                << stride << " n " << n << " round " << round;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Unfilter,
                         UnfilterLinePairTest,
                         ::testing::ValuesIn(testpng::RunnableRowForms()),
                         testpng::RowFormsName);

struct CornerCase {
  const char* name;
  uint8_t type;
  uint32_t stride;
  Bytes line, prev, want;  // prev empty: first line
};

// Each case with each line routine, named after both
// (PaethPicksC_avx2).
class UnfilterCornerTest : public ::testing::TestWithParam<std::tuple<CornerCase, LineImpl>> {};

TEST_P(UnfilterCornerTest, GivesExpectedBytes) {
  const auto& [c, impl] = GetParam();
  Bytes line = c.line;
  line.insert(line.begin(), c.type);
  Bytes prev = c.prev;
  if (!prev.empty())
    prev.insert(prev.begin(), 0);
  impl.Run(line.data(), prev.empty() ? nullptr : prev.data(), uint32_t(c.line.size()), c.stride);
  EXPECT_EQ(Bytes(line.begin() + 1, line.end()), c.want);
  EXPECT_EQ(line[0], c.type) << "the filter byte stays";
}

const CornerCase kCornerCases[] = {
    // Second byte: a = 10, b = 20, c = 15, so pa = pb = 5, pc = 0: c.
    CornerCase{"PaethPicksC", 4, 1, {251, 0}, {15, 20}, {10, 15}},
    // a = b = c: the predictor is a.
    CornerCase{"PaethAllEqual", 4, 1, {0, 1}, {7, 7}, {7, 8}},
    // a = 100, b = 100, c = 0: pa = pb = 100 < pc, the tie goes to a.
    CornerCase{"PaethTieGoesToA", 4, 1, {100, 1}, {0, 100}, {100, 101}},
    // a = c = 50, b = 60: pb = 0 is the least, so b.
    CornerCase{"PaethPicksB", 4, 1, {0, 1}, {50, 60}, {50, 61}},
    // Average with a = b = 255 adds 255, not 127.
    CornerCase{"AverageNoWrap", 3, 1, {255, 0}, {1, 255}, {255, 255}},
    // First line: Average adds a >> 1 past the first pixel.
    CornerCase{"AverageFirstLine", 3, 2, {9, 8, 1, 1}, {}, {9, 8, 5, 5}},
    // Stride at least the length: Sub changes nothing; Average adds b >> 1
    // and Paeth adds b on later lines.
    CornerCase{"SubWideStride", 1, 8, {1, 2, 3}, {}, {1, 2, 3}},
    CornerCase{"AverageWideStride", 3, 8, {1, 2, 3}, {9, 9, 9}, {5, 6, 7}},
    CornerCase{"PaethWideStride", 4, 8, {1, 2, 3}, {9, 9, 9}, {10, 11, 12}},
    CornerCase{"PaethFirstLineWideStride", 4, 8, {1, 2, 3}, {}, {1, 2, 3}},
    // Type 5 and up: the line stays exactly as read.
    CornerCase{"Type5", 5, 1, {1, 2, 3}, {4, 5, 6}, {1, 2, 3}},
};

INSTANTIATE_TEST_SUITE_P(Unfilter,
                         UnfilterCornerTest,
                         ::testing::Combine(::testing::ValuesIn(kCornerCases),
                                            ::testing::ValuesIn(LineImpls())),
                         [](const auto& i) {
                           return std::string(std::get<0>(i.param).name) + "_" +
                                  std::get<1>(i.param).Name();
                         });

// UnfilterRow decides "first line" by the pass's counter alone: the first row
// of a pass that starts below image row 0 counts its previous line as zeros,
// whatever the pass's previous-line buffer holds.
TEST(UnfilterRow, FirstLineOfEveryPassIgnoresPreviousBuffer) {
  auto* p = static_cast<PngProc*>(calloc(1, sizeof(PngProc)));
  ASSERT_NE(p, nullptr);
  p->rowForms = ChooseRowForms();
  p->rows.filterStride = 1;
  for (uint32_t pass = 0; pass < kPassCount; ++pass)
    p->rows.passRowBytes[pass] = 4;
  MemHandle prev = SYSNativeAlloc(5);
  ASSERT_NE(prev, 0u);
  const uint8_t prevBytes[5] = {0, 50, 60, 70, 80};
  memcpy(SYSNativeLock(prev), prevBytes, 5);
  SYSNativeUnlock(prev);

  for (uint32_t pass : {0u, 2u, 4u, 6u}) {
    for (uint8_t type : {uint8_t(2), uint8_t(3), uint8_t(4)}) {
      for (uint32_t counter : {0u, 1u}) {
        p->save.passRow[pass] = counter;
        Bytes line = {type, 1, 2, 3, 4};
        UnfilterRow(p, line.data(), pass, prev);
        const Bytes want = Reference(Bytes{type, 1, 2, 3, 4},
                                     counter == 0 ? Bytes{} : Bytes(prevBytes, prevBytes + 5), 1);
        EXPECT_EQ(line, want) << "pass " << pass << " type " << int(type) << " counter " << counter;
      }
      p->save.passRow[pass] = 0;
    }
  }
  SYSNativeFree(prev);
  EXPECT_TRUE(refhost::Memory().violations.empty());
  free(p);
}

}  // namespace
