// The reference host: stands in for the platform the module runs on. It
// provides the six host services (memory handles, option lookup, XMP reader),
// stream objects over files and memory with window and inflate streams,
// output routines that hand each call to a sink as it happens (a recorder
// that keeps them is one sink), and a driver that runs one document through
// the full calling order. Tests, the tool, fuzzing and benchmarks use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pngfilter/vw_api.h"

namespace refhost {

// ---------------------------------------------------------------------------
// Memory-handle service.
//
// Handles are opaque 64-bit ids, never addresses. The account is kept per
// thread (a document is driven on one thread), so documents on different
// threads do not disturb each other's figures. Misuse (freeing or locking an
// unknown or freed handle, freeing a locked handle, locking handle 0) is
// recorded as a violation, never undefined behaviour.
struct MemoryAccount {
  uint64_t liveHandles = 0;
  uint64_t liveBytes = 0;
  uint64_t peakBytes = 0;
  uint64_t lockedHandles = 0;  // handles with a nonzero lock count
  uint64_t allocations = 0;    // successful allocations so far
  uint64_t failedAllocations = 0;
  // SYSNativeLock, SYSNativeUnlock and SYSNativeFree calls so far, one
  // counter each.
  uint64_t locks = 0;
  uint64_t unlocks = 0;
  uint64_t frees = 0;
  // Requests refused because they would pass a limit of MemoryLimits (not
  // injected failures), and the first of them: its size and the bytes then
  // held.
  uint64_t refusedByLimit = 0;
  uint64_t firstRefusedBytes = 0;
  uint64_t firstRefusedLiveBytes = 0;
  std::vector<std::string> violations;
};

MemoryAccount Memory();  // this thread's account
void ResetMemory();      // forget this thread's account (live handles are leaked)
// Makes the n-th allocation from now on this thread fail (1 = the next one);
// 0 disables injection.
void FailAllocationAt(uint64_t n);
// Makes every allocation fail from the n-th on (for "all later fail" sweeps).
void FailAllocationsFrom(uint64_t n);

// Blocks the service refuses (SYSNativeAlloc answers 0, counted as a failed
// allocation, not a violation), so that a hostile header cannot make the host
// reserve gigabytes. Per thread.
struct MemoryLimits {
  uint64_t maxBlockBytes = 512u << 20;
  uint64_t maxLiveBytes = 2048ull << 20;
};
MemoryLimits& Limits();

// ---------------------------------------------------------------------------
// Options for UTGetOption. A pointer to an OptionSet is the fourth open word.
// UTGetOption returns 0 and writes the value (size 4) for an id in the set;
// otherwise kOptionFailed with value left as preset.
struct OptionSet {
  std::map<uint32_t, uint32_t> values;  // option id -> value
  int calls = 0;                        // UTGetOption calls seen
};
inline constexpr int32_t kOptionFailed = -1;

// ---------------------------------------------------------------------------
// Streams. Every stream made here is counted until closed.
//
// A memory stream holds its bytes; a file stream reads the file through a
// read-only memory map whose pages it gives back every few MiB read (memory
// does not grow with the file, and reads make no system call), or by position
// through a 1 MiB buffer where the file cannot be mapped. Their operations:
// - Read delivers min(count, bytes left) with status 0 (a short got near the
//   end); at the end it answers kStreamEnd (-9) with got 0.
// - Seek whence 0 takes offset as an unsigned position, whence 1 as a signed
//   32-bit step; a target below 0 fails with kStreamEnd and leaves the
//   position, a target past the end is allowed (reads then deliver nothing).
//   Other whence values fail with kStreamFailed. SeekWide is the same with a
//   64-bit offset (signed for both whence values).
// - Tell writes the position as u32 (kStreamFailed beyond 4 GiB); TellWide
//   as i64.
// - GetInfo answers internal::kInfoPositionGeneration (stream_internal.h);
//   other ids fail with kStreamFailed. Write fails with kStreamFailed.
// - Open (slot 6, the same in every stream): kind 8 makes a window over
//   [start, end) of params->source, which reads the source by absolute
//   position on every Read (several readers share the file stream); kind 19
//   an inflate stream. A failed Open answers kStreamFailed and leaves
//   *newStream as it was. Settings() can refuse either kind.
// A window has the same Read/Seek/Tell rules over its own range.
inline constexpr int32_t kStreamFailed = -2;
HostStream* OpenFileStream(const std::string& path);  // null when the file cannot be read
// The same; on failure *error is the errno value of the reason (EISDIR for
// something that is not a regular file).
HostStream* OpenFileStream(const std::string& path, int* error);
HostStream* OpenMemoryStream(std::vector<uint8_t> bytes);
void CloseStream(HostStream* s);  // closes through slot 0
uint64_t LiveStreamCount();       // streams of this thread not yet closed

// Knobs of the stream service (per thread).
struct StreamSettings {
  // Decompressed text a mode-7 stream delivers at most; past it the stream
  // reports the end. Guards against text bombs.
  uint64_t textInflateLimit = 8u << 20;
  // When false, Open kind 19 fails (to test the module's handling).
  bool allowInflate = true;
  bool allowWindow = true;
  // When false, file streams read through their buffer instead of a map.
  bool mapFiles = true;
  // Inflate with ISA-L where the build has it (false: always zlib). Taken
  // when a stream is opened.
  bool useIsal = true;
  // When false, inflate streams keep no access points (taken when a stream is
  // opened): a seek backwards inflates again from the start. For a host that
  // reads straight through, as the tool does.
  bool accessPoints = true;
};
StreamSettings& Settings();

// Sets this thread's stream settings back, when it goes out of scope, to what
// they were when it was made: for code that changes them for a while.
class SettingsGuard {
 public:
  SettingsGuard() : saved_(Settings()) {}
  ~SettingsGuard() { Settings() = saved_; }
  SettingsGuard(const SettingsGuard&) = delete;
  SettingsGuard& operator=(const SettingsGuard&) = delete;

