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
// VwStreamSeek, on the same record (the save points live in it). In replay
// mode it also goes back to earlier states and reads on again from there.
// Once the end is signalled, the image inflate streams still open settle
// their checksum before VwStreamClose (CompleteImageChecks). liveStreams
// counts the streams this document left open; memory is the account after
// VwFreeProc. An exception stopped at the host's C edge (see edge.h) ends the
// reading and is reported in hostFault.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pngfilter/vw_api.h"
#include "refhost/memory.h"
#include "refhost/module.h"
#include "refhost/options.h"
#include "refhost/output.h"

namespace refhost {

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
  // With replayPortions: how many portions the host goes back after each one
  // (at most to the first): it hands back the state the oldest of them began
  // with and reads them all again, each repeating its first read's calls. 1
  // reads each portion twice; UINT32_MAX goes back to the first state every
  // time.
  uint32_t replayDepth = 1;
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
  // An exception stopped at the host's C edge during the document ("the XMP
  // reader: out of memory"), which fails it; empty when none.
  std::string hostFault;
  // With Settings().checkAdler: the image data inflated whole but its Adler-32
  // trailer does not match it, so rows may be wrong though none is missing.
  bool checksumMismatch = false;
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
