// The module boundary: the routine table by version, the info answers, the
// output routine slots, the save state copy, the record's life, and open with
// its statuses and bitmap header defaults.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "decode/row_decode.h"
#include "decode/row_forms.h"
#include "record/png_proc.h"
#include "refhost/refhost.h"
#include "support/png_builder.h"

namespace {

using testpng::Bytes;
using testpng::Ihdr;
using testpng::PngBuilder;

// The named boundary values a host compiles against: the rest of the tests
// use the names, so the numbers are pinned here once.
static_assert(kVwOk == 0 && kVwBadFile == 9 && kVwNoMemory == 13 && kVwBadCompression == 14);
// Each value is a single bit, so a host can pass both together in OpenInfo::flags;
// AnswersTheOpenRecordAndKeepsFlagsAndWords does so and pins which of the two wins.
static_assert(kOpenXmpAsObject == 0x80 && kOpenXmpAsProperties == 0x100);
static_assert(kColorModelGrey == 2 && kColorModelBilevel == 4 && kColorModelPalette == 8 &&
              kColorModelRgb == 16);
static_assert(kTransparencyNone == 0 && kTransparencyPalette == 4 && kTransparencyRgbKey == 8 &&
              kTransparencyGreyKey == 0x10 && kTransparencyRgbaPlane == 0x1001 &&
              kTransparencyGreyAlphaPlane == 0x1020);
static_assert(CharsetLatin1 == 0x80101 && CharsetUtf8 == 0xB000B);
// The limit of 12 bytes is reached by the date answer of VwGetInfo: "Jan  2 2019" has 11
// characters and its terminating zero makes 12.
static_assert(kVwRtnsVersion == 30 && kVwGetInfoMaxBytes == 12);
static_assert(TagKindProperty == 0xA0010004u && TagKindPropertyName == 0x201C0000u &&
              TagKindImageProperty == 0xA0100000u && TagKindXmpProperties == 0x80400000u &&
              kTagXmpProperties == 0x10000000u && kTagNameEnd == 0xFFFFFFFFu);
static_assert(kStreamOk == 0 && kStreamEnd == -9 && kStreamBadLength == -1);

// A value that is neither null nor the address of a routine in the table, so a slot still holding
// it was not written, while a slot set to null can be told apart from it.
void* const kSentinel = reinterpret_cast<void*>(uintptr_t{0x5E5E5E5E5E5E5E5E});

// The highest slot the expectations below set is 35. The four slots after it stay at the sentinel,
// so a write past the end of the table shows up as a mismatch instead of passing unseen.
std::array<void*, 40> FilledTable() {
  std::array<void*, 40> t;
  t.fill(kSentinel);
  return t;
}

// Expected content of each slot after VwGetRtns(version), or kSentinel where
// the call must leave the slot alone.
std::array<void*, 40> ExpectedTable(uint32_t v) {
  auto t = FilledTable();
  // Slots 34 and 35 are cleared for every version, 0 included, which is why they are set ahead of
  // the early return.
  t[34] = t[35] = nullptr;
  if (v == 0)
    return t;
  // The position in this array is the slot number a host calls through, so the order is part of
  // the boundary: close sits in slot 14, after the info and user routines, and not beside open.
  void* const entries[15] = {
      reinterpret_cast<void*>(&VwStreamOpen),  reinterpret_cast<void*>(&VwStreamSection),
      reinterpret_cast<void*>(&VwStreamRead),  reinterpret_cast<void*>(&VwStreamTell),
      reinterpret_cast<void*>(&VwStreamSeek),  reinterpret_cast<void*>(&VwGetInfo),
      reinterpret_cast<void*>(&VwGetData),     reinterpret_cast<void*>(&VwSetData),
      reinterpret_cast<void*>(&VwLocalUp),     reinterpret_cast<void*>(&VwLocalDown),
      reinterpret_cast<void*>(&VwAllocProc),   reinterpret_cast<void*>(&VwFreeProc),
      reinterpret_cast<void*>(&VwSetUser),     reinterpret_cast<void*>(&VwSetSoRtn),
      reinterpret_cast<void*>(&VwStreamClose),
  };
  for (size_t k = 0; k < 15; ++k)
    t[k] = entries[k];
  t[15] = t[16] = nullptr;
  t[17] = reinterpret_cast<void*>(&VwStreamReadRecord);
  // The version steps add up. Version 19 gets slot 18 but leaves 19 to 22 untouched, version 23
  // also clears 19 to 22, and version 30 also clears 23 to 33. A host with a shorter table relies
  // on the untouched slots.
  if (v > 18)
    t[18] = reinterpret_cast<void*>(&VwDoSpecial);
  if (v > 22)
    for (size_t k = 19; k <= 22; ++k)
      t[k] = nullptr;
  if (v > 29)
    for (size_t k = 23; k <= 33; ++k)
      t[k] = nullptr;
  return t;
}

TEST(GetRtns, FillsSlotsByVersionAndLeavesTheRestAlone) {
  // The versions sit on both sides of each step. Only the low 16 bits count: 65536 acts as version
  // 0 and 65536 + 19 as version 19, while 0xFFFF lies above every step and gets the full table.
  const struct {
    uint32_t version;
    uint32_t behavesAs;
  } cases[] = {{0, 0},   {18, 18}, {19, 19},   {22, 22},         {23, 23},
               {29, 29}, {30, 30}, {65536, 0}, {65536 + 19, 19}, {0xFFFF, 0xFFFF}};
  for (const auto& c : cases) {
    // The table is filled anew for each case, so an entry written for an earlier version cannot
    // pass for one written by this call.
    auto t = FilledTable();
    VwGetRtns(t.data(), c.version);
    const auto want = ExpectedTable(c.behavesAs);
    for (size_t k = 0; k < t.size(); ++k)
      EXPECT_EQ(t[k], want[k]) << "version " << c.version << " slot " << k;
  }
}

TEST(GetInfo, AnswersEachIdWithExactlyItsBytes) {
  // For an id that is not answered the result is 0 and the byte list is empty, which requires the
  // whole buffer to stay as it was.
  struct Case {
    uint32_t id;
    uint32_t result;
    std::vector<uint8_t> bytes;  // written at out
  };
  // Copies the value in the byte order of the machine running the test, so the expected bytes
  // match a number stored natively.
  auto u16 = [](uint16_t v) {
    std::vector<uint8_t> b(2);
    std::memcpy(b.data(), &v, 2);
    return b;
  };
  auto u32 = [](uint32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  // The extra byte is the terminating zero, which counts as part of the answer and must be
  // written.
  auto text = [](const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s) + 1); };
  const std::vector<Case> cases = {
      {0, 0, {}},
      {1, 1, u16(48)},
      {2, 1, u16(600)},
      {3, 1, u16(10880)},
      {4, 1, u16(400)},
      {5, 1, u16(440)},
      {6, 1, u16(1)},
      {7, 1, u16(1574)},
      {8, 1, text("Jan  2 2019")},
      {9, 1, text("10:30:51")},
      {10, 1, u16(0)},
      {11, 1, u16(0)},
      {12, 1, u32(0x12345678)},
      {13, 1, u32(0)},
      {14, 0, {}},
      {0xFFFF, 0, {}},
      {65536 + 1, 1, u16(48)},
  };
  for (const auto& c : cases) {
    // The buffer is larger than the longest answer, and every byte past the expected ones must
    // still be 0xEE. An answer written wider than stated, such as four bytes for a two-byte id,
    // fails here.
    std::array<uint8_t, 32> out;
    out.fill(0xEE);
    EXPECT_EQ(VwGetInfo(out.data(), c.id), c.result) << "id " << c.id;
    for (size_t i = 0; i < out.size(); ++i) {
      const uint8_t want = i < c.bytes.size() ? c.bytes[i] : 0xEE;
      EXPECT_EQ(out[i], want) << "id " << c.id << " byte " << i;
    }
  }
}

