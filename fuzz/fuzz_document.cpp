// Fuzz target: one whole document through the reference host from the
// fuzzer's bytes. The last four bytes choose how the host behaves (open
// flags, option set, portioning, answers to the end signal, stream
// refusals); the rest is the file. The document is read once straight
// through and once stopping after every chosen portion and resuming from the
// saved state. Either way the host's account must come out clean, and the
// resumed read must deliver the same rows.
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
  static const uint32_t kXmpForms[4] = {0, 0x80, 0x100, 0x180};
  o.openFlags = kXmpForms[(c.flags >> 2) & 3];
  o.maxReadCalls = 5000;
  o.policy.endAnswers.assign(c.endAnswers & 3, 0);

  const refhost::DocumentResult straight = refhost::RunDocument(Module(), file, o);
  CheckHost(straight);

  o.resume = true;
  o.policy.rowsPerRead = c.portion ? c.portion : 1;
  const refhost::DocumentResult resumed = refhost::RunDocument(Module(), file, o);
  CheckHost(resumed);
  // Stopping early ends a damaged image at the same row either way, except
  // where the save points run out (2048 portions).
  if (resumed.readCalls < 2048)
    Check(resumed.rows == straight.rows && resumed.alphas == straight.alphas,
          "resumed rows differ from the straight read");
  return 0;
}
