// pngfilter: loads the module, drives documents through it as a host does and
// shows what the host received (info, trace), the picture (render), or runs
// over many files (batch).
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <new>
#include <span>
#include <string_view>

#include "build_info.h"
#include "tools/pngfilter/batch.h"
#include "tools/pngfilter/check.h"
#include "tools/pngfilter/command_line.h"
#include "tools/pngfilter/document.h"
#include "tools/pngfilter/exit_status.h"
#include "tools/pngfilter/info.h"
#include "tools/pngfilter/io.h"
#include "tools/pngfilter/render.h"
#include "tools/pngfilter/text.h"
#include "tools/pngfilter/trace.h"

#ifndef PNGFILTER_VERSION
#define PNGFILTER_VERSION "unknown"
#endif
#ifndef PNGFILTER_INSTALLED_MODULE
#define PNGFILTER_INSTALLED_MODULE "../lib/libpngfilter.so.1"
#endif
#ifndef PNGFILTER_MODULE_SONAME
#define PNGFILTER_MODULE_SONAME "libpngfilter.so.1"
#endif

namespace pngtool {
namespace {

// A value outside an option's range, said in one line ("--jobs must be at
// least 1") in place of the parser's own text.
class RangeError : public CLI::ValidationError {
 public:
  explicit RangeError(const std::string& what)
      : CLI::ValidationError(what, CLI::ExitCodes::ValidationError) {}
};

// An option taking a whole number from least to most.
template <typename T>
CLI::Option* AddNumber(CLI::App* cmd,
                       const std::string& names,
                       const std::string& shown,
                       T& value,
                       long long least,
                       long long most,
                       const std::string& help) {
  auto parse = [&value, shown, least, most](const std::string& text) {
    long long v = 0;
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, v);
    if (text.empty() || at != end ||
        (error != std::errc() && error != std::errc::result_out_of_range))
      throw RangeError(shown + " must be a whole number, not '" + SafeText(text) + "'");
    const bool negative = text[0] == '-';
    if (v < least || (error != std::errc() && negative))
      throw RangeError(shown + " must be at least " + std::to_string(least));
    if (v > most || error != std::errc())
      throw RangeError(shown + " must be at most " + std::to_string(most));
    value = static_cast<T>(v);
  };
  return cmd->add_option_function<std::string>(names, parse, help)->type_name("N");
}

void AddReadOptions(CLI::App* cmd, ReadOptions& read, std::string& xmp) {
  AddNumber(cmd, "--rows-per-read", "--rows-per-read", read.rowsPerRead, 0, UINT32_MAX,
            "stop every N rows (answer SOSignalBreak) and read on in a new call; 0, the "
            "default: one read delivers every row");
  cmd->add_flag("--resume", read.resume,
                "start every portion after the first from the state saved after the previous "
                "one (VwGetData/VwSetData, VwStreamTell/VwStreamSeek)");
  cmd->add_flag("--header-only", read.headerOnly,
                "set the host option that stops after the header");
  cmd->add_option("--xmp", xmp, "how the XMP packet is asked for")
      ->check(CLI::IsMember({"object", "properties", "none"}))
      ->default_str("object");
  cmd->add_option_function<std::string>(
         "--inflater", [&read](const std::string& name) { read.isal = name == "isal"; },
         "the host's inflater: isal (the fast one, where the build has it) or zlib; both give "
         "the same bytes and find the same damage")
      ->check(CLI::IsMember({"isal", "zlib"}))
      ->default_str("isal");
  cmd->add_option_function<std::string>(
         "--max-memory",
         [&read](const std::string& size) {
           if (!ParseSize(size, &read.maxMemory))
             throw CLI::ValidationError("--max-memory", "not a size: " + size);
         },
         "the most memory the module may hold for one document (K, M, G suffixes; 0: no "
         "limit); an image that needs more fails with a message saying how much it asked for")
      ->type_name("SIZE")
      ->default_str("1G");
  cmd->add_flag("--strict", read.strict,
                "fail a file that has a warning (image data whose checksum does not match, so "
                "that rows may be wrong), with exit status 1; without it such a file is "
                "reported with the warning and counts as read");
}

XmpForm ParseXmp(const std::string& s) {
  if (s == "properties")
    return XmpForm::Properties;
  if (s == "none")
    return XmpForm::None;
  return XmpForm::Object;
}

void Error(const std::string& what) {
  std::fprintf(stderr, "pngfilter: %s\n", what.c_str());
}

int Info(const refhost::Module& module,
         const std::vector<std::string>& files,
         const ReadOptions& read,
         bool json) {
  int status = kExitOk;
  bool first = true;
  for (const std::string& path : files) {
    Summary s = ReadDocument(module, path, read);
    if (s.failed)
      status = kExitFailed;
    if (!s.hostError.empty())
      Error(SafeText(path) + ": " + s.hostError);
    if (json) {
      // Written as it is made, through a buffer of about 64 KiB: a large
      // text value is not copied into the line.
      std::string buffer;
      WriteInfoJson(s, [&buffer](std::string_view piece) {
        buffer += piece;
        if (buffer.size() >= (64 << 10)) {
          WriteStandardOutput(buffer.data(), buffer.size());
          buffer.clear();
        }
      });
      buffer += '\n';
      WriteStandardOutput(buffer.data(), buffer.size());
      continue;
    }
    std::string out;
    if (s.hostError.empty()) {
      if (!first)
        out += '\n';
      PrintInfoText(s, out);
      first = false;
    }
    WriteStandardOutput(out.data(), out.size());
  }
  return status;
}

// Writes each call's line as it happens; the section's lines are flushed at
// once, so the start of a large image's trace shows without delay.
class TraceWriter : public refhost::CallSink {
 public:
  void OnCall(const refhost::Call& c) override {
    std::string line = TraceLine(c);
    line += '\n';
    WriteStandardOutput(line.data(), line.size());
    if (c.id == kSoImageHeader)
      FlushStandardOutput();
  }
};

int Trace(const refhost::Module& module, const std::string& path, const ReadOptions& read) {
  TraceWriter writer;
  Summary s = ReadDocument(module, path, read, &writer);
  FlushStandardOutput();
  if (!s.hostError.empty()) {
    Error(SafeText(path) + ": " + s.hostError);
    return kExitFailed;
  }
  if (s.failed) {
    Error(SafeText(path) + ": " + s.failure);
    return kExitFailed;
  }
  Warn(s);
  return kExitOk;
}

std::string VersionText() {
  std::string text = std::string("pngfilter ") + PNGFILTER_VERSION;
  if (*PNGFILTER_GIT_COMMIT)
    text += std::string(" (commit ") + PNGFILTER_GIT_COMMIT + ")";
  return text;
}

// The module: --module, else PNGFILTER_MODULE, else the one beside the tool.
std::string DefaultModulePath() {
  // Beside the tool (the build folder), then where an installed tool finds
  // the installed module; else the name, for the loader's search path.
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = 0;
    std::filesystem::path dir = std::filesystem::path(self).parent_path();
    for (const auto& candidate : {dir / "libpngfilter.so", dir / PNGFILTER_INSTALLED_MODULE}) {
      std::error_code ec;
      if (std::filesystem::exists(candidate, ec))
        return candidate.lexically_normal().string();
    }
  }
  return PNGFILTER_MODULE_SONAME;
}

