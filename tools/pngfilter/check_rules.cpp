// pngfilter check: the chunk rules. One table holds, for every chunk type the
// checker knows, where it may stand, how often, its length and the examiner
// that reads its fields; ExamineChunk applies the table to each chunk.
#include <algorithm>
#include <cstring>
#include <string>

#include "tools/pngfilter/check_internal.h"

namespace pngtool::check {

// Checks each chunk against a table of place, count and length, then hands it to an examiner that
// reads its fields. ExamineChunk has to see the chunks in file order, since a chunk is judged by
// what the shared Walk has recorded before it: types seen, header, palette, animation state.
// Checks that need the image's format wait for a sound IHDR. Text and profile chunks are judged
// from what w.text gathered while they streamed past. FinishWalk runs last, for what only the end
// can show: missing chunks, the last frame and the frame count.
void Walk::Add(Level level,
               const char* code,
               const Chunk& c,
               const std::string& what,
               Json fields) {
  if (!fields.is_object())
    fields = Json::object();
  fields["chunk"] = c.name;
  fields["offset"] = c.offset;
  // The message is appended outside Format, so a long one is not cut by Format's 512-byte buffer
  // and a percent sign from the file is not read as a conversion.
  report.Add(level, code,
             Format("%s at %llu: ", c.name.c_str(), (unsigned long long)c.offset) + what, fields);
}

namespace {

constexpr uint32_t kMax31 = 0x7FFFFFFFu;

// Built by appending: GCC 12 at -O3 sees a false overlap in "'" + s + "'".
std::string Quoted(const uint8_t* p, size_t n) {
  std::string s(1, '\'');
  s += Latin1(p, n);
  s += '\'';
  return s;
}

std::string Quoted(const std::string& bytes) {
  return Quoted(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// UTF-8 text from the file, quoted, with control bytes and backslashes
// escaped; text that is not UTF-8 is shown as Latin-1.
std::string QuotedUtf8(const std::string& bytes) {
  // Validity is settled for the whole string first, because the loop below copies bytes from 80 up
  // as they are and would otherwise pass broken sequences to the output.
  Utf8Check check;
  check.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!check.Valid())
    return Quoted(bytes);
  std::string s = "'";
  for (const char ch : bytes) {
    const uint8_t b = static_cast<uint8_t>(ch);
    if (b == '\\')
      s += "\\\\";
    else if (b < 0x20 || b == 0x7F)
      s += Format("\\x%02x", b);
    else
      s += ch;
  }
  return s + "'";
}

std::string Fixed(uint32_t v, double scale) {
  // The file stores the value times scale as an integer: a gAMA of 45455 with scale 100000 prints
  // as 0.45455. Five significant digits are kept.
  return Format("%.5g", v / scale);
}

// The bytes before the first NUL in the kept data, and whether a NUL ends them.
size_t FieldLength(const Chunk& c, size_t from, bool* ended) {
  // The scan stops at c.kept, not c.length, so a field that runs past the kept bytes counts as not
  // ended. A start equal to c.kept gives length 0 and no end.
  size_t n = from;
  while (n < c.kept && c.data[n] != 0)
    ++n;
  *ended = n < c.kept;
  return n - from;
}

// A keyword (of a text chunk, a profile, a suggested palette or a calibration)
// is 1 to 79 printable Latin-1 characters, without leading, trailing or
// doubled spaces. False when it is not, after reporting why.
bool CheckKeyword(Walk& w,
                  const Chunk& c,
                  const uint8_t* p,
                  size_t kept,
                  uint64_t length,
                  const char* what) {
  std::string fault;
  // The empty case has to come first, as the tests below read p[0] and p[kept - 1]. For a long
  // keyword kept may be less than length, but once length is at most 79 the callers have all of it
  // at hand, so p[kept - 1] is its last byte.
  if (length == 0) {
    fault = "is empty";
  } else if (length > 79) {
    fault = Format("is %llu bytes long, more than 79", (unsigned long long)length);
  } else if (p[0] == ' ') {
    fault = "starts with a space";
  } else if (p[kept - 1] == ' ') {
    fault = "ends with a space";
  } else {
    for (size_t i = 0; i < kept && fault.empty(); ++i) {
      // A0, the no-break space, falls in the refused range 7F to A0 along with the control codes.
      const uint8_t b = p[i];
      if (b == ' ' && i > 0 && p[i - 1] == ' ')
        fault = "has two spaces in a row";
      else if (b < 0x20 || (b > 0x7E && b < 0xA1))
        fault = Format("has the byte %02x, which is not a printable Latin-1 character", b);
    }
  }
  if (fault.empty())
    return true;
  w.Error("keyword", c,
          std::string("the ") + what + " " + Quoted(p, std::min<size_t>(kept, 80)) + " " + fault);
  return false;
}

// An ASCII floating-point number as sCAL and pCAL write them: an optional
// sign, digits with an optional point, an optional exponent.
bool IsFloat(const std::string& s, bool positive) {
  // Walks the string once and accepts it only if every character is used up. At least one digit
  // has to stand before the exponent, on either side of the point, so .5 and 5. pass while a lone
  // point and e3 fail. With positive set, a minus sign is refused and so is zero; the mantissa
  // alone decides that, so 0e5 is zero.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || (!positive && s[i] == '-')))
    ++i;
  size_t digits = 0;
  bool nonZero = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9')
    nonZero |= s[i++] != '0', ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      nonZero |= s[i++] != '0', ++digits;
  }
  if (digits == 0)
    return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
      ++i;
    size_t e = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i, ++e;
    if (e == 0)
      return false;
  }
  return i == s.size() && (!positive || nonZero);
}

// The largest sample a bit depth holds.
uint32_t MaxSample(const Walk& w) {
  // Depth 4 gives 16 - 1 = 15, depth 16 gives 65535. The callers come here only after headerSound
  // is set, so the shift count is a checked depth.
  return (1u << w.header.bitDepth) - 1;
}

// Samples of tRNS and bKGD for grey and RGB images: each within the bit depth.
bool SamplesFit(Walk& w, const Chunk& c, uint32_t count, const char* what) {
  for (uint32_t i = 0; i < count; ++i) {
    // Each sample takes two bytes whatever the bit depth, so a 4-bit grey image can hold 300 here
    // and is reported against 0 to 15. The caller has checked that 2 * count bytes are present.
    const unsigned v = Be16(c.data + 2 * i);
    if (v > MaxSample(w)) {
      w.Error("chunk-value", c,
              Format("%s sample %u is beyond %u-bit samples (0 to %u)", what, v, w.header.bitDepth,
                     MaxSample(w)));
      return false;
    }
  }
  return true;
}

std::string SampleText(const Chunk& c, uint32_t count) {
  if (count == 1)
    return Format("grey %u", Be16(c.data));
  return Format("RGB %u, %u, %u", Be16(c.data), Be16(c.data + 2), Be16(c.data + 4));
}

// ---------------------------------------------------------------------------
// Examiners: each reads the fields of one chunk whose length the table has
// already checked.

void ExamineIhdr(Walk& w, const Chunk& c) {
  const uint8_t* d = c.data;
  Header h;
  h.width = Be32(d);
  h.height = Be32(d + 4);
  h.bitDepth = d[8];
  h.colourType = d[9];
  h.compression = d[10];
  h.filter = d[11];
  h.interlace = d[12];
  if (w.haveHeader)
    return;
  w.haveHeader = true;
  w.header = h;
  const std::string fault = HeaderFault(h);
  if (!fault.empty()) {
    w.Error("ihdr", c, fault);
    return;
  }
  // Later examiners that depend on colour type or depth test this flag, so a broken header yields
  // its own error and no chain of false ones.
  w.headerSound = true;
  if (!w.image.seen())  // rows can be followed only from the stream's start
    w.image.Expect(RowPlan::For(h.width, h.height, h));
  if (!w.report.ShowsOk(false))
    return;
  w.report.Add(
      Level::Ok, "ihdr",
      Format("image: %u x %u, %s, %u-bit, %s", h.width, h.height, ColourTypeName(h.colourType),
             h.bitDepth, h.interlace ? "Adam7 interlaced" : "not interlaced"),
      Json{{"width", h.width},
           {"height", h.height},
           {"bitDepth", h.bitDepth},
           {"colourType", h.colourType},
           {"interlace", h.interlace}});
}

void ExaminePlte(Walk& w, const Chunk& c) {
  // Both are set before the length is judged, so that a bad PLTE still counts as present for the
  // order rules and the missing-PLTE test. 10 bytes give 3 entries here and an error below.
  w.paletteSeen = true;
  w.paletteEntries = c.length / 3;
  if (c.length == 0 || c.length % 3 != 0 || c.length > 768) {
    w.Error("palette", c, Format("%u bytes is not 1 to 256 entries of 3 bytes", c.length));
    return;
  }
  w.Detail("plte", Plural(w.paletteEntries, "palette entry", "palette entries"));
  if (!w.headerSound)
    return;
  const Header& h = w.header;
  // More entries than the indices reach is an error only in a palette image: at depth 4, 16
  // entries pass and 17 do not. RGB and RGBA images may carry a palette as a suggestion and match
  // no branch.
  if (h.colourType == kGrey || h.colourType == kGreyAlpha)
    w.Error("palette", c, Format("a %s image has no palette", ColourTypeName(h.colourType)));
  else if (h.colourType == kPalette && w.paletteEntries > (1u << h.bitDepth))
    w.Error("palette", c,
            Format("%u entries, more than %u-bit indices reach", w.paletteEntries, h.bitDepth));
  else if (h.colourType == kPalette)
    w.image.SetPalette(w.paletteEntries);
}

void ExamineTrns(Walk& w, const Chunk& c) {
  if (!w.headerSound)
    return;
  switch (w.header.colourType) {
    case kGrey:
    case kRgb: {
      const uint32_t count = w.header.colourType == kGrey ? 1u : 3u;
      if (c.length != 2u * count) {
        w.Error("chunk-size", c, Format("%u bytes, for this image it has %u", c.length, 2 * count));
        return;
      }
      if (SamplesFit(w, c, count, "transparent"))
        w.Detail("trns", "transparent colour " + SampleText(c, count));
      break;
    }
    case kPalette:
      // Fewer alpha values than palette entries are legal, the rest being opaque, so only a
      // surplus is an error. Without a palette there is nothing to compare with; ExamineChunk has
      // then reported the order.
      if (w.paletteSeen && c.length > w.paletteEntries)
        w.Error("chunk-size", c,
                Format("%u entries, the palette has %u", c.length, w.paletteEntries));
      else
        w.Detail("trns", Plural(c.length, "palette alpha value", "palette alpha values"));
      break;
    default:
      w.Error("chunk-value", c,
              Format("a %s image has an alpha channel and no tRNS chunk",
                     ColourTypeName(w.header.colourType)));
  }
}

void ExamineGama(Walk& w, const Chunk& c) {
  const uint32_t g = Be32(c.data);
  if (g > kMax31)
    w.Error("chunk-value", c, Format("gamma %u is above 2^31-1", g));
  else if (g == 0)
    w.Warn("chunk-value", c, "gamma 0, which decoders ignore");
  else
    w.Detail("gama", "gamma " + Fixed(g, 100000));
}

void ExamineChrm(Walk& w, const Chunk& c) {
  static const char* const kNames[8] = {"white x", "white y", "red x",  "red y",
                                        "green x", "green y", "blue x", "blue y"};
  uint32_t v[8];
  for (int i = 0; i < 8; ++i) {
    v[i] = Be32(c.data + 4 * i);
    if (v[i] > kMax31) {
      w.Error("chunk-value", c, Format("%s %u is above 2^31-1", kNames[i], v[i]));
      return;
    }
  }
  w.Detail("chrm", "white " + Fixed(v[0], 1e5) + ", " + Fixed(v[1], 1e5) + "; red " +
                       Fixed(v[2], 1e5) + ", " + Fixed(v[3], 1e5) + "; green " + Fixed(v[4], 1e5) +
                       ", " + Fixed(v[5], 1e5) + "; blue " + Fixed(v[6], 1e5) + ", " +
                       Fixed(v[7], 1e5));
}

void ExaminePhys(Walk& w, const Chunk& c) {
  const uint32_t x = Be32(c.data), y = Be32(c.data + 4);
  const uint8_t unit = c.data[8];
  if (x > kMax31 || y > kMax31) {
    w.Error("chunk-value", c, Format("%u x %u pixels per unit is above 2^31-1", x, y));
    return;
  }
  if (unit > 1) {
    w.Error("chunk-value", c, Format("unit %u is not 0 (none) or 1 (metre)", unit));
    return;
  }
  // One inch is 0.0254 m: 2835 pixels per metre times 0.0254 is 72.009, printed as 72 dpi. With
  // unit 0 only the ratio of the two numbers has a meaning.
  if (unit == 1)
    w.Detail("phys",
             Format("%u x %u pixels per metre (%.0f x %.0f dpi)", x, y, x * 0.0254, y * 0.0254));
  else
    w.Detail("phys", Format("pixel aspect %u : %u (no unit)", x, y));
}

void ExamineSrgb(Walk& w, const Chunk& c) {
  static const char* const kIntents[] = {"perceptual", "relative colorimetric", "saturation",
                                         "absolute colorimetric"};
  if (c.data[0] > 3) {
    w.Error("chunk-value", c, Format("rendering intent %u is not 0 to 3", c.data[0]));
    return;
  }
  // ExamineIccp makes the same test for sRGB, so whichever of the two comes second gives the
  // warning. An iCCP chunk counts as seen even if its content was faulty.
  if (w.seen.count(ChunkType("iCCP")))
    w.Warn("colour-space", c, "both iCCP and sRGB; a file should have one of them");
  w.Detail("srgb", std::string("sRGB, rendering intent ") + kIntents[c.data[0]]);
}

void ExamineSbit(Walk& w, const Chunk& c) {
  if (!w.headerSound)
    return;
  const uint8_t t = w.header.colourType;
  // A palette image describes the red, green and blue of its 8-bit palette entries, so it has
  // three values up to 8, whatever the depth of its indices. Otherwise there is one value per
  // channel: RGBA has four.
  const uint32_t size = t == kPalette ? 3 : static_cast<uint32_t>(Channels(t));
  if (c.length != size) {
    w.Error("chunk-size", c, Format("%u bytes, for this image it has %u", c.length, size));
    return;
  }
  const unsigned depth = t == kPalette ? 8 : w.header.bitDepth;
  std::string bits;
  for (uint32_t i = 0; i < size; ++i) {
    if (c.data[i] == 0 || c.data[i] > depth) {
      w.Error("chunk-value", c, Format("%u significant bits is not 1 to %u", c.data[i], depth));
      return;
    }
    bits += (i ? ", " : "") + std::to_string(c.data[i]);
  }
  w.Detail("sbit", "significant bits " + bits);
}

void ExamineBkgd(Walk& w, const Chunk& c) {
  if (!w.headerSound)
    return;
  const uint8_t t = w.header.colourType;
  const uint32_t size = t == kPalette ? 1 : (t == kGrey || t == kGreyAlpha) ? 2 : 6;
  if (c.length != size) {
    w.Error("chunk-size", c, Format("%u bytes, for this image it has %u", c.length, size));
    return;
  }
  if (t == kPalette) {
    // paletteEntries is 0 while no PLTE has been examined, so any index fails then, besides the
    // order error.
    if (c.data[0] >= w.paletteEntries) {
      w.Error("chunk-value", c,
              Format("palette entry %u is beyond the palette's %u", c.data[0], w.paletteEntries));
      return;
    }
    w.Detail("bkgd", Format("background palette entry %u", c.data[0]));
    return;
  }
  const uint32_t count = size == 2 ? 1u : 3u;
  if (SamplesFit(w, c, count, "background"))
    w.Detail("bkgd", "background " + SampleText(c, count));
}

void ExamineHist(Walk& w, const Chunk& c) {
  if (!w.paletteSeen)
    w.Error("order", c, "a histogram without a PLTE chunk before it");
  else if (c.length != 2 * w.paletteEntries)
    w.Error("chunk-size", c,
            Format("%u bytes, the palette's %u entries need %u", c.length, w.paletteEntries,
                   2 * w.paletteEntries));
  else
    w.Detail("hist", Plural(w.paletteEntries, "histogram entry", "histogram entries"));
}

void ExamineTime(Walk& w, const Chunk& c) {
  const uint8_t* d = c.data;
  const unsigned year = Be16(d), month = d[2], day = d[3], hour = d[4], minute = d[5],
                 second = d[6];
  const std::string when =
      Format("%04u-%02u-%02u %02u:%02u:%02u", year, month, day, hour, minute, second);
  // Second 60 is allowed for a leap second.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    w.Error("chunk-value", c, "the time " + when + " is not a valid time");
    return;
  }
  w.Detail("time", "last modified " + when + " UTC");
}

