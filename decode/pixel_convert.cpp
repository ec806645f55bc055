// Pixel conversion of decoded rows: palette indices past the palette are
// clamped, alpha goes to a separate plane, 16-bit samples keep their high
// byte, 2-bit pixels widen to 4 bits; then the row goes to the host.
//
// Every conversion runs in place. The compacting ones (alpha, 16-bit) move
// forward and the widening one backward, so that a store never lands on a
// byte still to be read. The vector blocks load a whole block before they
// store it and never store past the converted length; a plain loop finishes
// each row, and is the whole conversion where SSE2 is not available. The
// alpha splits of RGBA rows also have AVX2 blocks, run where the instance
// runs the AVX2 forms; the SSE2 blocks and the plain loop finish those rows.
// So have the clamping of 8-bit palette indices and the 2-bit widening.
#include <string.h>

#include "decode/row_decode.h"
#include "record/so_call.h"

#if PNGFILTER_SSE2
#include <emmintrin.h>
#endif
#if PNGFILTER_SSE2 && defined(__x86_64__)
#include <immintrin.h>
#define PNGFILTER_CONVERT_AVX2 1
#else
#define PNGFILTER_CONVERT_AVX2 0
#endif

namespace {

#if PNGFILTER_SSE2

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

#endif  // PNGFILTER_SSE2

// Grey and alpha, 8 bits: out[i] = in[2i], alpha[i] = in[2i + 1].
void SplitGreyAlpha8(uint8_t* px, uint8_t* alpha, uint32_t w) {
  uint32_t i = 0;
#if PNGFILTER_SSE2
  for (; i + 16 <= w; i += 16) {
    const __m128i a = Load(px + 2 * (size_t)i), b = Load(px + 2 * (size_t)i + 16);
    Store(alpha + i, OddBytes(a, b));
    Store(px + i, EvenBytes(a, b));
  }
#endif
  for (; i < w; ++i) {
    alpha[i] = px[2 * (size_t)i + 1];
    px[i] = px[2 * (size_t)i];
  }
}

// Grey and alpha, 16 bits: out[i] = in[4i], alpha[i] = in[4i + 2].
void SplitGreyAlpha16(uint8_t* px, uint8_t* alpha, uint32_t w) {
  uint32_t i = 0;
#if PNGFILTER_SSE2
  for (; i + 16 <= w; i += 16) {
    const uint8_t* src = px + 4 * (size_t)i;
    const __m128i a = EvenBytes(Load(src), Load(src + 16));
    const __m128i b = EvenBytes(Load(src + 32), Load(src + 48));
    Store(alpha + i, OddBytes(a, b));
    Store(px + i, EvenBytes(a, b));
  }
#endif
  for (; i < w; ++i) {
    alpha[i] = px[4 * (size_t)i + 2];
    px[i] = px[4 * (size_t)i];
  }
}

// RGB and alpha, 8 bits: out[3i .. 3i + 2] = in[4i .. 4i + 2], alpha[i] = in[4i + 3];
// pixels from i on (those before are done).
void SplitRgba8(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t i) {
#if PNGFILTER_SSE2
  // The block's last store reaches 3i + 51, inside the next pixel's bytes.
  for (; i + 17 <= w; i += 16) {
    const uint8_t* src = px + 4 * (size_t)i;
    SplitRgba16Pixels(Load(src), Load(src + 16), Load(src + 32), Load(src + 48), px + 3 * (size_t)i,
                      alpha + i);
  }
#endif
  for (; i < w; ++i) {
    const uint8_t* src = px + 4 * (size_t)i;
    uint8_t* dst = px + 3 * (size_t)i;
    alpha[i] = src[3];
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
  }
}

// RGB and alpha, 16 bits: out[3i + c] = in[8i + 2c], alpha[i] = in[8i + 6];
// pixels from i on.
void SplitRgba16(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t i) {
#if PNGFILTER_SSE2
  for (; i + 17 <= w; i += 16) {
    const uint8_t* src = px + 8 * (size_t)i;
    const __m128i v0 = EvenBytes(Load(src), Load(src + 16));
    const __m128i v1 = EvenBytes(Load(src + 32), Load(src + 48));
    const __m128i v2 = EvenBytes(Load(src + 64), Load(src + 80));
    const __m128i v3 = EvenBytes(Load(src + 96), Load(src + 112));
    SplitRgba16Pixels(v0, v1, v2, v3, px + 3 * (size_t)i, alpha + i);
  }
#endif
  for (; i < w; ++i) {
    const uint8_t* src = px + 8 * (size_t)i;
    uint8_t* dst = px + 3 * (size_t)i;
    alpha[i] = src[6];
    dst[0] = src[0];
    dst[1] = src[2];
    dst[2] = src[4];
  }
}

#if PNGFILTER_CONVERT_AVX2
PNGFILTER_AVX2_BEGIN
namespace avx2 {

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

// Whole blocks of 32 pixels; returns the pixels done. A block's last store
// reaches 3i + 103, so a block runs only where that lies inside the converted
// row.
uint32_t SplitRgba8(uint8_t* px, uint8_t* alpha, uint32_t w) {
  uint32_t i = 0;
  for (; i + 35 <= w; i += 32) {
    const uint8_t* src = px + 4 * (size_t)i;
    SplitRgba32Pixels(Load(src), Load(src + 32), Load(src + 64), Load(src + 96), px + 3 * (size_t)i,
                      alpha + i);
  }
  return i;
}

uint32_t SplitRgba16(uint8_t* px, uint8_t* alpha, uint32_t w) {
  uint32_t i = 0;
  for (; i + 35 <= w; i += 32) {
    const uint8_t* src = px + 8 * (size_t)i;
    const __m256i v0 = EvenBytes(Load(src), Load(src + 32));
    const __m256i v1 = EvenBytes(Load(src + 64), Load(src + 96));
    const __m256i v2 = EvenBytes(Load(src + 128), Load(src + 160));
    const __m256i v3 = EvenBytes(Load(src + 192), Load(src + 224));
    SplitRgba32Pixels(v0, v1, v2, v3, px + 3 * (size_t)i, alpha + i);
  }
  return i;
}

// 8-bit palette indices above top become top, in blocks of 32 bytes from
// row[i] on while a whole block fits; returns where it stopped.
uint32_t ClampBytes8(uint8_t* row, uint32_t i, uint32_t byteCount, uint8_t top) {
  const __m256i topv = _mm256_set1_epi8((char)top);
  for (; i + 32 <= byteCount; i += 32)
    Store(row + i, _mm256_min_epu8(Load(row + i), topv));
  return i;
}

}  // namespace avx2
PNGFILTER_AVX2_END
#endif  // PNGFILTER_CONVERT_AVX2

// n 16-bit samples without alpha keep their high bytes: out[k] = in[2k].
void ReduceTo8Bits(uint8_t* px, uint32_t n) {
  uint32_t k = 0;
#if PNGFILTER_SSE2
  for (; k + 16 <= n; k += 16)
    Store(px + k, EvenBytes(Load(px + 2 * (size_t)k), Load(px + 2 * (size_t)k + 16)));
#endif
  for (; k < n; ++k)
    px[k] = px[2 * (size_t)k];
}

// Source byte j (fields f0..f3 from the top) becomes byte 2j with f0 high and
// f1 low, and byte 2j + 1 with f2 high and f3 low. Grey fields v become
// 5 * v, which is v repeated in both halves of the nibble.
struct WideTable {
  uint8_t pair[2][256][2];  // [grey][source byte] -> the two output bytes
};

constexpr WideTable MakeWideTable() {
  WideTable t{};
  for (int b = 0; b < 256; ++b) {
    const int f0 = b >> 6, f1 = (b >> 4) & 3, f2 = (b >> 2) & 3, f3 = b & 3;
    t.pair[0][b][0] = (uint8_t)(f0 << 4 | f1);
    t.pair[0][b][1] = (uint8_t)(f2 << 4 | f3);
    t.pair[1][b][0] = (uint8_t)(f0 * 5 << 4 | f1 * 5);
    t.pair[1][b][1] = (uint8_t)(f2 * 5 << 4 | f3 * 5);
  }
  return t;
}

constexpr WideTable kWide = MakeWideTable();

// The m bytes of 2-bit pixels become 2m bytes of 4-bit pixels, from the last
// byte back.
void Widen2To4Bits(uint8_t* px, uint32_t m, bool grey) {
  const uint8_t(*pair)[2] = kWide.pair[grey ? 1 : 0];
  uint32_t j = m;
#if PNGFILTER_SSE2
  // Bytes past the last whole block first; then blocks of 16 source bytes
  // j .. j + 15 into 32 output bytes from 2j, which lie above every byte
  // still to be read.
  const uint32_t blocks = m / 16 * 16;
  for (; j > blocks; --j)
    memcpy(px + 2 * (size_t)(j - 1), pair[px[j - 1]], 2);
  const __m128i f0 = _mm_set1_epi8(0x30), f1 = _mm_set1_epi8(0x03);
  for (; j >= 16; j -= 16) {
    const __m128i v = Load(px + j - 16);
    // Byte 2j: f0 from bits 7-6 to 5-4, f1 from 5-4 to 1-0. Byte 2j + 1:
    // f2 from bits 3-2 to 5-4, f3 stays. The masks drop the bits that the
    // 16-bit shifts carry over from the neighbouring byte.
    __m128i b0 = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 2), f0),
                              _mm_and_si128(_mm_srli_epi16(v, 4), f1));
    __m128i b1 = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v, 2), f0), _mm_and_si128(v, f1));
    if (grey) {
      b0 = _mm_or_si128(b0, _mm_slli_epi16(b0, 2));
      b1 = _mm_or_si128(b1, _mm_slli_epi16(b1, 2));
    }
    uint8_t* out = px + 2 * (size_t)(j - 16);
    Store(out + 16, _mm_unpackhi_epi8(b0, b1));
    Store(out, _mm_unpacklo_epi8(b0, b1));
  }
