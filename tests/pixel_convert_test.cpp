// Pixel conversion: the module's palette clamping and output conversion
// against a plain byte-by-byte form written step by step from the row
// formats, over random rows of every format and widths 1 to 70 (and a few
// wide ones), so that the block code and its tails are checked at every
// alignment, in the SSE2 forms and, where the processor has AVX2, the AVX2
// forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "decode/row_decode.h"
#include "support/linked_proc.h"
#include "support/row_forms_param.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Format {
  uint8_t colorType, depth;
};

const Format kFormats[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                           {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

uint32_t RowBytes(const Format& f, uint32_t width) {
  const uint32_t samples =
      f.colorType == 3 ? 1 : (f.colorType & 2 ? 3u : 1u) + (f.colorType & 4 ? 1u : 0u);
  return (width * samples * f.depth + 7) / 8;
}

// The result of the reference conversion: the row's leading bytes as the
// host reads them, and the alpha plane.
struct Converted {
  Bytes row, alpha;
};

// Clamping of palette fields past top, then alpha separation, 16-bit
// reduction and 2-bit widening, each on the result of the one before.
Converted Reference(const Format& f, uint32_t width, Bytes px, uint32_t paletteCount) {
  if (f.colorType == 3 && paletteCount != 0 && f.depth != 1) {
    const uint32_t top = paletteCount - 1, mask = (1u << f.depth) - 1;
    for (uint8_t& b : px) {
      uint32_t out = 0;
      for (uint32_t shift = 0; shift < 8; shift += f.depth)
        out |= std::min((uint32_t{b} >> shift) & mask, top) << shift;
      b = uint8_t(out);
    }
  }
  const uint32_t colour = f.colorType == 2 || f.colorType == 6 ? 3 : 1;
  const uint32_t sampleBytes = f.depth == 16 ? 2 : 1;
  Converted c;
  if (f.colorType & 4) {
    Bytes kept;
    for (uint32_t i = 0; i < width; ++i) {
      const uint8_t* pixel = &px[size_t(i) * (colour + 1) * sampleBytes];
      kept.insert(kept.end(), pixel, pixel + colour * sampleBytes);
      c.alpha.push_back(pixel[colour * sampleBytes]);
    }
    px = kept;
  }
  if (f.depth == 16) {
    Bytes high;
    for (size_t k = 0; k < size_t(width) * colour; ++k)
      high.push_back(px[2 * k]);
    px = high;
  }
  if (f.depth == 2) {
    Bytes wide;
    for (uint32_t j = 0; j < (width + 3) / 4; ++j) {
      uint32_t fields[4];
      for (uint32_t k = 0; k < 4; ++k) {
        fields[k] = (px[j] >> (6 - 2 * k)) & 3;
        if (f.colorType == 0)
          fields[k] *= 5;
      }
      wide.push_back(uint8_t(fields[0] << 4 | fields[1]));
      wide.push_back(uint8_t(fields[2] << 4 | fields[3]));
    }
    px = wide;
  }
  // The widened row keeps all 2m bytes, the spare fields' last byte too.
  if (f.depth != 2) {
    const uint32_t outBits = f.depth == 16 ? 8 : f.depth;
    px.resize((size_t(width) * colour * outBits + 7) / 8);
  }
  c.row = px;
  return c;
}

std::string FormatName(const Format& f) {
  return "colour type " + std::to_string(f.colorType) + ", depth " + std::to_string(f.depth);
}

TEST(PixelConvert, MatchesStepwiseConversionOnRandomRows) {
  std::mt19937 rng(20261222);
  for (const RowForms* forms : testpng::RunnableRowForms())
    for (const Format& f : kFormats) {
      // Palette rows both unclamped and with every palette size that clamps.
      std::vector<uint32_t> palettes = {0};
      if (f.colorType == 3 && f.depth != 1)
        for (uint32_t n = 1; n < (1u << f.depth); n = n < 16 ? n + 1 : n * 2 - 1)
          palettes.push_back(n);
      for (uint32_t paletteCount : palettes) {
        // Every width up to 70, then a few that take several 2-bit blocks
        // and leave each of a few remainders.
        std::vector<uint32_t> widths = {131, 255, 256, 257, 389, 1001};
        for (uint32_t w = 1; w <= 70; ++w)
          widths.push_back(w);
        for (uint32_t width : widths) {
          const uint32_t rowBytes = RowBytes(f, width);
          // Sized as the row buffer is: room for the widening at depth 2.
          Bytes buffer((f.depth == 2 ? 2 * rowBytes : rowBytes) + 1);
          for (uint8_t& b : buffer)
            b = uint8_t(rng());
          buffer[0] = 0;
          const Bytes before = buffer;
          const Converted want = Reference(
              f, width, Bytes(buffer.begin() + 1, buffer.begin() + 1 + rowBytes), paletteCount);

          testpng::RecordedProc doc;
          doc.p->rowForms = forms;
          doc.p->image.width = width;
          doc.p->image.bitDepth = f.depth;
          doc.p->image.colorType = f.colorType;
          doc.p->format.paletteCount = paletteCount;
          doc.p->format.clampIndices = paletteCount != 0;
          doc.recorder.header.imageWidth = width;  // the alpha plane's length
          doc.recorder.haveHeader = true;
          ClampPaletteIndices(doc.p, buffer.data(), rowBytes + 1);
          ASSERT_EQ(PutImageRow(doc.p, buffer.data()), 0u);

          const std::string where = FormatName(f) + ", palette " + std::to_string(paletteCount) +
                                    ", width " + std::to_string(width) + ", " + forms->name +
                                    " forms";
          ASSERT_EQ(doc.recorder.events().size(), 1u) << where;
          const refhost::Event& e = doc.recorder.events()[0];
          EXPECT_EQ(Bytes(buffer.begin() + 1, buffer.begin() + 1 + long(want.row.size())), want.row)
              << where;
          EXPECT_EQ(e.alpha, want.alpha) << where;
          // Past both the row as read and the row as converted, nothing moves.
          const size_t end = 1 + std::max<size_t>(rowBytes, want.row.size());
          EXPECT_TRUE(
              std::equal(buffer.begin() + long(end), buffer.end(), before.begin() + long(end)))
              << where;
        }
      }
    }
}

}  // namespace
