// Output routine IDs and calling forms. The host registers one routine per
// ID with VwSetSoRtn; every routine receives the arguments below followed by
// userData1 and userData2 (both 64-bit). Only SOSignalBreak's result is used:
// its low 16 bits, nonzero asks the module to stop the current read.
#ifndef PNGFILTER_SO_ROUTINES_H_
#define PNGFILTER_SO_ROUTINES_H_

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

// The slot of each routine ID (0..148) in the module's routine table; -1 where
// an ID has none (0, 119, 120). Slots 127 and 128 belong to no ID. ID 121 is
// stored both in its own slot and in slot 9, the slot of ID 4. A host that is
// handed the table (the XMP reader) finds its routines through this.
static const int16_t kSoSlotOfId[kSoMaxId + 1] = {
    -1,  0,   7,   8,   9,   10,  11,  12,  13,  14,   // IDs 0-9
    15,  16,  17,  18,  19,  20,  21,  22,  23,  24,   // IDs 10-19
    25,  26,  27,  28,  29,  30,  31,  34,  35,  36,   // IDs 20-29
    37,  43,  44,  45,  46,  47,  49,  50,  51,  52,   // IDs 30-39
    53,  54,  55,  56,  57,  58,  59,  60,  61,  62,   // IDs 40-49
    63,  64,  65,  66,  67,  68,  69,  70,  71,  72,   // IDs 50-59
    73,  74,  75,  76,  77,  78,  79,  80,  81,  82,   // IDs 60-69
    84,  85,  86,  87,  88,  89,  91,  92,  93,  94,   // IDs 70-79
    95,  96,  97,  98,  99,  100, 101, 102, 103, 104,  // IDs 80-89
    105, 106, 107, 108, 109, 110, 111, 112, 113, 114,  // IDs 90-99
    115, 116, 117, 118, 48,  119, 120, 121, 122, 39,   // IDs 100-109
    40,  41,  42,  38,  90,  123, 124, 125, 126, -1,   // IDs 110-119
    -1,  129, 83,  130, 131, 132, 133, 134, 135, 3,    // IDs 120-129
    136, 5,   6,   137, 138, 32,  33,  139, 1,   2,    // IDs 130-139
    140, 142, 143, 141, 144, 145, 4,   146, 147,       // IDs 140-148
};

// ID 121 also occupies slot 9, the slot of ID 4.
enum { kSoIdAlsoInSlot9 = 121, kSoSlotOfId4 = 9 };

// The stored form of a routine; each call site converts it back to the form
// of its ID below.
typedef void (*SoRtn)(void);

// Each form with its contract: when the module calls it, what the routine may
// assume, what it returns. Every routine is called during an entry point call,
// on its thread; pointers it receives hold only during the call.

