// STUB: replaced by the section work.
#include "png/png_stream.h"
int32_t SetUpImageStream(PngProc*) { return -1; }
void CloseImageStream(PngProc*) {}
