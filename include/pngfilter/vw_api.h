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

// The 52-byte header handed to SOImageHeader.
typedef struct PngBitmapHeader {
  uint32_t headerSize;
  uint32_t colorModel;
  uint32_t imageWidth;
  uint32_t imageHeight;
  uint32_t widthRepeat;
  uint32_t reserved1;
  uint32_t outBitsPerPixel;
  uint32_t reserved2;
  uint32_t xResolution;
  uint32_t yResolution;
  uint32_t transparencyFlags;
  uint32_t transparentRgb;
  uint32_t transparentGrey;
} PngBitmapHeader;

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

// The host-side view of a filled routine table.
typedef struct VwRtnTable {
  VwStreamOpenFn streamOpen;
  VwStreamFn streamSection;
  VwStreamFn streamRead;
  VwStreamFn streamTell;
  VwStreamFn streamSeek;
  VwGetInfoFn getInfo;
  VwDataFn getData;
  VwDataFn setData;
  VwLocalUpFn localUp;
  VwLocalDownFn localDown;
  VwAllocProcFn allocProc;
  VwFreeProcFn freeProc;
  VwSetUserFn setUser;
  VwSetSoRtnFn setSoRtn;
  VwStreamCloseFn streamClose;
  void* slot15;
  void* slot16;
  void (*streamReadRecord)(void);
  uint32_t (*doSpecial)(void);
  void* slots19to35[17];
} VwRtnTable;

VW_EXPORT void VwGetRtns(void** table, uint32_t version);
VW_EXPORT PngProc* VwAllocProc(void);
VW_EXPORT void VwFreeProc(PngProc* proc);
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
