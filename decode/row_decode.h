// Internal routines of row decoding: the row geometry and the Adam7 table,
// unfiltering, the row reader and its save points, interlaced row assembly
// and pixel conversion.
#ifndef PNGFILTER_DECODE_ROW_DECODE_H_
#define PNGFILTER_DECODE_ROW_DECODE_H_

#include "decode/row_forms.h"
#include "png/chunk.h"
#include "record/png_proc.h"

// Adam7. Passes are numbered from 0 throughout the module, in its code and
// its comments: pass k here is the format's pass k + 1. Each pixel of an
// 8 x 8 block belongs to the pass
//
//   0 5 3 5 1 5 3 5
//   6 6 6 6 6 6 6 6
//   4 5 4 5 4 5 4 5
//   6 6 6 6 6 6 6 6
//   2 5 3 5 2 5 3 5
//   6 6 6 6 6 6 6 6
//   4 5 4 5 4 5 4 5
//   6 6 6 6 6 6 6 6
//
// and kAdam7[pass] gives the first column and row of the pass in the block
// and the steps between its columns and rows.
struct Adam7Pass {
  uint8_t columnStart;
  uint8_t columnStep;
  uint8_t rowStart;
  uint8_t rowStep;
};
extern const Adam7Pass kAdam7[kPassCount];

// Pixels in one row of the pass for an image `width` pixels wide, and rows
// of the pass for an image `height` rows high (0: the pass is empty).
static inline uint32_t PassColumns(uint32_t pass, uint32_t width) {
  const Adam7Pass& a = kAdam7[pass];
  return width > a.columnStart ? (width - a.columnStart - 1) / a.columnStep + 1 : 0;
}
static inline uint32_t PassRows(uint32_t pass, uint32_t height) {
  const Adam7Pass& a = kAdam7[pass];
  return height > a.rowStart ? (height - a.rowStart - 1) / a.rowStep + 1 : 0;
}

// Row and pass geometry and the row buffers, decided for the image the
// section found; among them the buffer of the row read ahead, where reading
// two rows together pays. Returns 0, 9 for a width or row size the module
// cannot address, 13 when a buffer cannot be allocated.
uint32_t SetUpRowGeometry(PngProc* p);

// Frees the row and pass buffers (shared handles once) and zeroes them.
void FreeRowBuffers(PngProc* p);

// Row outcomes of the read loop. A ready row is followed by the row signal
// and missing data by the end signal, so those two outcomes are the
// SOSignalBreak kinds that follow them (8 and 2). A failed read is a value no
// kind takes, negative as a signed number like the Read status it stands for.
enum : uint32_t { kRowReady = kBreakRow, kRowMissing = kBreakEnd, kRowFailed = 0x80000001u };
static_assert(kRowReady == 8 && kRowMissing == 2, "the outcomes keep their values");
// A buffer the row needs is missing because the host refused its block.
enum : uint32_t { kRowNoMemory = 13 };

// Undoes the filter named by line[0] in place, against the previous line of
// pass p held in previous (first line of a pass: all zeros, not read).
void UnfilterRow(PngProc* p, uint8_t* line, uint32_t pass, MemHandle previous);

// The same on plain memory: line[0] is the filter byte, line[1..n] the bytes;
// prev has the same layout, or is null for a line whose previous line counts
// as all zeros. UnfilterLine is what UnfilterRow runs, with the row forms
// given (the instance's, or another set this processor runs);
// UnfilterLineScalar is the plain byte-by-byte form that every set is
// checked against.
void UnfilterLine(uint8_t* line,
                  const uint8_t* prev,
                  uint32_t n,
                  uint32_t stride,
                  const RowForms* forms);
void UnfilterLineScalar(uint8_t* line, const uint8_t* prev, uint32_t n, uint32_t stride);

// Two lines of one pass, each with its filter byte at [0]: upper against
// prev (null: upper is a first line), then lower against upper, giving the
// bytes two UnfilterLine calls give. Where both filters look left (Sub,
// Average, Paeth), upper has a previous line and UnfilterPairsTogether holds
// for the stride, the two lines are unfiltered together.
void UnfilterLinePair(uint8_t* upper,
                      uint8_t* lower,
                      const uint8_t* prev,
                      uint32_t n,
                      uint32_t stride,
                      const RowForms* forms);
