// Facts of the PNG file format that the pngfilter tool, the benchmarks and
// the fuzz targets share: the signature, big-endian fields and chunk type
// codes, the colour types by name with their samples, and the Adam7 passes.
// The module keeps its own table, and the tests their own independent copy
// (tests/support/png_builder.h), so that each checks the other.
#pragma once

#include <cstdint>

namespace pngformat {

inline constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

constexpr uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
constexpr uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// A chunk type as the four bytes read big-endian ("IHDR" -> 0x49484452).
constexpr uint32_t ChunkType(const char* name) {
  return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 |
         uint32_t(uint8_t(name[2])) << 8 | uint8_t(name[3]);
}

// The colour types of the image header.
enum ColourType : uint8_t {
  kGrey = 0,
  kRgb = 2,
  kPalette = 3,
  kGreyAlpha = 4,
  kRgba = 6,
};

// Samples per pixel of a colour type (a palette index is one); 0 for a value
// that is not a colour type.
constexpr uint32_t Channels(uint32_t colourType) {
  switch (colourType) {
    case kGrey:
    case kPalette:
      return 1;
    case kGreyAlpha:
      return 2;
    case kRgb:
      return 3;
    case kRgba:
      return 4;
    default:
      return 0;
  }
}

// "grey", "RGB", "palette", "grey+alpha", "RGBA"; "unknown" for any other value.
constexpr const char* ColourTypeName(uint32_t colourType) {
  switch (colourType) {
    case kGrey:
      return "grey";
    case kRgb:
      return "RGB";
    case kPalette:
      return "palette";
    case kGreyAlpha:
      return "grey+alpha";
    case kRgba:
      return "RGBA";
    default:
      return "unknown";
  }
}

// Bytes of pixels packed at a number of bits each, rounded up to a byte.
constexpr uint64_t PackedBytes(uint64_t pixels, uint64_t bitsPerPixel) {
  return (pixels * bitsPerPixel + 7) / 8;
}

// The seven Adam7 passes, numbered 0 to 6 here (the format's passes 1 to 7):
// the first column and row of the pass in each 8 x 8 block, and the steps
// between its columns and rows.
struct Adam7Pass {
  uint32_t x0, y0, dx, dy;
};
inline constexpr int kAdam7Passes = 7;
inline constexpr Adam7Pass kAdam7[kAdam7Passes] = {
    {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2},
};

// Pixels in a row of pass p, and rows of pass p; 0 when the image is too
// small to reach the pass. Counted in 64 bits, so that no width wraps.
constexpr uint32_t PassColumns(int p, uint32_t width) {
  const Adam7Pass& a = kAdam7[p];
  return width > a.x0 ? static_cast<uint32_t>((uint64_t{width} - a.x0 + a.dx - 1) / a.dx) : 0;
}
constexpr uint32_t PassRows(int p, uint32_t height) {
  const Adam7Pass& a = kAdam7[p];
  return height > a.y0 ? static_cast<uint32_t>((uint64_t{height} - a.y0 + a.dy - 1) / a.dy) : 0;
}

}  // namespace pngformat
