// Opening a document: the reset of the record, the answer to the host's open
// record, the scratch buffer, and the IHDR chunk with the image fields and
// bitmap header defaults it gives. Also the reader of one chunk header.
#include <string.h>

#include "png/png_stream.h"

namespace {

enum : uint32_t {
  kIhdrDataBytes = 13,
  kIhdrWithCrc = 17,
  kSignatureBytes = 8,
  kFirstTagId = 500,
  kOpenAnswerFlags = 4,
  kOpenAnswer = 0x10100,
  kNameOffsetInId = 3,
};

// Bit depths accepted per colour type, as bit masks over the depth.
enum : uint32_t { kGreyDepths = 0x10116, kPaletteDepths = 0x116, kWideDepths = 0x10100 };

struct ColourFormat {
  uint32_t colorModel;
  uint32_t outBitsPerPixel;
  uint32_t bitsPerPixel;
  uint32_t transparencyFlags;
};

// The header and pixel fields for a colour type and depth; false when the
// pair is not a PNG format.
bool FormatOf(uint8_t colorType, uint8_t depth, ColourFormat* f) {
  if (depth > 16)
    return false;
  const uint32_t bit = 1u << depth;
  switch (colorType) {
    case 0:  // grey
      if ((kGreyDepths & bit) == 0)
        return false;
      *f = {depth == 1 ? uint32_t{kColorModelBilevel} : uint32_t{kColorModelGrey},
            depth == 16 ? 8u : depth, depth, kTransparencyNone};
      return true;
    case 2:  // RGB
      if ((kWideDepths & bit) == 0)
        return false;
      *f = {kColorModelRgb, 24, 3u * depth, kTransparencyNone};
      return true;
    case 3:  // palette
      if ((kPaletteDepths & bit) == 0)
        return false;
      *f = {kColorModelPalette, depth, depth, kTransparencyNone};
      return true;
    case 4:  // grey with alpha
      if ((kWideDepths & bit) == 0)
        return false;
      *f = {kColorModelGrey, 8, 2u * depth, kTransparencyGreyAlphaPlane};
      return true;
    case 6:  // RGBA
      if ((kWideDepths & bit) == 0)
        return false;
      *f = {kColorModelRgb, 24, 4u * depth, kTransparencyRgbaPlane};
      return true;
    default:
      return false;
  }
}

}  // namespace

int32_t ReadChunkHeader(PngProc* p) {
  uint8_t header[kChunkHeaderBytes];
  uint32_t got = 0;
  HostStream* s = p->fileStream;
  const int32_t status = s->read(s, header, sizeof header, &got);
  if (got < sizeof header) {
    p->chunkLength = 0;
    p->chunkType = ChunkIEND;
    return status;
  }
  p->chunkLength = ReadBe32(header);
  p->chunkType = ReadBe32(header + 4);
  if (p->chunkLength & kLengthTopBit)
    return kStreamBadLength;
  return status;
}

extern "C" uint32_t VwStreamOpen(HostStream* fileStream,
                                 uint32_t fileId,
                                 void* /*reserved*/,
                                 OpenInfo* openInfo,
                                 PngProc* p) {
  memset(p, 0, PNG_PROC_RESET_BYTES);
  // Without an open record there is nothing to answer and no flags to read.
  if (openInfo == nullptr)
    return kVwBadFile;

  if (openInfo->openWords != nullptr)
    memcpy(p->openWords, openInfo->openWords, sizeof p->openWords);
  const uint32_t flags = openInfo->flags;
  if (flags & kOpenXmpAsProperties) {
    p->xmpAsProperties = 1;
  } else if (flags & kOpenXmpAsObject) {
    p->xmpAsObject = 1;
  }

  if ((fileId & 0xFFFFu) != kPngFileId)
    return kVwBadFile;

  openInfo->flags = kOpenAnswerFlags;
  openInfo->answer = kOpenAnswer;
  memcpy(openInfo->name, VwPngId + kNameOffsetInId, strlen("PNG") + 1);

  p->fileStream = fileStream;
  p->scratchHandle = SYSNativeAlloc(kScratchBytes);
  if (p->scratchHandle == 0)
    return kVwNoMemory;
  p->scratch = static_cast<uint8_t*>(SYSNativeLock(p->scratchHandle));

  fileStream->seek(fileStream, 0, kSignatureBytes);
  p->save.nextRow = 0;
  p->save.optionsRead = 0;
  p->save.nextTagId = kFirstTagId;

  if (ReadChunkHeader(p) != 0 || p->chunkLength != kIhdrDataBytes || p->chunkType != ChunkIHDR) {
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
  p->width = ReadBe32(ihdr);
  p->height = ReadBe32(ihdr + 4);
  p->bitDepth = ihdr[8];
  p->colorType = ihdr[9];
  p->compressionMethod = ihdr[10];
  if (p->compressionMethod != 0)
    return kVwBadCompression;
  p->filterMethod = ihdr[11];
  p->interlaceMethod = ihdr[12];

  // The header is filled even when the size or interlace method is refused.
  uint32_t status = kVwOk;
  if (p->width == 0 || p->height == 0 || p->interlaceMethod >= 2)
    status = kVwBadFile;

  h->imageWidth = p->width;
  h->widthRepeat = p->width;
  h->imageHeight = p->height;
  h->reserved1 = 1;
  h->reserved2 = 1;
  h->xResolution = 0;
  h->yResolution = 0;

  ColourFormat f;
  if (!FormatOf(p->colorType, p->bitDepth, &f))
    return kVwBadFile;
  h->colorModel = f.colorModel;
  h->outBitsPerPixel = f.outBitsPerPixel;
  h->transparencyFlags = f.transparencyFlags;
  p->bitsPerPixel = f.bitsPerPixel;
  return status;
}
