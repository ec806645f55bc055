// The primitives through which properties and text leave the module: bytes
// as 16-bit character units in runs of at most 256, and the three image
// properties (width, height, bits per pixel) under consecutive tag ids.
#include "meta/properties.h"
#include "record/host_read.h"
#include "record/so_call.h"

namespace {

enum : uint32_t { kRunUnits = 256, kReadBlockBytes = 256, kPropertyCodeRepeat = 13 };

// Collects units and passes them on whenever the run is full.
struct TextRun {
  uint16_t units[kRunUnits];
  uint16_t count;
};

void AppendUnit(PngProc* p, TextRun* run, uint8_t byte, uint32_t charset) {
  run->units[run->count++] = byte;
  if (run->count == kRunUnits) {
    SoPutChars(p, run->units, kRunUnits, charset);
    run->count = 0;
  }
}

void FlushRun(PngProc* p, TextRun* run, uint32_t charset) {
  if (run->count > 0)
    SoPutChars(p, run->units, run->count, charset);
  run->count = 0;
}

// Passes what the stream delivers until it delivers nothing, answers a
// nonzero status, or maxBytes bytes have been passed.
void PassStream(PngProc* p, HostStream* stream, uint32_t charset, uint64_t maxBytes) {
  if (stream == nullptr)
    return;
  TextRun run;
  run.count = 0;
  uint8_t block[kReadBlockBytes];
  uint64_t passed = 0;
  bool more = true;
  while (passed < maxBytes && more) {
    uint32_t want = kReadBlockBytes;
    if (maxBytes - passed < want)
      want = (uint32_t)(maxBytes - passed);
    const uint32_t got = ReadSome(stream, block, want, &more);
    for (uint32_t i = 0; i < got; ++i)
      AppendUnit(p, &run, block[i], charset);
    passed += got;
  }
  FlushRun(p, &run, charset);
}

}  // namespace

uint32_t PutChunkText(PngProc* p,
                      const uint8_t* bytes,
                      uint32_t count,
                      uint32_t charset,
                      uint16_t stopAtNul) {
  if (count == 0 || bytes == nullptr)
    return 0;
  TextRun run;
  run.count = 0;
  uint32_t consumed = 0;
  while (consumed < count) {
    const uint8_t b = bytes[consumed];
    if (stopAtNul && b == 0)
      break;
    AppendUnit(p, &run, b, charset);
    ++consumed;
  }
  FlushRun(p, &run, charset);
  return consumed;
}

void PutStreamText(PngProc* p, HostStream* stream, uint32_t charset) {
  PassStream(p, stream, charset, UINT64_MAX);
}

void PutStreamTextLimited(PngProc* p, HostStream* stream, uint32_t charset, uint32_t maxBytes) {
  PassStream(p, stream, charset, maxBytes);
}

void PutImageProperty(PngProc* p, uint32_t propertyId, PropertyValue* value) {
  SoTagBegin(p, TagKindImageProperty, propertyId, nullptr);
  for (uint32_t i = 0; i < kPropertyCodeRepeat; ++i)
    SoPutCode(p, kImagePropertyCode);
  SoTagEnd(p, TagKindImageProperty, propertyId);
  SoTagField(p, propertyId);
  SoTagValue(p, value);
}

void PutImagePropertyBlock(PngProc* p) {
  const uint32_t first = p->save.nextTagId;
  const uint32_t ids[3] = {kPropertyWidth, kPropertyHeight, kPropertyBitsPerPixel};
  const uint32_t values[3] = {p->image.width, p->image.height, p->format.bitsPerPixel};
  TagInfo info;
  PropertyValue value;
  for (uint32_t k = 0; k < 3; ++k) {
    info.id = ids[k];
    value.value = values[k];
    SoTagBegin(p, TagKindProperty, first + k, &info);
    PutImageProperty(p, ids[k], &value);
    SoTagEnd(p, TagKindProperty, first + k);
  }
  p->save.nextTagId = first + 3;
}
