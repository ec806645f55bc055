// The reference host's decompressing stream (Open kind 19): random seeks and
// reads give exactly zlib's bytes with either inflater, interleaved forward
// readers each keep a cursor, backward seeks restart from an access point,
// text streams over a window that lacks the header's first byte, the text
// limit, corrupt and cut data, and a source moved by somebody else between
// reads; through the module, an interlaced decode inflates its data about once,
// both inflaters decode the PngSuite alike, and blocks that end near the ends
// of the stream's source pieces lose no row and keep the checksum's verdict.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "refhost/adler32.h"
#include "refhost/inflate_engine.h"
#include "refhost/refhost.h"
#include "refhost/stream_internal.h"
#include "support/libpng_ref.h"
#include "support/png_builder.h"
#include "support/transcript.h"

namespace {

using testpng::Bytes;

// Code lengths of a small dynamic block that can make a match: literal 'a',
// the end of block and length 3 (symbols 0 to 257), then distances 1 and 2.
std::vector<int> MatchCodeLengths() {
  std::vector<int> lengths(258 + 2, 0);
  lengths['a'] = 1;
  lengths[256] = 2;
  lengths[257] = 2;
  lengths[258] = 1;
  lengths[259] = 1;
  return lengths;
}

// Data with literals and matches at every distance up to 32 KiB, so that the
// inflater's history matters across blocks, snapshots and copies.
Bytes MixedData(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size + 1024);
  while (out.size() < size) {
    size_t literals = rng() % 600;
    for (size_t i = 0; i < literals; i++)
      out.push_back(static_cast<uint8_t>(rng() % 7 == 0 ? rng() : out.size() * 31 >> 3));
    if (out.empty())
      continue;
    size_t distance = 1 + rng() % std::min<size_t>(out.size(), 32768);
    size_t length = 3 + rng() % 900;
    for (size_t i = 0; i < length; i++)
      out.push_back(out[out.size() - distance]);
  }
  out.resize(size);
  return out;
}

Bytes Deflate(const Bytes& data,
              int windowBits = 15,
              int level = 6,
              int strategy = Z_DEFAULT_STRATEGY,
              int memLevel = 8) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, windowBits, memLevel, strategy), Z_OK);
  Bytes out(deflateBound(&zs, data.size()));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Reads count bytes at the stream's position; status in *status.
Bytes ReadSome(HostStream* s, uint32_t count, int32_t* status) {
  Bytes out(count);
  uint32_t got = 0xDEADBEEF;
  *status = s->read(s, out.data(), count, &got);
  EXPECT_LE(got, count);
  out.resize(std::min(got, count));
  return out;
}

// Seven readers over seven equal regions of data, as the Adam7 passes are
// read: each in turn seeks to where it stands and reads `step` bytes, until
// every region is read; each read is checked against data.
void ReadSevenRegionsInTurn(HostStream* s, const Bytes& data, size_t step) {
  const size_t region = data.size() / 7;
  size_t next[7];
  for (size_t r = 0; r < 7; r++)
    next[r] = r * region;
  for (size_t done = 0; done < region; done += step) {
    for (size_t r = 0; r < 7; r++) {
      uint32_t count = static_cast<uint32_t>(std::min<size_t>(step, region - done));
      ASSERT_EQ(s->seek(s, 0, static_cast<uint32_t>(next[r])), 0);
      int32_t status = 0;
      Bytes got = ReadSome(s, count, &status);
      ASSERT_EQ(got.size(), count);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin() + long(next[r]))) << next[r];
      next[r] += count;
    }
  }
}

Bytes ReadAll(HostStream* s, uint32_t chunk = 100000) {
  Bytes all;
  for (int i = 0; i < 100000; i++) {
    int32_t status = 0;
    Bytes part = ReadSome(s, chunk, &status);
    all.insert(all.end(), part.begin(), part.end());
    if (status != 0 || part.empty()) {
      EXPECT_TRUE(part.empty()) << "a nonzero status comes with got 0";
      EXPECT_EQ(status, kStreamEnd);
      break;
    }
  }
  return all;
}

// One test per inflater: zlib always, ISA-L where the build has it.
class InflateStreamTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !refhost::internal::IsalAvailable())
      GTEST_SKIP() << "built without ISA-L";
    refhost::Settings().useIsal = GetParam();
    // The engines themselves, not the whole-data path (WholeInflateTest).
    refhost::Settings().inflateWhole = false;
    refhost::Inflation() = {};
    liveBefore_ = refhost::LiveStreamCount();
  }
  void TearDown() override {
    // The setting picks the inflater of every stream.
    EXPECT_EQ(refhost::Inflation().openedWithIsal, GetParam() ? refhost::Inflation().opened : 0);
    for (HostStream* s : open_)
      refhost::CloseStream(s);
    EXPECT_EQ(refhost::LiveStreamCount(), liveBefore_);
  }

  HostStream* Keep(HostStream* s) {
    EXPECT_NE(s, nullptr);
    if (s != nullptr)
      open_.push_back(s);
    return s;
  }
  HostStream* Memory(const Bytes& b) { return Keep(refhost::OpenMemoryStream(b)); }
  HostStream* Inflate(HostStream* source, uint32_t mode = kInflateModeImage) {
    InflateOpenParams p{};
    p.source = source;
    p.mode = mode;
    HostStream* s = nullptr;
    EXPECT_EQ(source->open(&s, kOpenInflate, &p, 1), 0);
    return Keep(s);
  }
  // Closes a stream early (before the end of the test).
  void Close(HostStream* s) {
    open_.erase(std::find(open_.begin(), open_.end(), s));
    refhost::CloseStream(s);
  }

  refhost::SettingsGuard settings_;
  uint64_t liveBefore_ = 0;
  std::vector<HostStream*> open_;
};

std::string EngineName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Isal" : "Zlib";
}

INSTANTIATE_TEST_SUITE_P(Engines, InflateStreamTest, ::testing::Bool(), EngineName);

TEST_P(InflateStreamTest, RandomSeeksAndReadsGiveZlibsBytes) {
  const Bytes data = MixedData(5u << 20, 1);
  HostStream* s = Inflate(Memory(Deflate(data)));
  std::mt19937 rng(7);
  uint64_t pos = 0;
  for (int op = 0; op < 400; op++) {
    // Sequential reads, short hops both ways, far jumps and jumps past the end.
    switch (rng() % 5) {
      case 0:
        break;
      case 1:
        pos = rng() % (data.size() + 1000);
        ASSERT_EQ(s->seek(s, 0, static_cast<uint32_t>(pos)), 0);
        break;
      case 2: {
        int32_t step = static_cast<int32_t>(rng() % 200000) - 100000;
        if (static_cast<int64_t>(pos) + step < 0)
          step = -static_cast<int32_t>(pos);
        pos = static_cast<uint64_t>(static_cast<int64_t>(pos) + step);
        ASSERT_EQ(s->seek(s, 1, static_cast<uint32_t>(step)), 0);
        break;
      }
      case 3:
        pos = data.size() - rng() % 70000;
        ASSERT_EQ(s->seekWide(s, 0, static_cast<int64_t>(pos)), 0);
        break;
      case 4:
        pos = rng() % 3000;
        ASSERT_EQ(s->seek(s, 0, static_cast<uint32_t>(pos)), 0);
        break;
    }
    uint32_t told = 0;
    ASSERT_EQ(s->tell(s, &told), 0);
    ASSERT_EQ(told, pos);
    uint32_t count = static_cast<uint32_t>(rng() % 4 == 0 ? 1 + rng() % 600000 : 1 + rng() % 5000);
    int32_t status = 0;
    Bytes got = ReadSome(s, count, &status);
    size_t expect = pos < data.size() ? std::min<size_t>(count, data.size() - pos) : 0;
    ASSERT_EQ(got.size(), expect) << "op " << op << " at " << pos;
    ASSERT_EQ(status, expect == 0 ? kStreamEnd : 0);
    ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin() + static_cast<ptrdiff_t>(pos)))
        << "op " << op << " at " << pos;
    pos += got.size();
  }
}

