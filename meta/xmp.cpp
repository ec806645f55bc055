// STUB: replaced by the text work.
#include "meta/properties.h"
void PutXmpChunk(PngProc*) {}
