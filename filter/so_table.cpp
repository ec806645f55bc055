// STUB: replaced by the foundation work.
#include "filter/png_proc.h"
const int16_t kSoSlotOfId[kSoMaxId + 1] = {};
extern "C" VW_EXPORT void VwSetSoRtn(uint32_t, SoRtn, PngProc*) {}