TEST_P(InflateStreamTest, InterleavedForwardReadersEachKeepACursor) {
  // Seven readers over seven far-apart regions, in turn, as the Adam7 passes
  // are read: everything is inflated about once, nothing restarts.
  const Bytes data = MixedData(7u << 20, 2);
  HostStream* s = Inflate(Memory(Deflate(data)));
  ASSERT_NO_FATAL_FAILURE(ReadSevenRegionsInTurn(s, data, 3000));
  EXPECT_EQ(refhost::Inflation().restarts, 0u);
  EXPECT_LE(refhost::Inflation().inflatedBytes, data.size() * 5 / 2);
}

TEST_P(InflateStreamTest, OutputPassedOnTheWayIsKeptWithinTheBudget) {
  // Seven readers over seven regions, reading in turn from the first region
  // to the last: to reach the last region the stream inflates the six before
  // it, and keeps what the budget allows of that for their readers.
  const Bytes data = MixedData(3u << 20, 15);
  const Bytes z = Deflate(data);
  struct Case {
    uint64_t budget;
    size_t inflatedAtMost;  // in bytes
    size_t inflatedAtLeast;
  };
  const Case cases[] = {
      {4u << 20, data.size(), data.size()},  // all of it kept: inflated once
      {1u << 20, data.size() * 3 / 2, data.size() + (1u << 19)},
      {0, data.size() * 2, data.size() * 5 / 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    refhost::Settings().inflateKeepBytes = c.budget;
    refhost::Inflation() = {};
    HostStream* s = Inflate(Memory(z));
    ASSERT_NO_FATAL_FAILURE(ReadSevenRegionsInTurn(s, data, 5000));
    EXPECT_LE(refhost::Inflation().inflatedBytes, c.inflatedAtMost);
    EXPECT_GE(refhost::Inflation().inflatedBytes, c.inflatedAtLeast);
    // Kept output serves a backward seek as well as any other.
    ASSERT_EQ(s->seek(s, 0, 12345), 0);
    int32_t status = 0;
    EXPECT_EQ(ReadSome(s, 70000, &status), Bytes(data.begin() + 12345, data.begin() + 82345));
    Close(s);
  }
}

TEST_P(InflateStreamTest, BackwardSeekRestartsFromANearbyAccessPoint) {
  const Bytes data = MixedData(6u << 20, 3);
  HostStream* s = Inflate(Memory(Deflate(data)));
  ASSERT_EQ(ReadAll(s), data);
  uint64_t before = refhost::Inflation().inflatedBytes;
  for (size_t target :
       {data.size() - 10, size_t{4u << 20} + 12345, size_t{1u << 20} - 1, size_t{5}}) {
    ASSERT_EQ(s->seek(s, 0, static_cast<uint32_t>(target)), 0);
    int32_t status = 0;
    Bytes got = ReadSome(s, 10, &status);
    ASSERT_EQ(got, Bytes(data.begin() + long(target), data.begin() + long(target) + 10));
  }
  EXPECT_GE(refhost::Inflation().restarts, 3u);
  // Each restart inflates at most an access-point gap and a block, never the
  // whole prefix.
  EXPECT_LT(refhost::Inflation().inflatedBytes - before, 4 * (size_t{3} << 19));
}

TEST_P(InflateStreamTest, LongStreamsKeepNearbyAccessPoints) {
  // Enough output to make the stream thin out its access points: restarts
  // still begin a few MiB before their target at most, at any depth.
  static const Bytes data = [] {
    const Bytes unit = MixedData(1u << 20, 11);
    Bytes d;
    d.reserve(size_t{160} << 20);
    for (uint8_t copy = 0; copy < 160; copy++) {
      size_t at = d.size();
      d.insert(d.end(), unit.begin(), unit.end());
      for (size_t i = at; i < d.size(); i += 4096)
        d[i] = copy;
    }
    return d;
  }();
  static const Bytes z = Deflate(data, 15, 1);
  HostStream* s = Inflate(Memory(z));
  ASSERT_EQ(ReadAll(s, 1u << 20), data);
  std::mt19937 rng(12);
  for (int i = 0; i < 24; i++) {
    size_t target = rng() % (data.size() - 1000);
    uint64_t before = refhost::Inflation().inflatedBytes;
    ASSERT_EQ(s->seek(s, 0, static_cast<uint32_t>(target)), 0);
    int32_t status = 0;
    Bytes got = ReadSome(s, 1000, &status);
    ASSERT_EQ(got, Bytes(data.begin() + long(target), data.begin() + long(target) + 1000))
        << target;
    EXPECT_LE(refhost::Inflation().inflatedBytes - before, size_t{3} << 20) << target;
  }
}

TEST_P(InflateStreamTest, EndOfDataShortGotThenEnd) {
  const Bytes data = MixedData(1000, 4);
  HostStream* s = Inflate(Memory(Deflate(data)));
  int32_t status = 0;
  ASSERT_EQ(s->seek(s, 0, 990), 0);
  EXPECT_EQ(ReadSome(s, 50, &status), Bytes(data.begin() + 990, data.end()));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(ReadSome(s, 50, &status).empty());
  EXPECT_EQ(status, kStreamEnd);
  // Past the end, and before the start.
  ASSERT_EQ(s->seek(s, 0, 5000), 0);
  EXPECT_TRUE(ReadSome(s, 1, &status).empty());
  EXPECT_EQ(status, kStreamEnd);
  EXPECT_EQ(s->seek(s, 1, static_cast<uint32_t>(-6000)), kStreamEnd);
  uint32_t told = 0;
  ASSERT_EQ(s->tell(s, &told), 0);
  EXPECT_EQ(told, 5000u);
  EXPECT_EQ(s->seek(s, 2, 0), refhost::kStreamFailed);
  ASSERT_EQ(s->seek(s, 0, 0), 0);
  EXPECT_EQ(ReadAll(s, 7), data);
}

TEST_P(InflateStreamTest, TextStreamOverAWindowWithoutTheFirstHeaderByte) {
  // Every window size the header can declare: the missing first byte differs.
  // Short text, with the whole-data path on, is inflated at once from the
  // made-up header byte and the window's bytes.
  for (bool whole : {false, true})
    for (size_t size : {size_t{70000}, size_t{3000}}) {
      refhost::Settings().inflateWhole = whole;
      const Bytes text = MixedData(size, 5);
      for (int windowBits = 9; windowBits <= 15; windowBits++) {
        SCOPED_TRACE(std::to_string(windowBits) + (whole ? ", at once" : "") + ", " +
                     std::to_string(size));
        Bytes file = {'j', 'u', 'n', 'k'};
        Bytes z = Deflate(text, windowBits);
        file.insert(file.end(), z.begin(), z.end());
        file.insert(file.end(), {1, 2, 3, 4});
        HostStream* source = Memory(file);
        WindowOpenParams w{source, 5, 4 + z.size()};
        HostStream* window = nullptr;
        ASSERT_EQ(source->open(&window, kOpenWindow, &w, 1), 0);
        Keep(window);
        const uint64_t atOnce = refhost::Inflation().inflatedWhole;
        HostStream* s = Inflate(window, kInflateModeText);
        EXPECT_EQ(ReadAll(s, 256), text);
        EXPECT_EQ(refhost::Inflation().inflatedWhole - atOnce, whole && size < 32768 ? 1u : 0u);
        Close(s);
      }
    }
}

TEST_P(InflateStreamTest, TextStreamStopsAtTheLimit) {
  const Bytes text(300000, 'a');
  Bytes z = Deflate(text);
  refhost::Settings().textInflateLimit = 1000;
  HostStream* s = Inflate(Memory(Bytes(z.begin() + 1, z.end())), kInflateModeText);
  EXPECT_EQ(ReadAll(s, 256), Bytes(1000, 'a'));
  EXPECT_LE(refhost::Inflation().inflatedBytes, 1u << 20);
  // Image data has no such limit.
  HostStream* image = Inflate(Memory(z));
  EXPECT_EQ(ReadAll(image).size(), text.size());
}

TEST_P(InflateStreamTest, CorruptOrCutDataEndsTheStream) {
  const Bytes data = MixedData(400000, 6);
  const Bytes z = Deflate(data);
  struct Case {
    const char* name;
    Bytes compressed;
    bool prefixOfData;  // what is delivered is the start of the data
    bool failed;        // the stream reports the data corrupt (as against cut)
  };
  Bytes badMethod = z;
  badMethod[0] = 0x77;
  ASSERT_GT(z.size(), 200u);
  Bytes badCheck = z;
  badCheck[z.size() - 1] ^= 0x40;
  Bytes badData = z;
  for (size_t i = 100; i < 140; i++)
    badData[i] = 0xFF;
  Bytes dictionary = {0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00};  // FDICT set
  const auto failed = [](HostStream* s) {
    uint32_t value = 2;
    EXPECT_EQ(s->getInfo(s, refhost::internal::kInfoInflateFailed, &value), 0);
    return value;
  };
  // A bad checksum counts only where the host verifies it; its bytes are
  // delivered in full either way.
  for (bool check : {false, true}) {
    refhost::Settings().checkAdler = check;
    const Case cases[] = {
        {"BadHeader", badMethod, true, true},
        {"PresetDictionary", dictionary, true, true},
        {"BadAdler", badCheck, true, check},
        {"BadData", badData, false, true},
        {"CutInHalf", Bytes(z.begin(), z.begin() + long(z.size() / 2)), true, false},
        {"CutInHeader", Bytes(z.begin(), z.begin() + 1), true, false},
        {"Empty", Bytes{}, true, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (check ? " checked" : " unchecked"));
      HostStream* s = Inflate(Memory(c.compressed));
      Bytes got = ReadAll(s, 4096);
      EXPECT_LE(got.size(), data.size());
      if (c.prefixOfData) {
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
      }
      if (std::string(c.name) == "BadAdler") {
        EXPECT_EQ(got, data);
      }
      EXPECT_EQ(failed(s), c.failed ? 1u : 0u);
      // Whatever way it is reached, each offset gives what the first reading
      // gave, the end stays where it was, and so does the verdict (inflation
      // started again after the end skips the checksum).
      std::mt19937 rng(14);
      for (int op = 0; op < 40; op++) {
        size_t pos = rng() % (got.size() + 100);
        ASSERT_EQ(s->seek(s, 0, static_cast<uint32_t>(pos)), 0);
        uint32_t count = static_cast<uint32_t>(1 + rng() % 100000);
        int32_t status = 0;
        Bytes part = ReadSome(s, count, &status);
        size_t from = std::min(pos, got.size());
        ASSERT_EQ(part.size(), std::min<size_t>(count, got.size() - from)) << pos;
        ASSERT_TRUE(
            std::equal(part.begin(), part.end(), got.begin() + static_cast<ptrdiff_t>(from)));
        EXPECT_EQ(status, part.empty() ? kStreamEnd : 0);
      }
      EXPECT_EQ(failed(s), c.failed ? 1u : 0u);
      Close(s);
    }
  }
}

TEST_P(InflateStreamTest, SourceMovedByAnotherReaderBetweenReads) {
  // The source is shared: between two reads somebody else seeks it. The
  // stream must go on from its own place, not from wherever the source stands.
  const Bytes data = MixedData(4u << 20, 8);
  const Bytes z = Deflate(data);
  HostStream* source = Memory(z);
  HostStream* s = Inflate(source);
  std::mt19937 rng(9);
  Bytes got;
  while (got.size() < data.size()) {
    int32_t status = 0;
    Bytes part = ReadSome(s, static_cast<uint32_t>(1 + rng() % 200000), &status);
    ASSERT_FALSE(part.empty()) << "at " << got.size();
    got.insert(got.end(), part.begin(), part.end());
    ASSERT_EQ(source->seek(source, 0, static_cast<uint32_t>(rng() % z.size())), 0);
    Bytes scratch(100);
    uint32_t n = 0;
    source->read(source, scratch.data(), 100, &n);
  }
  EXPECT_EQ(got, data);
}

TEST_P(InflateStreamTest, SeparateStreamsOverOneSourceDoNotDisturbEachOther) {
  const Bytes data = MixedData(3u << 20, 10);
  HostStream* source = Memory(Deflate(data));
  HostStream* a = Inflate(source);
  HostStream* b = Inflate(source);
  Bytes fromA, fromB;
  for (int i = 0; i < 10000 && (fromA.size() < data.size() || fromB.size() < data.size()); i++) {
    int32_t status = 0;
    Bytes pa = ReadSome(a, 70001, &status);
    Bytes pb = ReadSome(b, 130003, &status);
    fromA.insert(fromA.end(), pa.begin(), pa.end());
    fromB.insert(fromB.end(), pb.begin(), pb.end());
  }
  EXPECT_EQ(fromA, data);
  EXPECT_EQ(fromB, data);
  EXPECT_EQ(refhost::Inflation().opened, 2u);
}

// --- Damaged data: both inflaters end exactly where zlib does ----------------

// zlib's own verdict on a whole buffer: the bytes it delivers and whether it
// fails (an error, as against data that merely ends).
struct Verdict {
  Bytes bytes;
  bool failed = false;
  bool operator==(const Verdict&) const = default;
};

Verdict ZlibVerdict(const Bytes& z) {
  z_stream zs{};
  EXPECT_EQ(inflateInit(&zs), Z_OK);
  Verdict v;
  uint8_t buf[4096];
  zs.next_in = const_cast<Bytef*>(z.data());
  zs.avail_in = static_cast<uInt>(z.size());
  for (;;) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    v.bytes.insert(v.bytes.end(), buf, buf + (sizeof buf - zs.avail_out));
    if (rc == Z_STREAM_END)
      break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      v.failed = true;
      break;
    }
    if (rc == Z_BUF_ERROR && zs.avail_out != 0)
      break;  // the input has run out
  }
  inflateEnd(&zs);
  return v;
}