void ExamineExif(Walk& w, const Chunk& c) {
  const char* order = nullptr;
  // The four bytes are the TIFF byte-order mark and the number 42, which is the character *, in
  // that byte order. memcmp is used since the literals hold a NUL, and kept is tested because the
  // table sets no minimum length here.
  if (c.kept >= 4 && std::memcmp(c.data, "MM\0*", 4) == 0)
    order = "big-endian (MM)";
  else if (c.kept >= 4 && std::memcmp(c.data, "II*\0", 4) == 0)
    order = "little-endian (II)";
  if (!order) {
    w.Error("chunk-value", c, "the Exif data does not start with MM or II and 42");
    return;
  }
  w.Detail("exif", "Exif data, " + Plural(c.length, "byte", "bytes") + ", " + order);
}

void ExamineCicp(Walk& w, const Chunk& c) {
  const uint8_t primaries = c.data[0], transfer = c.data[1], matrix = c.data[2], range = c.data[3];
  if (matrix != 0) {
    w.Error("chunk-value", c, Format("matrix coefficients %u is not 0 (RGB)", matrix));
    return;
  }
  if (range > 1) {
    w.Error("chunk-value", c, Format("the full-range flag %u is not 0 or 1", range));
    return;
  }
  // Code points that ITU-T H.273 reserves.
  if (primaries == 0 || primaries == 3 || (primaries > 12 && primaries != 22))
    w.Warn("chunk-value", c, Format("colour primaries %u is a reserved code point", primaries));
  if (transfer == 0 || transfer == 3 || transfer > 18)
    w.Warn("chunk-value", c,
           Format("transfer characteristics %u is a reserved code point", transfer));
  w.Detail("cicp", Format("colour primaries %u, transfer characteristics %u, %s range", primaries,
                          transfer, range ? "full" : "narrow"));
}

