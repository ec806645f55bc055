// Output routines. Output registers the 23 routines the module calls and
// hands each call, as it happens, to a CallSink; it answers SOSignalBreak by
// its BreakPolicy and keeps only what a driver needs (the last header, row
// and error counts, the end signal). The user pair registered is (this
// Output, a tag); a call arriving with any other pair is dropped, and
// SOSignalBreak then answers 1. SOObjectBegin hands out the object ids
// 1, 2, ... per Output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "pngfilter/vw_api.h"
#include "refhost/module.h"

namespace refhost {

// One output routine call. args hold the numeric arguments before the user
// pair as passed; SOImageHeader's are the 13 header fields, SOObjectBegin's
// the object id the host handed out. The spans and the header point at the
// module's memory and hold only during the call.
struct Call {
  uint32_t id = 0;
  const char* name = "";
  int64_t args[13] = {};
  uint32_t argCount = 0;
  const uint8_t* row = nullptr;  // SOPutRow/SOPutRowAlpha: the row's meaningful bytes
  size_t rowBytes = 0;
  const uint8_t* alpha = nullptr;  // SOPutRowAlpha: width bytes
  size_t alphaBytes = 0;
  const uint16_t* units = nullptr;  // SOPutChars
  size_t unitCount = 0;
  const PngBitmapHeader* header = nullptr;  // SOImageHeader
  uint32_t info = 0;  // SOTagBegin: TagInfo id (when non-null); SOTagValue: value
  bool hasInfo = false;
  uint32_t answer = 0;  // SOSignalBreak: what the host answered
};

// A consumer of output routine calls.
class CallSink {
 public:
  virtual ~CallSink() = default;
  virtual void OnCall(const Call& call) = 0;
};

// What the host answers to SOSignalBreak.
struct BreakPolicy {
  uint32_t rowsPerRead = 0;  // 0: never stop after a row; k: stop after every k rows
  // Answers to the end signal (kind 2) in turn; once used up, answer 1.
  std::vector<uint32_t> endAnswers;
  // Optional: decides each answer itself (kind, rows delivered so far).
  std::function<uint32_t(uint32_t kind, uint64_t rows)> custom;
};

class Output {
 public:
  explicit Output(BreakPolicy policy = {}, CallSink* sink = nullptr);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  virtual ~Output() = default;

  // Registers all 23 routines (VwSetSoRtn) and the user pair (VwSetUser).
  void Attach(const Module& m, PngProc* proc);
  void SetSink(CallSink* sink) { sink_ = sink; }
  CallSink* sink() const { return sink_; }
  uint64_t rows() const { return rows_; }      // rows delivered so far
  uint64_t errors() const { return errors_; }  // SOReportError calls so far
  // Their codes, the first kMaxErrorCodes of them.
  const std::vector<uint32_t>& errorCodes() const { return errorCodes_; }
  static constexpr size_t kMaxErrorCodes = 64;
  void ResetPortion() { rowsThisPortion_ = 0; }
  BreakPolicy& policy() { return policy_; }

  // Used by the routines; public so the C callbacks can reach them.
  void Deliver(const Call& call);  // counts it and hands it to the sink
  uint32_t AnswerBreak(uint32_t kind);
  PngBitmapHeader header{};  // the last header reported
  bool haveHeader = false;
  bool endSignalled = false;  // SOSignalBreak(2, 0) has come
  uint32_t nextObjectId = 1;  // what SOObjectBegin hands out next

 protected:
  // Counts a call of routine id: a row, or an error with its code.
  void Count(uint32_t id, int64_t firstArg);

 private:
  BreakPolicy policy_;
  CallSink* sink_ = nullptr;
  uint64_t rows_ = 0;
  uint64_t rowsThisPortion_ = 0;
  uint64_t errors_ = 0;
  std::vector<uint32_t> errorCodes_;
  size_t endAnswerIndex_ = 0;
};

// A call kept: the same fields, with the row, alpha and units copied.
struct Event {
  uint32_t id = 0;              // routine ID
  std::string name;             // "SOPutRow", ...
  std::vector<int64_t> args;    // numeric arguments in order (pointers left out)
  std::vector<uint8_t> row;     // SOPutRow/SOPutRowAlpha: the row's meaningful bytes
  std::vector<uint8_t> alpha;   // SOPutRowAlpha: width bytes
  std::vector<uint16_t> units;  // SOPutChars
  PngBitmapHeader header{};     // SOImageHeader: a copy
  uint32_t info = 0;            // SOTagBegin: TagInfo id (when non-null); SOTagValue: value
  bool hasInfo = false;
  uint32_t answer = 0;  // SOSignalBreak: what the host answered
};
Event ToEvent(const Call& call);

// One line for an event, for failure messages and test expectations: the
// name, the arguments, a TagInfo id or value in brackets, the host's answer
// to a signal, a row's size, text in quotes (other than printable ASCII as
// \xNN), the fields a header call writes (in place of its arguments). Numbers from 0x10000 on are
// shown in hex. "SOTagBegin 0xA0010004 503 [503]", "SOSignalBreak 2 0 -> 1", "SOPutRow (3 bytes)",
// "SOPutChars 5 0x80101 'Title'", "SOImageHeader out=8 res=72,72 trans=0x0 rgb=0x0 grey=0".
std::string Describe(const Event& e);
// A number as Describe writes it: from 0x10000 on in hex, else in decimal.
std::string DescribeNumber(int64_t v);
// Lets GoogleTest print events (found by argument-dependent lookup).
void PrintTo(const Event& e, std::ostream* os);

// A sink that keeps every call as an Event, in order.
class EventList : public CallSink {
 public:
  void OnCall(const Call& call) override { events.push_back(ToEvent(call)); }
  std::vector<Event> events;
};

// Output routines that keep every call: the transcript tests compare.
class Recorder : public Output {
 public:
  explicit Recorder(BreakPolicy policy = {});
  std::vector<Event>& events() { return list_.events; }
  // Appends an event as if its call had arrived (rows counted).
  void Add(Event e);

 private:
  EventList list_;
};

// Bytes of a delivered row, from the bitmap header: imageWidth x
// outBitsPerPixel, rounded up to bytes.
size_t DeliveredRowBytes(const PngBitmapHeader& h);

}  // namespace refhost
