/* Whether the processor and the system run AVX2, as the C library found at
 * start (no CPUID of our own). In C: glibc's <sys/platform/x86.h> does not
 * compile as C++ with every compiler. */
#include "tools/pngfilter/cpu_features.h"

#if defined(__x86_64__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define PNGTOOL_HAVE_PLATFORM_X86 1
#endif
#endif

int pngtool_avx2_active(void) {
#ifdef PNGTOOL_HAVE_PLATFORM_X86
  return CPU_FEATURE_ACTIVE(AVX2) ? 1 : 0;
#else
  return 0;
#endif
}
