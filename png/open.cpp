// STUB: replaced by the foundation work.
#include "png/png_stream.h"
extern "C" VW_EXPORT uint32_t VwStreamOpen(HostStream*, uint32_t, void*, OpenInfo*, PngProc*) {
  return 9;
}
int32_t ReadChunkHeader(PngProc*) { return -1; }
