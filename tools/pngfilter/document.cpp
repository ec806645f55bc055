// Reading one document: the host identifies the file by its signature, runs
// it through the module on a file stream, and builds the summary (properties,
// text, XMP, palette, rows, errors) and a verdict from the calls as they
// arrive; rows are counted, never kept.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "tools/png_format.h"
#include "tools/pngfilter/document.h"
#include "tools/pngfilter/io.h"
#include "tools/pngfilter/text.h"

namespace pngtool {
namespace {

// Encodes one code point in one to three bytes; there is no four-byte form, because the caller
// passes 16-bit units. For example 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Units of one SOPutChars call as UTF-8: a Latin-1 unit is a code point, a
// UTF-8 unit one byte of the encoded text.
std::string UnitsAsUtf8(const uint16_t* units, size_t count, uint32_t charset) {
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    if (charset == CharsetUtf8)
      s += static_cast<char>(units[i] & 0xFF);
    else
      AppendUtf8(s, units[i]);
  }
  return s;
}

// An argument the call did not carry reads as 0, so the handlers in OnCall can index without
// checking argCount themselves.
uint32_t Arg(const refhost::Call& c, size_t i) {
  return i < c.argCount ? static_cast<uint32_t>(c.args[i]) : 0;
}

// Colour type and depth from what the host was told: the colour model, the
// transparency flags (an alpha plane follows) and the stored bits per pixel.
StoredFormat TellStoredFormat(const Summary& s) {
  StoredFormat f;
  if (!s.haveHeader || !s.haveBitsPerPixel)
    return f;
  const PngBitmapHeader& h = s.header;
  uint32_t bpp = s.bitsPerPixel;
  auto set = [&f](uint8_t type, uint32_t depth) {
    f.colorType = type;
    f.bitDepth = static_cast<uint8_t>(depth);
  };
  switch (h.colorModel) {
    case kColorModelBilevel:
      set(pngformat::kGrey, 1);
      break;
    case kColorModelGrey:
      if (h.transparencyFlags == kTransparencyGreyAlphaPlane && (bpp == 16 || bpp == 32))
        set(pngformat::kGreyAlpha, bpp / 2);
      else if (bpp == 2 || bpp == 4 || bpp == 8 || bpp == 16)
        set(pngformat::kGrey, bpp);
      break;
    case kColorModelPalette:
      if (bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8)
        set(pngformat::kPalette, bpp);
      break;
    case kColorModelRgb:
      if (h.transparencyFlags == kTransparencyRgbaPlane && (bpp == 32 || bpp == 64))
        set(pngformat::kRgba, bpp / 4);
      else if (bpp == 24 || bpp == 48)
        set(pngformat::kRgb, bpp / 3);
      break;
    default:
      break;
  }
  return f;
}

// Bytes of the decoded image data of a non-interlaced image (a filter byte
// and the packed row per row); an interlaced image needs a little more.
uint64_t DecodedBytes(const Summary& s) {
  if (!s.haveHeader || !s.haveBitsPerPixel)
    return 0;
  // Widened to 64 bits before multiplying, since width times bits can pass 32 bits. The + 7 rounds
  // up to whole bytes: 10 pixels of 1 bit take 2 bytes, and the filter byte makes 3 per row.
  uint64_t row = (static_cast<uint64_t>(s.header.imageWidth) * s.bitsPerPixel + 7) / 8;
  return (row + 1) * s.header.imageHeight;
}

std::string StatusText(uint32_t status) {
  return std::to_string(status) + ": " + CodeMeaning(status);
}

void Judge(Summary& s, const ReadOptions& options) {
  auto fail = [&s](std::string why) {
    s.failed = true;
    s.failure = std::move(why);
  };
  if (!s.hostError.empty()) {
    fail(s.hostError);
  } else if (s.outOfMemory) {
    fail("out of memory: the host could not keep what the module delivered");
  } else if (!s.hostFault.empty()) {
    fail("the host failed (" + s.hostFault + ")");
  } else if (s.openStatus != 0) {
    fail("the module refused the file (open status " + StatusText(s.openStatus) + ")");
  } else if (s.sectionStatus != 0) {
    uint64_t decoded = DecodedBytes(s);
    if (s.sectionStatus == kVwBadFile && decoded > 0xFFFFFFFFull)
      fail("the image's decoded data (" + std::to_string(decoded) +
           " bytes) passes 4 GiB, more than the module can address");
    else
      fail("the module could not read the image (section status " + StatusText(s.sectionStatus) +
           ")");
  } else if (!s.errors.empty()) {
    fail("the module reported error " + StatusText(s.errors.front()));
  } else if (!s.haveHeader) {
    fail("no image header was reported");
  } else if (!options.headerOnly && s.rows < s.header.imageHeight) {
    std::string problem = RowsPerReadProblem(options.rowsPerRead, s.header.imageHeight);
    if (!problem.empty())
      fail(problem);
    else
      fail("only " + std::to_string(s.rows) + " of " + std::to_string(s.header.imageHeight) +
           " rows were delivered");
  }
  // A block refused for the limit is the cause of whatever failed after it.
  if (s.failed && s.hostError.empty() && s.overMemoryLimit)
    fail("the image needs more memory than the limit allows: the module asked for " +
         SizeText(s.refusedBytes) + " while holding " + SizeText(s.refusedHeldBytes) +
         ", and the limit is " + SizeText(s.memoryLimit) + " (--max-memory)");
  if (s.checksumMismatch)
    s.warnings.emplace_back(kChecksumWarning);
  if (options.strict && !s.failed && !s.warnings.empty())
    fail(s.warnings.front());
}

// Passes each call to the summary, then to the command's own consumer. An
// exception must not cross the module, so running out of memory here is
// noted and the call dropped.
class Fanout : public refhost::CallSink {
 public:
  // Holds borrowed pointers and frees nothing, so both sinks and the flag must outlive this
  // object. second may be null when the command has no consumer of its own; first is used
  // unchecked.
  Fanout(refhost::CallSink* first, refhost::CallSink* second, bool* outOfMemory)
      : first_(first), second_(second), outOfMemory_(outOfMemory) {}
  void OnCall(const refhost::Call& call) override {
    try {
      // The summary goes first, so a consumer that runs out of memory does not cost the summary
      // this call. Either failure sets the same flag, which Judge turns into a failed read.
      first_->OnCall(call);
      if (second_ != nullptr)
        second_->OnCall(call);
    } catch (const std::bad_alloc&) {
      *outOfMemory_ = true;
    }
  }

