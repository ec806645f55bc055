// STUB: replaced by the rows work.
#include "decode/row_decode.h"
extern "C" VW_EXPORT uint32_t VwStreamRead(HostStream*, PngProc*) { return 0; }
extern "C" VW_EXPORT uint32_t VwStreamTell(HostStream*, PngProc*) { return 1; }
extern "C" VW_EXPORT uint32_t VwStreamSeek(HostStream*, PngProc*) { return 0; }
uint32_t ReadPlainRow(PngProc*) { return kRowMissing; }
void FreeSavePoints(PngProc*) {}
