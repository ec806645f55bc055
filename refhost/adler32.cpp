// The Adler-32 checksum of inflated data. zlib's adler32 runs at about
// 4 GB/s and ISA-L's at about 15; on highly compressible images, which inflate
// at a few GB/s, either is a good part of a decode. libdeflate's vector forms
// (AVX2, AVX-512) run at some 35 GB/s here; short pieces and builds without
// libdeflate take zlib's.
#include "refhost/adler32.h"

#include <zlib.h>

#include <algorithm>

#ifdef REFHOST_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace refhost {

namespace {

// zlib takes a 32-bit length.
uint32_t ZlibSum(uint32_t adler, const uint8_t* data, size_t size) {
  while (size > 0) {
    const size_t n = std::min<size_t>(size, 1u << 30);
    adler = static_cast<uint32_t>(adler32(adler, data, static_cast<uInt>(n)));
    data += n;
    size -= n;
  }
  return adler;
}

#ifdef REFHOST_HAVE_LIBDEFLATE
// Below this, zlib's sum: libdeflate asks the processor what it has on its
// first call (a few CPUID instructions, some microseconds in a virtual
// machine), more than a small image's whole sum takes. The sums compose, so
// pieces of either kind may follow each other.
constexpr size_t kLibdeflateFrom = 4096;
#endif

}  // namespace

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size) {
#ifdef REFHOST_HAVE_LIBDEFLATE
  if (size >= kLibdeflateFrom)
    return libdeflate_adler32(adler, data, size);
#endif
  return ZlibSum(adler, data, size);
}

}  // namespace refhost
