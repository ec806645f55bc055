// The IdatStream, the module's stream over the joined data of consecutive
// IDAT chunks: reads and seeks across chunk boundaries as scripted steps
// over files built in code, its faults (a file cut inside the data, a length
// with its top bit set, a failing source), and whole documents whose image
// data is cut into many small chunks.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "png/png_stream.h"
#include "record/png_proc.h"
#include "refhost/refhost.h"
#include "support/fault_stream.h"
#include "support/png_builder.h"
#include "support/transcript.h"

namespace {

using testpng::Bytes;
using testpng::PngBuilder;

constexpr uint32_t kFirstData = 33 + 8;  // signature, IHDR, first IDAT header

struct ChunkSpec {
  uint32_t size;
  bool topBitLength = false;  // the length field has its top bit set
};

// A source fault: a read starting at byte `at` of chunk `chunk`'s data.
struct SourceFault {
  size_t chunk;
  uint32_t at;
  int32_t status;
  uint32_t deliver;
};

// The joined data: byte i of the run is Pattern(i).
uint8_t Pattern(uint32_t i) {
  return static_cast<uint8_t>(i * 7 + 3);
}

struct Layout {
  Bytes file;
  std::vector<uint32_t> dataStart;  // file position of each chunk's data
};

Layout Build(const std::vector<ChunkSpec>& chunks) {
  PngBuilder b;
  b.IHDR({1, 1, 8, 0});
  Layout l;
  uint32_t next = 0;
  for (const ChunkSpec& c : chunks) {
    Bytes data(c.size);
    for (uint8_t& v : data)
      v = Pattern(next++);
    l.dataStart.push_back(static_cast<uint32_t>(b.size() + 8));
    if (c.topBitLength)
      b.RawChunk(c.size | 0x80000000u, "IDAT", data);
    else
      b.Chunk("IDAT", data);
  }
  b.IEND();
  l.file = b.bytes();
  return l;
}

int32_t RefuseOpen(HostStream**, uint32_t, void*, uint32_t) {
  return -2;
}

// A document record with the IdatStream set up over a FaultStream of the
// file standing at the first IDAT chunk's data, as the chunk walk leaves
// it. The host refuses the decompressing stream, so the IdatStream is
// driven directly.
struct Harness {
  Layout layout;
  testpng::FaultStream source;
  std::unique_ptr<PngProc> proc = std::make_unique<PngProc>();

  explicit Harness(const std::vector<ChunkSpec>& chunks,
                   const std::vector<SourceFault>& faults = {})
      : layout(Build(chunks)), source(layout.file) {
    for (const SourceFault& f : faults)
      source.faults.push_back({layout.dataStart[f.chunk] + f.at, f.status, f.deliver});
    source.ops.open = &RefuseOpen;
    source.pos = kFirstData;
    proc->fileStream = source.stream();
    proc->chunk.length = chunks[0].size | (chunks[0].topBitLength ? 0x80000000u : 0);
    setUpStatus = SetUpImageStream(proc.get());
  }
  HostStream* idat() { return &proc->idatStream.ops; }
  int32_t setUpStatus = 0;
};

enum class Op { Read, Seek, SeekWide };

struct Step {
  Op op;
  int64_t a;  // Read: count; Seek: whence
  int64_t b;  // Seek: offset
  int32_t status;
  uint32_t got;           // Read: bytes delivered, from the logical offset before it
  uint32_t at;            // the logical offset afterwards, as Tell reports it
  int64_t sourceAt = -1;  // where the source stands afterwards (-1: not checked)
};

Step Read(uint32_t count, int32_t status, uint32_t got, uint32_t at, int64_t sourceAt = -1) {
  return {Op::Read, count, 0, status, got, at, sourceAt};
}
Step Seek(uint32_t whence, int32_t offset, int32_t status, uint32_t at, int64_t sourceAt = -1) {
  return {Op::Seek, whence, offset, status, 0, at, sourceAt};
}

struct Scenario {
  std::string name;
  std::vector<ChunkSpec> chunks;
  std::vector<Step> steps;
  std::vector<SourceFault> faults = {};
};

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

class IdatStreamSteps : public ::testing::TestWithParam<Scenario> {};

TEST_P(IdatStreamSteps, DeliversTheJoinedData) {
  const Scenario& sc = GetParam();
  Harness h(sc.chunks, sc.faults);
  HostStream* s = h.idat();
  for (size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& st = sc.steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i);
    uint32_t before = 0;
    s->tell(s, &before);
    int32_t status = 0;
    if (st.op == Op::Read) {
      Bytes buf(static_cast<size_t>(st.a) + 16, 0xEE);
      uint32_t got = 0xDEAD;
      status = s->read(s, buf.data(), static_cast<uint32_t>(st.a), &got);
      ASSERT_EQ(got, st.got);
      for (uint32_t k = 0; k < got; ++k)
        ASSERT_EQ(buf[k], Pattern(before + k)) << "byte " << k;
      EXPECT_EQ(buf[got], 0xEE);  // nothing written past what was delivered
    } else if (st.op == Op::Seek) {
      status = s->seek(s, static_cast<uint32_t>(st.a), static_cast<uint32_t>(st.b));
    } else {
      status = s->seekWide(s, static_cast<uint32_t>(st.a), st.b);
    }
    EXPECT_EQ(status, st.status);
    uint32_t after = 0;
    EXPECT_EQ(s->tell(s, &after), 0);
    EXPECT_EQ(after, st.at);
    if (st.sourceAt >= 0) {
      EXPECT_EQ(h.source.pos, static_cast<uint32_t>(st.sourceAt));
    }
  }
}

