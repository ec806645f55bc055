// STUB: replaced by the foundation work.
#include "filter/png_proc.h"
#include "png/png_stream.h"
#include "decode/row_decode.h"

extern "C" {
const uint8_t VwPngId[36] = {0x26, 0x06, 4, 'P', 'N', 'G'};
static const char kVersionText[] = "\0ZEB_VER=8.5.4.9.1901010828";
const char* const version = kVersionText;
VW_EXPORT void VwGetRtns(void**, uint32_t) {}
VW_EXPORT PngProc* VwAllocProc(void) { return nullptr; }
VW_EXPORT void VwFreeProc(PngProc*) {}
VW_EXPORT void VwLocalUp(uint64_t, uint64_t*, PngProc*) {}
VW_EXPORT void VwLocalDown(uint64_t, uint64_t*) {}
VW_EXPORT void VwSetUser(uint64_t, uint64_t, PngProc*) {}
VW_EXPORT void VwStreamClose(HostStream*, PngProc*) {}
VW_EXPORT void VwGetData(void*, PngProc*) {}
VW_EXPORT void VwSetData(void*, PngProc*) {}
VW_EXPORT uint32_t VwGetInfo(void*, uint32_t) { return 0; }
VW_EXPORT uint32_t VwDoSpecial(void) { return 0; }
VW_EXPORT void VwStreamReadRecord(void) {}
VW_EXPORT void VwGetSectionData(void) {}
VW_EXPORT void VwSetSectionData(void) {}
VW_EXPORT void SODummy(void) {}
}
