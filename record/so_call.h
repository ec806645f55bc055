// Typed calls of the host's output routines through the routine table. Each
// converts the stored slot back to the form of its ID and appends the user
// pair. After VwLocalUp every slot the module calls through is callable.
#ifndef PNGFILTER_RECORD_SO_CALL_H_
#define PNGFILTER_RECORD_SO_CALL_H_

#include "record/png_proc.h"

template <typename Fn>
static inline Fn SoSlot(const PngProc* p, uint32_t id) {
  return reinterpret_cast<Fn>(p->soRtnTable[kSoSlotOfId[id]]);
}

static inline void SoPutCode(PngProc* p, uint32_t code) {
  SoSlot<SoPutCodeFn>(p, kSoPutCode)(code, p->userData1, p->userData2);
}

// The host's answer, low 16 bits. A host that registered no SOSignalBreak
// (SODummy, or a slot never filled) gives no answer: it is read as "go on"
// after a row and as "stop" at the end signal, so such a host receives every
// row in one read call and reading still ends.
static inline uint32_t SoSignalBreak(PngProc* p, uint32_t kind) {
  SoRtn r = p->soRtnTable[kSoSlotOfId[kSoSignalBreak]];
  if (r == nullptr || r == &SODummy)
    return kind == kBreakEnd ? 1 : 0;
  return reinterpret_cast<SoSignalBreakFn>(r)(kind, 0, p->userData1, p->userData2) & 0xFFFFu;
}

static inline void SoSetSectionKind(PngProc* p) {
  SoSlot<SoSetSectionKindFn>(p, kSoSetSectionKind)(kSectionKind, 0, 0, p->userData1, p->userData2);
}

static inline void SoReportError(PngProc* p) {
  SoSlot<SoReportErrorFn>(p, kSoReportError)(kErrorCode, p->userData1, p->userData2);
}

static inline void SoImageHeader(PngProc* p) {
  SoSlot<SoImageHeaderFn>(p, kSoImageHeader)(&p->bitmapHeader, p->userData1, p->userData2);
}

static inline void SoNoArg(PngProc* p, uint32_t id) {
  SoSlot<SoNoArgFn>(p, id)(p->userData1, p->userData2);
}

// Palette and alpha entries: each byte passed as the signed 8-bit value with
// the same bits.
static inline void SoEntry(PngProc* p, uint32_t id, uint8_t a, uint8_t b, uint8_t c) {
  SoSlot<SoEntryFn>(p, id)((int8_t)a, (int8_t)b, (int8_t)c, p->userData1, p->userData2);
}

static inline void SoPutRow(PngProc* p, uint8_t* pixels) {
  SoSlot<SoPutRowFn>(p, kSoPutRow)(pixels, p->userData1, p->userData2);
}

static inline void SoPutRowAlpha(PngProc* p, uint8_t* pixels, uint8_t* alpha, uint32_t mode) {
  SoSlot<SoPutRowAlphaFn>(p, kSoPutRowAlpha)(pixels, alpha, mode, p->userData1, p->userData2);
}

static inline void SoTagBegin(PngProc* p, uint32_t kind, uint32_t tag, void* info) {
  SoSlot<SoTagBeginFn>(p, kSoTagBegin)(kind, tag, info, p->userData1, p->userData2);
}

static inline void SoTagEnd(PngProc* p, uint32_t kind, uint32_t tag) {
  SoSlot<SoTagEndFn>(p, kSoTagEnd)(kind, tag, p->userData1, p->userData2);
}

static inline void SoTagField(PngProc* p, uint32_t id) {
  SoSlot<SoTagFieldFn>(p, kSoTagField)(2, 0, id, p->userData1, p->userData2);
}

static inline void SoTagValue(PngProc* p, PropertyValue* value) {
  SoSlot<SoTagValueFn>(p, kSoTagValue)(1, 0, value, p->userData1, p->userData2);
}

static inline void SoObjectBegin(PngProc* p, uint32_t* objectId) {
  SoSlot<SoObjectBeginFn>(p, kSoObjectBegin)(objectId, p->userData1, p->userData2);
}

static inline void SoObjectPlace(PngProc* p, uint32_t objectId) {
  SoSlot<SoObjectPlaceFn>(p, kSoObjectPlace)(objectId, 0, p->userData1, p->userData2);
}

static inline void SoPutChars(PngProc* p, uint16_t* units, uint16_t count, uint32_t charset) {
  SoSlot<SoPutCharsFn>(p, kSoPutChars)(units, count, charset, p->userData1, p->userData2);
}

static inline void SoSetSectionParam(PngProc* p) {
  SoSlot<SoSetSectionParamFn>(p, kSoSetSectionParam)(kSectionParam, p->userData1, p->userData2);
}

static inline void SoObjectSource(PngProc* p, uint32_t position, uint32_t length) {
  SoSlot<SoObjectSourceFn>(p, kSoObjectSource)(kObjectSourceForm, position, length, p->userData1,
                                               p->userData2);
}

#endif  // PNGFILTER_RECORD_SO_CALL_H_