#endif
  for (; j-- > 0;)
    memcpy(px + 2 * (size_t)j, pair[px[j]], 2);
}

#if PNGFILTER_CONVERT_AVX2
PNGFILTER_AVX2_BEGIN
namespace avx2 {

// The widening in blocks of 32 source bytes, as the SSE2 blocks do it: the
// bytes past the last whole block first, then each block j .. j + 31 into
// the 64 output bytes from 2j, which lie above every byte still to be read.
// The unpacks work within each 128-bit lane, so the lanes are put back in
// order before the stores.
void Widen2To4Bits(uint8_t* px, uint32_t m, bool grey) {
  const uint8_t(*pair)[2] = kWide.pair[grey ? 1 : 0];
  uint32_t j = m;
  const uint32_t blocks = m / 32 * 32;
  for (; j > blocks; --j)
    memcpy(px + 2 * (size_t)(j - 1), pair[px[j - 1]], 2);
  const __m256i f0 = _mm256_set1_epi8(0x30), f1 = _mm256_set1_epi8(0x03);
  for (; j >= 32; j -= 32) {
    const __m256i v = Load(px + j - 32);
    __m256i b0 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(v, 2), f0),
                                 _mm256_and_si256(_mm256_srli_epi16(v, 4), f1));
    __m256i b1 =
        _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(v, 2), f0), _mm256_and_si256(v, f1));
    if (grey) {
      b0 = _mm256_or_si256(b0, _mm256_slli_epi16(b0, 2));
      b1 = _mm256_or_si256(b1, _mm256_slli_epi16(b1, 2));
    }
    const __m256i lo = _mm256_unpacklo_epi8(b0, b1), hi = _mm256_unpackhi_epi8(b0, b1);
    uint8_t* out = px + 2 * (size_t)(j - 32);
    Store(out + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
    Store(out, _mm256_permute2x128_si256(lo, hi, 0x20));
  }
}

}  // namespace avx2
PNGFILTER_AVX2_END
#endif  // PNGFILTER_CONVERT_AVX2

