// Helpers for the text and XMP tests: documents with text chunks, the
// recorder's tag, character and object calls as readable lines, the text
// properties they spell, and a file stream wrapper that fails chosen
// operations for the chunk handlers, with a record set up to run one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pngfilter/host_services.h"
#include "record/png_proc.h"
#include "refhost/refhost.h"
#include "support/linked_proc.h"

namespace testpng {

// iTXt data: keyword, NUL, flag, method, language, NUL, translated, NUL, text.
std::vector<uint8_t> ItxtData(const std::string& keyword,
                              uint8_t flag,
                              uint8_t method,
                              const std::string& language,
                              const std::string& translated,
                              const std::vector<uint8_t>& text);

struct TextDocChunk {
  std::string type;
  std::vector<uint8_t> data;
};
// A 1x1 image with the chunks between IHDR and its IDAT; the first chunk's
// data starts at kFirstChunkDataPos (signature, IHDR, length and type).
std::vector<uint8_t> TextDocument(const std::vector<TextDocChunk>& chunks);
constexpr uint32_t kFirstChunkDataPos = 8 + 25 + 8;

// Opened, sectioned and read in one row, with no error and no stream left.
void ExpectDocumentFine(const refhost::DocumentResult& r);

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b);

// Units as text: printable ASCII as is, other units as \xNN (\uNNNN above 255).
std::string UnitsText(const std::vector<uint16_t>& units);

// One line per SOTagBegin, SOTagEnd, SOPutChars and object call; kinds, tags
// and charsets in hex, object arguments in decimal, for example
//   "begin A0010004 1F7 [1F7]" (tag 503 with a TagInfo holding 503),
//   "begin 80400000 10000000", "chars 80101 Title", "end 201C0000 FFFFFFFF",
//   "object-source 8 63 120".
// Other calls are left out.
std::vector<std::string> TextCalls(const std::vector<refhost::Event>& events);

// The calls that the chunk walk of VwStreamSection made: those after
// SOSetSectionKind and before SOImageHeader.
std::vector<refhost::Event> WalkEvents(const std::vector<refhost::Event>& events);

// A text property spelled by the calls: its tag, name and value (the units of
// consecutive SOPutChars calls as bytes; every unit must fit in a byte).
struct TextProperty {
  uint32_t tag = 0;
  std::string name;
  std::string value;
  bool operator==(const TextProperty&) const = default;
};
// The text properties among the events, in order. Fails the running test
// when the calls are not nested as a text property's.
std::vector<TextProperty> TextProperties(const std::vector<refhost::Event>& events);

// A HostStream that forwards to a reference host stream and can make Tell,
// Seek or Read fail, or make reads claim more than they were asked. Seeks and reads of the stream
// the handler was given are counted; windows opened through it read through it as well.
struct ProbeStream {
  HostStream ops{};  // first: its address is the stream
  HostStream* inner = nullptr;
  bool failTell = false;
  int failReadNumber = 0;  // the n-th Read (1 = the first) answers kStreamFailed
  uint32_t readLimit = 0;  // nonzero: a read at position readLimitAt delivers at most this
  uint32_t readLimitAt = 0;
  int32_t failSeeksTo = -1;  // an absolute Seek to this position fails
  int failSeekNumber = 0;    // the n-th Seek (1 = the first) answers kStreamFailed
  int failTellNumber = 0;    // the n-th Tell (1 = the first) answers kStreamFailed
  bool claimsMore = false;   // a Read that fills its request reports 5 bytes more
  int reads = 0;
  int seeks = 0;
  int tells = 0;

  explicit ProbeStream(std::vector<uint8_t> bytes);
  ~ProbeStream();
  ProbeStream(const ProbeStream&) = delete;
  ProbeStream& operator=(const ProbeStream&) = delete;
  HostStream* stream() { return &ops; }
  uint32_t Position();
};

// A chunk handler's starting point: a recorded record reading the file
// through a ProbeStream that stands at kFirstChunkDataPos, with a scratch
// area, the chunk's type and length, and tag ids from 503.
struct ChunkHandlerRig : RecordedProc {
  ProbeStream file;
  uint8_t scratch[kScratchBytes] = {};

  ChunkHandlerRig(std::vector<uint8_t> bytes, uint32_t chunkType, uint32_t chunkLength)
      : file(std::move(bytes)) {
    file.inner->seek(file.inner, 0, kFirstChunkDataPos);
    p->fileStream = file.stream();
    p->scratch = scratch;
    p->chunk.type = chunkType;
    p->chunk.length = chunkLength;
    p->save.nextTagId = 503;
  }
};

}  // namespace testpng
