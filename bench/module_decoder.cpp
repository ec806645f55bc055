// Drives the module the way a host does: VwAllocProc, VwLocalUp, the output
// routines it needs, VwStreamOpen on a reference-host file stream,
// VwStreamSection, VwStreamRead until the end signal, VwStreamClose,
// VwFreeProc. Only the routines that carry rows, the header, the break
// signal and errors are registered; the others stay SODummy.
#include "bench/module_decoder.h"

#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "decode/row_forms.h"
#include "record/png_proc.h"
#include "refhost/inflate_engine.h"
#include "refhost/refhost.h"

namespace bench {
namespace {

// Decodes PNG files through a loaded module, to time it, to check its rows against libpng and to
// measure resuming. Each decode takes one path: OpenDocument registers the callbacks and opens the
// stream, ReadToEnd asks for rows until the end signal, CloseDocument releases what was opened.
// The callbacks write into the caller's Host, which they reach through the user value they are
// handed. The routine table lives in g_module, so LoadBenchModule has to succeed before a decode
// starts.
refhost::Module g_module;

// What the driver's output routines write into; userData1 points at it.
struct Host {
  // Sink::Image keeps one slot per image row; otherwise a single slot is overwritten by each row.
  Sink sink = Sink::Image;
  bool capture = false;  // keep every row and alpha plane (the check)
  PngBitmapHeader header{};
  bool haveHeader = false;
  size_t rowBytes = 0;
  Buffer image, alphaImage;
  // Kept apart from rows because a resumed read sets it back to the saved position, while rows
  // goes on counting.
  uint64_t rowIndex = 0;  // image row the next delivered row lands on
  uint64_t rows = 0;      // rows delivered
  uint64_t stopAt = 0;    // answer "stop" once this many rows are delivered (0: never)
  bool ended = false;
  uint32_t errors = 0;
  std::vector<std::vector<uint8_t>> rowsSeen, alphaSeen;
};

// Reverses the cast in OpenDocument. The Host must stay at the same address for as long as its
// document is open.
Host* HostOf(uint64_t u1) {
  return reinterpret_cast<Host*>(static_cast<uintptr_t>(u1));
}

void OnImageHeader(PngBitmapHeader* h, uint64_t u1, uint64_t) {
  Host* host = HostOf(u1);
  host->header = *h;
  host->haveHeader = true;
  host->rowBytes = refhost::DeliveredRowBytes(*h);
  // For 100 rows of 300 bytes, Sink::Image takes 30000 bytes and a one-row sink 300.
  host->image.Allocate(host->rowBytes * (host->sink == Sink::Image ? h->imageHeight : 1));
}

// The modulo keeps surplus rows inside the buffer: with a height of 100, rowIndex 100 lands on row
// 0 again.
uint8_t* RowSlot(Host* host, Buffer& buffer, size_t bytes) {
  size_t row = host->sink == Sink::Image ? host->rowIndex % host->header.imageHeight : 0;
  return buffer.data.get() + row * bytes;
}

void OnPutRow(uint8_t* pixels, uint64_t u1, uint64_t) {
  Host* host = HostOf(u1);
  // Without the header neither the row length nor the buffer exists. The row is dropped uncounted,
  // so it later shows up as a wrong row total.
  if (!host->haveHeader)
    return;
  memcpy(RowSlot(host, host->image, host->rowBytes), pixels, host->rowBytes);
  if (host->capture)
    host->rowsSeen.emplace_back(pixels, pixels + host->rowBytes);
  ++host->rowIndex;
  ++host->rows;
}

void OnPutRowAlpha(uint8_t* pixels, uint8_t* alpha, uint32_t, uint64_t u1, uint64_t) {
  Host* host = HostOf(u1);
  if (!host->haveHeader)
    return;
  size_t width = host->header.imageWidth;
  // Allocated at the first alpha row, so images without alpha never pay for the plane. It holds
  // one byte per pixel.
  if (!host->alphaImage.data)
    host->alphaImage.Allocate(width * (host->sink == Sink::Image ? host->header.imageHeight : 1));
  memcpy(RowSlot(host, host->alphaImage, width), alpha, width);
  if (host->capture)
    host->alphaSeen.emplace_back(alpha, alpha + width);
  // Has to come last: OnPutRow advances rowIndex, and the alpha plane must land on the same row as
  // its pixels.
  OnPutRow(pixels, u1, 0);
}

uint32_t OnSignalBreak(uint32_t kind, uint32_t, uint64_t u1, uint64_t) {
  Host* host = HostOf(u1);
  if (kind == kBreakEnd) {
    host->ended = true;
    return 1;
  }
  // With stopAt 4 the answer is 0 while three rows have arrived and 1 from the fourth on. The
  // total is compared, not rowIndex, so a resumed read must set stopAt relative to rows.
  return host->stopAt != 0 && host->rows >= host->stopAt ? 1 : 0;
}

// Only counts. Reading goes on, and the callers look at the count afterwards.
void OnReportError(uint32_t, uint64_t u1, uint64_t) {
  ++HostOf(u1)->errors;
}

// Erases the signature so that one registration call takes every callback. The compiler no longer
// checks the parameters, so each callback must match what the module passes for its routine
// number.
template <typename Fn>
SoRtn AsRoutine(Fn fn) {
  return reinterpret_cast<SoRtn>(fn);
}

// Either pointer may be null after a failed open; CloseDocument tests both.
struct Document {
  HostStream* file = nullptr;
  PngProc* proc = nullptr;
};

// baseForms: the record runs the SSE2 forms (called only where it chose the
// AVX2 forms).
bool OpenDocument(const std::string& path,
                  Host* host,
                  Document* doc,
                  std::string* error,
                  bool baseForms = false) {
  const VwRtnTable& rtns = g_module.rtns;
  // Whatever was acquired stays in doc when a later step fails, so callers run CloseDocument even
  // after a false return.
  doc->file = refhost::OpenFileStream(path);
  if (!doc->file) {
    *error = "cannot open the file";
    return false;
  }
  doc->proc = rtns.allocProc();
  if (!doc->proc) {
    *error = "VwAllocProc failed";
    return false;
  }
  if (baseForms)
    doc->proc->rowForms = PlainerRowForms(doc->proc->rowForms, 1);
  uint64_t local = 0;
  rtns.localUp(0, &local, doc->proc);
  // The routines and the user value are set before the stream opens, so a header or error raised
  // while opening already reaches the Host.
  rtns.setSoRtn(kSoImageHeader, AsRoutine(OnImageHeader), doc->proc);
  rtns.setSoRtn(kSoPutRow, AsRoutine(OnPutRow), doc->proc);
  rtns.setSoRtn(kSoPutRowAlpha, AsRoutine(OnPutRowAlpha), doc->proc);
  rtns.setSoRtn(kSoSignalBreak, AsRoutine(OnSignalBreak), doc->proc);
  rtns.setSoRtn(kSoReportError, AsRoutine(OnReportError), doc->proc);
  rtns.setUser(reinterpret_cast<uintptr_t>(host), 0, doc->proc);
  OpenInfo info{};
  uint32_t status = rtns.streamOpen(doc->file, kPngFileId, nullptr, &info, doc->proc);
  if (status != kVwOk) {
    *error = "VwStreamOpen returned " + std::to_string(status);
    return false;
  }
  rtns.streamSection(doc->file, doc->proc);
  // The status of VwStreamSection is not looked at; success is judged by whether OnImageHeader has
  // run.
  if (!host->haveHeader) {
    *error = "no image header";
    return false;
  }
  return true;
}

// The module lets go of the stream before the file beneath it is closed. Clearing doc makes a
// second call do nothing.
void CloseDocument(Document* doc) {
  if (doc->proc) {
    g_module.rtns.streamClose(doc->file, doc->proc);
    g_module.rtns.freeProc(doc->proc);
  }
  if (doc->file)
    refhost::CloseStream(doc->file);
  *doc = {};
}

// Reads until the end signal. A module that stops making progress is cut off
// after one call per row plus a margin.
void ReadToEnd(Host* host, Document* doc) {
  // Both fields may be left over from an earlier partial or complete read of the same document, as
  // in MeasureResume.
  host->stopAt = 0;
  host->ended = false;
  // A 100-row image gets at most 116 calls.
  for (uint64_t calls = 0; !host->ended && calls < host->header.imageHeight + 16u; ++calls)
    g_module.rtns.streamRead(doc->file, doc->proc);
}

// As the tool reads a file: the host verifies the image data's checksum
// (settled at the end of the image, before the module closes its stream) and
// a mismatch fails the decode here.
DecodeOutcome DecodeModuleWith(const CorpusFile& file, Sink sink, bool isal, bool checkAdler) {
  const refhost::SettingsGuard restore;
  refhost::Settings().useIsal = isal;
  refhost::Settings().checkAdler = checkAdler;
  // The count adds up across decodes; left alone, one bad file would fail those after it.
  refhost::Inflation().checksumMismatches = 0;
  DecodeOutcome out;
  Host host;
  host.sink = sink;
  Document doc;
  if (OpenDocument(file.path, &host, &doc, &out.error)) {
    ReadToEnd(&host, &doc);
    // Has to run before the mismatch count is read below, and only makes sense once the image has
    // really ended.
    if (host.ended)
      refhost::CompleteImageChecks();
    out.rows = host.rows;
    // The first failure that applies gives the message: a reported error, then a wrong row count,
    // then the checksum.
    if (host.errors)
      out.error = "the module reported an error";
    else if (host.rows != file.height)
      out.error = "delivered " + std::to_string(host.rows) + " rows";
    else if (refhost::Inflation().checksumMismatches > 0)
      out.error = "the image data's checksum does not match";
    else
      out.ok = true;
  }
  CloseDocument(&doc);
  return out;
}

DecodeOutcome DecodeModule(const CorpusFile& file, Sink sink) {
  return DecodeModuleWith(file, sink, true, true);
}

// Differs from DecodeModule in the inflater alone, so their times compare directly.
DecodeOutcome DecodeModuleZlib(const CorpusFile& file, Sink sink) {
  return DecodeModuleWith(file, sink, false, true);
}

DecodeOutcome DecodeModuleNoCheck(const CorpusFile& file, Sink sink) {
  return DecodeModuleWith(file, sink, true, false);
}

// --- The check against libpng ------------------------------------------------

[[noreturn]] void LibpngError(png_structp, png_const_charp message) {
  // libpng requires that its error handler not return. The exception unwinds to the catch in
  // ReadStoredRows, which takes the place of setjmp.
  throw std::runtime_error(message);
}
void LibpngWarning(png_structp, png_const_charp) {}

// libpng's rows as stored, deinterlaced.
bool ReadStoredRows(const CorpusFile& file,
                    std::vector<std::vector<uint8_t>>* rows,
                    std::string* error) {
  FILE* f = fopen(file.path.c_str(), "rb");
  if (!f) {
    *error = "cannot open";
    return false;
  }
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, LibpngError, LibpngWarning);
  png_infop info = png_create_info_struct(png);
  bool ok = true;
  try {
    png_init_io(png, f);
    png_read_info(png, info);
    // Must precede png_read_update_info. No other transformation is requested, so rows keep the
    // file's own bit depth and channels.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The row count comes from the corpus entry and the row length from libpng. file.height must
    // equal the image's height, as png_read_image fills that many pointers.
    rows->assign(file.height, std::vector<uint8_t>(png_get_rowbytes(png, info)));
    std::vector<png_bytep> pointers(file.height);
    for (uint32_t y = 0; y < file.height; ++y)
      pointers[y] = (*rows)[y].data();
    png_read_image(png, pointers.data());
  } catch (const std::exception& e) {
    *error = e.what();
    ok = false;
  }
  // Reached after success and after a caught error alike.
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(f);
  return ok;
}

// A stored row as the module delivers it.
void ConvertStoredRow(const CorpusFile& file,
                      const std::vector<uint8_t>& in,
                      std::vector<uint8_t>* row,
                      std::vector<uint8_t>* alpha) {
  // CheckForms reuses the same two vectors for every row.
  row->clear();
  alpha->clear();
  const int depth = file.bitDepth, type = file.colorType;
  if (depth == 2) {
    for (uint8_t b : in)
      for (int half = 0; half < 2; ++half) {
        // Each stored byte becomes two. 0x1B holds the pixels 0, 1, 2, 3 and gives 0x01, 0x23 for
        // palette indices.
        int hi = (b >> (6 - 4 * half)) & 3, lo = (b >> (4 - 4 * half)) & 3;
        // Grey levels are scaled so that 3 becomes 15, full white in four bits: 0x1B gives 0x05,
        // 0xAF. Palette indices must keep their value.
        if (type == 0)
          hi *= 5, lo *= 5;
        row->push_back(static_cast<uint8_t>(hi << 4 | lo));
      }
    return;
  }
  // 1-bit and 4-bit rows are compared as stored.
  if (depth < 8) {
    *row = in;
    return;
  }
  const size_t channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
  const size_t step = static_cast<size_t>(depth) / 8;
  for (uint32_t x = 0; x < file.width; ++x)
    for (size_t c = 0; c < channels; ++c) {
      // PNG stores 16-bit samples high byte first, so the first byte of a sample is the one kept.
      // For 16-bit RGBA, x = 1 and c = 3 read byte (4 + 3) * 2 = 14.
      uint8_t high = in[(size_t{x} * channels + c) * step];
      // Bit 4 is set in colour types 4 and 6, the ones with alpha, and alpha is their last
      // channel.
      if ((type & 4) && c == channels - 1)
        alpha->push_back(high);
      else
        row->push_back(high);
    }
}

}  // namespace