// What the command line sets: the program's options and those of the
// command named (one set of reading options serves every reading command).
struct CommandLine {
  int argc = 0;
  char** argv = nullptr;
  int commandAt = 0;  // where the command's name is in argv
  std::string modulePath;
  ReadOptions read;
  std::string xmp = "object";
  std::vector<std::string> files;
  std::string file;
  bool json = false;
  RenderOptions render;
  unsigned jobs = 0;
  bool noProgress = false;
  std::string filesFrom;
  CheckOptions check;
  // A render to standard output failed and has said so: standard output is
  // closed without another message.
  bool outputFailureSaid = false;
};

CLI::App* AddInfo(CLI::App& app, CommandLine& line) {
  CLI::App* info = app.add_subcommand(
      "info", "summarise what the host receives from each file (size, colour, text, XMP, rows)");
  info->add_option("files", line.files, "PNG files (- for standard input)")
      ->required()
      ->type_name("FILE");
  info->add_flag("--json", line.json, "one JSON object per file");
  AddReadOptions(info, line.read, line.xmp);
  return info;
}

CLI::App* AddTrace(CLI::App& app, CommandLine& line) {
  CLI::App* trace = app.add_subcommand(
      "trace", "print every output routine call as JSON Lines, in order, with its arguments");
  trace->add_option("file", line.file, "PNG file (- for standard input)")
      ->required()
      ->type_name("FILE");
  AddReadOptions(trace, line.read, line.xmp);
  return trace;
}

