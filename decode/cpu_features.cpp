// Which set of row forms the processor and the system run: asked once per
// instance, by VwAllocProc.
#include "decode/row_forms.h"

#if PNGFILTER_X86_FORMS
#include <cpuid.h>
#endif

// The GNU C library describes the processor and what the system enables of it
// from its start-up on; reading that description costs no cpuid.
#if PNGFILTER_X86_FORMS && defined(__GLIBC__) && __has_include(<sys/platform/x86.h>)
// The header is C; its two inline tests return _Bool, which not every C++
// compiler knows.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#define PNGFILTER_LIBC_CPU_FEATURES 1
#else
#define PNGFILTER_LIBC_CPU_FEATURES 0
#endif

namespace {

#if PNGFILTER_X86_FORMS
// Under a hypervisor each cpuid can cost microseconds, about as much as the
// AVX2 forms save on a small image. So the C library's description of the
// processor is read where there is one: AVX2 counts as active there when the
// processor has it and the system saves the vector registers' upper halves.
// Elsewhere two cpuid leaves and one xgetbv, no leaf asked twice: every
// x86-64 processor has leaf 1; one that reports AVX and XSAVE there has leaves
// up to 0xD, so leaf 7 needs no check of the highest leaf first.
bool RunsAvx2() {
#if PNGFILTER_LIBC_CPU_FEATURES
  return CPU_FEATURE_ACTIVE(AVX2);
#else
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(1, eax, ebx, ecx, edx);
  const unsigned kOsXsave = 1u << 27, kAvx = 1u << 28;
  if ((ecx & kOsXsave) == 0 || (ecx & kAvx) == 0)
    return false;
  // The system must save the vector registers' upper halves (XCR0 bits 1, 2).
  uint32_t xcr0 = 0, xcr0High = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  if ((xcr0 & 6) != 6)
    return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const unsigned kAvx2 = 1u << 5;
  return (ebx & kAvx2) != 0;
#endif
}
#endif

}  // namespace

// Every x86-64 processor has SSE2.
const RowForms* ChooseRowForms(void) {
#if PNGFILTER_X86_FORMS
  return RunsAvx2() ? &kAvx2RowForms : &kSse2RowForms;
#else
  return &kScalarRowForms;
#endif
}
