// A document set up as the section call leaves it, but with its decompressed
// image data served from memory (no zlib, no chunks) through a FaultStream,
// so that row tests can place faults at exact rows. Rows are random, filtered
// with the filter types given, in turn.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "decode/row_decode.h"
#include "refhost/refhost.h"
#include "support/fault_stream.h"
#include "support/linked_proc.h"
#include "support/png_builder.h"

namespace testpng {

// Forward filter of one line (type, bytes) against the previous raw line of
// its pass (empty for the first).
inline Bytes FilterLine(uint8_t type, const Bytes& raw, const Bytes& prev, uint32_t stride) {
  Bytes out(raw.size() + 1);
  out[0] = type;
  for (size_t x = 0; x < raw.size(); ++x) {
    const int a = x >= stride ? raw[x - stride] : 0;
    const int b = prev.empty() ? 0 : prev[x];
    const int c = (prev.empty() || x < stride) ? 0 : prev[x - stride];
    const int pred = FilterPredictor(type, a, b, c);
    out[x + 1] = static_cast<uint8_t>(raw[x] - pred);
  }
  return out;
}

// Random image rows (padding bits zero) and their decompressed data, every
// line (pass row, or image row when not interlaced) filtered with the types
// of `filters` in turn.
struct FilteredImage {
  std::vector<Bytes> rows;  // the packed image rows
  Bytes raw;                // filter bytes and lines, in file order
  uint32_t rowBytes = 0;
  uint32_t passRowBytes[7] = {};
  uint32_t passOffset[7] = {};
  std::vector<uint32_t> passRowOffsets[7];  // offset of every line
};

inline FilteredImage MakeFilteredImage(uint32_t width,
                                       uint32_t height,
                                       uint8_t depth,
                                       uint8_t colorType,
                                       const std::vector<uint8_t>& filters,
                                       uint32_t seed,
                                       bool interlaced) {
  FilteredImage img;
  const uint32_t bits = BitsPerPixel(depth, colorType);
  const uint32_t stride = bits / 8 ? bits / 8 : 1;
  img.rowBytes = (width * bits + 7) / 8;
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < height; ++y) {
    Bytes row(img.rowBytes);
    for (auto& v : row)
      v = static_cast<uint8_t>(rng());
    if (!row.empty() && bits < 8 && width * bits % 8)
      row.back() &= static_cast<uint8_t>(0xFF << (8 - width * bits % 8));
    img.rows.push_back(row);
  }
  const Bytes plain = interlaced ? Adam7Raw(img.rows, width, depth, colorType) : RawRows(img.rows);
  size_t in = 0;
  size_t turn = 0;
  for (uint32_t pass = 0; pass < (interlaced ? 7u : 1u); ++pass) {
    const uint32_t cols = interlaced ? PassColumns(pass, width) : width;
    const uint32_t n = interlaced ? PassRows(pass, height) : height;
    img.passOffset[pass] = static_cast<uint32_t>(img.raw.size());
    if (cols == 0 || n == 0)
      continue;
    img.passRowBytes[pass] = (cols * bits + 7) / 8;
    Bytes prev;
    for (uint32_t r = 0; r < n; ++r) {
      Bytes line(plain.begin() + long(in) + 1,
                 plain.begin() + long(in) + 1 + img.passRowBytes[pass]);
      in += img.passRowBytes[pass] + 1;
      img.passRowOffsets[pass].push_back(static_cast<uint32_t>(img.raw.size()));
      const Bytes filtered = FilterLine(filters[turn++ % filters.size()], line, prev, stride);
      img.raw.insert(img.raw.end(), filtered.begin(), filtered.end());
      prev = line;
    }
  }
  return img;
}

// An image whose decompressed data is served from memory, with the record
// set up as the section call leaves it: the module's own row geometry sizes
// the rows, passes and buffers, and the image built here must agree with it.
// Rows go one at a time: a test of the rows read ahead gives the buffer for
// them itself.
struct Doc : RecordedProc {
  std::unique_ptr<FaultStream> data;
  std::vector<Bytes> rows;                  // the packed image rows
  std::vector<uint32_t> passRowOffsets[7];  // offset of every pass row

  Doc(uint32_t width,
      uint32_t height,
      uint8_t depth,
      uint8_t colorType,
      std::vector<uint8_t> filters = {0},
      uint32_t seed = 1,
      bool interlaced = true) {
    p->image.width = width;
    p->image.height = height;
    p->image.bitDepth = depth;
    p->image.colorType = colorType;
    p->image.interlaceMethod = interlaced ? 1 : 0;
    p->chunk.idatHeaderPos = 33;
    EXPECT_EQ(SetUpRowGeometry(p), 0u);
    if (p->rowBuffers.aheadRowHandle != 0) {
      SYSNativeFree(p->rowBuffers.aheadRowHandle);
      p->rowBuffers.aheadRowHandle = 0;
    }

    FilteredImage img =
        MakeFilteredImage(width, height, depth, colorType, filters, seed, interlaced);
    rows = img.rows;
    EXPECT_EQ(p->rows.rowBytes, img.rowBytes);
    for (uint32_t pass = 0; pass < 7; ++pass) {
      EXPECT_EQ(p->rows.passRowBytes[pass], img.passRowBytes[pass]) << "pass " << pass;
      EXPECT_EQ(p->rows.passOffset[pass], img.passOffset[pass]) << "pass " << pass;
      passRowOffsets[pass] = img.passRowOffsets[pass];
    }
    data = std::make_unique<FaultStream>(img.raw);
    p->imageStream = data->stream();

    recorder.header.imageWidth = width;
    recorder.header.outBitsPerPixel = DeliveredBits();
    recorder.haveHeader = true;
  }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  uint32_t DeliveredBits() const {
    const uint32_t d =
        p->image.bitDepth == 16 ? 8 : (p->image.bitDepth == 2 ? 4 : p->image.bitDepth);
    return (p->image.colorType & 3) == 2 ? 3 * d : d;
  }

  // The assembled row in rowHandle, rowBytes long.
  Bytes AssembledRow() const {
    const uint8_t* b = static_cast<const uint8_t*>(SYSNativeLock(p->rows.rowHandle));
    Bytes out(b + 1, b + 1 + p->rows.rowBytes);
    SYSNativeUnlock(p->rows.rowHandle);
    return out;
  }

  ~Doc() {
    // Buffers are released here too, so that the test does not depend on
    // which part of the module frees them; VwStreamClose then finds zeros.
    auto release = [](MemHandle& a, MemHandle& b) {
      if (a == b)
        b = 0;
      if (a)
        SYSNativeFree(a);
      if (b)
        SYSNativeFree(b);
      a = b = 0;
    };
    release(p->rows.rowHandle, p->rowBuffers.prevRowHandle);
    for (uint32_t pass = 0; pass < 7; ++pass)
      release(p->rowBuffers.passRowHandle[pass], p->rowBuffers.passPrevHandle[pass]);
    p->imageStream = nullptr;
    Close(nullptr);
  }
};

}  // namespace testpng
