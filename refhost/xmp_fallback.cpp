// Stand-in for the host's XMP reader while no real one is linked: it records
// the call and reports no properties. A strong definition elsewhere replaces it.
#include "pngfilter/host_services.h"
#include "refhost/refhost.h"

extern "C" __attribute__((weak)) int32_t XMPSPutDocPropsImp(HostStream* stream,
                                                            void* soTable,
                                                            uint64_t userData1,
                                                            uint64_t userData2) {
  refhost::XmpCalls().push_back({stream, soTable, userData1, userData2});
  return 0;
}