// ID 2: 13 times inside each image property, code 0x101. No result.
typedef void (*SoPutCodeFn)(uint32_t code, uint64_t u1, uint64_t u2);
// ID 5: kind 8 after each row, kind 2 once the image has ended. Low 16 bits
// of the result: nonzero stops the read call (kind 8) or acknowledges the end.
typedef uint32_t (*SoSignalBreakFn)(uint32_t kind, uint32_t zero, uint64_t u1, uint64_t u2);
// ID 18: once per section, (4, 0, 0), after the image properties. No result.
typedef void (*SoSetSectionKindFn)(uint32_t kind, uint32_t a, uint32_t b, uint64_t u1, uint64_t u2);
// ID 20: code 9, something could not be read; the entry point still
// completes. A host stops reading after one. No result.
typedef void (*SoReportErrorFn)(uint32_t code, uint64_t u1, uint64_t u2);
// ID 26: once per section call, after the chunk walk, before any row; the
// header is valid during the call. No result.
typedef void (*SoImageHeaderFn)(struct PngBitmapHeader* header, uint64_t u1, uint64_t u2);
// IDs 27, 29, 110, 112, 148 (the Begin and End calls): bracket the palette,
// the palette alpha and the XMP object. No result.
typedef void (*SoNoArgFn)(uint64_t u1, uint64_t u2);
// IDs 28 and 111: one palette entry (red, green, blue) or one alpha entry
// (t, t, t; t = 255 - alpha), each byte as a signed 8-bit value. No result.
typedef void (*SoEntryFn)(int32_t a, int32_t b, int32_t c, uint64_t u1, uint64_t u2);
// ID 30: one image row top to bottom, (width x outBitsPerPixel + 7) / 8
// meaningful bytes; RGB rows are R, G, B per pixel. No result.
typedef void (*SoPutRowFn)(uint8_t* pixels, uint64_t u1, uint64_t u2);
// ID 49: opens a tagged block of kind (TagKind*) with tag; info a TagInfo or
// null. No result.
typedef void (*SoTagBeginFn)(uint32_t kind, uint32_t tag, void* info, uint64_t u1, uint64_t u2);
// ID 50: closes the block SOTagBegin opened (the name block with
// kTagNameEnd). No result.
typedef void (*SoTagEndFn)(uint32_t kind, uint32_t tag, uint64_t u1, uint64_t u2);
// ID 61: inside an image property, (2, 0, property id 235 to 237). No result.
typedef void (*SoTagFieldFn)(uint32_t form, uint32_t zero, uint32_t id, uint64_t u1, uint64_t u2);
// ID 62: the image property's value, (1, 0, PropertyValue*). No result.
typedef void (*SoTagValueFn)(uint32_t form, uint32_t zero, void* value, uint64_t u1, uint64_t u2);
// ID 96: an XMP object begins; the routine writes the host's id for it at
// objectId (preset to 0). No result.
typedef void (*SoObjectBeginFn)(uint32_t* objectId, uint64_t u1, uint64_t u2);
// ID 109: one row of an image with alpha: the colour row as for SOPutRow and
// width alpha bytes; mode 1 RGBA, 0x20 grey with alpha. No result.
typedef void (
    *SoPutRowAlphaFn)(uint8_t* pixels, uint8_t* alpha, uint32_t mode, uint64_t u1, uint64_t u2);
// ID 123: after SOObjectEnd, (the id written at SOObjectBegin, 0). No result.
typedef void (*SoObjectPlaceFn)(uint32_t objectId, uint32_t zero, uint64_t u1, uint64_t u2);
// ID 129: 1 to 256 text units, one byte each, to be read in charset
// (CharsetLatin1 or CharsetUtf8). No result.
typedef void (
    *SoPutCharsFn)(uint16_t* units, uint16_t count, uint32_t charset, uint64_t u1, uint64_t u2);
// ID 142: first call of VwStreamSection, value 0x8000. No result.
typedef void (*SoSetSectionParamFn)(uint32_t value, uint64_t u1, uint64_t u2);
// ID 147: the XMP packet's place in the file, (8, position, length); the
// host reads the bytes itself. No result.
typedef void (
    *SoObjectSourceFn)(uint32_t form, uint32_t position, uint32_t length, uint64_t u1, uint64_t u2);

// Codes and kinds passed to the routines.
enum {
  kSectionParam = 0x8000,
  kSectionKind = 4,
  kErrorCode = 9,
  kBreakRow = 8,
  kBreakEnd = 2,
  kImagePropertyCode = 0x101,
  kAlphaModeRgba = 1,
  kAlphaModeGreyAlpha = 0x20,
  kObjectSourceForm = 8,
  // Once the image has ended, SOSignalBreak(2, 0) is repeated while the host
  // answers 0, at most this many times; then the end counts as acknowledged.
  kBreakEndRepeats = 16,
  CharsetLatin1 = 0x80101,
  CharsetUtf8 = 0xB000B,
  kPropertyWidth = 235,
  kPropertyHeight = 236,
  kPropertyBitsPerPixel = 237,
};

// Tag kinds and tags. Their values lie above the range of an int, which a C
// enumerator may not, so they are unsigned constants.
#define TagKindProperty 0xA0010004u
#define TagKindPropertyName 0x201C0000u
#define TagKindImageProperty 0xA0100000u
#define TagKindXmpProperties 0x80400000u
#define kTagXmpProperties 0x10000000u
#define kTagNameEnd 0xFFFFFFFFu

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

#endif /* PNGFILTER_SO_ROUTINES_H_ */
