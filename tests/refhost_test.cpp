// The reference host on its own: the memory-handle account and its
// violations, allocation failures on request, the option lookup, file, memory
// and window streams with the shared Open slot, loading the built module, the
// recorder's answers, and whole documents driven through the module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "refhost/refhost.h"
#include "refhost/stream_internal.h"
#include "support/png_builder.h"
#include "support/transcript.h"

namespace {

using testpng::Bytes;

// --- Memory ------------------------------------------------------------------

class MemoryTest : public ::testing::Test {
 protected:
  // The account and the limits are reached through functions of the host and outlive a single
  // test, so both ends clear them. A handle left by one test would otherwise show up in the next
  // one's liveHandles.
  void SetUp() override { refhost::ResetMemory(); }
  void TearDown() override {
    refhost::ResetMemory();
    // LimitsRefuseBlocksWithoutViolation writes straight into this object. Without the fresh value
    // here, its 1000-byte block limit could refuse allocations in whatever test runs next on the
    // thread.
    refhost::Limits() = refhost::MemoryLimits{};
  }
};

TEST_F(MemoryTest, AccountFollowsHandlesLocksAndBytes) {
  MemHandle a = SYSNativeAlloc(100);
  MemHandle b = SYSNativeAlloc(50);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);

  auto* p = static_cast<uint8_t*>(SYSNativeLock(a));
  ASSERT_NE(p, nullptr);
  // New blocks hold junk, never zeros.
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(p[i], 0xA5) << i;
  // The fill replaces the junk pattern with a value the test can recognise after the block has
  // been unlocked and locked again.
  std::memset(p, 7, 100);
  EXPECT_EQ(SYSNativeLock(a), p) << "a second lock gives the same address";
  // lockedHandles counts handles, not locks: two locks on one handle still make 1. Each lock needs
  // its own unlock all the same, hence the two calls that follow.
  EXPECT_EQ(refhost::Memory().lockedHandles, 1u);
  SYSNativeUnlock(a);
  SYSNativeUnlock(a);
  EXPECT_EQ(static_cast<uint8_t*>(SYSNativeLock(a))[99], 7) << "contents survive unlocking";
  SYSNativeUnlock(a);

  // Memory() is copied into m, so these figures are a snapshot; m is assigned again after the
  // frees to see the new ones.
  auto m = refhost::Memory();
  EXPECT_EQ(m.liveHandles, 2u);
  EXPECT_EQ(m.liveBytes, 150u);
  EXPECT_EQ(m.lockedHandles, 0u);
  EXPECT_EQ(m.allocations, 2u);

  // A third block raises the live total to 100 + 50 + 10 = 160 before anything is freed. That is
  // the peak expected below, and it must stay at 160 when the live bytes fall back to 0.
  MemHandle c = SYSNativeAlloc(10);
  SYSNativeFree(a);
  SYSNativeFree(b);
  SYSNativeFree(c);
  m = refhost::Memory();
  EXPECT_EQ(m.liveHandles, 0u);
  EXPECT_EQ(m.liveBytes, 0u);
  EXPECT_EQ(m.peakBytes, 160u);
  EXPECT_TRUE(m.violations.empty());
}

// Handle 0 is how a refused allocation is reported, so an empty block must still get a handle of
// its own, lock to a real address and be freed like any other.
TEST_F(MemoryTest, ZeroSizeBlockIsARealHandle) {
  MemHandle h = SYSNativeAlloc(0);
  ASSERT_NE(h, 0u);
  EXPECT_NE(SYSNativeLock(h), nullptr);
  SYSNativeUnlock(h);
  SYSNativeFree(h);
  EXPECT_TRUE(refhost::Memory().violations.empty());
}