bool UnfilterPairsTogether(uint32_t stride, const RowForms* forms);
// True when lines of n bytes go together in UnfilterLinePair.
bool UnfilterPairsPay(uint32_t n, uint32_t stride, const RowForms* forms);

// Rows nextRow (upper, passRow[0] naming it) and nextRow + 1 (lower) of a
// plain image, as UnfilterRow on the upper against previous and then on the
// lower against the upper would leave them.
void UnfilterRowPair(PngProc* p, uint8_t* upper, uint8_t* lower, MemHandle previous);

// Clears the upper halves of the vector registers where the instance's forms
// leave them to clear (RowForms::clearUpperState). Called after each read of
// imageStream.
static inline void ClearUpperVectorState(const PngProc* p) {
  if (p->rowForms->clearUpperState != nullptr)
    p->rowForms->clearUpperState();
}

// True for the formats whose output conversion rewrites the row buffer:
// those rows are kept as the previous row by copy, others by exchange.
static inline bool RowRewrittenInPlace(const PngProc* p) {
  return (p->image.colorType & kColourTypeAlphaBit) != 0 || p->image.bitDepth == 16 ||
         p->image.bitDepth == 2;
}

// Row nextRow of an interlaced image, assembled in rowHandle from its pass
// rows: kRowReady, kRowMissing, or kRowNoMemory when a buffer is missing.
uint32_t AssembleInterlacedRow(PngProc* p);
// The same into the row buffer the caller has locked (row[0] is the filter
// byte position, pixels from row + 1).
uint32_t AssembleInterlacedRowInto(PngProc* p, uint8_t* row);

// True when imageStream holds a stream the host actually opened.
static inline bool ImageStreamUsable(const PngProc* p) {
  return p->imageStream != nullptr && p->imageStream != (HostStream*)~(uintptr_t)0;
}

// Clamps palette indices past the palette; byteCount includes the filter byte.
void ClampPaletteIndices(PngProc* p, uint8_t* row, uint32_t byteCount);

// Converts the row (filter byte at row[0]) in place and hands it to the host.
// Returns 0, or 13 when the alpha plane could not be allocated (no output).
uint32_t PutImageRow(PngProc* p, uint8_t* row);

// True when a read call has rows to look for: the image data was found, the
// image has not ended for good, and a save-point slot is left.
bool ReadMayGoOn(const PngProc* p);

// Takes up reading where the state says: the previous rows of the save point
// the state names, and the row read ahead only when the state is the one the
// call that read it left.
void ResumeRows(PngProc* p);

// The read loop: rows from nextRow on, each output and followed by
// SOSignalBreak(8, 0), until the host asks to stop or the image ends; a save
// point at the stop. Problems are reported, not returned: 0.
uint32_t ReadRows(PngProc* p);

// A save-point slot as the read loop sees it: 0 beyond the mark.
static inline MemHandle SavedPrevRow(const PngProc* p, uint32_t k) {
  return k < p->savePointSlotsInUse ? p->savePoints.prevRow[k] : 0;
}
static inline MemHandle SavedPassPrev(const PngProc* p, uint32_t pass, uint32_t k) {
  return k < p->savePointSlotsInUse ? p->savePoints.passPrev[pass][k] : 0;
}

// Brings slot k (below kSavePointSlots) under the mark: the slots it adds are
// cleared, so they hold nothing, as before.
static inline void ClaimSavePointSlot(PngProc* p, uint32_t k) {
  for (uint32_t j = p->savePointSlotsInUse; j <= k; ++j) {
    p->savePoints.prevRow[j] = 0;
    for (uint32_t pass = 0; pass < kPassCount; ++pass)
      p->savePoints.passPrev[pass][j] = 0;
  }
  if (k >= p->savePointSlotsInUse)
    p->savePointSlotsInUse = k + 1;
}

// Frees every save-point slot.
void FreeSavePoints(PngProc* p);

#endif  // PNGFILTER_DECODE_ROW_DECODE_H_
