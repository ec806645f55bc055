// Streams. Every stream made here is counted until closed.
//
// A memory stream holds its bytes; a file stream reads the file through a
// read-only memory map whose pages it gives back once 512 KiB of them have
// been read (memory does not grow with the file, and reads make no system call), or by position
// through a 1 MiB buffer where the file cannot be mapped. Their operations:
// - Read delivers min(count, bytes left) with status 0 (a short got near the
//   end); at the end it answers kStreamEnd (-9) with got 0.
// - Seek whence 0 takes offset as an unsigned position, whence 1 as a signed
//   32-bit step; a target below 0 fails with kStreamEnd and leaves the
//   position, a target past the end is allowed (reads then deliver nothing).
//   Other whence values fail with kStreamFailed. SeekWide is the same with a
//   64-bit offset (signed for both whence values).
// - Tell writes the position as u32 (kStreamFailed beyond 4 GiB); TellWide
//   as i64.
// - GetInfo answers internal::kInfoPositionGeneration (stream_internal.h);
//   other ids fail with kStreamFailed. Write fails with kStreamFailed.
// - Open (slot 6, the same in every stream): kind 8 makes a window over
//   [start, end) of params->source, which reads the source by absolute
//   position on every Read (several readers share the file stream); kind 19
//   an inflate stream. A failed Open answers kStreamFailed and leaves
//   *newStream as it was. Settings() can refuse either kind.
// A window has the same Read/Seek/Tell rules over its own range.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pngfilter/vw_api.h"

namespace refhost {

inline constexpr int32_t kStreamFailed = -2;
HostStream* OpenFileStream(const std::string& path);  // null when the file cannot be read
// The same; on failure *error is the errno value of the reason (EISDIR for
// something that is not a regular file).
HostStream* OpenFileStream(const std::string& path, int* error);
// The same, and the file's size in *size, from the look the opening takes
// anyway.
HostStream* OpenFileStream(const std::string& path, int* error, uint64_t* size);
HostStream* OpenMemoryStream(std::vector<uint8_t> bytes);
void CloseStream(HostStream* s);  // closes through slot 0

// Owns a stream and closes it through slot 0 when it goes out of scope (or
// at reset); converts to the HostStream* that the stream's slots take.
class StreamHandle {
 public:
  explicit StreamHandle(HostStream* s = nullptr) : s_(s) {}
  ~StreamHandle() { reset(); }
  StreamHandle(StreamHandle&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
  StreamHandle& operator=(StreamHandle&& other) noexcept {
    if (this != &other) {
      reset();
      s_ = std::exchange(other.s_, nullptr);
    }
    return *this;
  }
  operator HostStream*() const { return s_; }
  HostStream* operator->() const { return s_; }
  HostStream* get() const { return s_; }
  void reset() {
    if (s_ != nullptr)
      CloseStream(std::exchange(s_, nullptr));
  }

 private:
  HostStream* s_;
};
uint64_t LiveStreamCount();  // streams of this thread not yet closed

// Knobs of the stream service (per thread).
struct StreamSettings {
  // Decompressed text a mode-7 stream delivers at most; past it the stream
  // reports the end. Guards against text bombs.
  uint64_t textInflateLimit = 8u << 20;
  // When false, Open kind 19 fails (to test the module's handling).
  bool allowInflate = true;
  bool allowWindow = true;
  // When false, file streams read through their buffer instead of a map.
  bool mapFiles = true;
  // Inflate with ISA-L where the build has it (false: always zlib). Taken
  // when a stream is opened.
  bool useIsal = true;
  // Data whose compressed bytes come whole in the first piece the stream
  // reads of its source is inflated at once, before any engine is set up,
  // where that is sure to give the engines' bytes (one final block with
  // codes zlib accepts for certain, the trailer matching, the output within
  // what the first step would inflate); anything else goes to the engine
  // from its start, as when this is off. Taken when a stream is opened.
  bool inflateWhole = true;
  // When false, inflate streams keep no access points (taken when a stream is
  // opened): a seek backwards inflates again from the start. For a host that
  // reads straight through, as the tool does.
  bool accessPoints = true;
  // Output an image inflate stream keeps, beyond the blocks its cursors fill,
  // of what it inflated on the way to a later offset before anybody read it
  // (the earlier Adam7 passes, on the way to the last): up to this much, such
  // output is not inflated again when its reader comes. Taken when a stream
  // is opened; 0 keeps nothing.
  uint64_t inflateKeepBytes = 4u << 20;
  // Whether inflate streams verify the zlib data's Adler-32 trailer (taken
  // when a stream is opened). Off: the trailer's four bytes are still read,
  // as zlib reads them, and every other fault of the data is found as
  // before. On: a bad checksum marks the data corrupt, as zlib does, and is
  // counted in Inflation().checksumMismatches for image data. The module
  // never learns it either way (its rows are out before the trailer is
  // read): the host that wants to tell damaged image data turns this on and
  // reads the counter (the tool does; DocumentResult::checksumMismatch).
  bool checkAdler = false;
};
StreamSettings& Settings();

// Sets this thread's stream settings back, when it goes out of scope, to what
// they were when it was made: for code that changes them for a while.
class SettingsGuard {
 public:
  SettingsGuard() : saved_(Settings()) {}
  ~SettingsGuard() { Settings() = saved_; }
  SettingsGuard(const SettingsGuard&) = delete;
  SettingsGuard& operator=(const SettingsGuard&) = delete;

 private:
  StreamSettings saved_;
};

// Counters of the inflate streams of this thread since the last reset.
struct InflateCounters {
  uint64_t opened = 0;
  uint64_t inflatedBytes = 0;  // bytes produced by the inflater
  uint64_t restarts = 0;       // inflation begun again at an access point or the start
  // Of opened, the streams opened to inflate with ISA-L (where the library
  // cannot be loaded, their engines are zlib's).
  uint64_t openedWithIsal = 0;
  // Streams whose data was inflated at once (StreamSettings::inflateWhole).
  uint64_t inflatedWhole = 0;
  uint64_t dataErrors = 0;  // streams whose data the inflater found corrupt
  // Of dataErrors, the image data streams whose data inflated whole but did
  // not match its Adler-32 trailer (counted only while checkAdler is on).
  uint64_t checksumMismatches = 0;
};
InflateCounters& Inflation();

// For a host whose module has delivered the whole image, between module
// calls: every open image inflate stream of this thread that verifies the
// checksum and has not reached the end of its data yet (its last output
// filled an output block exactly) inflates on to the end, 64 KiB of output
// at most, so that Inflation().checksumMismatches holds the verdict. The
// module's reads that follow, if any, are served as before.
void CompleteImageChecks();

// Times this thread's mapped file streams handed their pages back, since the
// last reset (the map holds 512 KiB of distinct pages at most before it does).
uint64_t& FilePageGiveBacks();

}  // namespace refhost
