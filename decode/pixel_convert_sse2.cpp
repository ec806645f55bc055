// The SSE2 forms of pixel conversion: blocks of 16 pixels (or bytes, or
// samples), each loaded whole before it is stored and never stored past the
// converted length; the scalar forms finish each row.
#include <emmintrin.h>

#include "decode/row_forms.h"
#include "decode/widen_2to4.h"

namespace {

inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128((const __m128i*)p);
}
inline void Store(uint8_t* p, __m128i v) {
  _mm_storeu_si128((__m128i*)p, v);
}

// The even bytes of a and b (the high bytes of big-endian 16-bit samples).
inline __m128i EvenBytes(__m128i a, __m128i b) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  return _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
}
inline __m128i OddBytes(__m128i a, __m128i b) {
  return _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
}

// Four RGBA pixels: their RGB bytes packed into bytes 0..11; 12..15 are 0.
inline __m128i PackRgb(__m128i v) {
  const __m128i rgb = _mm_set1_epi32(0x00FFFFFF);
  v = _mm_and_si128(v, rgb);
  // In each 64-bit lane, pixel 1's three bytes move down next to pixel 0's.
  const __m128i low32 = _mm_set1_epi64x(0xFFFFFFFF);
  const __m128i lane =
      _mm_or_si128(_mm_and_si128(v, low32), _mm_srli_epi64(_mm_andnot_si128(low32, v), 8));
  // Then the upper lane's six bytes move down next to the lower lane's.
  const __m128i lowSix = _mm_set_epi32(0, 0, 0x0000FFFF, (int)0xFFFFFFFF);
  return _mm_or_si128(_mm_and_si128(lane, lowSix),
                      _mm_andnot_si128(lowSix, _mm_srli_si128(lane, 2)));
}

// Sixteen RGBA pixels in v0..v3 to 48 RGB bytes at dst (storing up to
// dst[51]) and 16 alpha bytes.
inline void SplitRgba16Pixels(__m128i v0,
                              __m128i v1,
                              __m128i v2,
                              __m128i v3,
                              uint8_t* dst,
                              uint8_t* alpha) {
  const __m128i a01 = _mm_packs_epi32(_mm_srli_epi32(v0, 24), _mm_srli_epi32(v1, 24));
  const __m128i a23 = _mm_packs_epi32(_mm_srli_epi32(v2, 24), _mm_srli_epi32(v3, 24));
  Store(alpha, _mm_packus_epi16(a01, a23));
  Store(dst, PackRgb(v0));
  Store(dst + 12, PackRgb(v1));
  Store(dst + 24, PackRgb(v2));
  Store(dst + 36, PackRgb(v3));
}

// Sixteen bytes of fields of `depth` bits, each clamped to top (top below
// 2^depth, so that each clamped field stays in its place).
inline __m128i ClampBlock(__m128i v, uint32_t depth, __m128i top) {
  switch (depth) {
    case 8:
      return _mm_min_epu8(v, top);
    case 4: {
      const __m128i nib = _mm_set1_epi8(0x0F);
      const __m128i lo = _mm_min_epu8(_mm_and_si128(v, nib), top);
      const __m128i hi = _mm_min_epu8(_mm_and_si128(_mm_srli_epi16(v, 4), nib), top);
      return _mm_or_si128(lo, _mm_slli_epi16(hi, 4));
    }
    default: {  // 2
      const __m128i two = _mm_set1_epi8(0x03);
      __m128i out = _mm_min_epu8(_mm_and_si128(v, two), top);
      __m128i f = _mm_min_epu8(_mm_and_si128(_mm_srli_epi16(v, 2), two), top);
      out = _mm_or_si128(out, _mm_slli_epi16(f, 2));
      f = _mm_min_epu8(_mm_and_si128(_mm_srli_epi16(v, 4), two), top);
      out = _mm_or_si128(out, _mm_slli_epi16(f, 4));
      f = _mm_min_epu8(_mm_and_si128(_mm_srli_epi16(v, 6), two), top);
      return _mm_or_si128(out, _mm_slli_epi16(f, 6));
    }
  }
}

// The widening's lanes: 16 source bytes; the two halves of the output in
// order.
struct WidenLanes {
  typedef uint16_t V __attribute__((vector_size(16)));
  static V Load(const uint8_t* p) { return (V)_mm_loadu_si128((const __m128i*)p); }
  static void StorePairs(uint8_t* out, V b0, V b1) {
    Store(out + 16, _mm_unpackhi_epi8((__m128i)b0, (__m128i)b1));
    Store(out, _mm_unpacklo_epi8((__m128i)b0, (__m128i)b1));
  }
};

}  // namespace

namespace sse2 {

void SplitGreyAlpha8(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t i) {
  for (; i + 16 <= w; i += 16) {
    const __m128i a = Load(px + 2 * (size_t)i), b = Load(px + 2 * (size_t)i + 16);
    Store(alpha + i, OddBytes(a, b));
    Store(px + i, EvenBytes(a, b));
  }
  scalar::SplitGreyAlpha8(px, alpha, w, i);
}

void SplitGreyAlpha16(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t i) {
  for (; i + 16 <= w; i += 16) {
    const uint8_t* src = px + 4 * (size_t)i;
    const __m128i a = EvenBytes(Load(src), Load(src + 16));
    const __m128i b = EvenBytes(Load(src + 32), Load(src + 48));
    Store(alpha + i, OddBytes(a, b));
    Store(px + i, EvenBytes(a, b));
  }
  scalar::SplitGreyAlpha16(px, alpha, w, i);
}

void SplitRgba8(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t i) {
  // The block's last store reaches 3i + 51, inside the next pixel's bytes.
  for (; i + 17 <= w; i += 16) {
    const uint8_t* src = px + 4 * (size_t)i;
    SplitRgba16Pixels(Load(src), Load(src + 16), Load(src + 32), Load(src + 48), px + 3 * (size_t)i,
                      alpha + i);
  }
  scalar::SplitRgba8(px, alpha, w, i);
}

void SplitRgba16(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t i) {
  for (; i + 17 <= w; i += 16) {
    const uint8_t* src = px + 8 * (size_t)i;
    const __m128i v0 = EvenBytes(Load(src), Load(src + 16));
    const __m128i v1 = EvenBytes(Load(src + 32), Load(src + 48));
    const __m128i v2 = EvenBytes(Load(src + 64), Load(src + 80));
    const __m128i v3 = EvenBytes(Load(src + 96), Load(src + 112));
    SplitRgba16Pixels(v0, v1, v2, v3, px + 3 * (size_t)i, alpha + i);
  }
  scalar::SplitRgba16(px, alpha, w, i);
}

void ReduceTo8Bits(uint8_t* px, uint32_t n, uint32_t k) {
  for (; k + 16 <= n; k += 16)
    Store(px + k, EvenBytes(Load(px + 2 * (size_t)k), Load(px + 2 * (size_t)k + 16)));
  scalar::ReduceTo8Bits(px, n, k);
}

void Widen2To4Bits(uint8_t* px, uint32_t m, bool grey) {
  WidenBlocks<WidenLanes>(px, m, grey);
}

void ClampIndices(uint8_t* row, uint32_t i, uint32_t byteCount, uint32_t depth, uint8_t top) {
  const __m128i topv = _mm_set1_epi8((char)top);
  for (; i + 16 <= byteCount; i += 16)
    Store(row + i, ClampBlock(Load(row + i), depth, topv));
  scalar::ClampIndices(row, i, byteCount, depth, top);
}

}  // namespace sse2
