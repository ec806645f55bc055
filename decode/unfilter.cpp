// Reverses the five scan-line filters (None, Sub, Up, Average, Paeth) in place,
// a line at a time or two lines together (the lower one a block behind),
// against the already unfiltered previous line of the same pass. UnfilterRow
// reaches the previous line through its handle; UnfilterLine works on plain
// memory, with the forms the instance chose (SSE2, or AVX2 where the
// processor and the system support it).
#include <string.h>

#include "decode/row_decode.h"

#if PNGFILTER_SSE2 && defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define PNGFILTER_X86_VECTOR 1
#else
#define PNGFILTER_X86_VECTOR 0
#endif

// The GNU C library describes the processor and what the system enables of it
// from its start-up on; reading that description costs no cpuid.
#if PNGFILTER_X86_VECTOR && defined(__GLIBC__) && __has_include(<sys/platform/x86.h>)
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

enum : uint8_t {
  kFilterNone = 0,
  kFilterSub = 1,
  kFilterUp = 2,
  kFilterAverage = 3,
  kFilterPaeth = 4
};

// line and prev point at the first data byte (after the filter byte).
void UnfilterSub(uint8_t* line, uint32_t n, uint32_t stride) {
  for (uint32_t x = stride; x < n; ++x)
    line[x] = (uint8_t)(line[x] + line[x - stride]);
}

void UnfilterUp(uint8_t* line, const uint8_t* prev, uint32_t n) {
  if (prev == nullptr)
    return;
  for (uint32_t x = 0; x < n; ++x)
    line[x] = (uint8_t)(line[x] + prev[x]);
}

void UnfilterAverage(uint8_t* line, const uint8_t* prev, uint32_t n, uint32_t stride) {
  uint32_t head = stride < n ? stride : n;
  if (prev == nullptr) {
    for (uint32_t x = stride; x < n; ++x)
      line[x] = (uint8_t)(line[x] + (line[x - stride] >> 1));
    return;
  }
  for (uint32_t x = 0; x < head; ++x)
    line[x] = (uint8_t)(line[x] + (prev[x] >> 1));
  for (uint32_t x = head; x < n; ++x) {
    uint32_t sum = (uint32_t)line[x - stride] + prev[x];
    line[x] = (uint8_t)(line[x] + (sum >> 1));
  }
}

// The predictor closest to a + b - c; ties go to a, then b.
inline uint8_t PaethPredictor(int a, int b, int c) {
  int e = a + b - c;
  int pa = e > a ? e - a : a - e;
  int pb = e > b ? e - b : b - e;
  int pc = e > c ? e - c : c - e;
  if (pa <= pb && pa <= pc)
    return (uint8_t)a;
  if (pb <= pc)
    return (uint8_t)b;
  return (uint8_t)c;
}

void UnfilterPaeth(uint8_t* line, const uint8_t* prev, uint32_t n, uint32_t stride) {
  if (prev == nullptr) {
    // b and c are 0: the predictor is a, as for Sub.
    UnfilterSub(line, n, stride);
    return;
  }
  uint32_t head = stride < n ? stride : n;
  for (uint32_t x = 0; x < head; ++x)
    line[x] = (uint8_t)(line[x] + prev[x]);
  for (uint32_t x = head; x < n; ++x) {
    line[x] = (uint8_t)(line[x] + PaethPredictor(line[x - stride], prev[x], prev[x - stride]));
  }
}

}  // namespace

void UnfilterLineScalar(uint8_t* line, const uint8_t* prev, uint32_t n, uint32_t stride) {
  if (line == nullptr)
    return;
  if (stride == 0)
    stride = 1;
  uint8_t* cur = line + 1;
  const uint8_t* up = prev != nullptr ? prev + 1 : nullptr;
  switch (line[0]) {
    case kFilterSub:
      UnfilterSub(cur, n, stride);
      break;
    case kFilterUp:
      UnfilterUp(cur, up, n);
      break;
    case kFilterAverage:
      UnfilterAverage(cur, up, n, stride);
      break;
    case kFilterPaeth:
      UnfilterPaeth(cur, up, n, stride);
      break;
    default:  // None, and unknown types: the line stays as read
      break;
  }
}