// Each misuse becomes exactly one violation naming what happened, and the
// account stays consistent.
TEST_F(MemoryTest, MisuseIsRecordedNotUndefined) {
  // The misuse is a plain function pointer, so the lambdas in the table can capture nothing; each
  // one creates the handles it needs itself. The last field is a piece of text the recorded
  // violation must contain.
  struct Case {
    const char* name;
    void (*misuse)();
    const char* mentions;
  };
  const Case cases[] = {
      {"FreeOfUnknown", [] { SYSNativeFree(0x1234); }, "free of unknown"},
      {"LockOfUnknown", [] { EXPECT_EQ(SYSNativeLock(0x1234), nullptr); }, "lock of unknown"},
      {"UnlockOfUnknown", [] { SYSNativeUnlock(0x1234); }, "unlock of unknown"},
      {"FreeOfZero", [] { SYSNativeFree(0); }, "free of handle 0"},
      {"LockOfZero", [] { EXPECT_EQ(SYSNativeLock(0), nullptr); }, "lock of handle 0"},
      {"DoubleFree",
       [] {
         MemHandle h = SYSNativeAlloc(8);
         SYSNativeFree(h);
         SYSNativeFree(h);
       },
       "free of freed"},
      {"LockAfterFree",
       [] {
         MemHandle h = SYSNativeAlloc(8);
         SYSNativeFree(h);
         EXPECT_EQ(SYSNativeLock(h), nullptr);
       },
       "lock of freed"},
      {"LockAfterUseAndFree",
       [] {
         // Here the block has been locked and unlocked once before the free, while the case above
         // frees it untouched. Both must be reported in the same way.
         MemHandle h = SYSNativeAlloc(8);
         SYSNativeLock(h);
         SYSNativeUnlock(h);
         SYSNativeFree(h);
         EXPECT_EQ(SYSNativeLock(h), nullptr);
       },
       "lock of freed"},
      {"FreeWhileLocked",
       [] {
         // The free is reported but still carried out: the loop below expects no live and no
         // locked handle after every case, this one included.
         MemHandle h = SYSNativeAlloc(8);
         SYSNativeLock(h);
         SYSNativeFree(h);
       },
       "free of a locked"},
      {"UnlockNotLocked",
       [] {
         // The unlock is the one violation wanted here. The free after it is proper use and is
         // needed to bring liveHandles back to 0.
         MemHandle h = SYSNativeAlloc(8);
         SYSNativeUnlock(h);
         SYSNativeFree(h);
       },
       "not locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the account for each case lets the check below demand exactly one violation, with
    // nothing carried over from the case before.
    refhost::ResetMemory();
    c.misuse();
    auto m = refhost::Memory();
    // This has to stop the test on failure, since the next line reads violations[0].
    ASSERT_EQ(m.violations.size(), 1u);
    EXPECT_NE(m.violations[0].find(c.mentions), std::string::npos) << m.violations[0];
    EXPECT_EQ(m.liveHandles, 0u);
    EXPECT_EQ(m.lockedHandles, 0u);
  }
}

TEST_F(MemoryTest, InjectedFailures) {
  // The count starts at this call, so 2 means the second allocation from here: a succeeds, b is
  // refused, and c succeeds because only that one is failed.
  refhost::FailAllocationAt(2);
  MemHandle a = SYSNativeAlloc(4);
  MemHandle b = SYSNativeAlloc(4);
  MemHandle c = SYSNativeAlloc(4);
  EXPECT_NE(a, 0u);
  EXPECT_EQ(b, 0u);
  EXPECT_NE(c, 0u);

  // The count starts afresh although three allocations came before: d is number 1 and succeeds,
  // then number 2 and all later ones are refused until the setting changes.
  refhost::FailAllocationsFrom(2);
  MemHandle d = SYSNativeAlloc(4);
  EXPECT_NE(d, 0u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(SYSNativeAlloc(4), 0u);

  // Zero switches the failures off again, including the open-ended kind set just above.
  refhost::FailAllocationAt(0);
  MemHandle e = SYSNativeAlloc(4);
  EXPECT_NE(e, 0u);
  for (MemHandle h : {a, c, d, e})
    SYSNativeFree(h);
  auto m = refhost::Memory();
  // One refusal from the first setting (b) and three from the loop make 4. The successes a, c, d
  // and e also make 4, so refused requests are not counted in allocations.
  EXPECT_EQ(m.failedAllocations, 4u);
  EXPECT_EQ(m.allocations, 4u);
  EXPECT_EQ(m.liveHandles, 0u);
  EXPECT_TRUE(m.violations.empty());
}

// Each refusal is one byte over: 1001 against the block limit of 1000, then 1000 + 501 = 1501
// against the live total of 1500. The block of exactly 1000 bytes shows that the limit itself is
// still allowed.
TEST_F(MemoryTest, LimitsRefuseBlocksWithoutViolation) {
  refhost::Limits().maxBlockBytes = 1000;
  refhost::Limits().maxLiveBytes = 1500;
  EXPECT_EQ(SYSNativeAlloc(1001), 0u);
  MemHandle a = SYSNativeAlloc(1000);
  EXPECT_NE(a, 0u);
  EXPECT_EQ(SYSNativeAlloc(501), 0u) << "over the live total";
  SYSNativeFree(a);
  EXPECT_EQ(refhost::Memory().failedAllocations, 2u);
  EXPECT_TRUE(refhost::Memory().violations.empty());
}

TEST_F(MemoryTest, AccountsArePerThread) {
  MemHandle mine = SYSNativeAlloc(10);
  refhost::MemoryAccount other;
  // The second thread takes its snapshot before it frees its own block, so other shows 99 live
  // bytes along with the one violation for the foreign handle. The join must come before other is
  // read here.
  std::thread t([&] {
    MemHandle h = SYSNativeAlloc(99);
    SYSNativeFree(mine);  // not this thread's handle
    other = refhost::Memory();
    SYSNativeFree(h);
  });
  t.join();
  EXPECT_EQ(other.liveHandles, 1u);
  EXPECT_EQ(other.liveBytes, 99u);
  EXPECT_EQ(other.violations.size(), 1u);
  auto m = refhost::Memory();
  // The attempt from the other thread changed nothing in this account: the handle is still live,
  // no violation is noted on this side, and it can be freed normally below.
  EXPECT_EQ(m.liveHandles, 1u);
  EXPECT_TRUE(m.violations.empty());
  SYSNativeFree(mine);
}

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer an unlocked block is poisoned, so a module that
// keeps using an address after SYSNativeUnlock is stopped on the spot.
TEST_F(MemoryTest, TouchingAnUnlockedBlockIsCaught) {
  MemHandle h = SYSNativeAlloc(16);
  // The volatile pointer keeps the compiler from dropping the stores, whose values nobody reads.
  auto* p = static_cast<volatile uint8_t*>(SYSNativeLock(h));
  p[3] = 1;
  SYSNativeUnlock(h);
  // EXPECT_DEATH runs the statement in a child process, so this process goes on and can still free
  // the block.
  EXPECT_DEATH(p[3] = 2, "use-after-poison");
  SYSNativeFree(h);
}
#endif

// --- Options -------------------------------------------------------------------

TEST(Options, LookupAnswersFromTheSetAndCountsCalls) {
  refhost::OptionSet set;
  set.values[kOptionHeaderOnly] = 5;
  uint32_t value = 0;
  // The size is passed in as the room available at value. With 4 the option is delivered; with 2,
  // further down, the lookup is refused and value stays as it was.
  uint32_t size = 4;
  EXPECT_EQ(UTGetOption(&set, kOptionHeaderOnly, &value, &size), 0);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(size, 4u);

  value = 0;
  EXPECT_NE(UTGetOption(&set, 12345, &value, &size), 0);
  EXPECT_EQ(value, 0u) << "an unknown id leaves the preset value";
  size = 2;
  EXPECT_NE(UTGetOption(&set, kOptionHeaderOnly, &value, &size), 0);
  EXPECT_EQ(value, 0u) << "too small a value";
  // Refused lookups count too: one answered, one with an unknown id and one with too little room.
  // The call with a null set comes after this check, as it has no set to be counted in.
  EXPECT_EQ(set.calls, 3);
  EXPECT_NE(UTGetOption(nullptr, kOptionHeaderOnly, &value, &size), 0);
}

// --- Streams -------------------------------------------------------------------

Bytes Sequence(size_t n) {
  // Byte i is i * 7 + 1 modulo 256, for instance 71 at index 10. As 7 is odd, any 256 bytes in a
  // row are all different, so a read from a slightly wrong position gives visibly wrong data.
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// Writes data to a file of this name in the test folder; returns its path.
std::string WriteTestFile(const std::string& name, const Bytes& data) {
  std::string path = testing::TempDir() + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  // EXPECT does not leave the function, so the null test below is still needed to keep fwrite and
  // fclose away from a file that was not opened. The path is returned either way.
  EXPECT_NE(f, nullptr) << path;
  if (f != nullptr) {
    EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size()) << path;
    std::fclose(f);
  }
  return path;
}

// Reads count bytes; returns the status and appends what came.
int32_t ReadInto(HostStream* s, uint32_t count, Bytes& out, uint32_t* got = nullptr) {
  // The buffer has at least one byte so that a read of 0 bytes still passes a real address. The
  // odd starting value of n shows up in the caller's checks if the stream fails to set it.
  Bytes buf(count ? count : 1, 0xEE);
  uint32_t n = 0xDEAD;
  int32_t status = s->read(s, buf.data(), count, &n);
  if (got)
    *got = n;
  // Taking the smaller of n and count keeps the copy inside buf even if the stream reports more
  // than was asked, or leaves n at its starting value.
  out.insert(out.end(), buf.begin(), buf.begin() + std::min(n, count));
  return status;
}

uint32_t Tell(HostStream* s) {
  // The preset is a position none of these streams should report, so a tell that succeeds without
  // writing pos is noticed.
  uint32_t pos = 0xDEAD;
  EXPECT_EQ(s->tell(s, &pos), 0);
  return pos;
}

uint32_t Generation(HostStream* s) {
  uint32_t g = 0;
  EXPECT_EQ(s->getInfo(s, refhost::internal::kInfoPositionGeneration, &g), 0);
  return g;
}

// The number of live streams is taken before the test and compared after it, so streams already
// open elsewhere do not matter. Handles held in a test body are destroyed before TearDown runs,
// while streams opened through a raw pointer must be closed by the test itself.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { before_ = refhost::LiveStreamCount(); }
  void TearDown() override {
    EXPECT_EQ(refhost::LiveStreamCount(), before_) << "a stream was left open";
  }
  // Tests in this fixture write to refhost::Settings() and put nothing back themselves. This
  // member is created and destroyed with the fixture object, which gtest makes anew for each test.
  refhost::SettingsGuard settings_;
  uint64_t before_ = 0;
};

TEST_F(StreamTest, ReadAtTheEndIsShortThenEnds) {
  Bytes data = Sequence(10);
  refhost::StreamHandle s(refhost::OpenMemoryStream(data));
  Bytes got;
  uint32_t n = 0;
  // Of the 10 bytes, 4 come first and the request for 100 then yields the remaining 6 with status
  // 0. Only a read that starts at the end reports kStreamEnd, even one asking for 0 bytes.
  EXPECT_EQ(ReadInto(s, 4, got, &n), 0);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(ReadInto(s, 100, got, &n), 0) << "what is left, with success";
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(got, data);
  EXPECT_EQ(ReadInto(s, 1, got, &n), kStreamEnd);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ReadInto(s, 0, got, &n), kStreamEnd);
}