const std::vector<ChunkSpec> kThree = {{5}, {7}, {4}};

INSTANTIATE_TEST_SUITE_P(
    Cases,
    IdatStreamSteps,
    ::testing::Values(
        Scenario{"ThreeChunksInOneRead", kThree, {Read(16, 0, 16, 16), Read(1, -9, 0, 16)}},
        Scenario{"ZeroLengthChunksPassedOver",
                 {{5}, {0}, {7}, {0}, {0}, {4}},
                 {Read(6, 0, 6, 6), Read(10, 0, 10, 16), Read(4, -9, 0, 16)}},
        // The next header is read only by the request that needs it.
        Scenario{"ReadExactlyTheRestOfAChunk",
                 kThree,
                 {Read(2, 0, 2, 2), Read(3, 0, 3, 5, kFirstData + 5),
                  Read(3, 0, 3, 8, kFirstData + 5 + 12 + 3)}},
        Scenario{"AbsoluteSeekToStartAfterReading",
                 kThree,
                 {Read(14, 0, 14, 14), Seek(0, 0, 0, 0, kFirstData), Read(4, 0, 4, 4)}},
        Scenario{"RelativeSeekInsideTheChunk",
                 kThree,
                 {Read(9, 0, 9, 9), Seek(1, -3, 0, 6), Read(3, 0, 3, 9)}},
        Scenario{"RelativeSeekBeforeTheChunk",
                 kThree,
                 {Read(14, 0, 14, 14), Seek(1, -12, 0, 2), Read(5, 0, 5, 7)}},
        Scenario{"RelativeSeekBeforeTheStart",
                 kThree,
                 {Read(3, 0, 3, 3), Seek(1, -4, -9, 3), Read(1, 0, 1, 4)}},
        Scenario{"NegativeAbsoluteSeekAndOtherWhence",
                 kThree,
                 {Read(2, 0, 2, 2), Seek(0, -1, -9, 2), Seek(2, 5, 0, 2), Seek(0x10001, 3, 0, 5),
                  Read(2, 0, 2, 7)}},
        Scenario{"ForwardSeekAcrossChunks",
                 {{5}, {0}, {7}, {4}},
                 {Seek(1, 13, 0, 13), Read(3, 0, 3, 16), Seek(0, 16, 0, 16), Seek(1, 1, -9, 16),
                  Seek(1, -1, 0, 15), Read(1, 0, 1, 16)}},
        Scenario{
            "ReadPastTheLastChunkMeetsIend",
            kThree,
            {Seek(0, 10, 0, 10), Read(100, -9, 6, 16), Seek(0, 17, -9, 16), Read(1, -9, 0, 16)}},
        Scenario{"SeekWideTakesTheLow32Bits",
                 kThree,
                 {{Op::SeekWide, 1, 0x100000003ll, 0, 0, 3},
                  {Op::SeekWide, 0x20000, 0x200000006ll, 0, 0, 6},
                  Read(1, 0, 1, 7)}},
        // A file cut inside the data: the source reports success with
        // nothing delivered, and the request ends with what it had.
        Scenario{"FileCutInsideTheData",
                 kThree,
                 {Read(16, -9, 8, 8), Read(1, -9, 0, 8), Seek(1, -8, 0, 0), Read(8, 0, 8, 8)},
                 {{1, 0, 0, 3}, {1, 3, 0, 0}}},
        Scenario{"SourceDeliveringInPiecesIsReadOn",
                 kThree,
                 {Read(16, 0, 16, 16)},
                 {{0, 0, 0, 1}, {0, 1, 0, 2}, {1, 2, 0, 1}, {2, 0, 0, 3}}},
        Scenario{"FailedSourceReadIsPassedOn",
                 kThree,
                 {Read(7, 0, 7, 7), Read(5, -2, 0, 7), Seek(1, 1, 0, 8), Read(8, 0, 8, 16),
                  Seek(0, 2, 0, 2), Read(5, -2, 0, 2)},
                 {{1, 2, -2, 0}, {0, 2, -2, 0}}},
        // A later length with its top bit set is never used as a count: the
        // data ends there, every time, and the source stays in place.
        Scenario{"TopBitLengthInALaterChunk",
                 {{5}, {7, true}, {4}},
                 {Read(16, -1, 5, 5, kFirstData + 5), Read(1, -1, 0, 5, kFirstData + 5),
                  Seek(1, 2, -9, 5, kFirstData + 5), Seek(1, -2, 0, 3), Read(2, 0, 2, 5),
                  Seek(0, 6, -9, 5)}}),
    [](const auto& param) { return param.param.name; });

