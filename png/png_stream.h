// Internal routines of the PNG stream: open and IHDR, the chunk walk, gamma
// selection, the IDAT continuation stream and the row geometry.
#ifndef PNGFILTER_PNG_PNG_STREAM_H_
#define PNGFILTER_PNG_PNG_STREAM_H_

#include "filter/png_proc.h"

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

// Releases imageStream if the host opened one.
void CloseImageStream(PngProc* p);

// Row and pass geometry and the row buffers. Returns 0, 9 for a width or row
// size the module cannot address, 13 when a buffer cannot be allocated.
uint32_t SetUpRowGeometry(PngProc* p);

// Frees the row and pass buffers (shared handles once) and zeroes them.
void FreeRowBuffers(PngProc* p);

// Pixel bits of the file's pixels: depth times samples.
static inline uint32_t PixelBits(const PngProc* p) {
  uint32_t samples = ((p->colorType & 3) == 2) ? 3 : 1;
  if (p->colorType & 4)
    samples += 1;
  return p->bitDepth * samples;
}

#endif  // PNGFILTER_PNG_PNG_STREAM_H_
