// Output routine IDs and calling forms. The host registers one routine per
// ID with VwSetSoRtn; every routine receives the arguments below followed by
// userData1 and userData2 (both 64-bit). Only SOSignalBreak's result is used:
// its low 16 bits, nonzero asks the module to stop the current read.
#ifndef PNGFILTER_HOST_SO_ROUTINES_H_
#define PNGFILTER_HOST_SO_ROUTINES_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct PngBitmapHeader;

enum SoRoutineId {
  kSoPutCode = 2,
  kSoSignalBreak = 5,
  kSoSetSectionKind = 18,
  kSoReportError = 20,
  kSoImageHeader = 26,
  kSoPaletteBegin = 27,
  kSoPaletteEntry = 28,
  kSoPaletteEnd = 29,
  kSoPutRow = 30,
  kSoTagBegin = 49,
  kSoTagEnd = 50,
  kSoTagField = 61,
  kSoTagValue = 62,
  kSoObjectBegin = 96,
  kSoPutRowAlpha = 109,
  kSoAlphaBegin = 110,
  kSoAlphaEntry = 111,
  kSoAlphaEnd = 112,
  kSoObjectPlace = 123,
  kSoPutChars = 129,
  kSoSetSectionParam = 142,
  kSoObjectSource = 147,
  kSoObjectEnd = 148,
};

enum { kSoMaxId = 148, kSoSlotCount = 148 };

// The stored form of a routine; each call site converts it back to the form
// of its ID below.
typedef void (*SoRtn)(void);

typedef void (*SoPutCodeFn)(uint32_t code, uint64_t u1, uint64_t u2);
typedef uint32_t (*SoSignalBreakFn)(uint32_t kind, uint32_t zero, uint64_t u1, uint64_t u2);
typedef void (*SoSetSectionKindFn)(uint32_t kind, uint32_t a, uint32_t b, uint64_t u1, uint64_t u2);
typedef void (*SoReportErrorFn)(uint32_t code, uint64_t u1, uint64_t u2);
typedef void (*SoImageHeaderFn)(struct PngBitmapHeader* header, uint64_t u1, uint64_t u2);
typedef void (*SoNoArgFn)(uint64_t u1, uint64_t u2);  // *Begin, *End
typedef void (*SoEntryFn)(int32_t a, int32_t b, int32_t c, uint64_t u1, uint64_t u2);
typedef void (*SoPutRowFn)(uint8_t* pixels, uint64_t u1, uint64_t u2);
typedef void (*SoTagBeginFn)(uint32_t kind, uint32_t tag, void* info, uint64_t u1, uint64_t u2);
typedef void (*SoTagEndFn)(uint32_t kind, uint32_t tag, uint64_t u1, uint64_t u2);
typedef void (*SoTagFieldFn)(uint32_t form, uint32_t zero, uint32_t id, uint64_t u1, uint64_t u2);
typedef void (*SoTagValueFn)(uint32_t form, uint32_t zero, void* value, uint64_t u1, uint64_t u2);
typedef void (*SoObjectBeginFn)(uint32_t* objectId, uint64_t u1, uint64_t u2);
typedef void (
    *SoPutRowAlphaFn)(uint8_t* pixels, uint8_t* alpha, uint32_t mode, uint64_t u1, uint64_t u2);
typedef void (*SoObjectPlaceFn)(uint32_t objectId, uint32_t zero, uint64_t u1, uint64_t u2);
typedef void (
    *SoPutCharsFn)(uint16_t* units, uint16_t count, uint32_t charset, uint64_t u1, uint64_t u2);
typedef void (*SoSetSectionParamFn)(uint32_t value, uint64_t u1, uint64_t u2);
typedef void (
    *SoObjectSourceFn)(uint32_t form, uint32_t position, uint32_t length, uint64_t u1, uint64_t u2);

// Codes and kinds passed to the routines.
enum : uint32_t {
  kSectionParam = 0x8000,
  kSectionKind = 4,
  kErrorCode = 9,
  kBreakRow = 8,
  kBreakEnd = 2,
  kImagePropertyCode = 0x101,
  kAlphaModeRgba = 1,
  kAlphaModeGreyAlpha = 0x20,
  kObjectSourceForm = 8,
  CharsetLatin1 = 0x80101,
  CharsetUtf8 = 0xB000B,
  TagKindProperty = 0xA0010004u,
  TagKindPropertyName = 0x201C0000u,
  TagKindImageProperty = 0xA0100000u,
  TagKindXmpProperties = 0x80400000u,
  kTagXmpProperties = 0x10000000u,
  kTagNameEnd = 0xFFFFFFFFu,
  kPropertyWidth = 235,
  kPropertyHeight = 236,
  kPropertyBitsPerPixel = 237,
};

// Records passed by address.
typedef struct TagInfo {
  uint32_t id;
} TagInfo;
typedef struct PropertyValue {
  uint32_t value;
} PropertyValue;

#ifdef __cplusplus
}
#endif

#endif  // PNGFILTER_HOST_SO_ROUTINES_H_
