// Reference decoding with libpng's low-level reader: libpng undoes the
// filters and the interlacing, and this file applies the module's row
// conversions to its output. The few fields that depend on how the module's
// own chunk walk reads the chunks before the image data (gamma table, the
// palette it accepted, the clamp flag) are taken from a walk of the bytes.
#include "support/libpng_ref.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace testpng {
namespace {

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

constexpr uint32_t kIdat = 0x49444154, kIend = 0x49454E44, kPlte = 0x504C5445, kGama = 0x67414D41;

// The chunk walk as the module performs it, for the fields only it defines.
void WalkChunks(const std::vector<uint8_t>& file, ExpectedImage* out) {
  size_t pos = 8 + 8 + 13 + 4;  // past the signature and IHDR
  while (pos + 8 <= file.size()) {
    const uint32_t length = Be32(&file[pos]);
    const uint32_t type = Be32(&file[pos + 4]);
    if (length & 0x80000000u || type == kIdat || type == kIend)
      return;
    const size_t data = pos + 8;
    const size_t available = data < file.size() ? file.size() - data : 0;
    if (type == kPlte && out->colorType == 3 && length <= 4096) {
      const uint32_t got = uint32_t(std::min<size_t>(length, available));
      out->paletteCount = got / 3;
      const uint32_t n = out->paletteCount;
      if (n >= 1 && ((out->bitDepth == 2 && n <= 3) || (out->bitDepth == 4 && n <= 15) ||
                     (out->bitDepth == 8 && n <= 255)))
        out->clampIndices = true;
    } else if (type == kGama && available >= 4) {
      out->gammaTable = GammaTableIndex(Be32(&file[data]));
    }
    pos = data + size_t(length) + 4;
  }
}

struct Reader {
  const std::vector<uint8_t>* file;
  size_t pos;
  std::string error;
};

void ReadData(png_structp png, png_bytep data, png_size_t length) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (r->pos + length > r->file->size()) {
    r->error = "file ends early";
    png_error(png, "file ends early");
  }
  memcpy(data, r->file->data() + r->pos, length);
  r->pos += length;
}

void OnError(png_structp png, png_const_charp message) {
  auto* r = static_cast<Reader*>(png_get_error_ptr(png));
  if (r->error.empty())
    r->error = message;
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// libpng's memory. A chunk length past the file is only a benign error to
// libpng, which then allocates that much before it finds the file short; no
// block larger than the file and a generous margin for decompressed text is
// given out.
png_voidp Allocate(png_structp png, png_alloc_size_t size) {
  const auto* r = static_cast<const Reader*>(png_get_mem_ptr(png));
  if (size > r->file->size() + (64u << 20))
    return nullptr;
  return malloc(size);
}

void Release(png_structp, png_voidp p) {
  free(p);
}

uint32_t DeliveredBits(int depth, int colorType) {
  const uint32_t d = depth == 16 ? 8u : (depth == 2 ? 4u : uint32_t(depth));
  return (colorType & 3) == 2 ? 3 * d : d;
}

// Clamps the palette indices of a stored row whose palette is smaller than
// the index range, every field of every byte (spare bits included). This
// runs on libpng's unfiltered rows; the module clamps a row before it serves
// as the previous row of the next one, so the two agree only while the file's
// indices lie within its palette (as in every valid file).
void ClampIndices(std::vector<uint8_t>& row, int depth, uint32_t count) {
  if (depth == 8) {
    for (uint8_t& b : row)
      if (b >= count)
        b = uint8_t(count - 1);
    return;
  }
  if (depth != 2 && depth != 4)
    return;
  const int fields = 8 / depth;
  const uint8_t mask = uint8_t((1 << depth) - 1);
  for (uint8_t& b : row) {
    uint8_t out = 0;
    for (int f = 0; f < fields; ++f) {
      const int shift = 8 - depth * (f + 1);
      uint8_t v = uint8_t((b >> shift) & mask);
      if (v >= count)
        v = uint8_t(count - 1);
      out = uint8_t(out | v << shift);
    }
    b = out;
  }
}

// Whether an unfiltered palette row holds an index of count or more in any
// field of any byte, the spare bits of the last byte included.
bool HasIndexPast(const uint8_t* row, size_t bytes, int depth, uint32_t count) {
  const int fields = depth >= 8 ? 1 : 8 / depth;
  const unsigned mask = depth >= 8 ? 0xFFu : (1u << depth) - 1;
  for (size_t i = 0; i < bytes; ++i)
    for (int f = 0; f < fields; ++f)
      if (((row[i] >> (8 - depth * (f + 1))) & mask) >= count)
        return true;
  return false;
}

// Sees every plain palette row as libpng unfilters it, before libpng drops
// the spare bits, and notes the first one with an index past the palette.
void NoteIndexPast(png_structp png, png_row_infop info, png_bytep row) {
  auto* out = static_cast<ExpectedImage*>(png_get_user_transform_ptr(png));
  const uint32_t y = png_get_current_row_number(png);
  if (y < out->comparableRows &&
      HasIndexPast(row, info->rowbytes, out->bitDepth, out->paletteCount))
    out->comparableRows = y + 1;
}

// One libpng row (stored layout, full width) as the module delivers it.
void Convert(const ExpectedImage& img,
             const std::vector<uint8_t>& stored,
             std::vector<uint8_t>* row,
             std::vector<uint8_t>* alpha) {
  const uint32_t w = img.width;
  const int depth = img.bitDepth;
  const int ct = img.colorType;
  const uint32_t colour = (ct & 3) == 2 ? 3 : 1;
  const uint32_t channels = colour + ((ct & 4) ? 1 : 0);
  std::vector<uint8_t> in = stored;

  if (ct == 3 && img.interlace == 0 && img.clampIndices)
    ClampIndices(in, depth, img.paletteCount);

  if (depth >= 8) {
    const uint32_t bytes = uint32_t(depth) / 8;
    row->assign(size_t(w) * colour, 0);
    if (ct & 4)
      alpha->assign(w, 0);
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* px = &in[size_t(x) * channels * bytes];
      for (uint32_t c = 0; c < colour; ++c)
        (*row)[size_t(x) * colour + c] = px[c * bytes];  // the high byte
      if (ct & 4)
        (*alpha)[x] = px[colour * bytes];
    }
    return;
  }

  // Sub-byte grey or palette: the stored row, with 2-bit pixels widened and
  // the 4-bit gamma lookup of interlaced grey.
  const uint32_t outBits = depth == 2 ? 4 : uint32_t(depth);
  row->assign((size_t(w) * outBits + 7) / 8, 0);
  const uint8_t mask = uint8_t((1 << depth) - 1);
  for (uint32_t x = 0; x < w; ++x) {
    const size_t bit = size_t(x) * size_t(depth);
    const int shift = 8 - depth - int(bit % 8);
    uint8_t v = uint8_t((in[bit / 8] >> shift) & mask);
    if (depth == 2 && ct == 0)
      v = uint8_t(v * 5);
    if (depth == 4 && ct == 0 && img.interlace != 0 && img.gammaTable >= 0)
      v = Gamma4(img.gammaTable, v);
    const size_t ob = size_t(x) * outBits;
    (*row)[ob / 8] = uint8_t((*row)[ob / 8] | v << (8 - outBits - ob % 8));
  }
}

