// The module's boundary as a host sees it: exported entry points and data,
// the routine table slots, and the records exchanged by address. A host
// includes this header and reaches the entry points through VwGetRtns.
#ifndef PNGFILTER_VW_API_H_
#define PNGFILTER_VW_API_H_

#include <stddef.h>
#include <stdint.h>

#include "host_services.h"
#include "layout_check.h"
#include "so_routines.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PNGFILTER_BUILDING_MODULE)
#define VW_EXPORT __attribute__((visibility("default")))
#else
#define VW_EXPORT
#endif

enum { kPngFileId = 1574 };

// Statuses returned by the entry points.
enum {
  kVwOk = 0,
  kVwBadFile = 9,
  kVwNoMemory = 13,
  kVwBadCompression = 14,
};

// The 48 bytes a host keeps between reads (machine byte order).
typedef struct PngSaveState {
  uint32_t filePos;         // file stream position, from VwStreamTell
  uint32_t nextRow;         // next image row to deliver
  uint32_t passRow[7];      // per Adam7 pass, its next row to fetch
  uint32_t savePointCount;  // read calls that passed the entry guard
  uint16_t optionsRead;     // 1 once the host option was consulted
  uint16_t unused42;        // no field; travels with the copy
  uint32_t nextTagId;       // next property or text tag id
} PngSaveState;

// The record a host passes to VwStreamOpen.
typedef struct OpenInfo {
  uint32_t flags;       // in: 0x100 XMP as properties, 0x80 XMP as object; out: 4
  uint32_t answer;      // out: 0x10100
  uint64_t reserved8;   // neither read nor written
  uint64_t* openWords;  // four 64-bit words or null; the fourth is the option set
  char name[8];         // out: "PNG"
} OpenInfo;

enum { kOpenXmpAsProperties = 0x100, kOpenXmpAsObject = 0x80 };

// PngBitmapHeader.colorModel.
enum {
  kColorModelGrey = 2,     // grey at depth 2 and above, and grey with alpha
  kColorModelBilevel = 4,  // grey at depth 1
  kColorModelPalette = 8,
  kColorModelRgb = 16,  // RGB and RGBA
};

// PngBitmapHeader.transparencyFlags.
enum {
  kTransparencyNone = 0,
  kTransparencyPalette = 0x4,            // per-entry alpha, sent as the alpha entries
  kTransparencyRgbKey = 0x8,             // transparentRgb is the transparent colour
  kTransparencyGreyKey = 0x10,           // transparentGrey is the transparent grey
  kTransparencyRgbaPlane = 0x1001,       // RGBA: alpha rows with SOPutRowAlpha
  kTransparencyGreyAlphaPlane = 0x1020,  // grey with alpha: alpha rows likewise
};

// The 52-byte header handed to SOImageHeader. It does not carry the stored
// bit depth: that is image property 237 (kPropertyBitsPerPixel), the stored
// bits per pixel, which for grey images is the depth.
typedef struct PngBitmapHeader {
  uint32_t headerSize;
  uint32_t colorModel;
  uint32_t imageWidth;
  uint32_t imageHeight;
  uint32_t widthRepeat;
  uint32_t reserved1;
  uint32_t outBitsPerPixel;  // bits per pixel of the rows delivered
  uint32_t reserved2;
  uint32_t xResolution;
  uint32_t yResolution;
  uint32_t transparencyFlags;
  // With kTransparencyRgbKey: red in bits 0-7, green in 8-15, blue in 16-23,
  // each the low byte of the stored 16-bit sample (the sample itself at
  // depth 8; rows of depth 16 carry the high bytes).
  uint32_t transparentRgb;
  // With kTransparencyGreyKey: the grey sample as stored, at the stored depth
  // (2-bit rows arrive widened to 4 bits, 0 5 10 15, but key 1 here means the
  // delivered level 5; at depth 16 the key is 16-bit, the rows their high
  // bytes).
  uint32_t transparentGrey;
} PngBitmapHeader;

// The version a host passes to VwGetRtns for the complete table: slots 0 to
// 14, 17 and 18 filled, the other slots up to 35 set to null. Only the low
// 16 bits of the version count.
enum { kVwRtnsVersion = 30 };

// Slots of the host's routine table (8 bytes each).
enum VwRtnSlot {
  kVwSlotStreamOpen = 0,
  kVwSlotStreamSection = 1,
  kVwSlotStreamRead = 2,
  kVwSlotStreamTell = 3,
  kVwSlotStreamSeek = 4,
  kVwSlotGetInfo = 5,
  kVwSlotGetData = 6,
  kVwSlotSetData = 7,
  kVwSlotLocalUp = 8,
  kVwSlotLocalDown = 9,
  kVwSlotAllocProc = 10,
  kVwSlotFreeProc = 11,
  kVwSlotSetUser = 12,
  kVwSlotSetSoRtn = 13,
  kVwSlotStreamClose = 14,
  kVwSlotStreamReadRecord = 17,
  kVwSlotDoSpecial = 18,
  kVwRtnSlotCount = 36,
};

