// The rival decoders, each in its library's ordinary configuration and output
// format closest to the file's own: libpng (row by row, and whole image),
// libspng, stb_image and lodepng, plus zlib and ISA-L inflating the image data
// alone into a row-sized buffer. A library missing at build time drops only
// its own entry.
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "bench/corpus.h"

#if BENCH_HAVE_SPNG
#include <spng.h>
#endif
#if BENCH_HAVE_STB
#include <stb_image.h>
#endif
#if BENCH_HAVE_LODEPNG
#include <lodepng.h>
#endif
#if BENCH_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace bench {
namespace {

// Owns the stream for one decode and closes it on each return path. A failed fopen leaves f null,
// so callers test it before handing it to a library.
struct File {
  FILE* f = nullptr;
  explicit File(const std::string& path) : f(fopen(path.c_str(), "rb")) {}
  ~File() {
    if (f)
      fclose(f);
  }
};

// ---------------------------------------------------------------------------
// libpng. Errors unwind as exceptions out of the error callback.
[[noreturn]] void LibpngError(png_structp, png_const_charp message) {
  // libpng requires that its error callback never return. Throwing takes the place of the default
  // longjmp, so C++ destructors run on the way to the catch in DecodeLibpng, and runtime_error
  // keeps its own copy of the message.
  throw std::runtime_error(message);
}
// Drops warnings, which libpng would otherwise print to stderr. A file that only triggers warnings
// still counts as decoded.
void LibpngWarning(png_structp, png_const_charp) {}

// Ties both libpng structs to one scope, so they are released after a normal decode and after a
// thrown error alike.
struct LibpngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  LibpngReader() {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, LibpngError, LibpngWarning);
    info = png_create_info_struct(png);
  }
  ~LibpngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

enum class LibpngMode { Row, Image };

