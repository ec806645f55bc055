// The tEXt, zTXt and iTXt handler: one byte-driven state machine shared by
// the three chunk types turns a chunk into one text property (keyword as the
// name, text as the value). Compressed text is read through a host window
// and decompressing stream, cut after kTextStreamCap bytes.
#include <string.h>

#include "meta/properties.h"
#include "record/host_read.h"
#include "record/so_call.h"

namespace {

// The field the next byte of the chunk belongs to.
enum TextState : uint16_t {
  StateKeyword = 1,
  StateCompressionFlag = 2,
  StateCompressionMethod = 3,
  StateLanguageTag = 4,
  StateTranslatedKeyword = 5,
  StateText = 6,
};

// Opens a window over [start, end) of the file and a text decompressing
// stream on it, and passes the decompressed text on. The caller closes both
// streams.
void PutCompressedText(PngProc* p,
                       uint32_t start,
                       uint32_t end,
                       uint32_t charset,
                       HostStream** window,
                       HostStream** inflate) {
  // A window is asked for only when it holds at least one byte; a datastream
  // of a single byte gives an empty value.
  if (start >= end)
    return;

  HostStream* opened = OpenFileWindow(p, start, end);
  if (opened == nullptr)
    return;
  *window = opened;

  InflateOpenParams z;
  memset(&z, 0, sizeof z);
  z.source = opened;
  z.mode = kInflateModeText;
  HostStream* text = nullptr;
  if (opened->open(&text, kOpenInflate, &z, 1) != 0 || text == nullptr)
    return;
  *inflate = text;

  PutStreamTextLimited(p, text, charset, kTextStreamCap);
}

const ChunkHandler kTextHandlerEntries[] = {
    {ChunktEXt, &PutTextChunk},
    {ChunkzTXt, &PutTextChunk},
    {ChunkiTXt, &PutXmpChunk},
};

}  // namespace

const ChunkHandlerTable kTextChunkHandlers = {
    kTextHandlerEntries, sizeof kTextHandlerEntries / sizeof kTextHandlerEntries[0]};

HostStream* OpenFileWindow(PngProc* p, uint64_t start, uint64_t end) {
  HostStream* fs = p->fileStream;
  WindowOpenParams w;
  memset(&w, 0, sizeof w);
  w.source = fs;
  w.start = start;
  w.end = end;
  HostStream* window = nullptr;
  if (fs->open(&window, kOpenWindow, &w, 1) != 0)
    return nullptr;
  return window;
}

void PutTextChunk(PngProc* p) {
  HostStream* fs = p->fileStream;
  const uint32_t length = p->chunk.length;
  const uint32_t type = p->chunk.type;

  // Without a position nothing is read, so there is nothing to seek back to.
  uint32_t dataStart = 0;
  if (fs->tell(fs, &dataStart) != 0)
    return;

  HostStream* window = nullptr;
  HostStream* inflate = nullptr;
  const uint32_t minimum = type == ChunktEXt ? 2 : 3;
  if (length >= minimum && (uint64_t)dataStart + length <= 0xFFFFFFFFu) {
    const uint32_t tag = p->save.nextTagId;
    TagInfo info;
    info.id = tag;
    SoTagBegin(p, TagKindProperty, tag, &info);
    SoTagBegin(p, TagKindPropertyName, tag, &info);

    uint16_t state = StateKeyword;
    uint16_t compressed = 0;
    uint32_t consumed = 0;
    uint8_t* block = p->scratch;
    while (consumed < length) {
      uint32_t want = length - consumed;
      if (want > kScratchBytes)
        want = kScratchBytes;
      bool more = false;
      const uint32_t got = ReadSome(fs, block, want, &more);

      // The chunk's reading stops early at a compression method the module
      // does not know, and once compressed text is handed to its own stream.
      uint32_t i = 0;
      bool stop = false;
      while (i < got && !stop) {
        switch (state) {
          case StateKeyword:
            i += PutChunkText(p, block + i, got - i, CharsetLatin1, 1);
            if (i < got) {
              SoTagEnd(p, TagKindPropertyName, kTagNameEnd);
              i++;
              state = type == ChunktEXt   ? StateText
                      : type == ChunkzTXt ? StateCompressionMethod
                                          : StateCompressionFlag;
            }
            break;
          case StateCompressionFlag:
            compressed = block[i] == 1;
            i++;
            state = StateCompressionMethod;
            break;
          case StateCompressionMethod: {
            const bool mustBeZero = type == ChunkzTXt || compressed;
            if (mustBeZero && block[i] != 0) {
              stop = true;
              break;
            }
            i++;
            state = type == ChunkzTXt ? StateText : StateLanguageTag;
            break;
          }
          case StateLanguageTag:
          case StateTranslatedKeyword: {
            const uint32_t charset = state == StateLanguageTag ? CharsetLatin1 : CharsetUtf8;
            i += PutChunkText(p, block + i, got - i, charset, 1);
            if (i < got) {
              i++;
              state = state == StateLanguageTag ? StateTranslatedKeyword : StateText;
            }
            break;
          }
          default:  // StateText
            if (type == ChunktEXt || (type == ChunkiTXt && !compressed)) {
              PutChunkText(p, block + i, got - i, type == ChunktEXt ? CharsetLatin1 : CharsetUtf8,
                           0);
              i = got;
              break;
            }
            // Compressed text: the window starts one byte after the first
            // byte of the datastream and runs to the end of the chunk.
            PutCompressedText(p, dataStart + consumed + i + 1, dataStart + length,
                              type == ChunkzTXt ? CharsetLatin1 : CharsetUtf8, &window, &inflate);
            stop = true;
            break;
        }
      }
      consumed += got;
      if (!more || stop)
        break;
    }

    if (state == StateKeyword)
      SoTagEnd(p, TagKindPropertyName, kTagNameEnd);
    SoTagEnd(p, TagKindProperty, tag);
    p->save.nextTagId = tag + 1;
  }

  if (inflate != nullptr)
    inflate->close(inflate);
  if (window != nullptr)
    window->close(window);
  if (dataStart != 0)
    fs->seek(fs, kSeekFromStart, dataStart);
}