TEST_F(StreamTest, SeekAndTell) {
  refhost::StreamHandle s(refhost::OpenMemoryStream(Sequence(10)));
  // The steps run on one stream and each starts where the last one left off, so their order
  // matters: 6, then 6 - 2 = 4, then 4 + 3 = 7, then 7 - 8 = -1, which is refused and leaves 7.
  struct Step {
    uint32_t whence;
    int32_t offset;
    int32_t status;
    uint32_t posAfter;
  };
  const Step steps[] = {
      {0, 6, 0, 6},       {1, -2, 0, 4},
      {1, 3, 0, 7},       {1, -8, kStreamEnd, 7},  // before the start: refused, position kept
      {0, 25, 0, 25},                              // past the end is allowed
      {1, -25, 0, 0},     {2, 0, refhost::kStreamFailed, 0},
      {0x10001, 5, 0, 5},  // only the low 16 bits of whence count
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(testing::Message() << "whence " << st.whence << " offset " << st.offset);
    // The slot takes the offset as unsigned, so -2 is passed as 0xFFFFFFFE and the stream has to
    // read it back as signed for the relative steps to work.
    EXPECT_EQ(s->seek(s, st.whence, static_cast<uint32_t>(st.offset)), st.status);
    EXPECT_EQ(Tell(s), st.posAfter);
  }
  Bytes got;
  EXPECT_EQ(ReadInto(s, 2, got), 0);
  // The last step used whence 0x10001, which counts as 1, from position 0 with offset 5. The read
  // therefore gives bytes 5 and 6.
  EXPECT_EQ(got, (Bytes{Sequence(10)[5], Sequence(10)[6]}));

  // Seeking to 30 in a 10-byte stream succeeds; the read there is what reports the end, and it
  // must also set n to 0.
  EXPECT_EQ(s->seek(s, 0, 30), 0);
  uint32_t n = 1;
  EXPECT_EQ(ReadInto(s, 4, got, &n), kStreamEnd);
  EXPECT_EQ(n, 0u);

  // The wide forms.
  EXPECT_EQ(s->seekWide(s, 0, 3), 0);
  // An absolute 3 and a relative 2 give 5. The two refused seeks below, -1 from the start and
  // INT64_MIN from here, both aim before the start and must leave that 5 in place.
  EXPECT_EQ(s->seekWide(s, 1, 2), 0);
  int64_t wide = 0;
  EXPECT_EQ(s->tellWide(s, &wide), 0);
  EXPECT_EQ(wide, 5);
  EXPECT_EQ(s->seekWide(s, 0, -1), kStreamEnd);
  EXPECT_EQ(s->seekWide(s, 1, INT64_MIN), kStreamEnd);
  EXPECT_EQ(s->tellWide(s, &wide), 0);
  EXPECT_EQ(wide, 5);
}

TEST_F(StreamTest, EverySeekChangesThePositionGeneration) {
  refhost::StreamHandle s(refhost::OpenMemoryStream(Sequence(10)));
  // Only changes are compared, never the number itself: a reader sharing the stream needs to know
  // that the position was moved, not how often.
  uint32_t g0 = Generation(s);
  Bytes got;
  ReadInto(s, 3, got);
  EXPECT_EQ(Generation(s), g0) << "reading is not a move by somebody else";
  s->seek(s, 0, 2);
  uint32_t g1 = Generation(s);
  EXPECT_NE(g1, g0);
  // The wide seek must change the generation as the narrow one does, or a move made through it
  // would go unnoticed.
  s->seekWide(s, 1, 1);
  EXPECT_NE(Generation(s), g1);
  uint32_t unused = 0;
  EXPECT_NE(s->getInfo(s, 1, &unused), 0) << "other ids are not answered";
}

TEST_F(StreamTest, UnusedSlotsAreSafe) {
  refhost::StreamHandle s(refhost::OpenMemoryStream(Sequence(4)));
  // The preset 9 proves that the refused write sets the count to 0 instead of leaving it alone.
  uint32_t put = 9;
  EXPECT_NE(s->write(s, "x", 1, &put), 0);
  EXPECT_EQ(put, 0u);
  // Every spare slot must hold a callable function, so that a caller reaching one by mistake does
  // not jump through null.
  for (auto spare : s->spare) {
    ASSERT_NE(spare, nullptr);
    spare();
  }
}

TEST_F(StreamTest, FileStreamHoldsTheFile) {
  Bytes data = Sequence(300);
  std::string path = WriteTestFile("refhost_stream_test.bin", data);

  refhost::StreamHandle s(refhost::OpenFileStream(path));
  ASSERT_NE(s, nullptr);
  Bytes got;
  // Asking for 1000 bytes of a 300-byte file gives all 300 in one read with success, as for a
  // memory stream.
  EXPECT_EQ(ReadInto(s, 1000, got), 0);
  EXPECT_EQ(got, data);
  // The stream is closed before the file is read by path and removed. After the removal, opening
  // gives null and reading by path gives no bytes.
  s.reset();
  EXPECT_EQ(refhost::ReadFileBytes(path), data);
  std::remove(path.c_str());
  EXPECT_EQ(refhost::OpenFileStream(path), nullptr);
  EXPECT_TRUE(refhost::ReadFileBytes(path).empty());
}

