// No C++ exception crosses into the module: an allocation that throws inside
// the reference host's XMP reader, an output routine, a stream or the memory
// service is stopped at that C function's edge, which answers with its
// contract's failure; the document then fails with a message naming where,
// and the host's account is clean (every block freed, no misuse, no stream
// left open). Allocations are made to throw by replacing the global operator
// new of this test program, on the test's thread only.
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "refhost/refhost.h"
#include "support/png_builder.h"
#include "support/sample_docs.h"

namespace {

// Allocations on this thread until one throws: -1 never, 0 the next one.
thread_local long allocationsBeforeThrow = -1;
thread_local bool thrown = false;

}  // namespace

// Every form without alignment is replaced, so that a block always comes
// from malloc and goes back to free, whatever form allocated it (sanitizers
// check that the forms match).
namespace {

void* Allocate(std::size_t size) {
  if (allocationsBeforeThrow == 0) {
    allocationsBeforeThrow = -1;
    thrown = true;
    throw std::bad_alloc();
  }
  if (allocationsBeforeThrow > 0)
    allocationsBeforeThrow--;
  if (void* p = std::malloc(size != 0 ? size : 1))
    return p;
  throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}

// GCC cannot tell that the replaced forms allocate with malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using testpng::Bytes;
using testpng::Ihdr;
using testpng::PngBuilder;

const refhost::Module& Module() {
  static refhost::Module m = refhost::LoadModule(PNGFILTER_MODULE_PATH);
  return m;
}

// A document that reaches every part of the host: text of the three kinds
// (two inflated), an XMP packet for the XMP reader, and an RGB image read in
// portions of two rows.
Bytes RichDocument() {
  Ihdr h;
  h.width = 5;
  h.height = 6;
  h.colorType = 2;
  return PngBuilder()
      .IHDR(h)
      .tEXt("Title", "edge")
      .zTXt("Comment", std::string(300, 'z'))
      .iTXt("XML:com.adobe.xmp", "", "", testpng::SampleXmpPacket(), true)
      .IDAT(testpng::RandomImageData(h, 7))
      .IEND()
      .bytes();
}

refhost::DocumentOptions RichOptions() {
  refhost::DocumentOptions o;
  o.openFlags = kOpenXmpAsProperties;
  o.policy.rowsPerRead = 2;
  o.resume = true;
  return o;
}

void ExpectCleanAccount(const refhost::DocumentResult& r) {
  EXPECT_EQ(r.memory.liveHandles, 0u);
  EXPECT_EQ(r.memory.lockedHandles, 0u);
  EXPECT_TRUE(r.memory.violations.empty()) << r.memory.violations.front();
  EXPECT_EQ(r.liveStreams, 0u);
}

// Runs the document with the n-th allocation from now on throwing; false
// when the document driver itself (outside the module) let it through.
bool RunThrowingAt(long n, const Bytes& file, refhost::DocumentResult* r) {
  thrown = false;
  allocationsBeforeThrow = n;
  bool ran = true;
  const uint64_t streamsBefore = refhost::LiveStreamCount();
  try {
    *r = refhost::RunDocument(Module(), file, RichOptions());
  } catch (const std::bad_alloc&) {
    ran = false;
    // The driver closed the document on its way out: no stream of the
    // module's is left open.
    EXPECT_EQ(refhost::LiveStreamCount(), streamsBefore);
  }
  allocationsBeforeThrow = -1;
  return ran;
}

TEST(HostEdge, EveryThrowingAllocationFailsTheDocumentCleanly) {
  // Freed blocks the memory service keeps for reuse would spare it the
  // allocations the sweep makes throw: it keeps none here.
  struct NoSpareBlocks {
    refhost::SpareBlockLimits saved = refhost::SpareBlocks();
    NoSpareBlocks() {
      refhost::SpareBlocks().maxBlocks = 0;
      refhost::DropSpareBlocks();
    }
    ~NoSpareBlocks() { refhost::SpareBlocks() = saved; }
  } noSpares;
  ASSERT_TRUE(Module().ok()) << Module().error;
  const Bytes file = RichDocument();
  const refhost::DocumentResult clean = refhost::RunDocument(Module(), file, RichOptions());
  ASSERT_TRUE(clean.hostFault.empty()) << clean.hostFault;
  ASSERT_EQ(clean.rows.size(), 6u);

  // Each allocation of the document in turn throws, until one run makes
  // none throw; each fault names where it was stopped.
  std::vector<std::string> places;
  long n = 0;
  for (;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    refhost::DocumentResult r;
    if (!RunThrowingAt(n, file, &r))
      continue;  // thrown in the driver before or after the document
    if (!thrown)
      break;
    ExpectCleanAccount(r);
    if (r.hostFault.empty()) {
      // Thrown where the host may let it go: the driver's own result,
      // after the module was done.
      continue;
    }
    EXPECT_NE(r.hostFault.find(": out of memory"), std::string::npos) << r.hostFault;
    EXPECT_TRUE(r.rows.size() < 6 || r.events.size() < clean.events.size()) << r.hostFault;
    const std::string place = r.hostFault.substr(0, r.hostFault.find(':'));
    if (places.empty() || places.back() != place)
      places.push_back(place);
    ASSERT_LT(n, 100000) << "the sweep does not end";
  }
  EXPECT_GT(n, 100);
  auto seen = [&](const std::string& place) {
    for (const std::string& p : places)
      if (p == place)
        return true;
    return false;
  };
  EXPECT_TRUE(seen("the XMP reader"));
  EXPECT_TRUE(seen("an output routine"));
  EXPECT_TRUE(seen("a stream"));
  EXPECT_TRUE(seen("the memory service"));
}

// A recorder routine that throws: the module is stopped, the reading ends
// and the tool-facing message names the routine.
class ThrowingSink : public refhost::CallSink {
 public:
  explicit ThrowingSink(uint32_t id) : id_(id) {}
  void OnCall(const refhost::Call& call) override {
    calls++;
    if (call.id == id_)
      throw std::bad_alloc();
  }
  int calls = 0;

 private:
  uint32_t id_;
};

TEST(HostEdge, AThrowingRoutineStopsTheModule) {
  ASSERT_TRUE(Module().ok()) << Module().error;
  const Bytes file = RichDocument();
  for (uint32_t id : {kSoSetSectionParam, kSoPutChars, kSoImageHeader, kSoPutRow}) {
    SCOPED_TRACE(id);
    ThrowingSink sink(id);
    refhost::Output output(refhost::BreakPolicy{}, &sink);
    const refhost::StreamHandle stream(refhost::OpenMemoryStream(file));
    refhost::DocumentOptions o = RichOptions();
    const refhost::DocumentResult r = refhost::DriveDocument(Module(), stream, output, o);
    EXPECT_EQ(r.hostFault, "an output routine: out of memory");
    EXPECT_LE(output.rows(), 1u);  // the row that threw (counted) is the first and the last
    EXPECT_LE(r.readCalls, 1u);
    ExpectCleanAccount(r);
  }
}

}  // namespace
