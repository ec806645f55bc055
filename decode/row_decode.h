// Internal routines of row decoding: unfiltering, the row reader and its
// save points, interlaced row assembly and pixel conversion.
#ifndef PNGFILTER_DECODE_ROW_DECODE_H_
#define PNGFILTER_DECODE_ROW_DECODE_H_

#include "filter/png_proc.h"

// Row outcomes of the read loop.
enum : uint32_t { kRowReady = 8, kRowMissing = 2, kRowFailed = 0x80000001u };

// Undoes the filter named by line[0] in place, against the previous line of
// pass p held in previous (first line of a pass: all zeros, not read).
void UnfilterRow(PngProc* p, uint8_t* line, uint32_t pass, MemHandle previous);

// True for the formats whose output conversion rewrites the row buffer:
// those rows are kept as the previous row by copy, others by exchange.
static inline bool RowRewrittenInPlace(const PngProc* p) {
  return (p->colorType & 4) != 0 || p->bitDepth == 16 || p->bitDepth == 2;
}

uint32_t ReadPlainRow(PngProc* p);
uint32_t AssembleInterlacedRow(PngProc* p);

// Clamps palette indices past the palette; byteCount includes the filter byte.
void ClampPaletteIndices(PngProc* p, uint8_t* row, uint32_t byteCount);

// Converts the row (filter byte at row[0]) in place and hands it to the host.
// Returns 0, or 13 when the alpha plane could not be allocated (no output).
uint32_t PutImageRow(PngProc* p, uint8_t* row);

// Frees every save-point slot.
void FreeSavePoints(PngProc* p);

#endif  // PNGFILTER_DECODE_ROW_DECODE_H_
