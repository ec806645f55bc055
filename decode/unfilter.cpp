// Reverses the five scan-line filters (None, Sub, Up, Average, Paeth) in place,
// one line at a time, against the already unfiltered previous line of the
// same pass. UnfilterRow reaches the previous line through its handle;
// UnfilterLine works on plain memory.
#include <string.h>

#include "decode/row_decode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

enum : uint8_t {
  kFilterNone = 0,
  kFilterSub = 1,
  kFilterUp = 2,
  kFilterAverage = 3,
  kFilterPaeth = 4
};

// line and prev point at the first data byte (after the filter byte).
void UnfilterSub(uint8_t* line, uint32_t n, uint32_t stride) {
  for (uint32_t x = stride; x < n; ++x)
    line[x] = (uint8_t)(line[x] + line[x - stride]);
}

void UnfilterUp(uint8_t* line, const uint8_t* prev, uint32_t n) {
  if (prev == nullptr)
    return;
  for (uint32_t x = 0; x < n; ++x)
    line[x] = (uint8_t)(line[x] + prev[x]);
}

void UnfilterAverage(uint8_t* line, const uint8_t* prev, uint32_t n, uint32_t stride) {
  uint32_t head = stride < n ? stride : n;
  if (prev == nullptr) {
    for (uint32_t x = stride; x < n; ++x)
      line[x] = (uint8_t)(line[x] + (line[x - stride] >> 1));
    return;
  }
  for (uint32_t x = 0; x < head; ++x)
    line[x] = (uint8_t)(line[x] + (prev[x] >> 1));
  for (uint32_t x = head; x < n; ++x) {
    uint32_t sum = (uint32_t)line[x - stride] + prev[x];
    line[x] = (uint8_t)(line[x] + (sum >> 1));
  }
}

// The predictor closest to a + b - c; ties go to a, then b.
inline uint8_t PaethPredictor(int a, int b, int c) {
  int e = a + b - c;
  int pa = e > a ? e - a : a - e;
  int pb = e > b ? e - b : b - e;
  int pc = e > c ? e - c : c - e;
  if (pa <= pb && pa <= pc)
    return (uint8_t)a;
  if (pb <= pc)
    return (uint8_t)b;
  return (uint8_t)c;
}

void UnfilterPaeth(uint8_t* line, const uint8_t* prev, uint32_t n, uint32_t stride) {
  if (prev == nullptr) {
    // b and c are 0: the predictor is a, as for Sub.
    UnfilterSub(line, n, stride);
    return;
  }
  uint32_t head = stride < n ? stride : n;
  for (uint32_t x = 0; x < head; ++x)
    line[x] = (uint8_t)(line[x] + prev[x]);
  for (uint32_t x = head; x < n; ++x) {
    line[x] = (uint8_t)(line[x] + PaethPredictor(line[x - stride], prev[x], prev[x - stride]));
  }
}

}  // namespace

void UnfilterLineScalar(uint8_t* line, const uint8_t* prev, uint32_t n, uint32_t stride) {
  if (line == nullptr)
    return;
  if (stride == 0)
    stride = 1;
  uint8_t* cur = line + 1;
  const uint8_t* up = prev != nullptr ? prev + 1 : nullptr;
  switch (line[0]) {
    case kFilterSub:
      UnfilterSub(cur, n, stride);
      break;
    case kFilterUp:
      UnfilterUp(cur, up, n);
      break;
    case kFilterAverage:
      UnfilterAverage(cur, up, n, stride);
      break;
    case kFilterPaeth:
      UnfilterPaeth(cur, up, n, stride);
      break;
    default:  // None, and unknown types: the line stays as read
      break;
  }
}