// Hundreds of small chunks (some empty), positioned at random with absolute
// and relative seeks both ways: every read gives the joined bytes. Then
// readers at four far-apart places take turns, as the inflater's cursors do:
// each return to a reader's place goes to a chunk entered before, not
// through every header from the first chunk or from the last place.
TEST(IdatStream, SeeksAnywhereAmongManyChunks) {
  std::vector<ChunkSpec> chunks;
  for (uint32_t i = 0; i < 400; ++i)
    chunks.push_back({i % 7 == 3 ? 0u : 5 + (i * 13) % 31});
  Harness h(chunks);
  HostStream* s = h.idat();
  uint32_t total = 0;
  for (const ChunkSpec& c : chunks)
    total += c.size;

  std::mt19937 rng(99);
  Bytes buf(64);
  for (int i = 0; i < 2000; ++i) {
    uint32_t at = 0;
    s->tell(s, &at);
    const uint32_t target = static_cast<uint32_t>(rng() % total);
    if (i % 3 == 0)
      ASSERT_EQ(s->seek(s, 0, target), 0);
    else
      ASSERT_EQ(s->seek(s, 1, static_cast<uint32_t>(int32_t(target) - int32_t(at))), 0);
    const uint32_t want = std::min(static_cast<uint32_t>(1 + rng() % 40), total - target);
    uint32_t got = 0;
    ASSERT_EQ(s->read(s, buf.data(), want, &got), 0) << "at " << target;
    ASSERT_EQ(got, want);
    for (uint32_t k = 0; k < got; ++k)
      ASSERT_EQ(buf[k], Pattern(target + k)) << "at " << target << " byte " << k;
  }

  uint32_t place[4] = {total / 8, 3 * total / 8, 5 * total / 8, 7 * total / 8};
  for (int turn = 0; turn < 40; ++turn) {
    uint32_t& p = place[turn % 4];
    const uint64_t readsBefore = h.source.reads;
    ASSERT_EQ(s->seek(s, 0, p), 0);
    uint32_t got = 0;
    ASSERT_EQ(s->read(s, buf.data(), 30, &got), 0);
    for (uint32_t k = 0; k < got; ++k)
      ASSERT_EQ(buf[k], Pattern(p + k));
    p += got;
    if (turn >= 4) {
      EXPECT_LE(h.source.reads - readsBefore, 12u) << "turn " << turn;
    }
  }
}