CLI::App* AddRender(CLI::App& app, CommandLine& line) {
  CLI::App* render = app.add_subcommand("render",
                                        "write the picture as a host displays it, row by row as a "
                                        "grey, grey and alpha, RGB or RGBA PNG");
  render->add_option("file", line.file, "PNG file (- for standard input)")
      ->required()
      ->type_name("FILE");
  render
      ->add_option("-o,--output", line.render.output,
                   "output file (default: FILE's name + -render.png in the current folder; - "
                   "for standard output)")
      ->type_name("OUT.png");
  render->add_flag("--force", line.render.force,
                   "replace OUT.png if it is an existing file (its mode kept; a link is "
                   "written through); a FIFO or a character device such as /dev/null is "
                   "written into without it, and a folder, socket or block device never "
                   "replaced");
  AddNumber(render, "--level", "--level", line.render.level, 0, 9,
            "zlib compression level: 0 (the default, the fastest) stores the rows as they "
            "are; 1 to 9 compress after the Sub filter, smaller and slower");
  AddReadOptions(render, line.read, line.xmp);
  return render;
}

CLI::App* AddBatch(CLI::App& app, CommandLine& line) {
  CLI::App* batch = app.add_subcommand(
      "batch", "read files and folders (recursively, *.png), N documents at a time");
  batch->add_option("paths", line.files, "files and folders")->type_name("PATH");
  batch
      ->add_option("--files-from", line.filesFrom,
                   "read the paths from FILE, one a line (- for standard input)")
      ->type_name("FILE");
  batch->add_flag("--json", line.json,
                  "one JSON object per file as it finishes (JSON Lines, as info --json)");
  AddNumber(batch, "-j,--jobs", "--jobs", line.jobs, 1, 4096,
            "documents at a time (default: the number of cores)");
  batch->add_flag("--no-progress", line.noProgress, "no progress bar, even on a terminal");
  AddReadOptions(batch, line.read, line.xmp);
  return batch;
}

