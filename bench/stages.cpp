// Per-stage micro-benchmarks of the module's hot path: unfiltering one line
// per filter type and pixel size, in the SSE2 and (where the processor has
// it) AVX2 forms the module dispatches to, next to the plain byte-by-byte
// form they are checked against. Lines are 8192 pixels, each iteration undoes
// the filter in place over the same buffer. Beside them, the two-line forms
// the row reader runs on consecutive rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "decode/row_decode.h"

namespace {

// One set of row forms, or the byte-by-byte reference (null).
void Unfilter(benchmark::State& state, const RowForms* forms) {
  const uint8_t filter = static_cast<uint8_t>(state.range(0));
  const uint32_t stride = static_cast<uint32_t>(state.range(1));
  const uint32_t n = 8192 * stride;
  std::mt19937 random(42);
  std::vector<uint8_t> line(n + 1), prev(n + 1);
  for (uint32_t i = 1; i <= n; ++i) {
    line[i] = static_cast<uint8_t>(random());
    prev[i] = static_cast<uint8_t>(random());
  }
  for (auto _ : state) {
    line[0] = filter;
    if (forms != nullptr)
      UnfilterLine(line.data(), prev.data(), n, stride, forms);
    else
      UnfilterLineScalar(line.data(), prev.data(), n, stride);
    benchmark::DoNotOptimize(line.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// Two lines unfiltered together, the upper against a previous line and the
// lower against the upper; GB/s of line bytes, both lines counted, so the
// figure compares with one line's.
void UnfilterPair(benchmark::State& state, const RowForms* forms) {
  const uint8_t upperFilter = static_cast<uint8_t>(state.range(0));
  const uint8_t lowerFilter = static_cast<uint8_t>(state.range(1));
  const uint32_t stride = static_cast<uint32_t>(state.range(2));
  const uint32_t n = 8192 * stride;
  std::mt19937 random(42);
  std::vector<uint8_t> upper(n + 1), lower(n + 1), prev(n + 1);
  for (uint32_t i = 1; i <= n; ++i) {
    upper[i] = static_cast<uint8_t>(random());
    lower[i] = static_cast<uint8_t>(random());
    prev[i] = static_cast<uint8_t>(random());
  }
  for (auto _ : state) {
    upper[0] = upperFilter;
    lower[0] = lowerFilter;
    UnfilterLinePair(upper.data(), lower.data(), prev.data(), n, stride, forms);
    benchmark::DoNotOptimize(upper.data());
    benchmark::DoNotOptimize(lower.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * n);
}

void PairArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"upper", "lower", "stride"});
  for (auto [upper, lower] : {std::pair{1, 1}, {3, 3}, {4, 4}, {4, 3}, {3, 4}, {4, 1}})
    for (int stride : {3, 4, 6, 8})
      b->Args({upper, lower, stride});
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"filter", "stride"});
  for (int filter : {1, 2, 3, 4})
    for (int stride : {1, 2, 3, 4, 6, 8})
      b->Args({filter, stride});
}

}  // namespace

int main(int argc, char** argv) {
  // The vector sets this processor runs; "scalar" is the byte-by-byte
  // reference the report compares them with.
  std::vector<const RowForms*> vector;
  for (const RowForms* f = ChooseRowForms(); f != nullptr && f->plainer != nullptr; f = f->plainer)
    vector.push_back(f);
  for (const RowForms* f : vector)
    benchmark::RegisterBenchmark((std::string("Unfilter/") + f->name).c_str(), Unfilter, f)
        ->Apply(Args);
  benchmark::RegisterBenchmark("Unfilter/scalar", Unfilter, nullptr)->Apply(Args);
  for (const RowForms* f : vector)
    benchmark::RegisterBenchmark((std::string("UnfilterPair/") + f->name).c_str(), UnfilterPair, f)
        ->Apply(PairArgs);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
