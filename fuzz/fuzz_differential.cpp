// Differential fuzz target: the module's reading of a PNG file against
// libpng's decoding of the same file under the module's row conversions.
//
// An input whose bytes 12 to 15 are "IHDR" is a file as it stands (its last
// byte also picks the portion size of the resumed read). Any other input
// drives a small generator that builds a file from it: colour type, depth,
// size, interlacing, per-row filter types, pixel content, PLTE, tRNS, gAMA,
// pHYs and text chunks, zlib level, strategy and window, IDAT splits and at
// most one deliberate fault, so that most inputs reach the row code.
//
// A large image (height byte from 0xFA on) holds 256 KiB to 2.5 MiB of rows,
// so that its zlib data runs past the reference host's 256 KiB input pieces;
// its data may be fixed-Huffman literal blocks, one ending within 8 bits of
// each piece boundary.
//
// Each file is read by the module three times through the reference host:
// straight through with the default inflater (small data inflated at once),
// straight through with zlib's streaming engine, and resumed from the saved
// state after every portion (through ISA-L's engine, or for every other
// file at once where it can), the host going back one to three portions
// after each one and reading them again. Checked:
// - the host's account is clean after every document;
// - both inflaters give the same document; the resumed read gives the rows
//   of the straight one, and a portion read again the calls of its first
//   read;
// - where libpng decodes the whole image: the same rows (and alpha planes),
//   and, when the chunks before the image data are ones both readers take
//   the same way, the same bitmap header and palette calls;
// - where it does not: no row beyond what the image data holds, as zlib
//   inflates it from the IDAT chunks.
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "refhost/refhost.h"
#include "support/expected_calls.h"
#include "support/libpng_ref.h"
#include "support/png_builder.h"
#include "tools/png_format.h"

// The generator's per-sample and per-byte loops are left out of the coverage
// feedback: their branches say nothing about the module and cost most of an
// execution when instrumented (kept apart, or inlining would instrument them).
#if defined(__clang__)
#define NOT_COVERED __attribute__((no_sanitize("coverage"), noinline))
#else
#define NOT_COVERED
#endif

namespace {

using pngformat::Be32;
using testpng::Bytes;

const refhost::Module& Module() {
  static refhost::Module m = refhost::LinkedModule(&VwGetRtns, &SODummy);
  return m;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "differential check failed: %s\n", what.c_str());
  std::abort();
}

// ---------------------------------------------------------------------------
// Reading the generator's choices from the input.

class Source {
 public:
  Source(const uint8_t* d, size_t n) : d_(d), n_(n) {
    // The pixel generator's seed: every input byte counts.
    for (size_t i = 0; i < n; ++i)
      state_ = (state_ ^ d[i]) * 0x100000001B3ull;
    state_ |= 1;
  }
  uint8_t Byte() { return pos_ < n_ ? d_[pos_++] : 0; }
  uint32_t Word() {
    const uint32_t a = Byte(), b = Byte(), c = Byte(), e = Byte();
    return a << 24 | b << 16 | c << 8 | e;
  }
  // The input's next byte while there is one, then the generator's.
  uint8_t Data() { return pos_ < n_ ? d_[pos_++] : uint8_t(Random()); }
  uint32_t Random() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return uint32_t(state_ >> 11);
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
  uint64_t state_ = 0xCBF29CE484222325ull;
};

using pngformat::Channels;
using pngformat::kAdam7;
using pngformat::kAdam7Passes;
using pngformat::kGrey;
using pngformat::kGreyAlpha;
using pngformat::kPalette;
using pngformat::kRgb;
using pngformat::kRgba;
using pngformat::PassColumns;
using pngformat::PassRows;

uint64_t RowBytesOf(uint64_t width, uint32_t pixelBits) {
  return (width * pixelBits + 7) / 8;
}

// One image row or pass row of the decompressed data, by its pixel count.
struct Line {
  uint32_t pixels;
  bool first;  // first row of its pass: the previous row is zeros
};

NOT_COVERED std::vector<Line> LinesOf(uint32_t w, uint32_t h, bool interlaced) {
  std::vector<Line> out;
  if (!interlaced) {
    for (uint32_t y = 0; y < h; ++y)
      out.push_back({w, y == 0});
    return out;
  }
  for (int p = 0; p < kAdam7Passes; ++p) {
    const uint32_t pw = PassColumns(p, w);
    if (pw == 0 || PassRows(p, h) == 0)
      continue;
    for (uint32_t y = kAdam7[p].y0; y < h; y += kAdam7[p].dy)
      out.push_back({pw, y == kAdam7[p].y0});
  }
  return out;
}

void Append(Bytes& out, const Bytes& b) {
  out.insert(out.end(), b.begin(), b.end());
}

Bytes Deflate(const Bytes& raw, int level, int strategy, int windowBits, int memLevel) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, windowBits, memLevel, strategy) != Z_OK)
    Fail("deflateInit2");
  Bytes out(deflateBound(&z, uLong(raw.size())) + 16);
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = uInt(raw.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END)
    Fail("deflate");
  return out;
}

