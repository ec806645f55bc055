// The reference host's Adler-32 (zlib's sum for short pieces, libdeflate's
// for long ones) against zlib's: lengths on both sides of the switch, the
// largest bytes (the sums' worst case), any alignment, and a sum continued
// across calls split anywhere, so that pieces of both kinds follow each other.
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "refhost/adler32.h"

namespace {

uint32_t Zlib(uint32_t adler, const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(adler32(adler, p, static_cast<uInt>(n)));
}

std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v)
    b = static_cast<uint8_t>(rng());
  return v;
}

TEST(HostAdler32, MatchesZlibAtEveryLengthAndAlignment) {
  const std::vector<uint8_t> data = Random(12000, 1);
  for (size_t at = 0; at < 32; at += 7)
    for (size_t n :
         {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{95}, size_t{5503},
          size_t{5504}, size_t{5505}, size_t{5552}, size_t{5553}, size_t{4095}, size_t{4096},
          size_t{4097}, size_t{11007}, size_t{11008}, size_t{11009}})
      EXPECT_EQ(refhost::Adler32(1, data.data() + at, n), Zlib(1, data.data() + at, n))
          << "at " << at << ", " << n << " bytes";
  for (size_t n = 0; n <= 200; ++n)
    EXPECT_EQ(refhost::Adler32(1, data.data(), n), Zlib(1, data.data(), n)) << n << " bytes";
}

TEST(HostAdler32, LargestBytesDoNotOverflow) {
  const std::vector<uint8_t> ff(1 << 20, 0xFF);
  EXPECT_EQ(refhost::Adler32(1, ff.data(), ff.size()), Zlib(1, ff.data(), ff.size()));
  // From the largest sums the modulo leaves.
  const uint32_t high = (65520u << 16) | 65520u;
  EXPECT_EQ(refhost::Adler32(high, ff.data(), ff.size()), Zlib(high, ff.data(), ff.size()));
}

TEST(HostAdler32, ContinuesAcrossCalls) {
  const std::vector<uint8_t> data = Random(3 << 20, 2);
  const uint32_t whole = Zlib(1, data.data(), data.size());
  std::mt19937 rng(3);
  for (int trial = 0; trial < 20; ++trial) {
    uint32_t sum = 1;
    size_t at = 0;
    while (at < data.size()) {
      const size_t n = std::min<size_t>(data.size() - at, rng() % 70000);
      sum = refhost::Adler32(sum, data.data() + at, n);
      at += n;
    }
    EXPECT_EQ(sum, whole) << "trial " << trial;
  }
}

}  // namespace
