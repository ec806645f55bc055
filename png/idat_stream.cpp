// The IdatStream: a HostStream of the module's own, inside the PngProc, that
// presents the data of consecutive IDAT chunks as one run of bytes and can be
// positioned anywhere in it. The host's decompressing imageStream reads the
// image data through it; the module itself never reads it.
//
// Invariant: idat.chunkStart <= idat.pos <= idat.chunkEnd, and the source stands
// at idat.pos unless idat.sourceMoved is set. The source is the host's file
// stream, which the host may move between two calls (going back to an earlier
// state moves it to that state's position): every read call sets the flag,
// and the first operation that moves the source relatively or reads it
// positions it absolutely first. Every operation that moves the source and
// then fails puts it back where the state says it is.
//
// The chunks entered after the first are remembered in a few marks (the
// file is the host's and does not change under the module): an absolute
// seek starts its walk over the chunk headers at the nearest mark before the
// target, and from the first chunk only when there is none.
#include <string.h>

#include "png/png_stream.h"

namespace {

// The PngProc that owns an IdatStream pointer.
PngProc* ProcFromIdatStream(HostStream* s) {
  return (PngProc*)((char*)s - offsetof(PngProc, idatStream.ops));
}

// Puts the source back at idat.pos if it may have been moved since the
// IdatStream last used it. 0, or the status of the failed seek.
int32_t PlaceSource(PngProc* p) {
  if (p->idat.sourceMoved == 0)
    return 0;
  HostStream* src = p->idatStream.source;
  const int32_t status = src->seek(src, kSeekFromStart, p->idat.pos);
  if (status == 0)
    p->idat.sourceMoved = 0;
  return status;
}

// The chunk just entered becomes the current mark's, or takes a mark of its
// own (the least recently used one once all are taken).
void MarkCurrentChunk(IdatCursor* c) {
  uint32_t m = c->markCurrent;
  if (m == kNoIdatMark) {
    if (c->markCount < kIdatMarks) {
      m = c->markCount++;
    } else {
      m = 0;
      for (uint32_t i = 1; i < kIdatMarks; ++i)
        if (c->marks[i].used < c->marks[m].used)
          m = i;
    }
    c->markCurrent = m;
  }
  c->marks[m] = {c->offset, c->chunkStart, c->chunkEnd, ++c->markClock};

  // A milestone once the chunk lies far enough past the last one; when they
  // are all taken, every other one goes and the spacing doubles.
  IdatMark* milestones = c->marks + kIdatMarks;
  uint32_t& count = c->milestoneCount;
  if (count > 0 && (c->offset < milestones[count - 1].offset ||
                    c->offset - milestones[count - 1].offset < c->milestoneSpacing))
    return;
  if (count == kIdatMilestones) {
    for (uint32_t i = 0; i < kIdatMilestones / 2; ++i)
      milestones[i] = milestones[2 * i];
    count = kIdatMilestones / 2;
    if (c->milestoneSpacing < 0x80000000u)
      c->milestoneSpacing *= 2;
  }
  milestones[count++] = c->marks[m];
}

// The mark nearest before the logical offset target, or kNoIdatMark.
uint32_t NearestMark(const IdatCursor* c, uint32_t target) {
  uint32_t best = kNoIdatMark;
  auto consider = [&](uint32_t i) {
    const IdatMark& m = c->marks[i];
    if (m.offset <= target && (best == kNoIdatMark || m.offset > c->marks[best].offset))
      best = i;
  };
  for (uint32_t i = 0; i < c->markCount; ++i)
    consider(i);
  for (uint32_t i = 0; i < c->milestoneCount; ++i)
    consider(kIdatMarks + i);
  return best;
}

// Makes a marked chunk current, at its first data byte. False when the
// source would not move there; the state and the source are then as before.
bool EnterMarkedChunk(PngProc* p, uint32_t m) {
  HostStream* src = p->idatStream.source;
  IdatMark& mark = p->idat.marks[m];
  if (src->seek(src, kSeekFromStart, mark.start) != 0) {
    src->seek(src, kSeekFromStart, p->idat.pos);
    return false;
  }
  p->idat.chunkStart = mark.start;
  p->idat.chunkEnd = mark.end;
  p->idat.pos = mark.start;
  p->idat.offset = mark.offset;
  p->idat.sourceMoved = 0;
  // The mark stays where it is, for the reader that left it; walking on from
  // here takes a mark of its own.
  p->idat.markCurrent = kNoIdatMark;
  mark.used = ++p->idat.markClock;
  return true;
}

// Reads the header of the chunk that follows the current one and makes it
// the current chunk. 0 on success; -1 for a length with its top bit set (or
// one that runs past the 32-bit positions), -9 when the data ends there (the
// next chunk is not IDAT, or its header cannot be read), or the status of a
// failed Tell. On failure the source is put back at the current chunk's end.
int32_t EnterNextChunk(PngProc* p) {
  HostStream* src = p->idatStream.source;
  uint8_t header[kChunkHeaderBytes];
  uint32_t n = 0;
  src->seek(src, kSeekFromCurrent, kCrcBytes);
  int32_t status = src->read(src, header, sizeof header, &n);
  if (status == 0 && n != sizeof header)
    status = kStreamEnd;
  uint32_t start = 0;
  if (status == 0) {
    const uint32_t length = ReadBe32(header);
    if (ReadBe32(header + 4) != ChunkIDAT) {
      status = kStreamEnd;
    } else if (length & kLengthTopBit) {
      status = kStreamBadLength;
    } else {
      status = src->tell(src, &start);
      if (status == 0 && (uint64_t)start + length > UINT32_MAX)
        status = kStreamBadLength;
      if (status == 0) {
        p->idat.chunkStart = start;
        p->idat.chunkEnd = start + length;
        p->idat.pos = start;
        MarkCurrentChunk(&p->idat);
        return 0;
      }
    }
  }
  src->seek(src, kSeekFromStart, p->idat.chunkEnd);
  return status;
}

// Makes the first IDAT chunk current with the logical offset 0. -9 when its
// header no longer reads as a usable IDAT header; the state and the source
// position are then left as they were.
int32_t EnterFirstChunk(PngProc* p) {
  HostStream* src = p->idatStream.source;
  uint8_t header[kChunkHeaderBytes];
  uint32_t n = 0;
  const uint32_t first = p->idat.firstStart;
  bool ok = src->seek(src, kSeekFromStart, first - kChunkHeaderBytes) == 0 &&
            src->read(src, header, sizeof header, &n) == 0 && n == sizeof header;
  const uint32_t length = ok ? ReadBe32(header) : 0;
  ok = ok && ReadBe32(header + 4) == ChunkIDAT && (length & kLengthTopBit) == 0 &&
       (uint64_t)first + length <= UINT32_MAX;
  if (!ok) {
    src->seek(src, kSeekFromStart, p->idat.pos);
    return kStreamEnd;
  }
  p->idat.chunkStart = first;
  p->idat.chunkEnd = first + length;
  p->idat.pos = first;
  p->idat.offset = 0;
  p->idat.markCurrent = kNoIdatMark;
  p->idat.sourceMoved = 0;
  return 0;
}

int32_t IdatClose(HostStream*) {
  return 0;
}

// Delivers up to count bytes of the joined data. Passing a chunk boundary
// costs a seek past the CRC, a header read and a tell; a request that ends
// exactly at a chunk's end leaves the next header for the next request.
int32_t IdatRead(HostStream* s, void* buffer, uint32_t count, uint32_t* got) {
  PngProc* p = ProcFromIdatStream(s);
  HostStream* src = p->idatStream.source;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t delivered = 0;
  int32_t status = PlaceSource(p);
  while (status == 0 && delivered < count) {
    if (p->idat.pos == p->idat.chunkEnd) {
      status = EnterNextChunk(p);
      if (status != 0)
        break;
      continue;  // a zero-length chunk is passed over at once
    }
    uint32_t want = count - delivered;
    const uint32_t rest = p->idat.chunkEnd - p->idat.pos;
    const bool withinChunk = want <= rest;
    if (!withinChunk)
      want = rest;
    uint32_t n = 0;
    status = src->read(src, out + delivered, want, &n);
    if (n > want)
      n = want;
    delivered += n;
    p->idat.pos += n;
    p->idat.offset += n;
    // A read that takes the rest of a chunk on the way to the next one is
    // judged by what it delivered; one inside a chunk, or one that delivered
    // nothing, passes its status on.
    if (status != 0 && (withinChunk || n == 0))
      break;
    status = 0;
    // Success with nothing delivered: the file ends inside the chunk.
    if (n == 0) {
      status = kStreamEnd;
      break;
    }
  }
  *got = delivered;
  return status;
}

int32_t IdatSeek(HostStream* s, uint32_t whence, uint32_t offsetArg) {
  PngProc* p = ProcFromIdatStream(s);
  HostStream* src = p->idatStream.source;
  int32_t offset = (int32_t)offsetArg;
  switch (whence & 0xFFFFu) {
    case kSeekFromStart: {
      if (offset < 0)
        return kStreamEnd;
      // From the current chunk when the target lies in it or past it and no
      // mark is nearer; else from the nearest mark; else from the first chunk.
      const uint32_t target = (uint32_t)offset;
      const uint32_t currentStart = p->idat.offset - (p->idat.pos - p->idat.chunkStart);
      const uint32_t m = NearestMark(&p->idat, target);
      const bool fromCurrent = p->idat.chunkStart != p->idat.firstStart && currentStart <= target &&
                               (m == kNoIdatMark || p->idat.marks[m].offset <= currentStart);
      if (fromCurrent)
        return IdatSeek(s, kSeekFromCurrent, target - p->idat.offset);
      if (m != kNoIdatMark && EnterMarkedChunk(p, m))
        return IdatSeek(s, kSeekFromCurrent, target - p->idat.offset);
      const int32_t status = EnterFirstChunk(p);
      if (status != 0)
        return status;
      return IdatSeek(s, kSeekFromCurrent, (uint32_t)offset);
    }
    case kSeekFromCurrent:
      break;
    default:
      return 0;
  }

  if (offset <= 0) {
    const uint32_t back = 0u - (uint32_t)offset;
    // Before the current chunk's data: walk again from the first chunk.
    if (back > p->idat.pos - p->idat.chunkStart) {
      const int64_t target = (int64_t)p->idat.offset + offset;
      if (target < 0 || target > INT32_MAX)
        return kStreamEnd;
      return IdatSeek(s, kSeekFromStart, (uint32_t)target);
    }
    int32_t status = PlaceSource(p);
    if (status == 0)
      status = src->seek(src, kSeekFromCurrent, (uint32_t)offset);
    if (status != 0)
      return status;
    p->idat.pos -= back;
    p->idat.offset -= back;
    return 0;
  }

  uint32_t ahead = (uint32_t)offset;
  // Past the current chunk: from the nearest mark ahead of it, if any.
  if (ahead > p->idat.chunkEnd - p->idat.pos && (uint64_t)p->idat.offset + ahead <= UINT32_MAX) {
    const uint32_t target = p->idat.offset + ahead;
    const uint32_t m = NearestMark(&p->idat, target);
    if (m != kNoIdatMark && p->idat.marks[m].offset > p->idat.offset && EnterMarkedChunk(p, m))
      ahead = target - p->idat.offset;
  }
  const int32_t placed = PlaceSource(p);
  if (placed != 0)
    return placed;
  while (ahead > p->idat.chunkEnd - p->idat.pos) {
    const uint32_t rest = p->idat.chunkEnd - p->idat.pos;
    if (rest != 0) {
      const int32_t status = src->seek(src, kSeekFromCurrent, rest);
      if (status != 0)
        return status;
      p->idat.pos += rest;
      p->idat.offset += rest;
      ahead -= rest;
    }
    const int32_t status = EnterNextChunk(p);
    if (status != 0)
      return status == kStreamBadLength ? kStreamEnd : status;
  }
  const int32_t status = src->seek(src, kSeekFromCurrent, ahead);
  if (status != 0)
    return status;
  p->idat.pos += ahead;
  p->idat.offset += ahead;
  return 0;
}

int32_t IdatTell(HostStream* s, uint32_t* pos) {
  *pos = ProcFromIdatStream(s)->idat.offset;
  return 0;
}

int32_t IdatGetInfo(HostStream* s, uint32_t id, void* info) {
  HostStream* src = ProcFromIdatStream(s)->idatStream.source;
  return src->getInfo(src, id, info);
}

int32_t IdatSeekWide(HostStream* s, uint32_t whence, int64_t offset) {
  return IdatSeek(s, whence & 0xFFFFu, (uint32_t)(uint64_t)offset);
}

// The offset as a signed 32-bit number widened: 2^31 and beyond come out
// negative.
int32_t IdatTellWide(HostStream* s, int64_t* pos) {
  *pos = (int32_t)ProcFromIdatStream(s)->idat.offset;
  return 0;
}

}  // namespace

