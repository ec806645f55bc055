// The Adler-32 checksum of inflated data, and what the processor offers for
// it. zlib's adler32 runs at about 4 GB/s and ISA-L's at about 15; on highly
// compressible images, which inflate at a few GB/s, either is a good part of
// a decode. The AVX2 form below sums 32 bytes a step in vector lanes and
// reduces modulo 65521 once per run of 5,536 bytes, at several times that.
#include <zlib.h>

#include <cstring>

#include "refhost/inflate_engine.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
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

namespace refhost::internal {
namespace {

constexpr uint32_t kBase = 65521;
// Bytes summed between reductions: the largest multiple of 32 not above
// zlib's NMAX (5552), the bound for the scalar sums; the vector lanes' sums
// stay well inside 32 bits over it.
constexpr size_t kRun = 5536;

uint32_t Scalar(uint32_t a, uint32_t b, const uint8_t* p, size_t n) {
  while (n > 0) {
    size_t k = n < kRun ? n : kRun;
    n -= k;
    while (k-- > 0) {
      a += *p++;
      b += a;
    }
    a %= kBase;
    b %= kBase;
  }
  return (b << 16) | a;
}

#ifdef REFHOST_X86
// Over a run of k 32-byte steps, with the sums a and b on entry:
//   a' = a + sum of the bytes,
//   b' = b + 32k * a + sum over the bytes of (32k - i) * byte i.
// Each step adds its bytes weighted 32..1 to vs2, and the running byte sum
// from before it to prior: prior * 32 is what the earlier steps' bytes owe
// for the 32 positions this step adds after them.
__attribute__((target("avx2"))) uint32_t Avx2(uint32_t adler, const uint8_t* p, size_t n) {
  uint32_t a = adler & 0xffff, b = adler >> 16;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i weights =
      _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                       13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  while (n >= 32) {
    const size_t steps = (n < kRun ? n : kRun) / 32;
    n -= steps * 32;
    b += a * static_cast<uint32_t>(steps * 32);
    __m256i vs1 = zero, prior = zero, vs2 = zero, vs2b = zero;
    size_t i = 0;
    // Two steps at a time, their weighted sums in two accumulators.
    for (; i + 2 <= steps; i += 2, p += 64) {
      const __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      prior = _mm256_add_epi32(prior, vs1);
      vs1 = _mm256_add_epi32(vs1, _mm256_sad_epu8(d0, zero));
      vs2 = _mm256_add_epi32(vs2, _mm256_madd_epi16(_mm256_maddubs_epi16(d0, weights), ones));
      prior = _mm256_add_epi32(prior, vs1);
      vs1 = _mm256_add_epi32(vs1, _mm256_sad_epu8(d1, zero));
      vs2b = _mm256_add_epi32(vs2b, _mm256_madd_epi16(_mm256_maddubs_epi16(d1, weights), ones));
    }
    if (i < steps) {
      const __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      p += 32;
      prior = _mm256_add_epi32(prior, vs1);
      vs1 = _mm256_add_epi32(vs1, _mm256_sad_epu8(d0, zero));
      vs2 = _mm256_add_epi32(vs2, _mm256_madd_epi16(_mm256_maddubs_epi16(d0, weights), ones));
    }
    vs2 = _mm256_add_epi32(_mm256_add_epi32(vs2, vs2b), _mm256_slli_epi32(prior, 5));
    uint32_t s1[8], s2[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s1), vs1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s2), vs2);
    uint64_t sum1 = 0, sum2 = 0;
    for (int lane = 0; lane < 8; ++lane) {
      sum1 += s1[lane];
      sum2 += s2[lane];
    }
    a = static_cast<uint32_t>((a + sum1) % kBase);
    b = static_cast<uint32_t>((b + sum2) % kBase);
  }
  return Scalar(a, b, p, n);
}
#endif

uint32_t Zlib(uint32_t adler, const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(adler32_z(adler, p, n));
}

}  // namespace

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

bool CpuHasAvx2() {
#ifdef REFHOST_LIBC_CPU_FEATURES
  return CPU_FEATURE_ACTIVE(AVX2);
#elif defined(REFHOST_X86)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size) {
#ifdef REFHOST_X86
  static const auto form = CpuHasAvx2() ? Avx2 : Zlib;
#else
  static const auto form = Zlib;
#endif
  return form(adler, data, size);
}

}  // namespace refhost::internal