namespace {

// Everything that depends on the stride, for strides 1..8.
struct StrideOps {
  void (*sub)(uint8_t*, uint32_t);
  void (*average)(uint8_t*, const uint8_t*, uint32_t);
  void (*averageFirst)(uint8_t*, uint32_t);
  void (*paeth)(uint8_t*, const uint8_t*, uint32_t);
  void (*up)(uint8_t*, const uint8_t*, uint32_t);
};

// The two-line forms of one stride: [upper filter][lower filter], each Sub,
// Average or Paeth; null where the stride has none.
struct PairOps {
  void (*pair[3][3])(uint8_t* upper, uint8_t* lower, const uint8_t* prev, uint32_t n);
};

#if PNGFILTER_X86_VECTOR
namespace sse2 {
#define UNFILTER_VECTOR 1
#define UNFILTER_VEX 0
#include "decode/unfilter_vector.inc"
#undef UNFILTER_VEX
}  // namespace sse2

PNGFILTER_AVX2_BEGIN
namespace avx2 {
#define UNFILTER_VEX 1
#include "decode/unfilter_vector.inc"
#undef UNFILTER_VEX
#undef UNFILTER_VECTOR

void ZeroUpper() {
  _mm256_zeroupper();
}
}  // namespace avx2
PNGFILTER_AVX2_END

const StrideOps* OpsFor(uint32_t forms) {
  return forms == kVectorAvx2 ? avx2::kStrideOps : sse2::kStrideOps;
}

const PairOps* PairsFor(uint32_t forms) {
  return forms == kVectorAvx2 ? avx2::kPairOps : sse2::kPairOps;
}
#else
namespace plain {
#define UNFILTER_VECTOR 0
#include "decode/unfilter_vector.inc"
#undef UNFILTER_VECTOR
}  // namespace plain

const StrideOps* OpsFor(uint32_t) {
  return plain::kStrideOps;
}

const PairOps* PairsFor(uint32_t) {
  return plain::kPairOps;
}
#endif

}  // namespace

// Under a hypervisor each cpuid can cost microseconds, about as much as the
// AVX2 forms save on a small image. So the C library's description of the
// processor is read where there is one: AVX2 counts as active there when the
// processor has it and the system saves the vector registers' upper halves.
// Elsewhere two cpuid leaves and one xgetbv, no leaf asked twice: every
// x86-64 processor has leaf 1; one that reports AVX and XSAVE there has leaves
// up to 0xD, so leaf 7 needs no check of the highest leaf first.
uint32_t DetectVectorForms(void) {
#if PNGFILTER_LIBC_CPU_FEATURES
  return CPU_FEATURE_ACTIVE(AVX2) ? kVectorAvx2 : kVectorBase;
#elif PNGFILTER_X86_VECTOR
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(1, eax, ebx, ecx, edx);
  const unsigned kOsXsave = 1u << 27, kAvx = 1u << 28;
  if ((ecx & kOsXsave) == 0 || (ecx & kAvx) == 0)
    return kVectorBase;
  // The system must save the vector registers' upper halves (XCR0 bits 1, 2).
  uint32_t xcr0 = 0, xcr0High = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  if ((xcr0 & 6) != 6)
    return kVectorBase;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const unsigned kAvx2 = 1u << 5;
  return (ebx & kAvx2) != 0 ? kVectorAvx2 : kVectorBase;
#else
  return kVectorBase;
#endif
}

void ClearUpperVectorState(const PngProc* p) {
#if PNGFILTER_X86_VECTOR
  if (p->vectorForms == kVectorAvx2)
    avx2::ZeroUpper();
#else
  (void)p;
#endif
}

