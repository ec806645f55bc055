// The memory-handle service: SYSNativeAlloc/Lock/Unlock/Free over opaque
// 64-bit ids, with a per-thread account, misuse recorded as violations, and
// allocation failures injected on request. Under AddressSanitizer a block is
// poisoned while it is unlocked, so the module touching memory it does not
// hold locked is caught where it happens.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "pngfilter/host_services.h"
#include "refhost/edge.h"
#include "refhost/memory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define REFHOST_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define REFHOST_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define REFHOST_POISON(p, n) ((void)(p), (void)(n))
#define REFHOST_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace refhost {
namespace {

// New blocks are filled with this byte so that the module cannot come to rely
// on zeroed memory.
constexpr uint8_t kJunk = 0xA5;

// Handles carry a tag in their top bits so that they never look like an
// address or a small integer.
constexpr uint64_t kHandleTag = 0x5EED000000000000ull;

// Serial numbers are unique across threads, so a handle that strays to
// another thread's account is reported there as unknown instead of naming one
// of that thread's blocks.
std::atomic<uint64_t> nextSerial{1};

struct Block {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t size = 0;
  uint32_t locks = 0;
};

using BlockMap = std::unordered_map<MemHandle, Block>;

// A freed block kept for reuse (see SpareBlockLimits), in the map node it
// had, so that handing it out again allocates nothing at all.
struct Spare {
  BlockMap::node_type node;
  uint32_t size() const { return node.mapped().size; }
};

struct MemoryState {
  MemoryAccount account;
  BlockMap blocks;
  uint64_t requests = 0;  // allocation requests since the last injection setting
  uint64_t failAt = 0;    // fail exactly this request (1-based), 0 = none
  uint64_t failFrom = 0;  // fail this request and every later one, 0 = none
  MemoryLimits limits;
  // Blocks found lately, by the low bits of the handle: one document's
  // blocks have consecutive serials, so the few it locks on every row are
  // found without hashing. A map node stays where it is until its block is
  // erased, which clears the block's entry.
  struct Recent {
    MemHandle handle = 0;
    Block* block = nullptr;
  };
  std::array<Recent, 16> recent{};
  // Oldest first; the newest of a size is taken first.
  std::vector<Spare> spares;
  uint64_t spareBytes = 0;
#if defined(__SANITIZE_ADDRESS__)
  SpareBlockLimits spareLimits{0, 0};
#else
  SpareBlockLimits spareLimits;
#endif

  ~MemoryState() {
    // Blocks are released with the thread; unpoison first so the allocator
    // may touch them.
    for (auto& [handle, block] : blocks)
      REFHOST_UNPOISON(block.bytes.get(), block.size);
  }
};

MemoryState& State() {
  thread_local MemoryState state;
  return state;
}

std::string HandleText(MemHandle h) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(h));
  return text;
}

void AddViolation(MemoryState& st, const std::string& what, MemHandle h) {
  st.account.violations.push_back(what + " " + HandleText(h));
}

// Why a handle that is not live is not live: never given out, or freed.
// Serials only grow, so a tagged handle below the next serial was given out
// once (on this thread or, for a stray handle, another one).
const char* Unknown(MemHandle h) {
  uint64_t serial = h & ~kHandleTag;
  bool givenOut = (h & kHandleTag) == kHandleTag && serial != 0 &&
                  serial < nextSerial.load(std::memory_order_relaxed);
  return givenOut ? "freed" : "unknown";
}

// The live block of handle h, or null.
Block* Find(MemoryState& st, MemHandle h) {
  MemoryState::Recent& r = st.recent[h % st.recent.size()];
  if (r.block != nullptr && r.handle == h)
    return r.block;
  auto it = st.blocks.find(h);
  if (it == st.blocks.end())
    return nullptr;
  r = {h, &it->second};
  return r.block;
}

