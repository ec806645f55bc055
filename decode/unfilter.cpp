// Reverses the five scan-line filters (None, Sub, Up, Average, Paeth) in place,
// one line, or two lines together (the lower one a block behind), against
// the already unfiltered previous line of the same pass. UnfilterRow reaches
// the previous line through its handle; UnfilterLine works on plain memory,
// with the instance's row forms (row_forms.h). UnfilterLineScalar is the
// byte-by-byte reference; the scalar set's fixed-stride forms follow it.
#include <string.h>

#include "decode/row_decode.h"
#include "decode/unfilter_fixed.h"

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

void UpPlain(uint8_t* __restrict line, const uint8_t* __restrict prev, uint32_t n) {
  for (uint32_t x = 0; x < n; ++x)
    line[x] = (uint8_t)(line[x] + prev[x]);
}

}  // namespace

namespace scalar {

const StrideOps kStrideOps[9] = {
    FixedStrideOps<1>(&UpPlain), FixedStrideOps<1>(&UpPlain), FixedStrideOps<2>(&UpPlain),
    FixedStrideOps<3>(&UpPlain), FixedStrideOps<4>(&UpPlain), FixedStrideOps<5>(&UpPlain),
    FixedStrideOps<6>(&UpPlain), FixedStrideOps<7>(&UpPlain), FixedStrideOps<8>(&UpPlain),
};

// The scalar forms take two lines one after the other.
const PairOps kPairOps[9] = {};

}  // namespace scalar

void UnfilterLine(uint8_t* line,
                  const uint8_t* prev,
                  uint32_t n,
                  uint32_t stride,
                  const RowForms* forms) {
  if (line == nullptr)
    return;
  if (stride == 0 || stride > 8) {
    UnfilterLineScalar(line, prev, n, stride);
    return;
  }
  const StrideOps& ops = forms->strides[stride];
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

bool UnfilterPairsTogether(uint32_t stride, const RowForms* forms) {
  return stride < 9 && forms->pairs[stride].pair[0][0] != nullptr;
}

// The two-line forms go line after line below two blocks of 16 pixels and
// the loads' reach.
bool UnfilterPairsPay(uint32_t n, uint32_t stride, const RowForms* forms) {
  return UnfilterPairsTogether(stride, forms) && n >= 2 * 16 * stride + 8;
}

void UnfilterLinePair(uint8_t* upper,
                      uint8_t* lower,
                      const uint8_t* prev,
                      uint32_t n,
                      uint32_t stride,
                      const RowForms* forms) {
  if (upper == nullptr || lower == nullptr)
    return;
  const int u = PairColumn(upper[0]);
  const int l = PairColumn(lower[0]);
  if (prev != nullptr && u >= 0 && l >= 0 && UnfilterPairsTogether(stride, forms)) {
    forms->pairs[stride].pair[u][l](upper + 1, lower + 1, prev + 1, n);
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
    UnfilterLine(line, nullptr, n, p->rows.filterStride, p->rowForms);
    return;
  }
  bool firstLine = p->save.passRow[pass] == 0;
  if (firstLine) {
    UnfilterLine(line, nullptr, n, p->rows.filterStride, p->rowForms);
    return;
  }
  if (previous == 0) {
    // Only a refused allocation leaves no previous line. Up and Average then
    // count it as zeros; Paeth leaves the line as read.
    if (type != kFilterPaeth)
      UnfilterLine(line, nullptr, n, p->rows.filterStride, p->rowForms);
    return;
  }
  const uint8_t* prev = (const uint8_t*)SYSNativeLock(previous);
  UnfilterLine(line, prev, n, p->rows.filterStride, p->rowForms);
  SYSNativeUnlock(previous);
}

void UnfilterRowPair(PngProc* p, uint8_t* upper, uint8_t* lower, MemHandle previous) {
  const uint32_t n = p->rows.passRowBytes[0];
  if (p->save.passRow[0] == 0 || previous == 0) {
    UnfilterRow(p, upper, 0, previous);
    UnfilterLine(lower, upper, n, p->rows.filterStride, p->rowForms);
    return;
  }
  const uint8_t* prev = (const uint8_t*)SYSNativeLock(previous);
  UnfilterLinePair(upper, lower, prev, n, p->rows.filterStride, p->rowForms);
  SYSNativeUnlock(previous);
}