// Writes bits least significant first, as deflate packs them.
class BitWriter {
 public:
  void Put(uint32_t value, uint32_t n) {
    acc_ |= uint64_t(value) << fill_;
    fill_ += n;
    bits_ += n;
    while (fill_ >= 8) {
      out_.push_back(uint8_t(acc_));
      acc_ >>= 8;
      fill_ -= 8;
    }
  }
  // A Huffman code of n bits, sent from its most significant bit.
  void Code(uint32_t code, uint32_t n) {
    uint32_t reversed = 0;
    for (uint32_t i = 0; i < n; ++i)
      reversed |= ((code >> i) & 1u) << (n - 1 - i);
    Put(reversed, n);
  }
  uint64_t bits() const { return bits_; }
  Bytes Finish() {
    if (fill_ > 0)
      Put(0, 8 - fill_);
    return std::move(out_);
  }

 private:
  Bytes out_;
  uint64_t acc_ = 0;
  uint32_t fill_ = 0;
  uint64_t bits_ = 0;
};

uint32_t FixedLiteralBits(uint8_t v) {
  return v < 144 ? 8 : 9;
}

void PutFixedLiteral(BitWriter& b, uint8_t v) {
  if (v < 144)
    b.Code(0x30u + v, 8);
  else
    b.Code(0x190u + v - 144, 9);
}

// A zlib stream of raw as fixed-Huffman blocks of literals, each block but the
// last ending (the last bit of its end-of-block code) `shift` bits past a
// boundary of the host's 256 KiB input pieces, one block per boundary. To end
// exactly there, a few literals just before the end are raised from 8-bit to
// 9-bit codes (values below 144 get bits 0x90 set), never a filter-type byte
// (filterAt). raw is changed accordingly.
NOT_COVERED Bytes FixedLiteralBlocks(Bytes& raw, const std::vector<uint8_t>& filterAt, int shift) {
  constexpr uint64_t kPieceBits = uint64_t(256u << 10) * 8;
  constexpr uint32_t kEob = 7;
  // The plan: the literals each block ends before.
  std::vector<size_t> ends;
  uint64_t bits = 16;
  size_t n = 0;
  for (uint64_t target = kPieceBits + uint64_t(int64_t(shift));; target += kPieceBits) {
    const size_t start = n;
    bits += 3;
    while (n < raw.size() && bits + FixedLiteralBits(raw[n]) + kEob <= target)
      bits += FixedLiteralBits(raw[n++]);
    if (n == raw.size())
      break;
    uint64_t gap = target - kEob - bits;
    for (size_t k = n; gap > 0 && k-- > start + 1;) {
      if (!filterAt[k] && raw[k] < 144) {
        raw[k] = uint8_t(raw[k] | 0x90);
        --gap;
        ++bits;
      }
    }
    bits += kEob;
    ends.push_back(n);
  }

  BitWriter b;
  b.Put(0x78, 8);
  b.Put(0x01, 8);
  size_t at = 0;
  for (size_t block = 0; block <= ends.size(); ++block) {
    const bool last = block == ends.size();
    const size_t end = last ? raw.size() : ends[block];
    b.Put(last ? 1 : 0, 1);
    b.Put(1, 2);  // fixed Huffman codes
    for (; at < end; ++at)
      PutFixedLiteral(b, raw[at]);
    b.Code(0, kEob);
  }
  Bytes z = b.Finish();
  testpng::AppendBe32(z, uint32_t(adler32(adler32(0, nullptr, 0), raw.data(), uInt(raw.size()))));
  return z;
}

enum Fault : uint8_t {
  kCutStream,      // the zlib stream ends early
  kFlipStream,     // one bit of the zlib stream flipped
  kCutFile,        // the file ends inside the image data
  kShortData,      // the rows hold fewer bytes than the image needs
  kLongData,       // bytes beyond the last row
  kNoIend,         // no IEND chunk
  kChunkBetween,   // another chunk between two IDAT chunks
  kBadFilter,      // a row with an unknown filter type
  kBadAdler,       // a wrong Adler-32
  kBadHeader,      // an IHDR field out of range
  kBadPalette,     // no PLTE, or one whose length is no multiple of 3
  kBadTrns,        // tRNS too long, or ahead of PLTE
  kTopBitLength,   // a later IDAT length with its top bit set
  kSecondPalette,  // two PLTE chunks of different sizes
  kOverwrite,      // a few bytes after IHDR overwritten
  kNone,
};

// What the generator chose: the image's format and size, and the fault.
struct Image {
  int ct = 0, depth = 8;
  bool interlaced = false;
  bool large = false;  // 256 KiB to 2.5 MiB of rows
  uint32_t w = 1, h = 1;
  Fault fault = kNone;
};

