// pngfilter trace: one JSON line per output routine call.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "refhost/refhost.h"

namespace pngtool {

std::string TraceLine(const refhost::Call& c);
// Every field of an image header record by name, as trace and info give it.
nlohmann::ordered_json HeaderFields(const PngBitmapHeader& h);

}  // namespace pngtool
