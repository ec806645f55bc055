// pngfilter check: the image header's rows, the zlib streams of the image
// data and of APNG frames, followed row by row, and the text and compressed
// fields of the text and profile chunks. Memory stays bounded: streams are
// inflated through fixed buffers and rows are followed, never kept (a palette
// image whose indices are checked keeps two rows).
#include <algorithm>
#include <cstring>
#include <string>

#include "refhost/adler32.h"
#include "tools/pngfilter/check_internal.h"

namespace pngtool::check {

// Checks image header fields, image data and text fields, with parsers that keep their place
// between calls so input can be cut at any byte. RowPlan::For turns a header and a size into the
// rows the data should hold. ImageData reads the zlib stream, passes inflated output to RowWalker,
// and gives the same compressed bytes to WindowScan when a distance could exceed the declared
// window. TextStream splits a text chunk into fields and a body, inflating the body if it is
// compressed. ImageData and RowWalker report faults themselves; TextStream, WindowScan and
// Utf8Check record them for their caller. Expect belongs before the first Feed, Finish after the
// last.
std::string HeaderFault(const Header& h) {
  if (h.width == 0 || h.width > 0x7FFFFFFFu)
    return Format("width %u is not from 1 to 2^31-1", h.width);
  if (h.height == 0 || h.height > 0x7FFFFFFFu)
    return Format("height %u is not from 1 to 2^31-1", h.height);
  const uint8_t d = h.bitDepth;
  switch (h.colourType) {
    case kGrey:
      if (d != 1 && d != 2 && d != 4 && d != 8 && d != 16)
        return Format("bit depth %u is not allowed for grey (1, 2, 4, 8 or 16)", d);
      break;
    case kPalette:
      if (d != 1 && d != 2 && d != 4 && d != 8)
        return Format("bit depth %u is not allowed for a palette image (1, 2, 4 or 8)", d);
      break;
    case kRgb:
    case kGreyAlpha:
    case kRgba:
      if (d != 8 && d != 16)
        return Format("bit depth %u is not allowed for %s (8 or 16)", d,
                      ColourTypeName(h.colourType));
      break;
    default:
      return Format("colour type %u is not one of 0, 2, 3, 4 and 6", h.colourType);
  }
  if (h.compression != 0)
    return Format("compression method %u is not 0 (deflate)", h.compression);
  if (h.filter != 0)
    return Format("filter method %u is not 0", h.filter);
  if (h.interlace > 1)
    return Format("interlace method %u is not 0 or 1 (Adam7)", h.interlace);
  // An empty string means no fault. A header with several faults gives only the first one met in
  // the order above.
  return "";
}

// The size comes apart from the header, so a rectangle smaller than the image, such as an APNG
// frame, can be planned with the image's depth, colour type and interlacing.
RowPlan RowPlan::For(uint32_t width, uint32_t height, const Header& h) {
  RowPlan plan;
  plan.interlaced = h.interlace == 1;
  plan.bitDepth = h.bitDepth;
  plan.colourType = h.colourType;
  const uint64_t bitsPerPixel = uint64_t(Channels(h.colourType)) * h.bitDepth;
  for (int p = 0; p < (plan.interlaced ? pngformat::kAdam7Passes : 1); ++p) {
    uint64_t w = width, rows = height;
    if (plan.interlaced) {
      w = pngformat::PassColumns(p, width);
      rows = pngformat::PassRows(p, height);
    }
    Pass pass;
    pass.width = static_cast<uint32_t>(w);
    // An Adam7 pass without columns puts nothing in the stream, not even filter bytes. The second
    // pass starts at column 4, so it is empty in an image 4 pixels wide. Zero rows here makes
    // NextPass step over it.
    pass.rows = w == 0 ? 0 : static_cast<uint32_t>(rows);
    pass.rowBytes = pngformat::PackedBytes(w, bitsPerPixel);
    plan.passes[plan.count++] = pass;
    uint64_t bytes = 0;
    // The 1 is the filter byte before each row: 10 x 10 pixels of 8-bit RGB need 10 * (30 + 1) =
    // 310 bytes. The largest 16-bit RGBA image needs about 2^65 bytes, so the sum sticks at
    // UINT64_MAX, which Finish prints as "more than 2^64".
    if (__builtin_mul_overflow(uint64_t{pass.rows}, pass.rowBytes + 1, &bytes) ||
        __builtin_add_overflow(plan.expectedBytes, bytes, &plan.expectedBytes))
      plan.expectedBytes = UINT64_MAX;
    plan.expectedRows += pass.rows;
  }
  return plan;
}

// ---------------------------------------------------------------------------
// Rows.

namespace {

const char* const kFilterNames[5] = {"None", "Sub", "Up", "Average", "Paeth"};

// Rows longer than this are not unfiltered for the index check.
constexpr uint64_t kLongestCheckedRow = uint64_t{16} << 20;

// Undoes one row's filter in place, for one-byte pixels (every palette image).
void Unfilter(uint8_t filter, uint8_t* cur, const uint8_t* prev, size_t n) {
  // prev must be the row above with its filter already undone, or zeros for the first row of a
  // pass. Bytes go left to right because Sub, Average and Paeth read cur[i - 1] after it has been
  // restored. Types 0 and above 4 leave the row as it is.
  switch (filter) {
    // Sub starts at the second byte: the first has no left neighbour, which counts as zero.
    case 1:
      for (size_t i = 1; i < n; ++i)
        cur[i] = static_cast<uint8_t>(cur[i] + cur[i - 1]);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i)
        cur[i] = static_cast<uint8_t>(cur[i] + prev[i]);
      break;
    // The sum is taken as int, so it does not wrap before it is halved: neighbours 200 and 100
    // give 150.
    case 3:
      for (size_t i = 0; i < n; ++i)
        cur[i] = static_cast<uint8_t>(cur[i] + ((i ? cur[i - 1] : 0) + prev[i]) / 2);
      break;
    case 4:
      for (size_t i = 0; i < n; ++i) {
        const int a = i ? cur[i - 1] : 0, b = prev[i], c = i ? prev[i - 1] : 0;
        const int p = a + b - c;
        // Takes the neighbour nearest to a + b - c; ties go to a, then b. With a = 10, b = 20 and
        // c = 12, p is 18 and the distances are 8, 2 and 6, so b is added.
        const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        cur[i] = static_cast<uint8_t>(cur[i] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
      }
      break;
    default:
      break;
  }
}

}  // namespace

// Keeps the label pointer, not a copy, so the string must outlive the walker's use. Starting at
// pass -1 lets NextPass land on the first pass that has rows, or finish at once when none has.
void RowWalker::Start(const RowPlan& plan, const char* label) {
  plan_ = plan;
  label_ = label;
  active_ = true;
  pass_ = -1;
  NextPass();
}

void RowWalker::SetPalette(uint32_t entries) {
  // Turns the index check on only where an index can be out of range: a 4-bit image with 16
  // entries cannot hold a bad one. It needs a started walker, and comes too late once a row has
  // ended, because undoing Up, Average or Paeth needs the row above.
  paletteEntries_ = entries;
  if (!active_ || plan_.colourType != kPalette || entries >= (1u << plan_.bitDepth) ||
      rowsSeen_ > 0)
    return;
  uint64_t longest = 0;
  for (int p = 0; p < plan_.count; ++p)
    longest = std::max(longest, plan_.passes[p].rowBytes);
  if (longest > kLongestCheckedRow)
    return;
  indices_ = true;
  // Marks each byte value that holds at least one index beyond the palette. At depth 2 with 3
  // entries, 0x1B holds 0, 1, 2 and 3, so it is marked; 0x1A holds 0, 1, 2 and 2 and is not.
  const unsigned depth = plan_.bitDepth, perByte = 8 / depth, mask = (1u << depth) - 1;
  for (unsigned b = 0; b < 256; ++b) {
    badByte_[b] = false;
    for (unsigned k = 0; k < perByte; ++k)
      badByte_[b] = badByte_[b] || ((b >> (k * depth)) & mask) >= entries;
  }
  cur_.assign(static_cast<size_t>(longest), 0);
  prev_.assign(static_cast<size_t>(longest), 0);
}

std::string RowWalker::Where() const {
  return plan_.interlaced ? Format("pass %d, row %u", pass_ + 1, row_) : Format("row %u", row_);
}

void RowWalker::Feed(const uint8_t* p, size_t n, Report& report) {
  // Alternates between one filter byte and left_ bytes of row data, so a call may end or begin
  // inside a row. Bytes after the last row are dropped here; ImageData notices them by comparing
  // its inflated total with the plan.
  while (n > 0 && active_ && !done_) {
    if (needFilter_) {
      const uint8_t f = *p++;
      --n;
      filter_ = f;
      if (f < 5) {
        ++filters_[f];
      } else {
        ++invalid_;
        Json fields{{"row", row_}, {"filter", f}};
        if (plan_.interlaced)
          fields["pass"] = pass_ + 1;
        report.Add(Level::Error, "filter-type",
                   std::string(label_) + ": " + Where() +
                       Format(": filter type %u is not one of 0 to 4", f),
                   fields);
      }
      needFilter_ = false;
      left_ = plan_.passes[pass_].rowBytes;
      if (left_ == 0)
        EndRow(report);
      continue;
    }
    const size_t k = left_ < n ? static_cast<size_t>(left_) : n;
    // The row's bytes already received are rowBytes - left_, which is where this piece goes. Rows
    // are copied only for the index check; otherwise counting them down is enough.
    if (indices_)
      std::memcpy(cur_.data() + (plan_.passes[pass_].rowBytes - left_), p, k);
    p += k;
    n -= k;
    left_ -= k;
    if (left_ == 0)
      EndRow(report);
  }
}

void RowWalker::EndRow(Report& report) {
  const RowPlan::Pass& pass = plan_.passes[pass_];
  if (indices_) {
    const size_t bytes = static_cast<size_t>(pass.rowBytes);
    Unfilter(filter_, cur_.data(), prev_.data(), bytes);
    const unsigned depth = plan_.bitDepth;
    const unsigned mask = (1u << depth) - 1;
    // The bytes wholly of pixels are looked over a byte at a time; the pixels
    // one by one only from a byte with a wrong index on, or in the last byte.
    const size_t whole = static_cast<size_t>(uint64_t{pass.width} * depth / 8);
    // With depth 1 and width 10, one byte is wholly pixels and two pixels lie in the next. If the
    // first byte is good, firstBad stays 1 and the loop below starts at pixel 8. Padding bits
    // after pixel 9 are never read as indices.
    size_t firstBad = whole;
    // At depth 8 the highest index settles the whole row in one pass. Only a row with a bad index
    // is gone through again from the start to find its column.
    if (depth == 8) {
      uint8_t highest = 0;
      for (size_t i = 0; i < whole; ++i)
        highest = std::max(highest, cur_[i]);
      if (highest >= paletteEntries_)
        firstBad = 0;
    } else {
      for (size_t i = 0; i < whole && firstBad == whole; ++i)
        if (badByte_[cur_[i]])
          firstBad = i;
    }
    for (uint32_t x = static_cast<uint32_t>(firstBad * 8 / depth); x < pass.width; ++x) {
      const uint64_t bit = uint64_t{x} * depth;
      // Pixels are packed from the high bit down. At depth 2, pixel 5 begins at bit 10, so it is
      // in byte 1 and is shifted right by 8 - 2 - 2 = 4.
      const unsigned index = (unsigned{cur_[bit / 8]} >> (8 - depth - bit % 8)) & mask;
      if (index >= paletteEntries_) {
        Json fields{{"row", row_}, {"column", x}, {"index", index}};
        if (plan_.interlaced)
          fields["pass"] = pass_ + 1;
        report.Add(Level::Error, "palette-index",
                   std::string(label_) + ": " + Where() +
                       Format(": pixel %u has palette index %u, beyond the palette's %u entries", x,
                              index, paletteEntries_),
                   fields);
        // One finding a row is enough; a wholly wrong image would otherwise give one for every
        // pixel.
        break;
      }
    }
    // The restored row becomes the row above for the next one. The old buffer needs no clearing,
    // since Feed overwrites the bytes of the next row before they are used.
    std::swap(cur_, prev_);
  }
  ++rowsSeen_;
  needFilter_ = true;
  if (++row_ == pass.rows)
    NextPass();
}

void RowWalker::NextPass() {
  // Each Adam7 pass is filtered as an image of its own, so its first row must see zeros above it
  // and not the last row of the pass before. Moving past the last pass sets done_, after which
  // Feed ignores its input.
  row_ = 0;
  do {
    ++pass_;
  } while (pass_ < plan_.count && plan_.passes[pass_].rows == 0);
  if (pass_ >= plan_.count)
    done_ = true;
  else if (indices_)
    std::fill(prev_.begin(), prev_.end(), 0);
}

std::string RowWalker::Position() const {
  if (done_)
    return "after the last row";
  return "in " + Where();
}

std::string RowWalker::FilterSummary() const {
  std::string s;
  for (int f = 0; f < 5; ++f) {
    if (filters_[f] == 0)
      continue;
    s += (s.empty() ? "" : ", ") + std::string(kFilterNames[f]) + ' ' + std::to_string(filters_[f]);
  }
  if (invalid_ > 0)
    s += (s.empty() ? "" : ", ") + std::string("invalid ") + std::to_string(invalid_);
  return s.empty() ? "none" : s;
}

Json RowWalker::FilterJson() const {
  Json j;
  for (int f = 0; f < 5; ++f)
    j[kFilterNames[f]] = filters_[f];
  j["invalid"] = invalid_;
  return j;
}

// ---------------------------------------------------------------------------
// The declared window. Canonical Huffman codes are decoded a bit at a time;
// each block header and each symbol is read whole or, when the data fed so far
// ends inside it, read again once more has come.

namespace {

// Indexed by the symbol less 257; the extra bits are added to the base. Symbol 265 is index 8,
// base 11 with one extra bit, so it means length 11 or 12.
const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by the distance symbol, in the same way. The last entry reaches 24577 + 2^13 - 1 =
// 32768, the farthest distance deflate can express.
const uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Builds a canonical code from code lengths; false when the lengths
// over-subscribe it.
bool Construct(WindowScan::Huffman& h, const uint8_t* lengths, int n) {
  std::fill(std::begin(h.count), std::end(h.count), uint16_t{0});
  for (int s = 0; s < n; ++s)
    ++h.count[lengths[s]];
  // With no symbol in use the code is accepted as empty; a block of literals alone needs no
  // distance code. Decode then answers -1 if such a code is used after all.
  if (h.count[0] == n)
    return true;
  // Counts the codes still free at each length. Three codes of length 1 give 2 - 3 = -1 and are
  // refused. Codes left over at the end are accepted here, and Decode gives -1 for them.
  int left = 1;
  for (int len = 1; len < 16; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0)
      return false;
  }
  // offs[len] is where the symbols of that length begin in the symbol table. Filling in symbol
  // order keeps them sorted by length and then by value, as canonical codes are numbered and as
  // Decode expects.
  uint16_t offs[16];
  offs[1] = 0;
  for (int len = 1; len < 15; ++len)
    offs[len + 1] = static_cast<uint16_t>(offs[len] + h.count[len]);
  for (int s = 0; s < n; ++s)
    if (lengths[s] != 0)
      h.symbol[offs[lengths[s]]++] = static_cast<uint16_t>(s);
  return true;
}

}  // namespace

