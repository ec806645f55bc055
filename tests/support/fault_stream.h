// A HostStream over bytes that stands in for the decompressed image stream in
// row tests, with faults at chosen offsets: a read that starts at a given
// offset can fail with a status, deliver fewer bytes, or deliver none.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "pngfilter/host_services.h"

namespace testpng {

struct FaultStream {
  HostStream ops{};  // first: the address of ops is the stream pointer
  std::vector<uint8_t> bytes;
  uint32_t pos = 0;

  struct Fault {
    uint32_t offset = 0;   // reads starting here are affected
    int32_t status = 0;    // nonzero: the read answers this with got 0
    uint32_t deliver = 0;  // status 0: at most this many bytes are delivered
  };
  std::vector<Fault> faults;
  int32_t seekStatus = 0;  // what Seek answers for targets at or past seekFailFrom
  uint32_t seekFailFrom = UINT32_MAX;
  int closes = 0;
  uint64_t reads = 0;  // Read calls

  explicit FaultStream(std::vector<uint8_t> data) : bytes(std::move(data)) {
    ops.close = &Close;
    ops.read = &Read;
    ops.seek = &Seek;
    ops.tell = &Tell;
  }
  FaultStream(const FaultStream&) = delete;
  FaultStream& operator=(const FaultStream&) = delete;

  HostStream* stream() { return &ops; }

 private:
  static FaultStream* Self(HostStream* s) { return reinterpret_cast<FaultStream*>(s); }
  static int32_t Close(HostStream* s) {
    Self(s)->closes++;
    return 0;
  }
  static int32_t Read(HostStream* s, void* buffer, uint32_t count, uint32_t* got) {
    Self(s)->reads++;
    FaultStream* f = Self(s);
    *got = 0;
    uint32_t limit = count;
    for (const Fault& fault : f->faults) {
      if (fault.offset != f->pos)
        continue;
      if (fault.status != 0)
        return fault.status;
      limit = fault.deliver < limit ? fault.deliver : limit;
    }
    if (f->pos >= f->bytes.size())
      return kStreamEnd;
    const size_t left = f->bytes.size() - f->pos;
    const uint32_t n = static_cast<uint32_t>(left < limit ? left : limit);
    memcpy(buffer, f->bytes.data() + f->pos, n);
    f->pos += n;
    *got = n;
    return 0;
  }
  static int32_t Seek(HostStream* s, uint32_t whence, uint32_t offset) {
    FaultStream* f = Self(s);
    const int64_t target = whence == 0 ? int64_t(offset) : int64_t(f->pos) + int32_t(offset);
    if (target < 0)
      return kStreamEnd;
    if (uint64_t(target) >= f->seekFailFrom)
      return f->seekStatus;
    f->pos = static_cast<uint32_t>(target);
    return 0;
  }
  static int32_t Tell(HostStream* s, uint32_t* pos) {
    *pos = Self(s)->pos;
    return 0;
  }
};

}  // namespace testpng
