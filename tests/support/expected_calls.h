// What the host should receive for an image, from libpng's decoding of it
// (support/libpng_ref.h): the bitmap header record and the palette calls,
// and the same calls picked out of a recorded document for comparison.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "refhost/refhost.h"
#include "support/libpng_ref.h"

namespace testpng {

// The 52-byte bitmap header the module should report for the image. A
// resolution in pixels per metre becomes dots per inch, truncated or one
// more: the one of the two that `got` (the header reported) holds, else the
// truncated value.
PngBitmapHeader ExpectedHeader(const ExpectedImage& e, const PngBitmapHeader& got);

// The 13 fields of a header in order, for comparisons that print.
std::vector<uint32_t> HeaderFields(const PngBitmapHeader& h);

// Palette and palette-transparency calls of the chunk walk (between
// SOSetSectionKind and SOImageHeader) as refhost::Describe writes them:
// "SOPaletteEntry 1 2 3".
std::vector<std::string> PaletteCalls(const std::vector<refhost::Event>& events);

// The lines PaletteCalls should give for the image.
std::vector<std::string> ExpectedPaletteCalls(const ExpectedImage& e);

}  // namespace testpng
