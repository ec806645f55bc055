// The 128-bit forms of the line filters, shared by the SSE2 and the AVX2
// sets: each set's file includes this and instantiates it with its own
// instructions (under AVX2 the same operations are VEX encoded, so a dirty
// upper vector state left by earlier code costs nothing). A set supplies, as
// the Isa parameter: Blend, its Up form, its Paeth form over whole pixels
// (PaethLine) and its Paeth walk for two lines (PaethWalk). Everything here
// has internal linkage.
//
// The filters that look left (Sub, Average, Paeth) carry a dependency from
// pixel to pixel, so they go one whole pixel per vector, in 16-bit lanes for
// Paeth. Up has no such dependency and goes a whole vector at a time.
//
// Names: "Bytes" holds pixel bytes as bytes, "Wide" widened to 16-bit lanes.
// StoreOver<S> stores 4 or 8 bytes whatever the pixel size, so it may run
// over into the first bytes of the next pixel. Those bytes are loaded (into
// `raw`) before the store and rewritten by the next pixel's own store; after
// the loop of such stores the pixel whose bytes were overwritten is finished
// from `raw`, and the last pixels use exact-size loads and stores.
#ifndef PNGFILTER_DECODE_UNFILTER_LANES_H_
#define PNGFILTER_DECODE_UNFILTER_LANES_H_

#include <emmintrin.h>
#include <string.h>

#include "decode/unfilter_fixed.h"

namespace {

inline __m128i LoadBytes(const uint8_t* src) {
  return _mm_loadl_epi64((const __m128i*)src);
}

template <uint32_t S>
inline __m128i LoadPixelBytes(const uint8_t* src) {
  uint64_t v = 0;
  memcpy(&v, src, S);
  return _mm_cvtsi64_si128((long long)v);
}

inline __m128i Widen(__m128i bytes) {
  return _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
}

// The low bytes of 16-bit lanes.
inline __m128i Narrow(__m128i lanes) {
  return _mm_packus_epi16(lanes, lanes);
}

inline __m128i LoadWide(const uint8_t* src) {
  return Widen(LoadBytes(src));
}

template <uint32_t S>
inline __m128i LoadPixelWide(const uint8_t* src) {
  return Widen(LoadPixelBytes<S>(src));
}

// 4 bytes for pixels of up to 4 bytes, else 8.
template <uint32_t S>
inline void StoreOver(uint8_t* dst, __m128i v) {
  if (S <= 4) {
    const uint32_t u = (uint32_t)_mm_cvtsi128_si32(v);
    memcpy(dst, &u, 4);
  } else {
    const uint64_t u = (uint64_t)_mm_cvtsi128_si64(v);
    memcpy(dst, &u, 8);
  }
}

template <uint32_t S>
inline void StorePixel(uint8_t* dst, __m128i v) {
  const uint64_t u = (uint64_t)_mm_cvtsi128_si64(v);
  memcpy(dst, &u, S);
}

// One Paeth pixel in 16-bit lanes. With d = b - c, the predictor is a unless
// a lies strictly between b and 3c - 2b; inside that window it is b when
// 2a >= 3c - b (d >= 0) or 2a <= 3c - b (d < 0), else c. The bounds depend
// on b and c only, so they are worked out off the chain that runs through a,
// which is left with two compares, two selects and the add. The byte add
// needs no mask: every lane's high byte is 0.
template <class Isa>
inline __m128i PaethStep(__m128i a, __m128i b, __m128i c, __m128i raw) {
  const __m128i dneg = _mm_cmpgt_epi16(c, b);  // all ones where d < 0
  const __m128i m = _mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(c, c), c), b);
  const __m128i o = _mm_sub_epi16(m, b);  // 3c - 2b
  const __m128i lo = _mm_min_epi16(b, o);
  const __m128i hi = _mm_max_epi16(b, o);
  // c is chosen inside the window when a < ceil(m / 2) (d >= 0) or
  // a > floor(m / 2) (d < 0); flipping both sides with dneg makes that one
  // signed compare.
  const __m128i t = _mm_srai_epi16(_mm_add_epi16(m, _mm_add_epi16(_mm_set1_epi16(1), dneg)), 1);
  const __m128i tx = _mm_xor_si128(t, dneg);

  const __m128i inside = _mm_and_si128(_mm_cmpgt_epi16(a, lo), _mm_cmpgt_epi16(hi, a));
  const __m128i takeC = _mm_cmpgt_epi16(tx, _mm_xor_si128(a, dneg));
  const __m128i pred = Isa::Blend(inside, Isa::Blend(takeC, c, b), a);
  return _mm_add_epi8(raw, pred);
}

