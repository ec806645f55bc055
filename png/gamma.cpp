// Choice of the 16-entry gamma table for a gAMA value. The tables themselves
// (VwPngInit) are generated from their rule at build time.
#include "png/png_stream.h"

namespace {
enum : int32_t { kGammaTableCount = 40, kGamma4Bytes = 16 };
}

// The file gamma (value / 100000) in tenths, halves going up, selects table
// tenths - 1, which serves the gamma (index + 1) / 10. The sum wraps as a
// 32-bit number and is then divided as a signed one, so values near 2^32
// select nothing.
void SelectGammaTable(GammaChoice* g, uint32_t gamaValue) {
  const int32_t index = (int32_t)(gamaValue + 5000u) / 10000 - 1;
  if (index >= 0 && index < kGammaTableCount) {
    g->table = VwPngInit + kGamma4Bytes * index;
  } else {
    g->chunkPos = 0;
  }
}
