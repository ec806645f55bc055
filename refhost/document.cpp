// The document driver: runs one document through the module's calling order
// with the host's output routines, optionally resuming every portion from its
// saved state, and gathers the statuses and the host's accounts. Every call
// goes to the routines' sink as it happens; RunDocument's sink keeps them.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>

#include "refhost/document.h"
#include "refhost/edge.h"
#include "refhost/streams.h"
#include "refhost/xmp_reader.h"

namespace refhost {
namespace {

bool SameCalls(const std::vector<Event>& a, const std::vector<Event>& b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const Event& x = a[i];
    const Event& y = b[i];
    if (x.id != y.id || x.args != y.args || x.row != y.row || x.alpha != y.alpha ||
        x.units != y.units)
      return false;
  }
  return true;
}

// Passes every call on and keeps a copy (the first read of a replayed portion).
class Tee : public CallSink {
 public:
  explicit Tee(CallSink* next) : next_(next) {}
  void OnCall(const Call& call) override {
    kept.push_back(ToEvent(call));
    if (next_ != nullptr)
      next_->OnCall(call);
  }
  std::vector<Event> kept;

 private:
  CallSink* next_;
};

// Keeps every call as an event and every delivered row, from the call itself.
class Collector : public CallSink {
 public:
  explicit Collector(DocumentResult& result) : result_(result) {}
  void OnCall(const Call& call) override {
    if (call.id == kSoPutRow || call.id == kSoPutRowAlpha)
      result_.rows.emplace_back(call.row, call.row + call.rowBytes);
    if (call.id == kSoPutRowAlpha)
      result_.alphas.emplace_back(call.alpha, call.alpha + call.alphaBytes);
    result_.events.push_back(ToEvent(call));
  }

 private:
  DocumentResult& result_;
};

// Moves the file stream away, as another user of it would, and hands the
// document its saved state back.
void Restore(const Module& m, HostStream* file, PngProc* proc, PngSaveState& state) {
  file->seek(file, kSeekFromStart, 0);
  m.rtns.setData(&state, proc);
  m.rtns.streamSeek(file, proc);
}

void Save(const Module& m, HostStream* file, PngProc* proc, PngSaveState& state) {
  m.rtns.streamTell(file, proc);
  m.rtns.getData(&state, proc);
}

// The read loop: portions until the end is signalled, a read reports an
// error, or the guard on the number of calls trips.
void ReadPortions(const Module& m,
                  HostStream* file,
                  PngProc* proc,
                  Output& output,
                  const DocumentOptions& options,
                  DocumentResult& result) {
  PngSaveState saved{};
  bool haveSaved = false;
  // Replay mode: the latest portions, oldest first, each with the state it
  // began with and the calls its first read gave.
  struct Portion {
    PngSaveState before{};
    std::vector<Event> calls;
  };
  std::deque<Portion> recent;
  const size_t depth = std::max<uint32_t>(options.replayDepth, 1);
  while (!output.endSignalled && result.readCalls < options.maxReadCalls) {
    if (options.resume && haveSaved)
      Restore(m, file, proc, saved);
    PngSaveState before{};
    if (options.replayPortions)
      Save(m, file, proc, before);

    output.ResetPortion();
    uint64_t errorsBefore = output.errors();
    CallSink* sink = output.sink();
    Tee first(sink);
    if (options.replayPortions)
      output.SetSink(&first);
    m.rtns.streamRead(file, proc);
    output.SetSink(sink);
    result.readCalls++;
    bool error = output.errors() != errorsBefore;

    if (options.replayPortions && !error) {
      // Back to the state the oldest kept portion began with, and on again
      // to where the first reads got: each portion must give the same calls,
      // and the replays' calls go no further.
      recent.push_back(Portion{before, std::move(first.kept)});
      if (recent.size() > depth)
        recent.pop_front();
      Restore(m, file, proc, recent.front().before);
      for (size_t i = 0; i < recent.size() && !error; ++i) {
        if (i > 0 && options.resume) {
          PngSaveState between{};
          Save(m, file, proc, between);
          Restore(m, file, proc, between);
        }
        EventList again;
        output.ResetPortion();
        output.SetSink(&again);
        m.rtns.streamRead(file, proc);
        output.SetSink(sink);
        result.readCalls++;
        if (!SameCalls(recent[i].calls, again.events))
          result.replayMismatches++;
        error = output.errors() != errorsBefore;
      }
    }
    if (options.resume) {
      Save(m, file, proc, saved);
      haveSaved = true;
    }
    if (error || HaveEdgeFault())
      break;
  }
  result.ended = output.endSignalled;
}

}  // namespace