// A closed file stream is kept for the next one on the thread, with its
// buffer: whatever the order of opens and closes, and whatever an earlier
// (larger) file left in the buffer, each stream gives its own file's bytes
// and ends at its own end.
TEST_F(StreamTest, FileStreamsOpenedInTurnGiveTheirOwnBytes) {
  // The four files use the same step of 7 with seeds 1 to 4, so at any shared index their bytes
  // differ. Bytes left in the buffer by another file therefore cannot pass for the right ones.
  auto bytes = [](uint32_t size, uint8_t seed) {
    Bytes b(size);
    for (uint32_t i = 0; i < size; ++i)
      b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
  };
  const Bytes mid = bytes(3000, 1), big = bytes(5000, 2), tiny = bytes(10, 3),
              mapped = bytes(200000, 4);
  const std::string midPath = WriteTestFile("refhost_turns_mid.bin", mid);
  const std::string bigPath = WriteTestFile("refhost_turns_big.bin", big);
  const std::string tinyPath = WriteTestFile("refhost_turns_tiny.bin", tiny);
  const std::string mappedPath = WriteTestFile("refhost_turns_mapped.bin", mapped);
  // One request of 1 MiB is larger than the biggest file here, 200000 bytes, so the whole file
  // must come at once. The extra one-byte read then has to report the end, not bytes from an
  // earlier, longer file.
  auto whole = [](HostStream* s) {
    Bytes got;
    EXPECT_EQ(ReadInto(s, 1u << 20, got), 0);
    uint32_t n = 7;
    uint8_t byte;
    EXPECT_EQ(s->read(s, &byte, 1, &n), kStreamEnd) << "ends at its own end";
    return got;
  };

  refhost::StreamHandle a(refhost::OpenFileStream(midPath));
  EXPECT_EQ(whole(a), mid);
  a.reset();
  // Now two streams are open at once, and the one opened second is read first. They must not share
  // a buffer, or reading the tiny file would spoil the big one.
  refhost::StreamHandle b(refhost::OpenFileStream(bigPath));
  refhost::StreamHandle c(refhost::OpenFileStream(tinyPath));
  EXPECT_EQ(whole(c), tiny);
  EXPECT_EQ(whole(b), big);
  b.reset();  // the larger buffer is kept, then handed to a smaller file
  refhost::StreamHandle d(refhost::OpenFileStream(midPath));
  // Closing c while d is open but still unread checks that putting one stream away does not
  // disturb another in use.
  c.reset();
  EXPECT_EQ(whole(d), mid);
  d.reset();
  refhost::StreamHandle m(refhost::OpenFileStream(mappedPath));
  EXPECT_EQ(whole(m), mapped);
  m.reset();
  // The largest file is followed by the 10-byte one, the widest gap between what an earlier stream
  // held and what this one may return.
  refhost::StreamHandle e(refhost::OpenFileStream(tinyPath));
  EXPECT_EQ(whole(e), tiny);
  e.reset();
  for (const std::string& p : {midPath, bigPath, tinyPath, mappedPath})
    std::remove(p.c_str());
}

// A file larger than the stream's buffer, read in random pieces at random
// places, mapped and through the buffer: every read gives the file's bytes,
// across buffer refills, with reads larger than the buffer and across the
// map's page hand-backs, and the end is reported as for memory. A small file,
// read whole when the stream opens, answers the same reads.
struct FileCase {
  const char* name;
  bool map;
  uint32_t size;
};
// gtest finds this function by the parameter's type and uses it to print the case by name;
// otherwise it would show the bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

// Deriving from StreamTest brings in its check for streams left open and its settings_ member, for
// each parameter.
class FileStreamTest : public StreamTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileStreamTest, ReadsByPositionAnywhere) {
  refhost::Settings().mapFiles = GetParam().map;
  Bytes data(GetParam().size);
  // A fixed seed makes the file and the positions the same on every run. The data takes the top
  // byte of x because the low bits of such a generator repeat quickly: the lowest one simply
  // alternates.
  uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  // Each mode has its own file: the two may run at the same time.
  std::string path =
      WriteTestFile(std::string("refhost_stream_test_") + GetParam().name + ".bin", data);

  refhost::StreamHandle s(refhost::OpenFileStream(path));
  ASSERT_NE(s, nullptr);
  Bytes piece;
  for (int i = 0; i < 300; ++i) {
    x = x * 1103515245u + 12345u;
    // The remainder keeps pos below the file size, so at least one byte is left and the read must
    // never report the end inside this loop.
    const uint32_t pos = x % static_cast<uint32_t>(data.size());
    x = x * 1103515245u + 12345u;
    // Every tenth read asks for 3 << 19 = 1572864 bytes, the others for fewer than 70000.
    const uint32_t count = (i % 10 == 0) ? (3u << 19) : x % 70000;
    ASSERT_EQ(s->seek(s, 0, pos), 0);
    piece.assign(count, 0);
    uint32_t got = 0;
    ASSERT_EQ(s->read(s, piece.data(), count, &got), 0);
    // A read near the end is cut short: in the 50000-byte file, a request for 1572864 bytes at
    // 49000 must give 1000.
    const uint32_t want = std::min<uint32_t>(count, static_cast<uint32_t>(data.size()) - pos);
    // The count is checked before the bytes are compared, so the comparison cannot run past piece
    // or data.
    ASSERT_EQ(got, want) << "at " << pos;
    ASSERT_TRUE(std::equal(piece.begin(), piece.begin() + got, data.begin() + pos)) << "at " << pos;
    uint32_t tell = 0;
    ASSERT_EQ(s->tell(s, &tell), 0);
    ASSERT_EQ(tell, pos + got);
  }
  // A seek to exactly the file size is allowed; the end is reported by the read that follows.
  ASSERT_EQ(s->seek(s, 0, static_cast<uint32_t>(data.size())), 0);
  uint32_t got = 7;
  uint8_t byte;
  EXPECT_EQ(s->read(s, &byte, 1, &got), kStreamEnd);
  EXPECT_EQ(got, 0u);
  s.reset();
  std::remove(path.c_str());
}

// The reads of a chunk walk: an 8-byte header read, then the data up to the
// next 8 KiB boundary, through a 9 MiB file. Only distinct pages count
// towards the 512 KiB the map holds, so the pages are handed back once per
// 512 KiB passed (17 times), not on every few headers.
TEST_F(StreamTest, MappedFileHandsPagesBackByDistinctPages) {
  refhost::Settings().mapFiles = true;
  const uint32_t size = 9u << 20;
  Bytes data(size);
  // The second term grows by one every 8 KiB. Without it all 8 KiB blocks would be alike, since
  // 8192 * 7 is a multiple of 256, and a read from the wrong block would go unseen.
  for (uint32_t i = 0; i < size; ++i)
    data[i] = static_cast<uint8_t>(i * 7 + (i >> 13));
  std::string path = WriteTestFile("refhost_page_accounting_test.bin", data);

  refhost::StreamHandle s(refhost::OpenFileStream(path));
  ASSERT_NE(s, nullptr);
  // The counter is cleared after the open so that it holds only what this walk causes.
  refhost::FilePageGiveBacks() = 0;
  Bytes piece(8184);
  // The file divides into 9437184 / 8192 = 1152 steps, each reading 8 + 8184 bytes. The second
  // read continues where the first stopped, without a seek.
  for (uint32_t pos = 0; pos + 8192 <= size; pos += 8192) {
    uint32_t got = 0;
    ASSERT_EQ(s->seek(s, 0, pos), 0);
    ASSERT_EQ(s->read(s, piece.data(), 8, &got), 0);
    ASSERT_TRUE(std::equal(piece.begin(), piece.begin() + 8, data.begin() + pos));
    ASSERT_EQ(s->read(s, piece.data(), 8184, &got), 0);
    ASSERT_TRUE(std::equal(piece.begin(), piece.end(), data.begin() + pos + 8)) << pos;
  }
  // The 9 MiB make 18 stretches of 512 KiB, with 17 steps from one to the next. Adding up every
  // read as if it touched new pages would give a higher count.
  EXPECT_EQ(refhost::FilePageGiveBacks(), 17u);
  s.reset();
  std::remove(path.c_str());
}