// Shared body of both libpng entries: the setup is identical and only the read calls differ with
// the mode. Success is recorded last, so an error at any step inside the try leaves only the
// message.
DecodeOutcome DecodeLibpng(const CorpusFile& file, Sink sink, LibpngMode mode) {
  DecodeOutcome out;
  File f(file.path);
  if (!f.f) {
    out.error = "cannot open";
    return out;
  }
  // Declared after the file, so it is destroyed first and the stream outlives the libpng structs
  // that read from it.
  LibpngReader r;
  try {
    png_init_io(r.png, f.f);
    png_read_info(r.png, r.info);
    // Gives 7 passes for an Adam7 image and 1 otherwise. It has to precede png_read_update_info,
    // which fixes the row layout that png_get_rowbytes then reports.
    int passes = png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    size_t rowBytes = png_get_rowbytes(r.png, r.info);
    uint32_t height = png_get_image_height(r.png, r.info);
    // Interlaced rows are combined pass over pass, so they need the image.
    bool oneRow = sink == Sink::Row && mode == LibpngMode::Row && passes == 1;
    Buffer buffer;
    // With 3000-byte rows and a height of 1000, the one-row case takes 3000 bytes and every other
    // case 3,000,000.
    buffer.Allocate(oneRow ? rowBytes : rowBytes * height);
    if (mode == LibpngMode::Row) {
      for (int p = 0; p < passes; ++p)
        for (uint32_t y = 0; y < height; ++y)
          png_read_row(r.png, buffer.data.get() + (oneRow ? 0 : y * rowBytes), nullptr);
    } else {
      // png_read_image wants one pointer per row and runs the interlace passes itself, so this
      // branch has no pass loop.
      std::vector<png_bytep> rows(height);
      for (uint32_t y = 0; y < height; ++y)
        rows[y] = buffer.data.get() + y * rowBytes;
      png_read_image(r.png, rows.data());
    }
    // Reads on through the chunks after the image data up to IEND, so an error there also fails
    // the decode.
    png_read_end(r.png, nullptr);
    out.rows = height;
    out.ok = true;
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

DecodeOutcome DecodeLibpngRow(const CorpusFile& file, Sink sink) {
  return DecodeLibpng(file, sink, LibpngMode::Row);
}
DecodeOutcome DecodeLibpngImage(const CorpusFile& file, Sink sink) {
  return DecodeLibpng(file, sink, LibpngMode::Image);
}

// ---------------------------------------------------------------------------
#if BENCH_HAVE_SPNG
DecodeOutcome DecodeSpng(const CorpusFile& file, Sink) {
  DecodeOutcome out;
  File f(file.path);
  spng_ctx* ctx = spng_ctx_new(0);
  size_t size = 0;
  // An unopened file becomes an ordinary spng error code, which skips the later steps and shares
  // their cleanup and message.
  int err = f.f ? spng_set_png_file(ctx, f.f) : SPNG_EINVAL;
  if (!err)
    err = spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size);
  if (!err) {
    Buffer buffer;
    buffer.Allocate(size);
    err = spng_decode_image(ctx, buffer.data.get(), size, SPNG_FMT_PNG, 0);
  }
  // Runs on success and failure alike, and before the File destructor closes the stream the
  // context reads from.
  spng_ctx_free(ctx);
  if (err) {
    out.error = spng_strerror(err);
    return out;
  }
  out.rows = file.height;
  out.ok = true;
  return out;
}
#endif

// ---------------------------------------------------------------------------
#if BENCH_HAVE_STB
// stb_image has no raw mode: samples come out as 8-bit, palettes expanded.
DecodeOutcome DecodeStb(const CorpusFile& file, Sink) {
  DecodeOutcome out;
  int w = 0, h = 0, n = 0;
  // The final 0 asks for as many channels as the file has. The pixels are freed at once, since
  // only the decode itself matters here.
  stbi_uc* pixels = stbi_load(file.path.c_str(), &w, &h, &n, 0);
  if (!pixels) {
    out.error = stbi_failure_reason();
    return out;
  }
  stbi_image_free(pixels);
  out.rows = static_cast<uint64_t>(h);
  out.ok = true;
  return out;
}
#endif

// ---------------------------------------------------------------------------
#if BENCH_HAVE_LODEPNG
// lodepng without colour conversion: the samples as stored.
DecodeOutcome DecodeLodepng(const CorpusFile& file, Sink) {
  DecodeOutcome out;
  unsigned char* bytes = nullptr;
  size_t size = 0;
  // One error code covers both loading and decoding: a failed load skips the decode and leaves
  // pixels null, which free accepts.
  unsigned err = lodepng_load_file(&bytes, &size, file.path.c_str());
  unsigned char* pixels = nullptr;
  unsigned w = 0, h = 0;
  if (!err) {
    LodePNGState state;
    lodepng_state_init(&state);
    // Must follow lodepng_state_init, which sets the defaults, conversion included.
    state.decoder.color_convert = 0;
    err = lodepng_decode(&pixels, &w, &h, &state, bytes, size);
    lodepng_state_cleanup(&state);
  }
  free(bytes);
  free(pixels);
  if (err) {
    out.error = lodepng_error_text(err);
    return out;
  }
  out.rows = h;
  out.ok = true;
  return out;
}
#endif

// ---------------------------------------------------------------------------
// Inflation alone: the joined IDAT data inflated into a buffer of one image
// row plus its filter byte, refilled until the stream ends.
DecodeOutcome InflateZlib(const CorpusFile& file, Sink) {
  DecodeOutcome out;
  // Scratch space overwritten on each call: a row of 100 RGB pixels at 8 bits takes 300 bytes,
  // plus 1 for the filter type.
  std::vector<uint8_t> row(file.rowBytes + 1);
  // The zeroed struct selects zlib's default allocators, and inflateInit reads these fields, so
  // they must be set before it.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    out.error = "inflateInit";
    return out;
  }
  z.next_in = const_cast<Bytef*>(file.idat.data());
  z.avail_in = static_cast<uInt>(file.idat.size());
  uint64_t produced = 0;
  int status = Z_OK;
  // Ends on Z_STREAM_END or on an error. Input that stops early ends it too, because a call that
  // can make no progress returns Z_BUF_ERROR.
  while (status == Z_OK) {
    z.next_out = row.data();
    z.avail_out = static_cast<uInt>(row.size());
    status = inflate(&z, Z_NO_FLUSH);
    // avail_out is what the call left unused, so a partly filled last buffer adds only its real
    // bytes.
    produced += row.size() - z.avail_out;
    ++out.rows;
  }
  inflateEnd(&z);
  // A clean stream end is not enough; the total must match too. A 100 by 50 RGB image at 8 bits,
  // not interlaced, gives 50 * 301 = 15050 bytes.
  if (status != Z_STREAM_END || produced != file.decompressedBytes) {
    out.error = "inflate failed";
    return out;
  }
  out.ok = true;
  return out;
}