// zlib's verdict includes the checksum, so the stream verifies it here.
// whole: small data may be inflated at once instead of by the engine.
Verdict StreamVerdict(const Bytes& z, bool isal, uint32_t chunk, bool whole = false) {
  refhost::Settings().useIsal = isal;
  refhost::Settings().checkAdler = true;
  refhost::Settings().inflateWhole = whole;
  refhost::StreamHandle src(refhost::OpenMemoryStream(z));
  InflateOpenParams p{};
  p.source = src;
  p.mode = kInflateModeImage;
  HostStream* s = nullptr;
  Verdict v;
  EXPECT_EQ(src->open(&s, kOpenInflate, &p, 1), 0);
  if (s != nullptr) {
    v.bytes = ReadAll(s, chunk);
    uint32_t failed = 0;
    EXPECT_EQ(s->getInfo(s, refhost::internal::kInfoInflateFailed, &failed), 0);
    v.failed = failed != 0;
    refhost::CloseStream(s);
  }
  src.reset();
  return v;
}

// Reads a stream unchecked by seven readers at once (seven engines), each
// from its region's start, and closes it: what it leaves behind serves the
// next stream on the thread.
void ReadUncheckedBySevenReaders(const Bytes& z, bool isal, size_t size) {
  refhost::Settings().useIsal = isal;
  refhost::Settings().checkAdler = false;
  refhost::StreamHandle src(refhost::OpenMemoryStream(z));
  InflateOpenParams p{};
  p.source = src;
  p.mode = kInflateModeImage;
  HostStream* s = nullptr;
  ASSERT_EQ(src->open(&s, kOpenInflate, &p, 1), 0);
  for (size_t turn = 0; turn < 3; ++turn)
    for (size_t r = 0; r < 7; ++r) {
      int32_t status = 0;
      s->seek(s, 0, static_cast<uint32_t>(r * size / 7 + turn * 5000));
      ReadSome(s, 5000, &status);
    }
  refhost::CloseStream(s);
}

