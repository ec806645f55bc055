// The widening of 2-bit pixels to 4 bits, from the last byte back: the table
// of output byte pairs every set uses for single bytes, and the block form
// the vector sets share, written once for any vector width.
#ifndef PNGFILTER_DECODE_WIDEN_2TO4_H_
#define PNGFILTER_DECODE_WIDEN_2TO4_H_

#include <stdint.h>
#include <string.h>

// Source byte j (fields f0..f3 from the top) becomes byte 2j with f0 high and
// f1 low, and byte 2j + 1 with f2 high and f3 low. Grey fields v become
// 5 * v, which is v repeated in both halves of the nibble.
struct WideTable {
  uint8_t pair[2][256][2];  // [grey][source byte] -> the two output bytes
};

extern const WideTable kWideTable;  // pixel_convert.cpp

namespace {

// The m bytes at px widened in place, in blocks of K = sizeof(Lanes::V)
// source bytes: the bytes past the last whole block first, one by one, then
// each block j .. j + K - 1 into the 2K output bytes from 2j, which lie above
// every byte still to be read. Lanes supplies V (16-bit lanes), Load and
// StorePairs (the bytes of b0 and b1 interleaved, 2K bytes).
template <class Lanes>
void WidenBlocks(uint8_t* px, uint32_t m, bool grey) {
  using V = typename Lanes::V;
  constexpr uint32_t K = sizeof(V);
  const uint8_t(*pair)[2] = kWideTable.pair[grey ? 1 : 0];
  uint32_t j = m;
  const uint32_t blocks = m / K * K;
  for (; j > blocks; --j)
    memcpy(px + 2 * (size_t)(j - 1), pair[px[j - 1]], 2);
  for (; j >= K; j -= K) {
    const V v = Lanes::Load(px + j - K);
    // Byte 2j: f0 from bits 7-6 to 5-4, f1 from 5-4 to 1-0. Byte 2j + 1:
    // f2 from bits 3-2 to 5-4, f3 stays. The masks drop the bits that the
    // 16-bit shifts carry over from the neighbouring byte.
    V b0 = ((v >> 2) & 0x3030) | ((v >> 4) & 0x0303);
    V b1 = ((v << 2) & 0x3030) | (v & 0x0303);
    if (grey) {
      b0 |= b0 << 2;
      b1 |= b1 << 2;
    }
    Lanes::StorePairs(px + 2 * (size_t)(j - K), b0, b1);
  }
}

}  // namespace

#endif  // PNGFILTER_DECODE_WIDEN_2TO4_H_
