// The command-line parser, without the start-up cost of the C++ streams.
//
// CLI11 includes <iostream>, and with libstdc++ every file that includes it
// carries a static object that builds the eight standard streams and the
// classic locale before main: some 80 us of a run that takes well under a
// millisecond. The tool writes through stdio; the parser writes to std::cout
// and std::cerr only from App::exit (help, version, usage errors), so the
// streams are set up there, by UseStandardStreams().
#pragma once

#include <istream>
#include <ostream>

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_IOSTREAM)
// <iostream> without its static object: the same declarations.
#define _GLIBCXX_IOSTREAM 1
namespace std {
extern istream cin;
extern ostream cout;
extern ostream cerr;
extern ostream clog;
}  // namespace std
#endif

#include <CLI/CLI.hpp>

namespace pngtool {

// Sets up std::cout, std::cerr and the other standard streams (once; they
// write through stdio, in order with it). Call before the parser prints.
inline void UseStandardStreams() {
  static const std::ios_base::Init streams;
}

}  // namespace pngtool