// Streams that failed, were cut, ran without the checksum or ended early
// hand their engines and blocks on to the next stream on the thread; each
// stream still gives zlib's bytes and zlib's verdict, its checksum checked.
TEST(InflateReuseTest, StreamsAfterOthersGiveZlibsVerdicts) {
  refhost::SettingsGuard guard;
  const Bytes data = MixedData(300000, 31);
  const Bytes z = Deflate(data);
  Bytes badCheck = z;
  badCheck.back() ^= 0x40;
  Bytes badData = z;
  for (size_t i = 100; i < 140; i++)
    badData[i] = 0xFF;
  const Bytes cut(z.begin(), z.begin() + static_cast<ptrdiff_t>(z.size() / 2));
  const Bytes small = Deflate(MixedData(40, 32));
  Bytes smallBadCheck = small;
  smallBadCheck.back() ^= 1;
  const Bytes* const streams[] = {&badData, &small, &cut, &smallBadCheck, &z, &badCheck};
  for (bool isal : {false, true}) {
    if (isal && !refhost::internal::IsalAvailable())
      continue;
    for (int round = 0; round < 2; ++round)
      for (size_t i = 0; i < std::size(streams); ++i) {
        SCOPED_TRACE(std::string(isal ? "ISA-L" : "zlib") + ", stream " + std::to_string(i));
        const Bytes& c = *streams[i];
        ReadUncheckedBySevenReaders(c, isal, data.size());
        EXPECT_EQ(StreamVerdict(c, isal, 4096), ZlibVerdict(c));
        EXPECT_EQ(StreamVerdict(c, isal, 7), ZlibVerdict(c));
      }
  }
}

struct DamageStream {
  const char* name;
  Bytes z;
};

// Small real streams of each block kind, several blocks each, with matches
// reaching across blocks, and a PngSuite file's image data.
Bytes CompressWith(const Bytes& data, int level, int strategy, int memLevel = 1) {
  return Deflate(data, 15, level, strategy, memLevel);
}

// The image data of a PngSuite file: its IDAT chunks' data joined.
Bytes SuiteImageData(const std::string& name) {
  std::ifstream in(std::string(PNGFILTER_TEST_DATA) + "/pngsuite/" + name, std::ios::binary);
  Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes data;
  for (size_t at = 8; at + 12 <= file.size();) {
    size_t length = (size_t{file[at]} << 24) | (size_t{file[at + 1]} << 16) |
                    (size_t{file[at + 2]} << 8) | file[at + 3];
    if (length > file.size() - at - 12)
      break;
    if (std::memcmp(&file[at + 4], "IDAT", 4) == 0)
      data.insert(data.end(), file.begin() + static_cast<ptrdiff_t>(at + 8),
                  file.begin() + static_cast<ptrdiff_t>(at + 8 + length));
    at += 12 + length;
  }
  EXPECT_GT(data.size(), 1000u) << name;
  return data;
}

std::vector<DamageStream> DamageStreams() {
  return {
      {"Dynamic", CompressWith(MixedData(6000, 21), 6, Z_DEFAULT_STRATEGY)},
      {"Fixed", CompressWith(MixedData(3000, 22), 6, Z_FIXED)},
      {"Stored", CompressWith(MixedData(700, 23), 0, Z_DEFAULT_STRATEGY)},
      {"Huffman", CompressWith(MixedData(2500, 24), 6, Z_HUFFMAN_ONLY)},
      // A real image's data: a flip near its end made ISA-L keep back a
      // byte that zlib delivers.
      {"PngSuiteImageData", SuiteImageData("basn6a16.png")},
  };
}

// Every byte of each stream is damaged with several masks, and both
// inflaters must give zlib's bytes and zlib's verdict.
TEST(InflateDamageTest, EveryBitFlipEndsWhereZlibEnds) {
  const refhost::SettingsGuard settings;
  const std::vector<DamageStream> streams = DamageStreams();
  const uint8_t masks[] = {0x01, 0x08, 0x40, 0x81, 0xFF};
  bool isal = refhost::internal::IsalAvailable();
  int failures = 0;
  for (const DamageStream& st : streams) {
    SCOPED_TRACE(st.name);
    ASSERT_EQ(ZlibVerdict(st.z).failed, false);
    for (size_t at = 0; at < st.z.size(); at++) {
      for (uint8_t mask : masks) {
        Bytes z = st.z;
        z[at] ^= mask;
        Verdict want = ZlibVerdict(z);
        failures += want.failed ? 1 : 0;
        uint32_t chunk = 1 + static_cast<uint32_t>((at * 7919 + mask) % 3000);
        ASSERT_EQ(StreamVerdict(z, false, chunk), want) << "byte " << at << " mask " << int{mask};
        ASSERT_EQ(StreamVerdict(z, false, chunk, true), want)
            << "byte " << at << " mask " << int{mask} << ", inflated at once";
        if (isal) {
          ASSERT_EQ(StreamVerdict(z, true, chunk), want) << "byte " << at << " mask " << int{mask};
        }
      }
    }
  }
  // Most damage is found (at the latest by the checksum).
  EXPECT_GT(failures, 1000);
}

