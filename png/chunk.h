// PNG chunk framing: the sizes of a chunk's header and CRC, the chunk types
// the module acts on, the big-endian reading of header fields, and the form
// of a chunk handler, through which the chunk walk hands a chunk to whoever
// handles its type.
#ifndef PNGFILTER_PNG_CHUNK_H_
#define PNGFILTER_PNG_CHUNK_H_

#include <stdint.h>

// Chunk framing: an 8-byte header (length, type), the data, a 4-byte CRC. A
// length with its top bit set is not a PNG length.
enum : uint32_t { kChunkHeaderBytes = 8, kCrcBytes = 4, kLengthTopBit = 0x80000000u };

// Chunk types as the four letters read big-endian.
enum : uint32_t {
  ChunkIHDR = 0x49484452,
  ChunkIEND = 0x49454E44,
  ChunkIDAT = 0x49444154,
  ChunkPLTE = 0x504C5445,
  ChunktRNS = 0x74524E53,
  ChunkgAMA = 0x67414D41,
  ChunkpHYs = 0x70485973,
  ChunktEXt = 0x74455874,
  ChunkzTXt = 0x7A545874,
  ChunkiTXt = 0x69545874,
};

// IHDR colour types, and the three bits they are made of.
enum : uint8_t {
  kColourTypeGrey = 0,
  kColourTypeRgb = 2,
  kColourTypePalette = 3,
  kColourTypeGreyAlpha = 4,
  kColourTypeRgba = 6,
  kColourTypePaletteBit = 1,
  kColourTypeColourBit = 2,
  kColourTypeAlphaBit = 4,
};

// Big-endian u32 from 4 bytes.
static inline uint32_t ReadBe32(const uint8_t* b) {
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

// A handler starts at the chunk's first data byte with chunk.length its data
// length, and leaves the stream position plus chunk.length at the end of the
// data: by lowering chunk.length by what it read, or by returning to the first
// data byte with chunk.length whole (the text handlers).
struct PngProc;
struct ChunkHandler {
  uint32_t type;
  void (*handle)(struct PngProc* p);
};
struct ChunkHandlerTable {
  const struct ChunkHandler* entries;
  uint32_t count;
};

#endif  // PNGFILTER_PNG_CHUNK_H_
