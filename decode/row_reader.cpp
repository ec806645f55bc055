// The read loop: rows from nextRow on, each followed by SOSignalBreak(8, 0),
// until the host asks to stop or the image ends; the save points that let a
// later call resume with the right previous row(s). Plain rows wide enough go
// in pairs: the row after the current one is read ahead and unfiltered with
// it, then held until its turn. Unfiltering, pass assembly and conversion
// live in their own files.
#include <string.h>

#include "decode/row_decode.h"
#include "record/so_call.h"

namespace {

bool IsInterlaced(const PngProc* p) {
  return p->image.interlaceMethod != 0;
}

// A document whose image has ended for good keeps a save-point count no read
// call reaches, so the state a host saves and sets back keeps the end too.
enum : uint32_t { kEndedForGood = kSavePointSlots };

void EndForGood(PngProc* p) {
  p->save.savePointCount = kEndedForGood;
}

// Copies n bytes between two handles when both exist.
void CopyHandle(MemHandle to, MemHandle from, uint32_t n) {
  if (to == 0 || from == 0 || to == from)
    return;
  uint8_t* dst = (uint8_t*)SYSNativeLock(to);
  const uint8_t* src = (const uint8_t*)SYSNativeLock(from);
  memcpy(dst, src, n);
  SYSNativeUnlock(from);
  SYSNativeUnlock(to);
}

// Slot k's copy of `from`, allocated on first use. False when the host
// refused the block.
bool SaveInto(MemHandle* slot, MemHandle from, uint32_t n) {
  if (from == 0)
    return true;
  if (*slot == 0) {
    *slot = SYSNativeAlloc(n);
    if (*slot == 0)
      return false;
  }
  CopyHandle(*slot, from, n);
  return true;
}

void RestoreSavePoint(PngProc* p) {
  const uint32_t k = p->save.savePointCount - 1;
  if (!IsInterlaced(p)) {
    CopyHandle(p->rowBuffers.prevRowHandle, SavedPrevRow(p, k), p->rows.rowBytes + 1);
    return;
  }
  for (uint32_t pass = 0; pass < kPassCount; ++pass)
    CopyHandle(p->rowBuffers.passPrevHandle[pass], SavedPassPrev(p, pass, k),
               p->rows.passRowBytes[pass] + 1);
}

// Writes save point savePointCount (unless the image is complete). False
// when a slot could not be allocated.
bool WriteSavePoint(PngProc* p) {
  if (p->save.nextRow >= p->image.height)
    return true;
  const uint32_t k = p->save.savePointCount;
  ClaimSavePointSlot(p, k);
  if (!IsInterlaced(p))
    return SaveInto(&p->savePoints.prevRow[k], p->rowBuffers.prevRowHandle, p->rows.rowBytes + 1);
  bool ok = true;
  for (uint32_t pass = 0; pass < kPassCount; ++pass) {
    if (!SaveInto(&p->savePoints.passPrev[pass][k], p->rowBuffers.passPrevHandle[pass],
                  p->rows.passRowBytes[pass] + 1))
      ok = false;
  }
  return ok;
}

// The host refused a block the read needs. Nothing is written through a
// missing handle: the error is reported, the end signalled, and the image
// ends for good, since a save point or buffer is missing that a later call
// would need to continue with the right rows.
uint32_t EndForLackOfMemory(PngProc* p, bool errorReported = false) {
  if (!errorReported)
    SoReportError(p);
  SoSignalBreak(p, kBreakEnd);
  EndForGood(p);
  return 0;
}

uint32_t TakeSavePoint(PngProc* p, bool errorReported = false) {
  if (!WriteSavePoint(p))
    return EndForLackOfMemory(p, errorReported);
  p->save.savePointCount += 1;
  return 0;
}

// Keeps a ready plain row as the previous row. Copy when the output step
// rewrites the row buffer; otherwise the two buffers trade places: the row
// buffer becomes the previous row and the old previous row's buffer takes the
// next row. The buffers live for the document. row is the locked row buffer,
// which the caller unlocks through the handle it locked.
void KeepPlainRow(PngProc* p, const uint8_t* row) {
  if (RowRewrittenInPlace(p)) {
    if (p->rowBuffers.prevRowHandle == p->rows.rowHandle)
      return;
    uint8_t* keep = (uint8_t*)SYSNativeLock(p->rowBuffers.prevRowHandle);
    memcpy(keep, row, p->rows.rowBytes + 1);
    SYSNativeUnlock(p->rowBuffers.prevRowHandle);
    return;
  }
  const MemHandle previous = p->rowBuffers.prevRowHandle;
  p->rowBuffers.prevRowHandle = p->rows.rowHandle;
  p->rows.rowHandle = previous;
}

// An interlaced row from its pass rows to output with the row buffer locked
// once: assembled, counted in nextRow, converted and output. The outcome of
// the assembly, or kRowNoMemory when the conversion was refused its alpha
// plane.
uint32_t AssembleAndOutputInterlacedRow(PngProc* p) {
  if (p->rows.rowHandle == 0)
    return kRowNoMemory;
  uint8_t* row = (uint8_t*)SYSNativeLock(p->rows.rowHandle);
  uint32_t outcome = AssembleInterlacedRowInto(p, row);
  if (outcome == kRowReady) {
    p->save.nextRow += 1;
    if (PutImageRow(p, row) != 0)
      outcome = kRowNoMemory;
  }
  SYSNativeUnlock(p->rows.rowHandle);
  return outcome;
}

// Seeks plain row r in imageStream and reads it into buffer: its outcome,
// and in *got the bytes read.
uint32_t FetchPlainRow(PngProc* p, uint32_t r, uint8_t* buffer, uint32_t* got) {
  const uint32_t want = p->rows.rowBytes + 1;
  HostStream* s = p->imageStream;
  s->seek(s, kSeekFromStart, want * r);
  *got = 0;
  const int32_t status = s->read(s, buffer, want, got);
  ClearUpperVectorState(p);
  if (status != 0)
    return status == kStreamEnd ? kRowMissing : kRowFailed;
  return *got != want ? kRowMissing : kRowReady;
}

// True when the row after nextRow is read together with it: there is one,
// it has its buffer, and the rows are unfiltered as they were read (no
// palette clamping between two rows).
bool ReadsAhead(const PngProc* p) {
  return p->rowBuffers.aheadRowHandle != 0 && p->format.clampIndices == 0 &&
         p->save.nextRow + 1 < p->image.height;
}

// Seeks row nextRow in imageStream and reads it into the locked row buffer;
// a row that arrived whole is unfiltered and clamped. Where the image reads
// ahead, the next row is read too and, when it arrived whole, unfiltered
// with this one and held; otherwise it is left to be read in its turn, which
// gives it its outcome at its own row.
uint32_t ReadPlainRow(PngProc* p, uint8_t* row) {
  uint32_t got = 0;
  const uint32_t outcome = FetchPlainRow(p, p->save.nextRow, row, &got);
  if (outcome != kRowReady)
    return outcome;
  if (ReadsAhead(p)) {
    uint8_t* ahead = (uint8_t*)SYSNativeLock(p->rowBuffers.aheadRowHandle);
    uint32_t aheadGot = 0;
    if (FetchPlainRow(p, p->save.nextRow + 1, ahead, &aheadGot) == kRowReady) {
      UnfilterRowPair(p, row, ahead, p->rowBuffers.prevRowHandle);
      p->rowBuffers.aheadRow = p->save.nextRow + 2;
    } else {
      UnfilterRow(p, row, 0, p->rowBuffers.prevRowHandle);
    }
    SYSNativeUnlock(p->rowBuffers.aheadRowHandle);
    return kRowReady;
  }
  UnfilterRow(p, row, 0, p->rowBuffers.prevRowHandle);
  ClampPaletteIndices(p, row, got);
  return kRowReady;
}

// True when the row buffer read ahead holds row nextRow, unfiltered.
bool HoldsNextRow(const PngProc* p) {
  return p->rowBuffers.aheadRow != 0 && p->rowBuffers.aheadRow - 1 == p->save.nextRow;
}

// A plain row from reading to output with its buffer locked once: read,
// kept as the previous row, counted in nextRow, converted and output. The
// outcome of the read, or kRowNoMemory when a buffer is missing or the
// conversion was refused its alpha plane.
uint32_t ReadAndOutputPlainRow(PngProc* p) {
  // A plain image is one pass, pass 0, whose rows are the image's: its pass
  // row counter follows nextRow, since unfiltering takes a row whose counter
  // is 0 as the first (no previous row).
  p->save.passRow[0] = p->save.nextRow;
  if (p->rows.rowHandle == 0 || p->rowBuffers.prevRowHandle == 0)
    return kRowNoMemory;
  if (!ImageStreamUsable(p))
    return kRowMissing;
  const bool held = HoldsNextRow(p);
  if (held) {
    // The row read ahead takes the row buffer's place, and the row buffer
    // becomes the one the next row is read ahead into.
    const MemHandle ahead = p->rowBuffers.aheadRowHandle;
    p->rowBuffers.aheadRowHandle = p->rows.rowHandle;
    p->rows.rowHandle = ahead;
    p->rowBuffers.aheadRow = 0;
  }
  const MemHandle rowHandle = p->rows.rowHandle;
  uint8_t* row = (uint8_t*)SYSNativeLock(rowHandle);
  uint32_t outcome = held ? kRowReady : ReadPlainRow(p, row);
  if (outcome == kRowReady) {
    KeepPlainRow(p, row);
    p->save.nextRow += 1;
    if (PutImageRow(p, row) != 0)
      outcome = kRowNoMemory;
  }
  SYSNativeUnlock(rowHandle);
  return outcome;
}

}  // namespace