DocumentResult DriveDocument(const Module& m,
                             HostStream* stream,
                             Output& output,
                             const DocumentOptions& options) {
  ResetMemory();
  ClearEdgeFault();
  Inflation() = InflateCounters{};
  XmpCalls().clear();
  if (options.failAllocationAt != 0)
    FailAllocationAt(options.failAllocationAt);
  // The document's own limits and inflater; the thread's come back after it.
  struct Restore {
    MemoryLimits limits = Limits();
    bool useIsal = Settings().useIsal;
    ~Restore() {
      Limits() = limits;
      Settings().useIsal = useIsal;
    }
  } restore;
  if (options.maxMemory) {
    uint64_t limit = *options.maxMemory != 0 ? *options.maxMemory : UINT64_MAX;
    Limits().maxLiveBytes = limit;
    Limits().maxBlockBytes = limit;
  }
  if (options.useIsal)
    Settings().useIsal = *options.useIsal;
  uint64_t streamsBefore = LiveStreamCount();

  DocumentResult result;
  if (!m.ok()) {
    result.hostError = m.error.empty() ? "no module" : m.error;
    return result;
  }

  OptionSet optionSet;
  if (options.withOptionSet)
    optionSet.values[kOptionHeaderOnly] = options.hostOption | (options.headerOnly ? 1u : 0u);

  PngProc* proc = m.rtns.allocProc();
  result.procAllocated = proc != nullptr;
  // An exception of the driver's own (not a host function's, which stop at
  // their edge) still closes and frees the document on its way out, so that
  // the module's streams and buffers are given back.
  struct CloseOnUnwind {
    const Module& m;
    HostStream* stream;
    PngProc* proc;
    ~CloseOnUnwind() {
      if (proc != nullptr) {
        m.rtns.streamClose(stream, proc);
        m.rtns.freeProc(proc);
      }
    }
  } closeOnUnwind{m, stream, proc};
  if (proc == nullptr) {
    result.openStatus = kVwNoMemory;
  } else {
    if (options.prepareProc)
      options.prepareProc(proc);
    uint64_t local = 0;
    m.rtns.localUp(0, &local, proc);
    output.Attach(m, proc);

    uint64_t openWords[4] = {0, 0, 0,
                             options.withOptionSet ? reinterpret_cast<uint64_t>(&optionSet) : 0};
    OpenInfo info{};
    info.flags = options.openFlags;
    info.openWords = openWords;
    result.openStatus = m.rtns.streamOpen(stream, options.fileId, nullptr, &info, proc);
    if (result.openStatus == kVwOk) {
      result.sectionStatus = m.rtns.streamSection(stream, proc);
      if (result.sectionStatus == kVwOk && !output.endSignalled && !HaveEdgeFault() &&
          (!options.readRows || options.readRows()))
        ReadPortions(m, stream, proc, output, options, result);
      else
        result.ended = output.endSignalled;
      // The module has its rows out before the data's trailer; the verdict
      // on it is settled before the module closes its stream.
      // (It reads through the module's stream, so nothing may escape it
      // before the record is closed and freed.)
      if (result.ended)
        AtEdge("a stream", [] { CompleteImageChecks(); });
    }
    result.checksumMismatch = Inflation().checksumMismatches > 0;
    closeOnUnwind.proc = nullptr;
    m.rtns.streamClose(stream, proc);
    m.rtns.freeProc(proc);
  }

  result.hostFault = EdgeFault();
  result.header = output.header;
  result.haveHeader = output.haveHeader;
  result.errors = output.errorCodes();
  result.options = optionSet;
  result.memory = Memory();
  uint64_t streamsAfter = LiveStreamCount();
  // The caller's stream is still open.
  result.liveStreams = streamsAfter > streamsBefore ? streamsAfter - streamsBefore : 0;
  return result;
}

namespace {

DocumentResult RunOnStream(const Module& m, HostStream* stream, const DocumentOptions& options) {
  DocumentResult collected;
  Collector collector(collected);
  Output output(options.policy, &collector);
  DocumentResult result = DriveDocument(m, stream, output, options);
  result.events = std::move(collected.events);
  result.rows = std::move(collected.rows);
  result.alphas = std::move(collected.alphas);
  return result;
}

}  // namespace

DocumentResult RunDocument(const Module& m,
                           const std::vector<uint8_t>& file,
                           const DocumentOptions& options) {
  const StreamHandle stream(OpenMemoryStream(file));
  return RunOnStream(m, stream, options);
}

DocumentResult RunDocumentFile(const Module& m,
                               const std::string& path,
                               const DocumentOptions& options) {
  int error = 0;
  const StreamHandle stream(OpenFileStream(path, &error));
  if (stream == nullptr) {
    DocumentResult result;
    result.hostError = "cannot read " + path + ": " + std::strerror(error);
    return result;
  }
  return RunOnStream(m, stream, options);
}

}  // namespace refhost
