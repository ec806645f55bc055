// pngfilter check: walks a PNG file chunk by chunk with its own reader and
// reports what a decoder depends on (signature, CRCs, chunk order, the zlib
// stream, every row's filter type) and what the module does not hand to the
// host. Memory stays bounded: chunk data streams through one fixed buffer into
// the CRC and the inflater, and rows are followed, never kept.
#include "tools/pngfilter/check.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tools/pngfilter/io.h"
#include "tools/pngfilter/tool.h"

namespace pngtool {
namespace {

using Json = nlohmann::ordered_json;

template <typename... Args>
std::string Format(const char* fmt, Args... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

std::string Plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

constexpr uint32_t TypeCode(const char* s) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

bool IsLetter(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Latin-1 text from the file (keywords, profile names) as UTF-8, with control
// bytes and backslashes escaped, so that it is safe on a terminal and in JSON.
std::string Latin1(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if (c == '\\') {
      s += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else if (c >= 0xA0) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += Format("\\x%02x", c);
    }
  }
  return s;
}

std::string TypeName(uint32_t type) {
  const uint8_t b[4] = {uint8_t(type >> 24), uint8_t(type >> 16), uint8_t(type >> 8),
                        uint8_t(type)};
  return Latin1(b, 4);
}

// ---------------------------------------------------------------------------
// Findings of one file, printed as they come: as text lines, or as one JSON
// object whose findings list is written out piece by piece.

enum class Level { Ok, Note, Damage, Error };

const char* LevelName(Level l) {
  switch (l) {
    case Level::Ok:
      return "ok";
    case Level::Note:
      return "note";
    case Level::Damage:
      return "damage";
    case Level::Error:
      return "error";
  }
  return "";
}

// Findings of one kind past this many are counted, not shown.
constexpr uint32_t kShownPerCode = 10;

class Report {
 public:
  Report(const std::string& path, const CheckOptions& options) : path_(path), options_(options) {
    if (options_.json)
      std::fputs(("{\"file\":" + Dump(Json(path)) + ",\"findings\":[").c_str(), stdout);
  }

  void Add(Level level, const char* code, const std::string& message, Json fields = Json()) {
    if (!holding_)
      FlushRun();
    if (level == Level::Damage)
      ++damage_;
    else if (level == Level::Note)
      ++notes_;
    if (level != Level::Ok) {
      Shown& shown = shown_[code];
      shown.level = level;
      if (++shown.count > kShownPerCode)
        return;
    }
    if (holding_)
      held_.push_back(Held{level, code, message, std::move(fields)});
    else
      Emit(level, code, message, std::move(fields));
  }

  // While a chunk's data is read, what is found in it waits, so that the
  // chunk's own line comes first: Hold, then EndHold, the chunk's line, and
  // EmitHeld. At most kShownPerCode findings per kind wait.
  void Hold() { holding_ = true; }
  void EndHold() { holding_ = false; }
  void EmitHeld() {
    if (held_.empty())
      return;
    FlushRun();
    for (Held& h : held_)
      Emit(h.level, h.code, h.message, std::move(h.fields));
    held_.clear();
  }

  // A chunk whose CRC is right. Consecutive chunks of one type share a line
  // unless every chunk is asked for.
  void GoodChunk(uint32_t type, uint64_t offset, uint32_t length, uint32_t crc) {
    if (run_.count > 0 && run_.type == type && !options_.eachChunk) {
      ++run_.count;
      run_.bytes += length;
      run_.last = offset;
      return;
    }
    FlushRun();
    run_ = Run{type, offset, offset, 1, length, crc};
  }

  void Finish(const char* verdictOverride, Json summary) {
    FlushRun();
    for (const auto& [code, shown] : shown_) {
      if (shown.count > kShownPerCode) {
        const uint64_t more = shown.count - kShownPerCode;
        Emit(shown.level, code.c_str(),
             Plural(more, "more finding", "more findings") + " like this", Json{{"more", more}});
      }
    }
    const char* verdict = verdictOverride ? verdictOverride : damaged() ? "damaged" : "clean";
    if (options_.json) {
      Json tail{{"verdict", verdict}, {"damage", damage_}, {"notes", notes_}};
      if (!summary.is_null())
        tail["summary"] = std::move(summary);
      std::string t = Dump(tail);
      t[0] = ',';  // continue the object opened in the constructor
      std::fputs(("]" + t + "\n").c_str(), stdout);
      return;
    }
    std::string line = path_ + ": " + verdict;
    if (damaged() && !verdictOverride)
      line += ": " + Plural(damage_, "fault", "faults");
    if (notes_ > 0)
      line += ", " + Plural(notes_, "note", "notes");
    std::fputs((line + "\n").c_str(), stdout);
  }

  bool damaged() const { return damage_ > 0; }

 private:
  struct Run {
    uint32_t type = 0;
    uint64_t first = 0, last = 0;
    uint64_t count = 0;
    uint64_t bytes = 0;
    uint32_t crc = 0;
  };
  struct Held {
    Level level;
    const char* code;
    std::string message;
    Json fields;
  };
  struct Shown {
    Level level = Level::Ok;
    uint64_t count = 0;
  };

  static std::string Dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  void FlushRun() {
    if (run_.count == 0)
      return;
    const Run r = run_;
    run_ = Run{};
    const std::string name = TypeName(r.type);
    if (r.count == 1) {
      Emit(Level::Ok, "chunk",
           Format("%s at %llu, %s, CRC %08x", name.c_str(), (unsigned long long)r.first,
                  Plural(r.bytes, "byte", "bytes").c_str(), r.crc),
           Json{{"chunk", name}, {"offset", r.first}, {"length", r.bytes}, {"crc", r.crc}});
    } else {
      Emit(Level::Ok, "chunk",
           Format("%llu %s chunks at %llu to %llu, %llu bytes, CRCs right",
                  (unsigned long long)r.count, name.c_str(), (unsigned long long)r.first,
                  (unsigned long long)r.last, (unsigned long long)r.bytes),
           Json{{"chunk", name}, {"offset", r.first}, {"count", r.count}, {"length", r.bytes}});
    }
  }

  void Emit(Level level, const char* code, const std::string& message, Json fields) {
    if (level == Level::Ok && options_.quiet)
      return;
    if (options_.json) {
      Json f{{"level", LevelName(level)}, {"code", code}, {"message", message}};
      if (fields.is_object())
        f.update(fields);
      std::fputs(((emitted_++ > 0 ? "," : "") + Dump(f)).c_str(), stdout);
      return;
    }
    std::fputs((path_ + ": " + LevelName(level) + ": " + message + "\n").c_str(), stdout);
  }

  std::string path_;
  const CheckOptions& options_;
  uint64_t damage_ = 0, notes_ = 0;
  uint64_t emitted_ = 0;
  std::map<std::string, Shown> shown_;
  Run run_;
  bool holding_ = false;
  std::vector<Held> held_;
};

// ---------------------------------------------------------------------------
// The image header and the rows it implies.

struct Header {
  uint32_t width = 0, height = 0;
  uint8_t bitDepth = 0, colourType = 0, compression = 0, filter = 0, interlace = 0;
};

int Channels(uint8_t colourType) {
  switch (colourType) {
    case 0:
    case 3:
      return 1;
    case 4:
      return 2;
    case 2:
      return 3;
    case 6:
      return 4;
    default:
      return 0;
  }
}

// The first fault of an image header, or "" when it is sound.
std::string HeaderFault(const Header& h) {
  if (h.width == 0 || h.width > 0x7FFFFFFFu)
    return Format("width %u is not from 1 to 2^31-1", h.width);
  if (h.height == 0 || h.height > 0x7FFFFFFFu)
    return Format("height %u is not from 1 to 2^31-1", h.height);
  const uint8_t d = h.bitDepth;
  switch (h.colourType) {
    case 0:
      if (d != 1 && d != 2 && d != 4 && d != 8 && d != 16)
        return Format("bit depth %u is not allowed for grey (1, 2, 4, 8 or 16)", d);
      break;
    case 3:
      if (d != 1 && d != 2 && d != 4 && d != 8)
        return Format("bit depth %u is not allowed for a palette image (1, 2, 4 or 8)", d);
      break;
    case 2:
    case 4:
    case 6:
      if (d != 8 && d != 16)
        return Format("bit depth %u is not allowed for %s (8 or 16)", d,
                      ColourTypeName(h.colourType));
      break;
    default:
      return Format("colour type %u is not one of 0, 2, 3, 4 and 6", h.colourType);
  }
  if (h.compression != 0)
    return Format("compression method %u is not 0 (deflate)", h.compression);
  if (h.filter != 0)
    return Format("filter method %u is not 0", h.filter);
  if (h.interlace > 1)
    return Format("interlace method %u is not 0 or 1 (Adam7)", h.interlace);
  return "";
}

// The rows of the filtered image data: one pass, or the seven of Adam7 (empty
// passes have no rows and no filter bytes).
struct RowPlan {
  struct Pass {
    uint32_t rows = 0;
    uint64_t rowBytes = 0;  // without the filter byte
  };
  Pass passes[7];
  int count = 0;
  bool interlaced = false;
  uint64_t expectedBytes = 0;  // saturates at UINT64_MAX
  uint64_t expectedRows = 0;

  static RowPlan For(const Header& h) {
    static const uint8_t kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    RowPlan plan;
    plan.interlaced = h.interlace == 1;
    const uint64_t bitsPerPixel = uint64_t(Channels(h.colourType)) * h.bitDepth;
    for (int p = 0; p < (plan.interlaced ? 7 : 1); ++p) {
      uint64_t w = h.width, rows = h.height;
      if (plan.interlaced) {
        const uint8_t* a = kAdam7[p];
        w = h.width > a[0] ? (h.width - a[0] + a[2] - 1) / a[2] : 0;
        rows = h.height > a[1] ? (h.height - a[1] + a[3] - 1) / a[3] : 0;
      }
      Pass pass;
      pass.rows = w == 0 ? 0 : static_cast<uint32_t>(rows);
      pass.rowBytes = (w * bitsPerPixel + 7) / 8;
      plan.passes[plan.count++] = pass;
      uint64_t bytes = 0;
      if (__builtin_mul_overflow(uint64_t{pass.rows}, pass.rowBytes + 1, &bytes) ||
          __builtin_add_overflow(plan.expectedBytes, bytes, &plan.expectedBytes))
        plan.expectedBytes = UINT64_MAX;
      plan.expectedRows += pass.rows;
    }
    return plan;
  }
};

const char* const kFilterNames[5] = {"None", "Sub", "Up", "Average", "Paeth"};

// Follows the inflated bytes row by row and looks at every filter byte.
class RowWalker {
 public:
  void Start(const RowPlan& plan) {
    plan_ = plan;
    active_ = true;
    pass_ = -1;
    NextPass();
  }
  bool active() const { return active_; }

  void Feed(const uint8_t* p, size_t n, Report& report) {
    while (n > 0 && active_ && !done_) {
      if (needFilter_) {
        const uint8_t f = *p++;
        --n;
        if (f < 5) {
          ++filters_[f];
        } else {
          ++invalid_;
          Json fields{{"row", row_}, {"filter", f}};
          std::string where = Format("row %u", row_);
          if (plan_.interlaced) {
            fields["pass"] = pass_ + 1;
            where = Format("pass %d, row %u", pass_ + 1, row_);
          }
          report.Add(Level::Damage, "filter-type",
                     where + Format(": filter type %u is not one of 0 to 4", f), fields);
        }
        needFilter_ = false;
        left_ = plan_.passes[pass_].rowBytes;
      }
      const size_t k = left_ < n ? static_cast<size_t>(left_) : n;
      p += k;
      n -= k;
      left_ -= k;
      if (left_ == 0) {
        ++rowsSeen_;
        needFilter_ = true;
        if (++row_ == plan_.passes[pass_].rows)
          NextPass();
      }
    }
  }

  bool done() const { return done_; }
  uint64_t rowsSeen() const { return rowsSeen_; }
  uint64_t invalid() const { return invalid_; }
  // Where the data ran out, for people.
  std::string Position() const {
    if (done_)
      return "after the last row";
    return plan_.interlaced ? Format("in pass %d, row %u", pass_ + 1, row_)
                            : Format("in row %u", row_);
  }

  std::string FilterSummary() const {
    std::string s;
    for (int f = 0; f < 5; ++f) {
      if (filters_[f] == 0)
        continue;
      s += (s.empty() ? "" : ", ") + std::string(kFilterNames[f]) + ' ' +
           std::to_string(filters_[f]);
    }
    if (invalid_ > 0)
      s += (s.empty() ? "" : ", ") + std::string("invalid ") + std::to_string(invalid_);
    return s.empty() ? "none" : s;
  }

  Json FilterJson() const {
    Json j;
    for (int f = 0; f < 5; ++f)
      j[kFilterNames[f]] = filters_[f];
    j["invalid"] = invalid_;
    return j;
  }

 private:
  void NextPass() {
    row_ = 0;
    do {
      ++pass_;
    } while (pass_ < plan_.count && plan_.passes[pass_].rows == 0);
    if (pass_ >= plan_.count)
      done_ = true;
  }

  RowPlan plan_;
  bool active_ = false, done_ = false;
  int pass_ = 0;
  uint32_t row_ = 0;
  bool needFilter_ = true;
  uint64_t left_ = 0;
  uint64_t rowsSeen_ = 0;
  uint64_t filters_[5] = {};
  uint64_t invalid_ = 0;
};

// ---------------------------------------------------------------------------
// The image data: the zlib stream carried by the first run of IDAT chunks.
// The two-byte header and the Adler-32 trailer are read here; zlib inflates
// the deflate data between them, into a fixed buffer.

class ImageData {
 public:
  explicit ImageData(Report& report) : report_(report) {}
  ~ImageData() {
    if (zInit_)
      inflateEnd(&zs_);
  }
  ImageData(const ImageData&) = delete;
  ImageData& operator=(const ImageData&) = delete;

  void Expect(const RowPlan& plan) {
    plan_ = plan;
    haveplan_ = true;
    rows_.Start(plan);
  }
  void CountChunk() { ++chunks_; }
  bool seen() const { return chunks_ > 0; }

  // n bytes of IDAT data that start at offset in the file.
  void Feed(const uint8_t* p, size_t n, uint64_t offset) {
    while (n > 0) {
      size_t used = 0;
      switch (phase_) {
        case Phase::Header:
          head_[headGot_++] = *p;
          used = 1;
          if (headGot_ == 2)
            StartInflate(offset);
          break;
        case Phase::Deflate:
          used = Inflate(p, n, offset);
          break;
        case Phase::Trailer:
          trailer_[trailerGot_++] = *p;
          used = 1;
          if (trailerGot_ == 4) {
            phase_ = Phase::Ended;
            const uint32_t stored = Be32(trailer_);
            if (stored != adler_) {
              report_.Add(Level::Damage, "adler32",
                          Format("image data: the Adler-32 checksum is %08x, the inflated data "
                                 "gives %08x",
                                 stored, adler_),
                          Json{{"stored", stored}, {"computed", adler_}});
              faults_ = true;
            }
          }
          break;
        case Phase::Ended:
          extra_ += n;
          used = n;
          break;
        case Phase::Failed:
          used = n;
          break;
      }
      compressed_ += used;
      p += used;
      n -= used;
      offset += used;
    }
  }

  // Reports the stream's end and its size against the image, and adds the
  // figures to the summary.
  void Finish(Json& summary) {
    if (!seen())
      return;
    switch (phase_) {
      case Phase::Header:
        Fault("zlib-incomplete", Format("image data: only %llu bytes, too few for a zlib header",
                                        (unsigned long long)compressed_));
        break;
      case Phase::Deflate:
        Fault("zlib-incomplete",
              Format("image data: the zlib stream is cut short: the IDAT data ends after %llu "
                     "bytes, before the end of the deflate data (%s inflated so far)",
                     (unsigned long long)compressed_, Plural(inflated_, "byte", "bytes").c_str()));
        break;
      case Phase::Trailer:
        Fault("zlib-incomplete",
              Format("image data: the zlib stream is cut short in its Adler-32 checksum (%d of 4 "
                     "bytes)",
                     trailerGot_));
        break;
      case Phase::Ended:
        if (extra_ > 0)
          Fault("zlib-extra",
                Format("image data: %s after the end of the zlib stream",
                       Plural(extra_, "byte", "bytes").c_str()),
                Json{{"bytes", extra_}});
        break;
      case Phase::Failed:
        break;
    }
    const bool complete = phase_ == Phase::Ended;
    if (haveplan_) {
      const std::string needs = plan_.expectedBytes == UINT64_MAX
                                    ? std::string("more than 2^64")
                                    : std::to_string(plan_.expectedBytes);
      if (inflated_ > plan_.expectedBytes) {
        Fault("data-long",
              Format("image data: inflates to %llu bytes, %llu more than the image needs (%s)",
                     (unsigned long long)inflated_,
                     (unsigned long long)(inflated_ - plan_.expectedBytes), needs.c_str()),
              Json{{"inflated", inflated_}, {"expected", plan_.expectedBytes}});
      } else if (inflated_ < plan_.expectedBytes && (complete || phase_ == Phase::Trailer)) {
        Fault("data-short",
              Format("image data: inflates to %llu bytes, the image needs %s: the data ends %s",
                     (unsigned long long)inflated_, needs.c_str(), rows_.Position().c_str()),
              Json{{"inflated", inflated_}, {"expected", plan_.expectedBytes}});
      }
    }
    if (!faults_) {
      const unsigned window = 1u << windowBits_;
      const std::string windowText =
          window >= 1024 ? Format("%u KiB", window / 1024) : Format("%u bytes", window);
      std::string s = Format(
          "image data: %s in %s, a complete zlib stream (window %s, "
          "Adler-32 %08x), inflating to %s",
          Plural(compressed_, "byte", "bytes").c_str(),
          Plural(chunks_, "IDAT chunk", "IDAT chunks").c_str(), windowText.c_str(), adler_,
          Plural(inflated_, "byte", "bytes").c_str());
      s += haveplan_ ? ", as the image needs" : " (no sound header to compare with)";
      report_.Add(Level::Ok, "image-data", s);
    }
    if (rows_.active() && rows_.invalid() == 0 && rows_.rowsSeen() > 0) {
      report_.Add(
          Level::Ok, "rows",
          Format("rows: %llu of %llu, filter types %s", (unsigned long long)rows_.rowsSeen(),
                 (unsigned long long)plan_.expectedRows, rows_.FilterSummary().c_str()));
    }
    Json j{{"idatChunks", chunks_},
           {"compressedBytes", compressed_},
           {"inflatedBytes", inflated_},
           {"complete", complete},
           {"extraBytes", extra_}};
    if (haveplan_)
      j["expectedBytes"] = plan_.expectedBytes;
    if (complete)
      j["adler32"] = Be32(trailer_);
    summary["imageData"] = j;
    if (rows_.active()) {
      summary["rows"] = Json{{"seen", rows_.rowsSeen()},
                             {"expected", plan_.expectedRows},
                             {"filterTypes", rows_.FilterJson()}};
    }
  }

 private:
  enum class Phase { Header, Deflate, Trailer, Ended, Failed };

  void Fault(const char* code, const std::string& message, Json fields = Json()) {
    faults_ = true;
    report_.Add(Level::Damage, code, message, std::move(fields));
  }

  void StartInflate(uint64_t offset) {
    const unsigned cmf = head_[0], flg = head_[1];
    const unsigned method = cmf & 0x0F, info = cmf >> 4;
    const std::string bytes =
        Format("zlib header %02x %02x at %llu", cmf, flg, (unsigned long long)(offset - 1));
    bool usable = true;
    if (method != 8) {
      Fault("zlib-header", "image data: " + bytes + Format(": method %u is not deflate", method));
      usable = false;
    } else if (info > 7) {
      Fault("zlib-header",
            "image data: " + bytes + Format(": window field %u is above 7 (32 KiB)", info));
      usable = false;
    } else if (flg & 0x20) {
      Fault("zlib-header", "image data: " + bytes + ": asks for a preset dictionary");
      usable = false;
    } else if ((cmf * 256 + flg) % 31 != 0) {
      // The check bits alone are wrong: the rest can still be inflated.
      Fault("zlib-header", "image data: " + bytes + ": the check bits are wrong");
    }
    if (!usable) {
      phase_ = Phase::Failed;
      return;
    }
    windowBits_ = info + 8;
    // Raw deflate with the window the header declares, so that a distance
    // beyond it is found as a decoder would find it.
    if (inflateInit2(&zs_, -static_cast<int>(windowBits_)) != Z_OK) {
      Fault("zlib-data", "image data: zlib could not start inflating");
      phase_ = Phase::Failed;
      return;
    }
    zInit_ = true;
    phase_ = Phase::Deflate;
  }

  size_t Inflate(const uint8_t* p, size_t n, uint64_t offset) {
    zs_.next_in = const_cast<Bytef*>(p);
    zs_.avail_in = static_cast<uInt>(n);
    for (;;) {
      zs_.next_out = out_;
      zs_.avail_out = sizeof out_;
      const int r = inflate(&zs_, Z_NO_FLUSH);
      const size_t produced = sizeof out_ - zs_.avail_out;
      if (produced > 0) {
        adler_ = static_cast<uint32_t>(adler32(adler_, out_, static_cast<uInt>(produced)));
        inflated_ += produced;
        if (rows_.active())
          rows_.Feed(out_, produced, report_);
      }
      if (r == Z_STREAM_END) {
        phase_ = Phase::Trailer;
        break;
      }
      if (r != Z_OK && r != Z_BUF_ERROR) {
        const size_t at = n - zs_.avail_in;
        Fault("zlib-data",
              Format("image data: the deflate data is broken near offset %llu: %s",
                     (unsigned long long)(offset + at), zs_.msg ? zs_.msg : "inflate failed"));
        phase_ = Phase::Failed;
        return n;
      }
      if (zs_.avail_in == 0 && zs_.avail_out != 0)
        break;
      if (r == Z_BUF_ERROR)
        break;
    }
    return n - zs_.avail_in;
  }

  Report& report_;
  Phase phase_ = Phase::Header;
  uint8_t head_[2] = {};
  int headGot_ = 0;
  uint8_t trailer_[4] = {};
  int trailerGot_ = 0;
  z_stream zs_{};
  bool zInit_ = false;
  unsigned windowBits_ = 15;
  uint32_t adler_ = 1;
  uint64_t chunks_ = 0, compressed_ = 0, inflated_ = 0, extra_ = 0;
  bool faults_ = false;
  bool haveplan_ = false;
  RowPlan plan_;
  RowWalker rows_;
  uint8_t out_[64 * 1024];
};

// ---------------------------------------------------------------------------
// The chunk walk.

// The first bytes of a chunk's data, enough for every chunk examined here.
constexpr size_t kKept = 1024;

struct Chunk {
  uint32_t type = 0;
  std::string name;
  uint64_t offset = 0;  // of the length field
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  size_t kept = 0;  // bytes of data at hand: min(length, kKept)
};

struct Walk {
  explicit Walk(Report& r) : report(r), image(r) {}
  Report& report;
  uint64_t chunks = 0;
  std::map<uint32_t, uint64_t> seen;  // chunks so far by type
  bool haveHeader = false, headerSound = false;
  Header header;
  bool paletteSeen = false;
  uint32_t paletteEntries = 0;
  bool idatRunOpen = false, idatGapReported = false;
  bool actl = false;
  uint32_t frames = 0, plays = 0;
  uint64_t frameControls = 0;
  bool stillIsFrame = false;
  ImageData image;

  void Damage(const char* code, const Chunk& c, const std::string& what, Json fields = Json()) {
    if (!fields.is_object())
      fields = Json::object();
    fields["chunk"] = c.name;
    fields["offset"] = c.offset;
    report.Add(Level::Damage, code,
               Format("%s at %llu: ", c.name.c_str(), (unsigned long long)c.offset) + what, fields);
  }
  void Note(const char* code, const Chunk& c, const std::string& what) {
    report.Add(Level::Note, code,
               Format("%s at %llu: ", c.name.c_str(), (unsigned long long)c.offset) + what,
               Json{{"chunk", c.name}, {"offset", c.offset}});
  }
};

// The keyword of a text or profile chunk: the bytes before the first NUL.
std::string Keyword(const Chunk& c) {
  size_t n = 0;
  while (n < c.kept && n < 80 && c.data[n] != 0)
    ++n;
  return Latin1(c.data, n);
}

const char* const kNotForHost = "the module does not pass it to the host";

void ExamineIhdr(Walk& w, const Chunk& c) {
  const uint8_t* d = c.data;
  Header h;
  h.width = Be32(d);
  h.height = Be32(d + 4);
  h.bitDepth = d[8];
  h.colourType = d[9];
  h.compression = d[10];
  h.filter = d[11];
  h.interlace = d[12];
  if (w.haveHeader)
    return;
  w.haveHeader = true;
  w.header = h;
  const std::string fault = HeaderFault(h);
  if (!fault.empty()) {
    w.Damage("ihdr", c, fault);
    return;
  }
  w.headerSound = true;
  if (!w.image.seen())  // rows can be followed only from the stream's start
    w.image.Expect(RowPlan::For(h));
  w.report.Add(
      Level::Ok, "ihdr",
      Format("image: %u x %u, %s, %u-bit, %s", h.width, h.height, ColourTypeName(h.colourType),
             h.bitDepth, h.interlace ? "Adam7 interlaced" : "not interlaced"),
      Json{{"width", h.width},
           {"height", h.height},
           {"bitDepth", h.bitDepth},
           {"colourType", h.colourType},
           {"interlace", h.interlace}});
}

void ExaminePlte(Walk& w, const Chunk& c) {
  w.paletteSeen = true;
  w.paletteEntries = c.length / 3;
  if (c.length == 0 || c.length % 3 != 0 || c.length > 768) {
    w.Damage("palette", c, Format("%u bytes is not 1 to 256 entries of 3 bytes", c.length));
    return;
  }
  if (!w.headerSound)
    return;
  const Header& h = w.header;
  if (h.colourType == 0 || h.colourType == 4)
    w.Damage("palette", c, Format("a %s image has no palette", ColourTypeName(h.colourType)));
  else if (h.colourType == 3 && w.paletteEntries > (1u << h.bitDepth))
    w.Damage("palette", c,
             Format("%u entries, more than %u-bit indices reach", w.paletteEntries, h.bitDepth));
}

void ExamineTrns(Walk& w, const Chunk& c) {
  if (!w.headerSound)
    return;
  switch (w.header.colourType) {
    case 0:
    case 2: {
      const uint32_t size = w.header.colourType == 0 ? 2 : 6;
      if (c.length != size)
        w.Damage("chunk-size", c, Format("%u bytes, for this image it has %u", c.length, size));
      break;
    }
    case 3:
      if (w.paletteSeen && c.length > w.paletteEntries)
        w.Damage("chunk-size", c,
                 Format("%u entries, the palette has %u", c.length, w.paletteEntries));
      break;
    default:
      w.Damage("chunk-value", c,
               Format("a %s image has an alpha channel and no tRNS chunk",
                      ColourTypeName(w.header.colourType)));
  }
}

void ExamineHist(Walk& w, const Chunk& c) {
  if (w.paletteSeen && c.length != 2 * w.paletteEntries)
    w.Damage("chunk-size", c,
             Format("%u bytes, the palette's %u entries need %u", c.length, w.paletteEntries,
                    2 * w.paletteEntries));
}

void NoteText(Walk& w, const Chunk& c) {
  if (!w.image.seen())
    return;  // the module reads text before the image data
  const std::string key = Keyword(c);
  if (c.type == TypeCode("iTXt") && key == "XML:com.adobe.xmp")
    w.Note("text-after-image", c,
           "an XMP packet after the image data; " + std::string(kNotForHost));
  else
    w.Note("text-after-image", c,
           "text '" + key + "' after the image data; the module reads text only before it");
}

void NoteIccp(Walk& w, const Chunk& c) {
  size_t n = 0;
  while (n < c.kept && n < 80 && c.data[n] != 0)
    ++n;
  if (n == 0 || n >= 80 || n + 1 >= c.length) {
    w.Damage("chunk-value", c, "no profile name of 1 to 79 bytes followed by a NUL and a method");
    return;
  }
  if (c.data[n + 1] != 0)
    w.Damage("chunk-value", c, Format("compression method %u is not 0", c.data[n + 1]));
  w.Note("icc-profile", c,
         "ICC profile '" + Latin1(c.data, n) + "', " + Plural(c.length - n - 2, "byte", "bytes") +
             " compressed; " + kNotForHost);
}

void NoteSrgb(Walk& w, const Chunk& c) {
  static const char* const kIntents[] = {"perceptual", "relative colorimetric", "saturation",
                                         "absolute colorimetric"};
  if (c.data[0] > 3) {
    w.Damage("chunk-value", c, Format("rendering intent %u is not 0 to 3", c.data[0]));
    return;
  }
  w.Note("srgb", c,
         std::string("sRGB colour space, rendering intent ") + kIntents[c.data[0]] + "; " +
             kNotForHost);
}

void NoteChrm(Walk& w, const Chunk& c) {
  double v[8];
  for (int i = 0; i < 8; ++i)
    v[i] = Be32(c.data + 4 * i) / 100000.0;
  w.Note("chrm", c,
         Format("chromaticities white %.4f,%.4f red %.4f,%.4f green %.4f,%.4f blue %.4f,%.4f; ",
                v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]) +
             kNotForHost);
}

void NoteTime(Walk& w, const Chunk& c) {
  const uint8_t* d = c.data;
  const unsigned year = Be16(d), month = d[2], day = d[3], hour = d[4], minute = d[5],
                 second = d[6];
  const std::string when =
      Format("%04u-%02u-%02u %02u:%02u:%02u", year, month, day, hour, minute, second);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    w.Damage("chunk-value", c, "the time " + when + " is not a valid time");
    return;
  }
  w.Note("time", c, "last modified " + when + " UTC; " + kNotForHost);
}

void NoteBkgd(Walk& w, const Chunk& c) {
  if (!w.headerSound)
    return;
  const uint8_t t = w.header.colourType;
  const uint32_t size = t == 3 ? 1 : (t == 0 || t == 4) ? 2 : 6;
  if (c.length != size) {
    w.Damage("chunk-size", c, Format("%u bytes, for this image it has %u", c.length, size));
    return;
  }
  std::string colour;
  if (t == 3) {
    if (c.data[0] >= w.paletteEntries) {
      w.Damage("chunk-value", c,
               Format("palette entry %u is beyond the palette's %u", c.data[0], w.paletteEntries));
      return;
    }
    colour = Format("palette entry %u", c.data[0]);
  } else if (size == 2) {
    colour = Format("grey %u", Be16(c.data));
  } else {
    colour = Format("RGB %u, %u, %u", Be16(c.data), Be16(c.data + 2), Be16(c.data + 4));
  }
  w.Note("bkgd", c, "background colour " + colour + "; " + kNotForHost);
}

void NoteSbit(Walk& w, const Chunk& c) {
  if (!w.headerSound)
    return;
  const uint8_t t = w.header.colourType;
  const uint32_t size = t == 3 ? 3 : static_cast<uint32_t>(Channels(t));
  if (c.length != size) {
    w.Damage("chunk-size", c, Format("%u bytes, for this image it has %u", c.length, size));
    return;
  }
  const unsigned depth = t == 3 ? 8 : w.header.bitDepth;
  std::string bits;
  for (uint32_t i = 0; i < size; ++i) {
    if (c.data[i] == 0 || c.data[i] > depth) {
      w.Damage("chunk-value", c, Format("%u significant bits is not 1 to %u", c.data[i], depth));
      return;
    }
    bits += (i ? ", " : "") + std::to_string(c.data[i]);
  }
  w.Note("sbit", c, "significant bits " + bits + "; " + kNotForHost);
}

void NoteExif(Walk& w, const Chunk& c) {
  const char* order = nullptr;
  if (c.kept >= 4 && std::memcmp(c.data, "MM\0*", 4) == 0)
    order = "big-endian";
  else if (c.kept >= 4 && std::memcmp(c.data, "II*\0", 4) == 0)
    order = "little-endian";
  if (!order) {
    w.Damage("chunk-value", c, "the Exif data does not start with MM or II and 42");
    return;
  }
  w.Note("exif", c,
         "Exif data, " + Plural(c.length, "byte", "bytes") + ", " + order + "; " + kNotForHost);
}

void ExamineActl(Walk& w, const Chunk& c) {
  w.actl = true;
  w.frames = Be32(c.data);
  w.plays = Be32(c.data + 4);
}

void ExamineFctl(Walk& w, const Chunk&) {
  ++w.frameControls;
  if (!w.image.seen())
    w.stillIsFrame = true;
}

// What the walk knows of a chunk type. The module itself reads IHDR, PLTE,
// tRNS, gAMA, pHYs, the image data and the text before it; every other chunk
// gets a note, from its own examiner or the generic one.
enum : uint8_t {
  kOnce = 1,          // at most one in a file
  kBeforeIdat = 2,    // ignored by decoders after the image data
  kAfterPalette = 4,  // in a palette image, only after PLTE
  kForHost = 8,       // the module reads it, or its examiner notes it
};

struct Rule {
  char type[5];
  uint8_t flags;
  int32_t size;  // fixed data length, or -1
  void (*examine)(Walk&, const Chunk&);
};

constexpr Rule kRules[] = {
    {"IHDR", kOnce | kForHost, 13, ExamineIhdr},
    {"PLTE", kOnce | kBeforeIdat | kForHost, -1, ExaminePlte},
    {"IDAT", kForHost, -1, nullptr},
    {"IEND", kOnce | kForHost, 0, nullptr},
    {"tRNS", kOnce | kBeforeIdat | kAfterPalette | kForHost, -1, ExamineTrns},
    {"gAMA", kOnce | kBeforeIdat | kForHost, 4, nullptr},
    {"pHYs", kOnce | kBeforeIdat | kForHost, 9, nullptr},
    {"tEXt", kForHost, -1, NoteText},
    {"zTXt", kForHost, -1, NoteText},
    {"iTXt", kForHost, -1, NoteText},
    {"cHRM", kOnce | kBeforeIdat | kForHost, 32, NoteChrm},
    {"sRGB", kOnce | kBeforeIdat | kForHost, 1, NoteSrgb},
    {"iCCP", kOnce | kBeforeIdat | kForHost, -1, NoteIccp},
    {"sBIT", kOnce | kBeforeIdat | kForHost, -1, NoteSbit},
    {"bKGD", kOnce | kBeforeIdat | kAfterPalette | kForHost, -1, NoteBkgd},
    {"tIME", kOnce | kForHost, 7, NoteTime},
    {"eXIf", kOnce | kForHost, -1, NoteExif},
    {"acTL", kOnce | kBeforeIdat | kForHost, 8, ExamineActl},
    {"fcTL", kForHost, 26, ExamineFctl},
    {"fdAT", kForHost, -1, nullptr},
    {"hIST", kOnce | kBeforeIdat | kAfterPalette, -1, ExamineHist},
    {"sPLT", kBeforeIdat, -1, nullptr},
    {"cICP", kOnce | kBeforeIdat, 4, nullptr},
};

const Rule* FindRule(uint32_t type) {
  for (const Rule& r : kRules)
    if (TypeCode(r.type) == type)
      return &r;
  return nullptr;
}

// Order, size and content of one whole chunk whose CRC has been read.
void ExamineChunk(Walk& w, const Chunk& c) {
  const Rule* rule = FindRule(c.type);
  const uint64_t before = w.seen[c.type]++;
  if (w.chunks++ == 0 && c.type != TypeCode("IHDR"))
    w.Damage("order", c, "the first chunk is not IHDR");
  if (c.type == TypeCode("IDAT")) {
    if (!w.idatRunOpen && !w.idatGapReported && before > 0) {
      w.idatGapReported = true;
      w.Damage("order", c, "IDAT chunks are not consecutive; decoders stop at the first gap");
    }
    return;
  }
  const bool afterImage = w.image.seen();
  w.idatRunOpen = false;
  if (!rule) {
    if (!(c.type >> 29 & 1))
      w.Damage("unknown-critical", c, "an unknown critical chunk: the image cannot be trusted");
    else if (before == 0)
      w.Note("skipped-chunk", c, "an ancillary chunk not known here; the module skips it");
    return;
  }
  if ((rule->flags & kOnce) && before > 0) {
    w.Damage("duplicate", c, Format("a second %s chunk; one is allowed", rule->type));
    return;
  }
  if ((rule->flags & kBeforeIdat) && afterImage)
    w.Damage("order", c, "after the image data, where decoders ignore it");
  if ((rule->flags & kAfterPalette) && !w.paletteSeen && w.headerSound && w.header.colourType == 3)
    w.Damage("order", c, "before PLTE, where a palette image cannot use it");
  if (c.type == TypeCode("PLTE") && afterImage)
    return;  // already reported; a late palette is not examined
  if (rule->size >= 0 && c.length != static_cast<uint32_t>(rule->size)) {
    w.Damage("chunk-size", c,
             Format("%u bytes, where %s has %d", c.length, rule->type, rule->size));
    return;
  }
  if (rule->examine)
    rule->examine(w, c);
  if (!(rule->flags & kForHost) && before == 0)
    w.Note("skipped-chunk", c, "the module skips it");
}

// Missing chunks and the animation, once the walk is over.
void FinishWalk(Walk& w, bool endSeen, Json& summary) {
  auto missing = [&](const std::string& what) { w.report.Add(Level::Damage, "missing", what); };
  if (w.seen.count(TypeCode("IHDR")) == 0)
    missing("no IHDR chunk");
  if (w.headerSound && w.header.colourType == 3 && !w.paletteSeen)
    missing("no PLTE chunk in a palette image");
  if (!w.image.seen())
    missing("no IDAT chunk: the file holds no image data");
  if (!endSeen)
    missing("no IEND chunk: the file ends without it");
  w.image.Finish(summary);
  if (w.actl) {
    if (w.frameControls != w.frames)
      w.report.Add(Level::Damage, "animation",
                   Format("acTL announces %u frames, the file has %llu fcTL chunks", w.frames,
                          (unsigned long long)w.frameControls));
    w.report.Add(Level::Note, "animation",
                 Format("APNG animation of %u frames, played %s; the still image is %s; the host "
                        "gets only the still image",
                        w.frames, w.plays == 0 ? "forever" : Format("%u times", w.plays).c_str(),
                        w.stillIsFrame ? "its first frame" : "not part of it"),
                 Json{{"frames", w.frames}, {"plays", w.plays}, {"stillIsFrame", w.stillIsFrame}});
    summary["animation"] =
        Json{{"frames", w.frames}, {"frameControls", w.frameControls}, {"plays", w.plays}};
  } else if (w.frameControls > 0) {
    w.report.Add(Level::Note, "animation",
                 "fcTL chunks without an acTL chunk: not an animation, decoders show the still "
                 "image");
  }
  summary["chunks"] = w.chunks;
}

// ---------------------------------------------------------------------------
// Reading the file.

struct Input {
  FILE* file = nullptr;
  uint64_t pos = 0;
  int error = 0;