 private:
  refhost::CallSink* first_;
  refhost::CallSink* second_;
  bool* outOfMemory_;
};

// Walks the chunks after the first IDAT by their lengths (a seek and an
// 8-byte read each; the image data is not read) and notes the text chunks
// and the XMP packet there, which the module never reaches. Stops at IEND,
// the end of the file or a length that cannot be one.
void FindLateText(HostStream* stream, Summary& s) {
  int64_t pos = sizeof pngformat::kSignature;
  bool imageData = false;
  for (;;) {
    uint8_t head[8];
    uint32_t got = 0;
    if (stream->seekWide(stream, kSeekFromStart, pos) != 0 ||
        stream->read(stream, head, 8, &got) != 0 || got != 8)
      return;
    const uint32_t length = pngformat::Be32(head);
    if (length > 0x7FFFFFFFu)
      return;
    const std::string type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == "IDAT") {
      imageData = true;
    } else if (type == "IEND") {
      return;
    } else if (imageData && (type == "tEXt" || type == "zTXt" || type == "iTXt")) {
      // A keyword is 1 to 79 Latin-1 bytes ended by a NUL.
      uint8_t key[80];
      got = 0;
      stream->read(stream, key, std::min<uint32_t>(length, sizeof key), &got);
      std::string keyword;
      for (uint32_t i = 0; i < got && key[i] != 0; ++i)
        AppendUtf8(keyword, key[i]);
      if (type == "iTXt" && keyword == "XML:com.adobe.xmp") {
        s.lateXmp = true;
      } else {
        if (s.lateText.size() < kMaxLateText)
          s.lateText.push_back({type, keyword});
        s.lateTextCount++;
      }
    }
    pos += int64_t{12} + length;
  }
}

}  // namespace

