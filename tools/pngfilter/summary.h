// What the host received from one document, as the tool's commands report
// it: properties, text, XMP, palette, rows, errors and the verdict.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "refhost/refhost.h"

namespace pngtool {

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

}  // namespace pngtool
