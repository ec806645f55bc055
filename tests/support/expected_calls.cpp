/*
 * Turns a libpng-decoded image into the values a test compares with what the host recorded.
 * ExpectedHeader derives the header from the image alone, except that the reported header may
 * settle the rounding of a resolution; HeaderFields flattens either header into a list.
 * PaletteCalls filters the recorded events into text lines, and ExpectedPaletteCalls builds its
 * lines in the same form, so both lists can be compared directly. The functions keep no state
 * between calls.
 */
#include "support/expected_calls.h"

namespace testpng {
namespace {

std::string Entry(const char* name, int a, int b, int c) {
  // Each value is printed as a signed byte, so 127 stays "127" while 200 becomes "-56" and 255
  // becomes "-1".
  return std::string(name) + " " + std::to_string(int8_t(a)) + " " + std::to_string(int8_t(b)) +
         " " + std::to_string(int8_t(c));
}

// Dots per inch for v pixels per metre: the product v * 254 / 10000 in
// 32-bit arithmetic, truncated, or one more; the module's choice between the
// two is pinned by the section tests' table of hand-computed values. The
// value got when it is one of the two, else the truncated one.
uint32_t PerInch(uint32_t v, uint32_t got) {
  // The product wraps for v above 16909320. For v = 2835 it is 720090, giving 72, and a reported
  // 73 is accepted too.
  const uint32_t r = uint32_t(v * 254u) / 10000u;
  return got == r + 1 ? got : r;
}

}  // namespace

PngBitmapHeader ExpectedHeader(const ExpectedImage& e, const PngBitmapHeader& got) {
  PngBitmapHeader h{};
  h.headerSize = 52;
  switch (e.colorType) {
    case 0:
      h.colorModel = e.bitDepth == 1 ? kColorModelBilevel : kColorModelGrey;
      break;
    case 3:
      h.colorModel = kColorModelPalette;
      break;
    case 4:
      h.colorModel = kColorModelGrey;
      h.transparencyFlags = kTransparencyGreyAlphaPlane;
      break;
    default:  // 2 and 6
      h.colorModel = kColorModelRgb;
      h.transparencyFlags = e.colorType == 6 ? kTransparencyRgbaPlane : kTransparencyNone;
  }
  h.imageWidth = h.widthRepeat = e.width;
  h.imageHeight = e.height;
  h.reserved1 = h.reserved2 = 1;
  h.outBitsPerPixel = e.deliveredBitsPerPixel;
  if (e.hasPhys) {
    // All ones counts as no resolution and must become 0 before the conversion, which would
    // otherwise wrap it to 429496.
    h.xResolution = e.physX == 0xFFFFFFFFu ? 0 : e.physX;
    h.yResolution = e.physY == 0xFFFFFFFFu ? 0 : e.physY;
    if (e.physUnit != 0) {
      h.xResolution = PerInch(h.xResolution, got.xResolution);
      h.yResolution = PerInch(h.yResolution, got.yResolution);
    }
  }
  // Runs after the switch because it replaces the transparency flag set there.
  if (e.colorType == 3 && !e.paletteAlpha.empty()) {
    h.transparencyFlags = kTransparencyPalette;
  } else if (e.hasTrnsKey && e.colorType == 0) {
    h.transparencyFlags = kTransparencyGreyKey;
    h.transparentGrey = e.trnsGrey;
  } else if (e.hasTrnsKey && e.colorType == 2) {
    h.transparencyFlags = kTransparencyRgbKey;
    // Only the low byte of each sample is kept, red lowest: 0x12, 0x34, 0x56 give 0x563412.
    h.transparentRgb =
        (e.trnsRed & 0xFFu) | (e.trnsGreen & 0xFFu) << 8 | (e.trnsBlue & 0xFFu) << 16;
  }
  return h;
}

std::vector<uint32_t> HeaderFields(const PngBitmapHeader& h) {
  // A field left out of this list would differ unnoticed in comparisons.
  return {h.headerSize,        h.colorModel,      h.imageWidth,     h.imageHeight, h.widthRepeat,
          h.reserved1,         h.outBitsPerPixel, h.reserved2,      h.xResolution, h.yResolution,
          h.transparencyFlags, h.transparentRgb,  h.transparentGrey};
}

std::vector<std::string> PaletteCalls(const std::vector<refhost::Event>& events) {
  std::vector<std::string> out;
  bool inWalk = false;
  for (const refhost::Event& e : events) {
    if (e.id == kSoImageHeader)
      break;
    if (e.id == kSoSetSectionKind)
      inWalk = true;
    if (!inWalk || (e.id != kSoPaletteBegin && e.id != kSoPaletteEntry && e.id != kSoPaletteEnd &&
                    e.id != kSoAlphaBegin && e.id != kSoAlphaEntry && e.id != kSoAlphaEnd))
      continue;
    out.push_back(refhost::Describe(e));
  }
  return out;
}

std::vector<std::string> ExpectedPaletteCalls(const ExpectedImage& e) {
  std::vector<std::string> out;
  if (e.colorType != 3)
    return out;  // a suggested palette of a true-colour image is not reported
  out.push_back("SOPaletteBegin");
  for (const auto& rgb : e.palette)
    out.push_back(Entry("SOPaletteEntry", rgb[0], rgb[1], rgb[2]));
  out.push_back("SOPaletteEnd");
  if (!e.paletteAlpha.empty()) {
    out.push_back("SOAlphaBegin");
    for (size_t i = 0; i < e.palette.size(); ++i) {
      // Alpha is inverted into transparency: 255 gives 0, and 55 gives 200, printed as "-56".
      // Palette entries beyond the alpha list are opaque, hence 0.
      const int t = i < e.paletteAlpha.size() ? 255 - e.paletteAlpha[i] : 0;
      out.push_back(Entry("SOAlphaEntry", t, t, t));
    }
    out.push_back("SOAlphaEnd");
  }
  return out;
}

}  // namespace testpng
