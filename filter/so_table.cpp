// Registration of a host output routine in the record's routine table. Where
// each ID lives is given by the public slot table, which the host's XMP reader
// reads too.
#include "record/png_proc.h"

extern "C" void VwSetSoRtn(uint32_t idArg, SoRtn routine, PngProc* proc) {
  const uint32_t id = idArg & 0xFFFFu;
  if (routine == nullptr)
    routine = &SODummy;
  if (id == 0 || id > kSoMaxId)
    return;
  const int slot = kSoSlotOfId[id];
  if (slot < 0)
    return;
  proc->soRtnTable[slot] = routine;
  if (id == kSoIdAlsoInSlot9)
    proc->soRtnTable[kSoSlotOfId4] = routine;
}
