// The fixed-stride scalar forms of the filters that look left: the left
// neighbours a (and c) travel in registers, one per byte of the pixel,
// instead of being read back from the line just written. They are the
// scalar set's forms, and serve the vector sets for strides 1 and 2 and for
// lines shorter than a pixel. Included by each set's file, so that each
// compiles them for its own instructions: everything here has internal
// linkage.
#ifndef PNGFILTER_DECODE_UNFILTER_FIXED_H_
#define PNGFILTER_DECODE_UNFILTER_FIXED_H_

#include <stdint.h>

#include "decode/row_forms.h"

namespace {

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
// a, b, c. Masks rather than branches: the choice follows the data and would
// mispredict.
inline uint8_t PaethFast(uint32_t a, uint32_t b, uint32_t c) {
  const int p = (int)b - (int)c;
  const int q = (int)a - (int)c;
  const int pa = p < 0 ? -p : p;
  const int pb = q < 0 ? -q : q;
  const int pc = (p + q) < 0 ? -(p + q) : (p + q);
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

// The fixed-stride forms of stride S, with the set's Up form.
template <uint32_t S>
constexpr StrideOps FixedStrideOps(void (*up)(uint8_t*, const uint8_t*, uint32_t)) {
  return {&SubFixed<S>, &AverageFixed<S>, &AverageFirstFixed<S>, &PaethFixed<S>, up};
}

}  // namespace

#endif  // PNGFILTER_DECODE_UNFILTER_FIXED_H_
