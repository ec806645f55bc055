// STUB: replaced by the section work.
#include "png/png_stream.h"
void SelectGammaTable(PngProc*, uint32_t) {}
