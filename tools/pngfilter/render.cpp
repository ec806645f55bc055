// The render command: the picture as a host displays it, from the delivered
// rows only, each written with libpng as it arrives (no image buffer: Adam7
// rows arrive top to bottom too). The output never replaces the input, an
// existing file only with --force, and it gets its name once whole (io.h).
// Palette and palette alpha are applied, grey is scaled to 8 bits,
// the alpha plane is joined back and a colour key makes its pixels
// transparent where the delivered samples can still be compared with it.
//
// Two cases cannot match a full decoding of the file:
// - 16-bit images with a colour key: rows carry only the high byte of each
//   sample (and the header only the low bytes of an RGB key), so the key
//   cannot be matched; these render fully opaque.
// - interlaced 4-bit grey images whose gAMA selected a table: the module
//   delivers corrected samples, and those are what is shown (times 17).
#include <dlfcn.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>

#include "tools/png_format.h"
#include "tools/pngfilter/exit_status.h"
#include "tools/pngfilter/io.h"
#include "tools/pngfilter/render.h"
#include "tools/pngfilter/text.h"

#ifndef PNGFILTER_LIBPNG_SONAME
#define PNGFILTER_LIBPNG_SONAME "libpng16.so.16"
#endif

namespace pngtool {
namespace {

namespace fs = std::filesystem;

// libpng is loaded when a picture is first written: no other command uses
// it, and linking it would load it (and the maths library it needs) at every
// start of the tool. Loaded once, never unloaded.
struct Libpng {
  decltype(&png_create_write_struct) createWriteStruct;
  decltype(&png_create_info_struct) createInfoStruct;
  decltype(&png_destroy_write_struct) destroyWriteStruct;
  decltype(&png_get_error_ptr) getErrorPtr;
  decltype(&png_longjmp) longJump;
  decltype(&png_set_longjmp_fn) setLongjmpFn;
  decltype(&png_init_io) initIo;
  decltype(&png_set_user_limits) setUserLimits;
  decltype(&png_set_IHDR) setIhdr;
  decltype(&png_set_filter) setFilter;
  decltype(&png_set_compression_level) setCompressionLevel;
  decltype(&png_set_compression_buffer_size) setCompressionBufferSize;
  decltype(&png_write_info) writeInfo;
  decltype(&png_write_row) writeRow;
  decltype(&png_write_end) writeEnd;
  std::string error;  // why it could not be loaded
};

Libpng LoadLibpng() {
  Libpng png{};
  void* lib = dlopen(PNGFILTER_LIBPNG_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    png.error =
        std::string("cannot load libpng: ") + (why != nullptr ? why : PNGFILTER_LIBPNG_SONAME);
    return png;
  }
  bool found = true;
  auto find = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    if (fn == nullptr && found) {
      found = false;
      png.error = std::string("cannot load libpng: ") + PNGFILTER_LIBPNG_SONAME + " has no " + name;
    }
  };
  find(png.createWriteStruct, "png_create_write_struct");
  find(png.createInfoStruct, "png_create_info_struct");
  find(png.destroyWriteStruct, "png_destroy_write_struct");
  find(png.getErrorPtr, "png_get_error_ptr");
  find(png.longJump, "png_longjmp");
  find(png.setLongjmpFn, "png_set_longjmp_fn");
  find(png.initIo, "png_init_io");
  find(png.setUserLimits, "png_set_user_limits");
  find(png.setIhdr, "png_set_IHDR");
  find(png.setFilter, "png_set_filter");
  find(png.setCompressionLevel, "png_set_compression_level");
  find(png.setCompressionBufferSize, "png_set_compression_buffer_size");
  find(png.writeInfo, "png_write_info");
  find(png.writeRow, "png_write_row");
  find(png.writeEnd, "png_write_end");
  if (!found)
    dlclose(lib);
  return png;
}

// The loaded library; its error is set when it could not be loaded.
const Libpng& Png() {
  static const Libpng png = LoadLibpng();
  return png;
}

// What png_jmpbuf names, through the loaded library.
#define PNGFILTER_JMPBUF(png) (*Png().setLongjmpFn((png), longjmp, sizeof(jmp_buf)))

// Sample i of a row of packed pixels of `bits` bits (1, 4 or 8), MSB first.
uint8_t Packed(const uint8_t* row, size_t bytes, size_t i, unsigned bits) {
  size_t bit = i * bits;
  size_t byte = bit / 8;
  if (byte >= bytes)
    return 0;
  unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
  return static_cast<uint8_t>((row[byte] >> shift) & ((1u << bits) - 1));
}

// libpng reports errors by longjmp: the functions that set a jump point keep
// only trivially destructible locals, and the error text lands here.
struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  char message[200] = {};
};