// The image the input asks for, and the portion size of the resumed read.
Image ChooseImage(Source& in, uint8_t* portion) {
  static const uint8_t kTypes[5] = {kGrey, kRgb, kPalette, kGreyAlpha, kRgba};
  static const uint8_t kDepths[5][5] = {
      {1, 2, 4, 8, 16}, {8, 16, 8, 16, 8}, {1, 2, 4, 8, 8}, {8, 16, 8, 16, 8}, {8, 16, 8, 16, 8}};
  const uint8_t b0 = in.Byte();
  Image im;
  im.ct = kTypes[(b0 & 7) % 5];
  im.depth = kDepths[(b0 & 7) % 5][(b0 >> 3) % 5];
  im.interlaced = (b0 & 0x80) != 0;
  const uint8_t bw = in.Byte(), bh = in.Byte();
  im.large = bh >= 0xFA;
  uint32_t w = bw < 0xF0 ? 1 + bw % 48u : 1 + bw + 16u * in.Byte();
  uint32_t h = bh < 0xF0 ? 1 + bh % 48u : 1 + bh + 4u * in.Byte();
  if (im.large) {
    // Rows of 256 to 2296 bytes (so that the save points stay within the
    // host's memory), 256 KiB to 2.5 MiB of them; mostly up to 768 KiB, for
    // throughput (past the two pieces a plain image's reader keeps), seldom
    // past the eight an interlaced one keeps.
    const uint32_t bits = uint32_t(im.depth) * Channels(uint32_t(im.ct));
    w = std::max(1u, (256u + bw * 8u) * 8u / bits);
    const uint8_t amount = in.Byte();
    const uint64_t rawBytes = uint64_t(1 + amount % (amount < 0xE0 ? 3 : 10)) << 18;
    h = uint32_t(std::max<uint64_t>(1, rawBytes / (RowBytesOf(w, bits) + 1)));
  } else if (uint64_t(w) * h > 16384) {
    h = std::max(1u, 16384u / w);
  }
  const uint8_t faultByte = in.Byte();
  im.w = w;
  im.h = h;
  im.fault = faultByte >= 0xB0 ? Fault(faultByte % kNone) : kNone;
  *portion = in.Byte();
  return im;
}

// The image header, with a field out of range for kBadHeader.
void HeaderChunk(Source& in, const Image& im, testpng::PngBuilder& png) {
  Bytes ihdr;
  testpng::AppendBe32(ihdr, im.w);
  testpng::AppendBe32(ihdr, im.h);
  ihdr.insert(ihdr.end(), {uint8_t(im.depth), uint8_t(im.ct), 0, 0, uint8_t(im.interlaced)});
  if (im.fault == kBadHeader)
    ihdr[8 + in.Byte() % 5] = in.Byte();
  png.Chunk("IHDR", ihdr);
}