// Bytes VwGetInfo writes for an id: the span up to the last byte it changed,
// found by filling the buffer with two patterns in turn.
size_t BytesWritten(uint32_t id) {
  size_t written = 0;
  // One pattern is not enough, because a written byte equal to the fill looks untouched. Id 13
  // writes four zero bytes: the 0x00 pass sees no change, the 0xFF pass sees four, and the larger
  // count is kept.
  for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF)}) {
    std::array<uint8_t, 64> out;
    out.fill(fill);
    VwGetInfo(out.data(), id);
    for (size_t i = 0; i < out.size(); ++i)
      if (out[i] != fill)
        written = std::max(written, i + 1);
  }
  return written;
}

// The widths a host reads in the guide's table and above the declaration in
// the header are the widths the module writes, for every id it answers.
TEST(GetInfo, TheGuideAndTheHeaderGiveTheBytesWritten) {
  // The guide and the header are read from the source tree, two levels above the test data, so the
  // test needs that tree at run time.
  const std::string root = std::string(PNGFILTER_TEST_DATA) + "/../../";
  struct Source {
    std::string path;
    std::regex row;  // id, then the bytes written, last on the line
  };
  // Each pattern depends on the layout of its text. The guide's row needs u16, u32 or text in its
  // second column; the header's row needs three spaces before the id and at least two on either
  // side of the description. A row laid out differently is skipped, and the count below then
  // fails.
  const Source sources[] = {
      {root + "docs/host-guide.md",
       std::regex(R"(^\| (\d+) \| (?:u16|u32|text) \|.*\| (\d+) \|$)")},
      {root + "include/pngfilter/vw_api.h", std::regex(R"(^//   (\d+)  +\S.*\S  +(\d+)$)")},
  };
  for (const Source& src : sources) {
    SCOPED_TRACE(src.path);
    std::ifstream in(src.path);
    ASSERT_TRUE(in) << "cannot read";
    std::map<uint32_t, size_t> widths;
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_match(line, m, src.row))
        widths[static_cast<uint32_t>(std::stoul(m[1]))] = std::stoul(m[2]);
    ASSERT_EQ(widths.size(), 13u) << "a row for each of the ids 1 to 13";
    for (const auto& [id, bytes] : widths) {
      EXPECT_EQ(BytesWritten(id), bytes) << "id " << id;
      EXPECT_LE(bytes, static_cast<size_t>(kVwGetInfoMaxBytes));
    }
  }
}