CLI::App* AddCheck(CLI::App& app, CommandLine& line) {
  CheckOptions& options = line.check;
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

// A fault of the arguments that the parser cannot see, else empty.
std::string BatchProblem(const CommandLine& line) {
  if (line.files.empty() && line.filesFrom.empty())
    return "batch: give files or folders, or --files-from FILE";
  return {};
}

std::string CheckProblem(const CommandLine& line) {
  // Before the command --module is the program's option, which check has
  // no use for; after it, it would be check's, and check has none.
  for (int i = line.commandAt + 1; i < line.argc; ++i) {
    const std::string a = line.argv[i];
    if (a == "--")
      break;
    if (a == "--module" || a.rfind("--module=", 0) == 0)
      return "check: --module is not for check, which reads files itself and never loads the "
             "module";
  }
  return {};
}

int RunInfo(CommandLine& line, const refhost::Module* module) {
  return Info(*module, line.files, line.read, line.json);
}

int RunTrace(CommandLine& line, const refhost::Module* module) {
  return Trace(*module, line.file, line.read);
}

int RunRender(CommandLine& line, const refhost::Module* module) {
  const int status = Render(*module, line.file, line.render, line.read);
  line.outputFailureSaid = line.render.output == "-" && status != kExitOk;
  return status;
}

int RunBatch(CommandLine& line, const refhost::Module* module) {
  BatchOptions b;
  b.read = line.read;
  b.jobs = line.jobs;
  b.progress = !line.noProgress;
  b.json = line.json;
  b.filesFrom = line.filesFrom;
  return RunBatch(*module, line.files, b);
}

int RunCheck(CommandLine& line, const refhost::Module*) {
  return RunCheck(line.check);
}

// A flag that takes no value, as the parser above spells it, for the quick
// reading of plain command lines (ReadPlainLine).
struct PlainFlag {
  const char* shortName;  // may be null
  const char* longName;
  bool* (*field)(CommandLine& line);  // what it sets; false until it is given
};

// The reading options' flags (AddReadOptions).
constexpr PlainFlag kReadFlags[] = {
    {nullptr, "--resume", [](CommandLine& l) { return &l.read.resume; }},
    {nullptr, "--header-only", [](CommandLine& l) { return &l.read.headerOnly; }},
    {nullptr, "--strict", [](CommandLine& l) { return &l.read.strict; }},
};
constexpr PlainFlag kInfoFlags[] = {
    {nullptr, "--json", [](CommandLine& l) { return &l.json; }},
};
constexpr PlainFlag kRenderFlags[] = {
    {nullptr, "--force", [](CommandLine& l) { return &l.render.force; }},
};
constexpr PlainFlag kBatchFlags[] = {
    {nullptr, "--json", [](CommandLine& l) { return &l.json; }},
    {nullptr, "--no-progress", [](CommandLine& l) { return &l.noProgress; }},
};
// AddCheck's.
constexpr PlainFlag kCheckFlags[] = {
    {nullptr, "--json", [](CommandLine& l) { return &l.check.json; }},
    {"-q", "--quiet", [](CommandLine& l) { return &l.check.quiet; }},
    {"-v", "--verbose", [](CommandLine& l) { return &l.check.verbose; }},
    {nullptr, "--strict", [](CommandLine& l) { return &l.check.strict; }},
    {nullptr, "--each-chunk", [](CommandLine& l) { return &l.check.eachChunk; }},
};

void SetFiles(CommandLine& line, std::vector<std::string>& files) {
  line.files = std::move(files);
}
void SetFile(CommandLine& line, std::vector<std::string>& files) {
  line.file = std::move(files[0]);
}
void SetCheckFiles(CommandLine& line, std::vector<std::string>& files) {
  line.check.files = std::move(files);
}

// The program's commands, in the order the help lists them.
struct Command {
  const char* name;
  CLI::App* (*add)(CLI::App& app, CommandLine& line);  // the command and its options
  // Loads the module (the others read files themselves), and takes --module
  // after the command's name as well as before it.
  bool usesModule;
  std::string (*problem)(const CommandLine& line);  // may be null
  // Runs it; the module is null for a command that does not use it.
  int (*run)(CommandLine& line, const refhost::Module* module);
  // For ReadPlainLine: the command's own flags without a value, whether the
  // reading options' flags and -j/--jobs are its too, whether it takes one
  // file (else one or more), and where the files go.
  std::span<const PlainFlag> flags;
  bool readFlags;
  bool jobs;
  bool oneFile;
  void (*setFiles)(CommandLine& line, std::vector<std::string>& files);
};

constexpr Command kCommands[] = {
    {"info", AddInfo, true, nullptr, RunInfo, kInfoFlags, true, false, false, SetFiles},
    {"trace", AddTrace, true, nullptr, RunTrace, {}, true, false, true, SetFile},
    {"render", AddRender, true, nullptr, RunRender, kRenderFlags, true, false, true, SetFile},
    {"batch", AddBatch, true, BatchProblem, RunBatch, kBatchFlags, true, true, false, SetFiles},
    {"check", AddCheck, false, CheckProblem, RunCheck, kCheckFlags, false, false, false,
     SetCheckFiles},
};

const Command* CommandNamed(std::string_view name) {
  for (const Command& c : kCommands)
    if (name == c.name)
      return &c;
  return nullptr;
}

// "info, trace, render, batch, check"
std::string CommandNames() {
  std::string names;
  for (const Command& c : kCommands)
    names += (names.empty() ? "" : ", ") + std::string(c.name);
  return names;
}

// The program with its own options and help.
void DescribeProgram(CLI::App& app, CommandLine& line) {
  app.set_version_flag("--version", VersionText());
  app.require_subcommand(1);
  app.footer(
      "The module is taken from --module, else the environment variable PNGFILTER_MODULE, else "
      "the libpngfilter.so beside the program, else the installed module.\nExit status: 0 success, "
      "1 a file failed (missing, unreadable, not a PNG file, not delivered whole, with a warning "
      "under --strict, or the output could not be written), 2 bad arguments or no usable "
      "module; 128 + N when signal N ended it.");
  app.add_option("--module", line.modulePath, "path of libpngfilter.so")->type_name("PATH");
}

// The command named on the command line (its first word that is not an
// option or --module's value), null when none is named; false when the word
// names no command.
bool FindCommand(CommandLine& line, const Command** command) {
  *command = nullptr;
  for (int i = 1; i < line.argc; ++i) {
    std::string a = line.argv[i];
    if (a == "--module") {
      ++i;
      continue;
    }
    if (a.empty() || a[0] == '-')
      continue;
    *command = CommandNamed(a);
    if (*command == nullptr) {
      Error("unknown command '" + a + "' (commands: " + CommandNames() + "; see --help)");
      return false;
    }
    line.commandAt = i;
    return true;
  }
  line.commandAt = line.argc;
  return true;
}

// A word the parser can only take as a file or a value: not empty, not an
// option, not "--".
bool IsPlainWord(std::string_view a) {
  return !a.empty() && a[0] != '-';
}

const PlainFlag* FindPlainFlag(std::span<const PlainFlag> flags, std::string_view a) {
  for (const PlainFlag& f : flags)
    if (a == f.longName || (f.shortName != nullptr && a == f.shortName))
      return &f;
  return nullptr;
}

// The command lines a script or a benchmark types, read without the parser,
// whose set-up costs more than checking a small file: "[--module PATH]
// COMMAND", then the command's flags without a value (each once), batch's
// "-j N" or "--jobs N", and its files (a file may be "-"). It reads them as
// the parser does. Anything else (help, an option with a value, "--", a
// flag given twice or two flags in one word, a file that is also a
// command's name, a missing or extra file) returns null and leaves line as
// it was, for the parser.
const Command* ReadPlainLine(CommandLine& line) {
  CommandLine q = line;
  int i = 1;
  if (i < q.argc && std::string_view(q.argv[i]) == "--module") {
    if (i + 1 >= q.argc || !IsPlainWord(q.argv[i + 1]) || CommandNamed(q.argv[i + 1]))
      return nullptr;
    q.modulePath = q.argv[i + 1];
    i += 2;
  }
  if (i >= q.argc)
    return nullptr;
  const Command* command = CommandNamed(q.argv[i]);
  if (command == nullptr)
    return nullptr;
  q.commandAt = i;
  std::vector<std::string> files;
  bool jobsGiven = false;
  for (++i; i < q.argc; ++i) {
    const std::string_view a = q.argv[i];
    if (a == "-" || IsPlainWord(a)) {
      if (CommandNamed(a) != nullptr)
        return nullptr;
      files.emplace_back(a);
      continue;
    }
    if (command->jobs && (a == "-j" || a == "--jobs")) {
      // 1 to 4096 written plainly, as --jobs takes it.
      const std::string_view n = i + 1 < q.argc ? q.argv[i + 1] : "";
      unsigned jobs = 0;
      auto [at, error] = std::from_chars(n.data(), n.data() + n.size(), jobs);
      if (jobsGiven || n.empty() || n.size() > 4 || n[0] == '0' || error != std::errc() ||
          at != n.data() + n.size() || jobs > 4096)
        return nullptr;
      q.jobs = jobs;
      jobsGiven = true;
      ++i;
      continue;
    }
    const PlainFlag* flag = FindPlainFlag(command->flags, a);
    if (flag == nullptr && command->readFlags)
      flag = FindPlainFlag(kReadFlags, a);
    if (flag == nullptr)
      return nullptr;
    bool* field = flag->field(q);
    if (*field)
      return nullptr;
    *field = true;
  }
  if (files.empty() || (command->oneFile && files.size() != 1))
    return nullptr;
  command->setFiles(q, files);
  line = std::move(q);
  return command;
}

// Adds the commands to the program, each parser beside its command: only
// the one named (the options of all of them take about 0.1 ms to build, a
// good part of a run on a small file), unless help or the version is asked
// for or no command is named, so that the help lists every command.
void AddCommands(CLI::App& app,
                 CommandLine& line,
                 const Command* named,
                 CLI::App* (&parsers)[std::size(kCommands)]) {
  bool everyCommand = named == nullptr;
  for (int i = 1; i < line.argc; ++i) {
    std::string a = line.argv[i];
    if (a == "-h" || a == "--help" || a == "--version")
      everyCommand = true;
  }
  for (size_t i = 0; i < std::size(kCommands); ++i) {
    const Command& c = kCommands[i];
    parsers[i] = nullptr;
    if (!everyCommand && &c != named)
      continue;
    CLI::App* cmd = c.add(app, line);
    parsers[i] = cmd;
    // The commands that load the module take --module after the command
    // too; check reads files itself and rejects it.
    if (c.usesModule) {
      cmd->fallthrough();
      cmd->add_option("--module", line.modulePath,
                      "path of libpngfilter.so (also before the command; default: "
                      "PNGFILTER_MODULE, else the one beside the program, else the installed "
                      "one)")
          ->type_name("PATH");
    }
  }
}

// Runs the command parsed with the module it needs.
int RunCommand(const Command& command, CommandLine& line) {
  if (!command.usesModule) {
    const int status = command.run(line, nullptr);
    return CloseStandardOutput() || status != kExitOk ? status : kExitFailed;
  }
  if (line.modulePath.empty()) {
    const char* env = std::getenv("PNGFILTER_MODULE");
    line.modulePath = env != nullptr && env[0] != 0 ? env : DefaultModulePath();
  }
  refhost::Module module = refhost::LoadModule(line.modulePath);
  if (!module.ok()) {
    Error("cannot use the module " + line.modulePath + ": " + module.error);
    return kExitUsage;
  }
  const int status = command.run(line, &module);
  refhost::UnloadModule(module);
  if (line.outputFailureSaid) {
    std::fclose(stdout);
    return status;
  }
  return CloseStandardOutput() || status != kExitOk ? status : kExitFailed;
}

// Runs the command read from the command line.
int RunParsed(const Command& command, CommandLine& line) {
  if (command.problem != nullptr) {
    const std::string problem = command.problem(line);
    if (!problem.empty()) {
      Error(problem);
      return kExitUsage;
    }
  }
  line.read.xmp = ParseXmp(line.xmp);
  return RunCommand(command, line);
}

}  // namespace

