// The Adler-32 checksum of inflated data, and what the processor offers the
// inflaters. zlib's adler32 runs at about 4 GB/s and ISA-L's at about 15; on
// highly compressible images, which inflate at a few GB/s, either is a good
// part of a decode. libdeflate's vector forms (AVX2, AVX-512) run at some
// 35 GB/s here; without libdeflate the sums are zlib's.
#include "refhost/adler32.h"

#include <zlib.h>

#include <algorithm>

#ifdef REFHOST_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "refhost/inflate_engine.h"

#if defined(__x86_64__) || defined(__i386__)
#define REFHOST_X86 1
// The GNU C library describes the processor and what the system enables of
// it from its start-up on; reading that description costs no cpuid.
#if defined(__GLIBC__) && __has_include(<sys/platform/x86.h>)
// The header is C; its inline tests return _Bool, which C++ does not know.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#define REFHOST_LIBC_CPU_FEATURES 1
#endif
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

namespace internal {

// __builtin_cpu_supports, where the C library does not say, links in a
// start-up routine that asks every cpuid leaf, each a trap under a
// hypervisor: about 50 us at every start of a process.
bool CpuHasAvx() {
#ifdef REFHOST_LIBC_CPU_FEATURES
  return CPU_FEATURE_ACTIVE(AVX);
#elif defined(REFHOST_X86)
  return __builtin_cpu_supports("avx");
#else
  return false;
#endif
}

}  // namespace internal
}  // namespace refhost