// Only the slots under the mark can hold a handle.
void FreeSavePoints(PngProc* p) {
  const uint32_t inUse = p->savePointSlotsInUse;
  for (uint32_t k = 0; k < inUse; ++k) {
    if (p->savePoints.prevRow[k] != 0) {
      SYSNativeFree(p->savePoints.prevRow[k]);
      p->savePoints.prevRow[k] = 0;
    }
    for (uint32_t pass = 0; pass < kPassCount; ++pass) {
      if (p->savePoints.passPrev[pass][k] != 0) {
        SYSNativeFree(p->savePoints.passPrev[pass][k]);
        p->savePoints.passPrev[pass][k] = 0;
      }
    }
  }
  p->savePointSlotsInUse = 0;
}

bool ReadMayGoOn(const PngProc* p) {
  return p->chunk.idatHeaderPos != 0 && p->save.savePointCount < kEndedForGood;
}

void ResumeRows(PngProc* p) {
  if (p->save.savePointCount > 0)
    RestoreSavePoint(p);
  // A row read ahead by the previous call is kept only when this call goes
  // on from the state that call left; otherwise it is read again.
  if (p->rowBuffers.aheadSavePointCount != p->save.savePointCount)
    p->rowBuffers.aheadRow = 0;
}

uint32_t ReadRows(PngProc* p) {
  for (;;) {
    if (p->save.nextRow >= p->image.height) {
      // A host that answers 0 to every signal still gets the end in this call.
      for (uint32_t asked = 1; SoSignalBreak(p, kBreakEnd) == 0 && asked < kBreakEndRepeats;
           ++asked) {
      }
      return TakeSavePoint(p);
    }
    // A ready row comes back already output.
    const uint32_t outcome =
        IsInterlaced(p) ? AssembleAndOutputInterlacedRow(p) : ReadAndOutputPlainRow(p);
    switch (outcome) {
      case kRowReady:
        if (SoSignalBreak(p, kBreakRow) != 0) {
          TakeSavePoint(p);
          p->rowBuffers.aheadSavePointCount = p->save.savePointCount;
          return 0;
        }
        break;
      case kRowMissing:
        if (p->save.nextRow == 0) {
          SoReportError(p);
          return TakeSavePoint(p, true);
        }
        SoSignalBreak(p, kBreakEnd);
        p->save.savePointCount += 1;
        return 0;
      case kRowNoMemory:
        p->rowBuffers.aheadRow = 0;
        return EndForLackOfMemory(p);
      default:  // kRowFailed
        SoReportError(p);
        return TakeSavePoint(p, true);
    }
  }
}