typedef struct PngProc PngProc;

typedef uint32_t (*VwStreamOpenFn)(HostStream* fileStream,
                                   uint32_t fileId,
                                   void* reserved,
                                   OpenInfo* openInfo,
                                   PngProc* proc);
typedef uint32_t (*VwStreamFn)(HostStream* fileStream, PngProc* proc);
typedef void (*VwStreamCloseFn)(HostStream* fileStream, PngProc* proc);
typedef uint32_t (*VwGetInfoFn)(void* out, uint32_t id);
typedef void (*VwDataFn)(void* saveArea, PngProc* proc);
typedef void (*VwLocalUpFn)(uint64_t value, uint64_t* dest, PngProc* proc);
typedef void (*VwLocalDownFn)(uint64_t value, uint64_t* dest);
typedef PngProc* (*VwAllocProcFn)(void);
typedef void (*VwFreeProcFn)(PngProc* proc);
typedef void (*VwSetUserFn)(uint64_t user1, uint64_t user2, PngProc* proc);
typedef void (*VwSetSoRtnFn)(uint32_t id, SoRtn routine, PngProc* proc);
typedef void (*VwGetRtnsFn)(void** table, uint32_t version);

// The host-side view of a filled routine table. Above each slot: when the
// host calls it, what it may assume, what it returns.
typedef struct VwRtnTable {
  // After VwLocalUp, per document: resets the record (routines and user pair
  // stay) and reads IHDR. 0, or 9 (not a PNG the module reads), 13 (no memory),
  // 14 (compression method not 0). Go on only after 0.
  VwStreamOpenFn streamOpen;
  // Once, after an open that returned 0: properties, text, palette, header,
  // image stream. 0, or 9 or 13; read rows only after 0.
  VwStreamFn streamSection;
  // Repeatedly after the section: rows until SOSignalBreak stops it or the
  // end is signalled; keeps one save point per call. Always 0.
  VwStreamFn streamRead;
  // Between reads: keeps the file stream's position in the saved state. 0,
  // or 1 when the record has no file stream yet.
  VwStreamFn streamTell;
  // After VwSetData: moves the file stream to the saved position. 0, or 1
  // when the record has no file stream yet.
  VwStreamFn streamSeek;
  // At any time, no record needed: writes a fixed answer at out (widths at
  // VwGetInfo below). 1 for ids 1 to 13, else 0 with nothing written.
  VwGetInfoFn getInfo;
  // Between reads: copies the 48-byte PngSaveState out to the host. No result.
  VwDataFn getData;
  // Before VwStreamSeek and a read: copies 48 bytes back over the state of the
  // same open record. No result.
  VwDataFn setData;
  // Once after VwAllocProc, before VwSetSoRtn: stores value into *dest and
  // sets every output slot to SODummy. No result.
  VwLocalUpFn localUp;
  // At any time: stores value into *dest, nothing else. No result.
  VwLocalDownFn localDown;
  // First, per document: one PngProc from SYSNativeAlloc, or null.
  VwAllocProcFn allocProc;
  // Last, after VwStreamClose: releases the record. No result.
  VwFreeProcFn freeProc;
  // Before VwStreamSection: the two values every output routine receives.
  VwSetUserFn setUser;
  // After VwLocalUp, before VwStreamSection: the routine for one ID (low 16
  // bits; unknown IDs ignored, null means SODummy). No result.
  VwSetSoRtnFn setSoRtn;
  // After the last read, also after a failed open, harmless twice: frees every
  // buffer and closes the image stream (never the file stream). No result.
  VwStreamCloseFn streamClose;
  void* slot15;  // null
  void* slot16;  // null
  // Does nothing.
  void (*streamReadRecord)(void);
  // Does nothing; returns 0.
  uint32_t (*doSpecial)(void);
  void* slots19to35[17];  // null
} VwRtnTable;

VW_EXPORT void VwGetRtns(void** table, uint32_t version);
VW_EXPORT PngProc* VwAllocProc(void);
VW_EXPORT void VwFreeProc(PngProc* proc);
// Stores value into *dest, then sets every output routine slot to SODummy
// (required once before VwSetSoRtn: a fresh record's slots are null).
VW_EXPORT void VwLocalUp(uint64_t value, uint64_t* dest, PngProc* proc);
VW_EXPORT void VwLocalDown(uint64_t value, uint64_t* dest);
VW_EXPORT void VwSetUser(uint64_t user1, uint64_t user2, PngProc* proc);
VW_EXPORT void VwSetSoRtn(uint32_t id, SoRtn routine, PngProc* proc);
VW_EXPORT uint32_t VwStreamOpen(HostStream* fileStream,
                                uint32_t fileId,
                                void* reserved,
                                OpenInfo* openInfo,
                                PngProc* proc);
