// The SSE2 forms of the line filters: the 128-bit forms with selects made of
// and/andnot/or, Up 16 bytes at a time, Paeth pixel by pixel.
#include "decode/unfilter_lanes.h"

namespace {

struct Sse2 {
  // mask ? yes : no, lane by lane (masks are all ones or all zeros).
  static inline __m128i Blend(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
  }
  static void Up(uint8_t* __restrict line, const uint8_t* __restrict prev, uint32_t n) {
    UpLanes(line, prev, n);
  }
  template <uint32_t S>
  static uint32_t PaethLine(uint8_t* line, const uint8_t* prev, uint32_t n) {
    return PaethVector<Sse2, S>(line, prev, n);
  }
  using PaethWalk = PaethLaneWalk<Sse2>;
};

}  // namespace

namespace sse2 {

const StrideOps kStrideOps[9] = {
    FixedStrideOps<1>(&Sse2::Up), FixedStrideOps<1>(&Sse2::Up), FixedStrideOps<2>(&Sse2::Up),
    LaneStrideOps<Sse2, 3>(),     LaneStrideOps<Sse2, 4>(),     LaneStrideOps<Sse2, 5>(),
    LaneStrideOps<Sse2, 6>(),     LaneStrideOps<Sse2, 7>(),     LaneStrideOps<Sse2, 8>(),
};

const PairOps kPairOps[9] = {{},
                             {},
                             {},
                             LanePairOps<Sse2, 3>(),
                             LanePairOps<Sse2, 4>(),
                             {},
                             LanePairOps<Sse2, 6>(),
                             {},
                             LanePairOps<Sse2, 8>()};

}  // namespace sse2