// Average works on bytes as read, eight to a register: raw + floor((left +
// up) / 2) per byte. The rounding-up average is handed up - 1, which is exact
// for up >= 1; for up = 0 that byte is 255 and the average comes out 128 too
// high, which the raw byte, corrected beforehand, takes back (adding 128
// modulo 256 flips the top bit; an xor, so that the compiler does not move
// the correction after the average). Only the average and one add wait for
// the pixel to the left.
struct AverageInput {
  __m128i upLess1, raw;
};

inline AverageInput AverageBytes(__m128i up, __m128i raw) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i fix = _mm_and_si128(_mm_cmpeq_epi8(up, zero), _mm_set1_epi8((char)0x80));
  return {_mm_sub_epi8(up, _mm_set1_epi8(1)), _mm_xor_si128(raw, fix)};
}

inline __m128i AverageStep(__m128i a, AverageInput in) {
  return _mm_add_epi8(in.raw, _mm_avg_epu8(a, in.upLess1));
}

// Returns how far it got: whole pixels only. Starts at pixel x, with the
// pixel to its left in a and the one above that in c.
template <class Isa, uint32_t S>
uint32_t PaethVector(uint8_t* line,
                     const uint8_t* prev,
                     uint32_t n,
                     uint32_t x = 0,
                     __m128i a = _mm_setzero_si128(),
                     __m128i c = _mm_setzero_si128()) {
  if (n >= x + S + 8) {
    __m128i raw = LoadWide(line + x);
    for (; x + S + 8 <= n; x += S) {
      const __m128i b = LoadWide(prev + x);
      const __m128i next = LoadWide(line + x + S);
      a = PaethStep<Isa>(a, b, c, raw);
      StoreOver<S>(line + x, Narrow(a));
      c = b;
      raw = next;
    }
    const __m128i b = LoadWide(prev + x);
    a = PaethStep<Isa>(a, b, c, raw);
    StorePixel<S>(line + x, Narrow(a));
    c = b;
    x += S;
  }
  for (; x + S <= n; x += S) {
    const __m128i b = LoadPixelWide<S>(prev + x);
    a = PaethStep<Isa>(a, b, c, LoadPixelWide<S>(line + x));
    StorePixel<S>(line + x, Narrow(a));
    c = b;
  }
  return x;
}

// Starts at pixel x, with the pixel to its left in a (bytes as stored).
template <uint32_t S>
uint32_t AverageVector(uint8_t* line,
                       const uint8_t* prev,
                       uint32_t n,
                       uint32_t x = 0,
                       __m128i a = _mm_setzero_si128()) {
  if (n >= x + S + 8) {
    __m128i raw = LoadBytes(line + x);
    for (; x + S + 8 <= n; x += S) {
      const __m128i next = LoadBytes(line + x + S);
      a = AverageStep(a, AverageBytes(LoadBytes(prev + x), raw));
      StoreOver<S>(line + x, a);
      raw = next;
    }
    a = AverageStep(a, AverageBytes(LoadBytes(prev + x), raw));
    StorePixel<S>(line + x, a);
    x += S;
  }
  for (; x + S <= n; x += S) {
    a = AverageStep(a, AverageBytes(LoadPixelBytes<S>(prev + x), LoadPixelBytes<S>(line + x)));
    StorePixel<S>(line + x, a);
  }
  return x;
}

// Sub needs no widening: bytes add modulo 256 in 8-bit lanes. Starts at
// pixel x, with the pixel to its left in a.
template <uint32_t S>
uint32_t SubVector(uint8_t* line, uint32_t n, uint32_t x = 0, __m128i a = _mm_setzero_si128()) {
  if (n >= x + S + 8) {
    __m128i raw = LoadBytes(line + x);
    for (; x + S + 8 <= n; x += S) {
      const __m128i next = LoadBytes(line + x + S);
      a = _mm_add_epi8(raw, a);
      StoreOver<S>(line + x, a);
      raw = next;
    }
    a = _mm_add_epi8(raw, a);
    StorePixel<S>(line + x, a);
    x += S;
  }
  for (; x + S <= n; x += S) {
    a = _mm_add_epi8(LoadPixelBytes<S>(line + x), a);
    StorePixel<S>(line + x, a);
  }
  return x;
}