// The chunks between the header and the image data, by the flags: gAMA,
// text, PLTE, tRNS and pHYs, some of them misplaced or damaged by the
// palette faults. Returns the palette's entries.
uint32_t ChunksBeforeImageData(Source& in,
                               const Image& im,
                               uint8_t chunkFlags,
                               testpng::PngBuilder& png) {
  const int ct = im.ct;
  const int depth = im.depth;
  const Fault fault = im.fault;
  auto gama = [&] {
    static const uint32_t kValues[] = {45455,  100000, 120000, 4999,       5000,       404999,
                                       405000, 0,      1,      0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    const uint8_t b = in.Byte();
    uint32_t v = b < 0x80 ? (b % 41) * 10000u + in.Byte() * 40u - 5000u
                          : (b < 0xF0 ? kValues[b % 12] : in.Word());
    Bytes d;
    testpng::AppendBe32(d, v);
    png.Chunk("gAMA", d);
  };
  auto text = [&] {
    const uint8_t b = in.Byte();
    // Room reserved up front: GCC 12 at -O3 otherwise warns (-Warray-bounds)
    // about the inserts below growing a vector it sized from the list.
    Bytes d;
    d.reserve(64);
    Append(d, {'T', 'i', 't', 'l', 'e', 0});
    const char* type = "tEXt";
    if (b % 3 == 1) {
      type = "zTXt";
      d.push_back(0);
      Append(d, testpng::Zlib(Bytes(size_t(b % 40), uint8_t('a' + b % 26))));
    } else if (b % 3 == 2) {
      type = "iTXt";
      d.insert(d.end(), {0, 0, 'e', 'n', 0, 0});
      d.insert(d.end(), size_t(b % 30), uint8_t('A' + b % 26));
    } else {
      d.insert(d.end(), size_t(b % 50), uint8_t('0' + b % 10));
    }
    png.Chunk(type, d);
  };

  if (chunkFlags & 1)
    gama();
  if (chunkFlags & 8)
    text();

  // The palette: for palette images a count that is often below the index
  // range, so that clamping happens.
  uint32_t paletteCount = 0;
  const bool wantPalette = ct == kPalette || (chunkFlags & 0x10) != 0;
  if (wantPalette) {
    const uint32_t range = ct == kPalette ? (1u << std::min(depth, 8)) : 256u;
    const uint8_t b = in.Byte();
    paletteCount = (b & 0x80) ? range : 1 + b % range;
  }
  Bytes plte;
  for (uint32_t i = 0; i < 3 * paletteCount; ++i)
    plte.push_back(in.Data());
  Bytes trns;
  const bool wantTrns = (chunkFlags & 4) != 0;
  if (wantTrns) {
    if (ct == kPalette) {
      uint32_t n = in.Byte() % (paletteCount + 1);
      if (fault == kBadTrns)
        n = paletteCount + 1 + in.Byte() % 4;
      for (uint32_t i = 0; i < n; ++i)
        trns.push_back(in.Data());
    } else {
      const size_t n = ct == kRgb ? 6 : 2;
      for (size_t i = 0; i < n; ++i)
        trns.push_back(in.Data());
    }
  }
  if (wantTrns && fault == kBadTrns && (chunkFlags & 0x40))
    png.Chunk("tRNS", trns);
  if (wantPalette && !(fault == kBadPalette && ct == kPalette && (chunkFlags & 0x40))) {
    Bytes p = plte;
    if (fault == kBadPalette)
      p.resize(p.size() + 1 + in.Byte() % 2, 7);
    png.Chunk("PLTE", p);
  }
  if (fault == kSecondPalette) {
    const uint32_t n = 1 + in.Byte() % 256;
    Bytes p(3 * n);
    for (auto& v : p)
      v = in.Data();
    png.Chunk("PLTE", p);
    if (ct == kPalette)
      paletteCount = std::min<uint32_t>(paletteCount, n);
  }
  if (wantTrns && !(fault == kBadTrns && (chunkFlags & 0x40)))
    png.Chunk("tRNS", trns);
  if (chunkFlags & 2) {
    static const uint32_t kRes[] = {2835, 3780, 11811, 23622, 7874, 0, 1, 0xFFFFFFFF};
    const uint8_t b = in.Byte();
    Bytes d;
    testpng::AppendBe32(d, b & 0x80 ? in.Word() : kRes[b & 7]);
    testpng::AppendBe32(d, b & 0x40 ? in.Word() : kRes[(b >> 3) & 7]);
    d.push_back(in.Byte() % 3 == 0 ? 0 : 1);
    png.Chunk("pHYs", d);
  }
  if (chunkFlags & 0x20)
    gama();
  if (chunkFlags & 0x80)
    text();
  return paletteCount;
}

// One row filtered with filter type kType, the type fixed per loop so that
// it is not looked at per byte; one call per row.
template <int kType>
NOT_COVERED void FilterLineAs(const uint8_t* cur,
                              const uint8_t* prev,
                              size_t bytes,
                              size_t bpp,
                              uint8_t* out) {
  for (size_t i = 0; i < bytes; ++i) {
    const int a = i >= bpp ? cur[i - bpp] : 0;
    const int c = i >= bpp ? prev[i - bpp] : 0;
    out[i] = uint8_t(cur[i] - testpng::FilterPredictor(kType, a, prev[i], c));
  }
}

// One row filtered with the given type (types above 4 subtract nothing).
void FilterLine(uint32_t type,
                const uint8_t* cur,
                const uint8_t* prev,
                size_t bytes,
                size_t bpp,
                uint8_t* out) {
  static constexpr void (*kForms[5])(const uint8_t*, const uint8_t*, size_t, size_t, uint8_t*) = {
      FilterLineAs<0>, FilterLineAs<1>, FilterLineAs<2>, FilterLineAs<3>, FilterLineAs<4>};
  kForms[type < 5 ? type : 0](cur, prev, bytes, bpp, out);
}

// The decompressed image data: pixel content, then filtering, with the
// rows' and passes' line starts; short or long for the data faults.
NOT_COVERED Bytes RawImageData(Source& source,
                               const Image& im,
                               uint32_t paletteCount,
                               std::vector<size_t>* lineStarts) {
  // A copy the compiler can keep in registers: the row bytes written below
  // could otherwise alias the source's members.
  Source in = source;
  const int ct = im.ct;
  const int depth = im.depth;
  const uint32_t w = im.w;
  const uint32_t h = im.h;
  const bool interlaced = im.interlaced;
  const Fault fault = im.fault;
  const uint32_t pixelBits = uint32_t(depth) * Channels(uint32_t(ct));
  const uint32_t bpp = std::max(1u, pixelBits / 8);
  const uint8_t contentByte = in.Byte();
  const int content = contentByte & 3;
  const bool indicesInRange = ct == kPalette && (contentByte & 4) == 0 && paletteCount > 0;
  const uint8_t filterByte = in.Byte();
  const int filterMode = filterByte & 3;
  const uint32_t fixedFilter = (filterByte >> 2) % 5;
  const uint32_t maxValue = depth >= 8 ? 255 : (1u << depth) - 1;
  const uint32_t cStep = 1 + in.Byte() % 7;
  const uint8_t palette3[3] = {in.Byte(), in.Byte(), in.Byte()};

  Bytes raw;
  Bytes prev, cur, line;
  uint32_t lineNo = 0;
  const std::vector<Line> lines = LinesOf(w, h, interlaced);
  const size_t badLine = fault == kBadFilter ? in.Byte() % lines.size() : size_t(-1);
  for (const Line& l : lines) {
    const size_t bytes = RowBytesOf(l.pixels, pixelBits);
    cur.assign(bytes, 0);
    // Sample values, packed most significant bits first.
    const uint64_t samples = uint64_t(l.pixels) * Channels(uint32_t(ct)) * (depth == 16 ? 2u : 1u);
    const uint32_t sampleBits = uint32_t(std::min(depth, 8));
    const uint32_t channels = Channels(uint32_t(ct));
    // s / channels and (s / (1 + cStep)) % 3, counted rather than divided.
    uint32_t pixel = 0, channel = 0, runPos = 0, runValue = 0;
    // Samples below 8 bits gather in a byte, most significant bits first.
    uint32_t pack = 0, packed = 0;
    size_t at = 0;
    for (uint64_t s = 0; s < samples; ++s) {
      uint32_t v;
      switch (content) {
        case 0:
          v = in.Data();
          break;
        case 1:
          v = in.Random();
          break;
        case 2:  // smooth ramps: many ties between the neighbours
          v = pixel * cStep + lineNo * (cStep / 2 + 1) + (in.Random() & 1);
          break;
        default:  // few values in runs
          v = palette3[runValue];
          break;
      }
      if (++channel == channels) {
        channel = 0;
        ++pixel;
      }
      if (++runPos == 1 + cStep) {
        runPos = 0;
        runValue = runValue == 2 ? 0 : runValue + 1;
      }
      v &= maxValue;
      if (indicesInRange)
        v %= paletteCount;
      if (sampleBits == 8) {
        cur[at++] = uint8_t(v);
      } else {
        pack = pack << sampleBits | v;
        packed += sampleBits;
        if (packed == 8) {
          cur[at++] = uint8_t(pack);
          pack = packed = 0;
        }
      }
    }
    if (packed > 0)
      cur[at] = uint8_t(pack << (8 - packed));
    if (l.first)
      prev.assign(bytes, 0);
    uint32_t type = fixedFilter;
    if (filterMode == 1)
      type = in.Random() % 5;
    else if (filterMode == 2)
      type = in.Data() % 5;
    else if (filterMode == 3)
      type = lineNo % 5;
    if (lineNo == badLine)
      type = 5 + in.Byte() % 251;
    line.resize(bytes + 1);
    line[0] = uint8_t(type);
    FilterLine(type, cur.data(), prev.data(), bytes, bpp, line.data() + 1);
    lineStarts->push_back(raw.size());
    Append(raw, line);
    prev.swap(cur);
    ++lineNo;
  }
  if (fault == kShortData && !raw.empty())
    raw.resize(raw.size() - 1 - in.Byte() % std::min<size_t>(raw.size(), 64));
  if (fault == kLongData)
    raw.resize(raw.size() + 1 + in.Byte() % 64, in.Byte());
  source = in;
  return raw;
}

// The zlib stream of the image data, with the stream faults (the fixed
// literal blocks change raw).
Bytes Compress(Source& in, const Image& im, Bytes& raw, const std::vector<size_t>& lineStarts) {
  const bool large = im.large;
  const Fault fault = im.fault;
  static const int kStrategies[5] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE,
                                     Z_FIXED};
  const uint8_t zb = in.Byte();
  const uint8_t zw = in.Byte();
  // The slow levels only on small data, for throughput.
  const int level = large ? zb % 2 : raw.size() > 4096 ? zb % 5 : zb % 10;
  Bytes z;
  if (large && zb >= 0xC0) {
    std::vector<uint8_t> filterAt(raw.size(), 0);
    for (size_t at : lineStarts)
      if (at < raw.size())
        filterAt[at] = 1;
    z = FixedLiteralBlocks(raw, filterAt, int(zw % 17) - 8);
  } else {
    z = Deflate(raw, level, kStrategies[(zb / 10) % 5], 9 + zw % 7, 1 + (zw / 7) % 9);
  }
  if (fault == kCutStream)
    z.resize(in.Word() % z.size());
  if (fault == kFlipStream) {
    const size_t at = in.Word() % z.size();
    z[at] = uint8_t(z[at] ^ (1u << (in.Byte() & 7)));
  }
  if (fault == kBadAdler && z.size() >= 4)
    z[z.size() - 1 - in.Byte() % 4] ^= uint8_t(1 + in.Byte() % 255);
  return z;
}