namespace {

// The fast forms. The filters that look left (Sub, Average, Paeth) carry a
// dependency from pixel to pixel, so the work is done one whole pixel at a
// time: with the stride known at compile time the bytes of a pixel are
// independent and the compiler keeps them in registers; for 3 to 8 bytes per
// pixel, Average and Paeth use 16-bit SSE2 lanes, one pixel per vector. Up
// has no such dependency and runs 16 bytes at a time.

// The left neighbours a (and c) travel in registers, one per byte of the
// pixel, instead of being read back from the line just written.
template <uint32_t S>
void SubFixed(uint8_t* line, uint32_t n) {
  uint8_t a[S] = {};
  uint32_t x = 0;
  for (; x + S <= n; x += S)
    for (uint32_t k = 0; k < S; ++k)
      a[k] = line[x + k] = (uint8_t)(line[x + k] + a[k]);
  for (uint32_t k = 0; x + k < n; ++k)
    line[x + k] = (uint8_t)(line[x + k] + a[k]);
}

void UpFast(uint8_t* __restrict line, const uint8_t* __restrict prev, uint32_t n) {
  uint32_t x = 0;
#if defined(__SSE2__)
  for (; x + 16 <= n; x += 16) {
    __m128i v = _mm_loadu_si128((const __m128i*)(line + x));
    __m128i u = _mm_loadu_si128((const __m128i*)(prev + x));
    _mm_storeu_si128((__m128i*)(line + x), _mm_add_epi8(v, u));
  }
#endif
  for (; x < n; ++x)
    line[x] = (uint8_t)(line[x] + prev[x]);
}

template <uint32_t S>
void AverageFixed(uint8_t* line, const uint8_t* prev, uint32_t n) {
  uint8_t a[S] = {};
  uint32_t x = 0;
  for (; x + S <= n; x += S)
    for (uint32_t k = 0; k < S; ++k)
      a[k] = line[x + k] = (uint8_t)(line[x + k] + (((uint32_t)a[k] + prev[x + k]) >> 1));
  for (uint32_t k = 0; x + k < n; ++k)
    line[x + k] = (uint8_t)(line[x + k] + (((uint32_t)a[k] + prev[x + k]) >> 1));
}

template <uint32_t S>
void AverageFirstFixed(uint8_t* line, uint32_t n) {
  uint8_t a[S] = {};
  uint32_t x = 0;
  for (; x + S <= n; x += S)
    for (uint32_t k = 0; k < S; ++k)
      a[k] = line[x + k] = (uint8_t)(line[x + k] + (a[k] >> 1));
  for (uint32_t k = 0; x + k < n; ++k)
    line[x + k] = (uint8_t)(line[x + k] + (a[k] >> 1));
}

// Paeth with the predictor chosen without branches: pa = |b - c|,
// pb = |a - c|, pc = |a + b - 2c|; b replaces a only when strictly closer,
// c replaces the choice only when strictly closer, which keeps the tie order
// a, b, c.
inline uint8_t PaethFast(uint32_t a, uint32_t b, uint32_t c) {
  const int p = (int)b - (int)c;
  const int q = (int)a - (int)c;
  const int pa = p < 0 ? -p : p;
  const int pb = q < 0 ? -q : q;
  const int pc = (p + q) < 0 ? -(p + q) : (p + q);
  // Masks rather than branches: the choice follows the data and would
  // mispredict.
  const uint32_t takeB = 0u - (uint32_t)(pb < pa);
  const uint32_t pred = a ^ ((a ^ b) & takeB);
  const int least = pa ^ ((pa ^ pb) & (int)takeB);
  const uint32_t takeC = 0u - (uint32_t)(pc < least);
  return (uint8_t)(pred ^ ((pred ^ c) & takeC));
}

template <uint32_t S>
void PaethFixed(uint8_t* line, const uint8_t* prev, uint32_t n) {
  uint8_t a[S] = {}, c[S] = {};
  uint32_t x = 0;
  for (; x + S <= n; x += S) {
    for (uint32_t k = 0; k < S; ++k) {
      const uint8_t b = prev[x + k];
      a[k] = line[x + k] = (uint8_t)(line[x + k] + PaethFast(a[k], b, c[k]));
      c[k] = b;
    }
  }
  for (uint32_t k = 0; x + k < n; ++k)
    line[x + k] = (uint8_t)(line[x + k] + PaethFast(a[k], prev[x + k], c[k]));
}

#if defined(__SSE2__)
// One pixel of S bytes, zero-extended to 16-bit lanes. LoadWide reads 8
// bytes (the lanes past S are never stored); it is used while 8 bytes remain,
// so that odd-sized pixels do not read through a narrow stack copy.
template <uint32_t S>
inline __m128i LoadPixel(const uint8_t* src) {
  uint64_t v = 0;
  memcpy(&v, src, S);
  return _mm_unpacklo_epi8(_mm_cvtsi64_si128((long long)v), _mm_setzero_si128());
}

inline __m128i LoadWide(const uint8_t* src) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)src), _mm_setzero_si128());
}