void ExamineMdcv(Walk& w, const Chunk& c) {
  const uint8_t* d = c.data;
  std::string s = "mastering display primaries";
  for (int i = 0; i < 3; ++i)
    s += Format(" %.4f,%.4f", Be16(d + 4 * i) / 50000.0, Be16(d + 4 * i + 2) / 50000.0);
  // The chunk holds the maximum luminance at 16 and the minimum at 20; the text prints them low to
  // high. Chromaticities count in steps of 1/50000 and luminances in 1/10000: 34000 reads as
  // 0.6800, 10000000 as 1000 cd/m2.
  s += Format(", white %.4f,%.4f, luminance %.4f to %.4f cd/m2", Be16(d + 12) / 50000.0,
              Be16(d + 14) / 50000.0, Be32(d + 20) / 10000.0, Be32(d + 16) / 10000.0);
  w.Detail("mdcv", s);
}

void ExamineClli(Walk& w, const Chunk& c) {
  w.Detail("clli", Format("maximum content light level %.4f cd/m2, maximum frame-average %.4f "
                          "cd/m2",
                          Be32(c.data) / 10000.0, Be32(c.data + 4) / 10000.0));
}

void ExamineOffs(Walk& w, const Chunk& c) {
  const uint8_t unit = c.data[8];
  if (unit > 1) {
    w.Error("chunk-value", c, Format("unit %u is not 0 (pixel) or 1 (micrometre)", unit));
    return;
  }
  // Offsets are signed: the cast turns the bytes ff ff ff ff into -1.
  w.Detail("offs", Format("offset %d, %d %s", int32_t(Be32(c.data)), int32_t(Be32(c.data + 4)),
                          unit ? "micrometres" : "pixels"));
}