Bytes Generate(const uint8_t* data, size_t size, uint8_t* portion) {
  Source in(data, size);
  const Image im = ChooseImage(in, portion);
  const Fault fault = im.fault;
  const bool large = im.large;

  // Chunks ahead of the image data.
  const uint8_t chunkFlags = in.Byte();
  testpng::PngBuilder png;
  HeaderChunk(in, im, png);
  const uint32_t paletteCount = ChunksBeforeImageData(in, im, chunkFlags, png);

  std::vector<size_t> lineStarts;
  Bytes raw = RawImageData(in, im, paletteCount, &lineStarts);
  Bytes z = Compress(in, im, raw, lineStarts);

  // IDAT chunks: one, or pieces of a fixed or varying size, with empty
  // chunks here and there.
  const uint8_t split = in.Byte();
  const size_t piece =
      split < 0x40 ? z.size()
                   : (1u + (split & 0x3Fu) * (split & 0x80 ? 1u : 8u)) * (large ? 512u : 1u);
  const bool varying = (split & 0xC0) == 0xC0;
  const bool empties = (split & 0x40) && (split & 1);
  const size_t idatStart = png.size();
  size_t idatCount = 0;
  for (size_t at = 0; at < z.size() || idatCount == 0;) {
    size_t n = std::min(z.size() - at, varying ? 1 + in.Random() % (2 * piece) : piece);
    if (idatCount > 0 && fault == kChunkBetween && idatCount == 1)
      png.Chunk("tEXt", Bytes{'k', 0, 'v'});
    if (idatCount > 0 && fault == kTopBitLength && idatCount == 1) {
      png.RawChunk(uint32_t(n) | 0x80000000u, "IDAT",
                   Bytes(z.begin() + long(at), z.begin() + long(at + n)));
    } else {
      png.Chunk("IDAT", Bytes(z.begin() + long(at), z.begin() + long(at + n)));
    }
    if (empties && in.Random() % 3 == 0)
      png.Chunk("IDAT", {});
    at += n;
    ++idatCount;
    if (n == 0)
      break;
  }
  if (fault != kNoIend)
    png.Chunk("IEND", {});
  Bytes out = png.bytes();
  if (fault == kCutFile)
    out.resize(idatStart + in.Word() % (out.size() - idatStart));
  if (fault == kOverwrite) {
    const size_t k = 1 + in.Byte() % 4;
    for (size_t i = 0; i < k; ++i)
      out[33 + in.Word() % (out.size() - 33)] = in.Byte();
  }
  return out;
}

