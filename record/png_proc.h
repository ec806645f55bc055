// The per-document instance record. Every entry point that works on a
// document receives it; the module keeps no other mutable state. Only the
// save state at its head and the routine table with the user pair near its
// end are seen by the host; the rest is the module's own, in parts that each
// folder of the module writes.
#ifndef PNGFILTER_RECORD_PNG_PROC_H_
#define PNGFILTER_RECORD_PNG_PROC_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "pngfilter/vw_api.h"

enum { kPassCount = 7, kSavePointSlots = 2048, kScratchBytes = 4096 };

// The row forms an instance runs (decode/row_forms.h).
struct RowForms;

// A chunk after the first that the IdatStream has entered: the logical
// offset of its data, and the file positions of its data's start and end.
struct IdatMark {
  uint32_t offset;
  uint32_t start;
  uint32_t end;
  uint32_t used;  // when it was last entered or returned to (a running count)
};
// The first kIdatMarks marks follow the places the inflater reads from; the
// kIdatMilestones after them stay at offsets at least milestoneSpacing
// apart, for a seek to a place not read lately.
enum : uint32_t { kIdatMarks = 16, kIdatMilestones = 32, kNoIdatMark = 0xFFFFFFFFu };

// The parts of the record, each written by the folder named with it. Where
// a part ends and the next begins is fixed by the record's layout, which does
// not change: so the save-point mark and a few fields every folder uses stand
// between the parts, and the row buffers come in two parts.

// The host's choices at open and section (filter/).
struct HostChoices {
  uint16_t headerOnly;    // host option bit 0: stop after the header
  uint64_t openWords[4];  // copied from OpenInfo; [3] is the option set
};

// How an XMP packet is delivered, from the open flags (meta/).
struct MetaChoices {
  uint16_t xmpAsObject;
  uint16_t xmpAsProperties;
};

// The IHDR fields (png/).
struct ImageHeader {
  uint32_t width;
  uint32_t height;
  uint8_t bitDepth;
  uint8_t colorType;
  uint8_t compressionMethod;
  uint8_t filterMethod;
  uint8_t interlaceMethod;
};

// The IdatStream as the host's decompressing stream sees it: a HostStream of
// the module's own joining the IDAT data, and the file stream beneath it
// (png/). ops must stay first so its address serves as the stream pointer.
struct IdatStreamOps {
  HostStream ops;
  HostStream* source;
};

// Where the IdatStream stands in the joined data (png/).
struct IdatCursor {
  uint32_t chunkStart;  // file position of the current chunk's data
  uint32_t chunkEnd;    // just past the current chunk's data
  uint32_t pos;         // file position of the next byte to read
  uint32_t firstStart;  // file position of the first IDAT chunk's data
  uint32_t offset;      // logical offset within the joined data
  // Chunks entered before, so that a seek back walks the headers from the
  // nearest one instead of from the first chunk: the inflater reads from a
  // few places in turn, and each keeps a mark that moves along with it.
  IdatMark marks[kIdatMarks + kIdatMilestones];
  uint32_t markCount;
  uint32_t milestoneCount;
  uint32_t milestoneSpacing;
  uint32_t markCurrent;  // the mark of the current chunk, or kNoIdatMark
  uint32_t markClock;
  // 1 while the source may stand elsewhere than pos: the host may move the
  // file stream between two calls (going back to an earlier state puts it at
  // that state's position), so every read call sets it, and the IdatStream's
  // first use of the source in the call puts the source back.
  uint32_t sourceMoved;
};

// The chunk walk (png/).
struct ChunkWalk {
  uint32_t length;         // length field of the chunk header last read
  uint32_t type;           // type of the chunk header last read
  uint32_t idatHeaderPos;  // first IDAT chunk header position; 0 = none found
};

// The gamma correction of 4-bit grey (png/).
struct GammaChoice {
  uint32_t chunkPos;     // gAMA chunk header position; 0 = no correction
  const uint8_t* table;  // selected 16-entry table of VwPngInit
};

// Where the rows lie in the decompressed data, and the row buffer (decode/).
// Row byte counts exclude the filter byte.
struct RowLayout {
  uint32_t rowBytes;
  uint32_t passRowBytes[kPassCount];
  uint32_t passOffset[kPassCount];
  uint32_t filterStride;
  MemHandle rowHandle;
};

// What the chunks before the image data say of the pixels (png/).
struct PixelFormat {
  uint32_t bitsPerPixel;  // bits of one pixel in the file (image property 237)
  uint32_t paletteCount;
  uint16_t clampIndices;  // 1 when indices past the palette are clamped
};

// The other row buffers (decode/).
struct RowBuffers {
  MemHandle passRowHandle[kPassCount];
  MemHandle passPrevHandle[kPassCount];
  MemHandle prevRowHandle;
  // A plain image's next row, read and unfiltered together with the row
  // before it; 0 when the image's rows go one at a time. aheadRow is 1 + the
  // number of the row it holds, 0 when it holds none; a hold outlives a read
  // call only while the state is the one that call left (aheadSavePointCount).
  MemHandle aheadRowHandle;
  uint32_t aheadRow;
  uint32_t aheadSavePointCount;
  MemHandle alphaHandle;  // alpha plane of width bytes, allocated by the first row with alpha
};

