// STUB: replaced by the rows work.
#include "decode/row_decode.h"
void ClampPaletteIndices(PngProc*, uint8_t*, uint32_t) {}
uint32_t PutImageRow(PngProc*, uint8_t*) { return 0; }