// ---------------------------------------------------------------------------
// What the file holds, by a walk of its chunks.

struct Layout {
  bool walkReachesIdat = false;  // the chunk walk ends at a well-formed IDAT
  bool idatClean = false;        // the IDAT chunks are framed without doubt
  bool sameReading = false;      // both readers take the chunks before IDAT alike
  Bytes compressed;              // the data of the consecutive IDAT chunks
};

Layout Walk(const Bytes& f) {
  Layout out;
  if (f.size() < 33 || Be32(&f[8]) != 13)
    return out;
  const int depth = f[24], ct = f[25];
  int plte = 0, trns = 0, phys = 0;
  uint32_t paletteEntries = 0;
  bool same = true;
  size_t pos = 33;
  while (true) {
    if (pos + 8 > f.size())
      return out;
    const uint32_t length = Be32(&f[pos]);
    const std::string type(f.begin() + long(pos + 4), f.begin() + long(pos + 8));
    if (length & 0x80000000u)
      return out;
    if (type == "IEND")
      return out;
    if (pos + 12 + uint64_t(length) > f.size())
      return out;
    const uint8_t* d = &f[pos + 8];
    if (type == "IDAT")
      break;
    if (type == "PLTE") {
      ++plte;
      paletteEntries = length / 3;
      if (length % 3 != 0 || length == 0 || length > 768 || trns != 0 ||
          (ct == kPalette && paletteEntries > (1u << depth)) || (ct & 2) == 0)
        same = false;
    } else if (type == "tRNS") {
      ++trns;
      if (ct == kPalette ? (plte == 0 || length > paletteEntries || length == 0)
                         : (ct == kGrey ? length != 2 : (ct == kRgb ? length != 6 : true)))
        same = false;
    } else if (type == "pHYs") {
      ++phys;
      if (length != 9)
        same = false;
    } else if (type == "gAMA" || type == "tEXt" || type == "zTXt" || type == "iTXt") {
      // rows and texts only
    } else {
      same = false;  // libpng may act on chunks the module passes over
    }
    (void)d;
    pos += 12 + size_t(length);
  }
  out.walkReachesIdat = true;
  out.sameReading = same && plte <= 1 && trns <= 1 && phys <= 1 && (ct != kPalette || plte == 1);
  // The joined data of consecutive IDAT chunks, as the module's IDAT stream
  // presents it; a length with its top bit set makes the framing doubtful.
  out.idatClean = true;
  while (pos + 8 <= f.size()) {
    const uint32_t length = Be32(&f[pos]);
    if (memcmp(&f[pos + 4], "IDAT", 4) != 0)
      break;
    if (length & 0x80000000u) {
      out.idatClean = false;
      break;
    }
    const size_t start = pos + 8;
    const size_t end = std::min<uint64_t>(start + uint64_t(length), f.size());
    out.compressed.insert(out.compressed.end(), f.begin() + long(start), f.begin() + long(end));
    pos = start + size_t(length) + 4;
  }
  return out;
}

// Bytes zlib delivers from the data before it fails or ends, counted up to
// `enough` at most.
uint64_t Inflatable(const Bytes& compressed, uint64_t enough) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK)
    Fail("inflateInit");
  z.next_in = const_cast<Bytef*>(compressed.data());
  z.avail_in = uInt(compressed.size());
  static uint8_t sink[1 << 16];
  while (z.total_out < enough) {
    z.next_out = sink;
    z.avail_out = sizeof sink;
    const int status = inflate(&z, Z_SYNC_FLUSH);
    if (status != Z_OK)
      break;
  }
  const uint64_t got = z.total_out;
  inflateEnd(&z);
  return got;
}

