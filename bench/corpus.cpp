// Reading a corpus file's geometry and joined IDAT data straight from its
// chunks, with no decoder involved.
#include "bench/corpus.h"

#include <filesystem>
#include <fstream>

namespace bench {
namespace {

// Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Samples per pixel; a palette image stores one index. An unknown type gives 0, which makes bpp 0
// and gets the file rejected.
int Channels(int colorType) {
  switch (colorType) {
    case 0:
    case 3:
      return 1;
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
  }
  return 0;
}

// Rounds up to whole bytes: 10 pixels of 1 bit are (10 + 7) / 8 = 2 bytes.
uint64_t PackedBytes(uint64_t pixels, int bitsPerPixel) {
  return (pixels * bitsPerPixel + 7) / 8;
}

}  // namespace

bool LoadCorpusFile(const std::string& path, bool keepIdat, CorpusFile* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  // The 8-byte signature plus the whole IHDR chunk: 4 length, 4 type, 13 data and 4 CRC bytes. The
  // type is thus at 12 and the width at 16.
  uint8_t head[33];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head) || Be32(&head[12]) != 0x49484452u) {
    *error = "no IHDR";
    return false;
  }
  // Filled locally and moved out at the end, so a failed load leaves *out unchanged.
  CorpusFile f;
  f.path = path;
  f.name = std::filesystem::path(path).filename().string();
  f.fileBytes = std::filesystem::file_size(path);
  f.width = Be32(&head[16]);
  f.height = Be32(&head[20]);
  f.bitDepth = head[24];
  f.colorType = head[25];
  f.interlaced = head[28] != 0;
  int bpp = Channels(f.colorType) * f.bitDepth;
  if (bpp == 0 || f.width == 0 || f.height == 0) {
    *error = "unsupported header";
    return false;
  }
  f.rowBytes = PackedBytes(f.width, bpp);
  f.rawBytes = uint64_t{f.height} * f.rowBytes;
  if (!f.interlaced) {
    f.decompressedBytes = uint64_t{f.height} * (f.rowBytes + 1);
  } else {
    static const uint32_t kX0[7] = {0, 4, 0, 2, 0, 1, 0}, kDx[7] = {8, 8, 4, 4, 2, 2, 1};
    static const uint32_t kY0[7] = {0, 0, 4, 0, 2, 0, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};
    for (int p = 0; p < 7; ++p) {
      // Columns in this pass, rounded up. Width 10 in the second pass is (10 - 4 + 7) / 8 = 1. The
      // comparison stops the unsigned subtraction from wrapping on narrow images, and an empty
      // pass adds no filter bytes.
      uint64_t w = f.width > kX0[p] ? (f.width - kX0[p] + kDx[p] - 1) / kDx[p] : 0;
      uint64_t h = f.height > kY0[p] ? (f.height - kY0[p] + kDy[p] - 1) / kDy[p] : 0;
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
    if (type == 0x49454E44u)  // IEND
      break;
    if (type == 0x49444154u) {  // IDAT
      idatBytes += length;
      if (keepIdat) {
        size_t at = f.idat.size();
        f.idat.resize(at + length);
        if (!in.read(reinterpret_cast<char*>(f.idat.data() + at), length)) {
          *error = "IDAT cut short";
          return false;
        }
        // The data has been consumed, so the seek below skips only the CRC.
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
