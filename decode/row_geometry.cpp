// Where every row lies in the decompressed image data and how many bytes it
// takes, for plain and Adam7 images, and the row and pass buffers the row
// reader works in. Row byte counts exclude the filter byte that heads each
// row in the data.
#include <string.h>

#include "decode/row_decode.h"
#include "png/png_stream.h"
#include "record/so_call.h"

// Passes 0 to 6, as drawn beside the declaration.
const Adam7Pass kAdam7[kPassCount] = {
    {0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
    {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2},
};

namespace {

enum : uint32_t { kWidthTopBit = 0x80000000u };

uint64_t BytesForBits(uint64_t bits) {
  return (bits >> 3) + ((bits & 7) != 0 ? 1 : 0);
}

void FreeHandle(MemHandle* h) {
  if (*h != 0)
    SYSNativeFree(*h);
  *h = 0;
}

// A buffer of n bytes; cleared when asked. 0 when the host refused it.
MemHandle AllocBuffer(uint32_t n, bool cleared) {
  const MemHandle h = SYSNativeAlloc(n);
  if (h != 0 && cleared) {
    void* block = SYSNativeLock(h);
    if (block != nullptr)
      memset(block, 0, n);
    SYSNativeUnlock(h);
  }
  return h;
}

// Every row size, buffer size and offset of the geometry, worked out in 64
// bits. False when one of them does not fit the module's 32-bit fields,
// which the row reader uses as they are.
struct Geometry {
  uint32_t rowBytes;
  uint32_t rowBufferBytes;
  uint32_t passRowBytes[kPassCount];  // before the emptying of passes
  uint32_t passOffset[kPassCount];
  bool passEmpty[kPassCount];
};

bool WorkOut(const PngProc* p, Geometry* g) {
  const uint64_t bits = PixelBits(&p->image);
  const uint64_t rowBytes = BytesForBits((uint64_t)p->image.width * bits);
  const uint64_t rowBuffer = p->image.bitDepth == 2 ? 2 * rowBytes + 1 : rowBytes + 1;
  if (rowBuffer > UINT32_MAX)
    return false;
  g->rowBytes = (uint32_t)rowBytes;
  g->rowBufferBytes = (uint32_t)rowBuffer;
  memset(g->passRowBytes, 0, sizeof g->passRowBytes);
  memset(g->passOffset, 0, sizeof g->passOffset);
  memset(g->passEmpty, 0, sizeof g->passEmpty);

  if (p->image.interlaceMethod == 0) {
    // Rows are fetched at (rowBytes + 1) * row.
    return (rowBytes + 1) * p->image.height <= UINT32_MAX;
  }
  uint64_t offset = 0;
  for (uint32_t pass = 0; pass < kPassCount; ++pass) {
    const uint64_t n = BytesForBits((uint64_t)PassColumns(pass, p->image.width) * bits);
    if (n + 1 > UINT32_MAX)
      return false;
    g->passRowBytes[pass] = (uint32_t)n;
    g->passOffset[pass] = (uint32_t)offset;
    g->passEmpty[pass] =
        PassColumns(pass, p->image.width) == 0 || PassRows(pass, p->image.height) == 0;
    if (!g->passEmpty[pass])
      offset += (uint64_t)PassRows(pass, p->image.height) * (n + 1);
    if (offset > UINT32_MAX)
      return false;
  }
  return true;
}

}  // namespace

uint32_t SetUpRowGeometry(PngProc* p) {
  // A second section call on the document starts afresh.
  FreeRowBuffers(p);
  if (p->image.width & kWidthTopBit)
    return kVwBadFile;
  Geometry g;
  if (!WorkOut(p, &g)) {
    SoReportError(p);
    return kVwBadFile;
  }

  p->rows.rowBytes = g.rowBytes;
  p->rows.rowHandle = AllocBuffer(g.rowBufferBytes, false);
  p->rowBuffers.prevRowHandle = AllocBuffer(g.rowBufferBytes, false);
  bool allocated = p->rows.rowHandle != 0 && p->rowBuffers.prevRowHandle != 0;

  memset(p->rows.passRowBytes, 0, sizeof p->rows.passRowBytes);
  memset(p->rows.passOffset, 0, sizeof p->rows.passOffset);
  if (p->image.interlaceMethod == 0) {
    p->rows.passOffset[0] = 0;
    p->rows.passRowBytes[0] = g.rowBytes;
  } else {
    for (uint32_t pass = 0; pass < kPassCount && allocated; ++pass) {
      p->rows.passRowBytes[pass] = g.passRowBytes[pass];
      p->rows.passOffset[pass] = g.passOffset[pass];
      // An empty pass has no rows to fetch: its row size 0 tells the row
      // reader to leave it out. Its buffers keep the size it was given.
      if (pass > 0 && g.passEmpty[pass - 1])
        p->rows.passRowBytes[pass - 1] = 0;
      if (pass == kPassCount - 1 && g.passEmpty[pass])
        p->rows.passRowBytes[pass] = 0;
      const uint32_t n = p->rows.passRowBytes[pass] + 1;
      p->rowBuffers.passRowHandle[pass] = AllocBuffer(n, false);
      p->rowBuffers.passPrevHandle[pass] = AllocBuffer(n, true);
      allocated = p->rowBuffers.passRowHandle[pass] != 0 && p->rowBuffers.passPrevHandle[pass] != 0;
    }
  }
  // Without every buffer no row can be read; none is kept, so the row
  // reader finds 0 handles and never writes through them.
  if (!allocated) {
    FreeRowBuffers(p);
    return kVwNoMemory;
  }

  p->save.nextRow = 0;
  const uint32_t stride = PixelBits(&p->image) / 8;
  p->rows.filterStride = stride == 0 ? 1 : stride;
  // Rows that pay for being unfiltered two at a time get a third buffer for
  // the row read ahead. Without it (refused) rows simply go one at a time.
  if (p->image.interlaceMethod == 0 && p->format.clampIndices == 0 && p->image.height > 1 &&
      UnfilterPairsPay(g.rowBytes, p->rows.filterStride, p->rowForms))
    p->rowBuffers.aheadRowHandle = AllocBuffer(g.rowBufferBytes, false);
  return kVwOk;
}

// The row reader may leave a row buffer named as the previous row too, so a
// handle shared by both fields is freed once.
void FreeRowBuffers(PngProc* p) {
  if (p->rowBuffers.prevRowHandle == p->rows.rowHandle)
    p->rowBuffers.prevRowHandle = 0;
  FreeHandle(&p->rows.rowHandle);
  FreeHandle(&p->rowBuffers.prevRowHandle);
  FreeHandle(&p->rowBuffers.aheadRowHandle);
  p->rowBuffers.aheadRow = 0;
  FreeHandle(&p->rowBuffers.alphaHandle);
  for (uint32_t pass = 0; pass < kPassCount; ++pass) {
    if (p->rowBuffers.passPrevHandle[pass] == p->rowBuffers.passRowHandle[pass])
      p->rowBuffers.passPrevHandle[pass] = 0;
    FreeHandle(&p->rowBuffers.passRowHandle[pass]);
    FreeHandle(&p->rowBuffers.passPrevHandle[pass]);
  }
}
