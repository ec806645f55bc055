// The entry points that read a document: open, section, read, and the file
// position's record and return. Each is the sequence of the steps it takes;
// the steps are the pipeline's, in png/ (the file and its chunks), meta/ (the
// properties and text) and decode/ (the rows).
#include <string.h>

#include "decode/row_decode.h"
#include "meta/properties.h"
#include "png/png_stream.h"
#include "record/so_call.h"

namespace {

enum : uint32_t {
  kOpenAnswerFlags = 4,
  kOpenAnswer = 0x10100,
  kNameOffsetInId = 3,
  kHeaderOnlyBit = 1,
};

// The open words and the XMP choice of the host's open record.
void TakeOpenInfo(PngProc* p, const OpenInfo* openInfo) {
  if (openInfo->openWords != nullptr)
    memcpy(p->choices.openWords, openInfo->openWords, sizeof p->choices.openWords);
  const uint32_t flags = openInfo->flags;
  if (flags & kOpenXmpAsProperties) {
    p->meta.xmpAsProperties = 1;
  } else if (flags & kOpenXmpAsObject) {
    p->meta.xmpAsObject = 1;
  }
}

void AnswerOpenInfo(OpenInfo* openInfo) {
  openInfo->flags = kOpenAnswerFlags;
  openInfo->answer = kOpenAnswer;
  memcpy(openInfo->name, VwPngId + kNameOffsetInId, strlen("PNG") + 1);
}

// The scratch area, locked from open to close. False when the host refused it.
bool AllocScratch(PngProc* p) {
  p->scratchHandle = SYSNativeAlloc(kScratchBytes);
  if (p->scratchHandle == 0)
    return false;
  p->scratch = static_cast<uint8_t*>(SYSNativeLock(p->scratchHandle));
  return true;
}

// The host option, once per document.
void ReadHostOption(PngProc* p) {
  if (p->save.optionsRead != 0)
    return;
  void* optionSet = (void*)(uintptr_t)p->choices.openWords[3];
  if (optionSet != nullptr) {
    uint32_t value = 0;
    uint32_t size = 4;
    UTGetOption(optionSet, kOptionHeaderOnly, &value, &size);
    if (value & kHeaderOnlyBit)
      p->choices.headerOnly = 1;
  }
  p->save.optionsRead = 1;
}

}  // namespace

extern "C" {

uint32_t VwStreamOpen(HostStream* fileStream,
                      uint32_t fileId,
                      void* /*reserved*/,
                      OpenInfo* openInfo,
                      PngProc* p) {
  ResetProc(p);
  // Without an open record there is nothing to answer and no flags to read.
  if (openInfo == nullptr)
    return kVwBadFile;
  TakeOpenInfo(p, openInfo);
  if ((fileId & 0xFFFFu) != kPngFileId)
    return kVwBadFile;
  AnswerOpenInfo(openInfo);

  p->fileStream = fileStream;
  if (!AllocScratch(p))
    return kVwNoMemory;
  return ReadImageHeader(p);
}

uint32_t VwStreamSection(HostStream* stream, PngProc* p) {
  // Without the scratch area (a refused open) there is nothing to read into.
  if (p->scratch == nullptr)
    return kVwBadFile;
  ReadHostOption(p);
  p->fileStream = stream;

  // A second section call on the document replaces what the first set up.
  ForgetImageData(p);

  SoSetSectionParam(p);
  PutImagePropertyBlock(p);
  SoSetSectionKind(p);
  WalkChunks(p, kTextChunkHandlers);
  PutBitmapHeader(p);
  OpenImageData(p);

  const uint32_t status = SetUpRowGeometry(p);
  if (status != kVwOk)
    return status;
  if (p->choices.headerOnly == 1)
    SoSignalBreak(p, kBreakEnd);
  return kVwOk;
}

uint32_t VwStreamRead(HostStream* fileStream, PngProc* p) {
  if (!ReadMayGoOn(p)) {
    SoSignalBreak(p, kBreakEnd);
    return 0;
  }
  p->fileStream = fileStream;
  ForgetSourcePosition(p);
  ResumeRows(p);
  return ReadRows(p);
}

uint32_t VwStreamTell(HostStream* /*stream*/, PngProc* p) {
  if (p->fileStream == nullptr)
    return 1;
  uint32_t position = 0;
  p->fileStream->tell(p->fileStream, &position);
  p->save.filePos = position;
  return 0;
}

// Without a file stream there is nothing to move; answered like Tell.
uint32_t VwStreamSeek(HostStream* /*stream*/, PngProc* p) {
  if (p->fileStream == nullptr)
    return 1;
  p->fileStream->seek(p->fileStream, kSeekFromStart, p->save.filePos);
  return 0;
}

}  // extern "C"
