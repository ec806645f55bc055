// The image header: the IHDR chunk with the image fields and bitmap header
// defaults it gives. Also the reader of one chunk header.
#include <string.h>

#include "png/png_stream.h"

namespace {

enum : uint32_t {
  kIhdrDataBytes = 13,
  kIhdrWithCrc = 17,
  kSignatureBytes = 8,
  kFirstTagId = 500,
};

// Every colour type and bit depth a PNG file may have, with the header and
// pixel fields it gives: colour model, bits of a delivered pixel, bits of a
// pixel in the file, transparency.
struct ColourFormat {
  uint8_t colorType;
  uint8_t depth;
  uint32_t colorModel;
  uint32_t outBitsPerPixel;
  uint32_t bitsPerPixel;
  uint32_t transparencyFlags;
};
const ColourFormat kFormats[] = {
    {kColourTypeGrey, 1, kColorModelBilevel, 1, 1, kTransparencyNone},
    {kColourTypeGrey, 2, kColorModelGrey, 2, 2, kTransparencyNone},
    {kColourTypeGrey, 4, kColorModelGrey, 4, 4, kTransparencyNone},
    {kColourTypeGrey, 8, kColorModelGrey, 8, 8, kTransparencyNone},
    {kColourTypeGrey, 16, kColorModelGrey, 8, 16, kTransparencyNone},
    {kColourTypeRgb, 8, kColorModelRgb, 24, 24, kTransparencyNone},
    {kColourTypeRgb, 16, kColorModelRgb, 24, 48, kTransparencyNone},
    {kColourTypePalette, 1, kColorModelPalette, 1, 1, kTransparencyNone},
    {kColourTypePalette, 2, kColorModelPalette, 2, 2, kTransparencyNone},
    {kColourTypePalette, 4, kColorModelPalette, 4, 4, kTransparencyNone},
    {kColourTypePalette, 8, kColorModelPalette, 8, 8, kTransparencyNone},
    {kColourTypeGreyAlpha, 8, kColorModelGrey, 8, 16, kTransparencyGreyAlphaPlane},
    {kColourTypeGreyAlpha, 16, kColorModelGrey, 8, 32, kTransparencyGreyAlphaPlane},
    {kColourTypeRgba, 8, kColorModelRgb, 24, 32, kTransparencyRgbaPlane},
    {kColourTypeRgba, 16, kColorModelRgb, 24, 64, kTransparencyRgbaPlane},
};

// The format of a colour type and depth; null when the pair is not a PNG
// format.
const ColourFormat* FormatOf(uint8_t colorType, uint8_t depth) {
  for (const ColourFormat& f : kFormats)
    if (f.colorType == colorType && f.depth == depth)
      return &f;
  return nullptr;
}

}  // namespace

int32_t ReadChunkHeader(PngProc* p) {
  uint8_t header[kChunkHeaderBytes];
  uint32_t got = 0;
  HostStream* s = p->fileStream;
  const int32_t status = s->read(s, header, sizeof header, &got);
  if (got < sizeof header) {
    p->chunk.length = 0;
    p->chunk.type = ChunkIEND;
    return status;
  }
  p->chunk.length = ReadBe32(header);
  p->chunk.type = ReadBe32(header + 4);
  if (p->chunk.length & kLengthTopBit)
    return kStreamBadLength;
  return status;
}

uint32_t ReadImageHeader(PngProc* p) {
  HostStream* fileStream = p->fileStream;
  fileStream->seek(fileStream, kSeekFromStart, kSignatureBytes);
  p->save.nextRow = 0;
  p->save.optionsRead = 0;
  p->save.nextTagId = kFirstTagId;

  if (ReadChunkHeader(p) != 0 || p->chunk.length != kIhdrDataBytes || p->chunk.type != ChunkIHDR) {
    return kVwBadFile;
  }
  // The IHDR data and its CRC, which is not verified. A read that ends inside
  // the data leaves no header to take the image from.
  uint32_t got = 0;
  fileStream->read(fileStream, p->scratch, kIhdrWithCrc, &got);
  if (got < kIhdrDataBytes)
    return kVwBadFile;

  PngBitmapHeader* h = &p->bitmapHeader;
  memset(h, 0, sizeof *h);
  h->headerSize = sizeof *h;

  const uint8_t* ihdr = p->scratch;
  p->image.width = ReadBe32(ihdr);
  p->image.height = ReadBe32(ihdr + 4);
  p->image.bitDepth = ihdr[8];
  p->image.colorType = ihdr[9];
  p->image.compressionMethod = ihdr[10];
  if (p->image.compressionMethod != 0)
    return kVwBadCompression;
  p->image.filterMethod = ihdr[11];
  p->image.interlaceMethod = ihdr[12];

  // The header is filled even when the size or interlace method is refused.
  uint32_t status = kVwOk;
  if (p->image.width == 0 || p->image.height == 0 || p->image.interlaceMethod >= 2)
    status = kVwBadFile;

  h->imageWidth = p->image.width;
  h->widthRepeat = p->image.width;
  h->imageHeight = p->image.height;
  h->reserved1 = 1;
  h->reserved2 = 1;
  h->xResolution = 0;
  h->yResolution = 0;

  const ColourFormat* f = FormatOf(p->image.colorType, p->image.bitDepth);
  if (f == nullptr)
    return kVwBadFile;
  h->colorModel = f->colorModel;
  h->outBitsPerPixel = f->outBitsPerPixel;
  h->transparencyFlags = f->transparencyFlags;
  p->format.bitsPerPixel = f->bitsPerPixel;
  return status;
}