// libpng's read structure for every reference reading: the file from memory
// past its signature (the module does not look at it), CRCs and the zlib
// checksum not checked, benign errors and warnings let pass, errors into
// reader->error. Null (with the error set) when libpng gives none.
png_structp CreateReadStruct(Reader* reader) {
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, reader, &OnError, &OnWarning,
                                             reader, &Allocate, &Release);
  if (png == nullptr) {
    reader->error = "png_create_read_struct failed";
    return nullptr;
  }
  png_set_read_fn(png, reader, &ReadData);
  png_set_sig_bytes(png, 8);
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#ifdef PNG_IGNORE_ADLER32
  png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
  png_set_benign_errors(png, 1);
  return png;
}

bool Decode(const std::vector<uint8_t>& file, ExpectedImage* out, Reader* reader) {
  png_structp png = CreateReadStruct(reader);
  if (png == nullptr)
    return false;
  png_infop info = png_create_info_struct(png);
  // Declared before setjmp so that a longjmp leaves them intact.
  std::vector<std::vector<uint8_t>> stored;
  std::vector<png_bytep> pointers;
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (reader->error.empty())
      reader->error = "libpng failed";
    return false;
  }
  png_read_info(png, info);

  png_uint_32 w = 0, h = 0;
  int depth = 0, ct = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &ct, &interlace, nullptr, nullptr);
  out->width = w;
  out->height = h;
  out->bitDepth = depth;
  out->colorType = ct;
  out->interlace = interlace;
  out->deliveredBitsPerPixel = DeliveredBits(depth, ct);
  out->deliveredRowBytes = (size_t(w) * out->deliveredBitsPerPixel + 7) / 8;

  png_colorp palette = nullptr;
  int paletteSize = 0;
  if (png_get_PLTE(png, info, &palette, &paletteSize) != 0)
    for (int i = 0; i < paletteSize; ++i)
      out->palette.push_back({palette[i].red, palette[i].green, palette[i].blue});
  png_bytep transAlpha = nullptr;
  int transCount = 0;
  png_color_16p transColor = nullptr;
  if (png_get_tRNS(png, info, &transAlpha, &transCount, &transColor) != 0) {
    if (ct == 3) {
      out->paletteAlpha.assign(transAlpha, transAlpha + transCount);
    } else if (ct == 0 || ct == 2) {
      out->hasTrnsKey = true;
      out->trnsGrey = transColor->gray;
      out->trnsRed = transColor->red;
      out->trnsGreen = transColor->green;
      out->trnsBlue = transColor->blue;
    }
  }
  png_uint_32 resX = 0, resY = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &resX, &resY, &unit) != 0) {
    out->hasPhys = true;
    out->physX = resX;
    out->physY = resY;
    out->physUnit = unit;
  }
  png_fixed_point gamma = 0;
  if (png_get_gAMA_fixed(png, info, &gamma) != 0) {
    out->hasGamma = true;
    out->gamma = uint32_t(gamma);
  }
  png_textp text = nullptr;
  int textCount = 0;
  png_get_text(png, info, &text, &textCount);
  for (int i = 0; i < textCount; ++i) {
    ExpectedText t;
    t.compression = text[i].compression;
    t.keyword = text[i].key ? text[i].key : "";
    const bool itxt = t.compression >= PNG_ITXT_COMPRESSION_NONE;
    const size_t length = itxt ? text[i].itxt_length : text[i].text_length;
    if (text[i].text != nullptr)
      t.text.assign(text[i].text, length);
    if (itxt) {
      t.language = text[i].lang ? text[i].lang : "";
      t.translated = text[i].lang_key ? text[i].lang_key : "";
    }
    out->texts.push_back(std::move(t));
  }

  WalkChunks(file, out);

  out->comparableRows = h;
  if (ct == 3 && interlace == PNG_INTERLACE_NONE && out->clampIndices) {
    png_set_read_user_transform_fn(png, &NoteIndexPast);
    png_set_user_transform_info(png, out, 0, 0);
  }
  if (interlace != PNG_INTERLACE_NONE)
    png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  stored.assign(h, std::vector<uint8_t>(rowBytes, 0));
  for (auto& r : stored)
    pointers.push_back(r.data());
  png_read_image(png, pointers.data());
  png_destroy_read_struct(&png, &info, nullptr);

  out->rows.resize(h);
  if (ct & 4)
    out->alpha.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) {
    std::vector<uint8_t> ignored;
    Convert(*out, stored[y], &out->rows[y], (ct & 4) ? &out->alpha[y] : &ignored);
  }
  return true;
}