// Translates the command's options for the host. The readRows callback is not set here, because it
// needs the Output object; ReadDocumentInto adds it afterwards.
refhost::DocumentOptions ToDocumentOptions(const ReadOptions& options) {
  refhost::DocumentOptions d;
  d.policy.rowsPerRead = options.rowsPerRead;
  d.resume = options.resume;
  d.headerOnly = options.headerOnly;
  d.maxMemory = options.maxMemory;
  d.useIsal = options.isal;
  switch (options.xmp) {
    case XmpForm::Object:
      d.openFlags = kOpenXmpAsObject;
      break;
    case XmpForm::Properties:
      d.openFlags = kOpenXmpAsProperties;
      break;
    case XmpForm::None:
      d.openFlags = 0;
      break;
  }
  return d;
}

// Measures the leading parts of an international text from its runs, without changing value. Runs
// before the first UTF-8 one count as the language. Of two or more UTF-8 runs from there on, the
// first is the keyword if it is shorter than 256 bytes. Runs of 2 bytes Latin-1, 5 bytes UTF-8 and
// 40 bytes UTF-8 give languageSize 2 and keywordSize 5, so the text proper starts at byte 7 of
// value.
void SplitInternational(TextProperty& p) {
  p.languageSize = 0;
  p.keywordSize = 0;
  size_t i = 0;
  for (; i < p.runs.size() && p.runs[i].charset != CharsetUtf8; ++i)
    p.languageSize += p.runs[i].size;
  // With a single UTF-8 run there is nothing to tell a keyword from the text, so keywordSize stays
  // 0. The test for two runs also keeps p.runs[i] within bounds when there is no UTF-8 run at all.
  size_t utf8Runs = p.runs.size() - i;
  if (utf8Runs >= 2 && p.runs[i].size < 256)
    p.keywordSize = p.runs[i].size;
}

void Summariser::TagBegin(const refhost::Call& c) {
  uint32_t kind = Arg(c, 0);
  if (kind == TagKindProperty) {
    inProperty_ = true;
    haveText_ = true;
    text_ = TextProperty{};
    text_.tag = Arg(c, 1);
  } else if (kind == TagKindPropertyName) {
    inName_ = true;
  } else if (kind == TagKindImageProperty) {
    // The bracket just opened is an image property, not text.
    inImageProperty_ = true;
    haveText_ = false;
  } else if (kind == TagKindXmpProperties) {
    inXmp_ = true;
    s_.xmpPropertiesCalled = true;
  }
}

void Summariser::TagEnd(const refhost::Call& c) {
  uint32_t kind = Arg(c, 0);
  if (kind == TagKindPropertyName) {
    inName_ = false;
  } else if (kind == TagKindImageProperty) {
    inImageProperty_ = false;
  } else if (kind == TagKindXmpProperties) {
    inXmp_ = false;
  } else if (kind == TagKindProperty && inProperty_) {
    inProperty_ = false;
    inName_ = false;
    if (haveText_) {
      // The XMP reader's properties are UTF-8 too, but have no parts.
      if (inXmp_)
        text_.international = false;
      if (text_.international)
        SplitInternational(text_);
      (inXmp_ ? s_.xmpProperties : s_.texts).push_back(std::move(text_));
      haveText_ = false;
    }
  }
}

