// The Adler-32 checksum of inflated image data for check, without asking the
// processor what it has: the reference host's sum asks it on first use
// (four CPUID instructions, some 7 us in a virtual machine, a tenth of the
// work of checking a small file), where the C library has already asked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pngtool {

// The sum of data continued from adler (1 for none yet), as zlib's adler32.
uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size);

}  // namespace pngtool
