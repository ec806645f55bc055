// Text for people: safe text for a terminal, sizes, the reasons of failed
// system calls and the names of codes.
#include "tools/pngfilter/text.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "refhost/refhost.h"

namespace pngtool {

// Walks the bytes one sequence at a time: the lead byte gives the length, the continuation bytes
// are folded in, and the finished code point is range-checked. Empty input is valid. SafeText
// calls this on single sequences, so a change here also changes what it escapes.
bool IsUtf8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    // The lead byte's top bits give the length; 0 marks a byte that cannot start a sequence, such
    // as a stray continuation byte.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n)
      return false;
    // The mask keeps only the lead byte's payload bits. For E2 82 AC, len is 3, the mask is 0x0F,
    // and the value grows from 2 to 0x82 to 0x20AC.
    uint32_t cp = len == 1 ? b : b & (0x7Fu >> len);
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80)
        return false;
      cp = cp << 6 | (c & 0x3F);
    }
    // Smallest code point for each length, indexed by len. It rejects overlong forms: C0 80
    // decodes to 0, below the 0x80 that two bytes require.
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string SafeText(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  char esc[16];
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) {
        std::snprintf(esc, sizeof esc, "\\x%02x", b);
        out += esc;
      } else if (b == '\\') {
        // Doubled so that a backslash in the input cannot be mistaken for the start of an escape
        // written here.
        out += "\\\\";
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence if it is a valid one, else this byte escaped.
    size_t len = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool valid = len != 0 && i + len <= n && IsUtf8(bytes.substr(i, len));
    if (!valid) {
      std::snprintf(esc, sizeof esc, "\\x%02x", b);
      out += esc;
      // Only one byte is consumed, so the bytes after a broken lead are examined afresh: C3 41
      // becomes \xc3 followed by A.
      ++i;
      continue;
    }
    uint32_t cp = b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k)
      cp = cp << 6 | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
    // C1 controls, which some terminals act on, and the invisible format and
    // bidirectional controls, which hide or reorder what is shown.
    if ((cp >= 0x80 && cp <= 0x9F) || (cp >= 0x200B && cp <= 0x200F) ||
        (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF) {
      std::snprintf(esc, sizeof esc, "\\u%04x", cp);
      out += esc;
    } else {
      out.append(bytes, i, len);
    }
    i += len;
  }
  return out;
}

std::string Hex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(count * 2, '0');
  for (size_t i = 0; i < count; ++i) {
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return s;
}

std::string ColourModelName(uint32_t colourModel) {
  switch (colourModel) {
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

// Reads digits, then an optional unit in either case; *bytes is written only on success. "2MiB"
// gives value 2 and shift 20, so 2097152. A bare "b" without K, M or G is refused.
bool ParseSize(const std::string& text, uint64_t* bytes) {
  size_t i = 0;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Tested before multiplying, with room for the largest digit, so that value cannot wrap
    // around.
    if (value > (UINT64_MAX - 9) / 10)
      return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (i == 0)
    return false;
  std::string unit;
  for (; i < text.size(); ++i)
    unit += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  int shift = 0;
  if (!unit.empty()) {
    const char* units = "kmg";
    const char* at = std::strchr(units, unit[0]);
    // strchr also matches the terminating NUL, so a NUL as the unit character has to be refused
    // separately.
    if (at == nullptr || *at == 0)
      return false;
    shift = 10 * static_cast<int>(at - units + 1);
    std::string rest = unit.substr(1);
    if (!rest.empty() && rest != "b" && rest != "ib")
      return false;
  }
  // Refuses values whose top bits the shift would push out.
  if (shift > 0 && value > (UINT64_MAX >> shift))
    return false;
  *bytes = value << shift;
  return true;
}

std::string SizeText(uint64_t bytes) {
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  std::string text = std::to_string(bytes) + " bytes";
  if (bytes < 1024)
    return text;
  double v = static_cast<double>(bytes);
  // Starts at -1 because the first division already means KiB. Sizes under 1024 have returned, so
  // the loop runs at least once and u is a valid index; it stops at TiB. 1536 gives "1.5 KiB (1536
  // bytes)".
  int u = -1;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  char head[32];
  std::snprintf(head, sizeof head, "%.1f %s", v, units[u]);
  return std::string(head) + " (" + text + ")";
}

std::string SystemReason(int error) {
  switch (error) {
    case ENOENT:
      return "no such file";
    case EISDIR:
      return "is a directory";
    case EACCES:
    case EPERM:
      return "permission denied";
    // Zero means that no error code was recorded, so strerror would have no reason to give.
    case 0:
      return "cannot read the file";
    default: {
      std::string why = std::strerror(error);
      if (!why.empty())
        why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      return why;
    }
  }
}

}  // namespace pngtool