// Up from byte x on, 16 bytes at a time, then byte by byte.
inline void UpLanes(uint8_t* __restrict line,
                    const uint8_t* __restrict prev,
                    uint32_t n,
                    uint32_t x = 0) {
  for (; x + 16 <= n; x += 16) {
    const __m128i v = _mm_loadu_si128((const __m128i*)(line + x));
    const __m128i u = _mm_loadu_si128((const __m128i*)(prev + x));
    _mm_storeu_si128((__m128i*)(line + x), _mm_add_epi8(v, u));
  }
  for (; x < n; ++x)
    line[x] = (uint8_t)(line[x] + prev[x]);
}

// The filters that look left, each as its vector form over whole pixels,
// its fixed-stride form and its byte-by-byte rule (Sub reads no previous
// line).
struct SubRule {
  template <uint32_t S>
  static uint32_t Vector(uint8_t* line, const uint8_t*, uint32_t n) {
    return SubVector<S>(line, n);
  }
  template <uint32_t S>
  static void Fixed(uint8_t* line, const uint8_t*, uint32_t n) {
    SubFixed<S>(line, n);
  }
  static uint8_t Byte(const uint8_t* line, const uint8_t*, uint32_t x, uint32_t s) {
    return (uint8_t)(line[x] + line[x - s]);
  }
};

struct AverageRule {
  template <uint32_t S>
  static uint32_t Vector(uint8_t* line, const uint8_t* prev, uint32_t n) {
    return AverageVector<S>(line, prev, n);
  }
  template <uint32_t S>
  static void Fixed(uint8_t* line, const uint8_t* prev, uint32_t n) {
    AverageFixed<S>(line, prev, n);
  }
  static uint8_t Byte(const uint8_t* line, const uint8_t* prev, uint32_t x, uint32_t s) {
    return (uint8_t)(line[x] + (((uint32_t)line[x - s] + prev[x]) >> 1));
  }
};

template <class Isa>
struct PaethRule {
  template <uint32_t S>
  static uint32_t Vector(uint8_t* line, const uint8_t* prev, uint32_t n) {
    return Isa::template PaethLine<S>(line, prev, n);
  }
  template <uint32_t S>
  static void Fixed(uint8_t* line, const uint8_t* prev, uint32_t n) {
    PaethFixed<S>(line, prev, n);
  }
  static uint8_t Byte(const uint8_t* line, const uint8_t* prev, uint32_t x, uint32_t s) {
    return (uint8_t)(line[x] + PaethFast(line[x - s], prev[x], prev[x - s]));
  }
};

// The form of a filter for one pixel size of 3 to 8 bytes: the vector form,
// then the byte-by-byte rule for the bytes past the last whole pixel (none
// for a line of whole pixels); a line shorter than a pixel takes the
// fixed-stride form.
template <uint32_t S, typename Rule>
void StrideForm(uint8_t* line, const uint8_t* prev, uint32_t n) {
  if (n < S)
    return Rule::template Fixed<S>(line, prev, n);
  for (uint32_t x = Rule::template Vector<S>(line, prev, n); x < n; ++x)
    line[x] = Rule::Byte(line, prev, x, S);
}

template <uint32_t S>
void SubStride(uint8_t* line, uint32_t n) {
  StrideForm<S, SubRule>(line, nullptr, n);
}

// A line walked in blocks of 16 pixels: one line alone (WalkLine), or two
// lines of one pass together (PairForm), the upper against its previous
// line, the lower against the upper, one block behind it. Each line keeps
// its own chain from pixel to pixel; walking both in one loop lets the
// processor run the two chains side by side. The lower block only reads
// upper bytes the upper walk has finished: its previous line's pixels (b)
// and their left neighbours (c) up to the block's end.
template <uint32_t S>
struct LineWalk {
  uint8_t* line;
  const uint8_t* prev;
  __m128i a;    // the pixel to the left, unfiltered
  __m128i c;    // the pixel above a
  __m128i raw;  // the next pixel's bytes as read
};

