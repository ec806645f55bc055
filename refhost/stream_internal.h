// Internals shared by the reference host's stream kinds: the live-stream
// count, the common Open slot, and the inflate stream's entry.
#pragma once

#include <cstdint>

#include "pngfilter/host_services.h"
#include "refhost/edge.h"
#include "refhost/streams.h"

namespace refhost::internal {

// The operation fn as a stream slot: an exception stops at its edge and the
// slot answers kStreamFailed.
inline constexpr char kStreamEdge[] = "a stream";
template <auto fn>
inline constexpr auto kSlot = &Edged<kStreamEdge, kStreamFailed, fn>::Call;

// Every stream object the host makes is counted from creation to Close.
void CountStreamOpened();
void CountStreamClosed();

// The Open slot (slot 6) of every host stream: kind 8 makes a window, kind 19
// an inflate stream, over params->source. Returns 0 and sets *newStream, or a
// nonzero status with *newStream untouched.
int32_t OpenStream(HostStream** newStream, uint32_t kind, void* params, uint32_t flags);

// GetInfo id answering a u32 that changes whenever the stream is moved by a
// Seek or SeekWide; a reader that shares a source with others compares it to
// notice that somebody else moved the source.
enum : uint32_t { kInfoPositionGeneration = 0x7001 };
// GetInfo id of an inflate stream answering a u32: 1 once the inflater has
// found the data corrupt (the end of the bytes delivered is where it failed,
// as zlib's inflation fails), 0 while the data is good or merely ends.
enum : uint32_t { kInfoInflateFailed = 0x7002 };

// A decompressing stream over source; mode 1 image data (the zlib stream
// starts at the source's first byte), mode 7 text (the source starts one byte
// after the zlib stream's first byte). Null when it cannot be made.
HostStream* OpenInflateStream(HostStream* source, uint32_t mode);

}  // namespace refhost::internal