bool LoadBenchModule(const std::string& path, std::string* error) {
  g_module = refhost::LoadModule(path);
  if (!g_module.ok()) {
    *error = g_module.error.empty() ? "cannot load " + path : g_module.error;
    return false;
  }
  return true;
}

// The order matters: bench_process takes the first entry as the module's decoder.
std::vector<Decoder> ModuleDecoders() {
  std::vector<Decoder> d;
  const bool isal = refhost::internal::IsalAvailable();
  d.push_back({"pngfilter",
               std::string("the module through the reference host (inflating with ") +
                   (isal ? "ISA-L" : "zlib") +
                   " (small data held whole: at once, with libdeflate or zlib), the image "
                   "data's Adler-32 verified, as the tool does): file stream, "
                   "`VwStreamOpen`, "
                   "`VwStreamSection`, `VwStreamRead` to the end; each row copied into the "
                   "image buffer",
               false, DecodeModule});
  // Without ISA-L the first entry already inflates with zlib, and this one would repeat it.
  if (isal)
    d.push_back({"pngfilter-zlib", "the same, with zlib as the reference host's streaming inflater",
                 false, DecodeModuleZlib});
  d.push_back({"pngfilter-nocheck",
               "`pngfilter` with the Adler-32 not verified (the module never sees it): the cost "
               "of the check",
               false, DecodeModuleNoCheck});
  return d;
}

