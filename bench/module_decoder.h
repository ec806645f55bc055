// The module as a decoder: the built libpngfilter.so loaded by the reference
// host and driven through the full calling order by a lean driver, rows
// delivered to a routine that copies each one into an image buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/corpus.h"

namespace bench {

// Loads the module once for the process; false with a message on failure.
bool LoadBenchModule(const std::string& path, std::string* error);

// The module's decoder entries (valid after LoadBenchModule): with the
// host's default inflater, and with zlib when the default is ISA-L.
std::vector<Decoder> ModuleDecoders();

// One untimed decode, checked against libpng: the delivered rows must equal
// libpng's rows with the module's documented conversions applied (16-bit
// samples to their high byte, 2-bit pixels widened to 4 bits, alpha in its
// own plane). Where the module runs its AVX2 forms, a second decode with the
// SSE2 forms is checked the same way. Also reads the host's inflation
// counters.
struct ModuleCheck {
  bool decoded = false;
  bool matches = false;
  bool bothForms = false;  // the AVX2 and the SSE2 forms were checked
  std::string problem;     // first difference or failure
  uint64_t inflatedBytes = 0;
  uint64_t inflateRestarts = 0;
};
ModuleCheck CheckModule(const CorpusFile& file);

// Resume cost: in one open document, a state is taken after the first half
// of the rows; then, repeatedly, the rest is read to the end (so that the
// image stream has moved far past the saved point) and the time is measured
// from handing the state back (VwSetData, VwStreamSeek) to the return of the
// VwStreamRead that delivers the first row after it.
struct ResumeResult {
  bool ok = false;
  std::string problem;
  std::vector<double> seconds;  // one per resumed read
  bool rowsMatch = false;       // the resumed row equals the same row of an uninterrupted read
};
ResumeResult MeasureResume(const CorpusFile& file, int runs);

}  // namespace bench
