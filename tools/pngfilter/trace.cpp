// The trace command's format: one JSON object per output routine call, with
// the routine's name and ID and its arguments by name (the user pair and
// pointers left out). Rows are hex of their meaningful bytes, text runs their
// units, and SOSignalBreak carries the answer the host gave.
#include <nlohmann/json.hpp>

#include "tools/pngfilter/tool.h"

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

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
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

std::string TraceLine(const refhost::Event& e) {
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  for (const ArgNames& n : Names()) {
    if (n.id != e.id)
      continue;
    for (size_t i = 0; i < n.names.size() && i < e.args.size(); ++i)
      args[n.names[i]] = e.args[i];
  }
  switch (e.id) {
    case kSoImageHeader: {
      args = HeaderFields(e.header);
      break;
    }
    case kSoPutRow:
      args["row"] = Hex(e.row);
      break;
    case kSoPutRowAlpha:
      args["row"] = Hex(e.row);
      args["alpha"] = Hex(e.alpha);
      break;
    case kSoPutChars:
      args["units"] = e.units;
      break;
    case kSoTagBegin:
      args["info"] = e.hasInfo ? nlohmann::ordered_json(e.info) : nlohmann::ordered_json(nullptr);
      break;
    case kSoTagValue:
      args["value"] = e.hasInfo ? nlohmann::ordered_json(e.info) : nlohmann::ordered_json(nullptr);
      break;
    default:
      break;
  }
  nlohmann::ordered_json j = {{"routine", e.name}, {"id", e.id}, {"args", args}};
  if (e.id == kSoSignalBreak)
    j["answer"] = e.answer;
  return j.dump();
}

}  // namespace pngtool