// Rows the module may deliver from `available` decompressed bytes: a plain
// row needs all its bytes, an interlaced one needs every pass row that
// covers it to begin within the data.
uint64_t RowsHeld(uint32_t w, uint32_t h, int depth, int ct, bool interlaced, uint64_t available) {
  const uint32_t pixelBits = uint32_t(depth) * Channels(uint32_t(ct));
  if (!interlaced) {
    const uint64_t line = RowBytesOf(w, pixelBits) + 1;
    return std::min<uint64_t>(h, available / line);
  }
  uint64_t passOffset[kAdam7Passes], passLine[kAdam7Passes];
  uint64_t offset = 0;
  for (int p = 0; p < kAdam7Passes; ++p) {
    passOffset[p] = offset;
    passLine[p] = 0;
    const uint64_t pw = PassColumns(p, w);
    const uint64_t ph = PassRows(p, h);
    if (pw == 0 || ph == 0)
      continue;
    passLine[p] = RowBytesOf(pw, pixelBits) + 1;
    offset += passLine[p] * ph;
  }
  for (uint32_t y = 0; y < h; ++y) {
    for (int p = 0; p < kAdam7Passes; ++p) {
      const pngformat::Adam7Pass& a = kAdam7[p];
      if (passLine[p] == 0 || y < a.y0 || (y - a.y0) % a.dy != 0)
        continue;
      if (passOffset[p] + passLine[p] * ((y - a.y0) / a.dy) >= available)
        return y;
    }
  }
  return h;
}

// ---------------------------------------------------------------------------

// Read calls a document may take: the module ends every image within 2048
// reads, each portion read again `back` times at most.
uint32_t ReadGuard(uint32_t back) {
  return 2100 * (1 + back);
}

void CheckHost(const refhost::DocumentResult& r, const char* read, uint32_t back = 0) {
  auto fail = [&](const std::string& what) { Fail(std::string(read) + ": " + what); };
  if (!r.memory.violations.empty())
    fail(r.memory.violations.front());
  if (r.memory.liveHandles != 0)
    fail("handles leaked");
  if (r.memory.lockedHandles != 0)
    fail("handles left locked");
  if (r.liveStreams != 0)
    fail("streams left open");
  if (r.readCalls >= ReadGuard(back))
    fail("the image never ended");
  if (r.haveHeader && r.rows.size() > r.header.imageHeight)
    fail("more rows than the image has");
}

// Straight through (portion 0), or resumed in portions of that many rows,
// going back `back` portions after each one (0: never).
refhost::DocumentResult Read(const Bytes& file,
                             bool isal,
                             bool whole,
                             uint32_t portion,
                             uint32_t back = 0) {
  refhost::Settings().useIsal = isal;
  refhost::Settings().inflateWhole = whole;
  refhost::DocumentOptions o;
  o.maxReadCalls = ReadGuard(back);
  if (portion != 0) {
    o.resume = true;
    o.policy.rowsPerRead = portion;
    o.replayPortions = back > 0;
    o.replayDepth = back;
  }
  return refhost::RunDocument(Module(), file, o);
}

std::string RowMessage(const char* read, size_t y, long at) {
  return std::string(read) + ": row " + std::to_string(y) + " differs from libpng at byte " +
         std::to_string(at);
}

void CompareWithLibpng(const testpng::ExpectedImage& e,
                       const Layout& layout,
                       const refhost::DocumentResult& r,
                       const char* read) {
  auto fail = [&](const std::string& what) { Fail(std::string(read) + ": " + what); };
  if (r.openStatus != 0 || r.sectionStatus != 0 || !r.haveHeader)
    fail("libpng decodes the image, the module does not open it");
  if (layout.sameReading) {
    if (testpng::HeaderFields(r.header) !=
        testpng::HeaderFields(testpng::ExpectedHeader(e, r.header)))
      fail("bitmap header differs from libpng's image");
    if (testpng::PaletteCalls(r.events) != testpng::ExpectedPaletteCalls(e))
      fail("palette calls differ from libpng's palette");
  }
  if (r.rows.size() != e.height)
    fail(std::to_string(r.rows.size()) + " of " + std::to_string(e.height) +
         " rows where libpng decodes all");
  for (size_t y = 0; y < e.comparableRows; ++y) {
    const long at =
        testpng::FirstRowDifference(e.rows[y], r.rows[y], e.width, e.deliveredBitsPerPixel);
    if (at != -1)
      Fail(RowMessage(read, y, at));
  }
  if (r.alphas.size() != e.alpha.size())
    fail("alpha planes differ in number from libpng's");
  for (size_t y = 0; y < e.alpha.size(); ++y)
    if (r.alphas[y] != e.alpha[y])
      fail("alpha plane of row " + std::to_string(y) + " differs from libpng's");
}

std::string Summary(const refhost::DocumentResult& r) {
  // Appended piece by piece: GCC 12 at -O3 misreads "literal" + string as an
  // overlapping copy.
  std::string s = "open ";
  s += std::to_string(r.openStatus);
  s += ", section ";
  s += std::to_string(r.sectionStatus);
  s += ", ";
  s += std::to_string(r.rows.size());
  s += " rows, errors";
  for (uint32_t e : r.errors) {
    s += ' ';
    s += std::to_string(e);
  }
  s += r.ended ? ", ended" : ", not ended";
  return s;
}

