// Adler-32 in 32-byte steps with AVX2 where the C library says the processor
// and the system have it, else the reference host's sum.
#include "tools/pngfilter/adler32.h"

#include <algorithm>

#include "refhost/adler32.h"

#ifdef __x86_64__
#include <immintrin.h>

#include "tools/pngfilter/cpu_features.h"
#define PNGTOOL_ADLER32_AVX2 1
#endif

namespace pngtool {
namespace {

constexpr uint32_t kBase = 65521;
// The most bytes whose sums cannot overflow 32 bits before the modulo
// (zlib's NMAX), in whole 32-byte steps.
constexpr size_t kBlock = 5552 / 32 * 32;

#ifdef PNGTOOL_ADLER32_AVX2
// The eight 32-bit lanes of v added up.
__attribute__((target("avx2"))) uint64_t Total(__m256i v) {
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  uint64_t t = 0;
  for (uint32_t lane : lanes)
    t += lane;
  return t;
}

__attribute__((target("avx2"))) uint32_t Avx2Sum(uint32_t adler, const uint8_t* p, size_t n) {
  uint64_t a = adler & 0xFFFF, b = adler >> 16;
  // Byte i of a step adds (32 - i) times itself to b.
  const __m256i weights =
      _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                       13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  while (n >= 32) {
    const size_t block = std::min(n, kBlock) & ~size_t{31};
    // Two steps at a time, each with sums of its own so that neither waits
    // on the other: first and second hold the bytes of the first and the
    // second step of each pair, pairs the bytes before each pair.
    __m256i first = zero, second = zero, pairs = zero;
    __m256i weighted = zero, weighted2 = zero;  // each step's bytes by their weights
    size_t i = 0;
    for (; i + 64 <= block; i += 64) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
      pairs = _mm256_add_epi32(pairs, _mm256_add_epi32(first, second));
      first = _mm256_add_epi32(first, _mm256_sad_epu8(v, zero));
      second = _mm256_add_epi32(second, _mm256_sad_epu8(v2, zero));
      weighted =
          _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
      weighted2 =
          _mm256_add_epi32(weighted2, _mm256_madd_epi16(_mm256_maddubs_epi16(v2, weights), ones));
    }
    // The bytes before each step, summed over the steps (each counts 32
    // more): those before a pair twice, and its first step's once more.
    __m256i earlier = _mm256_add_epi32(_mm256_add_epi32(pairs, pairs), first);
    __m256i bytes = _mm256_add_epi32(first, second);
    if (i < block) {  // an odd step last
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      earlier = _mm256_add_epi32(earlier, bytes);
      bytes = _mm256_add_epi32(bytes, _mm256_sad_epu8(v, zero));
      weighted =
          _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
    }
    b += a * block + 32 * Total(earlier) + Total(weighted) + Total(weighted2);
    a += Total(bytes);
    a %= kBase;
    b %= kBase;
    p += block;
    n -= block;
  }
  for (size_t i = 0; i < n; ++i) {
    a += p[i];
    b += a;
  }
  return static_cast<uint32_t>((b % kBase) << 16 | (a % kBase));
}
#endif

}  // namespace

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size) {
#ifdef PNGTOOL_ADLER32_AVX2
  static const bool avx2 = pngtool_avx2_active() != 0;
  if (avx2)
    return Avx2Sum(adler, data, size);
#endif
  return refhost::Adler32(adler, data, size);
}

}  // namespace pngtool
