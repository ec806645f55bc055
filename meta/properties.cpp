// STUB: replaced by the section work.
#include "meta/properties.h"
uint32_t PutChunkText(PngProc*, const uint8_t*, uint32_t, uint32_t, uint16_t) { return 0; }
void PutStreamText(PngProc*, HostStream*, uint32_t) {}
void PutImageProperty(PngProc*, uint32_t, PropertyValue*) {}
void PutImagePropertyBlock(PngProc*) {}
