// The per-thread store of engines and buffers that decompressing streams
// hand back when they close (see inflate_spares.h).
#include "refhost/inflate_spares.h"

#include <new>
#include <vector>

namespace refhost::internal {
namespace {

// One stream's worth: a cursor per Adam7 pass and then some, with their
// blocks and pieces.
constexpr size_t kMaxEngines = 8;  // of each kind
constexpr size_t kMaxBufferBytes = 8u << 20;

struct Buffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
};

struct Spares {
  std::vector<std::unique_ptr<InflateEngine>> engines[2];  // zlib, ISA-L
  std::vector<Buffer> buffers;
  size_t bufferBytes = 0;
};

Spares& Store() {
  thread_local Spares spares;
  return spares;
}

}  // namespace

std::unique_ptr<InflateEngine> TakeEngine(bool isal) {
  isal = isal && IsalAvailable();
  auto& kept = Store().engines[isal ? 1 : 0];
  if (!kept.empty()) {
    std::unique_ptr<InflateEngine> e = std::move(kept.back());
    kept.pop_back();
    return e;
  }
  return isal ? MakeIsalEngine() : MakeZlibEngine();
}

// Called from a closing stream's destructor: nothing may escape. Where the
// store cannot grow, the engine or buffer is simply freed.
void GiveEngine(std::unique_ptr<InflateEngine> engine, bool isal) noexcept {
  if (!engine)
    return;
  isal = isal && IsalAvailable();
  auto& kept = Store().engines[isal ? 1 : 0];
  if (kept.size() >= kMaxEngines)
    return;
  try {
    kept.push_back(std::move(engine));
  } catch (const std::bad_alloc&) {
  }
}

std::unique_ptr<uint8_t[]> TakeBuffer(size_t bytes) {
  Spares& s = Store();
  for (size_t i = s.buffers.size(); i-- > 0;)
    if (s.buffers[i].size == bytes) {
      std::unique_ptr<uint8_t[]> b = std::move(s.buffers[i].bytes);
      s.buffers.erase(s.buffers.begin() + static_cast<std::ptrdiff_t>(i));
      s.bufferBytes -= bytes;
      return b;
    }
  return std::make_unique_for_overwrite<uint8_t[]>(bytes);
}

void GiveBuffer(std::unique_ptr<uint8_t[]> buffer, size_t bytes) noexcept {
  Spares& s = Store();
  if (!buffer || s.bufferBytes + bytes > kMaxBufferBytes)
    return;
  try {
    s.buffers.push_back({std::move(buffer), bytes});
    s.bufferBytes += bytes;
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace refhost::internal
