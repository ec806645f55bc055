// pngfilter check: the tool's own walk over a PNG file, chunk by chunk: the
// signature, CRCs, the order, size and fields of every chunk it knows, the
// zlib streams and their checksums, the rows and their filter types, and the
// APNG frames. It does not load the module.
#pragma once

#include <string>
#include <vector>

namespace pngtool {

struct CheckOptions {
  std::vector<std::string> files;
  bool json = false;       // one JSON object per file, one per line
  bool quiet = false;      // leave out the "ok" lines
  bool eachChunk = false;  // a line for every chunk, not one per run of one type
  bool verbose = false;    // the values of every chunk, and a summary of the image
  bool strict = false;     // a file with warnings fails too
};

// Checks every file and prints the findings; the exit status is 1 when any
// file is damaged or cannot be read (or, with strict, has a warning).
int RunCheck(const CheckOptions& options);

}  // namespace pngtool
