// pngfilter batch: many files and folders read through the module, several
// documents at a time.
#pragma once

#include <string>
#include <vector>

#include "refhost/refhost.h"
#include "tools/pngfilter/document.h"

namespace pngtool {

struct BatchOptions {
  ReadOptions read;
  unsigned jobs = 0;  // 0: the number of cores
  bool progress = true;
  bool json = false;      // one info JSON object per file as it finishes
  std::string filesFrom;  // a file listing paths, one a line ("-": standard input)
};
int RunBatch(const refhost::Module& module,
             const std::vector<std::string>& paths,
             const BatchOptions& options);

}  // namespace pngtool
