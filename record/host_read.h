// The one rule by which the module reads a host stream in blocks.
#ifndef PNGFILTER_RECORD_HOST_READ_H_
#define PNGFILTER_RECORD_HOST_READ_H_

#include <stdint.h>

#include "pngfilter/host_services.h"

// Reads up to want bytes into buffer and returns the count delivered, never
// more than was asked, whatever the stream claims. *more turns false when
// reading stops after these bytes: the stream answered a nonzero status, or
// delivered nothing.
static inline uint32_t ReadSome(HostStream* s, void* buffer, uint32_t want, bool* more) {
  uint32_t got = 0;
  const int32_t status = s->read(s, buffer, want, &got);
  if (got > want)
    got = want;
  *more = status == 0 && got != 0;
  return got;
}

#endif  // PNGFILTER_RECORD_HOST_READ_H_