void ExamineSter(Walk& w, const Chunk& c) {
  if (c.data[0] > 1) {
    w.Error("chunk-value", c,
            Format("layout %u is not 0 (cross-fuse) or 1 (diverging)", c.data[0]));
    return;
  }
  w.Detail("ster", c.data[0] ? "stereo pair, diverging" : "stereo pair, cross-fuse");
}

void ExamineScal(Walk& w, const Chunk& c) {
  // The fields below are read from the kept bytes up to c.length, so a chunk longer than kKept is
  // left unread.
  if (c.length > c.kept)
    return;
  const uint8_t unit = c.data[0];
  if (unit != 1 && unit != 2) {
    w.Error("chunk-value", c, Format("unit %u is not 1 (metre) or 2 (radian)", unit));
    return;
  }
  bool ended = false;
  const size_t n = FieldLength(c, 1, &ended);
  if (!ended) {
    w.Error("chunk-value", c, "no NUL between the pixel width and height");
    return;
  }
  // The width starts at byte 1 and the height after the NUL. With a unit, 0.5, a NUL and 0.25 the
  // chunk has 9 bytes: n is 3, the height starts at 5 and has 9 - 2 - 3 = 4 bytes. As the NUL was
  // found, the chunk has at least 2 + n bytes and the subtraction cannot wrap.
  const std::string width(reinterpret_cast<const char*>(c.data + 1), n);
  const std::string height(reinterpret_cast<const char*>(c.data + 2 + n), c.length - 2 - n);
  for (const std::string* s : {&width, &height}) {
    if (!IsFloat(*s, true)) {
      w.Error("chunk-value", c, Quoted(*s) + " is not a positive number");
      return;
    }
  }
  w.Detail("scal", "pixel " + width + " x " + height + (unit == 1 ? " metres" : " radians"));
}

void ExaminePcal(Walk& w, const Chunk& c) {
  if (c.length > c.kept)
    return;
  bool ended = false;
  const size_t n = FieldLength(c, 0, &ended);
  // After the name come a NUL, two four-byte limits, the equation type and the parameter count: 1
  // + 8 + 1 + 1 = 11 bytes. This test is what lets d[0] to d[9] be read below.
  if (!ended || n + 11 > c.length) {
    w.Error("chunk-value", c, "too short for a name, two limits, an equation type and a unit");
    return;
  }
  if (!CheckKeyword(w, c, c.data, n, n, "calibration name"))
    return;
  const uint8_t* d = c.data + n + 1;
  const int32_t x0 = int32_t(Be32(d)), x1 = int32_t(Be32(d + 4));
  const uint8_t type = d[8], count = d[9];
  static const uint8_t kParams[4] = {2, 3, 3, 4};
  if (x0 == x1) {
    w.Error("chunk-value", c, Format("the two limits are both %d", x0));
    return;
  }
  if (type > 3) {
    w.Error("chunk-value", c, Format("equation type %u is not 0 to 3", type));
    return;
  }
  if (count != kParams[type]) {
    w.Error("chunk-value", c,
            Format("%u parameters, equation type %u has %u", count, type, kParams[type]));
    return;
  }
  // The unit, then the parameters separated by NULs, the last without one.
  size_t at = n + 11;
  bool unitEnded = false;
  const size_t unitLength = FieldLength(c, at, &unitEnded);
  if (!unitEnded) {
    w.Error("chunk-value", c, "no NUL after the unit name");
    return;
  }
  at += unitLength + 1;
  for (unsigned i = 0; i < count; ++i) {
    bool more = false;
    // A NUL has to follow each parameter but the last. The flag tells whether one was found, so
    // the test fails both when the chunk ends early and when a NUL follows the last parameter.
    // With a count of 2 it must be true, then false.
    const size_t k = FieldLength(c, at, &more);
    const std::string p(reinterpret_cast<const char*>(c.data + at), k);
    if (!IsFloat(p, false) || more != (i + 1 < count)) {
      w.Error("chunk-value", c,
              Format("parameter %u of %u ", i + 1, count) + Quoted(p) + " is not a number" +
                  (more != (i + 1 < count) ? " ending the chunk" : ""));
      return;
    }
    at += k + 1;
  }
  w.Detail("pcal", Format("calibration ", 0) + Quoted(c.data, n) +
                       Format(": %d to %d, equation type %u, unit ", x0, x1, type) +
                       Quoted(c.data + n + 11, unitLength));
}

