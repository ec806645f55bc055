// The info command's two forms: a readable summary of what the host received
// from a document, and the same as one JSON object.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/png_format.h"
#include "tools/pngfilter/info.h"
#include "tools/pngfilter/text.h"
#include "tools/pngfilter/trace.h"

namespace pngtool {
namespace {

// Turns a filled-in Summary into output, as labelled lines through PrintInfoText or as one JSON
// object through InfoJson; both take the Summary as const and keep no state between calls. Numbers
// go through the small formatter below, while text from the document is appended directly after
// SafeText, or enters the JSON through PutText, which keeps it valid UTF-8. Both forms stop early
// when hostError is set, since the fields after it describe a read that has a result to show.
std::string Format(const char* fmt, auto... args) {
  // Longer results are cut to 255 characters plus the terminator, so text of unbounded length must
  // be appended to the output and not passed through here.
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

std::string StoredName(const StoredFormat& f) {
  return Format("%s, %u-bit %s", pngformat::ColourTypeName(f.colorType), f.bitDepth,
                f.colorType == pngformat::kPalette ? "indices" : "samples");
}

void Line(std::string& out, const char* label, const std::string& value) {
  // The width of 15 is exactly the length of "bits per pixel:", the longest label in use; a longer
  // one would push its value out of the column.
  out += Format("  %-15s ", label);
  out += value;
  out += '\n';
}

// The key's value follows the kind only for the two key forms. An RGB key is packed with red in
// the lowest byte, so 0x332211 prints as (17, 34, 51).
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
  // Dumping with the replace handler substitutes the invalid bytes, and parsing that back gives a
  // string that is valid UTF-8. The default handler throws on such bytes, which would otherwise
  // happen in InfoJson's final dump.
  nlohmann::ordered_json j = bytes;
  return nlohmann::ordered_json::parse(
      j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Sets key to the text, and key + "Hex" to its bytes when they are not UTF-8.
void PutText(nlohmann::ordered_json& j, const char* key, const std::string& bytes) {
  j[key] = JsonText(bytes);
  // The test is made on the original bytes, because the stored text is valid by now. Insertion
  // order is kept, so a new Hex key lands directly after its text.
  if (!IsUtf8(bytes))
    j[std::string(key) + "Hex"] = Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

using JsonOut = std::function<void(std::string_view)>;

constexpr size_t kPieceBytes = 64 << 10;

// Where the piece of text that starts at `at` ends: about kPieceBytes on, at
// a byte that is not a UTF-8 continuation byte. Escaping the pieces one by one
// then gives what escaping the whole text gives: before such a byte the
// escaper either has a complete character or replaces the incomplete one.
size_t PieceEnd(std::string_view text, size_t at) {
  if (text.size() - at <= kPieceBytes)
    return text.size();
  auto continuation = [&](size_t i) { return (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80; };
  size_t end = at + kPieceBytes;
  while (end < text.size() && continuation(end))
    ++end;
  return end;
}

// Text as a JSON string, written piece by piece (invalid UTF-8 as U+FFFD).
void WriteJsonString(const JsonOut& out, std::string_view text) {
  out("\"");
  for (size_t at = 0; at < text.size();) {
    const size_t end = PieceEnd(text, at);
    const std::string piece =
        nlohmann::ordered_json(std::string(text.substr(at, end - at)))
            .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    out(std::string_view(piece).substr(1, piece.size() - 2));
    at = end;
  }
  out("\"");
}

// "key":text, and "keyHex":bytes when they are not UTF-8; a comma first
// unless it is the first member.
void WriteText(const JsonOut& out, const char* key, std::string_view text, bool first = false) {
  out(first ? "\"" : ",\"");
  out(key);
  out("\":");
  WriteJsonString(out, text);
  if (IsUtf8(text))
    return;
  out(",\"");
  out(key);
  out("Hex\":\"");
  for (size_t at = 0; at < text.size(); at += kPieceBytes / 2) {
    const size_t n = std::min(text.size() - at, kPieceBytes / 2);
    out(Hex(reinterpret_cast<const uint8_t*>(text.data() + at), n));
  }
  out("\"");
}

// A list of text properties: tag, name, value, the value's parts by
// character set and, for an international one, its three fields.
void WriteProperties(const JsonOut& out, const std::vector<TextProperty>& props) {
  out("[");
  for (size_t k = 0; k < props.size(); ++k) {
    const TextProperty& p = props[k];
    const std::string_view value = p.value;
    out(k == 0 ? "{\"tag\":" : ",{\"tag\":");
    out(std::to_string(p.tag));
    WriteText(out, "name", p.name);
    WriteText(out, "value", value);
    out(",\"parts\":[");
    for (size_t i = 0; i < p.parts.size(); ++i) {
      out(i == 0 ? "{\"charset\":" : ",{\"charset\":");
      out(nlohmann::ordered_json(CharsetName(p.parts[i].charset)).dump());
      WriteText(out, "text", value.substr(p.parts[i].begin, p.parts[i].size));
      out("}");
    }
    out("]");
    if (p.international) {
      out(",\"international\":{");
      WriteText(out, "language", value.substr(0, p.languageSize), true);
      WriteText(out, "translatedKeyword", value.substr(p.languageSize, p.keywordSize));
      WriteText(out, "text", value.substr(std::min(value.size(), p.languageSize + p.keywordSize)));
      out("}");
    }
    out("}");
  }
  out("]");
}

// "name = value", or "name [language, translated keyword] = text" for an
// international property that has either. Appended piece by piece, so that a
// large value is copied once into the output.
void AppendPropertyLine(std::string& out, const TextProperty& t) {
  out += "    ";
  out += SafeText(t.name);
  // An international property with neither field falls through to the plain form and shows its
  // value.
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
         "colour model:", Format("%u (%s)", h.colorModel, ColourModelName(h.colorModel).c_str()));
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
  if (s.lateTextCount > 0) {
    std::string late =
        Format("%llu text chunk%s the module does not read:",
               static_cast<unsigned long long>(s.lateTextCount), s.lateTextCount == 1 ? "" : "s");
    for (size_t i = 0; i < s.lateText.size(); ++i) {
      late += i == 0 ? " " : ", ";
      late += s.lateText[i].chunk + " " + SafeText(s.lateText[i].keyword);
    }
    if (s.lateTextCount > s.lateText.size())
      late += ", ...";
    Line(out, "after IDAT:", late);
  }
  if (s.lateXmp)
    Line(out, "after IDAT:", "an XMP packet the module does not read");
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

// The members up to the text go through one object, the text properties
// are written piece by piece, and the members after them through another
// object.
void WriteInfoJson(const Summary& s, const std::function<void(std::string_view)>& out) {
  nlohmann::ordered_json j;
  PutText(j, "file", s.path);
  j["ok"] = !s.failed;
  j["failure"] = s.failed ? JsonText(s.failure) : nlohmann::ordered_json(nullptr);
  j["warnings"] = s.warnings;
  j["bytes"] = s.fileBytes;
  j["png"] = s.isPng;
  if (!s.hostError.empty()) {
    out(j.dump());
    return;
  }

  j["openStatus"] = s.openStatus;
  j["sectionStatus"] = s.sectionStatus;
  if (s.haveHeader) {
    const PngBitmapHeader& h = s.header;
    j["width"] = h.imageWidth;
    j["height"] = h.imageHeight;
    j["colorModel"] = {{"code", h.colorModel}, {"name", ColourModelName(h.colorModel)}};
    j["bitsPerPixel"] = {{"delivered", h.outBitsPerPixel},
                         {"stored", s.haveBitsPerPixel ? nlohmann::ordered_json(s.bitsPerPixel)
                                                       : nlohmann::ordered_json(nullptr)}};
    if (s.stored.colorType <= pngformat::kRgba)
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
  const std::string head = j.dump();
  out(std::string_view(head).substr(0, head.size() - 1));  // without its closing brace
  out(",\"text\":");
  WriteProperties(out, s.texts);
  nlohmann::ordered_json objects = nlohmann::ordered_json::array();
  for (const XmpObject& x : s.xmpObjects)
    objects.push_back({{"id", x.objectId}, {"position", x.position}, {"length", x.length}});
  out(",\"xmp\":{\"objects\":");
  out(objects.dump());
  out(s.xmpPropertiesCalled ? ",\"readerCalled\":true" : ",\"readerCalled\":false");
  out(",\"properties\":");
  WriteProperties(out, s.xmpProperties);
  out("}");
  // What the file holds after the image data, beyond the module's reach.
  nlohmann::ordered_json late = {{"textChunks", s.lateTextCount},
                                 {"text", nlohmann::ordered_json::array()},
                                 {"xmp", s.lateXmp}};
  for (const LateText& t : s.lateText) {
    nlohmann::ordered_json one = {{"chunk", t.chunk}};
    PutText(one, "keyword", t.keyword);
    late["text"].push_back(one);
  }
  nlohmann::ordered_json tail;
  tail["afterImageData"] = late;
  tail["rows"] = s.rows;
  tail["readCalls"] = s.readCalls;
  tail["errors"] = s.errors;
  tail["milliseconds"] = s.seconds * 1000;
  const std::string rest = tail.dump();
  out(",");
  out(std::string_view(rest).substr(1));  // without its opening brace
}

std::string InfoJson(const Summary& s) {
  std::string line;
  WriteInfoJson(s, [&line](std::string_view piece) { line += piece; });
  return line;
}

}  // namespace pngtool