void OnPngError(png_structp png, png_const_charp text) {
  auto* w = static_cast<PngWriter*>(Png().getErrorPtr(png));
  std::snprintf(w->message, sizeof w->message, "%s", text != nullptr ? text : "libpng error");
  Png().longJump(png, 1);
}
void OnPngWarning(png_structp, png_const_charp) {}

bool BeginPng(PngWriter* w, FILE* file, uint32_t width, uint32_t height, int colorType, int level) {
  if (setjmp(PNGFILTER_JMPBUF(w->png)))
    return false;
  Png().initIo(w->png, file);
  // Any size PNG allows, not libpng's default cap of a million pixels a side.
  Png().setUserLimits(w->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  Png().setIhdr(w->png, w->info, width, height, 8, colorType, PNG_INTERLACE_NONE,
                PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // For looking at, not for keeping: level 0 stores the rows as they are
  // (no filter could help), the fastest by far; a zlib level gets one cheap
  // filter instead of libpng's search over all five.
  Png().setFilter(w->png, PNG_FILTER_TYPE_BASE, level == 0 ? PNG_FILTER_NONE : PNG_FILTER_SUB);
  Png().setCompressionLevel(w->png, level);
  // IDAT chunks of 1 MiB.
  Png().setCompressionBufferSize(w->png, size_t{1} << 20);
  Png().writeInfo(w->png, w->info);
  return true;
}

bool WritePngRow(PngWriter* w, png_const_bytep row) {
  if (setjmp(PNGFILTER_JMPBUF(w->png)))
    return false;
  Png().writeRow(w->png, row);
  return true;
}

bool EndPng(PngWriter* w) {
  if (setjmp(PNGFILTER_JMPBUF(w->png)))
    return false;
  Png().writeEnd(w->png, w->info);
  return true;
}

// Rows handed from the reading thread to the writing one through a few
// buffers, so that decoding and compression overlap.
class RowQueue {
 public:
  RowQueue(size_t slots, size_t bytes) : slots_(slots), bytes_(bytes), data_(slots * bytes) {}

  // Reader: a free buffer to fill; null once the writer gave up.
  uint8_t* Acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return count_ < slots_ || aborted_; });
    return aborted_ ? nullptr : data_.data() + head_ * bytes_;
  }
  void Push() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      head_ = (head_ + 1) % slots_;
      count_++;
    }
    changed_.notify_all();
  }
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  // Writer: the next filled buffer; null when the reader is done.
  const uint8_t* Next() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return count_ > 0 || closed_; });
    return count_ > 0 ? data_.data() + tail_ * bytes_ : nullptr;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tail_ = (tail_ + 1) % slots_;
      count_--;
    }
    changed_.notify_all();
  }
  void Abort() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      aborted_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const size_t slots_, bytes_;
  std::vector<uint8_t> data_;
  size_t head_ = 0, tail_ = 0, count_ = 0;
  bool closed_ = false, aborted_ = false;
};

// Converts each delivered row to the picture's pixels as it arrives and
// hands it to a thread that writes it with libpng. The picture is grey, grey
// with alpha, RGB or RGBA, whichever holds what the host displays.
class RowRenderer : public refhost::CallSink {
 public:
  RowRenderer(const Summary& s, FILE* file, int level) : s_(s), file_(file), level_(level) {}
  ~RowRenderer() override {
    Stop();
    if (w_.png != nullptr)
      Png().destroyWriteStruct(&w_.png, &w_.info);
  }
  RowRenderer(const RowRenderer&) = delete;
  RowRenderer& operator=(const RowRenderer&) = delete;

  void OnCall(const refhost::Call& c) override {
    if (failed() || (c.id != kSoPutRow && c.id != kSoPutRowAlpha))
      return;
    if (rows_ == 0 && !Begin())
      return;
    if (rows_ >= s_.header.imageHeight)
      return;
    if (hasAlphaPlane_ && c.alpha == nullptr) {
      error_ = "a row came without its alpha plane";
      return;
    }
    uint8_t* slot = queue_->Acquire();
    if (slot == nullptr)
      return;  // the writer failed; Finish tells why
    const uint8_t* pixels = Convert(c, slot);
    if (pixels != slot)
      std::memcpy(slot, pixels, lineBytes_);
    queue_->Push();
    rows_++;
  }

  // Ends the file once every row is written.
  bool Finish() {
    Stop();
    if (failed())
      return false;
    if (!writeError_.empty()) {
      error_ = writeError_;
      return false;
    }
    if (rows_ < s_.header.imageHeight) {
      error_ = "fewer rows than the image height";
      return false;
    }
    return true;
  }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  const char* formatName() const { return formatName_; }

 private:
  std::string WriteError() const {
    if (errno != 0 && std::ferror(file_))
      return "cannot write: " + SystemReason(errno);
    return w_.message[0] != 0 ? std::string(w_.message) : "libpng could not write the picture";
  }