// Each stream cut after every byte: both inflaters deliver every byte zlib
// decodes from what is left, the last symbols of the cut block included.
TEST(InflateDamageTest, EveryCutDeliversWhatZlibDelivers) {
  const refhost::SettingsGuard settings;
  const bool isal = refhost::internal::IsalAvailable();
  std::vector<DamageStream> streams = DamageStreams();
  // A Huffman-only stream of long blocks: cut inside one, ISA-L on its own
  // keeps back a symbol or two that zlib delivers.
  streams.push_back({"LongHuffman", CompressWith(MixedData(6000, 25), 6, Z_HUFFMAN_ONLY, 8)});
  for (const DamageStream& st : streams) {
    SCOPED_TRACE(st.name);
    for (size_t n = 0; n < st.z.size(); n++) {
      const Bytes z(st.z.begin(), st.z.begin() + long(n));
      const Verdict want = ZlibVerdict(z);
      const uint32_t chunk = 1 + static_cast<uint32_t>((n * 7919) % 3000);
      ASSERT_EQ(StreamVerdict(z, false, chunk), want) << "cut at " << n;
      ASSERT_EQ(StreamVerdict(z, false, chunk, true), want) << "cut at " << n << ", at once";
      if (isal) {
        ASSERT_EQ(StreamVerdict(z, true, chunk), want) << "cut at " << n;
      }
    }
  }
}

// Deflate bits written by hand, for code sets no compressor makes.
class Bits {
 public:
  void Put(uint32_t value, int count) {
    for (int i = 0; i < count; i++, n_++) {
      if (n_ % 8 == 0)
        bytes_.push_back(0);
      bytes_.back() |= static_cast<uint8_t>(((value >> i) & 1) << (n_ % 8));
    }
  }
  // A Huffman code, most significant bit first.
  void Code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; i--)
      Put((code >> i) & 1, 1);
  }
  // A dynamic block header for these code lengths (lit/len, then distance),
  // each length sent as a 3-bit code-length code, and the canonical codes.
  std::vector<uint32_t> Dynamic(bool final, const std::vector<int>& lengths, size_t nlen) {
    Put(final ? 1 : 0, 1);
    Put(2, 2);
    Put(static_cast<uint32_t>(nlen - 257), 5);
    Put(static_cast<uint32_t>(lengths.size() - nlen - 1), 5);
    Put(18 - 4, 4);  // code-length codes in the order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
    const int order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (int o : order)
      Put(o <= 7 ? 3 : 0, 3);
    for (int len : lengths)
      Code(static_cast<uint32_t>(len), 3);
    return Canonical(lengths, 0, nlen);
  }
  static std::vector<uint32_t> Canonical(const std::vector<int>& lengths, size_t from, size_t to) {
    std::vector<uint32_t> codes(lengths.size());
    uint32_t code = 0;
    for (int len = 1; len <= 15; len++) {
      for (size_t i = from; i < to; i++)
        if (lengths[i] == len)
          codes[i] = code++;
      code <<= 1;
    }
    return codes;
  }
  Bytes Zlib(const Bytes& data) {
    while (n_ % 8 != 0)
      Put(0, 1);
    uint32_t a = static_cast<uint32_t>(adler32(1, data.data(), static_cast<uInt>(data.size())));
    // Sized up front: GCC 12 at -O3 warns (-Warray-bounds) about an insert
    // that grows a vector it sized from a list.
    Bytes out(2 + bytes_.size());
    out[0] = 0x78;
    out[1] = 0x01;
    std::copy(bytes_.begin(), bytes_.end(), out.begin() + 2);
    for (int i = 3; i >= 0; i--)
      out.push_back(static_cast<uint8_t>(a >> (8 * i)));
    return out;
  }

 private:
  Bytes bytes_;
  int n_ = 0;
};

// Streams with faults that only a strict reading finds, behind a good block:
// both inflaters deliver the good block's bytes and fail where zlib fails.
TEST(InflateDamageTest, CodeSetsAndDistancesZlibRejects) {
  const refhost::SettingsGuard settings;
  const Bytes good = MixedData(5000, 31);
  const Bytes goodZ = Deflate(good);
  // The good data as a stored block, so that a crafted block can follow.
  auto withGoodBlock = [&](Bits& b) {
    b.Put(0, 1);
    b.Put(0, 2);
    b.Put(0, 5);
    b.Put(static_cast<uint32_t>(good.size()), 16);
    b.Put(static_cast<uint32_t>(~good.size()) & 0xFFFF, 16);
    for (uint8_t v : good)
      b.Put(v, 8);
  };
  struct Case {
    const char* name;
    Bytes z;
    Bytes data;  // what the stream would hold if it were accepted
  };
  std::vector<Case> cases;
  // Literal/length lengths 'a' 2, 'b' 2, end 2: an incomplete set. The data
  // never uses the missing code, and the checksum fits.
  for (bool behind : {false, true}) {
    Bits b;
    if (behind)
      withGoodBlock(b);
    std::vector<int> lengths(258 + 1, 0);
    lengths['a'] = 2;
    lengths['b'] = 2;
    lengths[256] = 2;
    lengths[258] = 1;  // one distance code
    auto codes = b.Dynamic(true, lengths, 257);
    Bytes data = behind ? good : Bytes{};
    for (char c : std::string("abba")) {
      b.Code(codes[static_cast<uint8_t>(c)], 2);
      data.push_back(static_cast<uint8_t>(c));
    }
    b.Code(codes[256], 2);
    cases.push_back(
        {behind ? "IncompleteLiteralsBehindAGoodBlock" : "IncompleteLiterals", b.Zlib(data), data});
  }
  // The same with 'a' of length 1: over-subscribed.
  {
    Bits b;
    withGoodBlock(b);
    std::vector<int> lengths(258 + 1, 0);
    lengths['a'] = 1;
    lengths['b'] = 2;
    lengths[256] = 2;
    lengths[258] = 1;
    lengths['c'] = 2;
    auto codes = b.Dynamic(true, lengths, 257);
    b.Code(codes['a'], 1);
    b.Code(codes[256], 2);
    Bytes data = good;
    data.push_back('a');
    cases.push_back({"OverSubscribedLiterals", b.Zlib(data), data});
  }
  // One distance code, and a match that uses the code left out.
  {
    Bits b;
    withGoodBlock(b);
    std::vector<int> lengths(258 + 1, 0);
    lengths['a'] = 1;
    lengths[256] = 2;
    lengths[257] = 2;  // length 3
    lengths[258] = 1;  // distance code 0: distance 1
    auto codes = b.Dynamic(true, lengths, 258);
    b.Code(codes['a'], 1);
    b.Code(codes[257], 2);
    b.Code(1, 1);  // the distance code nobody has
    b.Code(codes[256], 2);
    Bytes data = good;
    data.insert(data.end(), {'a', 'a', 'a', 'a'});
    cases.push_back({"MissingDistanceCode", b.Zlib(data), data});
  }
  // A match reaching before the start of the data, as the first symbol and
  // as the first symbol after a flush.
  for (bool behind : {false, true}) {
    Bits b;
    auto codes = b.Dynamic(!behind, MatchCodeLengths(), 258);
    b.Code(codes[257], 2);
    b.Code(1, 1);  // distance 2 with nothing before it
    b.Code(codes[256], 2);
    cases.push_back({behind ? "TooFarBackNotFinal" : "TooFarBack", b.Zlib({}), {}});
  }
  bool isal = refhost::internal::IsalAvailable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict want = ZlibVerdict(c.z);
    EXPECT_TRUE(want.failed);
    EXPECT_LT(want.bytes.size(), c.data.size() + 1);
    EXPECT_EQ(StreamVerdict(c.z, false, 4096), want);
    EXPECT_EQ(StreamVerdict(c.z, false, 4096, true), want) << "inflated at once";
    if (isal) {
      EXPECT_EQ(StreamVerdict(c.z, true, 4096), want);
    }
  }
  // The good block itself decodes.
  EXPECT_EQ(StreamVerdict(goodZ, isal, 4096), (Verdict{good, false}));
}

