// PNG files built in code for tests: chunk framing with CRCs, zlib image
// data, Adam7 pass layout and small patches for fault fixtures.
#include "support/png_builder.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace testpng {

// Most significant byte first, the order PNG uses: 0x01020304 goes out as 01 02 03 04. Chunk
// lengths, CRCs and multi-byte chunk fields all pass through here.
void AppendBe32(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// `crc` is the running value, so a CRC can be built in pieces: start from 0, then hand the result
// for the chunk type in with the chunk data.
uint32_t Crc32(const uint8_t* data, size_t n, uint32_t crc) {
  // zlib's crc32 answers a null buffer with the initial value, which would
  // drop the CRC of the chunk type for an empty chunk such as IEND.
  if (n == 0)
    return crc;
  return static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(n)));
}

Bytes Zlib(const Bytes& data, int level) {
  // compressBound gives the worst-case size, so the buffer cannot be too small. compress2 then
  // overwrites `bound` with the length really used, and the resize cuts the unused tail.
  uLongf bound = compressBound(static_cast<uLong>(data.size()));
  Bytes out(bound);
  if (compress2(out.data(), &bound, data.data(), static_cast<uLong>(data.size()), level) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(bound);
  return out;
}

PngBuilder::PngBuilder() : out_{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A} {}

PngBuilder& PngBuilder::Signature(const Bytes& eight) {
  // Overwrites in place at the start of the file, so it may be called at any point in the chain.
  // Fewer than eight bytes leave the rest of the signature as it was; extra bytes are ignored.
  for (size_t i = 0; i < 8 && i < eight.size(); ++i)
    out_[i] = eight[i];
  return *this;
}

PngBuilder& PngBuilder::IHDR(const Ihdr& h) {
  Bytes d;
  AppendBe32(d, h.width);
  AppendBe32(d, h.height);
  d.insert(d.end(), {h.bitDepth, h.colorType, h.compression, h.filter, h.interlace});
  return Chunk("IHDR", d);
}

// The CRC is stored as given, without a check, which lets a test plant a wrong one. `type` must
// hold at least four characters, since four are copied regardless.
PngBuilder& PngBuilder::ChunkWithCrc(const std::string& type, const Bytes& data, uint32_t crc) {
  AppendBe32(out_, static_cast<uint32_t>(data.size()));
  out_.insert(out_.end(), type.begin(), type.begin() + 4);
  out_.insert(out_.end(), data.begin(), data.end());
  AppendBe32(out_, crc);
  return *this;
}

// The CRC covers the type and the data but not the length field.
PngBuilder& PngBuilder::Chunk(const std::string& type, const Bytes& data) {
  uint32_t crc = Crc32(reinterpret_cast<const uint8_t*>(type.data()), 4);
  crc = Crc32(data.data(), data.size(), crc);
  return ChunkWithCrc(type, data, crc);
}

// `lengthField` is written without comparing it to the data. The CRC is taken over the bytes
// really present, and without it the next chunk follows the data directly.
PngBuilder& PngBuilder::RawChunk(uint32_t lengthField,
                                 const std::string& type,
                                 const Bytes& data,
                                 bool withCrc) {
  AppendBe32(out_, lengthField);
  out_.insert(out_.end(), type.begin(), type.begin() + 4);
  out_.insert(out_.end(), data.begin(), data.end());
  if (withCrc) {
    uint32_t crc = Crc32(reinterpret_cast<const uint8_t*>(type.data()), 4);
    AppendBe32(out_, Crc32(data.data(), data.size(), crc));
  }
  return *this;
}

PngBuilder& PngBuilder::gAMA(uint32_t value) {
  Bytes d;
  AppendBe32(d, value);
  return Chunk("gAMA", d);
}

PngBuilder& PngBuilder::pHYs(uint32_t x, uint32_t y, uint8_t unit) {
  Bytes d;
  AppendBe32(d, x);
  AppendBe32(d, y);
  d.push_back(unit);
  return Chunk("pHYs", d);
}

PngBuilder& PngBuilder::tEXt(const std::string& keyword, const std::string& text) {
  Bytes d(keyword.begin(), keyword.end());
  d.push_back(0);
  d.insert(d.end(), text.begin(), text.end());
  return Chunk("tEXt", d);
}

// `method` only changes the byte in the header; the text is zlib-compressed whatever its value.
PngBuilder& PngBuilder::zTXt(const std::string& keyword, const std::string& text, uint8_t method) {
  Bytes d(keyword.begin(), keyword.end());
  d.push_back(0);
  d.push_back(method);
  Bytes z = Zlib(Bytes(text.begin(), text.end()));
  d.insert(d.end(), z.begin(), z.end());
  return Chunk("zTXt", d);
}

PngBuilder& PngBuilder::iTXt(const std::string& keyword,
                             const std::string& language,
                             const std::string& translated,
                             const std::string& text,
                             bool compressed) {
  Bytes d(keyword.begin(), keyword.end());
  d.push_back(0);
  d.push_back(compressed ? 1 : 0);
  d.push_back(0);
  d.insert(d.end(), language.begin(), language.end());
  d.push_back(0);
  d.insert(d.end(), translated.begin(), translated.end());
  d.push_back(0);
  if (compressed) {
    Bytes z = Zlib(Bytes(text.begin(), text.end()));
    d.insert(d.end(), z.begin(), z.end());
  } else {
    d.insert(d.end(), text.begin(), text.end());
  }
  return Chunk("iTXt", d);
}

PngBuilder& PngBuilder::IDATCompressed(const Bytes& zlibData, size_t splitAt) {
  // Empty data still yields one zero-length IDAT, which the loop would not write. A `splitAt` of 0
  // must not reach the loop, as `at` would never advance. Ten bytes split at 4 give chunks of 4, 4
  // and 2.
  if (splitAt == 0 || zlibData.empty())
    return Chunk("IDAT", zlibData);
  for (size_t at = 0; at < zlibData.size(); at += splitAt) {
    size_t n = std::min(splitAt, zlibData.size() - at);
    Chunk("IDAT", Bytes(zlibData.begin() + static_cast<long>(at),
                        zlibData.begin() + static_cast<long>(at + n)));
  }
  return *this;
}

PngBuilder& PngBuilder::IDAT(const Bytes& raw, size_t splitAt, int level) {
  return IDATCompressed(Zlib(raw, level), splitAt);
}

PngBuilder& PngBuilder::IEND() {
  return Chunk("IEND", {});
}

PngBuilder& PngBuilder::Append(const Bytes& b) {
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

// The filter byte is only a label here: the row bytes are copied unfiltered, so with a nonzero
// type the caller supplies bytes already filtered that way.
Bytes RawRows(const std::vector<Bytes>& rows, uint8_t filter) {
  Bytes out;
  for (const Bytes& r : rows) {
    out.push_back(filter);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

uint32_t RowBytes(uint32_t width, uint8_t bitDepth, uint8_t colorType) {
  // Widened to 64 bits before multiplying, so a huge width does not wrap. Part bytes round up: 5
  // pixels of 2 bits are 10 bits, hence 2 bytes.
  uint64_t bits = static_cast<uint64_t>(width) * BitsPerPixel(bitDepth, colorType);
  return static_cast<uint32_t>((bits + 7) / 8);
}

Bytes Adam7Raw(const std::vector<Bytes>& rows,
               uint32_t width,
               uint8_t bitDepth,
               uint8_t colorType) {
  const uint32_t bits = BitsPerPixel(bitDepth, colorType);
  const uint32_t height = static_cast<uint32_t>(rows.size());
  Bytes out;
  for (uint32_t p = 0; p < 7; ++p) {
    const uint32_t pw = PassColumns(p, width);
    // An empty pass contributes nothing, not even filter bytes. At width 1 the pass at index 1
    // starts at column 4 and has no columns; without this test its rows would each leave a stray
    // filter byte.
    if (pw == 0 || PassRows(p, height) == 0)
      continue;
    for (uint32_t y = kRowStart[p]; y < height; y += kRowStep[p]) {
      // Must start zeroed, because pixels below 8 bits are ORed in; the padding bits also stay 0.
      Bytes line((static_cast<uint64_t>(pw) * bits + 7) / 8, 0);
      for (uint32_t j = 0; j < pw; ++j) {
        uint32_t x = kColStart[p] + j * kColStep[p];
        if (bits >= 8) {
          uint32_t b = bits / 8;
          for (uint32_t k = 0; k < b; ++k)
            line[j * b + k] = rows[y][x * b + k];
        } else {
          // The leftmost pixel sits in the high bits. With 2-bit pixels, x = 5 is in byte 1 at
          // shift 8 - 2 * 2 = 4; in the pass at index 5 it is j = 2, written to byte 0 at shift 8
          // - 2 * 3 = 2.
          uint32_t perByte = 8 / bits;
          uint32_t shiftIn = 8 - bits * (x % perByte + 1);
          uint32_t v = (uint32_t{rows[y][x / perByte]} >> shiftIn) & ((1u << bits) - 1);
          uint32_t shiftOut = 8 - bits * (j % perByte + 1);
          line[j / perByte] = static_cast<uint8_t>(line[j / perByte] | (v << shiftOut));
        }
      }
      out.push_back(0);
      out.insert(out.end(), line.begin(), line.end());
    }
  }
  return out;
}

Bytes SimplePng(const Ihdr& h, const std::vector<Bytes>& rows) {
  // The interlaced layout takes its height from the number of rows, not from the header, so the
  // two should match for a consistent file.
  Bytes raw = h.interlace ? Adam7Raw(rows, h.width, h.bitDepth, h.colorType) : RawRows(rows);
  return PngBuilder().IHDR(h).IDAT(raw).IEND().bytes();
}

Bytes Truncate(const Bytes& b, size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size())));
}

// XORs one byte in a copy, so the same call again restores it; an offset past the end changes
// nothing. Stored CRCs are not recomputed.
Bytes Flip(const Bytes& b, size_t offset, uint8_t mask) {
  Bytes out = b;
  if (offset < out.size())
    out[offset] ^= mask;
  return out;
}

}  // namespace testpng
