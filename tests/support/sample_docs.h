// Small, metadata-rich documents built in code for the sweeps (truncation,
// corruption, allocation failure) and as fuzzing seeds: plain and interlaced
// images of several formats, every filter type, split image data, text chunks
// of the three kinds and an XMP packet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/png_builder.h"

namespace testpng {

struct SampleDoc {
  std::string name;
  Bytes file;
  uint32_t openFlags = 0;  // OpenInfo flags to read it with (XMP handling)
};

// Filtered image data of random bytes for an image, with the filter types
// 0 to 4 in turn (any bytes are valid filtered data): the Adam7 pass layout
// for interlaced images.
Bytes RandomImageData(const Ihdr& h, uint32_t seed);

// A small XMP packet with two properties.
std::string SampleXmpPacket();

std::vector<SampleDoc> SampleDocs();

}  // namespace testpng
