// The iTXt handler: recognises an XMP packet by its keyword and hands it to
// the host as an embedded object located in the file or as document
// properties read by the host's XMP reader; any other iTXt chunk becomes an
// ordinary text property.
#include <string.h>

#include "meta/properties.h"
#include "record/host_read.h"
#include "record/so_call.h"

namespace {

// The keyword with its NUL.
const uint8_t kXmpKeyword[18] = {'X', 'M', 'L', ':', 'c', 'o', 'm', '.', 'a',
                                 'd', 'o', 'b', 'e', '.', 'x', 'm', 'p', 0};

// Scans past flag, method, language tag and translated keyword for the
// second NUL. The stream stands just after the keyword. On success *offset
// holds the packet's offset counted from the end of the keyword.
bool FindPacket(PngProc* p, uint32_t remaining, uint32_t* offset) {
  HostStream* fs = p->fileStream;
  if (fs->seek(fs, kSeekFromCurrent, 2) != 0)
    return false;
  uint32_t scan = 2;
  uint32_t nuls = 0;
  // Every block asks for the same size, the lesser of the bytes after the
  // keyword and the scratch area; bytes read past the second NUL, or past the
  // chunk, are not used.
  const uint32_t want = remaining < kScratchBytes ? remaining : (uint32_t)kScratchBytes;
  while (scan < remaining) {
    // A read that fails or delivers nothing ends the search unlooked at.
    bool more = false;
    const uint32_t got = ReadSome(fs, p->scratch, want, &more);
    if (!more)
      return false;
    for (uint32_t i = 0; i < got; i++) {
      if (p->scratch[i] == 0 && ++nuls == 2) {
        *offset = scan + i + 1;
        return *offset < remaining;
      }
    }
    scan += got;
  }
  return false;
}

void HandOverPacket(PngProc* p, uint32_t start, uint32_t length) {
  if (p->meta.xmpAsObject) {
    uint32_t objectId = 0;
    SoObjectBegin(p, &objectId);
    SoObjectSource(p, start, length);
    SoNoArg(p, kSoObjectEnd);
    SoObjectPlace(p, objectId);
    return;
  }

  HostStream* window = OpenFileWindow(p, start, (uint64_t)start + length);
  if (window == nullptr)
    return;
  SoTagBegin(p, TagKindXmpProperties, kTagXmpProperties, nullptr);
  XMPSPutDocPropsImp(window, p->soRtnTable, p->userData1, p->userData2);
  SoTagEnd(p, TagKindXmpProperties, kTagXmpProperties);
  window->close(window);
}

}  // namespace

void PutXmpChunk(PngProc* p) {
  HostStream* fs = p->fileStream;
  const uint32_t length = p->chunk.length;

  // Without a position the handler could not come back to the first data
  // byte after reading, so it reads nothing and the chunk is skipped.
  uint32_t dataStart = 0;
  if (fs->tell(fs, &dataStart) != 0)
    return;

  // No room for a packet after the keyword and the four bytes that follow.
  if (length <= 22) {
    PutTextChunk(p);
    return;
  }

  // A short read leaves earlier bytes in the scratch area, so only a full
  // 18-byte read can show the keyword.
  uint32_t got = 0;
  fs->read(fs, p->scratch, 18, &got);
  if (got != 18 || memcmp(p->scratch, kXmpKeyword, 18) != 0) {
    fs->seek(fs, kSeekFromStart, dataStart);
    PutTextChunk(p);
    return;
  }

  // Packet positions are 32-bit file positions: a chunk that would end past
  // them cannot be located and is dropped like a packet without flags.
  if ((p->meta.xmpAsObject || p->meta.xmpAsProperties) &&
      (uint64_t)dataStart + length <= 0xFFFFFFFFu) {
    const uint32_t remaining = length - 18;
    uint32_t offset = 0;
    if (fs->seek(fs, kSeekFromStart, dataStart + 18) == 0 && FindPacket(p, remaining, &offset)) {
      HandOverPacket(p, dataStart + 18 + offset, remaining - offset);
    }
  }
  fs->seek(fs, kSeekFromStart, dataStart);
}
