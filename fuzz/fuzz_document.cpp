// Fuzz target: one whole document through the reference host from the
// fuzzer's bytes. The last four bytes choose how the host behaves (open
// flags, option set, portioning, answers to the end signal, stream
// refusals); the rest is the file. The document is read once straight
// through and once stopping after every chosen portion and resuming from the
// saved state. Either way the host's account must come out clean, and the
// resumed read must deliver the same rows.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "refhost/refhost.h"

namespace {

const refhost::Module& Module() {
  static refhost::Module m = refhost::LinkedModule(&VwGetRtns, &SODummy);
  return m;
}

struct Control {
  uint8_t flags = 0;       // bit 0 header only, bit 1 no option set, bits 2-3 XMP form
  uint8_t portion = 0;     // rows per portion of the resumed read (0 becomes 1)
  uint8_t endAnswers = 0;  // bits 0-1: end signals answered 0 before the 1
  uint8_t streams = 0;     // bit 0 refuse inflate, bit 1 refuse windows, bit 2 zlib only
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

void CheckHost(const refhost::DocumentResult& r) {
  Check(r.memory.violations.empty(),
        r.memory.violations.empty() ? "" : r.memory.violations.front().c_str());
  Check(r.memory.liveHandles == 0, "handles leaked");
  Check(r.memory.lockedHandles == 0, "handles left locked");
  Check(r.liveStreams == 0, "streams left open");
  Check(r.readCalls < 5000, "the image never ended");
  if (r.haveHeader)
    Check(r.rows.size() <= r.header.imageHeight, "more rows than the image has");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Control c;
  if (size >= 4) {
    c = Control{data[size - 4], data[size - 3], data[size - 2], data[size - 1]};
    size -= 4;
  }
  const std::vector<uint8_t> file(data, data + size);

  // A modest host: hostile sizes meet refusals quickly instead of filling
  // memory, and text bombs stop early.
  refhost::Limits().maxBlockBytes = 16u << 20;
  refhost::Limits().maxLiveBytes = 64u << 20;
  refhost::Settings().textInflateLimit = 1u << 20;
  refhost::Settings().allowInflate = (c.streams & 1) == 0;
  refhost::Settings().allowWindow = (c.streams & 2) == 0;
  refhost::Settings().useIsal = (c.streams & 4) == 0;

  refhost::DocumentOptions o;
  o.headerOnly = (c.flags & 1) != 0;
  o.withOptionSet = (c.flags & 2) == 0;
  static const uint32_t kXmpForms[4] = {0, kOpenXmpAsObject, kOpenXmpAsProperties,
                                        kOpenXmpAsProperties | kOpenXmpAsObject};
  o.openFlags = kXmpForms[(c.flags >> 2) & 3];
  o.policy.endAnswers.assign(c.endAnswers & 3, 0);

  // The straight read stops taking rows after kRowCap (an absurd height over
  // a little highly compressed data would otherwise fill memory with rows).
  constexpr uint64_t kRowCap = 20000;
  refhost::DocumentOptions straightOptions = o;
  straightOptions.maxReadCalls = 4;
  size_t endAnswered = 0;
  const size_t zeroEnds = c.endAnswers & 3;
  straightOptions.policy.custom = [&](uint32_t kind, uint64_t rows) -> uint32_t {
    if (kind == kBreakRow)
      return rows >= kRowCap ? 1 : 0;
    return endAnswered++ < zeroEnds ? 0 : 1;
  };
  const refhost::DocumentResult straight = refhost::RunDocument(Module(), file, straightOptions);
  CheckHost(straight);

  o.resume = true;
  o.policy.rowsPerRead = c.portion ? c.portion : 1;
  o.maxReadCalls = 2100;  // the module ends every image within 2048 reads
  const refhost::DocumentResult resumed = refhost::RunDocument(Module(), file, o);
  CheckHost(resumed);

  // Resuming from saved states gives the rows of the straight read, as far
  // as both got (the straight read may hit the cap, the resumed one the
  // 2048 portions of the save points).
  const size_t n = std::min(straight.rows.size(), resumed.rows.size());
  Check(std::equal(straight.rows.begin(), straight.rows.begin() + long(n), resumed.rows.begin()),
        "resumed rows differ from the straight read");
  const size_t na = std::min(straight.alphas.size(), resumed.alphas.size());
  Check(std::equal(straight.alphas.begin(), straight.alphas.begin() + long(na),
                   resumed.alphas.begin()),
        "resumed alpha planes differ from the straight read");
  if (straight.ended && straight.rows.size() < kRowCap && resumed.ended && resumed.readCalls < 2048)
    Check(straight.rows.size() == resumed.rows.size(), "resumed read ended at another row");
  return 0;
}