bool DecodeRgbaWith(RgbaImage* out, Reader* reader) {
  png_structp png = CreateReadStruct(reader);
  if (png == nullptr)
    return false;
  png_infop info = png_create_info_struct(png);
  // Declared before setjmp so that a longjmp leaves it intact.
  std::vector<png_bytep> rows;
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (reader->error.empty())
      reader->error = "libpng failed";
    return false;
  }
  png_read_info(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  if (png_get_rowbytes(png, info) != size_t(out->width) * 4) {
    reader->error = "not 4 bytes a pixel after the transformations";
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  out->pixels.resize(size_t(out->width) * out->height * 4);
  rows.resize(out->height);
  for (uint32_t y = 0; y < out->height; ++y)
    rows[y] = out->pixels.data() + size_t(y) * out->width * 4;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

int GammaTableIndex(uint32_t gama) {
  const int32_t index = int32_t(gama + 5000u) / 10000 - 1;
  return index >= 0 && index <= 39 ? index : -1;
}

bool DecodeRgba(const std::vector<uint8_t>& file, RgbaImage* out, std::string* error) {
  *out = RgbaImage{};
  if (file.size() < 8) {
    if (error)
      *error = "shorter than a signature";
    return false;
  }
  Reader reader{&file, 8, {}};
  const bool ok = DecodeRgbaWith(out, &reader);
  if (!ok && error)
    *error = reader.error;
  return ok;
}

bool DecodeExpected(const std::vector<uint8_t>& file, ExpectedImage* out, std::string* error) {
  *out = ExpectedImage{};
  if (file.size() < 8) {
    if (error)
      *error = "shorter than a signature";
    return false;
  }
  Reader reader{&file, 8, {}};
  const bool ok = Decode(file, out, &reader);
  if (!ok && error)
    *error = reader.error;
  return ok;
}

uint8_t Gamma4(int table, int v) {
  const double e = 12.0 / (table + 1);
  return uint8_t(std::floor(15.0 * std::pow(v / 15.0, e) + 0.5));
}

long FirstRowDifference(const std::vector<uint8_t>& expected,
                        const std::vector<uint8_t>& actual,
                        uint32_t width,
                        uint32_t bitsPerPixel) {
  const uint64_t bits = uint64_t(width) * bitsPerPixel;
  const size_t whole = size_t(bits / 8);
  const unsigned spare = unsigned(bits % 8);
  const size_t meaningful = whole + (spare ? 1 : 0);
  const size_t common = std::min({expected.size(), actual.size(), meaningful});
  // Equal whole bytes are skipped at memcmp's pace: rows mostly agree.
  size_t i = std::min(common, whole);
  if (i != 0 && std::memcmp(expected.data(), actual.data(), i) != 0)
    i = 0;
  for (; i < common; ++i) {
    uint8_t mask = 0xFF;
    if (i == whole)  // the last, partly used byte: only its high bits count
      mask = uint8_t(0xFF << (8 - spare));
    if ((expected[i] ^ actual[i]) & mask)
      return long(i);
  }
  if (std::min(expected.size(), meaningful) != std::min(actual.size(), meaningful))
    return long(common);
  return -1;
}

}  // namespace testpng