// Per filter: the scratch space a walk needs beside the LineWalk
// (Scratch<S>, empty for most), what it does at its start, before a block
// starts at x, for the pixel at x + j of that block (reading the bytes of the
// pixel after it into raw before its store over), and for the rest of the
// line from x once no further block fits (Rest, which finishes the line, its
// last bytes by the byte rule). The LineWalk holds no array and Rest takes
// it by value, so that its pixels stay in registers through the blocks.
struct SubWalk {
  using Rule = SubRule;
  template <uint32_t S>
  struct Scratch {};
  template <uint32_t S>
  static void Start(LineWalk<S>& w, Scratch<S>&) {
    w.raw = LoadBytes(w.line);
  }
  template <uint32_t S>
  static void Begin(LineWalk<S>&, Scratch<S>&, uint32_t) {}
  template <uint32_t S>
  static inline void Step(LineWalk<S>& w, Scratch<S>&, uint32_t x, uint32_t j) {
    x += j;
    const __m128i next = LoadBytes(w.line + x + S);
    w.a = _mm_add_epi8(w.raw, w.a);
    StoreOver<S>(w.line + x, w.a);
    w.raw = next;
  }
  template <uint32_t S>
  static void Rest(LineWalk<S> w, uint32_t x, uint32_t n) {
    w.a = _mm_add_epi8(w.raw, w.a);
    StorePixel<S>(w.line + x, w.a);
    for (x = SubVector<S>(w.line, n, x + S, w.a); x < n; ++x)
      w.line[x] = SubRule::Byte(w.line, nullptr, x, S);
  }
};

struct AverageWalk {
  using Rule = AverageRule;
  template <uint32_t S>
  struct Scratch {};
  template <uint32_t S>
  static void Start(LineWalk<S>& w, Scratch<S>&) {
    w.raw = LoadBytes(w.line);
  }
  template <uint32_t S>
  static void Begin(LineWalk<S>&, Scratch<S>&, uint32_t) {}
  template <uint32_t S>
  static inline void Step(LineWalk<S>& w, Scratch<S>&, uint32_t x, uint32_t j) {
    x += j;
    const __m128i next = LoadBytes(w.line + x + S);
    w.a = AverageStep(w.a, AverageBytes(LoadBytes(w.prev + x), w.raw));
    StoreOver<S>(w.line + x, w.a);
    w.raw = next;
  }
  template <uint32_t S>
  static void Rest(LineWalk<S> w, uint32_t x, uint32_t n) {
    w.a = AverageStep(w.a, AverageBytes(LoadBytes(w.prev + x), w.raw));
    StorePixel<S>(w.line + x, w.a);
    for (x = AverageVector<S>(w.line, w.prev, n, x + S, w.a); x < n; ++x)
      w.line[x] = AverageRule::Byte(w.line, w.prev, x, S);
  }
};

// Paeth pixel by pixel, as PaethVector goes; its Rest serves the sets whose
// own Paeth walk differs only in the blocks' steps.
template <class Isa>
struct PaethLaneWalk {
  using Rule = PaethRule<Isa>;
  template <uint32_t S>
  struct Scratch {};
  template <uint32_t S>
  static void Start(LineWalk<S>& w, Scratch<S>&) {
    w.raw = LoadWide(w.line);
  }
  template <uint32_t S>
  static void Begin(LineWalk<S>&, Scratch<S>&, uint32_t) {}
  template <uint32_t S>
  static inline void Step(LineWalk<S>& w, Scratch<S>&, uint32_t x, uint32_t j) {
    const __m128i b = LoadWide(w.prev + x + j);
    const __m128i next = LoadWide(w.line + x + j + S);
    w.a = PaethStep<Isa>(w.a, b, w.c, w.raw);
    StoreOver<S>(w.line + x + j, Narrow(w.a));
    w.c = b;
    w.raw = next;
  }
  template <uint32_t S>
  static void Rest(LineWalk<S> w, uint32_t x, uint32_t n) {
    const __m128i c = LoadPixelWide<S>(w.prev + x - S);
    const __m128i b = LoadWide(w.prev + x);
    w.a = PaethStep<Isa>(w.a, b, c, w.raw);
    StorePixel<S>(w.line + x, Narrow(w.a));
    for (x = PaethVector<Isa, S>(w.line, w.prev, n, x + S, w.a, b); x < n; ++x)
      w.line[x] = Rule::Byte(w.line, w.prev, x, S);
  }
};

