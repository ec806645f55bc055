// The trace command's format: one JSON object per output routine call, with
// the routine's name and ID and its arguments by name (the user pair and
// pointers left out). Rows are hex of their meaningful bytes, text runs their
// units, and SOSignalBreak carries the answer the host gave.
#include <nlohmann/json.hpp>

#include "tools/pngfilter/text.h"
#include "tools/pngfilter/trace.h"

namespace pngtool {
namespace {

// Names of the numeric arguments of each routine, in call order.
struct ArgNames {
  uint32_t id;
  std::vector<const char*> names;
};

const std::vector<ArgNames>& Names() {
  static const std::vector<ArgNames> kNames = {
      {kSoPutCode, {"code"}},
      {kSoSignalBreak, {"kind", "zero"}},
      {kSoSetSectionKind, {"kind", "a", "b"}},
      {kSoReportError, {"code"}},
      {kSoPaletteEntry, {"red", "green", "blue"}},
      {kSoAlphaEntry, {"red", "green", "blue"}},
      {kSoTagBegin, {"kind", "tag"}},
      {kSoTagEnd, {"kind", "tag"}},
      {kSoTagField, {"form", "zero", "id"}},
      {kSoTagValue, {"form", "zero"}},
      {kSoPutRowAlpha, {"mode"}},
      {kSoPutChars, {"count", "charset"}},
      {kSoSetSectionParam, {"value"}},
      {kSoObjectSource, {"form", "position", "length"}},
      {kSoObjectPlace, {"objectId", "zero"}},
      {kSoObjectBegin, {"objectId"}},
  };
  return kNames;
}

}  // namespace

nlohmann::ordered_json HeaderFields(const PngBitmapHeader& h) {
  return {{"headerSize", h.headerSize},
          {"colorModel", h.colorModel},
          {"imageWidth", h.imageWidth},
          {"imageHeight", h.imageHeight},
          {"widthRepeat", h.widthRepeat},
          {"reserved1", h.reserved1},
          {"outBitsPerPixel", h.outBitsPerPixel},
          {"reserved2", h.reserved2},
          {"xResolution", h.xResolution},
          {"yResolution", h.yResolution},
          {"transparencyFlags", h.transparencyFlags},
          {"transparentRgb", h.transparentRgb},
          {"transparentGrey", h.transparentGrey}};
}

std::string TraceLine(const refhost::Call& c) {
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  for (const ArgNames& n : Names()) {
    if (n.id != c.id)
      continue;
    for (size_t i = 0; i < n.names.size() && i < c.argCount; ++i)
      args[n.names[i]] = c.args[i];
  }
  switch (c.id) {
    case kSoImageHeader: {
      if (c.header != nullptr)
        args = HeaderFields(*c.header);
      break;
    }
    case kSoPutRow:
      args["row"] = Hex(c.row, c.rowBytes);
      break;
    case kSoPutRowAlpha:
      args["row"] = Hex(c.row, c.rowBytes);
      args["alpha"] = Hex(c.alpha, c.alphaBytes);
      break;
    case kSoPutChars:
      args["units"] = std::vector<uint16_t>(c.units, c.units + c.unitCount);
      break;
    case kSoTagBegin:
      args["info"] = c.hasInfo ? nlohmann::ordered_json(c.info) : nlohmann::ordered_json(nullptr);
      break;
    case kSoTagValue:
      args["value"] = c.hasInfo ? nlohmann::ordered_json(c.info) : nlohmann::ordered_json(nullptr);
      break;
    default:
      break;
  }
  nlohmann::ordered_json j = {{"routine", c.name}, {"id", c.id}, {"args", args}};
  if (c.id == kSoSignalBreak)
    j["answer"] = c.answer;
  return j.dump();
}

}  // namespace pngtool
