// Reference decoding for tests: libpng (low-level API, no gamma correction)
// turns a PNG byte buffer into the rows, alpha planes, palette, transparency
// and text that the module is expected to deliver for it, with the module's
// row conversions applied (high byte of 16-bit samples, 2-bit pixels widened
// to 4 bits, alpha split off, palette clamping, 4-bit interlaced gamma lookup).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testpng {

struct ExpectedText {
  int compression = -1;  // libpng's: -1 tEXt, 0 zTXt, 1 iTXt plain, 2 iTXt compressed
  std::string keyword;
  std::string text;        // decompressed
  std::string language;    // iTXt only
  std::string translated;  // iTXt only
};

struct ExpectedImage {
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colorType = 0, interlace = 0;
  uint32_t deliveredBitsPerPixel = 0;  // bits per pixel of a delivered row
  size_t deliveredRowBytes = 0;        // bytes of a delivered row

  // Each row as the module delivers it. Padding bits beyond the last pixel
  // are not meaningful (see FirstRowDifference); here they are 0 except for
  // clamped palette rows, which keep the stored padding, clamped.
  std::vector<std::vector<uint8_t>> rows;
  std::vector<std::vector<uint8_t>> alpha;  // colour types 4 and 6, else empty

  std::vector<std::array<uint8_t, 3>> palette;  // from PLTE (libpng)
  std::vector<uint8_t> paletteAlpha;            // palette tRNS bytes as stored (255 opaque)

  bool hasTrnsKey = false;  // grey or RGB tRNS, 16-bit sample values as stored
  uint16_t trnsGrey = 0, trnsRed = 0, trnsGreen = 0, trnsBlue = 0;

  bool hasPhys = false;
  uint32_t physX = 0, physY = 0;
  int physUnit = 0;

  bool hasGamma = false;  // libpng's gAMA (first one)
  uint32_t gamma = 0;     // times 100000

  // As the module's own chunk walk sees the chunks before the image data:
  int gammaTable = -1;        // 4-bit table chosen by the last gAMA, or -1
  uint32_t paletteCount = 0;  // entries of the last PLTE it accepted
  bool clampIndices = false;  // palette smaller than the index range

  std::vector<ExpectedText> texts;  // text chunks before the image data, in file order

  // Rows from the top that the module must deliver exactly as above. The
  // module clamps a plain palette row before it serves as the previous row of
  // the next one, libpng never does: after the first row holding an index
  // past the palette (its spare bits included) the two part, and later rows
  // are no reference. Otherwise every row.
  uint32_t comparableRows = 0;
};

// Decodes with libpng and applies the module's documented conversions. The
// signature is not checked and CRCs are ignored, as the module does neither.
// Returns false with a message when libpng rejects the file.
bool DecodeExpected(const std::vector<uint8_t>& file, ExpectedImage* out, std::string* error);

// Entry v of 4-bit gamma table i (0..39), computed from its rule.
uint8_t Gamma4(int table, int v);
// The 4-bit gamma table the module chooses for a gAMA value, or -1: table i
// serves the gamma (i + 1) / 10.
int GammaTableIndex(uint32_t gama);

// libpng's 8-bit RGBA decoding of a file, as a picture is shown: palette,
// low-depth grey and tRNS expanded (tRNS to alpha), 16-bit samples cut to
// their high byte, grey to RGB, opaque where there is no alpha; no gamma
// correction. Read with the same leniency as DecodeExpected. False with a
// message when libpng rejects the file.
struct RgbaImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // 4 bytes a pixel, rows top down
};
bool DecodeRgba(const std::vector<uint8_t>& file, RgbaImage* out, std::string* error);

// Index of the first byte whose meaningful bits differ between two delivered
// rows of `width` pixels at `bitsPerPixel`, or -1 when they agree. Bits past
// the last pixel of the last byte are ignored; a length mismatch counts as a
// difference at the shorter length.
long FirstRowDifference(const std::vector<uint8_t>& expected,
                        const std::vector<uint8_t>& actual,
                        uint32_t width,
                        uint32_t bitsPerPixel);

}  // namespace testpng
