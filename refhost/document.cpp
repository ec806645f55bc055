// The document driver: runs one file through the module's calling order with
// a Recorder attached, optionally resuming every portion from its saved state,
// and collects the events, rows, statuses and the host's accounts.
#include <filesystem>

#include "refhost/refhost.h"

namespace refhost {
namespace {

bool ReportedError(const std::vector<Event>& events, size_t from) {
  for (size_t i = from; i < events.size(); ++i)
    if (events[i].id == kSoReportError)
      return true;
  return false;
}

void Collect(Recorder& recorder, DocumentResult& result) {
  result.events = std::move(recorder.events());
  for (const Event& e : result.events) {
    if (e.id == kSoPutRow) {
      result.rows.push_back(e.row);
    } else if (e.id == kSoPutRowAlpha) {
      result.rows.push_back(e.row);
      result.alphas.push_back(e.alpha);
    } else if (e.id == kSoReportError && !e.args.empty()) {
      result.errors.push_back(static_cast<uint32_t>(e.args[0]));
    }
  }
  result.header = recorder.header;
  result.haveHeader = recorder.haveHeader;
}

bool SameCalls(const std::vector<Event>& events, size_t a, size_t b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Event& x = events[a + i];
    const Event& y = events[b + i];
    if (x.id != y.id || x.args != y.args || x.row != y.row || x.alpha != y.alpha ||
        x.units != y.units)
      return false;
  }
  return true;
}

// Moves the file stream away, as another user of it would, and hands the
// document its saved state back.
void Restore(const Module& m, HostStream* file, PngProc* proc, PngSaveState& state) {
  file->seek(file, 0, 0);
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
                  Recorder& recorder,
                  const DocumentOptions& options,
                  DocumentResult& result) {
  PngSaveState saved{};
  bool haveSaved = false;
  std::vector<Event>& events = recorder.events();
  while (!recorder.endSignalled && result.readCalls < options.maxReadCalls) {
    if (options.resume && haveSaved)
      Restore(m, file, proc, saved);
    PngSaveState before{};
    if (options.replayPortions)
      Save(m, file, proc, before);

    recorder.ResetPortion();
    size_t first = events.size();
    m.rtns.streamRead(file, proc);
    result.readCalls++;
    bool error = ReportedError(events, first);

    if (options.replayPortions && !error) {
      // The same portion again from the state it began with: the module must
      // give the same calls, and the replay's events are dropped.
      size_t end = events.size();
      Restore(m, file, proc, before);
      recorder.ResetPortion();
      m.rtns.streamRead(file, proc);
      result.readCalls++;
      if (events.size() - end != end - first || !SameCalls(events, first, end, end - first))
        result.replayMismatches++;
      error = ReportedError(events, end);
      events.erase(events.begin() + static_cast<std::ptrdiff_t>(end), events.end());
    }
    if (options.resume) {
      Save(m, file, proc, saved);
      haveSaved = true;
    }
    if (error)
      break;
  }
  result.ended = recorder.endSignalled;
}

}  // namespace

DocumentResult RunDocument(const Module& m,
                           const std::vector<uint8_t>& file,
                           const DocumentOptions& options) {
  ResetMemory();
  Inflation() = InflateCounters{};
  XmpCalls().clear();
  if (options.failAllocationAt != 0)
    FailAllocationAt(options.failAllocationAt);
  uint64_t streamsBefore = LiveStreamCount();

  DocumentResult result;
  if (!m.ok()) {
    result.hostError = m.error.empty() ? "no module" : m.error;
    return result;
  }

  OptionSet optionSet;
  if (options.withOptionSet)
    optionSet.values[kOptionHeaderOnly] = options.hostOption | (options.headerOnly ? 1u : 0u);

  HostStream* stream = OpenMemoryStream(file);
  Recorder recorder(options.policy);
  PngProc* proc = m.rtns.allocProc();
  result.procAllocated = proc != nullptr;
  if (proc == nullptr) {
    result.openStatus = kVwNoMemory;
  } else {
    if (options.prepareProc)
      options.prepareProc(proc);
    uint64_t local = 0;
    m.rtns.localUp(0, &local, proc);
    recorder.Attach(m, proc);

    uint64_t openWords[4] = {0, 0, 0,
                             options.withOptionSet ? reinterpret_cast<uint64_t>(&optionSet) : 0};
    OpenInfo info{};
    info.flags = options.openFlags;
    info.openWords = openWords;
    result.openStatus = m.rtns.streamOpen(stream, options.fileId, nullptr, &info, proc);
    if (result.openStatus == kVwOk) {
      result.sectionStatus = m.rtns.streamSection(stream, proc);
      if (result.sectionStatus == kVwOk && !recorder.endSignalled)
        ReadPortions(m, stream, proc, recorder, options, result);
      else
        result.ended = recorder.endSignalled;
    }
    m.rtns.streamClose(stream, proc);
    m.rtns.freeProc(proc);
  }
  CloseStream(stream);

  Collect(recorder, result);
  result.options = optionSet;
  result.memory = Memory();
  uint64_t streamsAfter = LiveStreamCount();
  result.liveStreams = streamsAfter > streamsBefore ? streamsAfter - streamsBefore : 0;
  return result;
}

DocumentResult RunDocumentFile(const Module& m,
                               const std::string& path,
                               const DocumentOptions& options) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    DocumentResult result;
    result.hostError = "cannot read " + path;
    return result;
  }
  return RunDocument(m, ReadFileBytes(path), options);
}

}  // namespace refhost