  // The writing thread: every row, then the file's end once all are there.
  void Write() {
    uint32_t written = 0;
    while (const uint8_t* row = queue_->Next()) {
      bool ok = WritePngRow(&w_, row);
      queue_->Release();
      if (!ok) {
        writeError_ = WriteError();
        queue_->Abort();
        return;
      }
      written++;
    }
    if (written == s_.header.imageHeight && !EndPng(&w_))
      writeError_ = WriteError();
  }

  void Stop() {
    if (queue_)
      queue_->Close();
    if (writer_.joinable())
      writer_.join();
  }

  bool Begin() {
    const StoredFormat f = s_.stored;
    if (!s_.haveHeader || f.colorType > pngformat::kRgba) {
      error_ = "the colour model and bits per pixel do not tell a PNG format";
      return false;
    }
    const PngBitmapHeader& h = s_.header;
    hasAlphaPlane_ = f.colorType == pngformat::kGreyAlpha || f.colorType == pngformat::kRgba;
    greyKey_ = h.transparencyFlags == kTransparencyGreyKey && f.bitDepth <= 8;
    rgbKey_ = h.transparencyFlags == kTransparencyRgbKey && f.bitDepth == 8;
    // The key as a delivered sample: 2-bit samples arrive widened to 0, 5, 10, 15.
    key_ = h.transparentGrey & ((1u << f.bitDepth) - 1);
    if (f.colorType == pngformat::kGrey && f.bitDepth == 2)
      key_ *= 5;

    int type = PNG_COLOR_TYPE_RGB;
    channels_ = 3;
    formatName_ = "RGB";
    if (f.colorType == pngformat::kGrey || f.colorType == pngformat::kGreyAlpha) {
      bool alpha = f.colorType == pngformat::kGreyAlpha || greyKey_;
      type = alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
      channels_ = alpha ? 2 : 1;
      formatName_ = alpha ? "grey with alpha" : "grey";
    } else if (f.colorType == pngformat::kRgba || rgbKey_ ||
               (f.colorType == pngformat::kPalette && s_.havePaletteAlpha)) {
      type = PNG_COLOR_TYPE_RGB_ALPHA;
      channels_ = 4;
      formatName_ = "RGBA";
    }
    lineBytes_ = static_cast<size_t>(h.imageWidth) * channels_;
    try {
      // Up to eight rows in flight, fewer for very wide images (two at least).
      size_t slots = std::clamp<size_t>(kQueueBytes / std::max<size_t>(lineBytes_, 1), 2, 8);
      queue_ = std::make_unique<RowQueue>(slots, lineBytes_);
    } catch (const std::bad_alloc&) {
      error_ = "out of memory for the rows of the picture";
      return false;
    }
    if (!Png().error.empty()) {
      error_ = Png().error;
      return false;
    }
    w_.png = Png().createWriteStruct(PNG_LIBPNG_VER_STRING, &w_, OnPngError, OnPngWarning);
    w_.info = w_.png != nullptr ? Png().createInfoStruct(w_.png) : nullptr;
    if (w_.info == nullptr) {
      error_ = "out of memory for libpng";
      return false;
    }
    errno = 0;
    if (!BeginPng(&w_, file_, h.imageWidth, h.imageHeight, type, level_)) {
      error_ = WriteError();
      return false;
    }
    try {
      writer_ = std::thread([this] { Write(); });
    } catch (const std::system_error& e) {
      error_ = std::string("cannot start the writing thread: ") + e.what();
      return false;
    }
    return true;
  }