// The odd 12345 bytes put the end of the large files off any page boundary. The small case also
// sets map, so its size alone is what makes it different from the first.
INSTANTIATE_TEST_SUITE_P(Modes,
                         FileStreamTest,
                         testing::Values(FileCase{"Mapped", true, 3 * (1u << 20) + 12345},
                                         FileCase{"Buffered", false, 3 * (1u << 20) + 12345},
                                         FileCase{"SmallReadAtOpen", true, 50000}),
                         [](const testing::TestParamInfo<FileCase>& i) {
                           // The name becomes part of the test's name, where gtest accepts only
                           // letters, digits and underscores.
                           return std::string(i.param.name);
                         });

HostStream* OpenWindow(HostStream* source, uint64_t start, uint64_t end, int32_t* status) {
  // The parameters live on this function's stack and are gone when it returns, while the window is
  // used long after. The open must therefore take what it needs from them during the call.
  WindowOpenParams p{source, start, end};
  HostStream* w = reinterpret_cast<HostStream*>(uintptr_t{1});
  *status = source->open(&w, kOpenWindow, &p, 1);
  // The out argument started as a junk address that a refused open leaves in place, so callers are
  // given null instead.
  return *status == 0 ? w : nullptr;
}

TEST_F(StreamTest, WindowYieldsItsRangeWhateverTheSourceDoes) {
  Bytes data = Sequence(50);
  refhost::StreamHandle file(refhost::OpenMemoryStream(data));
  int32_t status = 0;
  // The end is exclusive: the window covers source bytes 10 to 19, ten in all.
  HostStream* w = OpenWindow(file, 10, 20, &status);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(refhost::LiveStreamCount(), before_ + 2);

  Bytes got;
  EXPECT_EQ(ReadInto(w, 4, got), 0);
  file->seek(file, 0, 45);  // another reader moves the shared source
  uint32_t n = 0;
  // The source now stands at 45, yet the window must go on at its own position 4 and give its last
  // 6 bytes. It cannot rely on the source being where it left it.
  EXPECT_EQ(ReadInto(w, 100, got, &n), 0);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(got, Bytes(data.begin() + 10, data.begin() + 20));
  EXPECT_EQ(ReadInto(w, 1, got, &n), kStreamEnd);
  EXPECT_EQ(n, 0u);

  // Positions count from the window's start, so 8 is source byte 18 and only two bytes remain.
  EXPECT_EQ(w->seek(w, 0, 8), 0);
  EXPECT_EQ(Tell(w), 8u);
  got.clear();
  EXPECT_EQ(ReadInto(w, 5, got), 0);
  EXPECT_EQ(got, (Bytes{data[18], data[19]}));
  // The last read left the window at 10, so moving back by 11 would land at -1. It is refused
  // although the source does have bytes there.
  EXPECT_EQ(w->seek(w, 1, static_cast<uint32_t>(-11)), kStreamEnd);

  // A window over a window, opened through the window's own slot.
  HostStream* inner = OpenWindow(w, 2, 5, &status);
  ASSERT_NE(inner, nullptr);
  got.clear();
  EXPECT_EQ(ReadInto(inner, 10, got), 0);
  // The offsets add up: 2 to 5 inside a window that starts at 10 gives source bytes 12 to 14.
  EXPECT_EQ(got, Bytes(data.begin() + 12, data.begin() + 15));
  // The inner window reads through w, so it is closed first.
  refhost::CloseStream(inner);
  refhost::CloseStream(w);
  EXPECT_EQ(refhost::LiveStreamCount(), before_ + 1) << "closing a window leaves its source";

  // A window running past the end of its source delivers what the source has.
  w = OpenWindow(file, 45, 60, &status);
  ASSERT_NE(w, nullptr);
  got.clear();
  EXPECT_EQ(ReadInto(w, 15, got, &n), 0);
  // The window claims 60 - 45 = 15 bytes, but the source ends at 50, so 5 arrive with success and
  // the next read reports the end.
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(ReadInto(w, 15, got, &n), kStreamEnd);
  refhost::CloseStream(w);
}