// Small image data held whole is inflated at once where that is sure to give
// the engines' bytes, and by the engine from its start otherwise. Each case
// is read with the whole-data path on and off, with each inflater, straight
// through and by a reader that starts far into the data: the bytes, the
// verdict and the counters are the same (and zlib's), and the path is taken
// exactly where the case says.
struct WholeCase {
  const char* name;
  Bytes z;
  bool atOnce;  // the whole-data path takes it
};
void PrintTo(const WholeCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<WholeCase> WholeCases() {
  std::vector<WholeCase> cases;
  const Bytes one = Deflate(MixedData(5000, 41), 15, 9);  // one final dynamic block
  cases.push_back({"OneDynamicBlock", one, true});
  Bytes after = one;
  after.insert(after.end(), {0x00, 0xFF, 0x78, 0x9C, 0x12, 0x34});
  cases.push_back({"BytesAfterTheStream", after, true});
  Bytes corrupt = one;
  corrupt[one.size() / 2] ^= 0x24;
  cases.push_back({"CorruptInsideTheBlock", corrupt, false});
  cases.push_back({"CutShort", Bytes(one.begin(), one.end() - 6), false});
  cases.push_back({"TrailerCutShort", Bytes(one.begin(), one.end() - 2), false});
  Bytes badCheck = one;
  badCheck.back() ^= 1;
  cases.push_back({"ChecksumMismatch", badCheck, false});
  // Output past the first step's 64 KiB is inflated at once while it fits
  // the first 256 KiB block; output that fills the block exactly is left to
  // the engine, which stops there; a byte less is inflated at once.
  const Bytes pattern = MixedData(600, 42);
  const struct {
    const char* name;
    size_t size;
    bool atOnce;
  } sizes[] = {{"PastTheFirstStep", 65536, true},
               {"JustUnderTheBlock", (256u << 10) - 1, true},
               {"FillsTheBlock", 256u << 10, false}};
  for (const auto& z : sizes) {
    Bytes data;
    while (data.size() < z.size)
      data.insert(data.end(), pattern.begin(), pattern.end());
    data.resize(z.size);
    cases.push_back({z.name, Deflate(data, 15, 9), z.atOnce});
  }
  // A complete dynamic block whose first match reaches before the start.
  {
    Bits b;
    auto codes = b.Dynamic(true, MatchCodeLengths(), 258);
    b.Code(codes['a'], 1);
    b.Code(codes[257], 2);
    b.Code(1, 1);  // distance 2, one byte out
    b.Code(codes[256], 2);
    cases.push_back({"FarDistance", b.Zlib({'a', 'a', 'a', 'a'}), false});
  }
  // A fixed block with length symbol 286, which zlib refuses and libdeflate
  // reads as a length of 258, with the trailer of that reading: it must not
  // reach libdeflate.
  {
    Bits b;
    b.Put(1, 1);
    b.Put(1, 2);
    b.Code(0x30 + 'a', 8);
    b.Code(0xC0 + 6, 8);  // symbol 286
    b.Code(0, 5);         // distance 1
    b.Code(0, 7);         // end of block
    cases.push_back({"FixedBlockWithSymbol286", b.Zlib(Bytes(259, 'a')), false});
  }
  // Any other kind of data is inflated at once by zlib, and counts when it
  // ends with its trailer: a fixed block, or two blocks (a stored one, then
  // a final fixed one).
  cases.push_back({"FixedBlock", Deflate(MixedData(2000, 43), 15, 6, Z_FIXED), true});
  {
    Bits b;
    b.Put(0, 1);
    b.Put(0, 2);
    b.Put(0, 5);
    b.Put(3, 16);
    b.Put(0xFFFC, 16);
    for (char v : {'x', 'y', 'z'})
      b.Put(static_cast<uint8_t>(v), 8);
    b.Put(1, 1);
    b.Put(1, 2);
    b.Code(0x30 + 'a', 8);
    b.Code(0, 7);
    cases.push_back({"TwoBlocks", b.Zlib({'x', 'y', 'z', 'a'}), true});
  }
  return cases;
}

class WholeInflateTest : public ::testing::TestWithParam<WholeCase> {};

std::string WholeCaseName(const ::testing::TestParamInfo<WholeCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeInflateTest, ::testing::ValuesIn(WholeCases()), WholeCaseName);

TEST_P(WholeInflateTest, GivesTheEnginesBytesVerdictAndCounts) {
  const refhost::SettingsGuard settings;
  const WholeCase& c = GetParam();
  const Verdict want = ZlibVerdict(c.z);
  struct Seen {
    Verdict straight, fromFar;
    uint64_t inflated = 0, errors = 0, mismatches = 0, restarts = 0, atOnce = 0;
  };
  auto read = [&](bool isal, bool whole) {
    Seen seen;
    refhost::Inflation() = {};
    seen.straight = StreamVerdict(c.z, isal, 4096, whole);
    // A reader far into the data first, then one from its start, on one
    // stream: both served by whatever the first read inflated.
    refhost::StreamHandle src(refhost::OpenMemoryStream(c.z));
    InflateOpenParams p{};
    p.source = src;
    p.mode = kInflateModeImage;
    HostStream* s = nullptr;
    EXPECT_EQ(src->open(&s, kOpenInflate, &p, 1), 0);
    const uint32_t far = static_cast<uint32_t>(want.bytes.size() * 3 / 4);
    EXPECT_EQ(s->seek(s, 0, far), 0);
    int32_t status = 0;
    Bytes tail = ReadSome(s, 1u << 20, &status);
    EXPECT_EQ(s->seek(s, 0, 0), 0);
    seen.fromFar.bytes = ReadAll(s, 333);
    uint32_t failed = 0;
    EXPECT_EQ(s->getInfo(s, refhost::internal::kInfoInflateFailed, &failed), 0);
    seen.fromFar.failed = failed != 0;
    if (!seen.fromFar.failed) {
      EXPECT_EQ(tail, Bytes(seen.fromFar.bytes.begin() + far, seen.fromFar.bytes.end()));
    }
    refhost::CloseStream(s);
    const refhost::InflateCounters& n = refhost::Inflation();
    seen.inflated = n.inflatedBytes;
    seen.errors = n.dataErrors;
    seen.mismatches = n.checksumMismatches;
    seen.restarts = n.restarts;
    seen.atOnce = n.inflatedWhole;
    return seen;
  };
  for (bool isal : {false, true}) {
    if (isal && !refhost::internal::IsalAvailable())
      continue;
    SCOPED_TRACE(isal ? "ISA-L" : "zlib");
    const Seen engine = read(isal, false);
    const Seen whole = read(isal, true);
    EXPECT_EQ(engine.straight, want);
    EXPECT_EQ(whole.straight, want);
    EXPECT_EQ(whole.fromFar, engine.fromFar);
    EXPECT_EQ(whole.inflated, engine.inflated);
    EXPECT_EQ(whole.errors, engine.errors);
    EXPECT_EQ(whole.mismatches, engine.mismatches);
    EXPECT_EQ(whole.restarts, engine.restarts);
    EXPECT_EQ(engine.atOnce, 0u);
    EXPECT_EQ(whole.atOnce, c.atOnce ? 2u : 0u);
  }
}

// --- Through the module -------------------------------------------------------

const refhost::Module& Loaded() {
  static refhost::Module m = refhost::LoadModule(PNGFILTER_MODULE_PATH);
  return m;
}

// A photo-like RGB image big enough that its image data spans many pieces of
// the stream's source reads and its passes lie megabytes apart.
std::vector<Bytes> PhotoRows(uint32_t width, uint32_t height) {
  const Bytes noise = MixedData(size_t{width} * 3 * 64, 13);
  std::vector<Bytes> rows(height);
  for (uint32_t y = 0; y < height; y++) {
    rows[y].resize(size_t{width} * 3);
    for (size_t x = 0; x < rows[y].size(); x++)
      rows[y][x] = static_cast<uint8_t>(noise[(y % 64) * rows[y].size() + x] + y / 4);
  }
  return rows;
}

class ModuleInflateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Loaded().ok()) << Loaded().error; }
  refhost::SettingsGuard settings_;
};

