// The row work that has a form per instruction set: unfiltering, Adam7
// placement and pixel conversion. Each set's forms are one constant table
// (scalar, SSE2, AVX2); VwAllocProc points the instance at the fastest table
// the processor runs (PngProc::rowForms) and every row goes through it. The
// scalar forms are the reference the others are checked against; they are
// built in every build, the SSE2 and AVX2 forms where PNGFILTER_X86_FORMS
// is set (x86-64, unless the build asks for the scalar forms alone).
#ifndef PNGFILTER_DECODE_ROW_FORMS_H_
#define PNGFILTER_DECODE_ROW_FORMS_H_

#include <stddef.h>
#include <stdint.h>

#ifndef PNGFILTER_X86_FORMS
#define PNGFILTER_X86_FORMS 0
#endif

// The forms of the filters that depend on the pixel size, for strides 1..8
// (line and prev point at the first data byte; n bytes).
struct StrideOps {
  void (*sub)(uint8_t* line, uint32_t n);
  void (*average)(uint8_t* line, const uint8_t* prev, uint32_t n);
  void (*averageFirst)(uint8_t* line, uint32_t n);  // a first line: prev counts as zeros
  void (*paeth)(uint8_t* line, const uint8_t* prev, uint32_t n);
  void (*up)(uint8_t* line, const uint8_t* prev, uint32_t n);  // line and prev apart
};

// The two-line forms of one stride: [upper filter][lower filter], each Sub,
// Average or Paeth (upper against prev, lower against upper); null where the
// stride has none.
struct PairOps {
  void (*pair[3][3])(uint8_t* upper, uint8_t* lower, const uint8_t* prev, uint32_t n);
};

// Places pixels of a pass at every other column (first: 0 or 1) of an even
// image row, in whole groups where all their columns lie in the row of
// `width` pixels: the pass's n pixels at in, the row's first pixel at out.
// Returns the pixels placed; the caller places the rest one by one.
typedef uint32_t (
    *EveryOtherForm)(uint8_t* out, const uint8_t* in, uint32_t n, uint32_t width, uint32_t first);

struct RowForms {
  const char* name;         // "avx2", "sse2", "scalar"
  const RowForms* plainer;  // the set below this one; null below the scalar forms

  // Unfiltering, by stride (entry 0 serves stride 1 too).
  const StrideOps* strides;  // [9]
  const PairOps* pairs;      // [9]

  // Adam7 placement: pixels of 1, 2 and 4 bytes, and of 3 bytes; null where
  // the set places them one by one.
  EveryOtherForm everyOther[3];
  EveryOtherForm everyOtherRgb;

  // Pixel conversion, in place, each over a whole row. The splits and the
  // reduction start at pixel (or sample) `from`, the ones before being done.
  // Grey and alpha: out[i] = in[2i] (16 bits: in[4i]), alpha[i] = in[2i + 1]
  // (in[4i + 2]). RGB and alpha: out[3i + c] = in[4i + c] (16 bits:
  // in[8i + 2c]), alpha[i] = in[4i + 3] (in[8i + 6]).
  void (*splitGreyAlpha8)(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t from);
  void (*splitGreyAlpha16)(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t from);
  void (*splitRgba8)(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t from);
  void (*splitRgba16)(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t from);
  // n 16-bit samples keep their high bytes: out[k] = in[2k].
  void (*reduceTo8Bits)(uint8_t* px, uint32_t n, uint32_t from);
  // m bytes of 2-bit pixels become 2m bytes of 4-bit pixels (grey fields v
  // become 5 * v), from the last byte back.
  void (*widen2To4Bits)(uint8_t* px, uint32_t m, bool grey);
  // Palette indices, fields of `depth` bits (8, 4 or 2) in row[from ..
  // byteCount), above top become top (top below 2^depth).
  void (
      *clampIndices)(uint8_t* row, uint32_t from, uint32_t byteCount, uint32_t depth, uint8_t top);

  // Clears the upper halves of the vector registers, so that the SSE2 code
  // that follows pays no transition for a state the host's code left dirty;
  // null where the set leaves nothing to clear.
  void (*clearUpperState)(void);
};

extern const RowForms kScalarRowForms;
#if PNGFILTER_X86_FORMS
extern const RowForms kSse2RowForms;
extern const RowForms kAvx2RowForms;
#endif

// The fastest set this processor and system run (cpu_features.cpp).
const RowForms* ChooseRowForms(void);

// The set `steps` below forms, or null past the scalar forms. It reads the
// tables alone, so that a program holding an instance (a test, a benchmark)
// can step it down without naming the tables.
static inline const RowForms* PlainerRowForms(const RowForms* forms, uint32_t steps) {
  for (; forms != nullptr && steps > 0; --steps)
    forms = forms->plainer;
  return forms;
}

// The forms each set's table is made of, by set. The tables of the faster
// sets name the plainer set's forms where they have none of their own.
namespace scalar {
extern const StrideOps kStrideOps[9];
extern const PairOps kPairOps[9];
void SplitGreyAlpha8(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t from);
void SplitGreyAlpha16(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t from);
void SplitRgba8(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t from);
void SplitRgba16(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t from);
void ReduceTo8Bits(uint8_t* px, uint32_t n, uint32_t from);
void Widen2To4Bits(uint8_t* px, uint32_t m, bool grey);
void ClampIndices(uint8_t* row, uint32_t from, uint32_t byteCount, uint32_t depth, uint8_t top);
}  // namespace scalar

#if PNGFILTER_X86_FORMS
namespace sse2 {
extern const StrideOps kStrideOps[9];
extern const PairOps kPairOps[9];
uint32_t EveryOther8(uint8_t* out, const uint8_t* in, uint32_t n, uint32_t width, uint32_t first);
uint32_t EveryOther16(uint8_t* out, const uint8_t* in, uint32_t n, uint32_t width, uint32_t first);
uint32_t EveryOther32(uint8_t* out, const uint8_t* in, uint32_t n, uint32_t width, uint32_t first);
void SplitGreyAlpha8(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t from);
void SplitGreyAlpha16(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t from);
void SplitRgba8(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t from);
void SplitRgba16(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t from);
void ReduceTo8Bits(uint8_t* px, uint32_t n, uint32_t from);
void Widen2To4Bits(uint8_t* px, uint32_t m, bool grey);
void ClampIndices(uint8_t* row, uint32_t from, uint32_t byteCount, uint32_t depth, uint8_t top);
}  // namespace sse2

namespace avx2 {
extern const StrideOps kStrideOps[9];
extern const PairOps kPairOps[9];
uint32_t EveryOtherRgb(uint8_t* out, const uint8_t* in, uint32_t n, uint32_t width, uint32_t first);
void SplitRgba8(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t from);
void SplitRgba16(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t from);
void Widen2To4Bits(uint8_t* px, uint32_t m, bool grey);
void ClampIndices(uint8_t* row, uint32_t from, uint32_t byteCount, uint32_t depth, uint8_t top);
void ClearUpperState(void);
}  // namespace avx2
#endif

#endif  // PNGFILTER_DECODE_ROW_FORMS_H_
