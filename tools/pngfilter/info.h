// pngfilter info: what the host received from a document, for people or as
// one JSON line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tools/pngfilter/summary.h"

namespace pngtool {

void PrintInfoText(const Summary& s, std::string& out);
std::string InfoJson(const Summary& s);  // one line
// The same line written piece by piece, so that a large text value is never
// copied whole: the output holds a piece of at most about 64 KiB at a time.
void WriteInfoJson(const Summary& s, const std::function<void(std::string_view)>& out);

}  // namespace pngtool
