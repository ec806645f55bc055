// The note of an exception stopped at the host's C edge: a fixed buffer per
// thread, so that noting a fault (often running out of memory) allocates
// nothing.
#include <cstdio>
#include <exception>
#include <new>

#include "refhost/edge.h"

namespace refhost {
namespace {

struct FaultNote {
  bool noted = false;
  char text[256] = {};
};

FaultNote& Note() {
  thread_local FaultNote note;
  return note;
}

}  // namespace

void NoteEdgeFault(const char* where) noexcept {
  FaultNote& note = Note();
  if (note.noted)
    return;
  const char* what = "an unknown exception";
  try {
    throw;
  } catch (const std::bad_alloc&) {
    what = "out of memory";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  note.noted = true;
  std::snprintf(note.text, sizeof note.text, "%s: %s", where, what);
}

bool HaveEdgeFault() noexcept {
  return Note().noted;
}

void ClearEdgeFault() noexcept {
  Note() = FaultNote{};
}

std::string EdgeFault() {
  return Note().noted ? std::string(Note().text) : std::string();
}

}  // namespace refhost
