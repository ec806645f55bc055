// Internal routines that emit properties and text, and the text and XMP
// chunk handlers of the chunk walk.
#ifndef PNGFILTER_META_PROPERTIES_H_
#define PNGFILTER_META_PROPERTIES_H_

#include "png/chunk.h"
#include "record/png_proc.h"

// Passes bytes as 16-bit units in runs of at most 256; returns the bytes
// consumed (the index of the NUL when stopAtNul stopped at one).
uint32_t PutChunkText(PngProc* p,
                      const uint8_t* bytes,
                      uint32_t count,
                      uint32_t charset,
                      uint16_t stopAtNul);

// Passes everything a stream delivers as units, in runs of at most 256.
void PutStreamText(PngProc* p, HostStream* stream, uint32_t charset);

// Decompressed text of one chunk is passed on up to this many bytes and cut
// there, whatever the host's decompressing stream would still deliver, so a
// host without a limit of its own cannot be made to loop on a text bomb.
enum : uint32_t { kTextStreamCap = 64u << 20 };

// PutStreamText over at most maxBytes bytes of the stream.
void PutStreamTextLimited(PngProc* p, HostStream* stream, uint32_t charset, uint32_t maxBytes);

void PutImageProperty(PngProc* p, uint32_t propertyId, PropertyValue* value);

// Width, height and bits per pixel under three consecutive tag ids.
void PutImagePropertyBlock(PngProc* p);

// Opens a window over [start, end) of the file through the file stream;
// null when the host refuses it. The caller closes the window.
HostStream* OpenFileWindow(PngProc* p, uint64_t start, uint64_t end);

// Chunk handlers; on return the file stream stands at the chunk's first data
// byte and chunk.length is unchanged.
void PutTextChunk(PngProc* p);
void PutXmpChunk(PngProc* p);

// The handlers of tEXt, zTXt and iTXt, for the chunk walk.
extern const ChunkHandlerTable kTextChunkHandlers;

#endif  // PNGFILTER_META_PROPERTIES_H_
