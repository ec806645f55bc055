// Text for people: bytes made safe for a terminal, sizes as people write
// and read them, the reasons of failed system calls, and the names of the
// codes a host receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pngtool {

// Text for a terminal: control characters, NULs, bytes that are not UTF-8,
// C1 controls, invisible format and bidirectional controls (U+200B to
// U+200F, U+202A to U+202E, U+2066 to U+2069, U+FEFF) and backslashes
// escaped (\x00, \x1b, \u009b, \u202e, \\).
std::string SafeText(const std::string& bytes);
// Whether bytes are valid UTF-8.
bool IsUtf8(std::string_view bytes);
// Bytes as lower-case hex digits, two a byte.
std::string Hex(const uint8_t* bytes, size_t count);

// A size as given to --max-memory: a number of bytes with an optional K, M or
// G (binary multiples, an optional "iB" or "B" after it). False when it is
// not one.
bool ParseSize(const std::string& text, uint64_t* bytes);
// A byte count for people: "1.5 GiB (1610612736 bytes)".
std::string SizeText(uint64_t bytes);

// The reason for a failed call as people say it ("permission denied").
std::string SystemReason(int error);

// Names of the bitmap header's colour model and transparency flags and of a
// text run's character set.
std::string ColourModelName(uint32_t colourModel);
std::string TransparencyName(uint32_t flags);
std::string CharsetName(uint32_t charset);

}  // namespace pngtool