// Reads image data of count chunks of chunkBytes through once, then seeks
// back 20 times to places in the last quarter, not read lately: each seek
// must start within maxReads source reads of its target (a kept milestone)
// rather than at the first chunk.
void ExpectFarSeeksBackStartNear(uint32_t count,
                                 uint32_t chunkBytes,
                                 unsigned seed,
                                 uint64_t maxReads) {
  const std::vector<ChunkSpec> chunks(count, ChunkSpec{chunkBytes});
  Harness h(chunks);
  HostStream* s = h.idat();
  const uint32_t total = count * chunkBytes;
  Bytes buf(1 << 16);
  uint32_t got = 0;
  for (uint32_t at = 0; at < total; at += got) {
    ASSERT_EQ(s->read(s, buf.data(), uint32_t(buf.size()), &got), 0);
    ASSERT_GT(got, 0u);
  }
  std::mt19937 rng(seed);
  for (int i = 0; i < 20; ++i) {
    const uint32_t target = 3 * total / 4 + static_cast<uint32_t>(rng() % (total / 4 - 16));
    const uint64_t readsBefore = h.source.reads;
    ASSERT_EQ(s->seek(s, 0, target), 0);
    ASSERT_EQ(s->read(s, buf.data(), 16, &got), 0);
    ASSERT_EQ(got, 16u);
    for (uint32_t k = 0; k < got; ++k)
      ASSERT_EQ(buf[k], Pattern(target + k)) << "at " << target;
    EXPECT_LE(h.source.reads - readsBefore, maxReads) << "at " << target;
  }
}

// 4 MiB in 1 KiB chunks: a far seek back starts within about 1 MiB of its
// target, not 3000 headers away at the first chunk.
TEST(IdatStream, FarSeekBackStartsNearItsTarget) {
  ExpectFarSeeksBackStartNear(4096, 1024, 5, 1100);
}

// 40 MiB in 16 KiB chunks: past 32 MiB the milestones are all taken, every
// other one goes and their spacing doubles to 2 MiB. A seek back into the
// last quarter still starts within about 2 MiB of its target (some 130
// chunk headers), not at the first chunk, 1900 or more away.
TEST(IdatStream, FarSeekBackAfterTheMilestonesThinnedOut) {
  ExpectFarSeeksBackStartNear(2560, 16384, 7, 140);
}

// Between two read calls the host may move the file stream (going back to an
// earlier state puts it at that state's position). Once a read call has begun,
// every operation goes on from where the IdatStream stands, wherever the
// source was left.
struct MovedSource {
  const char* name;
  Step op;  // after reading 7 bytes (into the second chunk); no read checked
};

void PrintTo(const MovedSource& m, std::ostream* os) {
  *os << m.name;
}

class IdatStreamMovedSource : public ::testing::TestWithParam<MovedSource> {};