void WindowScan::Start(uint32_t window) {
  window_ = window;
  state_ = State::Header;
}

bool WindowScan::Bits(int need, uint32_t* v) {
  // Takes bits from the low end of each byte and loads a byte only when it is needed, so fewer
  // than 8 bits remain after a successful call. A false return may already have moved at_; Feed
  // puts that back. A need of 0 gives 0.
  while (bitcnt_ < need) {
    if (at_ == buf_.size())
      return false;
    bitbuf_ |= uint64_t{buf_[at_++]} << bitcnt_;
    bitcnt_ += 8;
  }
  *v = static_cast<uint32_t>(bitbuf_ & ((uint64_t{1} << need) - 1));
  bitbuf_ >>= need;
  bitcnt_ -= need;
  return true;
}

bool WindowScan::Decode(const Huffman& h, int* symbol) {
  // first is the lowest code of the current length and index the place of its symbol. With code
  // lengths A 1, B 2 and C 2, the bits 1, 0 fail at length 1 as 1 - 1 is not below 0; at length 2,
  // code and first are both 2, so symbol[1], B, is found.
  int code = 0, first = 0, index = 0;
  for (int len = 1; len < 16; ++len) {
    uint32_t bit = 0;
    if (!Bits(1, &bit))
      return false;
    code |= static_cast<int>(bit);
    const int count = h.count[len];
    if (code - count < first) {
      *symbol = h.symbol[index + (code - first)];
      return true;
    }
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  *symbol = -1;  // not a code: the deflate data is broken, as zlib will say
  return true;
}

bool WindowScan::Dynamic() {
  static const uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                     11, 4,  12, 3, 13, 2, 14, 1, 15};
  // Returns false when the data runs out, and the whole block header is then read again from its
  // first bit. Keeping the lengths local is therefore harmless. Broken lengths set Done and return
  // true: the scan gives up without a finding, and zlib reports the damage.
  uint32_t nlen = 0, ndist = 0, ncode = 0;
  if (!Bits(5, &nlen) || !Bits(5, &ndist) || !Bits(4, &ncode))
    return false;
  nlen += 257, ndist += 1, ncode += 4;
  uint8_t lengths[320] = {};
  for (uint32_t i = 0; i < ncode; ++i) {
    uint32_t v = 0;
    if (!Bits(3, &v))
      return false;
    lengths[kOrder[i]] = static_cast<uint8_t>(v);
  }
  Huffman lencode{};
  // This test comes before the lengths are filled in: 286 + 30 = 316 entries fit the array of 320,
  // and the loops below rely on that.
  if (nlen > 286 || ndist > 30 || !Construct(lencode, lengths, 19)) {
    state_ = State::Done;
    return true;
  }
  std::fill(std::begin(lengths), std::end(lengths), uint8_t{0});
  uint32_t index = 0;
  // Literal and distance lengths form one list, so a repeat may run across the border between
  // them. The list is split only once it is complete.
  while (index < nlen + ndist) {
    int symbol = 0;
    if (!Decode(lencode, &symbol))
      return false;
    if (symbol < 0) {
      state_ = State::Done;
      return true;
    }
    if (symbol < 16) {
      lengths[index++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t len = 0;
    uint32_t repeat = 0;
    if (symbol == 16) {
      if (index == 0) {
        state_ = State::Done;
        return true;
      }
      // Symbol 16 repeats the length before it, while 17 and 18 leave len at zero and write runs
      // of unused symbols.
      len = lengths[index - 1];
      if (!Bits(2, &repeat))
        return false;
      repeat += 3;
    } else if (symbol == 17) {
      if (!Bits(3, &repeat))
        return false;
      repeat += 3;
    } else {
      if (!Bits(7, &repeat))
        return false;
      repeat += 11;
    }
    if (index + repeat > nlen + ndist) {
      state_ = State::Done;
      return true;
    }
    while (repeat-- > 0)
      lengths[index++] = len;
  }
  if (!Construct(lencode_, lengths, static_cast<int>(nlen)) ||
      !Construct(distcode_, lengths + nlen, static_cast<int>(ndist)))
    state_ = State::Done;
  else
    state_ = State::Codes;
  return true;
}

// One block header, one stored run or one symbol; false when the data fed so
// far ends inside it.
bool WindowScan::Step() {
  switch (state_) {
    case State::Header: {
      uint32_t head = 0;
      if (!Bits(3, &head))
        return false;
      last_ = head & 1;
      const uint32_t type = head >> 1;
      if (type == 0) {
        // Fewer than 8 bits are held after the block header, so clearing them skips just the
        // padding, never a whole byte.
        bitbuf_ = 0;
        bitcnt_ = 0;  // to the byte boundary
        if (buf_.size() - at_ < 4)
          return false;
        // The first two bytes are the run's length, low byte first. The next two are its
        // complement, which is skipped because zlib compares it.
        storedLeft_ = buf_[at_] | uint32_t{buf_[at_ + 1]} << 8;
        at_ += 4;
        state_ = State::Stored;
      } else if (type == 1) {
        // The fixed code of deflate. Symbols 286 and 287 take part in building it but are not
        // valid in data, so the Codes state stops at them.
        uint8_t lengths[320];
        std::fill(lengths, lengths + 144, uint8_t{8});
        std::fill(lengths + 144, lengths + 256, uint8_t{9});
        std::fill(lengths + 256, lengths + 280, uint8_t{7});
        std::fill(lengths + 280, lengths + 288, uint8_t{8});
        std::fill(lengths + 288, lengths + 318, uint8_t{5});
        Construct(lencode_, lengths, 288);
        Construct(distcode_, lengths + 288, 30);
        state_ = State::Codes;
      } else if (type == 2) {
        return Dynamic();
      } else {
        state_ = State::Done;
      }
      return true;
    }
    case State::Stored: {
      // A stored run is passed over in whatever amounts have arrived, so a long one is not
      // gathered in buf_. Returning k > 0 lets the next step see that nothing is left and wait for
      // more.
      const size_t k = std::min<size_t>(storedLeft_, buf_.size() - at_);
      at_ += k;
      pos_ += k;
      storedLeft_ -= static_cast<uint32_t>(k);
      if (storedLeft_ > 0)
        return k > 0;
      state_ = last_ ? State::Done : State::Header;
      return true;
    }
    case State::Codes: {
      int symbol = 0;
      if (!Decode(lencode_, &symbol))
        return false;
      if (symbol < 0 || symbol > 285) {
        state_ = State::Done;
        return true;
      }
      if (symbol < 256) {
        ++pos_;
        return true;
      }
      if (symbol == 256) {
        state_ = last_ ? State::Done : State::Header;
        return true;
      }
      symbol -= 257;
      uint32_t extra = 0, dist = 0;
      if (!Bits(kLengthExtra[symbol], &extra))
        return false;
      const uint32_t length = kLengthBase[symbol] + extra;
      int d = 0;
      if (!Decode(distcode_, &d))
        return false;
      if (d < 0 || d > 29) {
        state_ = State::Done;
        return true;
      }
      if (!Bits(kDistExtra[d], &extra))
        return false;
      dist = kDistBase[d] + extra;
      // pos_ is the number of bytes inflated so far, where the copy would start. A distance beyond
      // pos_ reaches before the start of the output, which zlib refuses, so it is left to zlib.
      // The first copy beyond the window ends the scan, so there is one finding at most.
      if (dist > window_ && dist <= pos_) {
        found_ = true;
        foundAt_ = pos_;
        foundDistance_ = dist;
        state_ = State::Done;
        return true;
      }
      pos_ += length;
      return true;
    }
    case State::Off:
    case State::Done:
      break;
  }
  return false;
}

void WindowScan::Feed(const uint8_t* p, size_t n) {
  if (!active())
    return;
  buf_.insert(buf_.end(), p, p + n);
  for (;;) {
    // A step that runs out of data may have taken bits or changed the state, so the scan returns
    // to the mark and repeats it when more has come. A step that ends in Done is not undone.
    const Mark m = Save();
    if (!active() || !Step()) {
      if (active())
        Restore(m);
      break;
    }
  }
  // Keeps just the bytes of the unfinished step, so the buffer does not grow with the stream.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(at_));
  at_ = 0;
}

// ---------------------------------------------------------------------------
// Zlib streams of image data. The two-byte header and the Adler-32 trailer are
// read here; zlib inflates the deflate data between them.

ImageData::ImageData(Report& report, std::string label)
    : report_(report), label_(std::move(label)) {}

ImageData::~ImageData() {
  if (zInit_)
    inflateEnd(&zs_);
}

// Has to come before the zlib header is fed: StartInflate uses the plan to decide on the window
// scan, and rows are followed only from the start. The walker holds a pointer into label_, so
// label_ must not change afterwards.
void ImageData::Expect(const RowPlan& plan) {
  plan_ = plan;
  haveplan_ = true;
  rows_.Start(plan, label_.c_str());
}

void ImageData::Feed(const uint8_t* p, size_t n, uint64_t offset) {
  // Each turn hands the bytes to the current phase and moves on by what it used, so the end of the
  // deflate data and the trailer can share one buffer, or the trailer can be split over several.
  while (n > 0) {
    size_t used = 0;
    switch (phase_) {
      case Phase::Header:
        head_[headGot_++] = *p;
        used = 1;
        if (headGot_ == 2)
          StartInflate(offset);
        break;
      case Phase::Deflate:
        used = Inflate(p, n, offset);
        break;
      case Phase::Trailer:
        trailer_[trailerGot_++] = *p;
        used = 1;
        if (trailerGot_ == 4) {
          phase_ = Phase::Ended;
          const uint32_t stored = Be32(trailer_);
          if (stored != adler_)
            Fault("adler32",
                  label_ + Format(": the Adler-32 checksum is %08x, the inflated data gives %08x",
                                  stored, adler_),
                  Json{{"stored", stored}, {"computed", adler_}});
        }
        break;
      // Bytes after the checksum are counted and reported once by Finish, not piece by piece.
      case Phase::Ended:
        extra_ += n;
        used = n;
        break;
      case Phase::Failed:
        // The fault has already been reported; the rest is swallowed but still counted in
        // compressed_.
        used = n;
        break;
    }
    compressed_ += used;
    p += used;
    n -= used;
    offset += used;
  }
}

void ImageData::Finish(Json* summary, bool okAsDetail) {
  // Nothing is reported for a stream that never began. Otherwise the phase reached tells how the
  // data ended.
  if (!seen())
    return;
  switch (phase_) {
    case Phase::Header:
      Fault("zlib-incomplete", label_ + Format(": only %llu bytes, too few for a zlib header",
                                               (unsigned long long)compressed_));
      break;
    case Phase::Deflate:
      Fault("zlib-incomplete",
            label_ + Format(": the zlib stream is cut short: the data ends after %llu bytes, "
                            "before the end of the deflate data (%s inflated so far)",
                            (unsigned long long)compressed_,
                            Plural(inflated_, "byte", "bytes").c_str()));
      break;
    case Phase::Trailer:
      Fault("zlib-incomplete",
            label_ + Format(": the zlib stream is cut short in its Adler-32 checksum (%d of 4 "
                            "bytes)",
                            trailerGot_));
      break;
    case Phase::Ended:
      if (extra_ > 0)
        Fault("zlib-extra",
              label_ + Format(": %s after the end of the zlib stream",
                              Plural(extra_, "byte", "bytes").c_str()),
              Json{{"bytes", extra_}});
      break;
    case Phase::Failed:
      break;
  }
  // Complete means that the checksum's four bytes arrived, not that they matched or that nothing
  // followed.
  const bool complete = phase_ == Phase::Ended;
  if (haveplan_) {
    const std::string needs = plan_.expectedBytes == UINT64_MAX
                                  ? std::string("more than 2^64")
                                  : std::to_string(plan_.expectedBytes);
    if (inflated_ > plan_.expectedBytes) {
      Fault("data-long",
            label_ + Format(": inflates to %llu bytes, %llu more than the rows need (%s)",
                            (unsigned long long)inflated_,
                            (unsigned long long)(inflated_ - plan_.expectedBytes), needs.c_str()),
            Json{{"inflated", inflated_}, {"expected", plan_.expectedBytes}});
    } else if (inflated_ < plan_.expectedBytes && (complete || phase_ == Phase::Trailer)) {
      // A shortage is named only once the deflate data has ended. In a stream cut earlier, too few
      // bytes are just the result of the cut reported above.
      Fault("data-short",
            label_ + Format(": inflates to %llu bytes, the rows need %s: the data ends %s",
                            (unsigned long long)inflated_, needs.c_str(), rows_.Position().c_str()),
            Json{{"inflated", inflated_}, {"expected", plan_.expectedBytes}});
    }
  }
  // faults_ covers the stream and its length. Findings about rows go from the walker straight to
  // the report and do not hold back this line.
  if (!faults_ && report_.ShowsOk(okAsDetail)) {
    const unsigned window = 1u << windowBits_;
    const std::string windowText =
        window >= 1024 ? Format("%u KiB", window / 1024) : Format("%u bytes", window);
    std::string s = label_ + Format(
                                 ": %s in %s, a complete zlib stream (window %s, "
                                 "Adler-32 %08x), inflating to %s",
                                 Plural(compressed_, "byte", "bytes").c_str(),
                                 Plural(chunks_, "chunk", "chunks").c_str(), windowText.c_str(),
                                 adler_, Plural(inflated_, "byte", "bytes").c_str());
    s += haveplan_ ? ", as the rows need" : " (no sound header to compare with)";
    if (okAsDetail)
      report_.Detail("image-data", s);
    else
      report_.Add(Level::Ok, "image-data", s);
  }
  // For the header 78 9c, the high half of 78 is 7, giving a window of 1 << 15 = 32768 bytes, and
  // the top two bits of 9c are 2, "default". The method test keeps headers that are not deflate
  // from being described this way.
  if (phase_ != Phase::Header && (head_[0] & 0x0F) == 8 && report_.verbose()) {
    static const char* const kLevels[4] = {"fastest", "fast", "default", "maximum"};
    report_.Detail(
        "zlib", Format("zlib header %02x %02x: deflate, %u-byte window, %s compression", head_[0],
                       head_[1], 1u << ((head_[0] >> 4) + 8), kLevels[head_[1] >> 6]));
    if (inflated_ > 0)
      report_.Detail("ratio", Format("compressed to %.1f%% of the inflated size",
                                     100.0 * double(compressed_) / double(inflated_)));
  }
  if (rows_.active() && rows_.invalid() == 0 && rows_.rowsSeen() > 0 &&
      report_.ShowsOk(okAsDetail)) {
    const std::string s =
        label_ + Format(": %llu of %llu rows, filter types %s",
                        (unsigned long long)rows_.rowsSeen(),
                        (unsigned long long)plan_.expectedRows, rows_.FilterSummary().c_str());
    if (okAsDetail)
      report_.Detail("rows", s);
    else
      report_.Add(Level::Ok, "rows", s);
  }
  if (haveplan_ && plan_.interlaced && report_.verbose()) {
    std::string s;
    for (int p = 0; p < plan_.count; ++p)
      s += Format("%s%u x %u", p ? ", " : "", plan_.passes[p].width, plan_.passes[p].rows);
    report_.Detail("passes", "Adam7 passes (pixels x rows): " + s);
  }
  if (!summary)
    return;
  Json j{{"idatChunks", chunks_},
         {"compressedBytes", compressed_},
         {"inflatedBytes", inflated_},
         {"complete", complete},
         {"extraBytes", extra_}};
  if (haveplan_)
    j["expectedBytes"] = plan_.expectedBytes;
  if (complete)
    j["adler32"] = Be32(trailer_);
  (*summary)["imageData"] = j;
  if (rows_.active()) {
    (*summary)["rows"] = Json{{"seen", rows_.rowsSeen()},
                              {"expected", plan_.expectedRows},
                              {"filterTypes", rows_.FilterJson()}};
  }
}

void ImageData::Fault(const char* code, const std::string& message, Json fields) {
  faults_ = true;
  report_.Add(Level::Error, code, message, std::move(fields));
}

// Called once both header bytes are in. Faults that make the data impossible to inflate lead to
// Failed.
void ImageData::StartInflate(uint64_t offset) {
  const unsigned cmf = head_[0], flg = head_[1];
  const unsigned method = cmf & 0x0F, info = cmf >> 4;
  const std::string bytes =
      Format("zlib header %02x %02x at %llu", cmf, flg, (unsigned long long)(offset - 1));
  bool usable = true;
  if (method != 8) {
    Fault("zlib-header", label_ + ": " + bytes + Format(": method %u is not deflate", method));
    usable = false;
  } else if (info > 7) {
    Fault("zlib-header",
          label_ + ": " + bytes + Format(": window field %u is above 7 (32 KiB)", info));
    usable = false;
  } else if (flg & 0x20) {
    Fault("zlib-header", label_ + ": " + bytes + ": asks for a preset dictionary");
    usable = false;
  } else if ((cmf * 256 + flg) % 31 != 0) {
    // The check bits alone are wrong: the rest can still be inflated.
    Fault("zlib-header", label_ + ": " + bytes + ": the check bits are wrong");
  }
  if (!usable) {
    phase_ = Phase::Failed;
    return;
  }
  // The field counts from 256 bytes: 0 gives 8 bits, 7 gives 15 bits or 32 KiB.
  windowBits_ = info + 8;
  // Raw deflate with the window the header declares. zlib then refuses a
  // distance beyond the window only where it reaches before the output of
  // the current call; the window scan finds the others.
  if (inflateInit2(&zs_, -static_cast<int>(windowBits_)) != Z_OK) {
    Fault("zlib-data", label_ + ": zlib could not start inflating");
    phase_ = Phase::Failed;
    return;
  }
  zInit_ = true;
  // The buffer is left uninitialised, since only bytes that inflate has produced are read from it.
  if (!out_)
    out_ = std::make_unique_for_overwrite<uint8_t[]>(kOutBytes);
  phase_ = Phase::Deflate;
  // The scan is skipped where it could find nothing: deflate cannot reach beyond 32 KiB, and an
  // image no larger than the window has no room for a longer distance. Without a plan the size is
  // unknown, so the scan runs.
  if (windowBits_ < 15 && (!haveplan_ || plan_.expectedBytes > (1u << windowBits_)))
    window_.Start(1u << windowBits_);
}

size_t ImageData::Inflate(const uint8_t* p, size_t n, uint64_t offset) {
  zs_.next_in = const_cast<Bytef*>(p);
  zs_.avail_in = static_cast<uInt>(n);
  uint8_t* const out = out_.get();
  const size_t outSize = kOutBytes;
  // One input piece can inflate to far more than the buffer holds, so the output is checked and
  // passed on a bufferful at a time.
  for (;;) {
    zs_.next_out = out;
    zs_.avail_out = static_cast<uInt>(outSize);
    const int r = inflate(&zs_, Z_NO_FLUSH);
    const size_t produced = outSize - zs_.avail_out;
    if (produced > 0) {
      adler_ = refhost::Adler32(adler_, out, produced);
      inflated_ += produced;
      if (rows_.active())
        rows_.Feed(out, produced, report_);
    }
    if (r == Z_STREAM_END) {
      phase_ = Phase::Trailer;
      break;
    }
    // Z_BUF_ERROR only says that no progress was possible, so it is not damage. On a real error n
    // is returned, which marks the whole piece as used and ends the loop in Feed.
    if (r != Z_OK && r != Z_BUF_ERROR) {
      const size_t at = n - zs_.avail_in;
      Fault("zlib-data", label_ + Format(": the deflate data is broken near offset %llu: %s",
                                         (unsigned long long)(offset + at),
                                         zs_.msg ? zs_.msg : "inflate failed"));
      phase_ = Phase::Failed;
      return n;
    }
    // Input gone and room left in the output means zlib holds nothing back. A full buffer may hide
    // more output, so inflate is called again.
    if (zs_.avail_in == 0 && zs_.avail_out != 0)
      break;
    if (r == Z_BUF_ERROR)
      break;
  }
  // At the end of the deflate data this stops before the checksum, so neither the window scan nor
  // compressed_ takes trailer bytes for deflate data; Feed gives them to the Trailer phase.
  const size_t used = n - zs_.avail_in;
  if (window_.active()) {
    window_.Feed(p, used);
    if (window_.found())
      Fault("zlib-window",
            label_ + Format(": a copy at inflated byte %llu reaches back %u bytes, beyond the "
                            "%u-byte window the zlib header declares",
                            (unsigned long long)window_.foundAt(), window_.foundDistance(),
                            1u << windowBits_),
            Json{{"distance", window_.foundDistance()}, {"window", 1u << windowBits_}});
  }
  return used;
}

// ---------------------------------------------------------------------------
// Text.

void Utf8Check::Feed(const uint8_t* p, size_t n) {
  // A sequence may be split between calls, as its state is kept. The bytes e2 82 ac build 0x02,
  // 0x82 and 0x20AC. Checking stops at the first bad byte. Text that ends inside a sequence does
  // not set bad but leaves need above 0.
  for (size_t i = 0; i < n && !bad; ++i, ++at) {
    const uint8_t c = p[i];
    if (need > 0) {
      if ((c & 0xC0) != 0x80) {
        bad = true;
        badAt = at;
        break;
      }
      cp = cp << 6 | (c & 0x3F);
      // min catches values written in more bytes than they need: c0 80 gives 0, below 0x80.
      // Surrogates and values above 0x10FFFF are refused as well; badAt is then the sequence's
      // last byte.
      if (--need == 0 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
        bad = true;
        badAt = at;
      }
      continue;
    }
    if (c < 0x80)
      continue;
    if ((c & 0xE0) == 0xC0) {
      need = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      need = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      need = 3, cp = c & 0x07, min = 0x10000;
    } else {
      // A lone continuation byte, or f8 and above, cannot begin a sequence.
      bad = true;
      badAt = at;
    }
  }
}

bool IsTextual(uint32_t type) {
  return type == ChunkType("tEXt") || type == ChunkType("zTXt") || type == ChunkType("iTXt") ||
         type == ChunkType("iCCP");
}

TextStream::~TextStream() {
  Stop();
}

void TextStream::Stop() {
  // May be called repeatedly: zInit_ makes sure that inflateEnd runs once for each successful
  // inflateInit.
  if (zInit_)
    inflateEnd(&zs_);
  zInit_ = false;
}

void TextStream::Start(uint32_t type) {
  // One object serves chunk after chunk. The old zlib stream must be released before zs_ is
  // cleared below, or its memory would be lost.
  Stop();
  type_ = type;
  keyword = language = translated = Field();
  translatedUtf8 = textUtf8 = Utf8Check();
  // -1 means that the byte was never reached, so a chunk cut short differs from one holding 0.
  // UINT64_MAX below means "none found" in the same way.
  flag = method = -1;
  inBody = false;
  bodyBytes = textBytes = afterEnd = 0;
  nulAt = controlAt = UINT64_MAX;
  compressed = zStarted = zEnded = zFailed = overLimit = false;
  zError.clear();
  phase_ = Phase::Keyword;
  zs_ = z_stream{};
}

void TextStream::Feed(const uint8_t* p, size_t n) {
  // Takes bytes up to a NUL and returns true once the NUL itself is consumed; without one it uses
  // up the piece and carries on in the next. length counts the whole field without its NUL, while
  // bytes keeps only the beginning, so a huge field costs little memory.
  auto field = [&](Field& f, Utf8Check* utf8) {
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(p, 0, n));
    const size_t k = nul ? static_cast<size_t>(nul - p) : n;
    if (f.bytes.size() < kFieldKept)
      f.bytes.append(reinterpret_cast<const char*>(p), std::min(k, kFieldKept - f.bytes.size()));
    if (utf8)
      utf8->Feed(p, k);
    f.length += k;
    p += k;
    n -= k;
    if (nul) {
      f.ended = true;
      ++p;
      --n;
      return true;
    }
    return false;
  };
  while (n > 0) {
    switch (phase_) {
      case Phase::Keyword:
        // tEXt goes straight to its text, iTXt has a compression flag and method, and zTXt and
        // iCCP have the method alone.
        if (field(keyword, nullptr))
          phase_ = type_ == ChunkType("tEXt")   ? Phase::Body
                   : type_ == ChunkType("iTXt") ? Phase::Flag
                                                : Phase::Method;
        break;
      case Phase::Flag:
        flag = *p++;
        --n;
        phase_ = Phase::Method;
        break;
      case Phase::Method:
        method = *p++;
        --n;
        phase_ = type_ == ChunkType("iTXt") ? Phase::Language : Phase::Body;
        // zTXt and iCCP bodies have no flag and count as compressed; for iTXt this waits until the
        // translated keyword has ended.
        if (type_ != ChunkType("iTXt"))
          compressed = true;
        break;
      case Phase::Language:
        if (field(language, nullptr))
          phase_ = Phase::Translated;
        break;
      case Phase::Translated:
        if (field(translated, &translatedUtf8)) {
          phase_ = Phase::Body;
          compressed = flag == 1;
        }
        break;
      case Phase::Body:
        inBody = true;
        BodyBytes(p, n);
        n = 0;
        break;
    }
  }
  // The last field can end with the chunk's last byte. The body was then reached although it is
  // empty, which differs from a missing NUL.
  if (phase_ == Phase::Body)
    inBody = true;
}

void TextStream::BodyBytes(const uint8_t* p, size_t n) {
  bodyBytes += n;
  if (!compressed) {
    Text(p, n);
    return;
  }
  // With an unknown method, a broken stream or too much output, the body is counted in bodyBytes
  // and otherwise ignored.
  if (method != 0 || zFailed || overLimit)
    return;
  if (zEnded) {
    afterEnd += n;
    return;
  }
  Inflate(p, n);
}

void TextStream::Text(const uint8_t* p, size_t n) {
  // A profile is binary, so only its length is of interest.
  if (type_ == ChunkType("iCCP")) {
    textBytes += n;
    return;
  }
  // Offsets count from the start of the text, not of this piece, so textBytes is raised only after
  // the loop. A NUL is noted apart from the other control characters, and just the first of each
  // kind is kept.
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if (c == 0 && nulAt == UINT64_MAX)
      nulAt = textBytes + i;
    // Latin-1 text has no control characters but the line feed; UTF-8 text
    // is held to the same, for the bytes below 0x80.
    const bool control = (c < 0x20 && c != '\n' && c != 0) || c == 0x7F ||
                         (type_ != ChunkType("iTXt") && c >= 0x80 && c < 0xA0);
    if (control && controlAt == UINT64_MAX)
      controlAt = textBytes + i;
  }
  if (type_ == ChunkType("iTXt"))
    textUtf8.Feed(p, n);
  textBytes += n;
}