TEST(ExportedData, IdVersionAndGammaTables) {
  uint16_t id;
  // The number is copied out of the byte table, so reading it makes no demand on the table's
  // alignment.
  std::memcpy(&id, VwPngId, 2);
  EXPECT_EQ(id, 1574);
  EXPECT_EQ(VwPngId[2], 4);
  EXPECT_STREQ(reinterpret_cast<const char*>(VwPngId + 3), "PNG");
  // "PNG" and its terminating zero fill bytes 3 to 6, so the unused rest starts at 7.
  for (int i = 7; i < 36; ++i)
    EXPECT_EQ(VwPngId[i], 0) << i;
  // The leading zero makes the array read as an empty string from its start; the text is found
  // only from the second byte on.
  EXPECT_EQ(version[0], '\0');
  EXPECT_STREQ(version + 1, "ZEB_VER=8.5.4.9.1901010828");
  EXPECT_EQ(sizeof VwPngInit, 10880u);
}

// A record allocated from the reference host, freed at the end of the test
// with the account checked.
class RecordTest : public ::testing::Test {
 protected:
  // The account is reset before the record is allocated, so the counts checked in TearDown belong
  // to this test alone.
  void SetUp() override {
    refhost::ResetMemory();
    proc_ = VwAllocProc();
    ASSERT_NE(proc_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs when SetUp fails, and then there may be no record. Otherwise the record
    // is closed before it is freed, because closing releases the handles stored in it. Tests that
    // have already closed it get a second close here, which must free nothing again.
    if (proc_ != nullptr) {
      VwStreamClose(nullptr, proc_);
      VwFreeProc(proc_);
    }
    const auto m = refhost::Memory();
    EXPECT_EQ(m.liveHandles, 0u);
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(m.violations.empty()) << m.violations.front();
  }
  PngProc* proc_ = nullptr;
};

// Two empty routines, told apart by address, so a test can see which of two registrations a slot
// holds.
void RoutineA() {}
void RoutineB() {}

TEST_F(RecordTest, LocalUpFillsEveryRoutineSlotWithDummy) {
  uint64_t dest = 0;
  VwLocalUp(0x1122334455667788ull, &dest, proc_);
  EXPECT_EQ(dest, 0x1122334455667788ull);
  for (int slot = 0; slot < kSoSlotCount; ++slot) {
    // Slots 127 and 128 are the exceptions to the fill: they stay null here, and registering ID
    // 121, which lands in slots 129 and 9, does not set them either.
    if (slot == 127 || slot == 128)
      EXPECT_EQ(proc_->soRtnTable[slot], nullptr) << slot;
    else
      EXPECT_EQ(proc_->soRtnTable[slot], &SODummy) << slot;
  }
}

// The entry points kept for the table's layout do nothing to the record;
// VwLocalDown only stores its value.
TEST_F(RecordTest, ReservedEntriesLeaveTheRecordAlone) {
  uint64_t dest = 0;
  VwLocalUp(0, &dest, proc_);
  // The snapshot covers the whole record and is taken after VwLocalUp, so the later comparison
  // catches a change to any byte, the filled routine table included.
  std::vector<uint8_t> before(sizeof *proc_);
  memcpy(before.data(), proc_, sizeof *proc_);
  VwLocalDown(0x8877665544332211ull, &dest);
  EXPECT_EQ(dest, 0x8877665544332211ull);
  EXPECT_EQ(VwDoSpecial(), 0u);
  VwStreamReadRecord();
  VwGetSectionData();
  VwSetSectionData();
  EXPECT_EQ(memcmp(before.data(), proc_, sizeof *proc_), 0);
}

TEST_F(RecordTest, SetSoRtnPlacesRoutinesByIdAndIgnoresUnknownIds) {
  uint64_t dest = 0;
  VwLocalUp(0, &dest, proc_);
  // Slots do not follow the order of the ids: id 2 lands in slot 7 and id 138 in slot 1. A host
  // registers by id, so each pair has to hold.
  const struct {
    uint32_t id;
    int slot;
  } placed[] = {{1, 0},     {138, 1},   {129, 3},   {146, 4},   {2, 7},     {5, 10},    {26, 31},
                {135, 32},  {27, 34},   {113, 38},  {109, 39},  {31, 43},   {104, 48},  {36, 49},
                {69, 82},   {122, 83},  {70, 84},   {114, 90},  {76, 91},   {103, 118}, {105, 119},
                {115, 123}, {123, 130}, {130, 136}, {133, 137}, {137, 139}, {140, 140}, {143, 141},
                {141, 142}, {144, 144}, {147, 146}, {148, 147}};
  for (const auto& c : placed) {
    VwSetSoRtn(c.id, &RoutineA, proc_);
    EXPECT_EQ(proc_->soRtnTable[c.slot], &RoutineA) << "id " << c.id;
    // Registering null puts SODummy back and does not store the null, so the slot still holds a
    // callable routine.
    VwSetSoRtn(c.id, nullptr, proc_);
    EXPECT_EQ(proc_->soRtnTable[c.slot], &SODummy) << "null routine for id " << c.id;
  }

  // By now every slot tried above holds SODummy again, so RoutineA stored anywhere by one of the
  // unknown ids changes the table and fails the comparison.
  SoRtn before[kSoSlotCount];
  std::memcpy(before, proc_->soRtnTable, sizeof before);
  for (uint32_t id : {0u, 119u, 120u, 149u, 65535u})
    VwSetSoRtn(id, &RoutineA, proc_);
  EXPECT_EQ(std::memcmp(before, proc_->soRtnTable, sizeof before), 0);

  // Only the low 16 bits of the id count, so 65536 + 30 registers as id 30.
  VwSetSoRtn(65536 + 30, &RoutineA, proc_);
  EXPECT_EQ(proc_->soRtnTable[kSoSlotOfId[30]], &RoutineA);

  // ID 121 also lands in slot 9, the slot of ID 4; a later ID 4 replaces
  // slot 9 only.
  VwSetSoRtn(121, &RoutineA, proc_);
  EXPECT_EQ(proc_->soRtnTable[129], &RoutineA);
  EXPECT_EQ(proc_->soRtnTable[9], &RoutineA);
  VwSetSoRtn(4, &RoutineB, proc_);
  EXPECT_EQ(proc_->soRtnTable[9], &RoutineB);
  EXPECT_EQ(proc_->soRtnTable[129], &RoutineA);
  EXPECT_EQ(proc_->soRtnTable[127], nullptr);
  EXPECT_EQ(proc_->soRtnTable[128], nullptr);

  // VwLocalUp discards what was registered.
  VwLocalUp(0, &dest, proc_);
  EXPECT_EQ(proc_->soRtnTable[9], &SODummy);
  EXPECT_EQ(proc_->soRtnTable[129], &SODummy);
}

// The record runs the AVX2 forms exactly where the processor has AVX2 and
// the system saves the upper register halves (the compiler's own check asks
// both), and the scalar forms in a build without the vector forms.
TEST_F(RecordTest, ChoosesAvx2FormsExactlyWhereTheyRun) {
#if PNGFILTER_X86_FORMS
  EXPECT_STREQ(proc_->rowForms->name, __builtin_cpu_supports("avx2") ? "avx2" : "sse2");
#else
  EXPECT_STREQ(proc_->rowForms->name, "scalar");
#endif
}

TEST_F(RecordTest, SaveStateRoundTripsAllFortyEightBytes) {
  uint8_t in[48], out[48];
  // Multiplying by 7 gives 48 different byte values even after wrapping at 256 (the last is 332 -
  // 256 = 76), so a byte that is lost, moved or swapped cannot go unnoticed.
  for (int i = 0; i < 48; ++i)
    in[i] = static_cast<uint8_t>(i * 7 + 3);
  VwSetData(in, proc_);
  std::memset(out, 0, sizeof out);
  VwGetData(out, proc_);
  EXPECT_EQ(std::memcmp(in, out, 48), 0);
  uint32_t nextRow, nextTagId;
  // These offsets pin the layout a host stores: nextRow is at byte 4, and nextTagId takes the last
  // four bytes, from 44.
  std::memcpy(&nextRow, in + 4, 4);
  std::memcpy(&nextTagId, in + 44, 4);
  EXPECT_EQ(proc_->save.nextRow, nextRow);
  EXPECT_EQ(proc_->save.nextTagId, nextTagId);
}

TEST_F(RecordTest, CloseOfAFreshRecordCallsNothing) {
  const auto before = refhost::Memory();
  // Closed twice with no stream: neither call may allocate, free or record a violation when
  // nothing was ever opened.
  VwStreamClose(nullptr, proc_);
  VwStreamClose(nullptr, proc_);
  const auto after = refhost::Memory();
  EXPECT_EQ(after.allocations, before.allocations);
  EXPECT_EQ(after.liveHandles, before.liveHandles);
  EXPECT_TRUE(after.violations.empty());
}

TEST_F(RecordTest, CloseFreesSharedRowHandlesOnce) {
  const MemHandle row = SYSNativeAlloc(64);
  const MemHandle pass = SYSNativeAlloc(32);
  const MemHandle saved = SYSNativeAlloc(16);
  // One handle is stored in two fields, as the name of the test says. Closing has to free it once
  // and clear both fields; freeing through each field would be recorded as a violation, and a
  // field left set would be freed by the next close.
  proc_->rows.rowHandle = proc_->rowBuffers.prevRowHandle = row;
  proc_->rowBuffers.passRowHandle[3] = proc_->rowBuffers.passPrevHandle[3] = pass;
  ClaimSavePointSlot(proc_, 2047);
  // Pass 6 is the last of the seven Adam7 passes, and the slot number is high, so a close that
  // walks only the first passes or slots leaves this handle live and TearDown reports it.
  proc_->savePoints.passPrev[6][2047] = saved;
  VwStreamClose(nullptr, proc_);
  EXPECT_EQ(proc_->rows.rowHandle, 0u);
  EXPECT_EQ(proc_->rowBuffers.prevRowHandle, 0u);
  EXPECT_EQ(proc_->rowBuffers.passRowHandle[3], 0u);
  EXPECT_EQ(proc_->rowBuffers.passPrevHandle[3], 0u);
  EXPECT_EQ(proc_->savePoints.passPrev[6][2047], 0u);
  // TearDown checks that nothing is live and nothing was freed twice.
}

TEST_F(RecordTest, UserPairAndRoutinesSurviveOpen) {
  uint64_t dest = 0;
  VwLocalUp(0, &dest, proc_);
  // The routine and the user pair are registered before open. An open that reset the whole record
  // would lose them, while the save state is expected to start at tag 500.
  VwSetSoRtn(30, &RoutineA, proc_);
  VwSetUser(11, 22, proc_);
  const Bytes file = testpng::SimplePng(Ihdr{}, {{0x80}});
  refhost::StreamHandle s(refhost::OpenMemoryStream(file));
  OpenInfo info{};
  EXPECT_EQ(VwStreamOpen(s, kPngFileId, nullptr, &info, proc_), 0u);
  EXPECT_EQ(proc_->soRtnTable[kSoSlotOfId[30]], &RoutineA);
  EXPECT_EQ(proc_->userData1, 11u);
  EXPECT_EQ(proc_->userData2, 22u);
  EXPECT_EQ(proc_->save.nextTagId, 500u);
  // Closed while the stream still exists, since the stream handle is released at the end of this
  // scope, before TearDown closes the record again without a stream.
  VwStreamClose(s, proc_);
}

// An IHDR chunk with the given data bytes, after a signature.
Bytes WithIhdrData(const Bytes& data) {
  // The data is taken as given, with no check of its length or values, so the cases below can
  // build headers that open must refuse.
  return PngBuilder().Chunk("IHDR", data).IEND().bytes();
}

Bytes IhdrBytes(uint32_t w,
                uint32_t h,
                uint8_t depth,
                uint8_t colour,
                uint8_t compression = 0,
                uint8_t filter = 0,
                uint8_t interlace = 0) {
  // Width and height are big-endian as PNG requires, and the five single bytes bring the data to
  // the 13 bytes of an IHDR chunk.
  Bytes d;
  testpng::AppendBe32(d, w);
  testpng::AppendBe32(d, h);
  d.insert(d.end(), {depth, colour, compression, filter, interlace});
  return d;
}

// Holds copies, because the record they come from is closed and freed before Open returns.
struct OpenOutcome {
  uint32_t status;
  PngBitmapHeader header;
  uint32_t bitsPerPixel;
  OpenInfo info;
  uint16_t xmpAsObject, xmpAsProperties;
  uint64_t openWords[4];
};

OpenOutcome Open(const Bytes& file,
                 uint32_t fileId = kPngFileId,
                 uint32_t flags = 0,
                 uint64_t* words = nullptr) {
  // Each call starts a new account, and the checks at the end expect no live handle and no open
  // stream, so every case is also a leak test, including those where open fails.
  refhost::ResetMemory();
  PngProc* p = VwAllocProc();
  uint64_t dest;
  VwLocalUp(0, &dest, p);
  refhost::StreamHandle s(refhost::OpenMemoryStream(file));
  OpenOutcome o{};
  o.info.flags = flags;
  o.info.openWords = words;
  o.status = VwStreamOpen(s, fileId, nullptr, &o.info, p);
  // The fields are copied even when open fails, and before the close and the free, after which the
  // record may no longer be read.
  o.header = p->bitmapHeader;
  o.bitsPerPixel = p->format.bitsPerPixel;
  o.xmpAsObject = p->meta.xmpAsObject;
  o.xmpAsProperties = p->meta.xmpAsProperties;
  std::memcpy(o.openWords, p->choices.openWords, sizeof o.openWords);
  VwStreamClose(s, p);
  VwFreeProc(p);
  s.reset();
  const auto m = refhost::Memory();
  EXPECT_EQ(m.liveHandles, 0u);
  EXPECT_TRUE(m.violations.empty());
  EXPECT_EQ(refhost::LiveStreamCount(), 0u);
  return o;
}

TEST(Open, StatusesForTheHeaderCases) {
  const Bytes good = IhdrBytes(3, 2, 8, 2);
  Bytes badCrc = WithIhdrData(good);
  // The offset is the first CRC byte: 8 for the signature, 8 for the chunk's length and type, 13
  // for the data. Inverting it is certain to change the CRC.
  badCrc[8 + 8 + 13] ^= 0xFF;
  Bytes otherSignature = WithIhdrData(good);
  for (size_t i = 0; i < 8; ++i)
    otherSignature[i] = static_cast<uint8_t>(i);
  // The data is valid and only the chunk type differs, so a refusal can come from the type alone.
  const Bytes notIhdr = PngBuilder().Chunk("IHDX", good).IEND().bytes();
  Bytes longIhdr = good;
  longIhdr.push_back(0);
  // The header with compression 1 and width 0 has two faults, and status 14 shows that compression
  // is tested first. A file of 15 bytes is one short of the signature and the first chunk's length
  // and type; the truncated one ends six bytes into the IHDR data.
  const struct {
    const char* what;
    Bytes file;
    uint32_t fileId;
    uint32_t status;
  } cases[] = {
      {"valid", WithIhdrData(good), kPngFileId, kVwOk},
      {"signature is not examined", otherSignature, kPngFileId, kVwOk},
      {"wrong CRC accepted", badCrc, kPngFileId, kVwOk},
      {"only the low 16 bits of the file id count", WithIhdrData(good), 65536 + kPngFileId, kVwOk},
      {"other file id", WithIhdrData(good), 1575, kVwBadFile},
      {"short file", Bytes(15, 0), kPngFileId, kVwBadFile},
      {"file ends inside IHDR data", testpng::Truncate(WithIhdrData(good), 8 + 8 + 6), kPngFileId,
       kVwBadFile},
      {"first chunk not IHDR", notIhdr, kPngFileId, kVwBadFile},
      {"IHDR of another length", WithIhdrData(longIhdr), kPngFileId, kVwBadFile},
      {"compression before width 0", WithIhdrData(IhdrBytes(0, 2, 8, 2, 1)), kPngFileId,
       kVwBadCompression},
      {"width 0", WithIhdrData(IhdrBytes(0, 2, 8, 2)), kPngFileId, kVwBadFile},
      {"height 0", WithIhdrData(IhdrBytes(2, 0, 8, 2)), kPngFileId, kVwBadFile},
      {"interlace 2", WithIhdrData(IhdrBytes(2, 2, 8, 2, 0, 0, 2)), kPngFileId, kVwBadFile},
      {"filter method not tested", WithIhdrData(IhdrBytes(2, 2, 8, 2, 0, 5)), kPngFileId, kVwOk},
      {"RGB depth 4", WithIhdrData(IhdrBytes(2, 2, 4, 2)), kPngFileId, kVwBadFile},
      {"palette depth 16", WithIhdrData(IhdrBytes(2, 2, 16, 3)), kPngFileId, kVwBadFile},
      {"grey depth 3", WithIhdrData(IhdrBytes(2, 2, 3, 0)), kPngFileId, kVwBadFile},
      {"grey depth 32", WithIhdrData(IhdrBytes(2, 2, 32, 0)), kPngFileId, kVwBadFile},
      {"colour type 1", WithIhdrData(IhdrBytes(2, 2, 8, 1)), kPngFileId, kVwBadFile},
      {"colour type 5", WithIhdrData(IhdrBytes(2, 2, 8, 5)), kPngFileId, kVwBadFile},
      {"colour type 7", WithIhdrData(IhdrBytes(2, 2, 8, 7)), kPngFileId, kVwBadFile},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Open(c.file, c.fileId).status, c.status) << c.what;
}

TEST(Open, AnswersTheOpenRecordAndKeepsFlagsAndWords) {
  const Bytes file = WithIhdrData(IhdrBytes(3, 2, 8, 2));
  uint64_t words[4] = {1, 2, 3, 4};
  // With both XMP flags set the properties flag wins and the object flag is stored as 0. The flags
  // field is also an output: open replaces the host's value with 4.
  const auto both = Open(file, kPngFileId, kOpenXmpAsProperties | kOpenXmpAsObject, words);
  EXPECT_EQ(both.info.flags, 4u);
  EXPECT_EQ(both.info.answer, 0x10100u);
  EXPECT_STREQ(both.info.name, "PNG");
  EXPECT_EQ(both.xmpAsProperties, 1);
  EXPECT_EQ(both.xmpAsObject, 0);
  EXPECT_EQ(both.openWords[3], 4u);

  // Without a pointer to open words the record holds four zeros.
  const auto object = Open(file, kPngFileId, kOpenXmpAsObject, nullptr);
  EXPECT_EQ(object.xmpAsObject, 1);
  EXPECT_EQ(object.xmpAsProperties, 0);
  for (uint64_t w : object.openWords)
    EXPECT_EQ(w, 0u);

  // A file of another type: flags and words taken, the record not answered.
  const auto other = Open(file, 99, kOpenXmpAsProperties, words);
  EXPECT_EQ(other.status, kVwBadFile);
  // The flags still hold what the host passed, unlike after a file of the right type, where they
  // read 4. The XMP choice was stored all the same, so it is taken even when the file id is
  // refused.
  EXPECT_EQ(other.info.flags, kOpenXmpAsProperties);
  EXPECT_EQ(other.info.answer, 0u);
  EXPECT_EQ(other.xmpAsProperties, 1);
}

// A null open record gives a status instead of a crash, and the record must still close and free
// without leaving a handle.
TEST(Open, MissingOpenRecordIsAnUnreadableFile) {
  refhost::ResetMemory();
  PngProc* p = VwAllocProc();
  refhost::StreamHandle s(refhost::OpenMemoryStream(WithIhdrData(IhdrBytes(3, 2, 8, 2))));
  EXPECT_EQ(VwStreamOpen(s, kPngFileId, nullptr, nullptr, p), kVwBadFile);
  VwStreamClose(s, p);
  VwFreeProc(p);
  s.reset();
  EXPECT_EQ(refhost::Memory().liveHandles, 0u);
}

TEST(Open, ScratchRefusedGivesThirteen) {
  refhost::ResetMemory();
  PngProc* p = VwAllocProc();
  refhost::StreamHandle s(refhost::OpenMemoryStream(WithIhdrData(IhdrBytes(3, 2, 8, 2))));
  OpenInfo info{};
  // Set after VwAllocProc, so the record itself is allocated and the refusal falls inside open.
  refhost::FailAllocationAt(1);
  EXPECT_EQ(VwStreamOpen(s, kPngFileId, nullptr, &info, p), kVwNoMemory);
  refhost::FailAllocationAt(0);
  // The open record is answered even though open fails for lack of memory, which differs from the
  // refusal of a foreign file id.
  EXPECT_EQ(info.flags, 4u);
  // A host that sections anyway finds an unreadable file and nothing read.
  EXPECT_EQ(VwStreamSection(s, p), kVwBadFile);
  // A failed open does not release the host from closing: close and free are still called, and
  // nothing may stay allocated.
  VwStreamClose(s, p);
  VwFreeProc(p);
  s.reset();
  EXPECT_EQ(refhost::Memory().liveHandles, 0u);
}

TEST(Open, BitmapHeaderDefaultsPerColourType) {
  // File bits are the depth times the channels, alpha included. Output bits leave alpha out and
  // cut 16-bit samples to 8: type 6 at depth 16 has 4 x 16 = 64 in the file and 3 x 8 = 24 in the
  // output. Grey at depth 1 counts as bilevel.
  const struct {
    uint8_t colour, depth;
    uint32_t colorModel, outBits, fileBits, transparency;
  } cases[] = {
      {0, 1, kColorModelBilevel, 1, 1, kTransparencyNone},
      {0, 2, kColorModelGrey, 2, 2, kTransparencyNone},
      {0, 4, kColorModelGrey, 4, 4, kTransparencyNone},
      {0, 8, kColorModelGrey, 8, 8, kTransparencyNone},
      {0, 16, kColorModelGrey, 8, 16, kTransparencyNone},
      {2, 8, kColorModelRgb, 24, 24, kTransparencyNone},
      {2, 16, kColorModelRgb, 24, 48, kTransparencyNone},
      {3, 1, kColorModelPalette, 1, 1, kTransparencyNone},
      {3, 2, kColorModelPalette, 2, 2, kTransparencyNone},
      {3, 4, kColorModelPalette, 4, 4, kTransparencyNone},
      {3, 8, kColorModelPalette, 8, 8, kTransparencyNone},
      {4, 8, kColorModelGrey, 8, 16, kTransparencyGreyAlphaPlane},
      {4, 16, kColorModelGrey, 8, 32, kTransparencyGreyAlphaPlane},
      {6, 8, kColorModelRgb, 24, 32, kTransparencyRgbaPlane},
      {6, 16, kColorModelRgb, 24, 64, kTransparencyRgbaPlane},
  };
  for (const auto& c : cases) {
    // Width and height differ so that swapping them fails. The file holds only IHDR and IEND, so
    // the transparency flags come from the colour type alone, and palette images show none at this
    // point.
    const auto o = Open(WithIhdrData(IhdrBytes(5, 7, c.depth, c.colour)));
    ASSERT_EQ(o.status, 0u) << int(c.colour) << "/" << int(c.depth);
    const PngBitmapHeader& h = o.header;
    EXPECT_EQ(h.headerSize, 52u);
    EXPECT_EQ(h.colorModel, c.colorModel);
    EXPECT_EQ(h.imageWidth, 5u);
    EXPECT_EQ(h.imageHeight, 7u);
    EXPECT_EQ(h.widthRepeat, 5u);
    EXPECT_EQ(h.reserved1, 1u);
    EXPECT_EQ(h.outBitsPerPixel, c.outBits) << "open keeps 2-bit as stored";
    EXPECT_EQ(h.reserved2, 1u);
    EXPECT_EQ(h.xResolution, 0u);
    EXPECT_EQ(h.yResolution, 0u);
    EXPECT_EQ(h.transparencyFlags, c.transparency);
    EXPECT_EQ(h.transparentRgb, 0u);
    EXPECT_EQ(h.transparentGrey, 0u);
    EXPECT_EQ(o.bitsPerPixel, c.fileBits);
  }
}

}  // namespace
