// Internal routines of the PNG stream: open and IHDR, the chunk walk, gamma
// selection and the IDAT continuation stream.
#ifndef PNGFILTER_PNG_PNG_STREAM_H_
#define PNGFILTER_PNG_PNG_STREAM_H_

#include "png/chunk.h"
#include "record/png_proc.h"

// Reads one 8-byte chunk header into chunk.length and chunk.type. A short read
// gives IEND with the read's status; a length with its top bit set gives -1.
int32_t ReadChunkHeader(PngProc* p);

// From the 8-byte signature on, with the file stream set: the IHDR chunk,
// the image fields it gives and the bitmap header's defaults. The Open
// status: 0, 9 for a file or an image the module cannot read (the header is
// filled all the same when only the size or interlace method is refused), 14
// for an unknown compression method.
uint32_t ReadImageHeader(PngProc* p);

// Walks the chunks from the file stream's position up to the first IDAT or
// IEND: palette, transparency, gamma and resolution are handled here, the
// types in `more` by their handlers, every other chunk skipped. A header that
// cannot be read, or a skip that fails, is reported and ends the walk.
void WalkChunks(PngProc* p, const ChunkHandlerTable& more);

// Hands the bitmap header to the host, with the bits of a delivered pixel.
void PutBitmapHeader(PngProc* p);

// Where the walk stopped at an IDAT chunk, sets up the IdatStream and the
// host's imageStream on it; a failure is reported.
void OpenImageData(PngProc* p);

// Closes the imageStream of an earlier section call and forgets where its
// image data was (chunk.idatHeaderPos 0).
void ForgetImageData(PngProc* p);

// Chooses the 16-entry gamma table for a gAMA value, or switches correction
// off (chunkPos 0) when the value selects none.
void SelectGammaTable(GammaChoice* g, uint32_t gamaValue);

// Sets up the IdatStream over the file stream (standing at the first IDAT
// chunk's data, chunk.length its length) and asks the host for the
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

// Pixel bits of the file's pixels: depth times samples.
static inline uint32_t PixelBits(const ImageHeader* image) {
  const uint8_t type = image->colorType;
  const bool rgb = (type & (kColourTypePaletteBit | kColourTypeColourBit)) == kColourTypeColourBit;
  uint32_t samples = rgb ? 3 : 1;
  if (type & kColourTypeAlphaBit)
    samples += 1;
  return image->bitDepth * samples;
}

#endif  // PNGFILTER_PNG_PNG_STREAM_H_
