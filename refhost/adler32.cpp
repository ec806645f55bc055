// The Adler-32 checksum of inflated data. zlib's adler32 runs at about
// 4 GB/s and ISA-L's at about 15; on highly compressible images, which inflate
// at a few GB/s, either is a good part of a decode. libdeflate's vector forms
// (AVX2, AVX-512) run at some 35 GB/s here; without libdeflate the sums are
// zlib's.
#include "refhost/adler32.h"

#include <zlib.h>

#include <algorithm>

#ifdef REFHOST_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace refhost {

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size) {
#ifdef REFHOST_HAVE_LIBDEFLATE
  return libdeflate_adler32(adler, data, size);
#else
  // zlib takes a 32-bit length.
  while (size > 0) {
    const size_t n = std::min<size_t>(size, 1u << 30);
    adler = static_cast<uint32_t>(adler32(adler, data, static_cast<uInt>(n)));
    data += n;
    size -= n;
  }
  return adler;
#endif
}

}  // namespace refhost
