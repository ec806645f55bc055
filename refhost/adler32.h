// The Adler-32 checksum of zlib streams, as zlib's adler32 gives it, in the
// fastest form at hand.
#ifndef PNGFILTER_REFHOST_ADLER32_H_
#define PNGFILTER_REFHOST_ADLER32_H_

#include <cstddef>
#include <cstdint>

namespace refhost {

// The sum of data continued from adler (1 for none yet).
uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size);

}  // namespace refhost

#endif  // PNGFILTER_REFHOST_ADLER32_H_
