// The inflaters behind the reference host's decompressing stream: one
// interface over zlib and, where the build has it, ISA-L. An engine decodes a
// zlib datastream (header and Adler-32 checked) in steps, and can be copied
// at any point between steps, so that the stream can keep several cursors and
// access points into the same data. Whatever the engine, the bytes produced
// and the point where decoding fails are zlib's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace refhost::internal {

struct InflateStep {
  enum State { kMore, kEnd, kError };
  // Input bytes taken; negative when the engine steps back to re-read input
  // it was handed before (the next call starts that much earlier).
  int64_t consumed = 0;
  size_t produced = 0;  // output bytes written
  State state = kMore;  // kMore: call again with more input or output room
  // The engine's state moved on although no input was taken (net) and no
  // output written: a block ended on bits it held already. A step with
  // neither this nor input taken nor output written means the engine needs
  // input that it was not handed.
  bool advanced = false;
  // With kError: the data inflated whole, but its Adler-32 trailer does not
  // match it.
  bool checksumMismatch = false;
};

class InflateEngine {
 public:
  virtual ~InflateEngine() = default;
  // Starts a fresh zlib datastream. False when the engine cannot be set up.
  virtual bool Reset() = 0;
  // Decodes from in into out. Input and output buffers may differ from call to
  // call; the engine keeps whatever history it needs in its own state.
  virtual InflateStep Run(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen) = 0;
  // A copy of the current state, possibly in a compact form that only serves
  // as the origin of a later CopyFrom; null when the engine cannot keep its
  // state compactly at this point (a later step may).
  virtual std::unique_ptr<InflateEngine> Snapshot() const = 0;
  // Takes over the state of other (an engine or snapshot of the same kind).
  virtual bool CopyFrom(const InflateEngine& other) = 0;
  // Contiguous input bytes the next Run needs at least (fewer only when the
  // input ends), or 0 for any amount.
  virtual size_t MinInput() const { return 0; }
  // From here on the Adler-32 trailer is neither computed nor compared: for
  // a caller that knows the verdict on it already (another engine has judged
  // the same data). Everything else is checked as before.
  virtual void SkipCheck() = 0;
};

// Inflates a whole zlib datastream held in memory, at once, where that is
// sure to give the engines' bytes: its output takes less than outRoom bytes
// and it ends with its trailer matching (one final block with dynamic codes
// that zlib accepts for certain goes to libdeflate, any other data of at
// most 4 KiB to zlib).
// Then *consumed is the stream's length with its trailer, *produced the
// bytes written. False otherwise, nothing decided (out may have been
// written): the engines inflate it.
bool InflateWhole(const uint8_t* in,
                  size_t inLen,
                  uint8_t* out,
                  size_t outRoom,
                  size_t* consumed,
                  size_t* produced);

std::unique_ptr<InflateEngine> MakeZlibEngine();
// Null when the build has no ISA-L.
std::unique_ptr<InflateEngine> MakeIsalEngine();
bool IsalAvailable();  // loads the library the first time
bool IsalBuilt();      // the build has ISA-L (whether or not it loads)

}  // namespace refhost::internal