TEST_F(StreamTest, RefusedOpensLeaveTheOutArgument) {
  refhost::StreamHandle file(refhost::OpenMemoryStream(Sequence(20)));
  // The preset is neither null nor a usable address, so a refused open that writes anything at
  // all, even null, is caught.
  HostStream* const kPreset = reinterpret_cast<HostStream*>(~uintptr_t{0});
  WindowOpenParams backwards{file, 8, 4};
  WindowOpenParams noSource{nullptr, 0, 4};
  InflateOpenParams inflate{};
  inflate.source = file;
  inflate.mode = kInflateModeImage;
  struct Case {
    const char* name;
    uint32_t kind;
    void* params;
    bool allowWindow, allowInflate;
  };
  const Case cases[] = {
      {"StartAfterEnd", kOpenWindow, &backwards, true, true},
      {"NoSource", kOpenWindow, &noSource, true, true},
      {"NoParams", kOpenWindow, nullptr, true, true},
      {"UnknownKind", 9, &backwards, true, true},
      {"WindowRefused", kOpenWindow, &backwards, false, true},
      {"InflateRefused", kOpenInflate, &inflate, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings are written for every case, so a refusal switched on for one case does not
    // carry over into the next.
    refhost::Settings().allowWindow = c.allowWindow;
    refhost::Settings().allowInflate = c.allowInflate;
    HostStream* out = kPreset;
    EXPECT_NE(file->open(&out, c.kind, c.params, 1), 0);
    EXPECT_EQ(out, kPreset);
    // Only the source itself may be live: a refused open must not leave a half-made stream behind.
    EXPECT_EQ(refhost::LiveStreamCount(), before_ + 1);
  }
}

TEST_F(StreamTest, OpenKind19InflatesTheSource) {
  Bytes text = Sequence(5000);
  refhost::StreamHandle file(refhost::OpenMemoryStream(testpng::Zlib(text)));
  InflateOpenParams p{};
  p.source = file;
  p.mode = kInflateModeImage;
  HostStream* z = nullptr;
  ASSERT_EQ(file->open(&z, 0x10000 | kOpenInflate, &p, 1), 0) << "low 16 bits of the kind";
  ASSERT_NE(z, nullptr);
  Bytes got;
  uint32_t n = 0;
  // ReadInto appends before the condition is tested, so the loop needs no body. The 5000 bytes
  // take four full reads of 1024 and one of 904, and then the end status or a count of 0 stops it.
  while (ReadInto(z, 1024, got, &n) == 0 && n > 0) {
  }
  EXPECT_EQ(got, text);
  refhost::CloseStream(z);
}

// --- Module ----------------------------------------------------------------------

TEST(Module, LoadsTheBuiltModule) {
  refhost::Module m = refhost::LoadModule(PNGFILTER_MODULE_PATH);
  ASSERT_TRUE(m.ok()) << m.error;
  EXPECT_NE(m.handle, nullptr);
  EXPECT_NE(m.soDummy, nullptr);
  EXPECT_NE(m.rtns.streamOpen, nullptr);
  EXPECT_NE(m.rtns.streamClose, nullptr);
  EXPECT_NE(m.rtns.doSpecial, nullptr) << "the version asked for fills slot 18";
  // The loaded module allocates through this process's service.
  refhost::ResetMemory();
  // The module's own allocation shows up as one live handle in this process's account, which is
  // how the test knows that both use the same memory service.
  PngProc* proc = m.rtns.allocProc();
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(refhost::Memory().liveHandles, 1u);
  // The proc goes back through the module's own routine while the module is still loaded; after
  // UnloadModule its routines may no longer be called.
  m.rtns.freeProc(proc);
  EXPECT_EQ(refhost::Memory().liveHandles, 0u);
  EXPECT_TRUE(refhost::Memory().violations.empty());
  refhost::UnloadModule(m);
  EXPECT_FALSE(m.ok());
}

TEST(Module, FailureToLoadIsExplained) {
  refhost::Module m = refhost::LoadModule("/nonexistent/libpngfilter.so");
  EXPECT_FALSE(m.ok());
  EXPECT_FALSE(m.error.empty());
  // A module made from null pointers must also report that it is not usable, rather than be called
  // through them.
  EXPECT_FALSE(refhost::LinkedModule(nullptr, nullptr).ok());
}

// --- Recorder ----------------------------------------------------------------------

TEST(Recorder, DeliveredRowBytesRoundsUp) {
  // The size is width times bits, rounded up to whole bytes: 3 pixels of 4 bits are 12 bits, so 2
  // bytes. The last case needs 64-bit arithmetic, as 0xFFFFFFFF times 32 does not fit in 32 bits.
  struct Case {
    uint32_t width, bits;
    size_t bytes;
  };
  const Case cases[] = {{1, 1, 1},  {8, 1, 1}, {9, 1, 2},
                        {3, 4, 2},  {5, 8, 5}, {5, 24, 15},
                        {2, 32, 8}, {0, 8, 0}, {0xFFFFFFFFu, 32, 0x3FFFFFFFCull}};
  for (const Case& c : cases) {
    PngBitmapHeader h{};
    h.imageWidth = c.width;
    h.outBitsPerPixel = c.bits;
    EXPECT_EQ(refhost::DeliveredRowBytes(h), c.bytes) << c.width << " x " << c.bits;
  }
}

// A bare row event: the id alone makes the recorder count it as a row.
refhost::Event RowEvent() {
  refhost::Event e;
  e.id = kSoPutRow;
  return e;
}

TEST(Recorder, BreakPolicy) {
  refhost::BreakPolicy every2;
  // With 2 rows per read, the break after the first row is answered 0 and the one after the second
  // is not.
  every2.rowsPerRead = 2;
  every2.endAnswers = {0, 0, 7};
  refhost::Recorder r(every2);
  r.Add(RowEvent());
  EXPECT_EQ(r.AnswerBreak(kBreakRow), 0u);
  r.Add(RowEvent());
  EXPECT_NE(r.AnswerBreak(kBreakRow), 0u);
  // This restarts the count within the portion, so the next row is again answered 0. The total in
  // rows() goes on and reaches 3.
  r.ResetPortion();
  r.Add(RowEvent());
  EXPECT_EQ(r.AnswerBreak(kBreakRow), 0u);
  EXPECT_EQ(r.rows(), 3u);

  EXPECT_FALSE(r.endSignalled);
  EXPECT_EQ(r.AnswerBreak(kBreakEnd), 0u);
  EXPECT_TRUE(r.endSignalled) << "the end counts even when answered 0";
  EXPECT_EQ(r.AnswerBreak(kBreakEnd), 0u);
  EXPECT_EQ(r.AnswerBreak(kBreakEnd), 7u);
  EXPECT_EQ(r.AnswerBreak(kBreakEnd), 1u) << "once the answers are used up";
  EXPECT_TRUE(r.endSignalled);

  // With a default policy no row ever ends the portion, so the whole image would be read in one
  // call.
  refhost::BreakPolicy never;
  refhost::Recorder n(never);
  for (int i = 0; i < 5; ++i) {
    n.Add(RowEvent());
    EXPECT_EQ(n.AnswerBreak(kBreakRow), 0u);
  }
}

TEST(Recorder, DescribesEvents) {
  auto make = [](uint32_t id, const char* name, std::vector<int64_t> args) {
    refhost::Event e;
    e.id = id;
    e.name = name;
    e.args = std::move(args);
    return e;
  };
  refhost::Event tag = make(kSoTagBegin, "SOTagBegin", {TagKindProperty, 503});
  tag.hasInfo = true;
  tag.info = 503;
  refhost::Event brk = make(kSoSignalBreak, "SOSignalBreak", {2, 0});
  brk.answer = 1;
  refhost::Event row = make(kSoPutRow, "SOPutRow", {});
  row.row = {1, 2, 3};
  refhost::Event chars = make(kSoPutChars, "SOPutChars", {3, CharsetLatin1});
  // The quote would end the quoted text and 0x1E9E is not ASCII, so both must appear as
  // hexadecimal escapes in the description.
  chars.units = {'H', '\'', 0x1E9E};
  refhost::Event header = make(kSoImageHeader, "SOImageHeader", {52, 2, 640});
  header.header.outBitsPerPixel = 24;
  header.header.xResolution = 72;
  header.header.yResolution = 96;
  header.header.transparencyFlags = kTransparencyRgbKey;
  header.header.transparentRgb = 0x30201;
  // Each case shows a different form: TagInfo in brackets, an answer after the arrow, a row
  // reduced to its length, character text, plain decimal arguments with their sign, and the
  // header's own fields.
  const std::pair<refhost::Event, std::string> cases[] = {
      {tag, "SOTagBegin 0xA0010004 503 [503]"},
      {brk, "SOSignalBreak 2 0 -> 1"},
      {row, "SOPutRow (3 bytes)"},
      {chars, "SOPutChars 3 0x80101 'H\\x27\\x1E9E'"},
      {make(kSoPaletteEntry, "SOPaletteEntry", {-56, 10, 20}), "SOPaletteEntry -56 10 20"},
      {header, "SOImageHeader out=24 res=72,96 trans=0x8 rgb=0x30201 grey=0"},
  };
  for (const auto& [event, text] : cases)
    EXPECT_EQ(refhost::Describe(event), text);
}

// --- Documents -----------------------------------------------------------------------

const refhost::Module& Loaded() {
  static refhost::Module m = refhost::LoadModule(PNGFILTER_MODULE_PATH);
  return m;
}

// After a document the host holds nothing of it.
void ExpectReleased(const refhost::DocumentResult& r) {
  EXPECT_EQ(r.memory.liveHandles, 0u);
  EXPECT_EQ(r.memory.lockedHandles, 0u);
  EXPECT_EQ(r.liveStreams, 0u);
  // Violations are reported one by one so that the log carries the text of each and not just their
  // number.
  for (const std::string& v : r.memory.violations)
    ADD_FAILURE() << "violation: " << v;
}

std::vector<Bytes> GreyRows(uint32_t width, uint32_t height) {
  std::vector<Bytes> rows;
  for (uint32_t y = 0; y < height; ++y) {
    // Pixel x of row y is y * 31 + x * 3 + 1. In a 5 by 7 image that runs from 1 to 6 * 31 + 4 * 3
    // + 1 = 199 with no value twice, so a swapped row or shifted pixel always shows.
    Bytes row(width);
    for (uint32_t x = 0; x < width; ++x)
      row[x] = static_cast<uint8_t>(y * 31 + x * 3 + 1);
    rows.push_back(row);
  }
  return rows;
}

TEST(Document, DeliversTheRowsAndReleasesEverything) {
  ASSERT_TRUE(Loaded().ok()) << Loaded().error;
  testpng::Ihdr h;
  h.width = 3;
  h.height = 2;
  auto rows = GreyRows(3, 2);
  auto r = refhost::RunDocument(Loaded(), testpng::SimplePng(h, rows));
  EXPECT_TRUE(r.hostError.empty()) << r.hostError;
  EXPECT_TRUE(r.procAllocated);
  EXPECT_EQ(r.openStatus, 0u);
  EXPECT_EQ(r.sectionStatus, 0u);
  EXPECT_TRUE(r.ended);
  ASSERT_TRUE(r.haveHeader);
  EXPECT_EQ(r.header.imageWidth, 3u);
  EXPECT_EQ(r.header.imageHeight, 2u);
  EXPECT_EQ(r.header.outBitsPerPixel, 8u);
  EXPECT_SAME_ROWS(r.rows, rows);
  EXPECT_TRUE(r.errors.empty());
  // The module is expected to look up its option exactly once per document.
  EXPECT_EQ(r.options.calls, 1);
  ExpectReleased(r);
}

// However the host cuts the reading into portions, and whether it resumes each
// portion from its saved state, the rows are those of one uninterrupted read.
TEST(Document, PortionsAndResumeGiveTheSameRows) {
  ASSERT_TRUE(Loaded().ok()) << Loaded().error;
  testpng::Ihdr plain;
  plain.width = 5;
  plain.height = 7;
  testpng::Ihdr interlaced = plain;
  interlaced.interlace = 1;
  auto rows = GreyRows(5, 7);
  struct File {
    const char* name;
    Bytes png;
  };
  const File files[] = {
      // Filter Up on every row: each row needs the previous one.
      {"Plain", testpng::PngBuilder().IHDR(plain).IDAT(testpng::RawRows(rows, 2)).IEND().bytes()},
      {"Interlaced", testpng::PngBuilder()
                         .IHDR(interlaced)
                         .IDAT(testpng::Adam7Raw(rows, 5, 8, 0))
                         .IEND()
                         .bytes()},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    // One uninterrupted read of the same file is the standard for all the divided reads below; its
    // row count is asserted first so that they are not compared with an incomplete result.
    auto whole = refhost::RunDocument(Loaded(), f.png);
    ASSERT_EQ(whole.rows.size(), 7u);
    ExpectReleased(whole);
    for (uint32_t k : {1u, 2u, 3u}) {
      // The two low bits of mode give all four combinations: bit 0 turns on resuming, bit 1
      // replaying.
      for (int mode = 0; mode < 4; ++mode) {
        refhost::DocumentOptions o;
        o.policy.rowsPerRead = k;
        o.resume = mode & 1;
        o.replayPortions = mode & 2;
        SCOPED_TRACE(testing::Message() << "every " << k << " rows, resume " << o.resume
                                        << ", replay " << o.replayPortions);
        auto r = refhost::RunDocument(Loaded(), f.png, o);
        EXPECT_SAME_ROWS(r.rows, whole.rows);
        EXPECT_EQ(r.replayMismatches, 0u);
        EXPECT_TRUE(r.ended);
        // Seven rows in portions of k need at least 7 / k calls, rounded up: 7, 4 and 3 for k of
        // 1, 2 and 3. Replaying reads each portion twice, so the minimum doubles.
        EXPECT_GE(r.readCalls, (7 + k - 1) / k * (o.replayPortions ? 2 : 1));
        ExpectReleased(r);
      }
    }
  }
}

// Going back d portions: after each portion the driver reads the last d of
// them (fewer at the start) again, from the state the oldest began with.
TEST(Document, ReplayGoesBackTheGivenNumberOfPortions) {
  ASSERT_TRUE(Loaded().ok()) << Loaded().error;
  testpng::Ihdr ihdr;
  ihdr.width = 5;
  ihdr.height = 7;
  const Bytes png =
      testpng::PngBuilder().IHDR(ihdr).IDAT(testpng::RawRows(GreyRows(5, 7), 2)).IEND().bytes();
  refhost::DocumentOptions o;
  o.policy.rowsPerRead = 2;
  o.resume = true;
  const auto forward = refhost::RunDocument(Loaded(), png, o);
  const uint32_t portions = forward.readCalls;
  // Seven rows at two per read make portions of 2, 2, 2 and 1. The sums below rest on this number.
  ASSERT_EQ(portions, 4u);
  for (uint32_t depth : {1u, 2u, 3u, UINT32_MAX}) {
    SCOPED_TRACE(depth);
    o.replayPortions = true;
    o.replayDepth = depth;
    const auto r = refhost::RunDocument(Loaded(), png, o);
    // The forward reads come first, then after portion i + 1 the driver repeats that many
    // portions, at most depth. For four portions this gives 8 calls at depth 1, 4 + 1 + 2 + 2 + 2
    // = 11 at depth 2, 13 at depth 3 and 14 without a limit.
    uint32_t want = portions;
    for (uint32_t i = 0; i < portions; ++i)
      want += std::min(i + 1, depth);
    EXPECT_EQ(r.readCalls, want);
    EXPECT_SAME_ROWS(r.rows, forward.rows);
    EXPECT_EQ(r.replayMismatches, 0u);
    EXPECT_TRUE(r.ended);
    ExpectReleased(r);
  }
}

// A host that answers 0 to every signal, the end signal included, still gets
// the image's end in the first read call, and the driver calls no more reads.
TEST(Document, AHostAnsweringZeroToTheEndStillEnds) {
  ASSERT_TRUE(Loaded().ok()) << Loaded().error;
  testpng::Ihdr h;
  h.width = 4;
  h.height = 5;
  for (uint8_t interlace : {uint8_t(0), uint8_t(1)}) {
    h.interlace = interlace;
    SCOPED_TRACE(testing::Message() << "interlace " << int{interlace});
    refhost::DocumentOptions o;
    // A custom policy replaces both the row count and the list of end answers, so not even the end
    // signal gets a non-zero answer.
    o.policy.custom = [](uint32_t, uint64_t) -> uint32_t { return 0; };
    auto r = refhost::RunDocument(Loaded(), testpng::SimplePng(h, GreyRows(4, 5)), o);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.readCalls, 1u);
    EXPECT_EQ(r.rows.size(), 5u);
    ExpectReleased(r);
  }
}

