// pngfilter check: the report of one file. Text: the path once, then each
// finding indented under it, then the verdict; a file with nothing to show
// takes one line. JSON: one object per file, its findings written piece by
// piece as they come.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/pngfilter/check_internal.h"

namespace pngtool::check {

// Writes the findings of one file to stdout as they come, as text or JSON. Add, Detail and
// GoodChunk take them in and Emit writes them; a run of like chunks waits in run_ and is flushed
// before a later finding is written, which keeps the output in file order. Between Hold and
// EndHold findings collect in held_ until EmitHeld. Finish has to come last and once, since it
// closes the JSON object that the constructor opens.
std::string Plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

std::string Latin1(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if (c == '\\') {
      // Doubling the backslash keeps a literal \x1b in the file apart from the escape made below
      // for the byte 1b.
      s += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else if (c >= 0xA0) {
      // Code points from A0 take two bytes in UTF-8: E9 gives C0 | 3 = C3, then 80 | 29 = A9.
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += Format("\\x%02x", c);
    }
  }
  return s;
}

std::string TypeName(uint32_t type) {
  const uint8_t b[4] = {uint8_t(type >> 24), uint8_t(type >> 16), uint8_t(type >> 8),
                        uint8_t(type)};
  return Latin1(b, 4);
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Ok:
      return "ok";
    case Level::Note:
      return "note";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
  }
  return "";
}