// Drops the oldest kept blocks until what is kept fits the limits with
// `room` more bytes and one more block.
void TrimSpares(MemoryState& st, uint64_t room, uint32_t blocks) {
  size_t drop = 0;
  uint64_t bytes = st.spareBytes;
  while (drop < st.spares.size() && (bytes + room > st.spareLimits.maxBytes ||
                                     st.spares.size() - drop + blocks > st.spareLimits.maxBlocks)) {
    bytes -= st.spares[drop].size();
    ++drop;
  }
  st.spares.erase(st.spares.begin(), st.spares.begin() + static_cast<std::ptrdiff_t>(drop));
  st.spareBytes = bytes;
}

// Takes a freed block out of the map, kept for reuse when the limits allow.
void RemoveBlock(MemoryState& st, BlockMap::iterator it) {
  const uint32_t size = it->second.size;
  if (size > st.spareLimits.maxBytes || st.spareLimits.maxBlocks == 0) {
    st.blocks.erase(it);
    return;
  }
  TrimSpares(st, size, 1);
  it->second.locks = 0;
  BlockMap::node_type node = st.blocks.extract(it);
  // Where the store cannot grow, the block is simply freed.
  try {
    st.spares.push_back({std::move(node)});
    st.spareBytes += size;
  } catch (const std::bad_alloc&) {
  }
}

// A kept block of exactly size bytes in its node, or an empty node.
BlockMap::node_type TakeSpare(MemoryState& st, uint32_t size) {
  for (size_t i = st.spares.size(); i-- > 0;)
    if (st.spares[i].size() == size) {
      BlockMap::node_type node = std::move(st.spares[i].node);
      st.spares.erase(st.spares.begin() + static_cast<std::ptrdiff_t>(i));
      st.spareBytes -= size;
      return node;
    }
  return {};
}

void Release(MemoryState& st, BlockMap::iterator it) {
  MemoryState::Recent& r = st.recent[it->first % st.recent.size()];
  if (r.handle == it->first)
    r = {};
  Block& b = it->second;
  REFHOST_UNPOISON(b.bytes.get(), b.size);
  st.account.liveHandles--;
  st.account.liveBytes -= b.size;
  if (b.locks > 0)
    st.account.lockedHandles--;
  RemoveBlock(st, it);
}

}  // namespace

MemoryAccount Memory() {
  return State().account;
}

void ResetMemory() {
  MemoryState& st = State();
  for (auto& [handle, block] : st.blocks)
    REFHOST_UNPOISON(block.bytes.get(), block.size);
  st.blocks.clear();
  st.recent = {};
  st.account = MemoryAccount{};
  st.requests = 0;
  st.failAt = 0;
  st.failFrom = 0;
}

void FailAllocationAt(uint64_t n) {
  MemoryState& st = State();
  st.requests = 0;
  st.failAt = n;
  st.failFrom = 0;
}

void FailAllocationsFrom(uint64_t n) {
  MemoryState& st = State();
  st.requests = 0;
  st.failAt = 0;
  st.failFrom = n;
}

MemoryLimits& Limits() {
  return State().limits;
}

SpareBlockLimits& SpareBlocks() {
  return State().spareLimits;
}

void DropSpareBlocks() {
  MemoryState& st = State();
  st.spares.clear();
  st.spareBytes = 0;
}

}  // namespace refhost

using refhost::State;