TEST_P(IdatStreamMovedSource, GoesOnFromItsOwnPlace) {
  const std::vector<ChunkSpec> chunks = {{5}, {7}, {4}, {9}};
  const Layout probe = Build(chunks);
  const uint32_t elsewhere[] = {0, kFirstData, probe.dataStart[2] + 1,
                                static_cast<uint32_t>(probe.file.size())};
  for (const uint32_t movedTo : elsewhere) {
    SCOPED_TRACE(testing::Message() << "source moved to " << movedTo);
    Harness h(chunks);
    HostStream* s = h.idat();
    Bytes buf(32);
    uint32_t got = 0;
    ASSERT_EQ(s->read(s, buf.data(), 7, &got), 0);
    h.source.pos = movedTo;
    ForgetSourcePosition(h.proc.get());

    const Step& st = GetParam().op;
    if (st.op == Op::Read) {
      ASSERT_EQ(s->read(s, buf.data(), static_cast<uint32_t>(st.a), &got), st.status);
      ASSERT_EQ(got, st.got);
      for (uint32_t k = 0; k < got; ++k)
        ASSERT_EQ(buf[k], Pattern(7 + k)) << "byte " << k;
    } else {
      ASSERT_EQ(s->seek(s, static_cast<uint32_t>(st.a), static_cast<uint32_t>(st.b)), st.status);
    }
    uint32_t at = 0;
    s->tell(s, &at);
    ASSERT_EQ(at, st.at);
    // And on from there, across the following chunks.
    const uint32_t rest = 25 - at;
    ASSERT_EQ(s->read(s, buf.data(), rest, &got), 0);
    ASSERT_EQ(got, rest);
    for (uint32_t k = 0; k < got; ++k)
      ASSERT_EQ(buf[k], Pattern(at + k)) << "byte " << k << " after the operation";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    IdatStreamMovedSource,
    ::testing::Values(MovedSource{"ReadOnAcrossChunks", Read(8, 0, 8, 15)},
                      MovedSource{"SeekFromTheStartIntoTheCurrentChunk", Seek(0, 9, 0, 9)},
                      MovedSource{"SeekFromTheStartPastTheCurrentChunk", Seek(0, 19, 0, 19)},
                      MovedSource{"SeekFromTheStartToAnEarlierChunk", Seek(0, 2, 0, 2)},
                      MovedSource{"SeekBackInsideTheChunk", Seek(1, -1, 0, 6)},
                      MovedSource{"SeekByNothing", Seek(1, 0, 0, 7)},
                      MovedSource{"SeekAheadAcrossChunks", Seek(1, 10, 0, 17)}),
    [](const auto& param) { return std::string(param.param.name); });

// Tell and TellWide report the logical offset, TellWide sign-extended.
TEST(IdatStream, TellReportsTheLogicalOffset) {
  Harness h(kThree);
  HostStream* s = h.idat();
  ASSERT_EQ(s->seek(s, 0, 9), 0);
  uint32_t pos = 0;
  int64_t wide = 0;
  EXPECT_EQ(s->tell(s, &pos), 0);
  EXPECT_EQ(s->tellWide(s, &wide), 0);
  EXPECT_EQ(pos, 9u);
  EXPECT_EQ(wide, 9);
  h.proc->idat.offset = 0x80000000u;
  EXPECT_EQ(s->tellWide(s, &wide), 0);
  EXPECT_EQ(wide, -2147483648ll);
  EXPECT_EQ(s->tell(s, &pos), 0);
  EXPECT_EQ(pos, 0x80000000u);
}

int32_t AnswerInfo(HostStream* s, uint32_t id, void* info) {
  *static_cast<HostStream**>(info) = s;
  return static_cast<int32_t>(id) + 1;
}

// The set-up: positions from the file stream, the host's own slots kept
// where the IdatStream has no operation of its own, GetInfo passed to the
// source, and a Close that leaves the file stream alone.
TEST(IdatStream, SetUpOverTheFileStream) {
  Harness h(kThree);
  const PngProc& p = *h.proc;
  EXPECT_EQ(h.setUpStatus, -2);  // the refused Open
  EXPECT_EQ(p.imageStream, nullptr);
  EXPECT_EQ(p.chunk.idatHeaderPos, kFirstData - 8);
  EXPECT_EQ(p.idat.firstStart, kFirstData);
  EXPECT_EQ(p.idat.chunkEnd, kFirstData + 5);
  EXPECT_EQ(p.idatStream.source, h.source.stream());
  EXPECT_EQ(p.idatStream.ops.open, h.source.ops.open);
  EXPECT_EQ(p.idatStream.ops.write, h.source.ops.write);

  h.source.ops.getInfo = &AnswerInfo;
  HostStream* asked = nullptr;
  HostStream* s = h.idat();
  EXPECT_EQ(s->getInfo(s, 41, &asked), 42);
  EXPECT_EQ(asked, h.source.stream());
  EXPECT_EQ(s->close(s), 0);
  EXPECT_EQ(h.source.closes, 0);
}

int opens = 0;
int32_t CountOpen(HostStream**, uint32_t, void*, uint32_t) {
  ++opens;
  return -2;
}

// The first chunk's length has its top bit set: no data, and no Open.
TEST(IdatStream, TopBitLengthOfTheFirstChunkOpensNothing) {
  const Layout l = Build({{5, true}, {4}});
  testpng::FaultStream source(l.file);
  source.ops.open = &CountOpen;
  source.pos = kFirstData;
  auto proc = std::make_unique<PngProc>();
  proc->fileStream = source.stream();
  proc->chunk.length = 0x80000005u;
  opens = 0;
  EXPECT_EQ(SetUpImageStream(proc.get()), -1);
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(proc->imageStream, nullptr);
  EXPECT_NE(proc->chunk.idatHeaderPos, 0u);
  HostStream* s = &proc->idatStream.ops;
  EXPECT_EQ(s->seek(s, 0, 2), -9);
  EXPECT_EQ(source.pos, kFirstData);
}

// Whole documents whose image data is cut into one-byte chunks with empty
// chunks between: the host's decompressing stream reads and seeks through
// the IdatStream, for plain and interlaced rows, read whole or a row per
// call with the file stream moved away and restored between calls.
TEST(IdatStream, DocumentsOverManySmallChunks) {
  const uint32_t w = 13, height = 11;
  std::vector<Bytes> rows(height, Bytes(w));
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < w; ++x)
      rows[y][x] = static_cast<uint8_t>(x * 17 + y * 29);
  refhost::Module module = refhost::LinkedModule(&VwGetRtns, &SODummy);
  for (uint8_t interlace : {uint8_t(0), uint8_t(1)}) {
    testpng::Ihdr ihdr{w, height, 8, 0};
    ihdr.interlace = interlace;
    const Bytes raw = interlace ? testpng::Adam7Raw(rows, w, 8, 0) : testpng::RawRows(rows);
    const Bytes z = testpng::Zlib(raw);
    PngBuilder b;
    b.IHDR(ihdr);
    for (uint8_t v : z)
      b.Chunk("IDAT", {v}).Chunk("IDAT", {});
    const Bytes file = b.IEND().bytes();
    for (bool resume : {false, true}) {
      SCOPED_TRACE(testing::Message() << "interlace " << int(interlace) << ", resume " << resume);
      refhost::DocumentOptions options;
      options.resume = resume;
      options.policy.rowsPerRead = resume ? 1 : 0;
      const refhost::DocumentResult r = refhost::RunDocument(module, file, options);
      EXPECT_EQ(r.sectionStatus, 0u);
      EXPECT_TRUE(r.errors.empty());
      EXPECT_SAME_ROWS(r.rows, rows);
      EXPECT_EQ(r.liveStreams, 0u);
      EXPECT_EQ(r.memory.liveHandles, 0u);
      EXPECT_TRUE(r.memory.violations.empty());
    }
  }
}

