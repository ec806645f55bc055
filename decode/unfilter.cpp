// Reverses the five scan-line filters (None, Sub, Up, Average, Paeth) in place,
// one line at a time, against the already unfiltered previous line of the
// same pass. UnfilterRow reaches the previous line through its handle;
// UnfilterLine works on plain memory.
#include "decode/row_decode.h"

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

void UnfilterLine(uint8_t* line, const uint8_t* prev, uint32_t n, uint32_t stride) {
  UnfilterLineScalar(line, prev, n, stride);
}

void UnfilterRow(PngProc* p, uint8_t* line, uint32_t pass, MemHandle previous) {
  if (line == nullptr || pass >= kPassCount)
    return;
  uint8_t type = line[0];
  uint32_t n = p->passRowBytes[pass];
  if (type == kFilterNone || type > kFilterPaeth)
    return;
  if (type == kFilterSub) {
    UnfilterLine(line, nullptr, n, p->filterStride);
    return;
  }
  bool firstLine = p->save.passRow[pass] == 0;
  if (firstLine) {
    UnfilterLine(line, nullptr, n, p->filterStride);
    return;
  }
  if (previous == 0) {
    // Only a refused allocation leaves no previous line. Up and Average then
    // count it as zeros; Paeth leaves the line as read.
    if (type != kFilterPaeth)
      UnfilterLine(line, nullptr, n, p->filterStride);
    return;
  }
  const uint8_t* prev = (const uint8_t*)SYSNativeLock(previous);
  UnfilterLine(line, prev, n, p->filterStride);
  SYSNativeUnlock(previous);
}
