// Pixel conversion of decoded rows: palette indices past the palette are
// clamped, alpha goes to a separate plane, 16-bit samples keep their high
// byte, 2-bit pixels widen to 4 bits; then the row goes to the host.
#include "decode/row_decode.h"
#include "filter/so_call.h"

namespace {

// Alpha separation in place; alpha receives one byte per pixel.
void SeparateAlpha(const PngProc* p, uint8_t* px, uint8_t* alpha) {
  uint32_t w = p->width;
  bool rgb = (p->colorType & 2) != 0;
  if (p->bitDepth == 16) {
    uint32_t keep = rgb ? 6 : 2;
    uint32_t in = rgb ? 8 : 4;
    for (uint32_t i = 0; i < w; ++i) {
      const uint8_t* src = px + (size_t)i * in;
      uint8_t* dst = px + (size_t)i * keep;
      alpha[i] = src[keep];
      for (uint32_t k = 0; k < keep; ++k)
        dst[k] = src[k];
    }
    return;
  }
  uint32_t keep = rgb ? 3 : 1;
  uint32_t in = keep + 1;
  for (uint32_t i = 0; i < w; ++i) {
    const uint8_t* src = px + (size_t)i * in;
    uint8_t* dst = px + (size_t)i * keep;
    alpha[i] = src[keep];
    for (uint32_t k = 0; k < keep; ++k)
      dst[k] = src[k];
  }
}

// Each 16-bit sample keeps its most significant byte.
void ReduceTo8Bits(const PngProc* p, uint8_t* px) {
  uint32_t n = (p->colorType & 2) ? 3 * p->width : p->width;
  for (uint32_t k = 1; k < n; ++k)
    px[k] = px[2 * (size_t)k];
}

// 2-bit fields become 4-bit pixels, from the last byte back so that no source
// byte is overwritten before it is read. Grey fields v become 5 * v.
void Widen2To4Bits(const PngProc* p, uint8_t* px) {
  uint32_t m = (p->width + 3) / 4;
  bool grey = (p->colorType & 1) == 0;
  for (uint32_t j = m; j-- > 0;) {
    uint8_t b = px[j];
    uint8_t f[4] = {(uint8_t)(b >> 6), (uint8_t)((b >> 4) & 3), (uint8_t)((b >> 2) & 3),
                    (uint8_t)(b & 3)};
    if (grey) {
      for (uint8_t& v : f)
        v = (uint8_t)(v * 5);
    }
    px[2 * (size_t)j] = (uint8_t)((f[0] << 4) | f[1]);
    px[2 * (size_t)j + 1] = (uint8_t)((f[2] << 4) | f[3]);
  }
}

}  // namespace

void ClampPaletteIndices(PngProc* p, uint8_t* row, uint32_t byteCount) {
  if (p->clampIndices == 0 || row == nullptr)
    return;
  uint32_t top = p->paletteCount != 0 ? p->paletteCount - 1 : 0;
  uint32_t depth = p->bitDepth;
  if (depth != 8 && depth != 4 && depth != 2)
    return;
  uint32_t fields = 8 / depth;
  uint32_t mask = (1u << depth) - 1;
  for (uint32_t i = 1; i < byteCount; ++i) {
    uint32_t b = row[i];
    if (depth == 8) {
      if (b > top)
        row[i] = (uint8_t)top;
      continue;
    }
    uint32_t out = 0;
    for (uint32_t f = 0; f < fields; ++f) {
      uint32_t shift = 8 - depth * (f + 1);
      uint32_t v = (b >> shift) & mask;
      if (v > top)
        v = top & mask;
      out |= v << shift;
    }
    row[i] = (uint8_t)out;
  }
}

uint32_t PutImageRow(PngProc* p, uint8_t* row) {
  uint8_t* px = row + 1;
  bool hasAlpha = (p->colorType & 4) != 0;
  if (hasAlpha && p->colorType != 4 && p->colorType != 6)
    return 0;

  MemHandle alphaHandle = 0;
  uint8_t* alpha = nullptr;
  if (hasAlpha) {
    alphaHandle = SYSNativeAlloc(p->width);
    if (alphaHandle == 0)
      return kVwNoMemory;
    alpha = (uint8_t*)SYSNativeLock(alphaHandle);
    SeparateAlpha(p, px, alpha);
  }
  if (p->bitDepth == 16)
    ReduceTo8Bits(p, px);
  if (p->bitDepth == 2)
    Widen2To4Bits(p, px);

  if (!hasAlpha) {
    SoPutRow(p, px);
    return 0;
  }
  SoPutRowAlpha(p, px, alpha, p->colorType == 4 ? 32 : 1);
  SYSNativeUnlock(alphaHandle);
  SYSNativeFree(alphaHandle);
  return 0;
}
