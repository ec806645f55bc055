// pngfilter check: the tool's own walk over a PNG file, chunk by chunk, for
// what the module does not examine (signature, CRCs, chunk order, the zlib
// stream and its checksum, filter types) and for what it leaves out of the
// host's view. It does not load the module.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace pngtool {

struct CheckOptions {
  std::vector<std::string> files;
  bool json = false;       // one JSON object per file, one per line
  bool quiet = false;      // leave out the "ok" lines
  bool eachChunk = false;  // a line for every chunk, not one per run of one type
};

// Adds the check command and its options to the program's command line.
CLI::App* AddCheckCommand(CLI::App& app, CheckOptions& options);

// Checks every file and prints the findings; the exit status is 1 when any
// file is damaged or cannot be read.
int RunCheck(const CheckOptions& options);

}  // namespace pngtool
