// Pixel conversion of decoded rows: palette indices past the palette are
// clamped, alpha goes to a separate plane, 16-bit samples keep their high
// byte, 2-bit pixels widen to 4 bits; then the row goes to the host. Each
// conversion runs the instance's form (row_forms.h); the scalar forms, the
// reference the others are checked against, are here.
//
// Every conversion runs in place. The compacting ones (alpha, 16-bit) move
// forward and the widening one backward, so that a store never lands on a
// byte still to be read.
#include <string.h>

#include "decode/row_decode.h"
#include "decode/widen_2to4.h"
#include "record/so_call.h"

namespace {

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

}  // namespace

constinit const WideTable kWideTable = MakeWideTable();

namespace scalar {

void SplitGreyAlpha8(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t i) {
  for (; i < w; ++i) {
    alpha[i] = px[2 * (size_t)i + 1];
    px[i] = px[2 * (size_t)i];
  }
}

void SplitGreyAlpha16(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t i) {
  for (; i < w; ++i) {
    alpha[i] = px[4 * (size_t)i + 2];
    px[i] = px[4 * (size_t)i];
  }
}

void SplitRgba8(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t i) {
  for (; i < w; ++i) {
    const uint8_t* src = px + 4 * (size_t)i;
    uint8_t* dst = px + 3 * (size_t)i;
    alpha[i] = src[3];
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
  }
}

void SplitRgba16(uint8_t* px, uint8_t* alpha, uint32_t w, uint32_t i) {
  for (; i < w; ++i) {
    const uint8_t* src = px + 8 * (size_t)i;
    uint8_t* dst = px + 3 * (size_t)i;
    alpha[i] = src[6];
    dst[0] = src[0];
    dst[1] = src[2];
    dst[2] = src[4];
  }
}

void ReduceTo8Bits(uint8_t* px, uint32_t n, uint32_t k) {
  for (; k < n; ++k)
    px[k] = px[2 * (size_t)k];
}

void Widen2To4Bits(uint8_t* px, uint32_t m, bool grey) {
  const uint8_t(*pair)[2] = kWideTable.pair[grey ? 1 : 0];
  for (uint32_t j = m; j-- > 0;)
    memcpy(px + 2 * (size_t)j, pair[px[j]], 2);
}

void ClampIndices(uint8_t* row, uint32_t i, uint32_t byteCount, uint32_t depth, uint8_t top) {
  for (; i < byteCount; ++i)
    row[i] = ClampByte(row[i], depth, top);
}

}  // namespace scalar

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
  p->rowForms->clampIndices(row, 1, byteCount, depth, (uint8_t)top);
}

uint32_t PutImageRow(PngProc* p, uint8_t* row) {
  uint8_t* px = row + 1;
  bool hasAlpha = (p->image.colorType & kColourTypeAlphaBit) != 0;
  if (hasAlpha && p->image.colorType != kColourTypeGreyAlpha &&
      p->image.colorType != kColourTypeRgba)
    return 0;

  const RowForms* const forms = p->rowForms;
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
    if (p->image.bitDepth == 16)
      (rgb ? forms->splitRgba16 : forms->splitGreyAlpha16)(px, alpha, w, 0);
    else
      (rgb ? forms->splitRgba8 : forms->splitGreyAlpha8)(px, alpha, w, 0);
  } else if (p->image.bitDepth == 16) {
    forms->reduceTo8Bits(px, rgb ? 3 * w : w, 0);
  } else if (p->image.bitDepth == 2) {
    forms->widen2To4Bits(px, (w + 3) / 4, (p->image.colorType & kColourTypePaletteBit) == 0);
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
