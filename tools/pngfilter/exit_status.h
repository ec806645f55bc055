// Exit statuses of the pngfilter program.
#pragma once

namespace pngtool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a file is missing, not a PNG, or failed to decode
inline constexpr int kExitUsage = 2;   // bad arguments, or the module cannot be loaded

}  // namespace pngtool
