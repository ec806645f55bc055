// Reading one document: the options every reading command shares, the
// summary built from the calls as they arrive (document.cpp), and what the
// module's codes and read calls mean for the host.
#pragma once

#include <cstdint>
#include <string>

#include "refhost/refhost.h"
#include "tools/pngfilter/summary.h"

namespace pngtool {

enum class XmpForm { Object, Properties, None };

inline constexpr uint64_t kDefaultMaxMemory = uint64_t{1} << 30;

// How the host drives a document: the options every reading command shares.
struct ReadOptions {
  uint32_t rowsPerRead = 0;  // 0: one read delivers every row
  bool resume = false;       // each portion restarts from the saved state
  bool headerOnly = false;   // the host option that stops after the header
  XmpForm xmp = XmpForm::Object;
  bool isal = true;     // inflate with ISA-L where the build has it, else zlib
  bool strict = false;  // a warning fails the file
  // The most memory the module may hold for a document, 0 for no limit.
  uint64_t maxMemory = kDefaultMaxMemory;
};

refhost::DocumentOptions ToDocumentOptions(const ReadOptions& options);

// Builds a Summary from the calls as they arrive.
class Summariser : public refhost::CallSink {
 public:
  explicit Summariser(Summary& s) : s_(s) {}
  void OnCall(const refhost::Call& call) override;

 private:
  // Text and image properties: the brackets, a value, a run of characters.
  void TagBegin(const refhost::Call& c);
  void TagEnd(const refhost::Call& c);
  void TagValue(const refhost::Call& c);
  void PutChars(const refhost::Call& c);

  Summary& s_;
  bool haveText_ = false;
  TextProperty text_;
  bool inName_ = false, inImageProperty_ = false, inXmp_ = false, inProperty_ = false;
  uint32_t fieldId_ = 0;
};

// Identifies the file by its signature, runs it through the module and
// summarises; every call also goes to extra (when given) as it happens,
// after the summary has taken it.
Summary ReadDocument(const refhost::Module& module,
                     const std::string& path,
                     const ReadOptions& options,
                     refhost::CallSink* extra = nullptr);
// The same into a summary that extra may look at while the calls arrive.
void ReadDocumentInto(Summary& s,
                      const refhost::Module& module,
                      const std::string& path,
                      const ReadOptions& options,
                      refhost::CallSink* extra = nullptr);

// The summary's warnings on standard error, one line each.
void Warn(const Summary& s);

// What a module status or error code means.
std::string CodeMeaning(uint32_t code);
// A --rows-per-read that cannot finish an image of `height` rows within the
// module's read calls: the message, else empty.
std::string RowsPerReadProblem(uint32_t rowsPerRead, uint32_t height);
inline constexpr uint32_t kModuleReadCalls = 2048;

}  // namespace pngtool
