// Adam7: each image row is assembled from the rows of the passes that cover
// it, every pass row fetched by absolute offset and unfiltered against the
// previous row of its own pass. Passes are numbered from 0, as the pattern
// beside kAdam7 (decode/row_decode.h) shows them.
#include <string.h>

#include "decode/row_decode.h"
#include "png/png_stream.h"

namespace {

// True when the pass has a row on image row r (row steps are powers of 2).
bool PassCoversRow(uint32_t pass, uint32_t r) {
  return (r & (kAdam7[pass].rowStep - 1u)) == kAdam7[pass].rowStart;
}

// Pixels of one row of the pass, but never more than its row bytes hold.
uint32_t PassPixels(const PngProc* p, uint32_t pass, uint32_t pixelBits) {
  const uint32_t columns = PassColumns(pass, p->image.width);
  if (columns == 0 || pixelBits == 0)
    return 0;
  const uint64_t held = (uint64_t)p->rows.passRowBytes[pass] * 8 / pixelBits;
  return held < columns ? (uint32_t)held : columns;
}

// Whole-byte pixels of B bytes, each a copy of fixed size (a few moves, no
// call).
template <uint32_t B>
void ScatterWholePixels(uint8_t* out,
                        const uint8_t* in,
                        uint32_t n,
                        uint32_t start,
                        uint32_t step) {
  uint8_t* to = out + (size_t)start * B;
  const size_t stride = (size_t)step * B;
  for (uint32_t j = 0; j < n; ++j, to += stride, in += B)
    memcpy(to, in, B);
}

// The same, for a pass other than 5 on an even image row: the column after
// each of its pixels is pass 5's, which is placed after it, so each pixel but
// the last may be moved with one wider copy of W bytes that spills into that
// column. The last one is copied exactly: its spill could pass the row's end,
// and a wide read of it could pass the end of the pass row.
template <uint32_t B, uint32_t W>
void ScatterSpillingPixels(uint8_t* out,
                           const uint8_t* in,
                           uint32_t n,
                           uint32_t start,
                           uint32_t step) {
  static_assert(W > B && W - B <= B, "a spill reaches only the next column");
  if (n == 0)
    return;
  uint8_t* to = out + (size_t)start * B;
  const size_t stride = (size_t)step * B;
  for (uint32_t j = 0; j + 1 < n; ++j, to += stride, in += B)
    memcpy(to, in, W);
  memcpy(to, in, B);
}

// Whole-byte pixels of 1, 2 or 4 bytes: a pass at every other column in
// groups where the instance's forms have them, the rest one by one.
template <uint32_t B>
void ScatterSmallPixels(const PngProc* p,
                        uint8_t* out,
                        const uint8_t* in,
                        uint32_t n,
                        uint32_t start,
                        uint32_t step) {
  uint32_t done = 0;
  const EveryOtherForm groups = p->rowForms->everyOther[B == 1 ? 0 : B == 2 ? 1 : 2];
  if (step == 2 && groups != nullptr)
    done = groups(out, in, n, p->image.width, start);
  ScatterWholePixels<B>(out + (size_t)done * step * B, in + (size_t)done * B, n - done, start,
                        step);
}

void ScatterPassRow(const PngProc* p,
                    uint8_t* out,
                    const uint8_t* in,
                    uint32_t pixelBits,
                    uint32_t pass) {
  const uint32_t n = PassPixels(p, pass, pixelBits);
  const uint32_t start = kAdam7[pass].columnStart;
  const uint32_t step = kAdam7[pass].columnStep;
  switch (pixelBits) {
    case 1:
      for (uint32_t j = 0, x = start; j < n; ++j, x += step) {
        const uint32_t v = (in[j >> 3] >> (7 - (j & 7))) & 1;
        out[x >> 3] |= (uint8_t)(v << (7 - (x & 7)));
      }
      return;
    case 2:
      for (uint32_t j = 0, x = start; j < n; ++j, x += step) {
        const uint32_t v = (in[j >> 2] >> (2 * (3 - (j & 3)))) & 3;
        out[x >> 2] |= (uint8_t)(v << (2 * (3 - (x & 3))));
      }
      return;
    case 4: {
      const bool gamma = p->gamma.chunkPos != 0 &&
                         (p->image.colorType & kColourTypePaletteBit) == 0 &&
                         p->gamma.table != nullptr;
      for (uint32_t j = 0, x = start; j < n; ++j, x += step) {
        uint32_t v = (in[j >> 1] >> ((j & 1) ? 0 : 4)) & 0xF;
        if (gamma)
          v = p->gamma.table[v] & 0xF;
        out[x >> 1] |= (uint8_t)(v << ((x & 1) ? 0 : 4));
      }
      return;
    }
    case 8:
      return ScatterSmallPixels<1>(p, out, in, n, start, step);
    case 16:
      return ScatterSmallPixels<2>(p, out, in, n, start, step);
    case 24: {
      uint32_t done = 0;
      const EveryOtherForm groups = p->rowForms->everyOtherRgb;
      if (step == 2 && groups != nullptr)
        done = groups(out, in, n, p->image.width, start);
      out += (size_t)done * step * 3;
      in += (size_t)done * 3;
      if (pass < 5)
        return ScatterSpillingPixels<3, 4>(out, in, n - done, start, step);
      return ScatterWholePixels<3>(out, in, n - done, start, step);
    }
    case 32:
      return ScatterSmallPixels<4>(p, out, in, n, start, step);
    case 48:
      if (pass < 5)
        return ScatterSpillingPixels<6, 8>(out, in, n, start, step);
      return ScatterWholePixels<6>(out, in, n, start, step);
    case 64:
      return ScatterWholePixels<8>(out, in, n, start, step);
    default: {
      const uint32_t b = pixelBits / 8;
      for (uint32_t j = 0, x = start; j < n; ++j, x += step)
        memcpy(out + (size_t)x * b, in + (size_t)j * b, b);
      return;
    }
  }
}

// Where a fetched pass row goes in the image row, placed while its buffer
// is still locked: nowhere (out null), scattered among the other passes'
// pixels (an even image row, zeroed beforehand), or, on an odd image row,
// which only pass 6 covers, copied, or scattered through the 4-bit gamma
// table for grey with a gamma chunk.
struct Placement {
  uint8_t* out;  // first pixel byte of the locked image row, or null
  uint32_t pixelBits;
  bool oddRow;
};

void PlacePassRow(const PngProc* p, const Placement& at, const uint8_t* in, uint32_t pass) {
  if (at.out == nullptr)
    return;
  if (!at.oddRow) {
    ScatterPassRow(p, at.out, in, at.pixelBits, pass);
    return;
  }
  const uint32_t n =
      p->rows.passRowBytes[6] < p->rows.rowBytes ? p->rows.passRowBytes[6] : p->rows.rowBytes;
  if (p->gamma.chunkPos != 0 && (p->image.colorType & kColourTypePaletteBit) == 0) {
    memset(at.out, 0, n);
    ScatterPassRow(p, at.out, in, at.pixelBits, 6);
    return;
  }
  // Pass 6 covers every column: its row already has the image row's layout.
  memcpy(at.out, in, n);
}

// What became of a pass row: fetched and placed; not delivered by the image
// stream (a failed seek or read, or a short row); or not read because one of
// the pass's buffers is missing.
enum PassFetch { kPassFetched, kPassNoData, kPassNoBuffer };

// Fetches the next row of a pass (seek, read, unfilter, keep as the pass's
// previous row) and places it into the image row, with the pass's buffer
// locked once. In exchange mode the pass's two buffers trade places: the
// row just fetched becomes the previous row, the old previous row's buffer
// takes the next one. An empty pass counts as fetched.
PassFetch FetchPassRow(PngProc* p, uint32_t pass, const Placement& at) {
  const uint32_t n = p->rows.passRowBytes[pass];
  if (n == 0)
    return kPassFetched;
  if (!ImageStreamUsable(p))
    return kPassNoData;
  MemHandle cur = p->rowBuffers.passRowHandle[pass];
  MemHandle prev = p->rowBuffers.passPrevHandle[pass];
  if (cur == 0 || prev == 0)
    return kPassNoBuffer;

  HostStream* s = p->imageStream;
  int32_t status =
      s->seek(s, kSeekFromStart, p->rows.passOffset[pass] + (n + 1) * p->save.passRow[pass]);
  if (status != 0)
    return kPassNoData;
  uint8_t* row = (uint8_t*)SYSNativeLock(cur);
  uint32_t got = 0;
  status = s->read(s, row, n + 1, &got);
  ClearUpperVectorState(p);
  // A row that arrives short is missing data, as a short plain row is: it is
  // neither kept as the pass's previous row nor placed, and not counted.
  if (status != 0 || got < n + 1) {
    SYSNativeUnlock(cur);
    return kPassNoData;
  }
  UnfilterRow(p, row, pass, prev);

  if (RowRewrittenInPlace(p)) {
    uint8_t* keep = (uint8_t*)SYSNativeLock(prev);
    memcpy(keep, row, n + 1);
    SYSNativeUnlock(prev);
  } else if (prev != cur) {
    p->rowBuffers.passPrevHandle[pass] = cur;
    p->rowBuffers.passRowHandle[pass] = prev;
  }
  PlacePassRow(p, at, row + 1, pass);
  SYSNativeUnlock(cur);
  return kPassFetched;
}

}  // namespace

