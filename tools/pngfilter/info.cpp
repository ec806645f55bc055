// The info command's two forms: a readable summary of what the host received
// from a document, and the same as one JSON object.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "tools/pngfilter/tool.h"

namespace pngtool {
namespace {

std::string Format(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

std::string StoredName(const StoredFormat& f) {
  return Format("%s, %u-bit %s", ColourTypeName(f.colorType), f.bitDepth,
                f.colorType == 3 ? "indices" : "samples");
}

void Line(std::string& out, const char* label, const std::string& value) {
  out += Format("  %-15s ", label);
  out += value;
  out += '\n';
}

std::string TransparencyDetail(const PngBitmapHeader& h) {
  std::string s = TransparencyName(h.transparencyFlags);
  if (h.transparencyFlags == kTransparencyGreyKey)
    s += Format(" %u", h.transparentGrey);
  else if (h.transparencyFlags == kTransparencyRgbKey)
    s += Format(" (%u, %u, %u), low bytes", h.transparentRgb & 0xFF, (h.transparentRgb >> 8) & 0xFF,
                (h.transparentRgb >> 16) & 0xFF);
  return s;
}

// A string for JSON: text as received when it is UTF-8; otherwise with each
// invalid byte as U+FFFD, and the caller adds the exact bytes in hex.
nlohmann::ordered_json JsonText(const std::string& bytes) {
  if (IsUtf8(bytes))
    return bytes;
  nlohmann::ordered_json j = bytes;
  return nlohmann::ordered_json::parse(
      j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Sets key to the text, and key + "Hex" to its bytes when they are not UTF-8.
void PutText(nlohmann::ordered_json& j, const char* key, const std::string& bytes) {
  j[key] = JsonText(bytes);
  if (!IsUtf8(bytes))
    j[std::string(key) + "Hex"] = Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

nlohmann::ordered_json PropertiesJson(const std::vector<TextProperty>& props) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const TextProperty& p : props) {
    nlohmann::ordered_json parts = nlohmann::ordered_json::array();
    for (const TextPart& part : p.parts) {
      nlohmann::ordered_json one = {{"charset", CharsetName(part.charset)}};
      PutText(one, "text", p.Text(part));
      parts.push_back(one);
    }
    nlohmann::ordered_json j = {{"tag", p.tag}};
    PutText(j, "name", p.name);
    PutText(j, "value", p.value);
    j["parts"] = parts;
    if (p.international) {
      nlohmann::ordered_json fields = nlohmann::ordered_json::object();
      PutText(fields, "language", p.Language());
      PutText(fields, "translatedKeyword", p.TranslatedKeyword());
      PutText(fields, "text", p.InternationalText());
      j["international"] = fields;
    }
    list.push_back(j);
  }
  return list;
}

// "name = value", or "name [language, translated keyword] = text" for an
// international property that has either. Appended piece by piece, so that a
// large value is copied once into the output.
void AppendPropertyLine(std::string& out, const TextProperty& t) {
  out += "    ";
  out += SafeText(t.name);
  if (t.international && (t.languageSize > 0 || t.keywordSize > 0)) {
    out += " [";
    out += SafeText(t.Language());
    out += ", ";
    out += SafeText(t.TranslatedKeyword());
    out += "] = ";
    out += SafeText(t.InternationalText());
  } else {
    out += " = ";
    out += SafeText(t.value);
  }
  out += '\n';
}

}  // namespace

void PrintInfoText(const Summary& s, std::string& out) {
  out += SafeText(s.path) + '\n';
  if (!s.hostError.empty()) {
    Line(out, "error:", SafeText(s.hostError));
    return;
  }
  if (s.haveHeader) {
    const PngBitmapHeader& h = s.header;
    Line(out, "size:", Format("%u x %u", h.imageWidth, h.imageHeight));
    Line(out,
         "colour model:", Format("%u (%s)", h.colorModel, ColorModelName(h.colorModel).c_str()));
    Line(out, "stored as:", StoredName(s.stored));
    std::string bpp = Format("%u delivered", h.outBitsPerPixel);
    if (s.haveBitsPerPixel)
      bpp += Format(", %u stored", s.bitsPerPixel);
    Line(out, "bits per pixel:", bpp);
    if (h.xResolution == 0 && h.yResolution == 0)
      Line(out, "resolution:", "not given");
    else
      Line(out, "resolution:", Format("%u x %u dpi", h.xResolution, h.yResolution));
    Line(out, "transparency:", TransparencyDetail(h));
  } else if (s.haveWidth || s.haveHeight) {
    Line(out, "size:", Format("%u x %u (no header reported)", s.width, s.height));
  }
  if (s.havePalette) {
    std::string p = Format("%zu entries", s.palette.size());
    if (s.havePaletteAlpha)
      p += Format(", %zu with alpha", s.paletteAlpha.size());
    Line(out, "palette:", p);
  }
  if (s.texts.empty()) {
    Line(out, "text:", "none");
  } else {
    Line(out, "text:", Format("%zu properties", s.texts.size()));
    for (const TextProperty& t : s.texts)
      AppendPropertyLine(out, t);
  }
  for (const XmpObject& x : s.xmpObjects)
    Line(out, "xmp:", Format("object %u, %u bytes at offset %u", x.objectId, x.length, x.position));
  if (s.xmpPropertiesCalled) {
    Line(out, "xmp:", Format("%zu properties from the XMP reader", s.xmpProperties.size()));
    for (const TextProperty& t : s.xmpProperties)
      AppendPropertyLine(out, t);
  }
  if (s.xmpObjects.empty() && !s.xmpPropertiesCalled)
    Line(out, "xmp:", "none");
  std::string rows = Format("%llu", static_cast<unsigned long long>(s.rows));
  if (s.haveHeader)
    rows += Format(" of %u", s.header.imageHeight);
  rows += Format(" in %u read call%s", s.readCalls, s.readCalls == 1 ? "" : "s");
  Line(out, "rows:", rows);
  if (s.openStatus != 0 || s.sectionStatus != 0)
    Line(out, "status:", Format("open %u, section %u", s.openStatus, s.sectionStatus));
  if (s.errors.empty()) {
    Line(out, "errors:", "none");
  } else {
    std::string e;
    for (uint32_t code : s.errors)
      e += (e.empty() ? "" : ", ") + Format("%u", code);
    Line(out, "errors:", e);
  }
  for (const std::string& w : s.warnings)
    Line(out, "warning:", SafeText(w));
  Line(out, "time:", Format("%.3f ms", s.seconds * 1000));
  std::string result = "ok";
  if (s.failed)
    result = "failed: " + SafeText(s.failure);
  else if (!s.warnings.empty())
    result += Format(", with %zu warning%s", s.warnings.size(), s.warnings.size() == 1 ? "" : "s");
  Line(out, "result:", result);
}

std::string InfoJson(const Summary& s) {
  nlohmann::ordered_json j;
  PutText(j, "file", s.path);
  j["ok"] = !s.failed;
  j["failure"] = s.failed ? JsonText(s.failure) : nlohmann::ordered_json(nullptr);
  j["warnings"] = s.warnings;
  j["bytes"] = s.fileBytes;
  j["png"] = s.isPng;
  if (!s.hostError.empty())
    return j.dump();

  j["openStatus"] = s.openStatus;
  j["sectionStatus"] = s.sectionStatus;
  if (s.haveHeader) {
    const PngBitmapHeader& h = s.header;
    j["width"] = h.imageWidth;
    j["height"] = h.imageHeight;
    j["colorModel"] = {{"code", h.colorModel}, {"name", ColorModelName(h.colorModel)}};
    j["bitsPerPixel"] = {{"delivered", h.outBitsPerPixel},
                         {"stored", s.haveBitsPerPixel ? nlohmann::ordered_json(s.bitsPerPixel)
                                                       : nlohmann::ordered_json(nullptr)}};
    if (s.stored.colorType <= 6)
      j["stored"] = {{"colorType", s.stored.colorType}, {"bitDepth", s.stored.bitDepth}};
    j["resolution"] = {{"x", h.xResolution}, {"y", h.yResolution}, {"unit", "dpi"}};
    nlohmann::ordered_json t = {{"flags", h.transparencyFlags},
                                {"kind", TransparencyName(h.transparencyFlags)}};
    if (h.transparencyFlags == kTransparencyGreyKey)
      t["grey"] = h.transparentGrey;
    if (h.transparencyFlags == kTransparencyRgbKey)
      t["rgb"] = {h.transparentRgb & 0xFF, (h.transparentRgb >> 8) & 0xFF,
                  (h.transparentRgb >> 16) & 0xFF};
    j["transparency"] = t;
    j["header"] = HeaderFields(h);
  }
  j["properties"] = {
      {"width", s.haveWidth ? nlohmann::ordered_json(s.width) : nlohmann::ordered_json(nullptr)},
      {"height", s.haveHeight ? nlohmann::ordered_json(s.height) : nlohmann::ordered_json(nullptr)},
      {"bitsPerPixel", s.haveBitsPerPixel ? nlohmann::ordered_json(s.bitsPerPixel)
                                          : nlohmann::ordered_json(nullptr)}};
  if (s.havePalette) {
    nlohmann::ordered_json p = {{"entries", s.palette.size()}};
    if (s.havePaletteAlpha)
      p["alpha"] = s.paletteAlpha;
    j["palette"] = p;
  } else {
    j["palette"] = nullptr;
  }
  j["text"] = PropertiesJson(s.texts);
  nlohmann::ordered_json xmp;
  xmp["objects"] = nlohmann::ordered_json::array();
  for (const XmpObject& x : s.xmpObjects)
    xmp["objects"].push_back({{"id", x.objectId}, {"position", x.position}, {"length", x.length}});
  xmp["readerCalled"] = s.xmpPropertiesCalled;
  xmp["properties"] = PropertiesJson(s.xmpProperties);
  j["xmp"] = xmp;
  j["rows"] = s.rows;
  j["readCalls"] = s.readCalls;
  j["errors"] = s.errors;
  j["milliseconds"] = s.seconds * 1000;
  return j.dump();
}

}  // namespace pngtool
