// STUB: replaced by the rows work.
#include "decode/row_decode.h"
uint32_t AssembleInterlacedRow(PngProc*) { return kRowMissing; }