// A document cut inside its image data ends; the rows before the cut are
// delivered and nothing hangs or leaks.
TEST(IdatStream, DocumentCutInsideTheImageDataEnds) {
  std::vector<Bytes> rows(40, Bytes(64));
  for (size_t y = 0; y < rows.size(); ++y)
    for (size_t x = 0; x < 64; ++x)
      rows[y][x] = static_cast<uint8_t>(x ^ (y * 3));
  const Bytes file =
      PngBuilder().IHDR({64, 40, 8, 0}).IDAT(testpng::RawRows(rows), 0, 0).IEND().bytes();
  refhost::Module module = refhost::LinkedModule(&VwGetRtns, &SODummy);
  for (size_t cut : {size_t{60}, file.size() / 2, file.size() - 200}) {
    SCOPED_TRACE(cut);
    const refhost::DocumentResult r = refhost::RunDocument(module, testpng::Truncate(file, cut));
    EXPECT_LT(r.readCalls, 10u);
    EXPECT_LT(r.rows.size(), rows.size());
    for (size_t y = 0; y < r.rows.size(); ++y)
      EXPECT_EQ(r.rows[y], rows[y]);
    EXPECT_EQ(r.liveStreams, 0u);
    EXPECT_EQ(r.memory.liveHandles, 0u);
  }
}

}  // namespace
