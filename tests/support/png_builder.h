// Builds PNG files in code for tests: chunks with correct CRCs, image data
// compressed with real zlib (or stored), and small patches for fault
// fixtures (a wrong CRC, a length with its top bit set, a file cut short).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testpng {

using Bytes = std::vector<uint8_t>;

struct Ihdr {
  uint32_t width = 1;
  uint32_t height = 1;
  uint8_t bitDepth = 8;
  uint8_t colorType = 0;
  uint8_t compression = 0;
  uint8_t filter = 0;
  uint8_t interlace = 0;
};

// Adam7 passes by index 0..6, written down here apart from the module's own
// table so that the tests check the module against a second source: first
// column and row in each 8 x 8 block, and the steps between them.
inline constexpr uint32_t kColStart[7] = {0, 4, 0, 2, 0, 1, 0};
inline constexpr uint32_t kColStep[7] = {8, 8, 4, 4, 2, 2, 1};
inline constexpr uint32_t kRowStart[7] = {0, 0, 4, 0, 2, 0, 1};
inline constexpr uint32_t kRowStep[7] = {8, 8, 8, 4, 4, 2, 2};

// Pixels in one row of the pass, and rows in the pass (0: the pass is empty).
inline uint32_t PassColumns(uint32_t pass, uint32_t width) {
  return width > kColStart[pass] ? (width - kColStart[pass] + kColStep[pass] - 1) / kColStep[pass]
                                 : 0;
}
inline uint32_t PassRows(uint32_t pass, uint32_t height) {
  return height > kRowStart[pass] ? (height - kRowStart[pass] + kRowStep[pass] - 1) / kRowStep[pass]
                                  : 0;
}

// Bits of one pixel in the file: depth times samples.
inline uint32_t BitsPerPixel(uint8_t bitDepth, uint8_t colorType) {
  uint32_t samples = (colorType & 3) == 2 ? 3 : 1;
  if (colorType & 4)
    samples++;
  return bitDepth * samples;
}

void AppendBe32(Bytes& out, uint32_t v);
uint32_t Crc32(const uint8_t* data, size_t n, uint32_t crc = 0);

// zlib datastream of data (level 0 = stored blocks).
Bytes Zlib(const Bytes& data, int level = 6);

class PngBuilder {
 public:
  PngBuilder();                               // starts with the 8-byte signature
  PngBuilder& Signature(const Bytes& eight);  // replace the signature bytes
  PngBuilder& IHDR(const Ihdr& h);
  // Any chunk; type is four letters. The CRC is computed unless crc is given.
  PngBuilder& Chunk(const std::string& type, const Bytes& data);
  PngBuilder& ChunkWithCrc(const std::string& type, const Bytes& data, uint32_t crc);
  // A chunk header with an explicit length field (data as given, may differ).
  PngBuilder& RawChunk(uint32_t lengthField,
                       const std::string& type,
                       const Bytes& data,
                       bool withCrc = true);
  PngBuilder& PLTE(const Bytes& rgb) { return Chunk("PLTE", rgb); }
  PngBuilder& tRNS(const Bytes& data) { return Chunk("tRNS", data); }
  PngBuilder& gAMA(uint32_t value);
  PngBuilder& pHYs(uint32_t x, uint32_t y, uint8_t unit);
  PngBuilder& tEXt(const std::string& keyword, const std::string& text);
  PngBuilder& zTXt(const std::string& keyword, const std::string& text, uint8_t method = 0);
  PngBuilder& iTXt(const std::string& keyword,
                   const std::string& language,
                   const std::string& translated,
                   const std::string& text,
                   bool compressed = false);
  // Image data: the zlib stream of raw (filter bytes included), cut into IDAT
  // chunks of at most splitAt bytes (0 = one chunk).
  PngBuilder& IDAT(const Bytes& raw, size_t splitAt = 0, int level = 6);
  // Already-compressed data as IDAT chunks.
  PngBuilder& IDATCompressed(const Bytes& zlibData, size_t splitAt = 0);
  PngBuilder& IEND();
  PngBuilder& Append(const Bytes& b);

  Bytes bytes() const { return out_; }
  size_t size() const { return out_.size(); }

 private:
  Bytes out_;
};

// Raw (decompressed) image data for an image: every row gets filter byte
// `filter` (0 = None) and its bytes from pixelRows. For interlaced images the
// caller builds the pass layout itself (see Adam7Raw).
Bytes RawRows(const std::vector<Bytes>& rows, uint8_t filter = 0);

// Bytes per row without the filter byte.
uint32_t RowBytes(uint32_t width, uint8_t bitDepth, uint8_t colorType);

// Splits full-resolution packed rows into the seven Adam7 passes, each row
// with filter byte 0, in file order.
Bytes Adam7Raw(const std::vector<Bytes>& rows, uint32_t width, uint8_t bitDepth, uint8_t colorType);

// The value a scan-line filter adds (or takes away) at one byte, from the
// byte to the left (a), above (b) and above-left (c): 0 None, 1 Sub, 2 Up,
// 3 Average, 4 Paeth (ties to a, then b); other types add nothing.
inline int FilterPredictor(int type, int a, int b, int c) {
  switch (type) {
    case 1:
      return a;
    case 2:
      return b;
    case 3:
      return (a + b) / 2;
    case 4: {
      const int e = a + b - c;
      const int pa = e > a ? e - a : a - e;
      const int pb = e > b ? e - b : b - e;
      const int pc = e > c ? e - c : c - e;
      return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    }
    default:
      return 0;
  }
}

// A small complete PNG: the given rows (packed, without filter bytes).
Bytes SimplePng(const Ihdr& h, const std::vector<Bytes>& rows);

// Patches.
Bytes Truncate(const Bytes& b, size_t n);
Bytes Flip(const Bytes& b, size_t offset, uint8_t mask = 0xFF);

}  // namespace testpng
