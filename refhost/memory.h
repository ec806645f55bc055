// Memory-handle service.
//
// Handles are opaque 64-bit ids, never addresses. The account is kept per
// thread (a document is driven on one thread), so documents on different
// threads do not disturb each other's figures. Misuse (freeing or locking an
// unknown or freed handle, freeing a locked handle, locking handle 0) is
// recorded as a violation, never undefined behaviour.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace refhost {

struct MemoryAccount {
  uint64_t liveHandles = 0;
  uint64_t liveBytes = 0;
  uint64_t peakBytes = 0;
  uint64_t lockedHandles = 0;  // handles with a nonzero lock count
  uint64_t allocations = 0;    // successful allocations so far
  uint64_t failedAllocations = 0;
  // SYSNativeLock, SYSNativeUnlock and SYSNativeFree calls so far, one
  // counter each.
  uint64_t locks = 0;
  uint64_t unlocks = 0;
  uint64_t frees = 0;
  // Requests refused because they would pass a limit of MemoryLimits (not
  // injected failures), and the first of them: its size and the bytes then
  // held.
  uint64_t refusedByLimit = 0;
  uint64_t firstRefusedBytes = 0;
  uint64_t firstRefusedLiveBytes = 0;
  std::vector<std::string> violations;
};

MemoryAccount Memory();  // this thread's account
void ResetMemory();      // forget this thread's account (live handles are leaked)
// Makes the n-th allocation from now on this thread fail (1 = the next one);
// 0 disables injection.
void FailAllocationAt(uint64_t n);
// Makes every allocation fail from the n-th on (for "all later fail" sweeps).
void FailAllocationsFrom(uint64_t n);

// Blocks the service refuses (SYSNativeAlloc answers 0, counted as a failed
// allocation, not a violation), so that a hostile header cannot make the host
// reserve gigabytes. Per thread.
struct MemoryLimits {
  uint64_t maxBlockBytes = 512u << 20;
  uint64_t maxLiveBytes = 2048ull << 20;
};

// Freed blocks the service keeps for reuse, per thread: a document allocates
// the same few sizes as the one before it, and a block of the same size is
// handed out again as it is (with the bytes its last owner left), without
// the allocator or fresh pages. Blocks never used before are still filled
// with junk. Under AddressSanitizer nothing is kept, so that its quarantine
// of freed memory still catches a late use. Smaller figures apply from the
// next free; DropSpareBlocks empties the store at once.
struct SpareBlockLimits {
  uint64_t maxBytes = 4u << 20;  // bytes kept at most
  uint32_t maxBlocks = 32;       // blocks kept at most
};
SpareBlockLimits& SpareBlocks();
// Drops every block kept for reuse on this thread.
void DropSpareBlocks();
MemoryLimits& Limits();

}  // namespace refhost
