// The benchmark's view of one corpus file and the decoders that run on it.
// Every decoder gets a path and decodes the file from disk (the page cache
// after the warm-up round), except the inflate-only baselines, which inflate
// the joined IDAT data held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

struct CorpusFile {
  std::string path;
  std::string name;  // file name
  uint64_t fileBytes = 0;
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colorType = 0;
  bool interlaced = false;
  uint64_t rawBytes = 0;           // height x packed row bytes: the throughput unit
  uint64_t decompressedBytes = 0;  // the zlib stream's output: rows and passes with filter bytes
  size_t rowBytes = 0;             // packed bytes of one image row, without the filter byte
  std::vector<uint8_t> idat;       // the joined IDAT data, when asked for
};

// Reads IHDR and, with keepIdat, joins the IDAT data (nothing else of the
// file is read into memory); false with a message when the file is not a PNG
// this harness understands.
bool LoadCorpusFile(const std::string& path, bool keepIdat, CorpusFile* out, std::string* error);

// Where decoded pixels go. Image: one buffer for the whole image, as a viewer
// keeps it. Row: one row-sized buffer reused for every row, for decoders that
// deliver rows (the peak-memory runs use it to show what the decoder itself
// holds); decoders that only produce whole images ignore it.
enum class Sink { Image, Row };

// A buffer that is not zero-filled: decoders write every byte they report.
struct Buffer {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  void Allocate(size_t n) {
    data.reset(new uint8_t[n]);
    size = n;
  }
};

struct DecodeOutcome {
  bool ok = false;
  std::string error;
  uint64_t rows = 0;  // rows delivered (or inflate calls of a row's size)
};

struct Decoder {
  std::string name;
  std::string description;   // one line for the method section
  bool inflateOnly = false;  // a baseline that inflates without decoding
  DecodeOutcome (*run)(const CorpusFile& file, Sink sink) = nullptr;
};

// The rival decoders compiled into this build, libpng's row decoder first.
std::vector<Decoder> RivalDecoders();

}  // namespace bench