 private:
  StreamSettings saved_;
};

// Counters of the inflate streams of this thread since the last reset.
struct InflateCounters {
  uint64_t opened = 0;
  uint64_t inflatedBytes = 0;   // bytes produced by the inflater
  uint64_t restarts = 0;        // inflation begun again at an access point or the start
  uint64_t openedWithIsal = 0;  // of opened, the streams that inflate with ISA-L
  uint64_t dataErrors = 0;      // streams whose data the inflater found corrupt
};
InflateCounters& Inflation();

// Times this thread's mapped file streams handed their pages back, since the
// last reset (the map holds 512 KiB of distinct pages at most before it does).
uint64_t& FilePageGiveBacks();

// ---------------------------------------------------------------------------
// The XMP reader (XMPSPutDocPropsImp). It reads the stream it is given to
// the end (at most 16 MiB; a larger packet reports nothing), inflates a packet
// that is a complete zlib datastream (an iTXt chunk stored compressed), and
// parses it as XML with namespaces. Inside rdf:RDF it reports, in document
// order, every property with a text value:
// - a property element without child elements, with its character data;
// - each rdf:li item of an rdf:Alt, rdf:Seq or rdf:Bag, and rdf:value, under
//   the name of the enclosing property (dc:creator twice for two creators);
// - a property element's rdf:resource, as its value;
// - properties in attribute form on rdf:Description, and struct fields given
//   as attributes, under the attribute's name.
// Structs report their fields, not themselves; xml:lang is left out. Names
// are "prefix:local", with the conventional prefix for the common schemas
// (dc, xmp, xmpMM, xmpRights, photoshop, tiff, exif, pdf) and the packet's
// own prefix otherwise. Each property is reported like a text chunk property,
// through the routine table handed over:
//   SOTagBegin(TagKindProperty, t, TagInfo{t}),
//   SOTagBegin(TagKindPropertyName, t, TagInfo{t}),
//   SOPutChars(name, CharsetUtf8)..., SOTagEnd(TagKindPropertyName, kTagNameEnd),
//   SOPutChars(value, CharsetUtf8)..., SOTagEnd(TagKindProperty, t)
// with one unit per UTF-8 byte in runs of at most 256 (no call for an empty
// name or value), and tag ids t counted from kXmpFirstTag in each packet. A
// packet that is not well-formed XML, or that declares a document type,
// reports nothing and the reader answers -1; otherwise it answers 0.
inline constexpr uint32_t kXmpFirstTag = 0x10000001;

// XMP reader calls seen (the last one's arguments), per thread.
struct XmpCall {
  HostStream* stream = nullptr;
  void* soTable = nullptr;
  uint64_t userData1 = 0;
  uint64_t userData2 = 0;
};
std::vector<XmpCall>& XmpCalls();

// ---------------------------------------------------------------------------
// The module, loaded with dlopen or linked in.
struct Module {
  void* handle = nullptr;  // dlopen handle, or null when linked in
  VwRtnTable rtns{};
  VwGetRtnsFn getRtns = nullptr;
  void (*soDummy)(void) = nullptr;
  std::string error;  // why loading failed