void TextStream::Inflate(const uint8_t* p, size_t n) {
  // zlib is started by the first body bytes, so a chunk with an empty or uncompressed body never
  // sets it up. Unlike the image data, zlib reads the header and checksum here itself.
  if (!zStarted) {
    zStarted = true;
    if (inflateInit(&zs_) != Z_OK) {
      zFailed = true;
      zError = "zlib could not start inflating";
      return;
    }
    zInit_ = true;
    out_.resize(16 * 1024);
  }
  zs_.next_in = const_cast<Bytef*>(p);
  zs_.avail_in = static_cast<uInt>(n);
  while (!zEnded) {
    zs_.next_out = out_.data();
    zs_.avail_out = static_cast<uInt>(out_.size());
    const int r = inflate(&zs_, Z_NO_FLUSH);
    const size_t produced = out_.size() - zs_.avail_out;
    // The output is examined before the result is looked at, because the call that ends or breaks
    // the stream can still have produced bytes.
    Text(out_.data(), produced);
    // A small chunk can inflate to an enormous text. Work stops once the limit is passed, by one
    // buffer of 16 KiB at most.
    if (textBytes > kMetadataInflateLimit) {
      overLimit = true;
      Stop();
      return;
    }
    if (r == Z_STREAM_END) {
      zEnded = true;
      // Adds what is left of this piece; BodyBytes adds later pieces whole.
      afterEnd += zs_.avail_in;
      Stop();
      return;
    }
    if (r != Z_OK && r != Z_BUF_ERROR) {
      zFailed = true;
      zError = zs_.msg ? zs_.msg : "inflate failed";
      Stop();
      return;
    }
    // Returns to wait for more input. A completely filled buffer goes round again, as zlib may
    // have more to give without new input.
    if (zs_.avail_in == 0 && zs_.avail_out != 0)
      return;
    if (r == Z_BUF_ERROR)
      return;
  }
}

}  // namespace pngtool::check