#if BENCH_HAVE_ISAL
DecodeOutcome InflateIsal(const CorpusFile& file, Sink) {
  DecodeOutcome out;
  std::vector<uint8_t> row(file.rowBytes + 1);
  inflate_state state;
  isal_inflate_init(&state);
  // Selects the zlib wrapper around the deflate data. It is set after isal_inflate_init, which
  // resets the field.
  state.crc_flag = ISAL_ZLIB;
  state.next_in = const_cast<uint8_t*>(file.idat.data());
  state.avail_in = static_cast<uint32_t>(file.idat.size());
  uint64_t produced = 0;
  int status = ISAL_DECOMP_OK;
  // Unlike zlib, ISA-L keeps returning ISAL_DECOMP_OK at the end of the stream, so the end is read
  // from block_state.
  while (status == ISAL_DECOMP_OK && state.block_state != ISAL_BLOCK_FINISH) {
    state.next_out = row.data();
    state.avail_out = static_cast<uint32_t>(row.size());
    status = isal_inflate(&state);
    produced += row.size() - state.avail_out;
    ++out.rows;
  }
  if (status != ISAL_DECOMP_OK || produced != file.decompressedBytes) {
    out.error = "isal_inflate failed";
    return out;
  }
  out.ok = true;
  return out;
}
#endif

}  // namespace

// Builds the list in a fixed order, with optional entries under the same conditions as their
// functions. The flag is true for the entries that only inflate and false for those that decode
// the whole image.
std::vector<Decoder> RivalDecoders() {
  std::vector<Decoder> d;
  d.push_back({"libpng-row",
               "libpng `png_read_row`, no transforms, rows into the image buffer "
               "(interlaced: every pass over the image, as libpng requires)",
               false, DecodeLibpngRow});
  d.push_back({"libpng-image", "libpng `png_read_image`, no transforms", false, DecodeLibpngImage});
#if BENCH_HAVE_SPNG
  d.push_back({"libspng", "libspng `spng_decode_image`, `SPNG_FMT_PNG` (samples as stored)", false,
               DecodeSpng});
#endif
#if BENCH_HAVE_STB
  d.push_back({"stb_image", "stb_image `stbi_load`, channels as stored (8-bit, palettes expanded)",
               false, DecodeStb});
#endif
#if BENCH_HAVE_LODEPNG
  d.push_back({"lodepng", "lodepng `lodepng_decode`, no colour conversion", false, DecodeLodepng});
#endif
  d.push_back({"zlib-inflate", "zlib `inflate` of the IDAT data alone into a row-sized buffer",
               true, InflateZlib});
#if BENCH_HAVE_ISAL
  d.push_back({"isal-inflate",
               "ISA-L streaming `isal_inflate` (zlib wrapper) of the IDAT data alone into a "
               "row-sized buffer",
               true, InflateIsal});
#endif
  return d;
}

}  // namespace bench