  bool ok() const { return getRtns != nullptr; }
};
Module LoadModule(const std::string& path);  // dlopen; error set on failure
Module LinkedModule(VwGetRtnsFn getRtns, void (*soDummy)(void));
void UnloadModule(Module& m);

// ---------------------------------------------------------------------------
// Output routines. Output registers the 23 routines the module calls and
// hands each call, as it happens, to a CallSink; it answers SOSignalBreak by
// its BreakPolicy and keeps only what a driver needs (the last header, row
// and error counts, the end signal). The user pair registered is (this
// Output, a tag); a call arriving with any other pair is dropped, and
// SOSignalBreak then answers 1. SOObjectBegin hands out the object ids
// 1, 2, ... per Output.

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
  void CountRow() {
    rows_++;
    rowsThisPortion_++;
  }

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

// ---------------------------------------------------------------------------
// Document driver: VwAllocProc, VwLocalUp, routines and user pair,
// VwStreamOpen, VwStreamSection, VwStreamRead until the end, VwStreamClose,
// VwFreeProc.
//
// RunDocument starts by resetting this thread's memory account, inflate
// counters and XMP calls. Reading stops when the host answered nonzero to the
// end signal SOSignalBreak(2, 0), when a read reported SOReportError, or after
// maxReadCalls reads; no read follows a nonzero section status or an end
// signalled during the section (header only). In resume mode the host keeps
// VwStreamTell + VwGetData after every read and, before the next one, moves
// the file stream away (to 0) and hands the state back with VwSetData +
// VwStreamSeek, on the same record (the save points live in it).
// liveStreams counts the streams this document left open; memory is the
// account after VwFreeProc.
struct DocumentOptions {
  uint32_t openFlags = 0;     // OpenInfo flags (kOpenXmpAsProperties / kOpenXmpAsObject)
  bool withOptionSet = true;  // pass an option set as the fourth open word
  uint32_t hostOption = 0;    // value of option 338781 (bit 0: header only)
  bool headerOnly = false;    // shorthand: sets bit 0 of hostOption
  BreakPolicy policy;
  bool resume = false;             // each portion restarts from the saved state
  uint32_t maxReadCalls = 100000;  // guard against a module that never ends
  uint32_t fileId = kPngFileId;
  // Reads every portion twice: after the first read the host hands back the
  // state the portion began with and reads it again, as a viewer going back
  // does. The second read must repeat the first one's calls (counted in
  // replayMismatches otherwise); its events are dropped, so rows and events
  // are those of one read (Recorder::rows() counts both). Combines with resume.
  bool replayPortions = false;
  // Makes the n-th allocation of the document fail (1 = VwAllocProc's); 0: none.
  uint64_t failAllocationAt = 0;
  // Test hook: called with the record right after VwAllocProc (for instance
  // to choose the module's vector forms); empty: nothing.
  std::function<void(PngProc*)> prepareProc;
  // Asked once the section is done; false: no read follows.
  std::function<bool()> readRows;
  // The most the module may hold through the memory service during the
  // document, in bytes (live blocks, and so also any one block); 0 for no
  // limit. Unset: the thread's Limits() as they are.
  std::optional<uint64_t> maxMemory;
  // Inflate with ISA-L where the build has it (true) or with zlib (false).
  // Unset: the thread's Settings().useIsal.
  std::optional<bool> useIsal;
};

struct DocumentResult {
  uint32_t openStatus = 0;
  uint32_t sectionStatus = 0;
  uint32_t readCalls = 0;
  bool ended = false;  // the module signalled the end of the image
  std::vector<Event> events;
  std::vector<std::vector<uint8_t>> rows;    // delivered rows in order
  std::vector<std::vector<uint8_t>> alphas;  // alpha planes (rows with alpha)
  PngBitmapHeader header{};
  bool haveHeader = false;
  std::vector<uint32_t> errors;  // SOReportError codes
  MemoryAccount memory;          // after close and free
  uint64_t liveStreams = 0;      // after close
  OptionSet options;
  uint32_t replayMismatches = 0;  // replayed portions that differed (replayPortions)
  bool procAllocated = false;     // VwAllocProc gave a record
  std::string hostError;          // the host could not run the document (unreadable file)
};

// Runs a document held in memory, or a file read through a file stream, with
// a Recorder: the result holds every event and the delivered rows.
DocumentResult RunDocument(const Module& m,
                           const std::vector<uint8_t>& file,
                           const DocumentOptions& options = {});
DocumentResult RunDocumentFile(const Module& m,
                               const std::string& path,
                               const DocumentOptions& options = {});

// Runs a document on a stream the caller owns (and closes) with the caller's
// output routines, whose sink sees every call as it happens; nothing is kept.
// The result's events, rows and alphas stay empty; options.policy is not used
// (the Output has its own). errors hold the SOReportError codes.
DocumentResult DriveDocument(const Module& m,
                             HostStream* stream,
                             Output& output,
                             const DocumentOptions& options = {});

// Reads a whole file; empty on failure.
std::vector<uint8_t> ReadFileBytes(const std::string& path);

}  // namespace refhost