VW_EXPORT uint32_t VwStreamSection(HostStream* fileStream, PngProc* proc);
VW_EXPORT uint32_t VwStreamRead(HostStream* fileStream, PngProc* proc);
VW_EXPORT uint32_t VwStreamTell(HostStream* fileStream, PngProc* proc);
VW_EXPORT uint32_t VwStreamSeek(HostStream* fileStream, PngProc* proc);
VW_EXPORT void VwStreamClose(HostStream* fileStream, PngProc* proc);
VW_EXPORT void VwGetData(void* saveArea, PngProc* proc);
VW_EXPORT void VwSetData(void* saveArea, PngProc* proc);
// Fixed answers by id (low 16 bits count), written at out in machine byte
// order; returns 1, or 0 with nothing written for id 0 and ids above 13. The
// host's buffer must hold the bytes written (kVwGetInfoMaxBytes holds any):
//   id  written at out                          bytes
//   1   u16 48, the size of PngSaveState          2
//   2   u16 600                                   2
//   3   u16 10880, the size of VwPngInit          2
//   4   u16 400                                   2
//   5   u16 440                                   2
//   6   u16 1                                     2
//   7   u16 1574, the file id (kPngFileId)        2
//   8   "Jan  2 2019" and its NUL                12
//   9   "10:30:51" and its NUL                    9
//   10  u16 0                                     2
//   11  u16 0                                     2
//   12  u32 0x12345678                            4
//   13  u32 0                                     4
enum { kVwGetInfoMaxBytes = 12 };
VW_EXPORT uint32_t VwGetInfo(void* out, uint32_t id);
VW_EXPORT uint32_t VwDoSpecial(void);
VW_EXPORT void VwStreamReadRecord(void);
VW_EXPORT void VwGetSectionData(void);
VW_EXPORT void VwSetSectionData(void);
VW_EXPORT void SODummy(void);

VW_EXPORT extern const uint8_t VwPngId[36];
VW_EXPORT extern const uint8_t VwPngInit[10880];
VW_EXPORT extern const char* const version;

PNGFILTER_LAYOUT_CHECK(sizeof(PngSaveState) == 48, "save state is 48 bytes");
PNGFILTER_LAYOUT_CHECK(offsetof(PngSaveState, nextRow) == 4, "nextRow at 4");
PNGFILTER_LAYOUT_CHECK(offsetof(PngSaveState, passRow) == 8, "passRow at 8");
PNGFILTER_LAYOUT_CHECK(offsetof(PngSaveState, savePointCount) == 36, "savePointCount at 36");
PNGFILTER_LAYOUT_CHECK(offsetof(PngSaveState, optionsRead) == 40, "optionsRead at 40");
PNGFILTER_LAYOUT_CHECK(offsetof(PngSaveState, nextTagId) == 44, "nextTagId at 44");
PNGFILTER_LAYOUT_CHECK(offsetof(OpenInfo, answer) == 4, "OpenInfo answer at 4");
PNGFILTER_LAYOUT_CHECK(offsetof(OpenInfo, openWords) == 16, "OpenInfo words at 16");
PNGFILTER_LAYOUT_CHECK(offsetof(OpenInfo, name) == 24, "OpenInfo name at 24");
PNGFILTER_LAYOUT_CHECK(sizeof(PngBitmapHeader) == 52, "bitmap header is 52 bytes");
PNGFILTER_LAYOUT_CHECK(offsetof(PngBitmapHeader, outBitsPerPixel) == 24, "outBitsPerPixel at 24");
PNGFILTER_LAYOUT_CHECK(offsetof(PngBitmapHeader, transparencyFlags) == 40, "transparency at 40");
PNGFILTER_LAYOUT_CHECK(offsetof(PngBitmapHeader, transparentGrey) == 48, "transparentGrey at 48");
PNGFILTER_LAYOUT_CHECK(sizeof(VwRtnTable) == 36 * 8, "routine table has 36 slots");
PNGFILTER_LAYOUT_CHECK(offsetof(VwRtnTable, streamClose) == 14 * 8, "VwStreamClose in slot 14");
PNGFILTER_LAYOUT_CHECK(offsetof(VwRtnTable, streamReadRecord) == 17 * 8, "slot 17");
PNGFILTER_LAYOUT_CHECK(offsetof(VwRtnTable, doSpecial) == 18 * 8, "slot 18");

#ifdef __cplusplus
}
#endif

#endif /* PNGFILTER_VW_API_H_ */
