// STUB: replaced by the section work.
#include "png/png_stream.h"
extern "C" VW_EXPORT uint32_t VwStreamSection(HostStream*, PngProc*) { return 0; }