uint32_t AssembleInterlacedRowInto(PngProc* p, uint8_t* row) {
  const uint32_t r = p->save.nextRow;
  const Placement at{row + 1, PixelBits(&p->image), (r & 1) != 0};
  // Sub-byte pixels are ORed into a cleared row. Whole-byte pixels are
  // stored, and the passes of an even row cover every column between them,
  // so that row needs no clearing.
  if (!at.oddRow && at.pixelBits < 8)
    memset(at.out, 0, p->rows.rowBytes);

  // The passes on this row are fetched in pass order, each pass row placed
  // as it arrives; a pass that fails leaves its pixels out, and the row is
  // then not output.
  uint32_t outcome = kRowReady;
  for (uint32_t pass = 0; pass < kPassCount; ++pass) {
    if (!PassCoversRow(pass, r))
      continue;
    const PassFetch fetch = FetchPassRow(p, pass, at);
    if (fetch == kPassFetched)
      p->save.passRow[pass] += 1;
    else if (fetch == kPassNoBuffer)
      outcome = kRowNoMemory;
    else if (outcome == kRowReady)
      outcome = kRowMissing;
  }
  return outcome;
}

uint32_t AssembleInterlacedRow(PngProc* p) {
  if (p->rows.rowHandle == 0)
    return kRowNoMemory;
  uint8_t* row = (uint8_t*)SYSNativeLock(p->rows.rowHandle);
  const uint32_t outcome = AssembleInterlacedRowInto(p, row);
  SYSNativeUnlock(p->rows.rowHandle);
  return outcome;
}