  size_t Read(uint8_t* p, size_t n) {
    const size_t got = std::fread(p, 1, n, file);
    pos += got;
    if (got < n && std::ferror(file))
      error = errno != 0 ? errno : EIO;
    return got;
  }
};

// Where a wrong signature most likely came from.
std::string SignatureFault(const uint8_t* s, size_t got) {
  std::string hex;
  for (size_t i = 0; i < got; ++i)
    hex += Format(i ? " %02x" : "%02x", s[i]);
  std::string why = "the signature is " + hex + ", not 89 50 4e 47 0d 0a 1a 0a";
  if (s[0] == 0x09 && std::memcmp(s + 1, "PNG\r\n\x1a\n", 7) == 0)
    why += ": the first byte lost its top bit (a 7-bit transfer)";
  else if (std::memcmp(s, "\x89PNG", 4) == 0) {
    bool lineEnds = true;
    for (int i = 4; i < 8; ++i)
      lineEnds = lineEnds && (s[i] == '\r' || s[i] == '\n' || s[i] == 0x1A);
    if (lineEnds)
      why += ": its line-end bytes were changed (a text-mode transfer)";
  }
  return why;
}

constexpr uint32_t kTopBit = 0x80000000u;

// The whole walk over one open file.
void CheckFile(Input& in, Report& report, Json& summary) {
  uint8_t head[8];
  size_t got = in.Read(head, 8);
  if (got < 8) {
    report.Add(Level::Damage, "signature",
               got == 0 ? std::string("the file is empty")
                        : Format("the file has only %zu bytes, too few for a PNG signature", got));
    return;
  }
  if (std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) != 0) {
    uint8_t sig[8];
    std::memcpy(sig, head, 8);
    got = in.Read(head, 8);
    if (got < 8 || std::memcmp(head + 4, "IHDR", 4) != 0) {
      report.Add(Level::Damage, "signature", "not a PNG file: " + SignatureFault(sig, 8));
      return;
    }
    report.Add(Level::Damage, "signature", SignatureFault(sig, 8));
  } else {
    report.Add(Level::Ok, "signature", "signature");
    got = in.Read(head, 8);
  }