// The previous rows kept for each save point, by slot (decode/). Only the
// slots below PngProc::savePointSlotsInUse hold anything.
struct SavePoints {
  MemHandle prevRow[kSavePointSlots];
  MemHandle passPrev[kPassCount][kSavePointSlots];
};

struct PngProc {
  PngSaveState save;  // filePos .. nextTagId, copied by VwGetData/VwSetData

  // The host's decompressing stream over the IDAT data: opened and closed by
  // png/, read by decode/.
  HostStream* imageStream;
  HostChoices choices;
  MetaChoices meta;
  ImageHeader image;

  // Every folder reads the file stream and the scratch area. The stream is
  // replaced by every Open, Section and Read call (filter/).
  HostStream* fileStream;

  IdatStreamOps idatStream;
  IdatCursor idat;
  ChunkWalk chunk;
  GammaChoice gamma;

  MemHandle scratchHandle;  // 4096 bytes, locked from open to close (filter/)
  uint8_t* scratch;

  RowLayout rows;
  PixelFormat format;
  // The save points' mark (decode/). Save-point slots from this index on
  // hold nothing, whatever their bytes say: only the slots below it have been written since the
  // record was allocated or last reset, so allocation, reset and close touch no others. It fills
  // padding: the record's size and other offsets are unchanged.
  uint32_t savePointSlotsInUse;
  RowBuffers rowBuffers;
  SavePoints savePoints;

  PngBitmapHeader bitmapHeader;  // filled by png/, handed to the host

  // The host's output routines and the user pair they receive (filter/).
  SoRtn soRtnTable[kSoSlotCount];
  uint64_t userData1;
  uint64_t userData2;

  MemHandle procHandle;  // the record's own block (filter/)
  // The set of row forms (decode/), chosen by VwAllocProc from the
  // processor's features; kept across documents. Tests and benchmarks step
  // it down to a plainer set. The pointer fills the record's last 8 bytes.
  const RowForms* rowForms;
};

static_assert(offsetof(PngProc, save) == 0, "save state heads the record");
static_assert(sizeof(SoRtn) == 8, "routine slots are 8 bytes");
static_assert(sizeof(((PngProc*)nullptr)->soRtnTable) == 148 * 8, "148 routine slots");
static_assert(offsetof(PngProc, userData1) == offsetof(PngProc, soRtnTable) + 148 * 8,
              "userData1 follows the routine table");
static_assert(offsetof(PngProc, userData2) == offsetof(PngProc, userData1) + 8,
              "userData2 follows userData1");
static_assert(offsetof(PngProc, idatStream.source) ==
                  offsetof(PngProc, idatStream.ops) + sizeof(HostStream),
              "IdatStream state follows its operation slots");

static_assert(offsetof(PngProc, savePointSlotsInUse) + sizeof(uint32_t) <=
                  offsetof(PngProc, rowBuffers),
              "the save-point mark sits in padding");
static_assert(offsetof(PngProc, savePoints.passPrev) ==
                  offsetof(PngProc, savePoints.prevRow) + sizeof(MemHandle) * kSavePointSlots,
              "the two save-point tables are adjacent");

// The parts sit where the fields they gather sat before there were parts:
// the record's layout is the same on every LP64 target.
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(HostStream) == 96, "twelve operation slots");
static_assert(offsetof(PngProc, imageStream) == 48 && offsetof(PngProc, choices) == 56 &&
                  offsetof(PngProc, meta) == 96 && offsetof(PngProc, image) == 100 &&
                  offsetof(PngProc, fileStream) == 120 && offsetof(PngProc, idatStream) == 128 &&
                  offsetof(PngProc, idat) == 232 && offsetof(PngProc, chunk) == 1044 &&
                  offsetof(PngProc, gamma) == 1056 && offsetof(PngProc, scratchHandle) == 1072 &&
                  offsetof(PngProc, rows) == 1088 && offsetof(PngProc, format) == 1160 &&
                  offsetof(PngProc, savePointSlotsInUse) == 1172 &&
                  offsetof(PngProc, rowBuffers) == 1176 && offsetof(PngProc, savePoints) == 1320 &&
                  offsetof(PngProc, bitmapHeader) == 132392 &&
                  offsetof(PngProc, soRtnTable) == 132448 &&
                  offsetof(PngProc, procHandle) == 133648 && offsetof(PngProc, rowForms) == 133656,
              "every part at the offset of its first field");
static_assert(sizeof(PngProc) == 133664, "the record's size");
#endif

// VwStreamOpen resets every field up to the routine table. The save-point
// tables among them are reset by their mark alone (savePointSlotsInUse, which
// lies in the head); the head before them and the bitmap header after them
// are cleared.
#define PNG_PROC_HEAD_BYTES offsetof(PngProc, savePoints)
static inline void ResetProc(PngProc* p) {
  memset(p, 0, PNG_PROC_HEAD_BYTES);
  memset(&p->bitmapHeader, 0, sizeof p->bitmapHeader);
}

#endif  // PNGFILTER_RECORD_PNG_PROC_H_