namespace {

MemHandle Alloc(uint32_t size) {
  auto& st = State();
  uint64_t request = ++st.requests;
  bool inject =
      (st.failAt != 0 && request == st.failAt) || (st.failFrom != 0 && request >= st.failFrom);
  bool overLimit =
      size > st.limits.maxBlockBytes || st.account.liveBytes + size > st.limits.maxLiveBytes;
  if (inject || overLimit) {
    st.account.failedAllocations++;
    if (overLimit && !inject && st.account.refusedByLimit++ == 0) {
      st.account.firstRefusedBytes = size;
      st.account.firstRefusedLiveBytes = st.account.liveBytes;
    }
    return 0;
  }
  refhost::BlockMap::node_type spare = refhost::TakeSpare(st, size);
  MemHandle h;
  if (spare) {
    h = refhost::kHandleTag | refhost::nextSerial.fetch_add(1, std::memory_order_relaxed);
    REFHOST_POISON(spare.mapped().bytes.get(), size);
    spare.key() = h;
    st.blocks.insert(std::move(spare));
  } else {
    refhost::Block block;
    // At least one byte, so that a zero-size block still has an address.
    block.bytes.reset(new (std::nothrow) uint8_t[size ? size : 1]);
    if (!block.bytes) {
      st.account.failedAllocations++;
      return 0;
    }
    std::memset(block.bytes.get(), refhost::kJunk, size ? size : 1);
    block.size = size;
    REFHOST_POISON(block.bytes.get(), block.size);
    h = refhost::kHandleTag | refhost::nextSerial.fetch_add(1, std::memory_order_relaxed);
    st.blocks.emplace(h, std::move(block));
  }
  st.account.allocations++;
  st.account.liveHandles++;
  st.account.liveBytes += size;
  if (st.account.liveBytes > st.account.peakBytes)
    st.account.peakBytes = st.account.liveBytes;
  return h;
}

void* Lock(MemHandle handle) {
  auto& st = State();
  st.account.locks++;
  if (handle == 0) {
    refhost::AddViolation(st, "lock of handle 0", handle);
    return nullptr;
  }
  refhost::Block* found = refhost::Find(st, handle);
  if (found == nullptr) {
    refhost::AddViolation(st, std::string("lock of ") + refhost::Unknown(handle) + " handle",
                          handle);
    return nullptr;
  }
  refhost::Block& b = *found;
  if (b.locks++ == 0) {
    st.account.lockedHandles++;
    REFHOST_UNPOISON(b.bytes.get(), b.size);
  }
  return b.bytes.get();
}

void Unlock(MemHandle handle) {
  auto& st = State();
  st.account.unlocks++;
  refhost::Block* found = refhost::Find(st, handle);
  if (found == nullptr) {
    refhost::AddViolation(st, std::string("unlock of ") + refhost::Unknown(handle) + " handle",
                          handle);
    return;
  }
  refhost::Block& b = *found;
  if (b.locks == 0) {
    refhost::AddViolation(st, "unlock of a handle that is not locked", handle);
    return;
  }
  if (--b.locks == 0) {
    st.account.lockedHandles--;
    REFHOST_POISON(b.bytes.get(), b.size);
  }
}

void Free(MemHandle handle) {
  auto& st = State();
  st.account.frees++;
  if (handle == 0) {
    refhost::AddViolation(st, "free of handle 0", handle);
    return;
  }
  auto it = st.blocks.find(handle);
  if (it == st.blocks.end()) {
    refhost::AddViolation(st, std::string("free of ") + refhost::Unknown(handle) + " handle",
                          handle);
    return;
  }
  // A locked block is still released: the handle is gone either way, and a
  // module that goes on using the address is then caught by the sanitizers.
  if (it->second.locks > 0)
    refhost::AddViolation(st, "free of a locked handle", handle);
  refhost::Release(st, it);
}

}  // namespace

// The services themselves: no exception leaves them (a refused block is 0).
extern "C" MemHandle SYSNativeAlloc(uint32_t size) {
  return refhost::AtEdge("the memory service", MemHandle{0}, [&] { return Alloc(size); });
}

extern "C" void* SYSNativeLock(MemHandle handle) {
  return refhost::AtEdge("the memory service", static_cast<void*>(nullptr),
                         [&] { return Lock(handle); });
}

extern "C" void SYSNativeUnlock(MemHandle handle) {
  refhost::AtEdge("the memory service", [&] { Unlock(handle); });
}

extern "C" void SYSNativeFree(MemHandle handle) {
  refhost::AtEdge("the memory service", [&] { Free(handle); });
}
