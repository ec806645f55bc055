// pngfilter check: the command and its exit status (its options are read in
// main.cpp, with the other commands'). The walk, the chunk rules, the data
// checks and the report live in check_*.cpp.
#include "tools/pngfilter/check.h"

#include <cstdio>

#include "tools/pngfilter/check_internal.h"
#include "tools/pngfilter/io.h"

namespace pngtool {

int RunCheck(const CheckOptions& options) {
  bool pass = true;
  for (const std::string& path : options.files) {
    const check::FileOutcome o = check::CheckPath(path, options);
    if (o.unreadable || o.errors > 0 || (options.strict && o.warnings > 0))
      pass = false;
    FlushStandardOutput();
  }
  return pass ? 0 : 1;
}

}  // namespace pngtool
