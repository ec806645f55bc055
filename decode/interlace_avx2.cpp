// The AVX2 form of Adam7 placement: pixels of 3 bytes at every other column,
// eight at a time by byte shuffles.
#include <immintrin.h>

#include "decode/row_forms.h"

namespace {

// Pixels of 3 bytes at every other column from column first (0: pass 4,
// 1: pass 5) of an even image row, eight at a time: sixteen columns, 48
// bytes of the row, from 24 bytes of the pass row. Each output vector takes
// its bytes from a 16-byte load of the pass row at byte 0, 4 or 8 of the
// group; the masks give, per output byte, the byte of that load, or -128 for
// a byte of the other columns, which is zeroed. Pass 4 stores the vectors
// whole: the other columns are pass 5's, placed after it. Pass 5 keeps what
// the row holds in the other columns. A group runs only where all sixteen
// columns lie in the row and its loads in the pass row. Returns the pixels
// done.
// The placed bytes of one output vector into the row: whole for pass 4;
// for pass 5 beside what the row holds in the other columns, the bytes where
// the shuffle zeroes.
template <uint32_t kFirst>
inline void PlaceColumns(uint8_t* dst, __m128i placed, __m128i mask) {
  if (kFirst == 0) {
    _mm_storeu_si128((__m128i*)dst, placed);
    return;
  }
  const __m128i keep = _mm_cmplt_epi8(mask, _mm_setzero_si128());
  const __m128i held = _mm_loadu_si128((const __m128i*)dst);
  _mm_storeu_si128((__m128i*)dst, _mm_or_si128(_mm_and_si128(held, keep), placed));
}

template <uint32_t kFirst>
uint32_t ScatterRgbEveryOther(uint8_t* out, const uint8_t* in, uint32_t n, uint32_t width) {
  const __m128i mask0 = kFirst == 0 ? _mm_setr_epi8(0, 1, 2, -128, -128, -128, 3, 4, 5, -128, -128,
                                                    -128, 6, 7, 8, -128)
                                    : _mm_setr_epi8(-128, -128, -128, 0, 1, 2, -128, -128, -128, 3,
                                                    4, 5, -128, -128, -128, 6);
  const __m128i mask1 =
      kFirst == 0
          ? _mm_setr_epi8(-128, -128, 5, 6, 7, -128, -128, -128, 8, 9, 10, -128, -128, -128, 11, 12)
          : _mm_setr_epi8(3, 4, -128, -128, -128, 5, 6, 7, -128, -128, -128, 8, 9, 10, -128, -128);
  const __m128i mask2 = kFirst == 0 ? _mm_setr_epi8(9, -128, -128, -128, 10, 11, 12, -128, -128,
                                                    -128, 13, 14, 15, -128, -128, -128)
                                    : _mm_setr_epi8(-128, 7, 8, 9, -128, -128, -128, 10, 11, 12,
                                                    -128, -128, -128, 13, 14, 15);
  uint32_t j = 0;
  for (; j + 8 <= n && 2 * j + 16 <= width; j += 8) {
    const uint8_t* src = in + 3 * (size_t)j;
    uint8_t* dst = out + 6 * (size_t)j;
    // The three loads come first: a store could, for all the compiler
    // knows, change the pass row.
    const __m128i p0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)src), mask0);
    const __m128i p1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(src + 4)), mask1);
    const __m128i p2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(src + 8)), mask2);
    PlaceColumns<kFirst>(dst, p0, mask0);
    PlaceColumns<kFirst>(dst + 16, p1, mask1);
    PlaceColumns<kFirst>(dst + 32, p2, mask2);
  }
  return j;
}

}  // namespace

namespace avx2 {

uint32_t EveryOtherRgb(uint8_t* out,
                       const uint8_t* in,
                       uint32_t n,
                       uint32_t width,
                       uint32_t first) {
  return first == 0 ? ScatterRgbEveryOther<0>(out, in, n, width)
                    : ScatterRgbEveryOther<1>(out, in, n, width);
}

}  // namespace avx2