namespace {

// One checked decode with the forms the record chose, or the SSE2 forms.
ModuleCheck CheckForms(const CorpusFile& file, bool baseForms) {
  ModuleCheck check;
  Host host;
  host.capture = true;
  Document doc;
  const refhost::SettingsGuard restore;
  refhost::Settings().checkAdler = true;
  // Resets the whole record, since the byte and restart counts are reported too.
  refhost::Inflation() = {};
  std::string error;
  if (OpenDocument(file.path, &host, &doc, &error, baseForms)) {
    ReadToEnd(&host, &doc);
    if (host.ended)
      refhost::CompleteImageChecks();
    if (refhost::Inflation().checksumMismatches > 0)
      error = "the image data's checksum does not match";
  }
  CloseDocument(&doc);
  // Copied before the early returns, so a failed check still carries its counters.
  check.inflatedBytes = refhost::Inflation().inflatedBytes;
  check.inflateRestarts = refhost::Inflation().restarts;
  if (!error.empty()) {
    check.problem = error;
    return check;
  }
  // The equal row count also makes rowsSeen[y] valid for every y in the comparison below.
  check.decoded = host.errors == 0 && host.rows == file.height;
  if (!check.decoded) {
    check.problem = "delivered " + std::to_string(host.rows) + " rows, " +
                    std::to_string(host.errors) + " errors";
    return check;
  }
  std::vector<std::vector<uint8_t>> stored;
  if (!ReadStoredRows(file, &stored, &error)) {
    check.problem = "libpng: " + error;
    return check;
  }
  std::vector<uint8_t> row, alpha;
  for (uint32_t y = 0; y < file.height; ++y) {
    ConvertStoredRow(file, stored[y], &row, &alpha);
    // Widened 2-bit rows can run over: 5 pixels take 2 stored bytes, which become 4, though 5
    // four-bit pixels need only 3.
    row.resize(host.rowBytes);  // the delivered length, from the bitmap header
    const std::vector<uint8_t> none;
    // A plane that never arrived counts as empty, so an alpha image fails the comparison instead
    // of indexing past alphaSeen.
    const std::vector<uint8_t>& gotAlpha =
        alpha.empty() || y >= host.alphaSeen.size() ? none : host.alphaSeen[y];
    if (row != host.rowsSeen[y] || alpha != gotAlpha) {
      check.problem = "row " + std::to_string(y) + " differs from libpng";
      return check;
    }
  }
  check.matches = true;
  return check;
}

}  // namespace

