// The walk over the chunks before the image data: palette, transparency,
// gamma and resolution here, the chunks of other handlers (the text) through
// the table the walk is given; then the bitmap header and the opening of the
// image data.
#include "png/png_stream.h"
#include "record/host_read.h"
#include "record/so_call.h"

namespace {

enum : uint32_t {
  kMaxPlteBytes = 4096,
  kMaxPaletteAlphaBytes = 256,
};

// Reads up to n bytes (at most the scratch area's size) from the chunk's
// data on into the scratch area and lowers chunk.length by what was
// delivered, which keeps the walk's skip correct however much arrived.
// Chunks of a fixed layout are read at that size (2, 4, 6 or 9 bytes)
// whatever their length says: a shorter chunk is read past its end, and
// chunk.length, taken as signed, goes below zero, which the skip moves back
// by. Returns the bytes delivered.
uint32_t ReadChunkData(PngProc* p, uint32_t n) {
  HostStream* fs = p->fileStream;
  uint32_t total = 0;
  bool more = true;
  while (total < n && more)
    total += ReadSome(fs, p->scratch + total, n - total, &more);
  p->chunk.length -= total;
  return total;
}

void HandlePLTE(PngProc* p) {
  if (p->chunk.length > kMaxPlteBytes || p->image.colorType != kColourTypePalette)
    return;
  const uint32_t got = ReadChunkData(p, p->chunk.length);
  p->format.paletteCount = got / 3;
  const uint8_t* b = p->scratch;
  SoNoArg(p, kSoPaletteBegin);
  for (uint32_t i = 0; i < p->format.paletteCount; ++i)
    SoEntry(p, kSoPaletteEntry, b[3 * i], b[3 * i + 1], b[3 * i + 2]);
  SoNoArg(p, kSoPaletteEnd);

  // Indices the palette does not cover are clamped on output; raised only.
  const uint32_t n = p->format.paletteCount;
  if (n >= 1 && ((p->image.bitDepth == 2 && n <= 3) || (p->image.bitDepth == 4 && n <= 15) ||
                 (p->image.bitDepth == 8 && n <= 255)))
    p->format.clampIndices = 1;
}

void HandletRNS(PngProc* p) {
  PngBitmapHeader* h = &p->bitmapHeader;
  const uint8_t* b = p->scratch;
  switch (p->image.colorType) {
    case kColourTypeGrey:
      ReadChunkData(p, 2);
      h->transparencyFlags = kTransparencyGreyKey;
      h->transparentGrey = b[0] * 256u + b[1];
      return;
    case kColourTypeRgb:
      // The low byte of each 16-bit sample: red, green, blue from bit 0 up.
      ReadChunkData(p, 6);
      h->transparencyFlags = kTransparencyRgbKey;
      h->transparentRgb = b[1] + b[3] * 256u + b[5] * 65536u;
      return;
    case kColourTypePalette: {
      if (p->chunk.length > kMaxPaletteAlphaBytes)
        SoReportError(p);
      // Never more than the scratch area holds; the walk's skip passes over
      // whatever is left of a longer chunk.
      const uint32_t want =
          p->chunk.length < kScratchBytes ? p->chunk.length : (uint32_t)kScratchBytes;
      const uint32_t got = ReadChunkData(p, want);
      SoNoArg(p, kSoAlphaBegin);
      // Stored is opacity; the host takes transparency (0 opaque). Entries
      // the chunk does not cover go out opaque.
      for (uint32_t i = 0; i < p->format.paletteCount; ++i) {
        const uint8_t t = i < got ? (uint8_t)(255 - b[i]) : 0;
        SoEntry(p, kSoAlphaEntry, t, t, t);
      }
      SoNoArg(p, kSoAlphaEnd);
      h->transparencyFlags = kTransparencyPalette;
      return;
    }
    default:  // alpha channel images carry their own transparency
      return;
  }
}

void HandlegAMA(PngProc* p) {
  HostStream* fs = p->fileStream;
  uint32_t pos = 0;
  fs->tell(fs, &pos);
  p->gamma.chunkPos = pos - kChunkHeaderBytes;
  ReadChunkData(p, 4);
  SelectGammaTable(&p->gamma, ReadBe32(p->scratch));
}

// Per metre to per inch: v * 254 / 10000 in 32-bit arithmetic, one more when
// that one more, scaled back by 39.37 and truncated, gives v again.
uint32_t PerMetreToPerInch(uint32_t v) {
  const uint32_t r = (uint32_t)(v * 254u) / 10000u;
  const double back = (double)(r + 1u) * 39.37;
  if ((uint32_t)(int64_t)back == v)
    return r + 1;
  return r;
}

void HandlepHYs(PngProc* p) {
  ReadChunkData(p, 9);
  const uint8_t* b = p->scratch;
  uint32_t x = ReadBe32(b);
  uint32_t y = ReadBe32(b + 4);
  if (x == 0xFFFFFFFFu)
    x = 0;
  if (y == 0xFFFFFFFFu)
    y = 0;
  PngBitmapHeader* h = &p->bitmapHeader;
  h->xResolution = x;
  h->yResolution = y;
  // Unit 0: an aspect ratio, kept as read. Any other unit counts as metres.
  if (b[8] != 0) {
    h->xResolution = PerMetreToPerInch(x);
    h->yResolution = PerMetreToPerInch(y);
  }
}

const ChunkHandler kHandlers[] = {
    {ChunkPLTE, &HandlePLTE},
    {ChunktRNS, &HandletRNS},
    {ChunkgAMA, &HandlegAMA},
    {ChunkpHYs, &HandlepHYs},
};

void HandleChunk(PngProc* p, const ChunkHandlerTable& more) {
  for (const ChunkHandler& h : kHandlers) {
    if (h.type == p->chunk.type) {
      h.handle(p);
      return;
    }
  }
  for (uint32_t k = 0; k < more.count; ++k) {
    if (more.entries[k].type == p->chunk.type) {
      more.entries[k].handle(p);
      return;
    }
  }
}

// Moves from where the handler left the stream past the rest of the data and
// the CRC. The distance is what is left of chunk.length taken as signed (a
// handler that read past a short chunk made it negative) plus the CRC; one
// beyond the signed 32-bit range is taken in two steps.
int32_t SkipRestOfChunk(PngProc* p) {
  HostStream* fs = p->fileStream;
  const int64_t distance = (int64_t)(int32_t)p->chunk.length + kCrcBytes;
  if (distance <= INT32_MAX)
    return fs->seek(fs, kSeekFromCurrent, (uint32_t)(int32_t)distance);
  const int32_t status = fs->seek(fs, kSeekFromCurrent, p->chunk.length);
  return status != 0 ? status : fs->seek(fs, kSeekFromCurrent, kCrcBytes);
}

}  // namespace

void WalkChunks(PngProc* p, const ChunkHandlerTable& more) {
  int32_t status = ReadChunkHeader(p);
  for (;;) {
    if (p->chunk.type == ChunkIEND || p->chunk.type == ChunkIDAT) {
      if (status != 0)
        SoReportError(p);
      return;
    }
    if (status != 0) {
      SoReportError(p);
      return;
    }
    HandleChunk(p, more);
    status = SkipRestOfChunk(p);
    if (status != 0) {
      SoReportError(p);
      return;
    }
    status = ReadChunkHeader(p);
  }
}

// 2-bit rows are delivered widened to 4 bits per pixel.
void PutBitmapHeader(PngProc* p) {
  if (p->bitmapHeader.outBitsPerPixel == 2)
    p->bitmapHeader.outBitsPerPixel = 4;
  SoImageHeader(p);
}

void OpenImageData(PngProc* p) {
  if (p->chunk.type != ChunkIDAT)
    return;
  const int32_t status = SetUpImageStream(p);
  // A length with its top bit set was reported by the walk already.
  if (status != 0 && status != kStreamBadLength)
    SoReportError(p);
}

void ForgetImageData(PngProc* p) {
  CloseImageStream(p);
  p->chunk.idatHeaderPos = 0;
}