void Summariser::TagValue(const refhost::Call& c) {
  if (inImageProperty_ || !c.hasInfo)
    return;
  if (fieldId_ == kPropertyWidth) {
    s_.haveWidth = true;
    s_.width = c.info;
  } else if (fieldId_ == kPropertyHeight) {
    s_.haveHeight = true;
    s_.height = c.info;
  } else if (fieldId_ == kPropertyBitsPerPixel) {
    s_.haveBitsPerPixel = true;
    s_.bitsPerPixel = c.info;
  }
}

void Summariser::PutChars(const refhost::Call& c) {
  if (!haveText_ || c.units == nullptr)
    return;
  uint32_t charset = Arg(c, 1);
  std::string piece = UnitsAsUtf8(c.units, c.unitCount, charset);
  if (inName_) {
    text_.name += piece;
    return;
  }
  const size_t begin = text_.value.size();
  text_.value += piece;
  if (text_.parts.empty() || text_.parts.back().charset != charset)
    text_.parts.push_back({charset, begin, 0});
  text_.parts.back().size += piece.size();
  text_.runs.push_back({charset, begin, piece.size()});
  text_.international = text_.international || charset == CharsetUtf8;
}

void Summariser::OnCall(const refhost::Call& c) {
  // Image properties carry a field id and a value; text properties a name
  // tag and character runs; the XMP reader's properties come between the two
  // XMP tags.
  Summary& s = s_;
  switch (c.id) {
    case kSoTagBegin:
      TagBegin(c);
      break;
    case kSoTagEnd:
      TagEnd(c);
      break;
    case kSoTagField:
      fieldId_ = Arg(c, 2);
      break;
    case kSoTagValue:
      TagValue(c);
      break;
    case kSoPutChars:
      PutChars(c);
      break;
    case kSoImageHeader:
      if (c.header != nullptr) {
        s.haveHeader = true;
        s.header = *c.header;
        s.stored = TellStoredFormat(s);  // the image properties came before
      }
      break;
    case kSoPutRow:
    case kSoPutRowAlpha:
      s.rows++;
      break;
    case kSoReportError:
      if (s.errors.size() < refhost::Output::kMaxErrorCodes)
        s.errors.push_back(Arg(c, 0));
      break;
    case kSoPaletteBegin:
      s.havePalette = true;
      s.palette.clear();
      break;
    case kSoPaletteEntry:
      if (s.palette.size() < 256)
        s.palette.push_back({static_cast<uint8_t>(Arg(c, 0)), static_cast<uint8_t>(Arg(c, 1)),
                             static_cast<uint8_t>(Arg(c, 2))});
      break;
    case kSoAlphaBegin:
      s.havePaletteAlpha = true;
      s.paletteAlpha.clear();
      break;
    case kSoAlphaEntry:
      // The module passes transparency (0 opaque); keep opacity as PNG does.
      if (s.paletteAlpha.size() < 256)
        s.paletteAlpha.push_back(static_cast<uint8_t>(255 - static_cast<uint8_t>(Arg(c, 0))));
      break;
    case kSoObjectBegin:
      s.xmpObjects.push_back({Arg(c, 0), 0, 0});
      break;
    case kSoObjectSource:
      if (!s.xmpObjects.empty()) {
        s.xmpObjects.back().position = Arg(c, 1);
        s.xmpObjects.back().length = Arg(c, 2);
      }
      break;
    default:
      break;
  }
}

Summary ReadDocument(const refhost::Module& module,
                     const std::string& path,
                     const ReadOptions& options,
                     refhost::CallSink* extra) {
  Summary s;
  ReadDocumentInto(s, module, path, options, extra);
  return s;
}