void ExamineSplt(Walk& w, const Chunk& c) {
  bool ended = false;
  const size_t n = FieldLength(c, 0, &ended);
  // The 2 covers the NUL and the depth byte. After CheckKeyword n is at most 79, so the depth lies
  // within the kept bytes however long the chunk is.
  if (!ended || n + 2 > c.length) {
    w.Error("chunk-value", c, "no palette name of 1 to 79 bytes followed by a NUL and a depth");
    return;
  }
  if (!CheckKeyword(w, c, c.data, n, n, "palette name"))
    return;
  const uint8_t depth = c.data[n + 1];
  if (depth != 8 && depth != 16) {
    w.Error("chunk-value", c, Format("sample depth %u is not 8 or 16", depth));
    return;
  }
  // An entry is four samples and a two-byte frequency: 4 * 1 + 2 = 6 or 4 * 2 + 2 = 10 bytes. The
  // number of entries comes from c.length, not from the kept bytes, as the entries themselves are
  // not read.
  const uint32_t entry = depth == 8 ? 6 : 10;
  const uint64_t rest = c.length - n - 2;
  if (rest % entry != 0) {
    w.Error("chunk-size", c,
            Format("%llu bytes of entries is not a whole number of %u-byte entries",
                   (unsigned long long)rest, entry));
    return;
  }
  const std::string name(reinterpret_cast<const char*>(c.data), n);
  if (!w.paletteNames.insert(name).second) {
    w.Error("duplicate", c, "a second suggested palette named " + Quoted(name));
    return;
  }
  w.Detail("splt", "suggested palette " + Quoted(name) + Format(", %u-bit, ", depth) +
                       Plural(rest / entry, "entry", "entries"));
}

// The compressed part of zTXt, iTXt and iCCP.
bool CompressedSound(Walk& w, const Chunk& c, const TextStream& t, const char* what) {
  // The order of the tests matters. A stream stopped at the limit does not reach its end, so
  // overLimit is tested before zEnded, or a large text would be called cut short. It gives a
  // warning and returns true, and the caller goes on with the figures gathered so far.
  if (t.zFailed) {
    w.Error("compressed", c, std::string("the compressed ") + what + " is broken: " + t.zError);
    return false;
  }
  if (t.overLimit) {
    w.Warn("compressed", c,
           std::string("the compressed ") + what +
               Format(" inflates to more than %llu MiB; the check stops there",
                      (unsigned long long)(kMetadataInflateLimit >> 20)));
    return true;
  }
  if (!t.zEnded) {
    w.Error("compressed", c, std::string("the compressed ") + what + " is cut short");
    return false;
  }
  if (t.afterEnd > 0) {
    w.Error("compressed", c,
            Plural(t.afterEnd, "byte", "bytes") + " after the end of the compressed " + what);
    return false;
  }
  return true;
}

void ExamineText(Walk& w, const Chunk& c) {
  // The fields come from the stream and not from c.data, whose kept bytes would not hold a long
  // text. tEXt, zTXt and iTXt share this path and differ in the fields they must have.
  const TextStream& t = w.text;
  const bool international = c.type == ChunkType("iTXt");
  if (!t.keyword.ended) {
    w.Error("text", c, "no NUL after the keyword");
    return;
  }
  const auto& k = t.keyword.bytes;
  if (!CheckKeyword(w, c, reinterpret_cast<const uint8_t*>(k.data()), k.size(), t.keyword.length,
                    "keyword"))
    return;
  if (international) {
    // -1 marks a flag or method byte that the chunk ended before, so presence is tested ahead of
    // the values.
    if (t.flag < 0 || t.method < 0 || !t.language.ended || !t.translated.ended) {
      w.Error("text", c,
              "too short for its fields (keyword, compression flag and method, language tag, "
              "translated keyword)");
      return;
    }
    if (t.flag > 1) {
      w.Error("text", c, Format("compression flag %d is not 0 or 1", t.flag));
      return;
    }
    for (char ch : t.language.bytes) {
      if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
            ch == '-')) {
        w.Warn(
            "text", c,
            "the language tag " + Quoted(t.language.bytes) + " is not letters, digits and hyphens");
        break;
      }
    }
    if (!t.translatedUtf8.Valid())
      w.Error("text", c, "the translated keyword is not UTF-8");
  } else if (c.type == ChunkType("zTXt") && t.method < 0) {
    w.Error("text", c, "no compression method after the keyword");
    return;
  }
  if (t.compressed && t.method != 0) {
    w.Error("text", c, Format("compression method %d is not 0", t.method));
    return;
  }
  // Without compression the method byte has no effect, so a value other than 0 is a warning and
  // not an error.
  if (international && !t.compressed && t.method > 0)
    w.Warn("text", c, Format("compression method %d of uncompressed text is not 0", t.method));
  if (t.compressed && !CompressedSound(w, c, t, "text"))
    return;
  // This chain gives one finding at most, errors before the warning. UINT64_MAX in nulAt or
  // controlAt means none was found. UTF-8 is required of iTXt alone; the other two are Latin-1.
  if (t.nulAt != UINT64_MAX)
    w.Error("text", c, Format("the text has a NUL byte at %llu", (unsigned long long)t.nulAt));
  else if (international && !t.textUtf8.Valid())
    w.Error("text", c,
            t.textUtf8.bad ? Format("the text is not UTF-8 (at byte %llu)",
                                    (unsigned long long)t.textUtf8.badAt)
                           : std::string("the text ends inside a UTF-8 character"));
  else if (t.controlAt != UINT64_MAX)
    w.Warn("text", c,
           Format("the text has a control character other than line feed at byte %llu",
                  (unsigned long long)t.controlAt));
  // The detail is also made for text whose content was faulted just above, so that the verbose
  // form still shows which text it was.
  std::string s = "keyword " + Quoted(k);
  if (international)
    s += ", language " + Quoted(t.language.bytes) + ", translated keyword " +
         QuotedUtf8(t.translated.bytes);
  s += ", " + Plural(t.textBytes, "byte", "bytes") + " of text";
  if (t.compressed)
    s += Format(" from %llu compressed", (unsigned long long)(t.bodyBytes));
  w.Detail("text", s);
  if (w.image.seen())
    w.Note("text-after-image", c,
           "text " + Quoted(k) + " after the image data, which readers that stop there miss");
}