TEST(Document, HeaderOnlyReadsNoRows) {
  ASSERT_TRUE(Loaded().ok()) << Loaded().error;
  testpng::Ihdr h;
  h.width = 4;
  h.height = 4;
  refhost::DocumentOptions o;
  o.headerOnly = true;
  auto r = refhost::RunDocument(Loaded(), testpng::SimplePng(h, GreyRows(4, 4)), o);
  EXPECT_TRUE(r.haveHeader);
  EXPECT_TRUE(r.ended);
  // The document counts as ended although no read call was made, so the end must be signalled
  // while the document is being opened.
  EXPECT_EQ(r.readCalls, 0u);
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.options.calls, 1);
  ExpectReleased(r);
}

TEST(Document, RefusedFilesAndUnreadablePaths) {
  ASSERT_TRUE(Loaded().ok()) << Loaded().error;
  testpng::Ihdr h;
  refhost::DocumentOptions o;
  // The data is a valid PNG; only the file id given by the host makes the module refuse it, and it
  // must then be released without a single read.
  o.fileId = 1575;
  auto r = refhost::RunDocument(Loaded(), testpng::SimplePng(h, GreyRows(1, 1)), o);
  EXPECT_EQ(r.openStatus, kVwBadFile);
  EXPECT_EQ(r.readCalls, 0u);
  ExpectReleased(r);

  // A path that cannot be read is the host's own error: it is reported in hostError and the module
  // is not even asked for a proc.
  auto missing = refhost::RunDocumentFile(Loaded(), "/nonexistent/file.png");
  EXPECT_FALSE(missing.hostError.empty());
  EXPECT_FALSE(missing.procAllocated);
}

