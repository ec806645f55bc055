// The AVX2 forms of pixel conversion: the alpha splits of RGBA rows, the
// clamping of 8-bit palette indices and the 2-bit widening in blocks of 32,
// each block loaded whole before it is stored and never stored past the
// converted length; the SSE2 forms finish the splits and the clamping.
#include <immintrin.h>

#include "decode/row_forms.h"
#include "decode/widen_2to4.h"

namespace {

inline __m256i Load(const uint8_t* p) {
  return _mm256_loadu_si256((const __m256i*)p);
}
inline void Store(uint8_t* p, __m256i v) {
  _mm256_storeu_si256((__m256i*)p, v);
}

// Thirty-two RGBA pixels in v0..v3 to 96 RGB bytes at dst (storing up to
// dst[103]) and 32 alpha bytes. In each lane the shuffle puts the four
// pixels' RGB bytes in bytes 0..11 and their alpha in 12..15; the
// permutation then joins the two lanes' RGB (24 bytes) and puts the eight
// alpha bytes after them.
inline void SplitRgba32Pixels(__m256i v0,
                              __m256i v1,
                              __m256i v2,
                              __m256i v3,
                              uint8_t* dst,
                              uint8_t* alpha) {
  const __m256i shuffle = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15, 0,
                                           1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15);
  const __m256i order = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  const __m256i p0 = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v0, shuffle), order);
  const __m256i p1 = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v1, shuffle), order);
  const __m256i p2 = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v2, shuffle), order);
  const __m256i p3 = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v3, shuffle), order);
  // Each store's last 8 bytes are overwritten by the next one.
  Store(dst, p0);
  Store(dst + 24, p1);
  Store(dst + 48, p2);
  Store(dst + 72, p3);
  // The upper lane of each unpack holds the alpha of two vectors.
  const __m256i a01 = _mm256_unpackhi_epi64(p0, p1);
  const __m256i a23 = _mm256_unpackhi_epi64(p2, p3);
  Store(alpha, _mm256_permute2x128_si256(a01, a23, 0x31));
}

// The even bytes of a and b, in order (the high bytes of big-endian 16-bit
// samples).
inline __m256i EvenBytes(__m256i a, __m256i b) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  const __m256i packed = _mm256_packus_epi16(_mm256_and_si256(a, low), _mm256_and_si256(b, low));
  return _mm256_permute4x64_epi64(packed, 0xD8);
}

// The widening's lanes: 32 source bytes. The unpacks work within each
// 128-bit lane, so the lanes are put back in order before the stores.
struct WidenLanes {
  typedef uint16_t V __attribute__((vector_size(32)));
  static V Load(const uint8_t* p) { return (V)_mm256_loadu_si256((const __m256i*)p); }
  static void StorePairs(uint8_t* out, V b0, V b1) {
    const __m256i lo = _mm256_unpacklo_epi8((__m256i)b0, (__m256i)b1);
    const __m256i hi = _mm256_unpackhi_epi8((__m256i)b0, (__m256i)b1);
    Store(out + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
    Store(out, _mm256_permute2x128_si256(lo, hi, 0x20));
  }
};

}  // namespace

namespace avx2 {

// Blocks of 32 pixels from i on. A block's last store reaches 3i + 103, so
// a block runs only where that lies inside the converted row.
void SplitRgba8(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t i) {
  for (; i + 35 <= w; i += 32) {
    const uint8_t* src = px + 4 * (size_t)i;
    SplitRgba32Pixels(Load(src), Load(src + 32), Load(src + 64), Load(src + 96), px + 3 * (size_t)i,
                      alpha + i);
  }
  sse2::SplitRgba8(px, alpha, w, i);
}

void SplitRgba16(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t i) {
  for (; i + 35 <= w; i += 32) {
    const uint8_t* src = px + 8 * (size_t)i;
    const __m256i v0 = EvenBytes(Load(src), Load(src + 32));
    const __m256i v1 = EvenBytes(Load(src + 64), Load(src + 96));
    const __m256i v2 = EvenBytes(Load(src + 128), Load(src + 160));
    const __m256i v3 = EvenBytes(Load(src + 192), Load(src + 224));
    SplitRgba32Pixels(v0, v1, v2, v3, px + 3 * (size_t)i, alpha + i);
  }
  sse2::SplitRgba16(px, alpha, w, i);
}

void Widen2To4Bits(uint8_t* px, uint32_t m, bool grey) {
  WidenBlocks<WidenLanes>(px, m, grey);
}

// 8-bit indices in blocks of 32 bytes while a whole block fits.
void ClampIndices(uint8_t* row, uint32_t i, uint32_t byteCount, uint32_t depth, uint8_t top) {
  if (depth == 8) {
    const __m256i topv = _mm256_set1_epi8((char)top);
    for (; i + 32 <= byteCount; i += 32)
      Store(row + i, _mm256_min_epu8(Load(row + i), topv));
  }
  sse2::ClampIndices(row, i, byteCount, depth, top);
}

}  // namespace avx2