  Walk w(report);
  bool endSeen = false;
  std::vector<uint8_t> buffer(64 * 1024);
  uint8_t* const buf = buffer.data();
  const size_t bufSize = buffer.size();
  uint8_t kept[kKept];
  for (;;) {
    if (got == 0)
      break;
    const uint64_t offset = in.pos - got;
    if (got < 8) {
      report.Add(Level::Damage, "truncated",
                 Format("the file ends %zu bytes into a chunk header at %llu", got,
                        (unsigned long long)offset));
      break;
    }
    Chunk c;
    c.length = Be32(head);
    c.type = Be32(head + 4);
    c.name = TypeName(c.type);
    c.offset = offset;
    if (!IsLetter(head[4]) || !IsLetter(head[5]) || !IsLetter(head[6]) || !IsLetter(head[7])) {
      report.Add(Level::Damage, "chunk-type",
                 Format("at %llu: '%s' is not a chunk type of four letters; the walk stops",
                        (unsigned long long)offset, c.name.c_str()),
                 Json{{"offset", offset}});
      break;
    }
    if (c.length & kTopBit) {
      w.Damage("chunk-length", c,
               Format("length %u has its top bit set; the walk stops", c.length));
      break;
    }
    const bool isIdat = c.type == TypeCode("IDAT");
    const bool feed = isIdat && (!w.image.seen() || w.idatRunOpen);
    if (feed) {
      w.image.CountChunk();
      w.idatRunOpen = true;
    }
    uLong crc = crc32(0, head + 4, 4);
    uint64_t left = c.length;
    report.Hold();
    while (left > 0) {
      const size_t want = left < bufSize ? static_cast<size_t>(left) : bufSize;
      const uint64_t at = in.pos;
      const size_t n = in.Read(buf, want);
      if (n == 0)
        break;
      crc = crc32(crc, buf, static_cast<uInt>(n));
      const uint64_t done = c.length - left;
      if (done < kKept)
        std::memcpy(kept + done, buf, std::min<uint64_t>(n, kKept - done));
      if (feed)
        w.image.Feed(buf, n, at);
      left -= n;
    }
    uint8_t stored[4];
    const bool whole = left == 0 && in.Read(stored, 4) == 4;
    report.EndHold();
    if (!whole) {
      report.EmitHeld();
      if (in.error == 0)
        w.Damage("truncated", c,
                 Format("%u bytes of data and a CRC announced; the file ends %llu bytes into them",
                        c.length, (unsigned long long)(c.length - left)));
      break;
    }
    c.data = kept;
    c.kept = std::min<size_t>(c.length, kKept);
    if (Be32(stored) == static_cast<uint32_t>(crc)) {
      report.GoodChunk(c.type, c.offset, c.length, Be32(stored));
    } else {
      w.Damage("crc", c,
               Format("%u bytes, CRC %08x, the data gives %08x", c.length, Be32(stored),
                      static_cast<uint32_t>(crc)),
               Json{{"length", c.length}, {"crc", Be32(stored)}, {"computed", uint32_t(crc)}});
    }
    report.EmitHeld();
    ExamineChunk(w, c);
    if (c.type == TypeCode("IEND")) {
      endSeen = true;
      uint64_t after = 0;
      size_t n;
      while ((n = in.Read(buf, bufSize)) > 0)
        after += n;
      if (after > 0)
        report.Add(Level::Damage, "after-iend",
                   Format("%s after the IEND chunk, which ends a PNG file",
                          Plural(after, "byte", "bytes").c_str()),
                   Json{{"offset", in.pos - after}, {"bytes", after}});
      break;
    }
    got = in.Read(head, 8);
  }
  if (in.error != 0)
    return;
  FinishWalk(w, endSeen, summary);
}