TEST_F(ModuleInflateTest, InterlacedDecodeInflatesTheDataAboutOnce) {
  testpng::Ihdr h;
  h.width = 1024;
  h.height = 1024;
  h.colorType = 2;
  const std::vector<Bytes> rows = PhotoRows(h.width, h.height);
  h.interlace = 1;
  const Bytes raw = testpng::Adam7Raw(rows, h.width, 8, 2);
  const Bytes file = testpng::PngBuilder().IHDR(h).IDAT(raw, 8192).IEND().bytes();
  // Whole, in portions, and resumed in portions with the file stream moved
  // away between them.
  struct Mode {
    const char* name;
    uint32_t rowsPerRead;
    bool resume;
  };
  for (Mode mode :
       {Mode{"Whole", 0, false}, Mode{"Portions", 5, false}, Mode{"Resumed", 7, true}}) {
    SCOPED_TRACE(mode.name);
    refhost::DocumentOptions o;
    o.policy.rowsPerRead = mode.rowsPerRead;
    o.resume = mode.resume;
    auto r = refhost::RunDocument(Loaded(), file, o);
    ASSERT_TRUE(r.ended);
    ASSERT_EQ(r.rows.size(), rows.size());
    for (size_t y = 0; y < rows.size(); y++)
      ASSERT_EQ(r.rows[y], rows[y]) << "row " << y;
    // The passes before the last, passed on the way to it, are kept for
    // their readers: nothing is inflated twice.
    EXPECT_EQ(refhost::Inflation().inflatedBytes, raw.size());
    EXPECT_EQ(refhost::Inflation().restarts, 0u);
    EXPECT_EQ(r.liveStreams, 0u);
  }
  // With nothing kept, the passes are inflated again, but not many times.
  refhost::Settings().inflateKeepBytes = 0;
  auto r = refhost::RunDocument(Loaded(), file, {});
  ASSERT_SAME_ROWS(r.rows, rows);
  EXPECT_GT(refhost::Inflation().inflatedBytes, raw.size() * 5 / 4);
  EXPECT_LE(refhost::Inflation().inflatedBytes, raw.size() * 5 / 2);
}

TEST_F(ModuleInflateTest, ZlibFallbackDecodesThePngSuiteIdentically) {
  if (!refhost::internal::IsalAvailable())
    GTEST_SKIP() << "built without ISA-L";
  int decoded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(PNGFILTER_TEST_DATA "/pngsuite")) {
    if (entry.path().extension() != ".png")
      continue;
    SCOPED_TRACE(entry.path().filename().string());

    refhost::Settings().useIsal = true;
    auto fast = refhost::RunDocumentFile(Loaded(), entry.path().string());
    refhost::Settings().useIsal = false;
    auto plain = refhost::RunDocumentFile(Loaded(), entry.path().string());
    EXPECT_EQ(fast.openStatus, plain.openStatus);
    EXPECT_EQ(fast.sectionStatus, plain.sectionStatus);
    EXPECT_EQ(fast.ended, plain.ended);
    EXPECT_EQ(fast.errors, plain.errors);
    EXPECT_EQ(fast.events.size(), plain.events.size());
    EXPECT_TRUE(fast.rows == plain.rows);
    EXPECT_TRUE(fast.alphas == plain.alphas);
    decoded += fast.rows.empty() ? 0 : 1;
  }
  EXPECT_GT(decoded, 100);
}

// --- Block ends at the source's piece boundaries ------------------------------

// Deflate bits, least significant first.
struct BitWriter {
  Bytes out;
  uint32_t acc = 0;
  unsigned count = 0;
  uint64_t total = 0;  // bits written

  void Put(uint32_t value, unsigned bits) {
    for (unsigned i = 0; i < bits; i++) {
      acc |= ((value >> i) & 1u) << count;
      total++;
      if (++count == 8) {
        out.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        count = 0;
      }
    }
  }
  // A Huffman code, most significant bit first.
  void Code(uint32_t code, unsigned bits) {
    for (unsigned i = bits; i-- > 0;)
      Put((code >> i) & 1u, 1);
  }
  void Align() {
    if (count > 0)
      Put(0, 8 - count);
  }
};

