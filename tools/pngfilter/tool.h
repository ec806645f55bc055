// The pngfilter tool: a host on the reference host library that people run on
// their files. This header joins its parts: reading one document and
// summarising what the host received as the calls arrive (document.cpp), the
// reports of the commands (info.cpp, trace.cpp, render.cpp, batch.cpp), safe
// text and module lookup.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "refhost/refhost.h"

namespace pngtool {

// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a file is missing, not a PNG, or failed to decode
inline constexpr int kExitUsage = 2;   // bad arguments, or the module cannot be loaded

enum class XmpForm { Object, Properties, None };

inline constexpr uint64_t kDefaultMaxMemory = uint64_t{1} << 30;

// A size as given to --max-memory: a number of bytes with an optional K, M or
// G (binary multiples, an optional "iB" or "B" after it). False when it is
// not one.
bool ParseSize(const std::string& text, uint64_t* bytes);
// A byte count for people: "1.5 GiB (1610612736 bytes)".
std::string SizeText(uint64_t bytes);

// How the host drives a document: the options every reading command shares.
struct ReadOptions {
  uint32_t rowsPerRead = 0;  // 0: one read delivers every row
  bool resume = false;       // each portion restarts from the saved state
  bool headerOnly = false;   // the host option that stops after the header
  XmpForm xmp = XmpForm::Object;
  bool isal = true;     // inflate with ISA-L where the build has it, else zlib
  bool strict = false;  // a warning fails the file
  // The most memory the module may hold for a document, 0 for no limit.
  uint64_t maxMemory = kDefaultMaxMemory;
};

refhost::DocumentOptions ToDocumentOptions(const ReadOptions& options);

// A piece of a text property's value in one character set: where it lies in
// the value (already UTF-8; the bytes as received for a UTF-8 run, which need
// not be valid). The pieces point into the value, so that a large value is
// held once.
struct TextPart {
  uint32_t charset = 0;
  size_t begin = 0, size = 0;
};

// One text property as the host assembles it: the units before the end of
// the name tag are the name, the rest the value. A value with UTF-8 runs
// comes from an international text chunk, whose language tag (the Latin-1
// runs before the first UTF-8 run), translated keyword and text the module
// passes one after the other; see SplitInternational.
struct TextProperty {
  uint32_t tag = 0;
  std::string name;
  std::string value;
  std::vector<TextPart> parts;  // the value by character set, in order
  std::vector<TextPart> runs;   // the value's SOPutChars runs, in order
  bool international = false;   // the value has UTF-8 runs
  // When international: the language tag, translated keyword and text are
  // the value's first languageSize bytes, the keywordSize after them, and
  // the rest.
  size_t languageSize = 0, keywordSize = 0;

  std::string Text(const TextPart& p) const { return value.substr(p.begin, p.size); }
  std::string Language() const { return value.substr(0, languageSize); }
  std::string TranslatedKeyword() const { return value.substr(languageSize, keywordSize); }
  std::string InternationalText() const { return value.substr(languageSize + keywordSize); }
};

// Splits an international value into its three fields from its runs: the
// Latin-1 runs before the first UTF-8 run are the language tag; of the UTF-8
// runs, the first is the translated keyword when more follow and it is
// shorter than a full run of 256 units (a field ends its run), else
// everything is text.
void SplitInternational(TextProperty& p);

// The XMP packet handed over as an embedded object.
struct XmpObject {
  uint32_t objectId = 0;
  uint32_t position = 0;  // in the file
  uint32_t length = 0;
};

// PNG colour type and bit depth as the host can tell them from the header and
// the bits-per-pixel property; 0xFF when they cannot be told.
struct StoredFormat {
  uint8_t colorType = 0xFF;
  uint8_t bitDepth = 0;
};

// A text chunk after the image data: its type and keyword (as UTF-8).
struct LateText {
  std::string chunk;
  std::string keyword;
};

// What the host received from one document, and whether it counts as read.
struct Summary {
  std::string path;
  uint64_t fileBytes = 0;
  bool isPng = false;
  std::string hostError;  // the file could not be read, or is not a PNG file
  // An exception stopped at the host's edge ("the XMP reader: out of memory").
  std::string hostFault;

  uint32_t openStatus = 0;
  uint32_t sectionStatus = 0;
  uint32_t readCalls = 0;
  bool ended = false;

  bool haveHeader = false;
  PngBitmapHeader header{};
  bool haveWidth = false, haveHeight = false, haveBitsPerPixel = false;
  uint32_t width = 0, height = 0, bitsPerPixel = 0;  // image properties 235 to 237
  StoredFormat stored;

  bool havePalette = false;
  std::vector<std::array<uint8_t, 3>> palette;
  bool havePaletteAlpha = false;
  std::vector<uint8_t> paletteAlpha;  // opacity per entry (255 opaque), as PNG stores it

  std::vector<TextProperty> texts;
  std::vector<XmpObject> xmpObjects;
  bool xmpPropertiesCalled = false;  // the module handed the packet to the XMP reader
  std::vector<TextProperty> xmpProperties;

