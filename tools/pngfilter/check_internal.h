// The parts of pngfilter check, shared between its files: the report of one
// file (check_report.cpp), the zlib streams and rows (check_data.cpp), the
// chunk rules and their examiners (check_rules.cpp) and the walk over a file
// (check_walk.cpp). None of it uses the module: the checker is a second
// opinion with its own reader.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/png_format.h"
#include "tools/pngfilter/check.h"

namespace pngtool::check {

using Json = nlohmann::ordered_json;

template <typename... Args>
std::string Format(const char* fmt, Args... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

std::string Plural(uint64_t n, const char* one, const char* many);

using pngformat::Be16;
using pngformat::Be32;
using pngformat::Channels;
using pngformat::ChunkType;
using pngformat::ColourTypeName;
using pngformat::kGrey;
using pngformat::kGreyAlpha;
using pngformat::kPalette;
using pngformat::kRgb;
using pngformat::kRgba;

// Latin-1 text from the file as UTF-8, with control bytes and backslashes
// escaped, so that it is safe on a terminal and in JSON.
std::string Latin1(const uint8_t* p, size_t n);
std::string TypeName(uint32_t type);

// ---------------------------------------------------------------------------
// Findings of one file, printed as they come.

// Error: the file breaks a rule that a PNG file shall keep. Warning: it
// breaks a recommendation, or is legal but unusual. Note: sound content worth
// knowing. Ok: what was looked at and found sound.
enum class Level { Ok, Note, Warning, Error };

const char* LevelName(Level l);

// Findings of one kind past this many are counted, not shown.
constexpr uint32_t kShownPerCode = 10;

class Report {
 public:
  Report(const std::string& path, const CheckOptions& options);

  void Add(Level level, const char* code, const std::string& message, Json fields = Json());
  // A value read from a chunk, shown only in the verbose form, under the
  // chunk's line.
  void Detail(const char* code, const std::string& message, Json fields = Json());
  bool verbose() const { return options_.verbose; }
  // Whether a sound outcome is shown: as a detail (verbose only), else as an
  // ok line (unless quiet). Its text need not be made when it is not.
  bool ShowsOk(bool asDetail) const { return asDetail ? options_.verbose : !options_.quiet; }
  // Whether the file's summary is shown (in JSON, or in the verbose form).
  bool ShowsSummary() const { return options_.json || options_.verbose; }

  // While a chunk's data is read, what is found in it waits, so that the
  // chunk's own line comes first: Hold, then EndHold, the chunk's line, and
  // EmitHeld.
  void Hold() { holding_ = true; }
  void EndHold() { holding_ = false; }
  void EmitHeld();

  // A chunk whose CRC is right. Consecutive chunks of one type share a line
  // unless every chunk is asked for.
  void GoodChunk(uint32_t type, uint64_t offset, uint32_t length, uint32_t crc);

  // The verdict; verdictOverride replaces it for a file that cannot be read.
  void Finish(const char* verdictOverride, Json summary);

  uint64_t errors() const { return errors_; }
  uint64_t warnings() const { return warnings_; }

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
    bool detail;
  };
  struct Shown {
    Level level = Level::Ok;
    uint64_t count = 0;
  };

  void FlushRun();
  void Emit(Level level, const char* code, const std::string& message, Json fields, bool detail);
  void Line(const std::string& text);

  std::string path_;
  const CheckOptions& options_;
  uint64_t errors_ = 0, warnings_ = 0, notes_ = 0;
  uint64_t emitted_ = 0;
  bool pathShown_ = false;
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

// The first fault of an image header, or "" when it is sound.
std::string HeaderFault(const Header& h);

// The rows of filtered image data: one pass, or the seven of Adam7 (empty
// passes have no rows and no filter bytes).
struct RowPlan {
  struct Pass {
    uint32_t width = 0;  // pixels in a row
    uint32_t rows = 0;
    uint64_t rowBytes = 0;  // without the filter byte
  };
  Pass passes[pngformat::kAdam7Passes];
  int count = 0;
  bool interlaced = false;
  uint8_t bitDepth = 8, colourType = 0;
  uint64_t expectedBytes = 0;  // saturates at UINT64_MAX
  uint64_t expectedRows = 0;

  static RowPlan For(uint32_t width, uint32_t height, const Header& h);
};

// Follows inflated bytes row by row: every filter byte, and in a palette
// image whose palette is shorter than its indices reach, every index (the
// rows are unfiltered for that, two rows at a time).
class RowWalker {
 public:
  void Start(const RowPlan& plan, const char* label);
  void SetPalette(uint32_t entries);
  bool active() const { return active_; }
  void Feed(const uint8_t* p, size_t n, Report& report);

  bool done() const { return done_; }
  uint64_t rowsSeen() const { return rowsSeen_; }
  uint64_t invalid() const { return invalid_; }
  std::string Position() const;
  std::string FilterSummary() const;
  Json FilterJson() const;

 private:
  void NextPass();
  void EndRow(Report& report);
  std::string Where() const;

  RowPlan plan_;
  const char* label_ = "";
  bool active_ = false, done_ = false;
  int pass_ = 0;
  uint32_t row_ = 0;
  bool needFilter_ = true;
  uint8_t filter_ = 0;
  uint64_t left_ = 0;
  uint64_t rowsSeen_ = 0;
  uint64_t filters_[5] = {};
  uint64_t invalid_ = 0;
  uint32_t paletteEntries_ = 0;
  bool indices_ = false;    // indices are checked
  bool badByte_[256] = {};  // a byte of indices holds one beyond the palette
  std::vector<uint8_t> cur_, prev_;
};

// Follows deflate data symbol by symbol, without producing its output, for a
// distance beyond the window the zlib header declares. zlib cannot say so: it
// accepts any distance that reaches back into the output it is writing in one
// call. Run only when the declared window is under 32 KiB.
class WindowScan {
 public:
  void Start(uint32_t window);
  bool active() const { return state_ != State::Off && state_ != State::Done; }
  // Deflate bytes as zlib consumed them.
  void Feed(const uint8_t* p, size_t n);
  bool found() const { return found_; }
  uint64_t foundAt() const { return foundAt_; }  // output position of the copy
  uint32_t foundDistance() const { return foundDistance_; }

  struct Huffman {
    uint16_t count[16];
    uint16_t symbol[288];
  };

 private:
  enum class State { Off, Header, Stored, Codes, Done };
  struct Mark {
    size_t at;
    uint64_t bits;
    int count;
  };
  bool Bits(int need, uint32_t* v);
  bool Decode(const Huffman& h, int* symbol);
  bool Dynamic();
  bool Step();
  Mark Save() const { return Mark{at_, bitbuf_, bitcnt_}; }
  void Restore(const Mark& m) { at_ = m.at, bitbuf_ = m.bits, bitcnt_ = m.count; }

  State state_ = State::Off;
  uint32_t window_ = 0;
  std::vector<uint8_t> buf_;
  size_t at_ = 0;
  uint64_t bitbuf_ = 0;
  int bitcnt_ = 0;
  bool last_ = false;
  uint32_t storedLeft_ = 0;
  uint64_t pos_ = 0;
  Huffman lencode_{}, distcode_{};
  bool found_ = false;
  uint64_t foundAt_ = 0;
  uint32_t foundDistance_ = 0;
};

// A zlib stream of image data (the IDAT chunks, or one APNG frame's fdAT
// chunks): its header, deflate data inflated through a fixed buffer, its
// Adler-32 trailer, and the rows it carries.
class ImageData {
 public:
  ImageData(Report& report, std::string label);
  ~ImageData();
  ImageData(const ImageData&) = delete;
  ImageData& operator=(const ImageData&) = delete;

  void Expect(const RowPlan& plan);
  void SetPalette(uint32_t entries) { rows_.SetPalette(entries); }
  void CountChunk() { ++chunks_; }
  bool seen() const { return chunks_ > 0; }
  // n bytes of data that start at offset in the file.
  void Feed(const uint8_t* p, size_t n, uint64_t offset);
  // Reports the stream's end and its size against the rows; adds the
  // figures to summary when it is given. okAsDetail: the sound outcome is
  // shown only in the verbose form.
  void Finish(Json* summary, bool okAsDetail);

 private:
  enum class Phase { Header, Deflate, Trailer, Ended, Failed };
  void Fault(const char* code, const std::string& message, Json fields = Json());
  void StartInflate(uint64_t offset);
  size_t Inflate(const uint8_t* p, size_t n, uint64_t offset);

  Report& report_;
  std::string label_;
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
  WindowScan window_;
  std::unique_ptr<uint8_t[]> out_;  // kOutBytes, not cleared
  static constexpr size_t kOutBytes = 64 * 1024;
};

// ---------------------------------------------------------------------------
// The chunk walk.

// The first bytes of a chunk's data, enough for every fixed-layout chunk.
constexpr size_t kKept = 4096;

struct Chunk {
  uint32_t type = 0;
  std::string name;
  uint64_t offset = 0;  // of the length field
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  size_t kept = 0;  // bytes of data at hand: min(length, kKept)
};

// Compressed data inside a metadata chunk is inflated up to this many bytes;
// past it the checker stops, with a warning.
constexpr uint64_t kMetadataInflateLimit = uint64_t{64} << 20;

// A streaming UTF-8 validator.
struct Utf8Check {
  int need = 0;  // continuation bytes still wanted
  uint32_t cp = 0, min = 0;
  bool bad = false;
  uint64_t at = 0, badAt = 0;
  void Feed(const uint8_t* p, size_t n);
  bool Valid() const { return !bad && need == 0; }
};

// The fields and the text or compressed data of tEXt, zTXt, iTXt and iCCP,
// read as the chunk streams past, so that neither the text nor an inflated
// profile is ever held whole.
class TextStream {
 public:
  TextStream() = default;
  ~TextStream();
  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;

  void Start(uint32_t type);
  void Feed(const uint8_t* p, size_t n);
  bool active() const { return type_ != 0; }

  // What was read, for the examiner.
  struct Field {
    std::string bytes;  // the first kFieldKept bytes
    uint64_t length = 0;
    bool ended = false;  // its NUL was found
  };
  static constexpr size_t kFieldKept = 256;
  uint32_t type_ = 0;
  Field keyword, language, translated;
  Utf8Check translatedUtf8;
  int flag = -1, method = -1;  // -1: the file ends first
  bool inBody = false;
  uint64_t bodyBytes = 0;  // as stored
  // The text (after inflating, when compressed).
  uint64_t textBytes = 0;
  uint64_t nulAt = UINT64_MAX, controlAt = UINT64_MAX;
  Utf8Check textUtf8;
  // The compressed form.
  bool compressed = false, zStarted = false, zEnded = false, zFailed = false, overLimit = false;
  std::string zError;
  uint64_t afterEnd = 0;

 private:
  enum class Phase { Keyword, Flag, Method, Language, Translated, Body };
  void BodyBytes(const uint8_t* p, size_t n);
  void Text(const uint8_t* p, size_t n);
  void Inflate(const uint8_t* p, size_t n);
  void Stop();

  Phase phase_ = Phase::Keyword;
  z_stream zs_{};
  bool zInit_ = false;
  std::vector<uint8_t> out_;
};

struct Walk {
  explicit Walk(Report& r) : report(r), image(r, "image data") {}
  Report& report;
  uint64_t chunks = 0;
  std::map<uint32_t, uint64_t> seen;  // chunks so far by type
  bool haveHeader = false, headerSound = false;
  Header header;
  bool paletteSeen = false;
  uint32_t paletteEntries = 0;
  bool idatRunOpen = false, idatGapReported = false;
  ImageData image;
  TextStream text;
  std::set<std::string> paletteNames;  // of sPLT chunks
  // APNG.
  bool actl = false;
  uint32_t frames = 0, plays = 0;
  uint64_t frameControls = 0;
  bool stillIsFrame = false;
  uint32_t nextSequence = 0;
  uint64_t frameNumber = 0;          // 1-based, of the last fcTL
  std::unique_ptr<ImageData> frame;  // the fdAT data of the current frame

  void Add(Level level,
           const char* code,
           const Chunk& c,
           const std::string& what,
           Json fields = Json());
  void Error(const char* code, const Chunk& c, const std::string& what, Json fields = Json()) {
    Add(Level::Error, code, c, what, std::move(fields));
  }
  void Warn(const char* code, const Chunk& c, const std::string& what) {
    Add(Level::Warning, code, c, what);
  }
  void Note(const char* code, const Chunk& c, const std::string& what) {
    Add(Level::Note, code, c, what);
  }
  void Detail(const char* code, const std::string& what, Json fields = Json()) {
    report.Detail(code, what, std::move(fields));
  }
};

// Whether a chunk of this type streams through a TextStream.
bool IsTextual(uint32_t type);
// Order, size and content of one whole chunk whose CRC has been read.
void ExamineChunk(Walk& w, const Chunk& c);
// Missing chunks, the last frame and the animation, once the walk is over.
void FinishWalk(Walk& w, bool endSeen, Json& summary);

// Reads and checks one file; false when it is damaged or cannot be read.
struct FileOutcome {
  bool unreadable = false;
  uint64_t errors = 0, warnings = 0;
};
FileOutcome CheckPath(const std::string& path, const CheckOptions& options);

}  // namespace pngtool::check
