// The SSE2 form of Adam7 placement: pixels of 1, 2 or 4 bytes at every other
// column, 16 bytes of the pass row at a time.
#include <emmintrin.h>

#include "decode/row_forms.h"

namespace {

// Pixels of B = 1, 2 or 4 bytes at every other column from column first
// (0: pass 4, 1: pass 5) of an even image row, 16 bytes of the pass row at a
// time: an unpack of them with themselves gives 32 bytes of the row, each
// pixel in its own column and a copy of it in the next. Pass 4 stores them
// whole: the copies land in pass 5's columns, placed after it. Pass 5 takes
// its own columns only and keeps what the row holds in the others. A group
// runs only where all its columns lie in the row. Returns the pixels done.
template <uint32_t B>
uint32_t ScatterEveryOther(uint8_t* out,
                           const uint8_t* in,
                           uint32_t n,
                           uint32_t width,
                           uint32_t first) {
  constexpr uint32_t kGroup = 16 / B;
  // The bytes of the odd columns in an unpacked vector.
  const __m128i odd = B == 1   ? _mm_set1_epi16((short)0xFF00)
                      : B == 2 ? _mm_set1_epi32((int)0xFFFF0000u)
                               : _mm_set_epi32(-1, 0, -1, 0);
  uint32_t j = 0;
  for (; j + kGroup <= n && 2 * (j + kGroup) <= width; j += kGroup) {
    const __m128i v = _mm_loadu_si128((const __m128i*)(in + (size_t)j * B));
    __m128i lo, hi;
    if (B == 1) {
      lo = _mm_unpacklo_epi8(v, v);
      hi = _mm_unpackhi_epi8(v, v);
    } else if (B == 2) {
      lo = _mm_unpacklo_epi16(v, v);
      hi = _mm_unpackhi_epi16(v, v);
    } else {
      lo = _mm_unpacklo_epi32(v, v);
      hi = _mm_unpackhi_epi32(v, v);
    }
    uint8_t* dst = out + 2 * (size_t)j * B;
    if (first != 0) {
      lo = _mm_or_si128(_mm_andnot_si128(odd, _mm_loadu_si128((const __m128i*)dst)),
                        _mm_and_si128(odd, lo));
      hi = _mm_or_si128(_mm_andnot_si128(odd, _mm_loadu_si128((const __m128i*)(dst + 16))),
                        _mm_and_si128(odd, hi));
    }
    _mm_storeu_si128((__m128i*)dst, lo);
    _mm_storeu_si128((__m128i*)(dst + 16), hi);
  }
  return j;
}

}  // namespace

namespace sse2 {

uint32_t EveryOther8(uint8_t* out, const uint8_t* in, uint32_t n, uint32_t width, uint32_t first) {
  return ScatterEveryOther<1>(out, in, n, width, first);
}
uint32_t EveryOther16(uint8_t* out, const uint8_t* in, uint32_t n, uint32_t width, uint32_t first) {
  return ScatterEveryOther<2>(out, in, n, width, first);
}
uint32_t EveryOther32(uint8_t* out, const uint8_t* in, uint32_t n, uint32_t width, uint32_t first) {
  return ScatterEveryOther<4>(out, in, n, width, first);
}

}  // namespace sse2