  // Text and XMP that the file holds after the image data, where the module
  // never looks: the tool's own walk of the chunks there finds them. The
  // first kMaxLateText text chunks are kept; lateTextCount counts them all.
  std::vector<LateText> lateText;
  uint64_t lateTextCount = 0;
  bool lateXmp = false;

  uint64_t rows = 0;
  std::vector<uint32_t> errors;  // SOReportError codes
  double seconds = 0;

  bool outOfMemory = false;  // the host could not keep what it received
  // The memory service refused a block because of the limit: the first such
  // request, and what the module held then.
  bool overMemoryLimit = false;
  uint64_t memoryLimit = 0;
  uint64_t refusedBytes = 0;
  uint64_t refusedHeldBytes = 0;

  // The image data inflated whole but does not match its Adler-32: the rows
  // are all there, some may be wrong.
  bool checksumMismatch = false;
  // What is amiss although the file was read; with --strict the first one is
  // also the failure.
  std::vector<std::string> warnings;

  bool failed = false;
  std::string failure;  // why it failed, for people
};

inline constexpr size_t kMaxLateText = 32;

inline constexpr char kChecksumWarning[] =
    "the image data's checksum does not match: rows may be wrong";

inline constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Builds a Summary from the calls as they arrive.
class Summariser : public refhost::CallSink {
 public:
  explicit Summariser(Summary& s) : s_(s) {}
  void OnCall(const refhost::Call& call) override;

 private:
  Summary& s_;
  bool haveText_ = false;
  TextProperty text_;
  bool inName_ = false, inImageProperty_ = false, inXmp_ = false, inProperty_ = false;
  uint32_t fieldId_ = 0;
};

// Identifies the file by its signature, runs it through the module and
// summarises; every call also goes to extra (when given) as it happens,
// after the summary has taken it.
Summary ReadDocument(const refhost::Module& module,
                     const std::string& path,
                     const ReadOptions& options,
                     refhost::CallSink* extra = nullptr);
// The same into a summary that extra may look at while the calls arrive.
void ReadDocumentInto(Summary& s,
                      const refhost::Module& module,
                      const std::string& path,
                      const ReadOptions& options,
                      refhost::CallSink* extra = nullptr);

// The summary's warnings on standard error, one line each.
void Warn(const Summary& s);

// The reason for a failed call as people say it ("permission denied").
std::string SystemReason(int error);
// What a module status or error code means.
std::string CodeMeaning(uint32_t code);
// A --rows-per-read that cannot finish an image of `height` rows within the
// module's read calls: the message, else empty.
std::string RowsPerReadProblem(uint32_t rowsPerRead, uint32_t height);
inline constexpr uint32_t kModuleReadCalls = 2048;

// Text for a terminal: control characters, NULs, bytes that are not UTF-8,
// C1 controls, invisible format and bidirectional controls (U+200B to
// U+200F, U+202A to U+202E, U+2066 to U+2069, U+FEFF) and backslashes
// escaped (\x00, \x1b, \u009b, \u202e, \\).
std::string SafeText(const std::string& bytes);
// Whether bytes are valid UTF-8.
bool IsUtf8(std::string_view bytes);

std::string ColorModelName(uint32_t colorModel);
using refhost::ColourTypeName;
// Bytes as lower-case hex digits, two a byte.
std::string Hex(const uint8_t* bytes, size_t count);
std::string TransparencyName(uint32_t flags);
std::string CharsetName(uint32_t charset);

// info
void PrintInfoText(const Summary& s, std::string& out);
std::string InfoJson(const Summary& s);  // one line
// The same line written piece by piece, so that a large text value is never
// copied whole: the output holds a piece of at most about 64 KiB at a time.
void WriteInfoJson(const Summary& s, const std::function<void(std::string_view)>& out);

// trace: one JSON line per output routine call.
std::string TraceLine(const refhost::Call& c);
// Every field of an image header record by name, as trace and info give it.
nlohmann::ordered_json HeaderFields(const PngBitmapHeader& h);

// render: the picture written with libpng as its rows arrive.
struct RenderOptions {
  std::string output;  // "-": standard output
  bool force = false;  // replace an existing file
  int level = 0;       // zlib level of the picture; 0 stores the rows
};
int Render(const refhost::Module& module,
           const std::string& path,
           const RenderOptions& render,
           const ReadOptions& read);

// batch
struct BatchOptions {
  ReadOptions read;
  unsigned jobs = 0;  // 0: the number of cores
  bool progress = true;
  bool json = false;      // one info JSON object per file as it finishes
  std::string filesFrom;  // a file listing paths, one a line ("-": standard input)
};
int RunBatch(const refhost::Module& module,
             const std::vector<std::string>& paths,
             const BatchOptions& options);

// The module: --module, else PNGFILTER_MODULE, else the one beside the tool.
std::string DefaultModulePath();

}  // namespace pngtool