  // The row as the picture's pixels: the delivered bytes themselves where
  // they already are, else converted into line_.
  const uint8_t* Convert(const refhost::Call& c, uint8_t* line) {
    const PngBitmapHeader& h = s_.header;
    const StoredFormat f = s_.stored;
    const unsigned bits = h.outBitsPerPixel;
    const uint8_t* row = c.row;
    const size_t bytes = row != nullptr ? c.rowBytes : 0;
    const size_t width = h.imageWidth;
    uint8_t* out = line;
    if ((f.colorType == pngformat::kRgb && !rgbKey_) ||
        (f.colorType == pngformat::kGrey && bits == 8 && !greyKey_)) {
      if (bytes == width * channels_)
        return row;
    }
    if (f.colorType == pngformat::kRgba && bytes == width * 3 && c.alphaBytes == width) {
      for (size_t x = 0; x < width; ++x, out += 4) {
        out[0] = row[3 * x];
        out[1] = row[3 * x + 1];
        out[2] = row[3 * x + 2];
        out[3] = c.alpha[x];
      }
      return line;
    }
    for (uint32_t x = 0; x < h.imageWidth; ++x, out += channels_) {
      uint8_t r = 0, g = 0, b = 0, a = 255;
      switch (f.colorType) {
        case pngformat::kGrey:
        case pngformat::kGreyAlpha: {
          uint8_t v = Packed(row, bytes, x, bits);
          uint8_t grey = bits == 1 ? (v ? 255 : 0) : bits == 4 ? static_cast<uint8_t>(v * 17) : v;
          r = g = b = grey;
          if (greyKey_ && v == key_)
            a = 0;
          break;
        }
        case pngformat::kPalette: {
          uint8_t index = Packed(row, bytes, x, bits);
          // An index past the palette shows black, as libpng's expansion does.
          if (index < s_.palette.size()) {
            r = s_.palette[index][0];
            g = s_.palette[index][1];
            b = s_.palette[index][2];
          }
          if (index < s_.paletteAlpha.size())
            a = s_.paletteAlpha[index];
          break;
        }
        default: {
          size_t at = static_cast<size_t>(x) * 3;
          if (at + 2 < bytes) {
            r = row[at];
            g = row[at + 1];
            b = row[at + 2];
          }
          if (rgbKey_ && r == (h.transparentRgb & 0xFF) && g == ((h.transparentRgb >> 8) & 0xFF) &&
              b == ((h.transparentRgb >> 16) & 0xFF))
            a = 0;
          break;
        }
      }
      if (hasAlphaPlane_)
        a = x < c.alphaBytes ? c.alpha[x] : 255;
      switch (channels_) {
        case 1:
          out[0] = r;
          break;
        case 2:
          out[0] = r;
          out[1] = a;
          break;
        case 3:
          out[0] = r;
          out[1] = g;
          out[2] = b;
          break;
        default:
          out[0] = r;
          out[1] = g;
          out[2] = b;
          out[3] = a;
          break;
      }
    }
    return line;
  }

  const Summary& s_;
  FILE* file_;
  const int level_;
  static constexpr size_t kQueueBytes = size_t{4} << 20;
  PngWriter w_;
  size_t lineBytes_ = 0;
  std::unique_ptr<RowQueue> queue_;
  std::thread writer_;
  std::string writeError_;  // set by the writing thread, read after it ended
  std::string error_;
  const char* formatName_ = "";
  unsigned channels_ = 4;
  bool hasAlphaPlane_ = false, greyKey_ = false, rgbKey_ = false;
  uint32_t key_ = 0;
  uint32_t rows_ = 0;
};

void Error(const std::string& what) {
  std::fprintf(stderr, "pngfilter: %s\n", what.c_str());
}

}  // namespace

int Render(const refhost::Module& module,
           const std::string& path,
           const RenderOptions& render,
           const ReadOptions& read) {
  if (read.headerOnly) {
    Error("render: --header-only leaves no rows to draw");
    return kExitUsage;
  }
  const bool toStdout = render.output == "-";
  std::string out = render.output;
  if (out.empty())
    out = (path == "-" ? std::string("stdin") : fs::path(path).stem().string()) + "-render.png";

  FILE* file = nullptr;
  OutputFile target;
  if (toStdout) {
    if (isatty(STDOUT_FILENO) != 0) {
      Error("render: standard output is a terminal; redirect it or give -o FILE");
      return kExitUsage;
    }
    file = stdout;
  } else {
    InstallCleanupHandlers();
    std::string why;
    int status = OpenOutputFile(out, path, render.force, &target, &why);
    if (status != 0) {
      Error(SafeText(out) + ": " + why);
      return status;
    }
    file = target.file;
  }

  Summary s;
  RowRenderer renderer(s, file, render.level);
  ReadDocumentInto(s, module, path, read, &renderer);
  // The writing thread ends before the file is closed, also after a failure.
  const bool finished = renderer.Finish();
  std::string why;
  if (s.failed)
    why = SafeText(path) + ": " + s.failure;
  else if (!finished)
    why = (toStdout ? std::string("standard output") : SafeText(out)) + ": " + renderer.error();
  if (toStdout) {
    errno = 0;
    if (why.empty() && (std::fflush(file) != 0 || std::ferror(file) != 0))
      why = "standard output: cannot write: " + SystemReason(errno);
  } else if (!why.empty()) {
    AbandonOutputFile(&target);
  } else {
    std::string reason;
    if (!CommitOutputFile(&target, &reason))
      why = SafeText(out) + ": " + reason;
  }
  if (!why.empty()) {
    Error(why);
    return kExitFailed;
  }
  Warn(s);
  // The line goes apart from the picture when both would share a stream.
  std::fprintf(toStdout || target.standardOutput ? stderr : stdout,
               "wrote %s (%u x %u, %s, 8 bits per sample)\n",
               toStdout ? "standard output" : SafeText(out).c_str(), s.header.imageWidth,
               s.header.imageHeight, renderer.formatName());
  return kExitOk;
}

}  // namespace pngtool