ModuleCheck CheckModule(const CorpusFile& file) {
  ModuleCheck check = CheckForms(file, false);
  // Where the processor runs the AVX2 forms, the SSE2 forms must give the
  // same rows too.
  bool avx2 = false;
  // A throwaway record, made only to see which forms a new record chooses.
  if (PngProc* proc = g_module.rtns.allocProc()) {
    avx2 = strcmp(proc->rowForms->name, "avx2") == 0;
    g_module.rtns.freeProc(proc);
  }
  if (!check.matches || !avx2)
    return check;
  const ModuleCheck base = CheckForms(file, true);
  check.bothForms = true;
  // Only the verdict and the message are taken over; the counters stay those of the first decode.
  if (!base.matches) {
    check.matches = false;
    check.problem = "SSE2 forms: " + base.problem;
  }
  return check;
}

ResumeResult MeasureResume(const CorpusFile& file, int runs) {
  using Clock = std::chrono::steady_clock;
  ResumeResult result;
  Host host;
  Document doc;
  const VwRtnTable& rtns = g_module.rtns;
  // Also the index of the resumed row: with 101 rows, rows 0 to 49 come first and row 50 is the
  // one timed.
  const uint64_t half = file.height / 2;
  if (OpenDocument(file.path, &host, &doc, &result.problem)) {
    host.stopAt = half;
    rtns.streamRead(doc.file, doc.proc);
    uint8_t state[48];
    // VwStreamTell comes before the state is fetched; the resume mirrors this, handing the state
    // back before VwStreamSeek.
    rtns.streamTell(doc.file, doc.proc);
    rtns.getData(state, doc.proc);
    bool ok = host.rows == half && !host.ended;
    ReadToEnd(&host, &doc);
    ok = ok && host.rows == file.height && host.errors == 0;
    uint8_t* target = host.image.data.get() + half * host.rowBytes;
    // Copied after the uninterrupted read, before the loop overwrites the slot.
    std::vector<uint8_t> expected(target, target + host.rowBytes);
    result.rowsMatch = ok;
    for (int run = 0; ok && run < runs; ++run) {
      // The first run needs no extra read, as the document was just read to its end.
      if (run > 0)
        ReadToEnd(&host, &doc);  // the image stream ends far past the saved point
      // Wipes the row, so an old copy cannot pass for a newly delivered one.
      memset(target, 0xA5, host.rowBytes);
      uint64_t before = host.rows;
      auto t0 = Clock::now();
      rtns.setData(state, doc.proc);
      rtns.streamSeek(doc.file, doc.proc);
      // The delivered row carries no position, so the slot is set back by hand to match the seek.
      host.rowIndex = half;
      // rows keeps growing over the runs, so one more than the current total stops after a single
      // row.
      host.stopAt = before + 1;
      host.ended = false;
      rtns.streamRead(doc.file, doc.proc);
      auto t1 = Clock::now();
      result.seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
      ok = host.rows == before + 1 && host.errors == 0;
      // Differing pixels clear rowsMatch but leave ok set; only a wrong row count or an error ends
      // the loop.
      result.rowsMatch = result.rowsMatch && memcmp(target, expected.data(), host.rowBytes) == 0;
    }
    result.ok = ok;
    if (!ok)
      result.problem = "the resumed read did not deliver its row";
  }
  CloseDocument(&doc);
  return result;
}

}  // namespace bench
