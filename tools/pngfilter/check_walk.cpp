// pngfilter check: the walk over one file, chunk by chunk with its own reader.
// Chunk data streams through one fixed buffer into the CRC, the image data's
// inflater, an APNG frame's inflater or the text reader; the first bytes of
// each chunk are kept for its examiner.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/pngfilter/check_internal.h"
#include "tools/pngfilter/io.h"

namespace pngtool::check {
namespace {

bool IsLetter(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

struct Input {
  FILE* file = nullptr;
  uint64_t pos = 0;
  int error = 0;

  size_t Read(uint8_t* p, size_t n) {
    const size_t got = std::fread(p, 1, n, file);
    pos += got;
    if (got < n && std::ferror(file))
      error = errno != 0 ? errno : EIO;
    return got;
  }
};

// Where a wrong signature most likely came from.
std::string SignatureFault(const uint8_t* s, size_t got) {
  std::string hex;
  for (size_t i = 0; i < got; ++i)
    hex += Format(i ? " %02x" : "%02x", s[i]);
  std::string why = "the signature is " + hex + ", not 89 50 4e 47 0d 0a 1a 0a";
  if (s[0] == 0x09 && std::memcmp(s + 1, "PNG\r\n\x1a\n", 7) == 0)
    why += ": the first byte lost its top bit (a 7-bit transfer)";
  else if (std::memcmp(s, "\x89PNG", 4) == 0) {
    bool lineEnds = true;
    for (int i = 4; i < 8; ++i)
      lineEnds = lineEnds && (s[i] == '\r' || s[i] == '\n' || s[i] == 0x1A);
    if (lineEnds)
      why += ": its line-end bytes were changed (a text-mode transfer)";
  }
  return why;
}

constexpr uint32_t kTopBit = 0x80000000u;

// Reads the signature and then the first chunk header into head (got: its
// bytes). False when the walk cannot begin: the file is too short for a
// signature, or it is not a PNG file.
bool ReadSignature(Input& in, Report& report, uint8_t* head, size_t* got) {
  *got = in.Read(head, 8);
  if (*got < 8) {
    std::string why = "the file is empty";
    if (*got > 0) {
      why = "the file has only ";
      why += Plural(*got, "byte", "bytes");
      why += ", too few for a PNG signature";
    }
    report.Add(Level::Error, "signature", why);
    return false;
  }
  if (std::memcmp(head, pngformat::kSignature, 8) != 0) {
    uint8_t sig[8];
    std::memcpy(sig, head, 8);
    *got = in.Read(head, 8);
    if (*got < 8 || std::memcmp(head + 4, "IHDR", 4) != 0) {
      report.Add(Level::Error, "signature", "not a PNG file: " + SignatureFault(sig, 8));
      return false;
    }
    report.Add(Level::Error, "signature", SignatureFault(sig, 8));
  } else {
    report.Add(Level::Ok, "signature", "signature");
    *got = in.Read(head, 8);
  }
  return true;
}

// The chunk whose header is head (got bytes of it, at offset); false when
// the walk stops there: the header is cut short, or its type or length
// cannot be one.
bool ReadChunkHeader(const uint8_t* head, size_t got, uint64_t offset, Walk& w, Chunk* c) {
  if (got < 8) {
    w.report.Add(Level::Error, "truncated",
                 Format("the file ends %zu bytes into a chunk header at %llu", got,
                        (unsigned long long)offset));
    return false;
  }
  c->length = Be32(head);
  c->type = Be32(head + 4);
  c->name = TypeName(c->type);
  c->offset = offset;
  if (!IsLetter(head[4]) || !IsLetter(head[5]) || !IsLetter(head[6]) || !IsLetter(head[7])) {
    w.report.Add(Level::Error, "chunk-type",
                 Format("at %llu: '%s' is not a chunk type of four letters; the walk stops",
                        (unsigned long long)offset, c->name.c_str()),
                 Json{{"offset", offset}});
    return false;
  }
  if (c->length & kTopBit) {
    w.Error("chunk-length", *c, Format("length %u has its top bit set; the walk stops", c->length));
    return false;
  }
  return true;
}

// The buffer chunk data streams through, and the first bytes of the chunk
// kept for its examiner. Not cleared: on a small file only the pages written
// are ever touched.
struct ChunkBuffers {
  static constexpr size_t kDataBytes = 64 * 1024;
  std::unique_ptr<uint8_t[]> data = std::make_unique_for_overwrite<uint8_t[]>(kDataBytes);
  std::unique_ptr<uint8_t[]> kept = std::make_unique_for_overwrite<uint8_t[]>(kKept);
};

// Reads the data and CRC of the chunk whose header is head, handing the bytes to the image data,
// text or frame reader as they pass, and checks the CRC. False when the file ends within them
// (said, unless reading failed).
bool ReadChunkBody(Input& in, const uint8_t* head, Walk& w, Chunk& c, ChunkBuffers& b) {
  uint8_t* const buf = b.data.get();
  const size_t bufSize = ChunkBuffers::kDataBytes;
  uint8_t* const kept = b.kept.get();
  Report& report = w.report;
  const bool isIdat = c.type == ChunkType("IDAT");
  const bool feed = isIdat && (!w.image.seen() || w.idatRunOpen);
  if (feed) {
    w.image.CountChunk();
    w.idatRunOpen = true;
  }
  // An APNG frame's data follows the fdAT chunk's sequence number.
  ImageData* frame = c.type == ChunkType("fdAT") && w.actl ? w.frame.get() : nullptr;
  if (frame)
    frame->CountChunk();
  const bool textual = IsTextual(c.type);
  if (textual)
    w.text.Start(c.type);
  uLong crc = crc32(0, head + 4, 4);
  uint64_t left = c.length;
  report.Hold();
  while (left > 0) {
    const size_t want = left < bufSize ? static_cast<size_t>(left) : bufSize;
    const uint64_t at = in.pos;
    const size_t n = in.Read(buf, want);
    if (n == 0)
      break;
    crc = crc32(crc, buf, static_cast<uInt>(n));
    const uint64_t done = c.length - left;
    if (done < kKept)
      std::memcpy(kept + done, buf, std::min<uint64_t>(n, kKept - done));
    if (feed)
      w.image.Feed(buf, n, at);
    if (textual)
      w.text.Feed(buf, n);
    if (frame) {
      const size_t skip = done < 4 ? std::min<size_t>(n, static_cast<size_t>(4 - done)) : 0;
      if (n > skip)
        frame->Feed(buf + skip, n - skip, at + skip);
    }
    left -= n;
  }
  uint8_t stored[4];
  const bool whole = left == 0 && in.Read(stored, 4) == 4;
  report.EndHold();
  if (!whole) {
    report.EmitHeld();
    if (in.error == 0)
      w.Error("truncated", c,
              Format("%u bytes of data and a CRC announced; the file ends %llu bytes into them",
                     c.length, (unsigned long long)(c.length - left)));
    return false;
  }
  c.data = kept;
  c.kept = std::min<size_t>(c.length, kKept);
  if (Be32(stored) == static_cast<uint32_t>(crc)) {
    report.GoodChunk(c.type, c.offset, c.length, Be32(stored));
  } else {
    w.Error("crc", c,
            Format("%u bytes, CRC %08x, the data gives %08x", c.length, Be32(stored),
                   static_cast<uint32_t>(crc)),
            Json{{"length", c.length}, {"crc", Be32(stored)}, {"computed", uint32_t(crc)}});
  }
  report.EmitHeld();
  return true;
}

// Whatever follows the IEND chunk, read to the end of the file.
void CheckAfterEnd(Input& in, Report& report, ChunkBuffers& b) {
  uint64_t after = 0;
  size_t n;
  while ((n = in.Read(b.data.get(), ChunkBuffers::kDataBytes)) > 0)
    after += n;
  if (after > 0)
    report.Add(Level::Error, "after-iend",
               Format("%s after the IEND chunk, which ends a PNG file",
                      Plural(after, "byte", "bytes").c_str()),
               Json{{"offset", in.pos - after}, {"bytes", after}});
}

// The whole walk over one open file.
void CheckFile(Input& in, Report& report, Json& summary) {
  uint8_t head[8];
  size_t got = 0;
  if (!ReadSignature(in, report, head, &got))
    return;
  Walk w(report);
  bool endSeen = false;
  ChunkBuffers buffers;
  while (got > 0) {
    Chunk c;
    if (!ReadChunkHeader(head, got, in.pos - got, w, &c) || !ReadChunkBody(in, head, w, c, buffers))
      break;
    ExamineChunk(w, c);
    if (c.type == ChunkType("IEND")) {
      endSeen = true;
      CheckAfterEnd(in, report, buffers);
      break;
    }
    got = in.Read(head, 8);
  }
  if (in.error != 0)
    return;
  FinishWalk(w, endSeen, summary);
}

}  // namespace

FileOutcome CheckPath(const std::string& path, const CheckOptions& options) {
  Report report(path, options);
  std::string error;
  FILE* f = OpenSequential(path, &error);
  if (f == nullptr) {
    report.Add(Level::Error, "unreadable", "cannot read the file: " + error);
    report.Finish("unreadable", Json());
    return FileOutcome{true, 0, 0};
  }
  Input in{f};
  Json summary = Json::object();
  CheckFile(in, report, summary);
  CloseSequential(f);
  if (in.error != 0) {
    report.Add(
        Level::Error, "unreadable",
        Format("reading failed at %llu: %s", (unsigned long long)in.pos, std::strerror(in.error)));
    report.Finish("unreadable", std::move(summary));
    return FileOutcome{true, 0, 0};
  }
  report.Finish(nullptr, std::move(summary));
  return FileOutcome{false, report.errors(), report.warnings()};
}

}  // namespace pngtool::check
