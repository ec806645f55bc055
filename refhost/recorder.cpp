// The host's output routines: one C routine per output routine ID the module
// calls, each handing its call to the Output named by userData1, which passes
// it to its sink; the Recorder keeps them as Events. (The list of XMP reader
// calls is kept by xmp_reader.cpp.)
#include <cstdio>
#include <cstring>
#include <ostream>

#include "refhost/edge.h"
#include "refhost/output.h"

namespace refhost {
namespace {

// userData2 carries this value so that a call reaching a routine with a
// foreign user pair is noticed instead of being taken for an Output.
constexpr uint64_t kOutputTag = 0x5245434F52444552ull;  // "RECORDER"

// After a fault at the edge the host's state cannot be trusted: calls are
// dropped from then on.
Output* From(uint64_t u1, uint64_t u2) {
  return u2 == kOutputTag && !HaveEdgeFault() ? reinterpret_cast<Output*>(u1) : nullptr;
}

// Arguments are copied in list order with no bound check, so Call::args needs room for the longest
// list passed here, the 13 values of ImageHeader.
Call Make(uint32_t id, const char* name, std::initializer_list<int64_t> args) {
  Call c;
  c.id = id;
  c.name = name;
  for (int64_t a : args)
    c.args[c.argCount++] = a;
  return c;
}

// Shared path for routines that pass plain numbers and return nothing; a foreign user pair drops
// the call without counting it.
void Simple(uint32_t id,
            const char* name,
            std::initializer_list<int64_t> args,
            uint64_t u1,
            uint64_t u2) {
  if (Output* o = From(u1, u2))
    o->Deliver(Make(id, name, args));
}

void PutCode(uint32_t code, uint64_t u1, uint64_t u2) {
  Simple(kSoPutCode, "SOPutCode", {code}, u1, u2);
}

uint32_t SignalBreak(uint32_t kind, uint32_t zero, uint64_t u1, uint64_t u2) {
  Output* o = From(u1, u2);
  if (o == nullptr)
    return 1;  // stops a module that reached us with a foreign user pair
  // The recorded argument keeps the full kind, while the policy sees only its low 16 bits: 0x10002
  // is recorded whole but answered as 2.
  Call c = Make(kSoSignalBreak, "SOSignalBreak", {kind, zero});
  // The answer is settled before delivery so that the sink sees the same value the module gets
  // back.
  c.answer = o->AnswerBreak(kind & 0xFFFF);
  o->Deliver(c);
  return c.answer;
}

void SetSectionKind(uint32_t kind, uint32_t a, uint32_t b, uint64_t u1, uint64_t u2) {
  Simple(kSoSetSectionKind, "SOSetSectionKind", {kind, a, b}, u1, u2);
}

void ReportError(uint32_t code, uint64_t u1, uint64_t u2) {
  Simple(kSoReportError, "SOReportError", {code}, u1, u2);
}

void ImageHeader(PngBitmapHeader* h, uint64_t u1, uint64_t u2) {
  Output* o = From(u1, u2);
  if (o == nullptr)
    return;
  // A null header is still delivered, without arguments, and a header kept from an earlier call
  // stays in force for the rows.
  if (h == nullptr) {
    o->Deliver(Make(kSoImageHeader, "SOImageHeader", {}));
    return;
  }
  // Kept in the Output because the row routines receive no length and work it out from this copy.
  std::memcpy(&o->header, h, sizeof o->header);
  o->haveHeader = true;
  const PngBitmapHeader& k = o->header;
  Call c = Make(kSoImageHeader, "SOImageHeader",
                {k.headerSize, k.colorModel, k.imageWidth, k.imageHeight, k.widthRepeat,
                 k.reserved1, k.outBitsPerPixel, k.reserved2, k.xResolution, k.yResolution,
                 k.transparencyFlags, k.transparentRgb, k.transparentGrey});
  // Points into the Output, where the next header overwrites it; a sink that keeps calls must copy
  // the header, as ToEvent does.
  c.header = &o->header;
  o->Deliver(c);
}

void PaletteBegin(uint64_t u1, uint64_t u2) {
  Simple(kSoPaletteBegin, "SOPaletteBegin", {}, u1, u2);
}
void PaletteEntry(int32_t a, int32_t b, int32_t c, uint64_t u1, uint64_t u2) {
  Simple(kSoPaletteEntry, "SOPaletteEntry", {a, b, c}, u1, u2);
}
void PaletteEnd(uint64_t u1, uint64_t u2) {
  Simple(kSoPaletteEnd, "SOPaletteEnd", {}, u1, u2);
}
void AlphaBegin(uint64_t u1, uint64_t u2) {
  Simple(kSoAlphaBegin, "SOAlphaBegin", {}, u1, u2);
}
void AlphaEntry(int32_t a, int32_t b, int32_t c, uint64_t u1, uint64_t u2) {
  Simple(kSoAlphaEntry, "SOAlphaEntry", {a, b, c}, u1, u2);
}
void AlphaEnd(uint64_t u1, uint64_t u2) {
  Simple(kSoAlphaEnd, "SOAlphaEnd", {}, u1, u2);
}

void PutRow(uint8_t* pixels, uint64_t u1, uint64_t u2) {
  Output* o = From(u1, u2);
  if (o == nullptr)
    return;
  Call c = Make(kSoPutRow, "SOPutRow", {});
  // Without pixels or a header no length can be given, so the call goes out with no row data.
  // Deliver still counts it as a row.
  if (pixels != nullptr && o->haveHeader) {
    c.row = pixels;
    c.rowBytes = DeliveredRowBytes(o->header);
  }
  o->Deliver(c);
}

void PutRowAlpha(uint8_t* pixels, uint8_t* alpha, uint32_t mode, uint64_t u1, uint64_t u2) {
  Output* o = From(u1, u2);
  if (o == nullptr)
    return;
  Call c = Make(kSoPutRowAlpha, "SOPutRowAlpha", {mode});
  // Pixels and alpha are checked separately, so a call may carry either one, both or neither.
  if (o->haveHeader) {
    if (pixels != nullptr) {
      c.row = pixels;
      c.rowBytes = DeliveredRowBytes(o->header);
    }
    if (alpha != nullptr) {
      c.alpha = alpha;
      // Alpha takes one byte per pixel whatever the pixel depth: at width 10 and 24 bits per
      // pixel, the row has 30 bytes and its alpha 10.
      c.alphaBytes = o->header.imageWidth;
    }
  }
  o->Deliver(c);
}

void TagBegin(uint32_t kind, uint32_t tag, void* info, uint64_t u1, uint64_t u2) {
  Output* o = From(u1, u2);
  if (o == nullptr)
    return;
  Call c = Make(kSoTagBegin, "SOTagBegin", {kind, tag});
  // hasInfo tells a null pointer from a value that happens to be zero. A non-null pointer must
  // have sizeof c.info readable bytes; memcpy puts no demand on its alignment.
  if (info != nullptr) {
    c.hasInfo = true;
    std::memcpy(&c.info, info, sizeof c.info);
  }
  o->Deliver(c);
}

void TagEnd(uint32_t kind, uint32_t tag, uint64_t u1, uint64_t u2) {
  Simple(kSoTagEnd, "SOTagEnd", {kind, tag}, u1, u2);
}

void TagField(uint32_t form, uint32_t zero, uint32_t id, uint64_t u1, uint64_t u2) {
  Simple(kSoTagField, "SOTagField", {form, zero, id}, u1, u2);
}

void TagValue(uint32_t form, uint32_t zero, void* value, uint64_t u1, uint64_t u2) {
  Output* o = From(u1, u2);
  if (o == nullptr)
    return;
  Call c = Make(kSoTagValue, "SOTagValue", {form, zero});
  if (value != nullptr) {
    c.hasInfo = true;
    std::memcpy(&c.info, value, sizeof c.info);
  }
  o->Deliver(c);
}

void ObjectBegin(uint32_t* objectId, uint64_t u1, uint64_t u2) {
  Output* o = From(u1, u2);
  if (o == nullptr)
    return;
  // The host names the object: ids from 1 in the order objects begin.
  uint32_t id = o->nextObjectId++;
  // The number is used up even when the module passes no place to store it, so later ids still
  // follow the order of begins.
  if (objectId != nullptr)
    *objectId = id;
  o->Deliver(Make(kSoObjectBegin, "SOObjectBegin", {id}));
}

void ObjectPlace(uint32_t objectId, uint32_t zero, uint64_t u1, uint64_t u2) {
  Simple(kSoObjectPlace, "SOObjectPlace", {objectId, zero}, u1, u2);
}

void PutChars(uint16_t* units, uint16_t count, uint32_t charset, uint64_t u1, uint64_t u2) {
  Output* o = From(u1, u2);
  if (o == nullptr)
    return;
  // count is in 16-bit units, not bytes, and is recorded as an argument even when units is null.
  Call c = Make(kSoPutChars, "SOPutChars", {count, charset});
  if (units != nullptr) {
    c.units = units;
    c.unitCount = count;
  }
  o->Deliver(c);
}

void SetSectionParam(uint32_t value, uint64_t u1, uint64_t u2) {
  Simple(kSoSetSectionParam, "SOSetSectionParam", {value}, u1, u2);
}

void ObjectSource(uint32_t form, uint32_t position, uint32_t length, uint64_t u1, uint64_t u2) {
  Simple(kSoObjectSource, "SOObjectSource", {form, position, length}, u1, u2);
}

void ObjectEnd(uint64_t u1, uint64_t u2) {
  Simple(kSoObjectEnd, "SOObjectEnd", {}, u1, u2);
}

struct Registration {
  uint32_t id;
  SoRtn routine;
};

// The routine fn as the module calls it: an exception stops at its edge, and
// SOSignalBreak then answers 1, a stop.
constexpr char kRoutineEdge[] = "an output routine";
template <auto fn>
SoRtn AsRtn() {
  return reinterpret_cast<SoRtn>(&Edged<kRoutineEdge, 1, fn>::Call);
}

const Registration kRoutines[] = {
    {kSoPutCode, AsRtn<PutCode>()},
    {kSoSignalBreak, AsRtn<SignalBreak>()},
    {kSoSetSectionKind, AsRtn<SetSectionKind>()},
    {kSoReportError, AsRtn<ReportError>()},
    {kSoImageHeader, AsRtn<ImageHeader>()},
    {kSoPaletteBegin, AsRtn<PaletteBegin>()},
    {kSoPaletteEntry, AsRtn<PaletteEntry>()},
    {kSoPaletteEnd, AsRtn<PaletteEnd>()},
    {kSoPutRow, AsRtn<PutRow>()},
    {kSoTagBegin, AsRtn<TagBegin>()},
    {kSoTagEnd, AsRtn<TagEnd>()},
    {kSoTagField, AsRtn<TagField>()},
    {kSoTagValue, AsRtn<TagValue>()},
    {kSoObjectBegin, AsRtn<ObjectBegin>()},
    {kSoPutRowAlpha, AsRtn<PutRowAlpha>()},
    {kSoAlphaBegin, AsRtn<AlphaBegin>()},
    {kSoAlphaEntry, AsRtn<AlphaEntry>()},
    {kSoAlphaEnd, AsRtn<AlphaEnd>()},
    {kSoObjectPlace, AsRtn<ObjectPlace>()},
    {kSoPutChars, AsRtn<PutChars>()},
    {kSoSetSectionParam, AsRtn<SetSectionParam>()},
    {kSoObjectSource, AsRtn<ObjectSource>()},
    {kSoObjectEnd, AsRtn<ObjectEnd>()},
};

}  // namespace

// Rounds up to whole bytes: 10 pixels of 1 bit give (10 + 7) / 8 = 2. The product is formed in 64
// bits so that a large width cannot wrap it.
size_t DeliveredRowBytes(const PngBitmapHeader& h) {
  return static_cast<size_t>((static_cast<uint64_t>(h.imageWidth) * h.outBitsPerPixel + 7) / 8);
}

Output::Output(BreakPolicy policy, CallSink* sink) : policy_(std::move(policy)), sink_(sink) {}

// The module gets this object's address as userData1, so the Output must not move or be destroyed
// while the module can still call.
void Output::Attach(const Module& m, PngProc* proc) {
  for (const Registration& reg : kRoutines)
    m.rtns.setSoRtn(reg.id, reg.routine, proc);
  m.rtns.setUser(reinterpret_cast<uint64_t>(this), kOutputTag, proc);
}

void Output::Count(uint32_t id, int64_t firstArg) {
  if (id == kSoPutRow || id == kSoPutRowAlpha) {
    rows_++;
    rowsThisPortion_++;
  } else if (id == kSoReportError) {
    errors_++;
    if (errorCodes_.size() < kMaxErrorCodes)
      errorCodes_.push_back(static_cast<uint32_t>(firstArg));
  }
}

// Counting comes first, so the totals already include this call when the sink runs. A null sink
// leaves only the counting.
void Output::Deliver(const Call& call) {
  Count(call.id, call.argCount != 0 ? call.args[0] : 0);
  if (sink_ != nullptr)
    sink_->OnCall(call);
}

// A custom policy overrides the built-in rules for every kind; without one, kinds other than end
// and row are answered 0.
uint32_t Output::AnswerBreak(uint32_t kind) {
  uint32_t answer = 0;
  if (policy_.custom) {
    answer = policy_.custom(kind, rows_);
  } else if (kind == kBreakEnd) {
    // Each end signal uses up one listed answer, and after the last one the answer is 1: a list of
    // {0, 0} gives 0, 0, 1, 1 and so on.
    answer =
        endAnswerIndex_ < policy_.endAnswers.size() ? policy_.endAnswers[endAnswerIndex_++] : 1;
  } else if (kind == kBreakRow) {
    // With rowsPerRead 4 the answer turns to 1 once four rows of the portion are counted and stays
    // 1 until that count drops. Zero sets no limit.
    answer = policy_.rowsPerRead != 0 && rowsThisPortion_ >= policy_.rowsPerRead ? 1 : 0;
  }
  // The image has ended once the module signals it, whatever the answer: the
  // module repeats the signal only a bounded number of times, then returns.
  if (kind == kBreakEnd)
    endSignalled = true;
  return answer;
}

// Copies what the Call only points at, since the module may reuse its row, alpha and text buffers
// after the routine returns. Null pointers leave the matching vectors empty.
Event ToEvent(const Call& c) {
  Event e;
  e.id = c.id;
  e.name = c.name;
  e.args.assign(c.args, c.args + c.argCount);
  if (c.row != nullptr)
    e.row.assign(c.row, c.row + c.rowBytes);
  if (c.alpha != nullptr)
    e.alpha.assign(c.alpha, c.alpha + c.alphaBytes);
  if (c.units != nullptr)
    e.units.assign(c.units, c.units + c.unitCount);
  if (c.header != nullptr)
    e.header = *c.header;
  e.info = c.info;
  e.hasInfo = c.hasInfo;
  e.answer = c.answer;
  return e;
}

// The base class is built before list_, so the sink is set in the body, when the list exists.
Recorder::Recorder(BreakPolicy policy) : Output(std::move(policy)) {
  SetSink(&list_);
}

void Recorder::Add(Event e) {
  Count(e.id, e.args.empty() ? 0 : e.args[0]);
  list_.events.push_back(std::move(e));
}

std::string DescribeNumber(int64_t v) {
  char text[32];
  // 65535 prints as decimal and 65536 as 0x10000; negative numbers stay decimal.
  if (v >= 0x10000)
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  else
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
  return text;
}

std::string Describe(const Event& e) {
  std::string text = e.name.empty() ? "routine " + std::to_string(e.id) : e.name;
  // Selected header fields replace the bare argument list, so the text shows neither width nor
  // height.
  if (e.id == kSoImageHeader) {
    const PngBitmapHeader& h = e.header;
    char fields[160];
    std::snprintf(fields, sizeof fields, " out=%u res=%u,%u trans=0x%X rgb=0x%X grey=%u",
                  h.outBitsPerPixel, h.xResolution, h.yResolution, h.transparencyFlags,
                  h.transparentRgb, h.transparentGrey);
    text += fields;
  } else {
    for (int64_t v : e.args)
      text.append(" ").append(DescribeNumber(v));
  }
  if (e.hasInfo)
    text.append(" [").append(DescribeNumber(e.info)).append("]");
  if (e.id == kSoSignalBreak)
    text.append(" -> ").append(std::to_string(e.answer));
  // Only sizes are printed, so rows of equal length with different pixels read the same.
  if (e.id == kSoPutRow || e.id == kSoPutRowAlpha)
    text.append(" (").append(std::to_string(e.row.size())).append(" bytes)");
  if (e.id == kSoPutRowAlpha)
    text.append(" alpha (").append(std::to_string(e.alpha.size())).append(" bytes)");
  if (e.id == kSoPutChars) {
    text += " '";
    for (uint16_t u : e.units) {
      // Quote and backslash are escaped along with everything outside printable ASCII: 0x41 prints
      // as A, 0x0A as \x0A. The longest escape, such as \x20AC, is six characters and fits esc
      // with its terminator.
      if (u >= 0x20 && u < 0x7F && u != '\'' && u != '\\') {
        text += static_cast<char>(u);
      } else {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02X", u);
        text += esc;
      }
    }
    text += '\'';
  }
  return text;
}

// GoogleTest finds a function of this name and signature through the argument's namespace and uses
// it to print values in failed assertions, so it must stay in the namespace of Event.
void PrintTo(const Event& e, std::ostream* os) {
  *os << Describe(e);
}

}  // namespace refhost