// Palette indices above top become top: each field of `depth` bits on its own.
uint8_t ClampByte(uint32_t b, uint32_t depth, uint32_t top) {
  if (depth == 8)
    return (uint8_t)(b > top ? top : b);
  const uint32_t mask = (1u << depth) - 1;
  uint32_t out = 0;
  for (uint32_t shift = 0; shift < 8; shift += depth) {
    uint32_t v = (b >> shift) & mask;
    if (v > top)
      v = top;
    out |= v << shift;
  }
  return (uint8_t)out;
}

#if PNGFILTER_SSE2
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
#endif

}  // namespace

void ClampPaletteIndices(PngProc* p, uint8_t* row, uint32_t byteCount) {
  if (p->format.clampIndices == 0 || row == nullptr)
    return;
  uint32_t top = p->format.paletteCount != 0 ? p->format.paletteCount - 1 : 0;
  const uint32_t depth = p->image.bitDepth;
  if (depth != 8 && depth != 4 && depth != 2)
    return;
  // A top at or above every field value clamps nothing.
  const uint32_t mask = (1u << depth) - 1;
  if (top >= mask)
    return;
  uint32_t i = 1;
#if PNGFILTER_CONVERT_AVX2
  if (depth == 8 && p->vectorForms == kVectorAvx2)
    i = avx2::ClampBytes8(row, i, byteCount, (uint8_t)top);
#endif
#if PNGFILTER_SSE2
  const __m128i topv = _mm_set1_epi8((char)top);
  for (; i + 16 <= byteCount; i += 16)
    Store(row + i, ClampBlock(Load(row + i), depth, topv));
#endif
  for (; i < byteCount; ++i)
    row[i] = ClampByte(row[i], depth, top);
}

