// What a decompressing stream leaves behind for the next one on the same
// thread: its engines (with their tables, windows and history buffers, set
// up already) and its output blocks and input pieces, so that a small
// document does not pay for allocating, and faulting in, some 700 KiB of
// state it barely uses. An engine taken from here starts afresh with Reset
// or CopyFrom, as a stream's own engines do when it restarts; a buffer holds
// whatever its last user left. Bounded: what does not fit is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "refhost/inflate_engine.h"

namespace refhost::internal {

// An engine of the kind asked for (ISA-L when isal and the build has it),
// kept or new.
std::unique_ptr<InflateEngine> TakeEngine(bool isal);
void GiveEngine(std::unique_ptr<InflateEngine> engine, bool isal) noexcept;

// A buffer of exactly bytes bytes, kept or new (not cleared).
std::unique_ptr<uint8_t[]> TakeBuffer(size_t bytes);
void GiveBuffer(std::unique_ptr<uint8_t[]> buffer, size_t bytes) noexcept;

}  // namespace refhost::internal
