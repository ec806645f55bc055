// The AVX2 forms of the line filters: the 128-bit forms VEX encoded, with
// blendv selects, Up 32 bytes at a time, and Paeth in blocks of 16 pixels
// whose bounds are worked out a block at a time in 256-bit vectors.
#include <immintrin.h>

#include "decode/unfilter_lanes.h"

namespace {

// Paeth in blocks of 16 pixels. The bounds of the threshold form depend on
// the previous line alone, so for a whole block they are worked out first,
// 16 bytes per 256-bit vector, and the pixel-by-pixel pass that follows only
// compares a against them: a is the predictor outside (lo, hi); inside, the
// predictor is `upper` when a > u1, else `lower` (b and c, in the order the
// sign of b - c gives).
template <uint32_t S>
struct PaethBounds {
  static constexpr uint32_t kBytes = 16 * S;
  // 8 spare lanes: the last pixel's loads take 8 lanes.
  alignas(32) int16_t lo[kBytes + 8], hi[kBytes + 8], u1[kBytes + 8], lower[kBytes + 8],
      upper[kBytes + 8];
};

template <uint32_t S>
__attribute__((always_inline)) inline void WorkOutBounds(const uint8_t* prev,
                                                         uint32_t x,
                                                         PaethBounds<S>& t) {
  for (uint32_t k = 0; k < PaethBounds<S>::kBytes; k += 16) {
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(prev + x + k)));
    // c is the byte S to the left; left of the line's first pixel it is 0.
    const __m128i left = x + k >= S ? _mm_loadu_si128((const __m128i*)(prev + x + k - S))
                                    : _mm_slli_si128(_mm_loadu_si128((const __m128i*)prev), S);
    const __m256i c = _mm256_cvtepu8_epi16(left);
    const __m256i dneg = _mm256_cmpgt_epi16(c, b);
    const __m256i m = _mm256_sub_epi16(_mm256_add_epi16(_mm256_add_epi16(c, c), c), b);
    const __m256i o = _mm256_sub_epi16(m, b);
    const __m256i ones = _mm256_set1_epi16(-1);
    const __m256i t2 =
        _mm256_srai_epi16(_mm256_add_epi16(m, _mm256_add_epi16(_mm256_set1_epi16(1), dneg)), 1);
    _mm256_store_si256((__m256i*)(t.lo + k), _mm256_min_epi16(b, o));
    _mm256_store_si256((__m256i*)(t.hi + k), _mm256_max_epi16(b, o));
    _mm256_store_si256((__m256i*)(t.u1 + k), _mm256_add_epi16(t2, _mm256_xor_si256(dneg, ones)));
    _mm256_store_si256((__m256i*)(t.lower + k), _mm256_blendv_epi8(c, b, dneg));
    _mm256_store_si256((__m256i*)(t.upper + k), _mm256_blendv_epi8(b, c, dneg));
  }
}

template <uint32_t S>
inline __m128i LoadBound(const int16_t* v) {
  if (S <= 4)
    return _mm_loadl_epi64((const __m128i*)v);
  return _mm_loadu_si128((const __m128i*)v);
}

struct Avx2;

// The Paeth walk with a block's bounds worked out at its start; its rest
// goes pixel by pixel.
struct PaethBoundsWalk {
  using Rule = PaethRule<Avx2>;
  template <uint32_t S>
  using Scratch = PaethBounds<S>;
  template <uint32_t S>
  static void Start(LineWalk<S>& w, PaethBounds<S>& t) {
    w.raw = LoadWide(w.line);
    // The spare lanes feed only lanes that are never kept; given a value all
    // the same.
    int16_t* const bounds[] = {t.lo, t.hi, t.u1, t.lower, t.upper};
    for (int16_t* v : bounds)
      memset(v + PaethBounds<S>::kBytes, 0, 8 * sizeof(int16_t));
  }
  template <uint32_t S>
  static void Begin(LineWalk<S>& w, PaethBounds<S>& t, uint32_t x) {
    WorkOutBounds<S>(w.prev, x, t);
  }
  // j is the byte of the pixel within the block that starts at x.
  template <uint32_t S>
  static inline void Step(LineWalk<S>& w, const PaethBounds<S>& t, uint32_t x, uint32_t j) {
    const __m128i next = LoadWide(w.line + x + j + S);
    const __m128i inside = _mm_and_si128(_mm_cmpgt_epi16(w.a, LoadBound<S>(t.lo + j)),
                                         _mm_cmpgt_epi16(LoadBound<S>(t.hi + j), w.a));
    const __m128i up = _mm_cmpgt_epi16(w.a, LoadBound<S>(t.u1 + j));
    const __m128i choice =
        _mm_blendv_epi8(LoadBound<S>(t.lower + j), LoadBound<S>(t.upper + j), up);
    w.a = _mm_add_epi8(w.raw, _mm_blendv_epi8(w.a, choice, inside));
    StoreOver<S>(w.line + x + j, Narrow(w.a));
    w.raw = next;
  }
  template <uint32_t S>
  static void Rest(LineWalk<S> w, uint32_t x, uint32_t n) {
    PaethLaneWalk<Avx2>::Rest<S>(w, x, n);
  }
};

struct Avx2 {
  static inline __m128i Blend(__m128i mask, __m128i yes, __m128i no) {
    return _mm_blendv_epi8(no, yes, mask);
  }
  static void Up(uint8_t* __restrict line, const uint8_t* __restrict prev, uint32_t n) {
    uint32_t x = 0;
    for (; x + 32 <= n; x += 32) {
      const __m256i v = _mm256_loadu_si256((const __m256i*)(line + x));
      const __m256i u = _mm256_loadu_si256((const __m256i*)(prev + x));
      _mm256_storeu_si256((__m256i*)(line + x), _mm256_add_epi8(v, u));
    }
    UpLanes(line, prev, n, x);
  }
  // The pixel sizes of the common formats go in blocks where a line holds
  // one (and its loads' reach); the walk finishes the line.
  template <uint32_t S>
  static uint32_t PaethLine(uint8_t* line, const uint8_t* prev, uint32_t n) {
    if ((S == 3 || S == 4 || S == 6 || S == 8) && n >= 16 * S + 8) {
      WalkLine<PaethBoundsWalk, S>(line, prev, n);
      return n;
    }
    return PaethVector<Avx2, S>(line, prev, n);
  }
  using PaethWalk = PaethBoundsWalk;
};

}  // namespace

namespace avx2 {

const StrideOps kStrideOps[9] = {
    FixedStrideOps<1>(&Avx2::Up), FixedStrideOps<1>(&Avx2::Up), FixedStrideOps<2>(&Avx2::Up),
    LaneStrideOps<Avx2, 3>(),     LaneStrideOps<Avx2, 4>(),     LaneStrideOps<Avx2, 5>(),
    LaneStrideOps<Avx2, 6>(),     LaneStrideOps<Avx2, 7>(),     LaneStrideOps<Avx2, 8>(),
};

const PairOps kPairOps[9] = {{},
                             {},
                             {},
                             LanePairOps<Avx2, 3>(),
                             LanePairOps<Avx2, 4>(),
                             {},
                             LanePairOps<Avx2, 6>(),
                             {},
                             LanePairOps<Avx2, 8>()};

void ClearUpperState(void) {
  _mm256_zeroupper();
}

}  // namespace avx2