uint32_t PutImageRow(PngProc* p, uint8_t* row) {
  uint8_t* px = row + 1;
  bool hasAlpha = (p->image.colorType & kColourTypeAlphaBit) != 0;
  if (hasAlpha && p->image.colorType != kColourTypeGreyAlpha &&
      p->image.colorType != kColourTypeRgba)
    return 0;

  const uint32_t w = p->image.width;
  const bool rgb = (p->image.colorType & kColourTypeColourBit) != 0;
  uint8_t* alpha = nullptr;
  if (hasAlpha) {
    // One plane serves every row of the document; it is freed at close.
    if (p->rowBuffers.alphaHandle == 0)
      p->rowBuffers.alphaHandle = SYSNativeAlloc(w);
    if (p->rowBuffers.alphaHandle == 0)
      return kVwNoMemory;
    alpha = (uint8_t*)SYSNativeLock(p->rowBuffers.alphaHandle);
    // Alpha separation and, for 16 bits, the reduction in one pass; the bytes
    // past the converted row keep what they held before the conversion.
    uint32_t done = 0;
    if (p->image.bitDepth == 16) {
      if (!rgb) {
        SplitGreyAlpha16(px, alpha, w);
      } else {
#if PNGFILTER_CONVERT_AVX2
        if (p->vectorForms == kVectorAvx2)
          done = avx2::SplitRgba16(px, alpha, w);
#endif
        SplitRgba16(px, alpha, w, done);
      }
    } else {
      if (!rgb) {
        SplitGreyAlpha8(px, alpha, w);
      } else {
#if PNGFILTER_CONVERT_AVX2
        if (p->vectorForms == kVectorAvx2)
          done = avx2::SplitRgba8(px, alpha, w);
#endif
        SplitRgba8(px, alpha, w, done);
      }
    }
  } else if (p->image.bitDepth == 16) {
    ReduceTo8Bits(px, rgb ? 3 * w : w);
  } else if (p->image.bitDepth == 2) {
    const uint32_t m = (w + 3) / 4;
    const bool grey = (p->image.colorType & kColourTypePaletteBit) == 0;
#if PNGFILTER_CONVERT_AVX2
    if (p->vectorForms == kVectorAvx2)
      avx2::Widen2To4Bits(px, m, grey);
    else
#endif
      Widen2To4Bits(px, m, grey);
  }

  if (!hasAlpha) {
    SoPutRow(p, px);
    return 0;
  }
  SoPutRowAlpha(p, px, alpha,
                p->image.colorType == kColourTypeGreyAlpha ? kAlphaModeGreyAlpha : kAlphaModeRgba);
  SYSNativeUnlock(p->rowBuffers.alphaHandle);
  return 0;
}