bool SameDocument(const refhost::DocumentResult& a, const refhost::DocumentResult& b) {
  return a.openStatus == b.openStatus && a.sectionStatus == b.sectionStatus && a.ended == b.ended &&
         a.errors == b.errors && a.rows == b.rows && a.alphas == b.alphas &&
         a.haveHeader == b.haveHeader &&
         (!a.haveHeader || testpng::HeaderFields(a.header) == testpng::HeaderFields(b.header));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes file;
  uint8_t portion = 0;
  if (size >= 16 && memcmp(data + 12, "IHDR", 4) == 0) {
    file.assign(data, data + size);
    portion = data[size - 1];
  } else {
    file = Generate(data, size, &portion);
  }
  // PNGFILTER_DIFF_DUMP=dir keeps every file built, for looking at a finding.
  if (const char* dir = std::getenv("PNGFILTER_DIFF_DUMP")) {
    uint64_t name = 0xCBF29CE484222325ull;
    for (uint8_t b : file)
      name = (name ^ b) * 0x100000001B3ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(name));
    const std::string path = std::string(dir) + "/built-" + hex + ".png";
    if (FILE* out = std::fopen(path.c_str(), "wb")) {
      std::fwrite(file.data(), 1, file.size(), out);
      std::fclose(out);
    }
  }

  // Freed memory stays with the process: every document allocates and frees
  // the same blocks, which would otherwise go back to the system each time.
  static const bool kMallocTuned = [] {
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    return true;
  }();
  (void)kMallocTuned;

  // A modest host: hostile sizes meet refusals quickly instead of filling
  // memory, and text bombs stop early. Every image compared with libpng
  // (at most 2^16 pixels wide and 2^20 pixels) fits.
  refhost::Limits().maxBlockBytes = 2u << 20;
  refhost::Limits().maxLiveBytes = 32u << 20;
  refhost::Settings().textInflateLimit = 1u << 20;
  refhost::Settings().allowInflate = true;
  refhost::Settings().allowWindow = true;

  const refhost::DocumentResult straight = Read(file, true, true, 0);
  CheckHost(straight, "straight read");
  const refhost::DocumentResult withZlib = Read(file, false, false, 0);
  CheckHost(withZlib, "read with zlib");
  // Portions of 1 to 16 rows, more in tall images (16 to 256 portions of
  // them), for throughput.
  const uint32_t height = file.size() >= 24 ? Be32(&file[20]) : 0;
  const uint32_t rowsPerPortion = (1 + portion % 16) * (1 + std::min(height, 1u << 20) / 256);
  const uint32_t back = 1 + (portion >> 4) % 3;
  const refhost::DocumentResult resumed =
      Read(file, true, file.size() % 2 == 0, rowsPerPortion, back);
  CheckHost(resumed, "resumed read", back);
  refhost::Settings().useIsal = true;
  refhost::Settings().inflateWhole = true;

  if (!SameDocument(straight, withZlib))
    Fail("the inflaters give different documents: " + Summary(straight) + "; with zlib " +
         Summary(withZlib));
  // The resumed read gives the rows of the straight one, as far as it got
  // (2048 portions at most), and each portion read again gives its calls.
  if (resumed.rows.size() > straight.rows.size() ||
      !std::equal(resumed.rows.begin(), resumed.rows.end(), straight.rows.begin()))
    Fail("resumed rows differ from the straight read");
  if (straight.rows.size() < uint64_t(2047) * rowsPerPortion &&
      resumed.rows.size() != straight.rows.size())
    Fail("resumed read ended at another row: " + std::to_string(resumed.rows.size()) + " of " +
         std::to_string(straight.rows.size()));
  if (resumed.replayMismatches != 0)
    Fail("a portion read again from the state it began with gave other calls");

  const uint32_t w = file.size() >= 24 ? Be32(&file[16]) : 0;
  const uint32_t h = file.size() >= 24 ? Be32(&file[20]) : 0;
  // libpng is asked only about images of sensible size: the generator's
  // large ones (up to 2.5 MiB of rows) and any other of at most 2^20 pixels.
  const uint64_t imageBytes =
      file.size() >= 29 ? (RowBytesOf(w, uint32_t(file[24]) * Channels(file[25])) + 1) * h : 0;
  if (!straight.haveHeader || w > (1u << 16) ||
      (uint64_t(w) * h > (1u << 20) && (imageBytes > (3u << 20) || uint64_t(w) * h > (1u << 25))))
    return 0;
  const Layout layout = Walk(file);
  testpng::ExpectedImage e;
  std::string error;
  if (testpng::DecodeExpected(file, &e, &error)) {
    CompareWithLibpng(e, layout, withZlib, "read with zlib");
    CompareWithLibpng(e, layout, straight, "straight read");
    return 0;
  }
  // libpng gave up: the module delivers no row that the data does not hold.
  if (!layout.walkReachesIdat || !layout.idatClean)
    return 0;
  const PngBitmapHeader& hd = straight.header;
  const int depth = file[24], ct = file[25];
  const bool interlaced = file[28] == 1;
  if (hd.imageWidth != w || hd.imageHeight != h)
    return 0;
  const uint64_t need = 1 + RowBytesOf(w, uint32_t(depth) * Channels(uint32_t(ct))) * 2 * h + 8 * h;
  const uint64_t held = RowsHeld(w, h, depth, ct, interlaced, Inflatable(layout.compressed, need));
  if (withZlib.rows.size() > held)
    Fail("read with zlib: " + std::to_string(withZlib.rows.size()) + " rows from data that holds " +
         std::to_string(held));
  if (straight.rows.size() > held)
    Fail("straight read: " + std::to_string(straight.rows.size()) + " rows from data that holds " +
         std::to_string(held));
  return 0;
}
