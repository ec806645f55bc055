// The module linked into the test program, reached without a host's document
// loop: the one harness that links a record to a recorder (RecordedProc),
// a PNG file driven through it call by call (FileDoc), and whole documents
// run through the reference host. Header-only because test_support does not
// link the module.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "record/png_proc.h"
#include "refhost/refhost.h"
#include "support/png_builder.h"
#include "support/transcript.h"

namespace testpng {

// A document run through the linked module with the given open flags.
inline refhost::DocumentResult RunLinkedDocument(const std::vector<uint8_t>& file,
                                                 uint32_t openFlags = 0) {
  refhost::DocumentOptions o;
  o.openFlags = openFlags;
  return refhost::RunDocument(refhost::LinkedModule(&VwGetRtns, &SODummy), file, o);
}

// A record from VwAllocProc after VwLocalUp, whose routine calls the recorder
// keeps; freed with the object unless Close freed it first.
struct RecordedProc {
  // With kFreshAccount this thread's memory account starts afresh before the
  // record is allocated, so that ExpectNothingLeft can tell what the document
  // left. Only one such record may live at a time.
  enum Account { kSharedAccount, kFreshAccount };

  refhost::Module module = refhost::LinkedModule(&VwGetRtns, &SODummy);
  refhost::Recorder recorder;
  PngProc* p = nullptr;

  explicit RecordedProc(Account account = kSharedAccount) : fresh_(account == kFreshAccount) {
    if (fresh_)
      refhost::ResetMemory();
    streamsBefore_ = refhost::LiveStreamCount();
    p = VwAllocProc();
    uint64_t dest = 0;
    VwLocalUp(0, &dest, p);
    recorder.Attach(module, p);
  }
  ~RecordedProc() {
    if (p != nullptr)
      VwFreeProc(p);
  }
  RecordedProc(const RecordedProc&) = delete;
  RecordedProc& operator=(const RecordedProc&) = delete;

  // Closes the document on `stream` and frees the record.
  void Close(HostStream* stream) {
    if (p == nullptr)
      return;
    VwStreamClose(stream, p);
    VwFreeProc(p);
    p = nullptr;
  }
  // With a fresh account, after Close: no handle, lock or misuse of one is
  // left, and no stream opened since the record was made.
  void ExpectNothingLeft() {
    ASSERT_TRUE(fresh_) << "only a fresh account tells what the document left";
    const refhost::MemoryAccount m = refhost::Memory();
    EXPECT_EQ(m.liveHandles, 0u);
    EXPECT_EQ(m.lockedHandles, 0u);
    EXPECT_TRUE(m.violations.empty()) << (m.violations.empty() ? "" : m.violations[0]);
    EXPECT_EQ(refhost::LiveStreamCount(), streamsBefore_);
  }

  std::vector<refhost::Event>& events() { return recorder.events(); }

  // The calls of routine `id` (with first argument `arg0`, when not -1).
  size_t Count(uint32_t id, int64_t arg0 = -1) {
    size_t n = 0;
    for (const refhost::Event& e : events())
      n += e.id == id && (arg0 < 0 || (!e.args.empty() && e.args[0] == arg0));
    return n;
  }
  // The rows delivered, in order.
  std::vector<Bytes> Rows() {
    std::vector<Bytes> rows;
    for (const refhost::Event& e : events())
      if (e.id == kSoPutRow || e.id == kSoPutRowAlpha)
        rows.push_back(e.row);
    return rows;
  }
  // The calls from index `from` on, one line each (support/transcript.h).
  Lines Calls(size_t from = 0) { return CallLines(events(), from); }
  Lines CallsWithRows(size_t from = 0) { return CallLinesWithRows(events(), from); }

 private:
  bool fresh_;
  uint64_t streamsBefore_ = 0;
};

// A PNG file opened, sectioned and read call by call on one thread, on a
// fresh memory account: closing it (Finish, or the destructor) checks that
// nothing of the document is left.
struct FileDoc : RecordedProc {
  // The file from memory, or from `stream` (which the caller keeps) when given;
  // `hostOption` answers the header-only option.
  explicit FileDoc(const Bytes& file, uint32_t hostOption = 0, HostStream* stream = nullptr)
      : RecordedProc(kFreshAccount), ownStream_(stream == nullptr) {
    stream_ = ownStream_ ? refhost::OpenMemoryStream(file) : stream;
    options_.values[kOptionHeaderOnly] = hostOption;
    words_[3] = reinterpret_cast<uint64_t>(&options_);
  }
  ~FileDoc() { Finish(); }

  uint32_t Open() {
    OpenInfo info{};
    info.openWords = words_;
    return VwStreamOpen(stream_, kPngFileId, nullptr, &info, p);
  }
  uint32_t Section() { return VwStreamSection(stream_, p); }
  uint32_t OpenAndSection() {
    EXPECT_EQ(Open(), 0u);
    return Section();
  }
  // Reads until the module signals the end (the recorder answers 1 to it)
  // or reports an error.
  void ReadAll() {
    for (int i = 0; i < 1000 && !recorder.endSignalled; ++i) {
      const size_t errors = Count(kSoReportError);
      VwStreamRead(stream_, p);
      if (Count(kSoReportError) != errors)
        return;
    }
  }
  // Closes and frees; then nothing of the document may be left.
  void Finish() {
    if (p == nullptr)
      return;
    Close(stream_);
    if (ownStream_)
      refhost::CloseStream(stream_);
    ExpectNothingLeft();
  }

  HostStream* stream() { return stream_; }
  refhost::OptionSet& options() { return options_; }

 private:
  refhost::OptionSet options_;
  uint64_t words_[4] = {0, 0, 0, 0};
  HostStream* stream_ = nullptr;
  bool ownStream_ = true;
};

}  // namespace testpng