template <typename Walk, uint32_t S>
void WalkBlock(LineWalk<S>& w, typename Walk::template Scratch<S>& t, uint32_t x) {
  Walk::template Begin<S>(w, t, x);
  for (uint32_t j = 0; j < 16 * S; j += S)
    Walk::template Step<S>(w, t, x, j);
}

template <typename Walk, uint32_t S>
void StartWalk(LineWalk<S>& w,
               typename Walk::template Scratch<S>& t,
               uint8_t* line,
               const uint8_t* prev) {
  w.line = line;
  w.prev = prev;
  w.a = w.c = _mm_setzero_si128();
  Walk::template Start<S>(w, t);
}

// One line in blocks while a block and its loads' reach (8 bytes past it)
// fit, then the rest; at least one block must fit.
template <typename Walk, uint32_t S>
void WalkLine(uint8_t* line, const uint8_t* prev, uint32_t n) {
  constexpr uint32_t kBlock = 16 * S;
  LineWalk<S> w;
  typename Walk::template Scratch<S> t;
  StartWalk<Walk, S>(w, t, line, prev);
  uint32_t x = 0;
  for (; x + kBlock + 8 <= n; x += kBlock)
    WalkBlock<Walk, S>(w, t, x);
  Walk::template Rest<S>(w, x, n);
}

// The two-line form for the filters of Upper and Lower (upper line first, its
// previous line given), pixels of S bytes. Lines too short for two blocks
// and the loads' reach go one after the other.
template <uint32_t S, typename Upper, typename Lower>
void PairForm(uint8_t* upper, uint8_t* lower, const uint8_t* prev, uint32_t n) {
  constexpr uint32_t kBlock = 16 * S;
  if (n < 2 * kBlock + 8) {
    StrideForm<S, typename Upper::Rule>(upper, prev, n);
    StrideForm<S, typename Lower::Rule>(lower, upper, n);
    return;
  }
  LineWalk<S> u, l;
  typename Upper::template Scratch<S> ut;
  typename Lower::template Scratch<S> lt;
  StartWalk<Upper, S>(u, ut, upper, prev);
  StartWalk<Lower, S>(l, lt, lower, upper);
  WalkBlock<Upper, S>(u, ut, 0);
  uint32_t x = kBlock;
  for (; x + kBlock + 8 <= n; x += kBlock) {
    Upper::template Begin<S>(u, ut, x);
    Lower::template Begin<S>(l, lt, x - kBlock);
    for (uint32_t j = 0; j < kBlock; j += S) {
      Upper::template Step<S>(u, ut, x, j);
      Lower::template Step<S>(l, lt, x - kBlock, j);
    }
  }
  // The upper line is finished first: the lower line's last blocks read it.
  Upper::template Rest<S>(u, x, n);
  x -= kBlock;
  for (; x + kBlock + 8 <= n; x += kBlock)
    WalkBlock<Lower, S>(l, lt, x);
  Lower::template Rest<S>(l, x, n);
}

// The entries of a set's tables for stride S: the vector forms (strides 3
// to 8; 1 and 2 take FixedStrideOps), and the two-line forms (for the
// strides of the common pixel formats, 3, 4, 6 and 8 bytes).
template <class Isa, uint32_t S>
constexpr StrideOps LaneStrideOps() {
  return {&SubStride<S>, &StrideForm<S, AverageRule>, &AverageFirstFixed<S>,
          &StrideForm<S, PaethRule<Isa>>, &Isa::Up};
}

template <class Isa, uint32_t S>
constexpr PairOps LanePairOps() {
  using Sub = SubWalk;
  using Average = AverageWalk;
  using Paeth = typename Isa::PaethWalk;
  return {
      {{&PairForm<S, Sub, Sub>, &PairForm<S, Sub, Average>, &PairForm<S, Sub, Paeth>},
       {&PairForm<S, Average, Sub>, &PairForm<S, Average, Average>, &PairForm<S, Average, Paeth>},
       {&PairForm<S, Paeth, Sub>, &PairForm<S, Paeth, Average>, &PairForm<S, Paeth, Paeth>}}};
}

}  // namespace

#endif  // PNGFILTER_DECODE_UNFILTER_LANES_H_