namespace {

std::string Dump(const Json& j) {
  // With its default error handler dump throws on a string that is not UTF-8, which a path can be;
  // replace puts U+FFFD there instead.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Report::Report(const std::string& path, const CheckOptions& options)
    : path_(path), options_(options) {
  if (options_.json)
    std::fputs(("{\"file\":" + Dump(Json(path)) + ",\"findings\":[").c_str(), stdout);
}

void Report::Add(Level level, const char* code, const std::string& message, Json fields) {
  // During a hold the run stays open, since the chunk being read may yet join it; EmitHeld flushes
  // it if anything was held.
  if (!holding_)
    FlushRun();
  // A file that cannot be read is not counted as damaged: its content is
  // unknown.
  if (level == Level::Error && std::strcmp(code, "unreadable") != 0)
    ++errors_;
  else if (level == Level::Warning)
    ++warnings_;
  else if (level == Level::Note)
    ++notes_;
  if (level != Level::Ok) {
    Shown& shown = shown_[code];
    shown.level = level;
    // Counting goes on past the cap, so the totals and the verdict cover hidden findings too, and
    // Finish can say how many there were.
    if (++shown.count > kShownPerCode)
      return;
  }
  if (holding_)
    held_.push_back(Held{level, code, message, std::move(fields), false});
  else
    Emit(level, code, message, std::move(fields), false);
}

void Report::Detail(const char* code, const std::string& message, Json fields) {
  if (!options_.verbose)
    return;
  if (holding_) {
    held_.push_back(Held{Level::Ok, code, message, std::move(fields), true});
    return;
  }
  FlushRun();
  Emit(Level::Ok, code, message, std::move(fields), true);
}

void Report::EmitHeld() {
  if (held_.empty())
    return;
  // The run now holds the chunk's own line, which has to be printed above what was found in it.
  FlushRun();
  for (Held& h : held_)
    Emit(h.level, h.code, h.message, std::move(h.fields), h.detail);
  held_.clear();
}

void Report::GoodChunk(uint32_t type, uint64_t offset, uint32_t length, uint32_t crc) {
  if (run_.count > 0 && run_.type == type && !options_.eachChunk) {
    ++run_.count;
    run_.bytes += length;
    run_.last = offset;
    return;
  }
  FlushRun();
  // The CRC is kept for the first chunk only; FlushRun prints it when the run stays at one chunk.
  run_ = Run{type, offset, offset, 1, length, crc};
}

void Report::Finish(const char* verdictOverride, Json summary) {
  FlushRun();
  for (const auto& [code, shown] : shown_) {
    if (shown.count > kShownPerCode) {
      const uint64_t more = shown.count - kShownPerCode;
      // Emit is called directly because Add has counted these already. With 13 findings of one
      // code, ten were shown and this line says 3 more.
      Emit(shown.level, code.c_str(), Plural(more, "more finding", "more findings") + " like this",
           Json{{"more", more}}, false);
    }
  }
  const char* verdict = verdictOverride ? verdictOverride
                        : errors_ > 0   ? "damaged"
                        : warnings_ > 0 ? "clean with warnings"
                                        : "clean";
  if (options_.json) {
    Json tail{
        {"verdict", verdict}, {"errors", errors_}, {"warnings", warnings_}, {"notes", notes_}};
    if (!summary.is_null())
      tail["summary"] = std::move(summary);
    std::string t = Dump(tail);
    t[0] = ',';  // continue the object opened in the constructor
    std::fputs(("]" + t + "\n").c_str(), stdout);
    return;
  }
  std::string counts;
  auto count = [&](uint64_t n, const char* one, const char* many) {
    if (n > 0)
      counts += (counts.empty() ? "" : ", ") + Plural(n, one, many);
  };
  // An override hides the error and warning counts in the text form; JSON still carries them.
  if (!verdictOverride) {
    count(errors_, "error", "errors");
    count(warnings_, "warning", "warnings");
  }
  count(notes_, "note", "notes");
  std::string line = verdict;
  if (!counts.empty())
    line += " (" + counts + ")";
  // No finding was printed if the path was not, so path and verdict share one line.
  if (pathShown_)
    std::fputs(("  verdict: " + line + "\n").c_str(), stdout);
  else
    std::fputs((path_ + ": " + line + "\n").c_str(), stdout);
}

void Report::FlushRun() {
  if (run_.count == 0)
    return;
  const Run r = run_;
  run_ = Run{};
  if (!ShowsOk(false))
    return;
  const std::string name = TypeName(r.type);
  if (r.count == 1) {
    Emit(Level::Ok, "chunk",
         Format("%s at %llu, %s, CRC %08x", name.c_str(), (unsigned long long)r.first,
                Plural(r.bytes, "byte", "bytes").c_str(), r.crc),
         Json{{"chunk", name}, {"offset", r.first}, {"length", r.bytes}, {"crc", r.crc}}, false);
  } else {
    Emit(Level::Ok, "chunk",
         Format("%llu %s chunks at %llu to %llu, %llu bytes, CRCs right",
                (unsigned long long)r.count, name.c_str(), (unsigned long long)r.first,
                (unsigned long long)r.last, (unsigned long long)r.bytes),
         Json{{"chunk", name}, {"offset", r.first}, {"count", r.count}, {"length", r.bytes}},
         false);
  }
}

void Report::Line(const std::string& text) {
  if (!pathShown_) {
    pathShown_ = true;
    std::fputs((path_ + "\n").c_str(), stdout);
  }
  std::fputs(text.c_str(), stdout);
}

void Report::Emit(Level level,
                  const char* code,
                  const std::string& message,
                  Json fields,
                  bool detail) {
  // Details pass here even when quiet, since Detail has already dropped them unless verbose is
  // set.
  if (level == Level::Ok && options_.quiet && !detail)
    return;
  if (options_.json) {
    Json f{{"level", LevelName(level)}, {"code", code}, {"message", message}};
    // A field named level, code or message would replace the one set above.
    if (fields.is_object())
      f.update(fields);
    if (emitted_++ > 0)
      std::fputc(',', stdout);
    std::fputs(Dump(f).c_str(), stdout);
    return;
  }
  // Built by appending: GCC 12 at -O3 sees a false overlap in a chain of +.
  std::string line = detail ? "      " : "  ";
  if (!detail) {
    line += LevelName(level);
    line += ": ";
  }
  line += message;
  line += '\n';
  Line(line);
}

}  // namespace pngtool::check
