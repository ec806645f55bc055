// Reading one document: the host identifies the file by its signature, runs it
// through the module with the recorder, and turns the recorded calls into a
// summary (properties, text, XMP, palette, rows, errors) and a verdict.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "tools/pngfilter/tool.h"

namespace pngtool {
namespace {

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Units of one SOPutChars call as UTF-8: a Latin-1 unit is a code point, a
// UTF-8 unit one byte of the encoded text.
std::string UnitsAsUtf8(const std::vector<uint16_t>& units, uint32_t charset) {
  std::string s;
  for (uint16_t u : units) {
    if (charset == CharsetUtf8)
      s += static_cast<char>(u & 0xFF);
    else
      AppendUtf8(s, u);
  }
  return s;
}

uint32_t Arg(const refhost::Event& e, size_t i) {
  return i < e.args.size() ? static_cast<uint32_t>(e.args[i]) : 0;
}

// Colour type and depth from what the host was told: the colour model, the
// transparency flags (an alpha plane follows) and the stored bits per pixel.
StoredFormat TellStoredFormat(const Summary& s) {
  StoredFormat f;
  if (!s.haveHeader || !s.haveBitsPerPixel)
    return f;
  const PngBitmapHeader& h = s.header;
  uint32_t bpp = s.bitsPerPixel;
  auto set = [&f](uint8_t type, uint32_t depth) {
    f.colorType = type;
    f.bitDepth = static_cast<uint8_t>(depth);
  };
  switch (h.colorModel) {
    case kColorModelBilevel:
      set(0, 1);
      break;
    case kColorModelGrey:
      if (h.transparencyFlags == kTransparencyGreyAlphaPlane && (bpp == 16 || bpp == 32))
        set(4, bpp / 2);
      else if (bpp == 2 || bpp == 4 || bpp == 8 || bpp == 16)
        set(0, bpp);
      break;
    case kColorModelPalette:
      if (bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8)
        set(3, bpp);
      break;
    case kColorModelRgb:
      if (h.transparencyFlags == kTransparencyRgbaPlane && (bpp == 32 || bpp == 64))
        set(6, bpp / 4);
      else if (bpp == 24 || bpp == 48)
        set(2, bpp / 3);
      break;
    default:
      break;
  }
  return f;
}

void Judge(Summary& s, const ReadOptions& options) {
  auto fail = [&s](std::string why) {
    s.failed = true;
    s.failure = std::move(why);
  };
  if (!s.hostError.empty())
    fail(s.hostError);
  else if (s.openStatus != 0)
    fail("the module refused the file (open status " + std::to_string(s.openStatus) + ")");
  else if (s.sectionStatus != 0)
    fail("the module could not read the header (section status " + std::to_string(s.sectionStatus) +
         ")");
  else if (!s.errors.empty())
    fail("the module reported error " + std::to_string(s.errors.front()));
  else if (!s.haveHeader)
    fail("no image header was reported");
  else if (!options.headerOnly && s.rows < s.header.imageHeight)
    fail("only " + std::to_string(s.rows) + " of " + std::to_string(s.header.imageHeight) +
         " rows were delivered");
}

}  // namespace

refhost::DocumentOptions ToDocumentOptions(const ReadOptions& options) {
  refhost::DocumentOptions d;
  d.policy.rowsPerRead = options.rowsPerRead;
  d.resume = options.resume;
  d.headerOnly = options.headerOnly;
  switch (options.xmp) {
    case XmpForm::Object:
      d.openFlags = kOpenXmpAsObject;
      break;
    case XmpForm::Properties:
      d.openFlags = kOpenXmpAsProperties;
      break;
    case XmpForm::None:
      d.openFlags = 0;
      break;
  }
  return d;
}

Summary Summarise(const refhost::DocumentResult& r, const ReadOptions& options) {
  Summary s;
  s.isPng = true;
  s.hostError = r.hostError;
  s.openStatus = r.openStatus;
  s.sectionStatus = r.sectionStatus;
  s.readCalls = r.readCalls;
  s.ended = r.ended;
  s.haveHeader = r.haveHeader;
  s.header = r.header;
  s.rows = r.rows.size();
  s.errors = r.errors;

  // Walk the calls: image properties carry a field id and a value; text
  // properties a name tag and character runs; the XMP reader's properties
  // come between the two XMP tags.
  std::optional<TextProperty> text;
  bool inName = false;
  bool inImageProperty = false;
  bool inXmp = false;
  uint32_t fieldId = 0;
  uint32_t openTag = 0;
  bool inProperty = false;
  for (size_t i = 0; i < r.events.size(); ++i) {
    const refhost::Event& e = r.events[i];
    switch (e.id) {
      case kSoTagBegin: {
        uint32_t kind = Arg(e, 0);
        if (kind == TagKindProperty) {
          inProperty = true;
          openTag = Arg(e, 1);
          bool image = i + 1 < r.events.size() && r.events[i + 1].id == kSoTagBegin &&
                       Arg(r.events[i + 1], 0) == TagKindImageProperty;
          if (!image) {
            text = TextProperty{};
            text->tag = openTag;
          }
        } else if (kind == TagKindPropertyName) {
          inName = true;
        } else if (kind == TagKindImageProperty) {
          inImageProperty = true;
        } else if (kind == TagKindXmpProperties) {
          inXmp = true;
          s.xmpPropertiesCalled = true;
        }
        break;
      }
      case kSoTagEnd: {
        uint32_t kind = Arg(e, 0);
        if (kind == TagKindPropertyName) {
          inName = false;
        } else if (kind == TagKindImageProperty) {
          inImageProperty = false;
        } else if (kind == TagKindXmpProperties) {
          inXmp = false;
        } else if (kind == TagKindProperty && inProperty) {
          inProperty = false;
          inName = false;
          if (text) {
            (inXmp ? s.xmpProperties : s.texts).push_back(std::move(*text));
            text.reset();
          }
        }
        break;
      }
      case kSoTagField:
        fieldId = Arg(e, 2);
        break;
      case kSoTagValue:
        if (!inImageProperty && e.hasInfo) {
          if (fieldId == kPropertyWidth) {
            s.haveWidth = true;
            s.width = e.info;
          } else if (fieldId == kPropertyHeight) {
            s.haveHeight = true;
            s.height = e.info;
          } else if (fieldId == kPropertyBitsPerPixel) {
            s.haveBitsPerPixel = true;
            s.bitsPerPixel = e.info;
          }
        }
        break;
      case kSoPutChars: {
        if (!text)
          break;
        uint32_t charset = Arg(e, 1);
        std::string piece = UnitsAsUtf8(e.units, charset);
        if (inName) {
          text->name += piece;
        } else {
          text->value += piece;
          if (text->parts.empty() || text->parts.back().charset != charset)
            text->parts.push_back({charset, {}});
          text->parts.back().text += piece;
        }
        break;
      }
      case kSoPaletteBegin:
        s.havePalette = true;
        s.palette.clear();
        break;
      case kSoPaletteEntry:
        s.palette.push_back({static_cast<uint8_t>(Arg(e, 0)), static_cast<uint8_t>(Arg(e, 1)),
                             static_cast<uint8_t>(Arg(e, 2))});
        break;
      case kSoAlphaBegin:
        s.havePaletteAlpha = true;
        s.paletteAlpha.clear();
        break;
      case kSoAlphaEntry:
        // The module passes transparency (0 opaque); keep opacity as PNG does.
        s.paletteAlpha.push_back(static_cast<uint8_t>(255 - static_cast<uint8_t>(Arg(e, 0))));
        break;
      case kSoObjectBegin:
        s.xmpObjects.push_back({Arg(e, 0), 0, 0});
        break;
      case kSoObjectSource:
        if (!s.xmpObjects.empty()) {
          s.xmpObjects.back().position = Arg(e, 1);
          s.xmpObjects.back().length = Arg(e, 2);
        }
        break;
      default:
        break;
    }
  }
  s.stored = TellStoredFormat(s);
  Judge(s, options);
  return s;
}

Document ReadDocument(const refhost::Module& module,
                      const std::string& path,
                      const ReadOptions& options) {
  Document d;
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  std::vector<uint8_t> bytes;
  std::string hostError;
  if (ec || !std::filesystem::exists(status)) {
    hostError = "no such file";
  } else if (std::filesystem::is_directory(status)) {
    hostError = "is a directory";
  } else {
    bytes = refhost::ReadFileBytes(path);
    if (bytes.empty() && std::filesystem::file_size(path, ec) != 0)
      hostError = "cannot read the file";
    else if (bytes.size() < 8 || std::memcmp(bytes.data(), kPngSignature, 8) != 0)
      hostError = "not a PNG file";
  }

  if (hostError.empty()) {
    auto start = std::chrono::steady_clock::now();
    d.result = refhost::RunDocument(module, bytes, ToDocumentOptions(options));
    auto stop = std::chrono::steady_clock::now();
    d.summary = Summarise(d.result, options);
    d.summary.seconds = std::chrono::duration<double>(stop - start).count();
  } else {
    d.summary.hostError = hostError;
    Judge(d.summary, options);
  }
  d.summary.path = path;
  d.summary.fileBytes = bytes.size();
  return d;
}

std::string ColorModelName(uint32_t colorModel) {
  switch (colorModel) {
    case kColorModelGrey:
      return "grey";
    case kColorModelBilevel:
      return "black and white";
    case kColorModelPalette:
      return "palette";
    case kColorModelRgb:
      return "RGB";
    default:
      return "unknown";
  }
}

std::string TransparencyName(uint32_t flags) {
  switch (flags) {
    case kTransparencyNone:
      return "none";
    case kTransparencyPalette:
      return "palette alpha";
    case kTransparencyRgbKey:
      return "RGB colour key";
    case kTransparencyGreyKey:
      return "grey colour key";
    case kTransparencyRgbaPlane:
      return "alpha plane (RGBA)";
    case kTransparencyGreyAlphaPlane:
      return "alpha plane (grey with alpha)";
    default:
      return "unknown";
  }
}

std::string CharsetName(uint32_t charset) {
  if (charset == CharsetLatin1)
    return "latin-1";
  if (charset == CharsetUtf8)
    return "utf-8";
  return "unknown";
}

}  // namespace pngtool
