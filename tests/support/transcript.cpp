#include "support/transcript.h"

#include <algorithm>
#include <sstream>

namespace testpng {

namespace {

constexpr size_t kBefore = 2;   // equal lines shown before the difference
constexpr size_t kFrom = 3;     // lines of each side shown from the difference on
constexpr size_t kWidth = 160;  // characters shown of one line
constexpr size_t kLeadIn = 40;  // characters kept before the first differing one

Lines Transcribe(const std::vector<refhost::Event>& events, size_t from, bool withRows) {
  Lines out;
  for (size_t i = from; i < events.size(); ++i) {
    const refhost::Event& e = events[i];
    std::string line = refhost::Describe(e);
    if (withRows && (e.id == kSoPutRow || e.id == kSoPutRowAlpha)) {
      line += ": " + Hex(e.row);
      if (e.id == kSoPutRowAlpha)
        line += " | " + Hex(e.alpha);
    }
    out.push_back(std::move(line));
  }
  return out;
}

// The line from character `start` on (marked when that is not its start),
// cut to kWidth characters (marked, with the line's length).
std::string Clip(const std::string& line, size_t start) {
  std::string out = start > 0 ? "..." + line.substr(start) : line;
  if (out.size() > kWidth)
    out = out.substr(0, kWidth) + "... (" + std::to_string(line.size()) + " characters)";
  return out;
}

// The lines of one side from index `at` on, numbered; "(end)" where the
// list ends. The line at `at` is shown from character `start`.
void PrintSide(std::ostream& os, const char* label, const Lines& lines, size_t at, size_t start) {
  for (size_t i = at; i < at + kFrom; ++i) {
    os << (i == at ? label : "      ") << "  [" << i << "] ";
    if (i >= lines.size()) {
      os << "(end)\n";
      return;
    }
    os << Clip(lines[i], i == at ? start : 0) << "\n";
  }
}

testing::AssertionResult Compare(const char* gotText,
                                 const char* wantText,
                                 const Lines& got,
                                 const Lines& want,
                                 const char* noun,
                                 bool hexRows) {
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (g == got.end() && w == want.end())
    return testing::AssertionSuccess();
  const size_t at = static_cast<size_t>(g - got.begin());
  // Where the two lines part, so that a long line shows the part that matters.
  size_t column = 0;
  if (g != got.end() && w != want.end()) {
    column = static_cast<size_t>(std::mismatch(g->begin(), g->end(), w->begin(), w->end()).first -
                                 g->begin());
  }
  const size_t start = column > kWidth - kLeadIn ? column - kLeadIn : 0;

  std::ostringstream os;
  os << gotText << " differs from " << wantText << " first at " << noun << " [" << at << "] (got "
     << got.size() << " " << noun << "s, expected " << want.size() << ")";
  if (g != got.end() && w != want.end()) {
    if (hexRows)
      os << ", at byte " << column / 3;
    else
      os << ", at character " << column;
  }
  os << ":\n";
  for (size_t i = at > kBefore ? at - kBefore : 0; i < at; ++i)
    os << "        [" << i << "] " << Clip(got[i], 0) << "\n";
  PrintSide(os, "got   ", got, at, start);
  PrintSide(os, "wanted", want, at, start);
  return testing::AssertionFailure() << os.str();
}

Lines HexLines(const std::vector<Bytes>& rows) {
  Lines out;
  out.reserve(rows.size());
  for (const Bytes& r : rows)
    out.push_back(Hex(r));
  return out;
}

}  // namespace

Lines CallLines(const std::vector<refhost::Event>& events, size_t from) {
  return Transcribe(events, from, false);
}

Lines CallLinesWithRows(const std::vector<refhost::Event>& events, size_t from) {
  return Transcribe(events, from, true);
}

std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0)
      out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

testing::AssertionResult SameLines(const char* gotText,
                                   const char* wantText,
                                   const Lines& got,
                                   const Lines& want) {
  return Compare(gotText, wantText, got, want, "line", false);
}

testing::AssertionResult SameRows(const char* gotText,
                                  const char* wantText,
                                  const std::vector<Bytes>& got,
                                  const std::vector<Bytes>& want) {
  return Compare(gotText, wantText, HexLines(got), HexLines(want), "row", true);
}

}  // namespace testpng
