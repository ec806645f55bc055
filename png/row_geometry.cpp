// STUB: replaced by the section work.
#include "png/png_stream.h"
uint32_t SetUpRowGeometry(PngProc*) { return 0; }
void FreeRowBuffers(PngProc*) {}
