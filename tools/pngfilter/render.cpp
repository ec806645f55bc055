// The render command: the picture as a host displays it, from the delivered
// rows only. Palette and palette alpha are applied, grey is scaled to 8 bits,
// the alpha plane is joined back and a colour key makes its pixels
// transparent where the delivered samples can still be compared with it.
//
// Two cases cannot match a full decoding of the file:
// - 16-bit images with a colour key: rows carry only the high byte of each
//   sample (and the header only the low bytes of an RGB key), so the key
//   cannot be matched; these render fully opaque.
// - interlaced 4-bit grey images whose gAMA selected a table: the module
//   delivers corrected samples, and those are what is shown (times 17).
#include <png.h>

#include <cstring>

#include "tools/pngfilter/tool.h"

namespace pngtool {
namespace {

// Sample i of a row of packed pixels of `bits` bits (1, 4 or 8), MSB first.
uint8_t Packed(const std::vector<uint8_t>& row, size_t i, unsigned bits) {
  size_t bit = i * bits;
  size_t byte = bit / 8;
  if (byte >= row.size())
    return 0;
  unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
  return static_cast<uint8_t>((row[byte] >> shift) & ((1u << bits) - 1));
}

}  // namespace

bool RenderRgba(const Summary& s,
                const refhost::DocumentResult& result,
                std::vector<uint8_t>* rgba,
                std::string* error) {
  if (s.failed) {
    *error = s.failure;
    return false;
  }
  const PngBitmapHeader& h = s.header;
  const StoredFormat f = s.stored;
  if (f.colorType > 6) {
    *error = "the colour model and bits per pixel do not tell a PNG format";
    return false;
  }
  const uint32_t width = h.imageWidth;
  const uint32_t height = h.imageHeight;
  if (result.rows.size() < height) {
    *error = "fewer rows than the image height";
    return false;
  }
  const bool hasAlphaPlane = f.colorType == 4 || f.colorType == 6;
  if (hasAlphaPlane && result.alphas.size() < height) {
    *error = "rows without their alpha plane";
    return false;
  }
  const unsigned bits = h.outBitsPerPixel;
  const bool greyKey = h.transparencyFlags == kTransparencyGreyKey && f.bitDepth <= 8;
  const bool rgbKey = h.transparencyFlags == kTransparencyRgbKey && f.bitDepth == 8;
  // The key as a delivered sample: 2-bit samples arrive widened to 0, 5, 10, 15.
  uint32_t key = h.transparentGrey & ((1u << f.bitDepth) - 1);
  if (f.colorType == 0 && f.bitDepth == 2)
    key *= 5;

  rgba->assign(static_cast<size_t>(width) * height * 4, 0);
  for (uint32_t y = 0; y < height; ++y) {
    const std::vector<uint8_t>& row = result.rows[y];
    uint8_t* out = rgba->data() + static_cast<size_t>(y) * width * 4;
    for (uint32_t x = 0; x < width; ++x, out += 4) {
      uint8_t r = 0, g = 0, b = 0, a = 255;
      switch (f.colorType) {
        case 0:
        case 4: {
          uint8_t v = Packed(row, x, bits);
          uint8_t grey = bits == 1 ? (v ? 255 : 0) : bits == 4 ? static_cast<uint8_t>(v * 17) : v;
          r = g = b = grey;
          if (greyKey && v == key)
            a = 0;
          break;
        }
        case 3: {
          uint8_t index = Packed(row, x, bits);
          // An index past the palette shows black, as libpng's expansion does.
          if (index < s.palette.size()) {
            r = s.palette[index][0];
            g = s.palette[index][1];
            b = s.palette[index][2];
          }
          if (index < s.paletteAlpha.size())
            a = s.paletteAlpha[index];
          break;
        }
        default: {
          size_t at = static_cast<size_t>(x) * 3;
          if (at + 2 < row.size()) {
            r = row[at];
            g = row[at + 1];
            b = row[at + 2];
          }
          if (rgbKey && r == (h.transparentRgb & 0xFF) && g == ((h.transparentRgb >> 8) & 0xFF) &&
              b == ((h.transparentRgb >> 16) & 0xFF))
            a = 0;
          break;
        }
      }
      if (hasAlphaPlane)
        a = x < result.alphas[y].size() ? result.alphas[y][x] : 255;
      out[0] = r;
      out[1] = g;
      out[2] = b;
      out[3] = a;
    }
  }
  return true;
}

bool WritePng(const std::string& path,
              uint32_t width,
              uint32_t height,
              const std::vector<uint8_t>& rgba,
              std::string* error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr)) {
    *error = image.message[0] != 0 ? image.message : "libpng could not write the file";
    png_image_free(&image);
    return false;
  }
  return true;
}

}  // namespace pngtool