void UnfilterLine(uint8_t* line, const uint8_t* prev, uint32_t n, uint32_t stride, uint32_t forms) {
  if (line == nullptr)
    return;
  if (stride == 0 || stride > 8) {
    UnfilterLineScalar(line, prev, n, stride);
    return;
  }
  const StrideOps& ops = OpsFor(forms)[stride];
  uint8_t* cur = line + 1;
  const uint8_t* up = prev != nullptr ? prev + 1 : nullptr;
  switch (line[0]) {
    case kFilterSub:
      ops.sub(cur, n);
      break;
    case kFilterUp:
      // The table's Up forms take two lines that do not overlap (restrict),
      // which lets them run in blocks. A line that is its own previous line
      // (one buffer held as both) takes the byte loop, which doubles each
      // byte, as the reference form does.
      if (up != nullptr && up != cur)
        ops.up(cur, up, n);
      else if (up != nullptr)
        UnfilterUp(cur, up, n);
      break;
    case kFilterAverage:
      if (up != nullptr)
        ops.average(cur, up, n);
      else
        ops.averageFirst(cur, n);
      break;
    case kFilterPaeth:
      if (up != nullptr)
        ops.paeth(cur, up, n);
      else
        ops.sub(cur, n);  // b and c are 0: the predictor is a
      break;
    default:
      break;
  }
}

namespace {

// The column of a filter in PairOps, or -1 for the filters that do not look
// left.
int PairColumn(uint8_t type) {
  switch (type) {
    case kFilterSub:
      return 0;
    case kFilterAverage:
      return 1;
    case kFilterPaeth:
      return 2;
    default:
      return -1;
  }
}

}  // namespace

bool UnfilterPairsTogether(uint32_t stride, uint32_t forms) {
  return stride < 9 && PairsFor(forms)[stride].pair[0][0] != nullptr;
}

// The two-line forms go line after line below two blocks of 16 pixels and
// the loads' reach.
bool UnfilterPairsPay(uint32_t n, uint32_t stride, uint32_t forms) {
  return UnfilterPairsTogether(stride, forms) && n >= 2 * 16 * stride + 8;
}

void UnfilterLinePair(uint8_t* upper,
                      uint8_t* lower,
                      const uint8_t* prev,
                      uint32_t n,
                      uint32_t stride,
                      uint32_t forms) {
  if (upper == nullptr || lower == nullptr)
    return;
  const int u = PairColumn(upper[0]);
  const int l = PairColumn(lower[0]);
  if (prev != nullptr && u >= 0 && l >= 0 && UnfilterPairsTogether(stride, forms)) {
    PairsFor(forms)[stride].pair[u][l](upper + 1, lower + 1, prev + 1, n);
    return;
  }
  UnfilterLine(upper, prev, n, stride, forms);
  UnfilterLine(lower, upper, n, stride, forms);
}

void UnfilterRow(PngProc* p, uint8_t* line, uint32_t pass, MemHandle previous) {
  if (line == nullptr || pass >= kPassCount)
    return;
  uint8_t type = line[0];
  uint32_t n = p->rows.passRowBytes[pass];
  if (type == kFilterNone || type > kFilterPaeth)
    return;
  if (type == kFilterSub) {
    UnfilterLine(line, nullptr, n, p->rows.filterStride, p->vectorForms);
    return;
  }
  bool firstLine = p->save.passRow[pass] == 0;
  if (firstLine) {
    UnfilterLine(line, nullptr, n, p->rows.filterStride, p->vectorForms);
    return;
  }
  if (previous == 0) {
    // Only a refused allocation leaves no previous line. Up and Average then
    // count it as zeros; Paeth leaves the line as read.
    if (type != kFilterPaeth)
      UnfilterLine(line, nullptr, n, p->rows.filterStride, p->vectorForms);
    return;
  }
  const uint8_t* prev = (const uint8_t*)SYSNativeLock(previous);
  UnfilterLine(line, prev, n, p->rows.filterStride, p->vectorForms);
  SYSNativeUnlock(previous);
}

void UnfilterRowPair(PngProc* p, uint8_t* upper, uint8_t* lower, MemHandle previous) {
  const uint32_t n = p->rows.passRowBytes[0];
  if (p->save.passRow[0] == 0 || previous == 0) {
    UnfilterRow(p, upper, 0, previous);
    UnfilterLine(lower, upper, n, p->rows.filterStride, p->vectorForms);
    return;
  }
  const uint8_t* prev = (const uint8_t*)SYSNativeLock(previous);
  UnfilterLinePair(upper, lower, prev, n, p->rows.filterStride, p->vectorForms);
  SYSNativeUnlock(previous);
}
