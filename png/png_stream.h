// Internal routines of the PNG stream: open and IHDR, the chunk walk, gamma
// selection, the IDAT continuation stream and the row geometry.
#ifndef PNGFILTER_PNG_PNG_STREAM_H_
#define PNGFILTER_PNG_PNG_STREAM_H_

#include "filter/png_proc.h"
#include "png/chunk.h"

// Reads one 8-byte chunk header into chunkLength and chunkType. A short read
// gives IEND with the read's status; a length with its top bit set gives -1.
int32_t ReadChunkHeader(PngProc* p);

// Chooses the 16-entry gamma table for a gAMA value, or switches correction
// off (gamaPos 0) when the value selects none.
void SelectGammaTable(PngProc* p, uint32_t gamaValue);

// Sets up the IdatStream over the file stream (standing at the first IDAT
// chunk's data, chunkLength its length) and asks the host for the
// decompressing imageStream on it. Returns the Open status; on failure
// imageStream is 0.
int32_t SetUpImageStream(PngProc* p);

// From here on the IdatStream takes the file stream to stand anywhere: its
// next use of it positions it absolutely first. Called at the start of every
// call in which imageStream may be read.
static inline void ForgetSourcePosition(PngProc* p) {
  p->idat.sourceMoved = 1;
}

// Releases imageStream if the host opened one.
void CloseImageStream(PngProc* p);

// Row and pass geometry and the row buffers. Returns 0, 9 for a width or row
// size the module cannot address, 13 when a buffer cannot be allocated.
uint32_t SetUpRowGeometry(PngProc* p);

// Frees the row and pass buffers (shared handles once) and zeroes them.
void FreeRowBuffers(PngProc* p);

// Adam7 passes by index 0..6: the first column and row of the pass in each
// 8 x 8 block, and the steps between its columns and rows.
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

// Pixel bits of the file's pixels: depth times samples.
static inline uint32_t PixelBits(const PngProc* p) {
  uint32_t samples = ((p->image.colorType & 3) == 2) ? 3 : 1;
  if (p->image.colorType & 4)
    samples += 1;
  return p->image.bitDepth * samples;
}

#endif  // PNGFILTER_PNG_PNG_STREAM_H_
