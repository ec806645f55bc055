// pngfilter check: the command, its options and its exit status. The walk,
// the chunk rules, the data checks and the report live in check_*.cpp.
#include "tools/pngfilter/check.h"

#include <cstdio>

#include "tools/pngfilter/check_internal.h"
#include "tools/pngfilter/command_line.h"
#include "tools/pngfilter/io.h"

namespace pngtool {

CLI::App* AddCheckCommand(CLI::App& app, CheckOptions& options) {
  CLI::App* cmd = app.add_subcommand(
      "check",
      "walk each file chunk by chunk and check it against the rules of PNG: signature, CRCs, "
      "the order, count, size and fields of every known chunk, the zlib streams, every row's "
      "filter type, palette indices and APNG frames; does not load the module");
  cmd->footer(
      "Findings: error (the file breaks a rule of PNG), warning (it breaks a recommendation or is "
      "unusual), note (sound content worth knowing), ok (looked at and sound).\n"
      "Verdicts: damaged (an error), clean with warnings, clean; unreadable.\n"
      "Exit status: 0 no file damaged or unreadable, 1 a file damaged or unreadable (or, with "
      "--strict, with a warning), 2 bad arguments.");
  cmd->fallthrough();
  cmd->add_option("files", options.files, "PNG files (- for standard input)")
      ->required()
      ->type_name("FILE");
  cmd->add_flag("--json", options.json, "one JSON object per file, one per line");
  cmd->add_flag("-q,--quiet", options.quiet, "only errors, warnings, notes and the verdicts");
  cmd->add_flag("-v,--verbose", options.verbose,
                "the values of every chunk, the zlib header, the Adam7 passes and a summary of "
                "each image");
  cmd->add_flag("--strict", options.strict, "a file with a warning fails too (exit status 1)");
  cmd->add_flag("--each-chunk", options.eachChunk,
                "a line for every chunk (by default a run of chunks of one type shares a line)");
  return cmd;
}

int RunCheck(const CheckOptions& options) {
  bool pass = true;
  for (const std::string& path : options.files) {
    const check::FileOutcome o = check::CheckPath(path, options);
    if (o.unreadable || o.errors > 0 || (options.strict && o.warnings > 0))
      pass = false;
    FlushStandardOutput();
  }
  return pass ? 0 : 1;
}

}  // namespace pngtool