void ReadDocumentInto(Summary& s,
                      const refhost::Module& module,
                      const std::string& path,
                      const ReadOptions& options,
                      refhost::CallSink* extra) {
  s = Summary{};
  s.path = path;
  const refhost::StreamHandle stream(
      OpenDocumentStream(path, options.maxMemory, &s.fileBytes, &s.hostError));
  if (stream != nullptr) {
    uint8_t signature[8] = {};
    uint32_t got = 0;
    stream->read(stream, signature, sizeof signature, &got);
    if (got == 0)
      s.hostError = "the file is empty";
    else if (got != sizeof signature || std::memcmp(signature, pngformat::kSignature, 8) != 0)
      s.hostError = "not a PNG file";
    stream->seek(stream, kSeekFromStart, 0);
  }

  if (s.hostError.empty()) {
    s.isPng = true;
    Summariser summariser(s);
    Fanout fanout(&summariser, extra, &s.outOfMemory);
    refhost::DocumentOptions d = ToDocumentOptions(options);
    refhost::Output output(d.policy, &fanout);
    // A portion size that cannot finish the image is said before any row.
    bool tooManyReads = false;
    d.readRows = [&] {
      tooManyReads = !options.headerOnly && output.haveHeader &&
                     !RowsPerReadProblem(options.rowsPerRead, output.header.imageHeight).empty();
      return !tooManyReads;
    };
    // Rows are read top to bottom (and portions resume where they stopped),
    // so the image stream needs no access points to seek back to.
    refhost::Settings().accessPoints = false;
    // The module's rows are out before the image data's trailer is read, so
    // only the host can tell that they came from damaged data.
    refhost::Settings().checkAdler = true;
    auto start = std::chrono::steady_clock::now();
    refhost::DocumentResult r = refhost::DriveDocument(module, stream, output, d);
    auto stop = std::chrono::steady_clock::now();
    s.seconds = std::chrono::duration<double>(stop - start).count();
    s.hostError = r.hostError;
    s.hostFault = r.hostFault;
    s.openStatus = r.openStatus;
    s.sectionStatus = r.sectionStatus;
    s.readCalls = r.readCalls;
    s.ended = r.ended;
    s.checksumMismatch = r.checksumMismatch;
    s.overMemoryLimit = r.memory.refusedByLimit > 0;
    s.memoryLimit = options.maxMemory;
    s.refusedBytes = r.memory.firstRefusedBytes;
    s.refusedHeldBytes = r.memory.firstRefusedLiveBytes;
    s.stored = TellStoredFormat(s);
    FindLateText(stream, s);
  }
  Judge(s, options);
}

void Warn(const Summary& s) {
  for (const std::string& w : s.warnings)
    std::fprintf(stderr, "pngfilter: %s: warning: %s\n", SafeText(s.path).c_str(),
                 SafeText(w).c_str());
}

std::string CodeMeaning(uint32_t code) {
  switch (code) {
    case kVwBadFile:
      return "the file is damaged or cannot be read further";
    case kVwNoMemory:
      return "out of memory";
    case kVwBadCompression:
      return "unsupported compression method";
    default:
      return "unknown code";
  }
}

// Returns an empty string when the portion size will do, including 0, which sets no portion and
// must not reach the division.
std::string RowsPerReadProblem(uint32_t rowsPerRead, uint32_t height) {
  if (rowsPerRead == 0)
    return {};
  // Rounds up, since a last partial portion costs a whole call: 1000 rows in portions of 300 take
  // 1299 / 300 = 4 reads. The sum is made in 64 bits so that it cannot wrap.
  uint64_t reads = (static_cast<uint64_t>(height) + rowsPerRead - 1) / rowsPerRead;
  if (reads <= kModuleReadCalls)
    return {};
  // The same rounding with the roles exchanged gives the smallest portion that fits, so following
  // the advice in the message passes this check.
  uint64_t least = (static_cast<uint64_t>(height) + kModuleReadCalls - 1) / kModuleReadCalls;
  return "--rows-per-read " + std::to_string(rowsPerRead) + " cannot finish an image of " +
         std::to_string(height) + " rows within the module's " + std::to_string(kModuleReadCalls) +
         " read calls (use at least " + std::to_string(least) + ")";
}

}  // namespace pngtool
