// The Adler-32 checksum of inflated data, and what the processor offers for
// it. zlib's adler32 runs at about 4 GB/s and ISA-L's at about 15; on highly
// compressible images, which inflate at a few GB/s, either is a good part of
// a decode. The vector forms below sum 32 (AVX2) or 64 (AVX-512) bytes a step
// in vector lanes and reduce modulo 65521 once per run of about 5.5 KB, at
// about 60 and 110 GB/s here.
#include <zlib.h>

#include <cstring>
#include <vector>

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

// The same with 64-byte steps, weighted 64..1; the last bytes of fewer than
// 64 go to the AVX2 form.
__attribute__((target("avx2,avx512f,avx512bw"))) uint32_t Avx512(uint32_t adler,
                                                                 const uint8_t* p,
                                                                 size_t n) {
  uint32_t a = adler & 0xffff, b = adler >> 16;
  constexpr size_t kRun64 = kRun / 64 * 64;
  const __m512i zero = _mm512_setzero_si512();
  const __m512i weights = _mm512_set_epi8(
      1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
      27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49,
      50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64);
  const __m512i ones = _mm512_set1_epi16(1);
  while (n >= 64) {
    const size_t steps = (n < kRun64 ? n : kRun64) / 64;
    n -= steps * 64;
    b += a * static_cast<uint32_t>(steps * 64);
    __m512i vs1 = zero, prior = zero, vs2 = zero;
    for (size_t i = 0; i < steps; ++i, p += 64) {
      const __m512i d = _mm512_loadu_si512(p);
      prior = _mm512_add_epi32(prior, vs1);
      vs1 = _mm512_add_epi32(vs1, _mm512_sad_epu8(d, zero));
      vs2 = _mm512_add_epi32(vs2, _mm512_madd_epi16(_mm512_maddubs_epi16(d, weights), ones));
    }
    // prior * 64 by a multiply: GCC 12 warns wrongly about the shift's
    // intrinsic (its unused source operand).
    vs2 = _mm512_add_epi32(vs2, _mm512_mullo_epi32(prior, _mm512_set1_epi32(64)));
    uint32_t s1[16], s2[16];
    _mm512_storeu_si512(s1, vs1);
    _mm512_storeu_si512(s2, vs2);
    uint64_t sum1 = 0, sum2 = 0;
    for (int lane = 0; lane < 16; ++lane) {
      sum1 += s1[lane];
      sum2 += s2[lane];
    }
    a = static_cast<uint32_t>((a + sum1) % kBase);
    b = static_cast<uint32_t>((b + sum2) % kBase);
  }
  return Avx2((b << 16) | a, p, n);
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

bool CpuHasAvx512Bw() {
#ifdef REFHOST_LIBC_CPU_FEATURES
  return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW);
#elif defined(REFHOST_X86)
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#else
  return false;
#endif
}

std::vector<Adler32Form> Adler32Forms() {
  std::vector<Adler32Form> forms;
#ifdef REFHOST_X86
  if (CpuHasAvx2() && CpuHasAvx512Bw())
    forms.push_back({"avx512", Avx512});
  if (CpuHasAvx2())
    forms.push_back({"avx2", Avx2});
#endif
  forms.push_back({"zlib", Zlib});
  return forms;
}

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size) {
  static const auto form = Adler32Forms().front().sum;
  return form(adler, data, size);
}

}  // namespace refhost::internal