void ExamineIccp(Walk& w, const Chunk& c) {
  const TextStream& t = w.text;
  if (!t.keyword.ended || t.method < 0) {
    w.Error("chunk-value", c, "no profile name followed by a NUL and a compression method");
    return;
  }
  const auto& k = t.keyword.bytes;
  if (!CheckKeyword(w, c, reinterpret_cast<const uint8_t*>(k.data()), k.size(), t.keyword.length,
                    "profile name"))
    return;
  if (t.method != 0) {
    w.Error("chunk-value", c, Format("compression method %d is not 0", t.method));
    return;
  }
  if (!CompressedSound(w, c, t, "profile"))
    return;
  if (w.seen.count(ChunkType("sRGB")))
    w.Warn("colour-space", c, "both iCCP and sRGB; a file should have one of them");
  w.Detail("iccp", "ICC profile " + Quoted(k) + ", " + Plural(t.bodyBytes, "byte", "bytes") +
                       " compressed, " + Plural(t.textBytes, "byte", "bytes") + " inflated");
}

// APNG.

void Sequence(Walk& w, const Chunk& c, uint32_t sequence) {
  if (sequence != w.nextSequence)
    w.Error("animation", c,
            Format("sequence number %u, where %u comes next", sequence, w.nextSequence));
  // fcTL and fdAT share one count. It picks up from the number found, so one gap gives one error:
  // with 0, 1, 3, 4 the 3 is reported and the 4 fits.
  w.nextSequence = sequence + 1;
}

void CloseFrame(Walk& w) {
  // The frame is set only by an fcTL after the image data, so there is nothing to close for a
  // first frame that uses the IDAT data.
  if (!w.frame)
    return;
  if (!w.frame->seen())
    w.report.Add(Level::Error, "animation",
                 Format("frame %llu has an fcTL chunk and no fdAT chunks",
                        (unsigned long long)w.frameNumber));
  else
    w.frame->Finish(nullptr, true);
  w.frame.reset();
}

void ExamineActl(Walk& w, const Chunk& c) {
  w.actl = true;
  w.frames = Be32(c.data);
  w.plays = Be32(c.data + 4);
  if (w.frames == 0)
    w.Error("animation", c, "0 frames; an animation has at least one");
  else if (w.frames > kMax31)
    w.Error("animation", c, Format("%u frames is above 2^31-1", w.frames));
}

void ExamineFctl(Walk& w, const Chunk& c) {
  // Counted even without acTL, because FinishWalk notes fcTL chunks that belong to no animation.
  ++w.frameControls;
  const bool beforeImage = !w.image.seen();
  if (beforeImage && w.frameControls == 1)
    w.stillIsFrame = true;
  if (!w.actl)
    return;
  const uint8_t* d = c.data;
  Sequence(w, c, Be32(d));
  struct {
    uint32_t sequence, width, height, x, y;
  } f{Be32(d), Be32(d + 4), Be32(d + 8), Be32(d + 12), Be32(d + 16)};
  const uint16_t delayNum = Be16(d + 20), delayDen = Be16(d + 22);
  const uint8_t dispose = d[24], blend = d[25];
  // The previous frame has to be closed before frameNumber changes, since CloseFrame puts that
  // number in its message.
  CloseFrame(w);
  w.frameNumber = w.frameControls;
  const unsigned long long n = w.frameNumber;
  // Tells whether the rectangle can be used for a row plan and for the comparison with the whole
  // image. The sums below are widened to 64 bits: x = 4294967295 with width 2 would wrap to 1 in
  // 32 bits and pass.
  bool sound = true;
  if (f.width == 0 || f.height == 0) {
    w.Error("animation", c, Format("frame %llu is %u x %u pixels", n, f.width, f.height));
    sound = false;
  } else if (w.headerSound && (uint64_t{f.x} + f.width > w.header.width ||
                               uint64_t{f.y} + f.height > w.header.height)) {
    w.Error("animation", c,
            Format("frame %llu, %u x %u at %u, %u, reaches outside the %u x %u image", n, f.width,
                   f.height, f.x, f.y, w.header.width, w.header.height));
    sound = false;
  }
  if (dispose > 2)
    w.Error("animation", c, Format("frame %llu: dispose_op %u is not 0 to 2", n, dispose));
  if (blend > 1)
    w.Error("animation", c, Format("frame %llu: blend_op %u is not 0 or 1", n, blend));
  if (beforeImage) {
    // The one fcTL allowed before IDAT describes the image data itself, so its rectangle has to be
    // the whole image.
    if (w.frameControls > 1)
      w.Error("animation", c, "a second fcTL chunk before the image data");
    else if (sound && w.headerSound &&
             (f.x != 0 || f.y != 0 || f.width != w.header.width || f.height != w.header.height))
      w.Error("animation", c,
              Format("the first frame, whose data is the image data, is %u x %u at %u, %u; it "
                     "is the whole %u x %u image",
                     f.width, f.height, f.x, f.y, w.header.width, w.header.height));
  } else {
    // The frame is made even if its rectangle is bad, so that its fdAT chunks have an owner and
    // are not reported as strays; only the row plan is left out, as it would rest on wrong sizes.
    w.frame = std::make_unique<ImageData>(w.report, Format("frame %llu data", n));
    if (sound && w.headerSound) {
      w.frame->Expect(RowPlan::For(f.width, f.height, w.header));
      if (w.header.colourType == kPalette && w.paletteSeen)
        w.frame->SetPalette(w.paletteEntries);
    }
  }
  static const char* const kDispose[3] = {"none", "background", "previous"};
  static const char* const kBlend[2] = {"source", "over"};
  // A delay denominator of 0 stands for 100 in APNG, so 5/0 is shown as 5/100 s. The dispose and
  // blend values may still be out of range here, after their errors, hence the guards on the two
  // name tables.
  w.Detail("fctl", Format("frame %llu: %u x %u at %u, %u, delay %u/%u s, dispose %s, blend %s", n,
                          f.width, f.height, f.x, f.y, delayNum, delayDen ? delayDen : 100,
                          dispose < 3 ? kDispose[dispose] : "?", blend < 2 ? kBlend[blend] : "?"));
}

