// The module linked into the test program, reached without a host's document
// loop: a record set up as a host sets it up, with the routine calls
// recorded, and whole documents run through the reference host. Header-only
// because test_support does not link the module.
#pragma once

#include <cstdint>
#include <vector>

#include "record/png_proc.h"
#include "refhost/refhost.h"

namespace testpng {

// A document run through the linked module with the given open flags.
inline refhost::DocumentResult RunLinkedDocument(const std::vector<uint8_t>& file,
                                                 uint32_t openFlags = 0) {
  refhost::DocumentOptions o;
  o.openFlags = openFlags;
  return refhost::RunDocument(refhost::LinkedModule(&VwGetRtns, &SODummy), file, o);
}

// A record from VwAllocProc after VwLocalUp, whose routine calls the recorder
// keeps; freed with the object.
struct RecordedProc {
  refhost::Module module = refhost::LinkedModule(&VwGetRtns, &SODummy);
  refhost::Recorder recorder;
  PngProc* p = VwAllocProc();

  RecordedProc() {
    uint64_t dest = 0;
    VwLocalUp(0, &dest, p);
    recorder.Attach(module, p);
  }
  ~RecordedProc() { VwFreeProc(p); }
  RecordedProc(const RecordedProc&) = delete;
  RecordedProc& operator=(const RecordedProc&) = delete;
};

}  // namespace testpng
