// The recorder's calls as lines of text, and assertions on two lists of such
// lines (or of rows) that name the first difference: its index, a few lines
// around it on each side, and both lengths. GoogleTest's own message for two
// vectors prints both whole, cut after 32 elements, which hides where a long
// transcript went wrong.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "refhost/output.h"
#include "support/png_builder.h"

namespace testpng {

using Lines = std::vector<std::string>;

// One line per event from index `from` on, as refhost::Describe writes it.
Lines CallLines(const std::vector<refhost::Event>& events, size_t from = 0);

// The same lines, each delivered row followed by its bytes and its alpha
// bytes in hex, so that two transcripts agree only when the rows do too.
Lines CallLinesWithRows(const std::vector<refhost::Event>& events, size_t from = 0);

// Bytes as pairs of hex digits, "00 7f ff".
std::string Hex(const Bytes& bytes);

// For EXPECT_PRED_FORMAT2: success when the lists are equal, else a message
// with the first difference. Use the macros below.
testing::AssertionResult SameLines(const char* gotText,
                                   const char* wantText,
                                   const Lines& got,
                                   const Lines& want);
// Rows compared as their hex lines.
testing::AssertionResult SameRows(const char* gotText,
                                  const char* wantText,
                                  const std::vector<Bytes>& got,
                                  const std::vector<Bytes>& want);

}  // namespace testpng

// EXPECT_SAME_CALLS(doc.Calls(), expected) << "more context";
#define EXPECT_SAME_CALLS(got, want) EXPECT_PRED_FORMAT2(::testpng::SameLines, got, want)
#define ASSERT_SAME_CALLS(got, want) ASSERT_PRED_FORMAT2(::testpng::SameLines, got, want)
#define EXPECT_SAME_ROWS(got, want) EXPECT_PRED_FORMAT2(::testpng::SameRows, got, want)
#define ASSERT_SAME_ROWS(got, want) ASSERT_PRED_FORMAT2(::testpng::SameRows, got, want)