void ExamineFdat(Walk& w, const Chunk& c) {
  if (!w.actl)
    return;
  Sequence(w, c, Be32(c.data));
  // Once an fcTL has come, a missing w.frame means that the current frame takes its data from
  // IDAT, so an fdAT chunk before the next fcTL has no frame to belong to.
  if (w.frameControls == 0)
    w.Error("animation", c, "frame data before any fcTL chunk");
  else if (!w.frame)
    w.Error("animation", c, "frame data for the frame whose data is the image data");
}

// ---------------------------------------------------------------------------
// The table.

enum : uint8_t {
  kOnce = 1,        // at most one in a file
  kBeforeIdat = 2,  // before the image data
  kBeforePlte = 4,  // before PLTE
  kAfterPlte = 8,   // in a palette image, only after PLTE
};

constexpr uint32_t kAny = UINT32_MAX;

// The place combines the flags above; 0 allows a chunk anywhere and any number of times. A null
// examiner leaves the chunk's content unread here.
struct Rule {
  char type[5];
  uint8_t place;
  uint32_t minLength, maxLength;
  void (*examine)(Walk&, const Chunk&);
};

constexpr uint8_t kColour = kOnce | kBeforeIdat | kBeforePlte;

// The lengths are a precondition of the examiners: IHDR reads 13 bytes at fixed places and fcTL 5
// * 4 + 2 * 2 + 2 = 26 without testing again. An examiner whose minimum is 0 has to test the
// length or the kept bytes itself before it reads c.data. IHDR needs no kBeforeIdat, as the
// first-chunk test in ExamineChunk covers its place.
constexpr Rule kRules[] = {
    {"IHDR", kOnce, 13, 13, ExamineIhdr},
    {"PLTE", kOnce | kBeforeIdat, 0, kAny, ExaminePlte},
    {"IDAT", 0, 0, kAny, nullptr},
    {"IEND", kOnce, 0, 0, nullptr},
    {"tRNS", kOnce | kBeforeIdat | kAfterPlte, 0, kAny, ExamineTrns},
    {"cHRM", kColour, 32, 32, ExamineChrm},
    {"gAMA", kColour, 4, 4, ExamineGama},
    {"iCCP", kColour, 0, kAny, ExamineIccp},
    {"sBIT", kColour, 0, kAny, ExamineSbit},
    {"sRGB", kColour, 1, 1, ExamineSrgb},
    {"cICP", kColour, 4, 4, ExamineCicp},
    {"mDCV", kOnce | kBeforeIdat, 24, 24, ExamineMdcv},
    {"cLLI", kOnce | kBeforeIdat, 8, 8, ExamineClli},
    {"tEXt", 0, 0, kAny, ExamineText},
    {"zTXt", 0, 0, kAny, ExamineText},
    {"iTXt", 0, 0, kAny, ExamineText},
    {"bKGD", kOnce | kBeforeIdat | kAfterPlte, 0, kAny, ExamineBkgd},
    {"hIST", kOnce | kBeforeIdat | kAfterPlte, 0, kAny, ExamineHist},
    {"pHYs", kOnce | kBeforeIdat, 9, 9, ExaminePhys},
    {"sPLT", kBeforeIdat, 0, kAny, ExamineSplt},
    {"eXIf", kOnce | kBeforeIdat, 0, kAny, ExamineExif},
    {"tIME", kOnce, 7, 7, ExamineTime},
    {"oFFs", kOnce | kBeforeIdat, 9, 9, ExamineOffs},
    {"pCAL", kOnce | kBeforeIdat, 0, kAny, ExaminePcal},
    {"sCAL", kOnce | kBeforeIdat, 4, kAny, ExamineScal},
    {"sTER", kOnce | kBeforeIdat, 1, 1, ExamineSter},
    {"acTL", kOnce | kBeforeIdat, 8, 8, ExamineActl},
    {"fcTL", 0, 26, 26, ExamineFctl},
    {"fdAT", 0, 4, kAny, ExamineFdat},
};

const Rule* FindRule(uint32_t type) {
  for (const Rule& r : kRules)
    if (ChunkType(r.type) == type)
      return &r;
  return nullptr;
}

}  // namespace

