// Options for UTGetOption. A pointer to an OptionSet is the fourth open word.
// UTGetOption returns 0 and writes the value (size 4) for an id in the set;
// otherwise kOptionFailed with value left as preset.
#pragma once

#include <cstdint>
#include <map>

namespace refhost {

struct OptionSet {
  std::map<uint32_t, uint32_t> values;  // option id -> value
  int calls = 0;                        // UTGetOption calls seen
};
inline constexpr int32_t kOptionFailed = -1;

}  // namespace refhost