template <uint32_t S>
inline void StorePixel(uint8_t* dst, __m128i lanes) {
  const uint64_t v = (uint64_t)_mm_cvtsi128_si64(_mm_packus_epi16(lanes, lanes));
  memcpy(dst, &v, S);
}

inline __m128i Abs16(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

inline __m128i Select16(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// Bytes past the last whole pixel (none for a line of whole pixels) are left
// to the fixed-stride scalar form, which picks up where this one stops.
struct PaethState {
  __m128i a, c;
};

template <uint32_t S, bool kWide>
inline void PaethPixel(uint8_t* line, const uint8_t* prev, uint32_t x, PaethState& st) {
  const __m128i b = kWide ? LoadWide(prev + x) : LoadPixel<S>(prev + x);
  const __m128i raw = kWide ? LoadWide(line + x) : LoadPixel<S>(line + x);
  const __m128i p = _mm_sub_epi16(b, st.c);
  const __m128i q = _mm_sub_epi16(st.a, st.c);
  const __m128i pa = Abs16(p);
  const __m128i pb = Abs16(q);
  const __m128i pc = Abs16(_mm_add_epi16(p, q));
  const __m128i best = Select16(_mm_cmplt_epi16(pb, pa), b, st.a);
  const __m128i pred = Select16(_mm_cmplt_epi16(pc, _mm_min_epi16(pa, pb)), st.c, best);
  st.a = _mm_and_si128(_mm_add_epi16(raw, pred), _mm_set1_epi16(0xFF));
  StorePixel<S>(line + x, st.a);
  st.c = b;
}

// Returns how far it got: whole pixels only.
template <uint32_t S>
uint32_t PaethVector(uint8_t* line, const uint8_t* prev, uint32_t n) {
  PaethState st = {_mm_setzero_si128(), _mm_setzero_si128()};
  uint32_t x = 0;
  for (; x + 8 <= n; x += S)
    PaethPixel<S, true>(line, prev, x, st);
  for (; x + S <= n; x += S)
    PaethPixel<S, false>(line, prev, x, st);
  return x;
}

template <uint32_t S, bool kWide>
inline void AveragePixel(uint8_t* line, const uint8_t* prev, uint32_t x, __m128i& a) {
  const __m128i b = kWide ? LoadWide(prev + x) : LoadPixel<S>(prev + x);
  const __m128i raw = kWide ? LoadWide(line + x) : LoadPixel<S>(line + x);
  const __m128i avg = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
  a = _mm_and_si128(_mm_add_epi16(raw, avg), _mm_set1_epi16(0xFF));
  StorePixel<S>(line + x, a);
}

template <uint32_t S>
uint32_t AverageVector(uint8_t* line, const uint8_t* prev, uint32_t n) {
  __m128i a = _mm_setzero_si128();
  uint32_t x = 0;
  for (; x + 8 <= n; x += S)
    AveragePixel<S, true>(line, prev, x, a);
  for (; x + S <= n; x += S)
    AveragePixel<S, false>(line, prev, x, a);
  return x;
}

// Sub needs no widening: bytes add modulo 256 in 8-bit lanes.
template <uint32_t S, bool kWide>
inline void SubPixel(uint8_t* line, uint32_t x, __m128i& a) {
  __m128i raw;
  if (kWide) {
    raw = _mm_loadl_epi64((const __m128i*)(line + x));
  } else {
    uint64_t v = 0;
    memcpy(&v, line + x, S);
    raw = _mm_cvtsi64_si128((long long)v);
  }
  a = _mm_add_epi8(raw, a);
  const uint64_t out = (uint64_t)_mm_cvtsi128_si64(a);
  memcpy(line + x, &out, S);
}

template <uint32_t S>
uint32_t SubVector(uint8_t* line, uint32_t n) {
  __m128i a = _mm_setzero_si128();
  uint32_t x = 0;
  for (; x + 8 <= n; x += S)
    SubPixel<S, true>(line, x, a);
  for (; x + S <= n; x += S)
    SubPixel<S, false>(line, x, a);
  return x;
}
#endif

template <uint32_t S>
void PaethStride(uint8_t* line, const uint8_t* prev, uint32_t n) {
#if defined(__SSE2__)
  if (S >= 3) {
    const uint32_t done = PaethVector<S>(line, prev, n);
    if (done >= S) {
      for (uint32_t x = done; x < n; ++x)
        line[x] = (uint8_t)(line[x] + PaethFast(line[x - S], prev[x], prev[x - S]));
      return;
    }
  }
#endif
  PaethFixed<S>(line, prev, n);
}

template <uint32_t S>
void SubStride(uint8_t* line, uint32_t n) {
#if defined(__SSE2__)
  if (S >= 3) {
    const uint32_t done = SubVector<S>(line, n);
    if (done >= S) {
      for (uint32_t x = done; x < n; ++x)
        line[x] = (uint8_t)(line[x] + line[x - S]);
      return;
    }
  }
#endif
  SubFixed<S>(line, n);
}

template <uint32_t S>
void AverageStride(uint8_t* line, const uint8_t* prev, uint32_t n) {
#if defined(__SSE2__)
  if (S >= 3) {
    const uint32_t done = AverageVector<S>(line, prev, n);
    if (done >= S) {
      for (uint32_t x = done; x < n; ++x)
        line[x] = (uint8_t)(line[x] + (((uint32_t)line[x - S] + prev[x]) >> 1));
      return;
    }
  }
#endif
  AverageFixed<S>(line, prev, n);
}

// One entry per stride 1..8: everything that depends on the stride.
struct StrideOps {
  void (*sub)(uint8_t*, uint32_t);
  void (*average)(uint8_t*, const uint8_t*, uint32_t);
  void (*averageFirst)(uint8_t*, uint32_t);
  void (*paeth)(uint8_t*, const uint8_t*, uint32_t);
};

#define STRIDE_OPS(S) \
  { &SubStride<S>, &AverageStride<S>, &AverageFirstFixed<S>, &PaethStride<S> }
const StrideOps kStrideOps[9] = {
    STRIDE_OPS(1), STRIDE_OPS(1), STRIDE_OPS(2), STRIDE_OPS(3), STRIDE_OPS(4),
    STRIDE_OPS(5), STRIDE_OPS(6), STRIDE_OPS(7), STRIDE_OPS(8),
};
#undef STRIDE_OPS

}  // namespace

void UnfilterLine(uint8_t* line, const uint8_t* prev, uint32_t n, uint32_t stride) {
  if (line == nullptr)
    return;
  if (stride == 0 || stride > 8) {
    UnfilterLineScalar(line, prev, n, stride);
    return;
  }
  const StrideOps& ops = kStrideOps[stride];
  uint8_t* cur = line + 1;
  const uint8_t* up = prev != nullptr ? prev + 1 : nullptr;
  switch (line[0]) {
    case kFilterSub:
      ops.sub(cur, n);
      break;
    case kFilterUp:
      if (up != nullptr && up != cur)
        UpFast(cur, up, n);
      else if (up != nullptr)
        UnfilterUp(cur, up, n);
      break;
    case kFilterAverage:
      if (up != nullptr)
        ops.average(cur, up, n);
      else
        ops.averageFirst(cur, n);
      break;
    case kFilterPaeth:
      if (up != nullptr)
        ops.paeth(cur, up, n);
      else
        ops.sub(cur, n);  // b and c are 0: the predictor is a
      break;
    default:
      break;
  }
}

void UnfilterRow(PngProc* p, uint8_t* line, uint32_t pass, MemHandle previous) {
  if (line == nullptr || pass >= kPassCount)
    return;
  uint8_t type = line[0];
  uint32_t n = p->passRowBytes[pass];
  if (type == kFilterNone || type > kFilterPaeth)
    return;
  if (type == kFilterSub) {
    UnfilterLine(line, nullptr, n, p->filterStride);
    return;
  }
  bool firstLine = p->save.passRow[pass] == 0;
  if (firstLine) {
    UnfilterLine(line, nullptr, n, p->filterStride);
    return;
  }
  if (previous == 0) {
    // Only a refused allocation leaves no previous line. Up and Average then
    // count it as zeros; Paeth leaves the line as read.
    if (type != kFilterPaeth)
      UnfilterLine(line, nullptr, n, p->filterStride);
    return;
  }
  const uint8_t* prev = (const uint8_t*)SYSNativeLock(previous);
  UnfilterLine(line, prev, n, p->filterStride);
  SYSNativeUnlock(previous);
}