void ExamineChunk(Walk& w, const Chunk& c) {
  const Rule* rule = FindRule(c.type);
  // Holds the number of earlier chunks of this type. The increment happens here, so while an
  // examiner runs, seen already includes the chunk itself.
  const uint64_t before = w.seen[c.type]++;
  if (w.chunks++ == 0 && c.type != ChunkType("IHDR"))
    w.Error("order", c, "the first chunk is not IHDR");
  // Case is bit 5 of a letter. The third letter lies in bits 8 to 15 of the type, so its case is
  // bit 8 + 5 = 13.
  if (c.type >> 13 & 1)
    w.Error("chunk-type", c, "the third letter is lower-case: the reserved bit is set");
  if (c.type == ChunkType("IDAT")) {
    // The count exempts the first IDAT chunk, and idatGapReported keeps a file with many gaps to
    // one error.
    if (!w.idatRunOpen && !w.idatGapReported && before > 0) {
      w.idatGapReported = true;
      w.Error("order", c, "IDAT chunks are not consecutive; decoders stop at the first gap");
    }
    return;
  }
  const bool afterImage = w.image.seen();
  // Cleared ahead of the early returns below, so an unknown or duplicate chunk between two IDAT
  // chunks breaks the run as well.
  w.idatRunOpen = false;
  if (!rule) {
    // Bit 24 + 5 = 29 is the case of the first letter: upper-case, as in IHDR, is critical,
    // lower-case, as in gAMA, ancillary. A decoder may skip an ancillary chunk, so that earns only
    // a note, once for each type.
    if (!(c.type >> 29 & 1))
      w.Error("unknown-critical", c, "an unknown critical chunk: the image cannot be trusted");
    else if (before == 0)
      w.Note("unknown-chunk", c, "an ancillary chunk not known here");
    return;
  }
  if ((rule->place & kOnce) && before > 0) {
    // The repeat is not examined, so the values of the first chunk, such as the header or the
    // palette, stay in force.
    w.Error("duplicate", c, Format("a second %s chunk; one is allowed", rule->type));
    return;
  }
  // An order error does not by itself end the check; apart from a late PLTE, the length and
  // content are still examined.
  if ((rule->place & kBeforeIdat) && afterImage)
    w.Error("order", c, "after the image data; it belongs before it");
  if ((rule->place & kBeforePlte) && w.paletteSeen)
    w.Error("order", c, "after PLTE; it belongs before it");
  if ((rule->place & kAfterPlte) && !w.paletteSeen && w.headerSound &&
      w.header.colourType == kPalette)
    w.Error("order", c, "before PLTE, where a palette image cannot use it");
  // paletteSeen is not set by such a chunk, so a palette image with no earlier PLTE is also
  // reported by FinishWalk as lacking one.
  if (c.type == ChunkType("PLTE") && afterImage)
    return;  // already reported; a late palette is not examined
  // Rules whose two bounds differ all have kAny as the maximum, so a length can only fall short
  // there and the second message says fewer. A finite range in the table would need a message of
  // its own.
  if (c.length < rule->minLength || c.length > rule->maxLength) {
    if (rule->minLength == rule->maxLength)
      w.Error("chunk-size", c,
              Format("%u bytes, where %s has %u", c.length, rule->type, rule->minLength));
    else
      w.Error("chunk-size", c,
              Format("%u bytes, fewer than the %u of %s", c.length, rule->minLength, rule->type));
    return;
  }
  if (rule->examine)
    rule->examine(w, c);
}

void FinishWalk(Walk& w, bool endSeen, Json& summary) {
  auto missing = [&](const std::string& what) { w.report.Add(Level::Error, "missing", what); };
  // The test uses seen and not headerSound, so an IHDR chunk that is there but faulty is not
  // called missing.
  if (w.seen.count(ChunkType("IHDR")) == 0)
    missing("no IHDR chunk");
  if (w.headerSound && w.header.colourType == kPalette && !w.paletteSeen)
    missing("no PLTE chunk in a palette image");
  if (!w.image.seen())
    missing("no IDAT chunk: the file holds no image data");
  if (!endSeen)
    missing("no IEND chunk: the file ends without it");
  w.image.Finish(w.report.ShowsSummary() ? &summary : nullptr, false);
  // The last frame has no fcTL after it to close it, so it is closed here, after the image's own
  // result.
  CloseFrame(w);
  if (w.actl) {
    // The count takes in an fcTL before the image data, so a still image that is the first frame
    // is included.
    if (w.frameControls != w.frames)
      w.report.Add(
          Level::Error, "animation",
          Format("acTL announces %s, the file has %s", Plural(w.frames, "frame", "frames").c_str(),
                 Plural(w.frameControls, "fcTL chunk", "fcTL chunks").c_str()));
    const std::string plays = w.plays == 0   ? std::string("forever")
                              : w.plays == 1 ? std::string("once")
                                             : Format("%u times", w.plays);
    w.report.Add(Level::Note, "animation",
                 "APNG animation of " + Plural(w.frames, "frame", "frames") + ", played " + plays +
                     "; the still image is " +
                     (w.stillIsFrame ? "its first frame" : "not part of it"),
                 Json{{"frames", w.frames}, {"plays", w.plays}, {"stillIsFrame", w.stillIsFrame}});
    if (w.report.ShowsSummary())
      summary["animation"] =
          Json{{"frames", w.frames}, {"frameControls", w.frameControls}, {"plays", w.plays}};
  } else if (w.frameControls > 0) {
    w.report.Add(Level::Note, "animation",
                 "fcTL chunks without an acTL chunk: not an animation, decoders show the still "
                 "image");
  }
  if (w.report.ShowsSummary())
    summary["chunks"] = w.chunks;
  if (w.headerSound && w.report.verbose()) {
    const Header& h = w.header;
    std::string s =
        Format("%u x %u, %u-bit %s, %s", h.width, h.height, h.bitDepth,
               ColourTypeName(h.colourType), h.interlace ? "Adam7 interlaced" : "not interlaced");
    // The verbose form makes ShowsSummary true, so ImageData::Finish was given the summary. The
    // copy is const, and reading a key that a const object lacks is undefined in nlohmann::json,
    // so both sizes have to be there whenever imageData is.
    const Json data = summary.contains("imageData") ? summary["imageData"] : Json();
    // The test keeps the division from a zero size. 250000 compressed bytes for 1000000 inflated
    // give 100 - 25 = 75.0%; the figure is negative if the data grew.
    if (data.is_object() && data["inflatedBytes"].get<uint64_t>() > 0)
      s += Format(", %.1f%% compression", 100.0 - 100.0 * data["compressedBytes"].get<double>() /
                                                      data["inflatedBytes"].get<double>());
    if (w.actl)
      s += ", " + Plural(w.frames, "frame", "frames");
    w.Detail("summary", s);
  }
}

}  // namespace pngtool::check