// Gives the nth event with this id, counted from 0, or null. The order inside the condition
// matters: nth goes down only for events whose id matches. The result points into r.events, so it
// is valid only until r is changed or destroyed.
const refhost::Event* Find(const refhost::DocumentResult& r, uint32_t id, size_t nth = 0) {
  for (const refhost::Event& e : r.events)
    if (e.id == id && nth-- == 0)
      return &e;
  return nullptr;
}

// The recorder keeps each routine's arguments as the module passed them and
// answers what the module asks of the host.
TEST(Document, RecordsWhatTheRoutinesReceive) {
  ASSERT_TRUE(Loaded().ok()) << Loaded().error;
  testpng::Ihdr h;
  h.width = 2;
  h.colorType = 3;
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  Bytes png = testpng::PngBuilder()
                  .IHDR(h)
                  .PLTE({200, 10, 20, 1, 2, 3})
                  .tRNS({0x80})
                  .tEXt("Title", "Hi")
                  .iTXt("XML:com.adobe.xmp", "", "", xmp)
                  .IDAT(testpng::RawRows({{1, 0}}))
                  .IEND()
                  .bytes();
  refhost::DocumentOptions o;
  o.openFlags = kOpenXmpAsObject;
  auto r = refhost::RunDocument(Loaded(), png, o);
  ExpectReleased(r);

  const refhost::Event* entry = Find(r, kSoPaletteEntry);
  ASSERT_NE(entry, nullptr);
  // The palette byte 200 does not fit a signed byte and becomes 200 - 256 = -56; 10 and 20 are
  // unchanged.
  EXPECT_EQ(entry->args, (std::vector<int64_t>{-56, 10, 20})) << "signed bytes, widened";
  const refhost::Event* alpha = Find(r, kSoAlphaEntry);
  ASSERT_NE(alpha, nullptr);
  // The tRNS byte 0x80 comes out as 127, its complement 255 - 128, in all three arguments.
  EXPECT_EQ(alpha->args, (std::vector<int64_t>{127, 127, 127}));

  const refhost::Event* chars = Find(r, kSoPutChars);
  ASSERT_NE(chars, nullptr);
  EXPECT_EQ(chars->units, (std::vector<uint16_t>{'T', 'i', 't', 'l', 'e'}));
  EXPECT_EQ(chars->args, (std::vector<int64_t>{5, CharsetLatin1}));
  const refhost::Event* tag = nullptr;
  // The tag is assigned in the loop condition, so the loop ends either at the first property-name
  // tag or with null once no tag is left. The assertion after it tells the two apart.
  for (size_t i = 0; (tag = Find(r, kSoTagBegin, i)) != nullptr; ++i)
    if (tag->args[0] == TagKindPropertyName)
      break;
  ASSERT_NE(tag, nullptr);
  EXPECT_TRUE(tag->hasInfo);
  EXPECT_EQ(tag->info, static_cast<uint32_t>(tag->args[1])) << "TagInfo holds the tag";

  // The object id the host handed out comes back to place the object.
  const refhost::Event* begin = Find(r, kSoObjectBegin);
  const refhost::Event* place = Find(r, kSoObjectPlace);
  const refhost::Event* source = Find(r, kSoObjectSource);
  // All three pointers are checked before any is followed, as the comparisons below read their
  // arguments.
  ASSERT_TRUE(begin && place && source);
  EXPECT_NE(begin->args[0], 0);
  EXPECT_EQ(place->args[0], begin->args[0]);
  ASSERT_EQ(source->args.size(), 3u);
  // The second argument is an offset into the PNG file and the third a length. Cutting that piece
  // out of the file must give the packet itself, so the offset has to skip the chunk's header,
  // keyword and other fields.
  EXPECT_EQ(
      std::string(png.begin() + source->args[1], png.begin() + source->args[1] + source->args[2]),
      xmp);

  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].size(), refhost::DeliveredRowBytes(r.header));
  // The image has one row, so signal 0 is that row's break and signal 1 is the end.
  const refhost::Event* end = Find(r, kSoSignalBreak, 1);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->args, (std::vector<int64_t>{kBreakEnd, 0}));
  EXPECT_EQ(end->answer, 1u);

  // Asked for properties instead, the module hands a window over the packet
  // to the host's XMP reader.
  o.openFlags = kOpenXmpAsProperties;
  // Assigning r replaces its events, so every pointer obtained from Find above is invalid from
  // here on.
  r = refhost::RunDocument(Loaded(), png, o);
  ExpectReleased(r);
  EXPECT_EQ(Find(r, kSoObjectBegin), nullptr);
  ASSERT_EQ(refhost::XmpCalls().size(), 1u);
  // Only the pointers are compared with null. The window is already closed by now, as
  // ExpectReleased has just checked, so it must not be read through here.
  EXPECT_NE(refhost::XmpCalls()[0].stream, nullptr);
  EXPECT_NE(refhost::XmpCalls()[0].soTable, nullptr);
}

// Failing each allocation of a document in turn: whatever the module does
// then, it leaves no handle, no stream and no misuse behind.
TEST(Document, EveryAllocationFailureIsSurvived) {
  ASSERT_TRUE(Loaded().ok()) << Loaded().error;
  testpng::Ihdr h;
  h.width = 6;
  h.height = 5;
  h.interlace = 1;
  Bytes png = testpng::PngBuilder()
                  .IHDR(h)
                  .tEXt("Title", "Hello")
                  .IDAT(testpng::Adam7Raw(GreyRows(6, 5), 6, 8, 0))
                  .IEND()
                  .bytes();
  refhost::DocumentOptions o;
  // Short portions with resume add the saving and restoring of state to the run, so allocations
  // made there are failed in turn too.
  o.policy.rowsPerRead = 2;
  o.resume = true;
  auto whole = refhost::RunDocument(Loaded(), png, o);
  ASSERT_GT(whole.memory.allocations, 1u);
  // The undisturbed run tells how many allocations there are. Counting starts at 1 because 0 means
  // that none fails.
  for (uint64_t n = 1; n <= whole.memory.allocations; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
    o.failAllocationAt = n;
    auto r = refhost::RunDocument(Loaded(), png, o);
    EXPECT_EQ(r.memory.failedAllocations, 1u);
    // The first allocation is the proc itself, so only its failure leaves the document without
    // one.
    EXPECT_EQ(r.procAllocated, n != 1);
    ExpectReleased(r);
  }
}

}  // namespace
