// Running a program (the pngfilter tool, the example host) as a child
// process, the way a user runs it: its arguments, environment and standard
// input, what it wrote, its exit status and what it cost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testproc {

struct RunOptions {
  // "NAME=value" entries set in the child only; an empty value unsets NAME.
  // PNGFILTER_MODULE is unset in the child before these apply, so a run
  // never picks up a module from the test's own environment.
  std::vector<std::string> env = {};
  // The child's standard input (empty: an empty file).
  std::string input = {};
  // A limit on the child's address space in bytes (0: none).
  uint64_t addressSpace = 0;
  // Standard output goes to a pipe that is read to the end and only counted
  // (outBytes), for outputs too large to keep.
  bool countOutputOnly = false;
};

struct ProcessRun {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out, err;
  uint64_t outBytes = 0;  // bytes written to standard output
  long maxRssKiB = 0;     // the child's peak resident memory
  double seconds = 0;     // wall time from fork to reaping
  double cpuSeconds = 0;  // the child's user and system time
};

// Runs program with args (argv[0] is program itself).
ProcessRun RunProgram(const std::string& program,
                      const std::vector<std::string>& args,
                      const RunOptions& options = {});

// Runs work in a forked child that exits at once with its answer; true if
// the child ended normally and work returned true. A child's peak memory
// starts from what its parent held when it forked, so work that builds a
// large file there leaves this process's memory, and later children's, alone.
bool InChild(const std::function<bool()>& work);

// A folder for this test process's fixtures and outputs, made on first use
// and removed at exit.
const std::filesystem::path& ScratchDir();

// Writes bytes to a file of this name in the scratch folder; returns its
// path.
std::filesystem::path WriteScratch(const std::string& name, const std::vector<uint8_t>& bytes);

// The whole content of a file (empty if it cannot be read).
std::string Slurp(const std::filesystem::path& p);

}  // namespace testproc
