// pngfilter render: the picture as a host displays it, written with libpng
// as its rows arrive.
#pragma once

#include <string>

#include "refhost/refhost.h"
#include "tools/pngfilter/document.h"

namespace pngtool {

struct RenderOptions {
  std::string output;  // "-": standard output
  bool force = false;  // replace an existing file
  int level = 0;       // zlib level of the picture; 0 stores the rows
};
int Render(const refhost::Module& module,
           const std::string& path,
           const RenderOptions& render,
           const ReadOptions& read);

}  // namespace pngtool
