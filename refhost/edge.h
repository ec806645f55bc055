// The C edge of the reference host. The module is built without exceptions:
// unwinding through it would skip its releases, so no C++ exception may leave
// a function it calls: the host services, the output routines and the stream
// slots. Each one runs its body through AtEdge, which stops any exception
// there, notes on this thread where it happened and what it was, and answers
// with the failure the function's contract has (0 from an allocation, a
// failed status from a stream). Once a fault is noted the output routines
// drop their calls and SOSignalBreak answers 1, so the module stops; the
// document driver clears the note when a document starts and reports it as
// the document's failure.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

namespace refhost {

// Notes the exception being handled; call only inside a catch block. The
// first note stays until it is cleared. Allocates nothing.
void NoteEdgeFault(const char* where) noexcept;
bool HaveEdgeFault() noexcept;
void ClearEdgeFault() noexcept;
// "where: what" of the first fault noted, or empty.
std::string EdgeFault();

// Runs body and answers its result, or failure when it throws.
template <typename R, typename Body>
R AtEdge(const char* where, R failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    NoteEdgeFault(where);
    return failure;
  }
}

// The same for a body without a result.
template <typename Body>
void AtEdge(const char* where, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    NoteEdgeFault(where);
  }
}

// fn as a C-facing function: Edged<where, failure, fn>::Call runs fn through
// AtEdge, answering failure (converted to fn's result type) when it throws.
template <const char* where, auto failure, auto fn>
struct Edged;
template <const char* where, auto failure, typename R, typename... Args, R (*fn)(Args...)>
struct Edged<where, failure, fn> {
  static R Call(Args... args) noexcept {
    if constexpr (std::is_void_v<R>)
      AtEdge(where, [&] { fn(args...); });
    else
      return AtEdge(where, static_cast<R>(failure), [&] { return fn(args...); });
  }
};

}  // namespace refhost