bool CheckPath(const std::string& path, const CheckOptions& options) {
  Report report(path, options);
  std::string error;
  FILE* f = OpenSequential(path, &error);
  if (f == nullptr) {
    report.Add(Level::Error, "unreadable", "cannot read the file: " + error);
    report.Finish("unreadable", Json());
    return false;
  }
  Input in{f};
  Json summary = Json::object();
  CheckFile(in, report, summary);
  CloseSequential(f);
  if (in.error != 0) {
    report.Add(
        Level::Error, "unreadable",
        Format("reading failed at %llu: %s", (unsigned long long)in.pos, std::strerror(in.error)));
    report.Finish("unreadable", std::move(summary));
    return false;
  }
  report.Finish(nullptr, std::move(summary));
  return !report.damaged();
}

}  // namespace

CLI::App* AddCheckCommand(CLI::App& app, CheckOptions& options) {
  CLI::App* cmd = app.add_subcommand(
      "check",
      "walk each file chunk by chunk and report what the module does not examine (signature, "
      "CRCs, chunk order, the zlib stream, filter types) and what it leaves out of the host's "
      "view; does not load the module");
  cmd->footer(
      "Findings are ok, note (sound content the host does not get) or damage (the file breaks a "
      "rule of the format).\nExit status: 0 every file clean, 1 a file damaged or unreadable, 2 "
      "bad arguments.");
  cmd->fallthrough();
  cmd->add_option("files", options.files, "PNG files (- for standard input)")
      ->required()
      ->type_name("FILE");
  cmd->add_flag("--json", options.json, "one JSON object per file, one per line");
  cmd->add_flag("-q,--quiet", options.quiet, "only notes, damage and the verdicts");
  cmd->add_flag("--each-chunk", options.eachChunk,
                "a line for every chunk (by default a run of chunks of one type shares a line)");
  return cmd;
}

int RunCheck(const CheckOptions& options) {
  bool allClean = true;
  for (const std::string& path : options.files) {
    if (!CheckPath(path, options))
      allClean = false;
    FlushStandardOutput();
  }
  return allClean ? 0 : 1;
}

}  // namespace pngtool
