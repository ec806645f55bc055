// Reading a corpus file's geometry and joined IDAT data straight from its
// chunks, with no decoder involved.
#include "bench/corpus.h"

#include <filesystem>
#include <fstream>

#include "tools/png_format.h"

namespace bench {

using pngformat::Be32;
using pngformat::ChunkType;
using pngformat::PackedBytes;

// Fills a local CorpusFile and moves it into *out at the very end, so a failed call leaves *out as
// it was.
bool LoadCorpusFile(const std::string& path, bool keepIdat, CorpusFile* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  // The 8-byte signature, IHDR's length and type (4 bytes each), its 13 data bytes and 4-byte CRC
  // make 33 bytes. The type is thus at offset 12, the width at 16 and the interlace method at 28.
  uint8_t head[33];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head) ||
      Be32(&head[12]) != ChunkType("IHDR")) {
    *error = "no IHDR";
    return false;
  }
  CorpusFile f;
  f.path = path;
  f.name = std::filesystem::path(path).filename().string();
  f.fileBytes = std::filesystem::file_size(path);
  f.width = Be32(&head[16]);
  f.height = Be32(&head[20]);
  f.bitDepth = head[24];
  f.colorType = head[25];
  f.interlaced = head[28] != 0;
  const uint64_t bpp = uint64_t{pngformat::Channels(uint32_t(f.colorType))} * uint32_t(f.bitDepth);
  if (bpp == 0 || f.width == 0 || f.height == 0) {
    *error = "unsupported header";
    return false;
  }
  f.rowBytes = PackedBytes(f.width, bpp);
  f.rawBytes = uint64_t{f.height} * f.rowBytes;
  if (!f.interlaced) {
    f.decompressedBytes = uint64_t{f.height} * (f.rowBytes + 1);
  } else {
    for (int p = 0; p < pngformat::kAdam7Passes; ++p) {
      // A pass without columns or rows has no filter bytes either: in a 1 x 1 image only the first
      // pass adds anything.
      const uint64_t w = pngformat::PassColumns(p, f.width), h = pngformat::PassRows(p, f.height);
      if (w && h)
        f.decompressedBytes += h * (PackedBytes(w, bpp) + 1);
    }
  }
  // Walk the chunks from the one after IHDR; only IDAT data is read.
  in.seekg(33);
  uint64_t idatBytes = 0;
  for (uint8_t header[8]; in.read(reinterpret_cast<char*>(header), 8);) {
    uint32_t length = Be32(header);
    uint32_t type = Be32(header + 4);
    if (type == ChunkType("IEND"))
      break;
    if (type == ChunkType("IDAT")) {
      // Counted even when the data is not kept, so that the check after the loop works in both
      // modes.
      idatBytes += length;
      if (keepIdat) {
        size_t at = f.idat.size();
        f.idat.resize(at + length);
        if (!in.read(reinterpret_cast<char*>(f.idat.data() + at), length)) {
          *error = "IDAT cut short";
          return false;
        }
        // The data has been consumed, so the seek below has just the 4-byte CRC left to skip.
        length = 0;
      }
    }
    in.seekg(std::streamoff{length} + 4, std::ios::cur);
  }
  if (idatBytes == 0) {
    *error = "no IDAT";
    return false;
  }
  *out = std::move(f);
  return true;
}

}  // namespace bench
