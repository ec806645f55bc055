// The pngfilter tool: a host on the reference host library that people run on
// their files. This header joins its parts: reading one document and
// summarising what the host received (document.cpp), the reports of the
// commands (info.cpp, trace.cpp, render.cpp, batch.cpp) and module lookup.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "refhost/refhost.h"

namespace pngtool {

// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a file is missing, not a PNG, or failed to decode
inline constexpr int kExitUsage = 2;   // bad arguments, or the module cannot be loaded

enum class XmpForm { Object, Properties, None };

// How the host drives a document: the options every reading command shares.
struct ReadOptions {
  uint32_t rowsPerRead = 0;  // 0: one read delivers every row
  bool resume = false;       // each portion restarts from the saved state
  bool headerOnly = false;   // the host option that stops after the header
  XmpForm xmp = XmpForm::Object;
};

refhost::DocumentOptions ToDocumentOptions(const ReadOptions& options);

// A piece of text in one character set, already as UTF-8.
struct TextPart {
  uint32_t charset = 0;
  std::string text;
};

// One text property as the host assembles it: the units before the end of
// the name tag are the name, the rest the value.
struct TextProperty {
  uint32_t tag = 0;
  std::string name;
  std::string value;
  std::vector<TextPart> parts;  // the value by character set, in order
};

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

// What the host received from one document, and whether it counts as read.
struct Summary {
  std::string path;
  uint64_t fileBytes = 0;
  bool isPng = false;
  std::string hostError;  // the file could not be read, or is not a PNG file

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

  uint64_t rows = 0;
  std::vector<uint32_t> errors;  // SOReportError codes
  double seconds = 0;

  bool failed = false;
  std::string failure;  // why it failed, for people
};

struct Document {
  Summary summary;
  refhost::DocumentResult result;
};

inline constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Reads and identifies the file, runs it through the module and summarises.
Document ReadDocument(const refhost::Module& module,
                      const std::string& path,
                      const ReadOptions& options);
// The summary of a document the module has run (exposed for rendering).
Summary Summarise(const refhost::DocumentResult& result, const ReadOptions& options);

std::string ColorModelName(uint32_t colorModel);
std::string TransparencyName(uint32_t flags);
std::string CharsetName(uint32_t charset);

// info
void PrintInfoText(const Summary& s, std::string& out);
std::string InfoJson(const Summary& s);  // one line

// trace: one JSON line per output routine call.
std::string TraceLine(const refhost::Event& e);
// Every field of an image header record by name, as trace and info give it.
nlohmann::ordered_json HeaderFields(const PngBitmapHeader& h);

// render: the picture as RGBA, 8 bits per sample, rows top to bottom.
bool RenderRgba(const Summary& s,
                const refhost::DocumentResult& result,
                std::vector<uint8_t>* rgba,
                std::string* error);
bool WritePng(const std::string& path,
              uint32_t width,
              uint32_t height,
              const std::vector<uint8_t>& rgba,
              std::string* error);

// batch
struct BatchOptions {
  ReadOptions read;
  unsigned jobs = 0;  // 0: the number of cores
  bool progress = true;
};
int RunBatch(const refhost::Module& module,
             const std::vector<std::string>& paths,
             const BatchOptions& options);

// The module: --module, else PNGFILTER_MODULE, else the one beside the tool.
std::string DefaultModulePath();

}  // namespace pngtool
