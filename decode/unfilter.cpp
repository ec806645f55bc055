// STUB: replaced by the rows work.
#include "decode/row_decode.h"
void UnfilterRow(PngProc*, uint8_t*, uint32_t, MemHandle) {}