int32_t SetUpImageStream(PngProc* p) {
  HostStream* fs = p->fileStream;
  p->idatStream.source = fs;
  uint32_t start = 0;
  const int32_t tellStatus = fs->tell(fs, &start);
  const uint32_t length = p->chunk.length;
  // A length with its top bit set (or one past the 32-bit positions) gives
  // no data at all: the chunk counts as empty and no imageStream is opened.
  const bool lengthOk = (length & kLengthTopBit) == 0 && (uint64_t)start + length <= UINT32_MAX;
  p->idat.offset = 0;
  p->idat.firstStart = start;
  p->idat.pos = start;
  p->idat.chunkStart = start;
  p->idat.chunkEnd = lengthOk ? start + length : start;
  p->chunk.idatHeaderPos = start - kChunkHeaderBytes;
  p->idat.markCount = 0;
  p->idat.markCurrent = kNoIdatMark;
  p->idat.milestoneCount = 0;
  p->idat.milestoneSpacing = 1u << 20;
  p->idat.sourceMoved = 0;

  p->idatStream.ops = *fs;
  p->idatStream.ops.close = &IdatClose;
  p->idatStream.ops.read = &IdatRead;
  p->idatStream.ops.seek = &IdatSeek;
  p->idatStream.ops.tell = &IdatTell;
  p->idatStream.ops.getInfo = &IdatGetInfo;
  p->idatStream.ops.seekWide = &IdatSeekWide;
  p->idatStream.ops.tellWide = &IdatTellWide;

  CloseImageStream(p);
  if (!lengthOk)
    return kStreamBadLength;
  if (tellStatus != 0)
    return tellStatus;

  InflateOpenParams params;
  memset(&params, 0, sizeof params);
  params.source = &p->idatStream.ops;
  params.mode = kInflateModeImage;
  HostStream* opened = (HostStream*)~(uintptr_t)0;
  const int32_t status = p->idatStream.ops.open(&opened, kOpenInflate, &params, 1);
  if (status != 0)
    return status;
  // Success without a stream leaves nothing to read from or to close.
  if (opened == nullptr || opened == (HostStream*)~(uintptr_t)0)
    return kStreamEnd;
  p->imageStream = opened;
  return 0;
}

void CloseImageStream(PngProc* p) {
  HostStream* s = p->imageStream;
  p->imageStream = nullptr;
  if (s != nullptr && s != (HostStream*)~(uintptr_t)0)
    s->close(s);
}