int Main(int argc, char** argv);

}  // namespace pngtool

int main(int argc, char** argv) {
  // Documents come one after another on each thread: freed blocks stay with
  // the process for the next document instead of the heap being trimmed and
  // grown again for each (a block of a few MiB, such as an inflate stream's
  // buffers, comes from the heap, not a fresh mapping).
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Running out of memory anywhere is a message and status 1, never an abort.
  try {
    return pngtool::Main(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("pngfilter: out of memory\n", stderr);
    return pngtool::kExitFailed;
  }
}

namespace pngtool {

int Main(int argc, char** argv) {
  // The version alone is answered before the command line is built: the
  // answer is the same, without setting up every command's options.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    const std::string text = VersionText() + '\n';
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                   std::fflush(stdout) == 0
               ? kExitOk
               : kExitFailed;
  }
  CommandLine line;
  line.argc = argc;
  line.argv = argv;
  if (const Command* command = ReadPlainLine(line))
    return RunParsed(*command, line);
  CLI::App app{
      "pngfilter: run PNG files through the pngfilter module as a host does, and show what the "
      "host receives.",
      "pngfilter"};
  DescribeProgram(app, line);
  // A mistyped command would otherwise only be told as "a subcommand is
  // required"; name it.
  const Command* named = nullptr;
  if (!FindCommand(line, &named))
    return kExitUsage;
  CLI::App* parsers[std::size(kCommands)];
  AddCommands(app, line, named, parsers);

  try {
    app.parse(argc, argv);
  } catch (const RangeError& e) {
    Error(e.what());
    return kExitUsage;
  } catch (const CLI::ParseError& e) {
    UseStandardStreams();
    int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  // The parser requires one command.
  const Command* command = nullptr;
  for (size_t i = 0; i < std::size(kCommands) && command == nullptr; ++i)
    if (parsers[i] != nullptr && parsers[i]->parsed())
      command = &kCommands[i];
  if (command == nullptr)
    return kExitUsage;
  return RunParsed(*command, line);
}

}  // namespace pngtool
