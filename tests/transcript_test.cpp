// The transcript assertions (support/transcript.h) fail on every difference
// of two lists and name where the lists part, so that the tests built on them
// cannot pass by mistake and their failures point at the call.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/transcript.h"

namespace {

using testpng::Bytes;
using testpng::Lines;

struct Case {
  const char* name;
  Lines got, want;
  std::vector<std::string> message;  // empty: the lists are equal; else parts of the message
};

Lines Numbered(int n, int from = 0) {
  Lines out;
  for (int i = from; i < from + n; ++i)
    out.push_back("SOPutRow " + std::to_string(i));
  return out;
}

Lines With(Lines lines, size_t at, const std::string& line) {
  lines[at] = line;
  return lines;
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class SameLines : public testing::TestWithParam<Case> {};

TEST_P(SameLines, FailsOnEveryDifferenceAndSaysWhere) {
  const Case& c = GetParam();
  const testing::AssertionResult r = testpng::SameLines("got", "want", c.got, c.want);
  ASSERT_EQ(static_cast<bool>(r), c.message.empty()) << r.message();
  for (const std::string& part : c.message)
    EXPECT_NE(std::string(r.message()).find(part), std::string::npos)
        << "no \"" << part << "\" in:\n"
        << r.message();
}

INSTANTIATE_TEST_SUITE_P(
    Transcripts,
    SameLines,
    testing::Values(Case{"BothEmpty", {}, {}, {}},
                    Case{"Equal", Numbered(40), Numbered(40), {}},
                    // Past the 32 elements GoogleTest prints of a vector: the line, its
                    // neighbours and both lengths.
                    Case{"DiffersAt35",
                         With(Numbered(40), 35, "SOPutRow x"),
                         Numbered(40),
                         {"got differs from want first at line [35] (got 40 lines, expected 40)",
                          "        [34] SOPutRow 34\n", "got     [35] SOPutRow x\n",
                          "wanted  [35] SOPutRow 35\n", "[36] SOPutRow 36\n"}},
                    Case{"FirstLine",
                         With(Numbered(3), 0, "SOPutRow 9"),
                         Numbered(3),
                         {"first at line [0]", "got     [0] SOPutRow 9\n",
                          "wanted  [0] SOPutRow 0\n"}},
                    Case{"GotEndsEarly",
                         Numbered(5),
                         Numbered(6),
                         {"first at line [5] (got 5 lines, expected 6)", "got     [5] (end)\n",
                          "wanted  [5] SOPutRow 5\n"}},
                    Case{"GotGoesOn",
                         Numbered(3),
                         Numbered(2),
                         {"first at line [2]", "got     [2] SOPutRow 2\n", "wanted  [2] (end)\n"}},
                    // A long line is shown from a little before the first differing character.
                    Case{"LongLine",
                         {std::string(300, 'a') + "b"},
                         {std::string(300, 'a') + "c"},
                         {"at character 300", "got     [0] ..." + std::string(40, 'a') + "b\n",
                          "wanted  [0] ..." + std::string(40, 'a') + "c\n"}}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(SameRows, NamesTheRowAndByte) {
  const std::vector<Bytes> want = {{1, 2, 3}, {4, 5, 6}};
  EXPECT_TRUE(testpng::SameRows("got", "want", want, want));
  const testing::AssertionResult r =
      testpng::SameRows("got", "want", {{1, 2, 3}, {4, 5, 0xF0}}, want);
  ASSERT_FALSE(r);
  const std::string m = r.message();
  EXPECT_NE(m.find("first at row [1] (got 2 rows, expected 2), at byte 2"), std::string::npos) << m;
  EXPECT_NE(m.find("got     [1] 04 05 f0\n"), std::string::npos) << m;
}

}  // namespace
