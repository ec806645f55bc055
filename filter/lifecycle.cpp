// Life of the per-document record: allocation from the host's memory
// service, release of everything a document acquired at close, and the
// release of the record itself.
#include <string.h>

#include "decode/row_decode.h"
#include "png/png_stream.h"
#include "record/png_proc.h"

extern "C" {

PngProc* VwAllocProc(void) {
  const MemHandle handle = SYSNativeAlloc(sizeof(PngProc));
  if (handle == 0)
    return nullptr;
  PngProc* proc = static_cast<PngProc*>(SYSNativeLock(handle));
  // All zero but the save-point tables, which the zero mark empties unread.
  ResetProc(proc);
  memset(proc->soRtnTable, 0, sizeof *proc - offsetof(PngProc, soRtnTable));
  proc->procHandle = handle;
  proc->rowForms = ChooseRowForms();
  return proc;
}

// The handle is read first: the block is gone once it is unlocked.
void VwFreeProc(PngProc* proc) {
  const MemHandle handle = proc->procHandle;
  if (handle == 0)
    return;
  SYSNativeUnlock(handle);
  SYSNativeFree(handle);
}

// Safe in any state and twice: every release skips what is not held.
void VwStreamClose(HostStream* /*fileStream*/, PngProc* proc) {
  if (proc->scratchHandle != 0) {
    SYSNativeUnlock(proc->scratchHandle);
    SYSNativeFree(proc->scratchHandle);
    proc->scratchHandle = 0;
    proc->scratch = nullptr;
  }
  FreeRowBuffers(proc);
  CloseImageStream(proc);
  FreeSavePoints(proc);
}

}  // extern "C"