// A fixed-Huffman block that inflates to outBytes more of raw (an 8-bit grey
// image with rows of rowBytes: every filter byte 0) in exactly symbolBits bits
// between its header and its end-of-block code. Runs of zeros (a literal and
// a match of 258 at distance 1: 21 bits for 259 bytes) buy output cheaply,
// literals of 9 bits (144 to 255) instead of 8 spend bits.
void FixedBlock(BitWriter& w,
                Bytes& raw,
                bool final,
                uint64_t outBytes,
                uint64_t symbolBits,
                size_t rowBytes,
                std::mt19937& rng) {
  const auto s = static_cast<int64_t>(symbolBits), out = static_cast<int64_t>(outBytes);
  const int64_t runs = s >= 8 * out ? 0 : (8 * out - s + 2050) / 2051;
  int64_t wide = s - 8 * out + 2051 * runs;  // literals of 9 bits
  const int64_t literals = out - 259 * runs;
  ASSERT_GE(literals, wide) << "too few bytes for the bits";
  w.Put(final ? 1 : 0, 1);
  w.Put(1, 2);
  for (int64_t r = 0; r < runs; r++) {
    w.Code(0x30, 8);
    w.Code(0xC5, 8);  // length 258
    w.Code(0, 5);     // distance 1
    raw.insert(raw.end(), 259, 0);
  }
  for (int64_t i = 0; i < literals; i++) {
    uint8_t v = 0;
    if (raw.size() % (rowBytes + 1) != 0)
      v = wide > 0 ? static_cast<uint8_t>(144 + rng() % 112) : static_cast<uint8_t>(rng() % 144);
    if (v >= 144) {
      w.Code(0x190 + v - 144u, 9);
      wide--;
    } else {
      w.Code(0x30 + v, 8);
    }
    raw.push_back(v);
  }
  ASSERT_EQ(wide, 0) << "too many filter bytes for the bits";
  w.Code(0, 7);
}

// How the output of the blocks that end near a piece boundary is chosen.
enum class BlockOutput {
  kFree,     // about two bytes per 17 bits
  kAligned,  // each block ends the stream's 256 KiB output block exactly
};

struct PieceEndCase {
  BlockOutput output;
  int offset;  // bits from a piece boundary to the end of a block's last code
};

std::string PieceEndName(const ::testing::TestParamInfo<PieceEndCase>& info) {
  const int d = info.param.offset;
  return std::string(info.param.output == BlockOutput::kFree ? "Free" : "Aligned") +
         (d < 0 ? "Before" : "After") + std::to_string(d < 0 ? -d : d);
}

void PrintTo(const PieceEndCase& c, std::ostream* os) {
  *os << (c.output == BlockOutput::kFree ? "free" : "aligned") << " output, " << c.offset
      << " bits";
}

std::vector<PieceEndCase> PieceEndCases() {
  std::vector<PieceEndCase> cases;
  for (BlockOutput output : {BlockOutput::kFree, BlockOutput::kAligned})
    for (int d = -8; d <= 8; d++)
      cases.push_back({output, d});
  return cases;
}

class PieceEndTest : public ::testing::TestWithParam<PieceEndCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(Loaded().ok()) << Loaded().error; }
  refhost::SettingsGuard settings_;
};

INSTANTIATE_TEST_SUITE_P(Blocks, PieceEndTest, ::testing::ValuesIn(PieceEndCases()), PieceEndName);

// Four fixed-Huffman blocks, the last one final, whose end-of-block codes end
// `offset` bits from the ends of the first four 256 KiB pieces in which the
// inflate stream reads its source: the engine ends a block on bits of the
// next piece, on the last bits of a piece, or holding the code whole when its
// output room runs out just before it (aligned output). Every row arrives
// with either inflater, as libpng reads them, and the checksum is judged.
TEST_P(PieceEndTest, EveryRowArrivesWithEitherInflater) {
  const PieceEndCase c = GetParam();
  constexpr size_t kRowBytes = 1023;
  constexpr uint64_t kPieceBits = (256u << 10) * 8;
  std::mt19937 rng(static_cast<uint32_t>(c.offset + 100));
  BitWriter w;
  Bytes raw;
  w.Put(0x78, 8);
  w.Put(0x01, 8);
  for (uint64_t piece = 1; piece <= 4; piece++) {
    const bool final = piece == 4;
    const uint64_t bits = piece * kPieceBits + static_cast<uint64_t>(c.offset) - w.total - 10;
    uint64_t out = bits * 2 / 17;
    if (c.output == BlockOutput::kAligned) {
      out = 256u << 10;
    } else if (final) {
      // The image ends with this block: whole rows.
      out = (raw.size() + out) / (kRowBytes + 1) * (kRowBytes + 1) - raw.size();
    }
    FixedBlock(w, raw, final, out, bits, kRowBytes, rng);
    ASSERT_EQ(w.total, piece * kPieceBits + static_cast<uint64_t>(c.offset));
  }
  w.Align();
  Bytes z = w.out;
  testpng::AppendBe32(z,
                      static_cast<uint32_t>(adler32(1, raw.data(), static_cast<uInt>(raw.size()))));
  ASSERT_EQ(raw.size() % (kRowBytes + 1), 0u);
  ASSERT_EQ(ZlibVerdict(z), (Verdict{raw, false}));

  testpng::Ihdr h;
  h.width = kRowBytes;
  h.height = static_cast<uint32_t>(raw.size() / (kRowBytes + 1));
  const Bytes file = testpng::PngBuilder().IHDR(h).IDATCompressed(z, 100000).IEND().bytes();
  z.back() ^= 1;
  const Bytes badFile = testpng::PngBuilder().IHDR(h).IDATCompressed(z, 100000).IEND().bytes();
  z.back() ^= 1;
  testpng::ExpectedImage want;
  std::string error;
  ASSERT_TRUE(testpng::DecodeExpected(file, &want, &error)) << error;
  ASSERT_EQ(want.rows.size(), h.height);
  for (bool isal : {false, true}) {
    if (isal && !refhost::internal::IsalAvailable())
      continue;
    SCOPED_TRACE(isal ? "ISA-L" : "zlib");
    EXPECT_EQ(StreamVerdict(z, isal, 65536), (Verdict{raw, false}));
    refhost::Settings().checkAdler = true;
    refhost::DocumentOptions o;
    o.useIsal = isal;
    auto r = refhost::RunDocument(Loaded(), file, o);
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ(r.rows.size(), want.rows.size());
    EXPECT_TRUE(r.rows == want.rows);
    EXPECT_FALSE(r.checksumMismatch);
    EXPECT_EQ(r.liveStreams, 0u);
    // The same rows from a wrong checksum, which the host learns.
    auto bad = refhost::RunDocument(Loaded(), badFile, o);
    EXPECT_TRUE(bad.ended);
    EXPECT_TRUE(bad.rows == want.rows);
    EXPECT_TRUE(bad.checksumMismatch);
  }
}

// The host's Adler-32 gives zlib's sums, whole and continued in pieces, on
// bytes of 255 (the largest sums before a reduction) and random bytes.
TEST(Adler32Test, MatchesZlibWholeAndInPieces) {
  std::mt19937 rng(22);
  Bytes random(70000), full(70000, 255);
  for (uint8_t& b : random)
    b = static_cast<uint8_t>(rng());
  for (const Bytes* data : {&random, &full}) {
    const uint32_t whole = static_cast<uint32_t>(adler32(1, data->data(), 70000));
    EXPECT_EQ(refhost::Adler32(1, data->data(), data->size()), whole);
    for (size_t piece : {1u, 31u, 5552u, 5553u, 65536u}) {
      uint32_t sum = 1;
      for (size_t at = 0; at < data->size(); at += piece)
        sum = refhost::Adler32(sum, data->data() + at, std::min(piece, data->size() - at));
      EXPECT_EQ(sum, whole) << "pieces of " << piece;
    }
  }
  EXPECT_EQ(refhost::Adler32(0x0001fff0u, random.data(), 0), 0x0001fff0u);
}

}  // namespace
