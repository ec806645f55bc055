// Where the tool meets the file system: documents from files, pipes and
// standard input, render's output file, and standard output's last check.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "refhost/refhost.h"

namespace pngtool {

// A document's bytes as a stream for the module. A regular file is read
// through the reference host's file stream; "-" (standard input), a FIFO, a
// character device or a process substitution is read once from its start
// into memory, at most maxBytes (0: no cap), since the module seeks. Null
// with *why set when it cannot be read; *bytes is the document's size.
HostStream* OpenDocumentStream(const std::string& path,
                               uint64_t maxBytes,
                               uint64_t* bytes,
                               std::string* why);

// A file read straight through from its start: "-" is standard input, which
// is left open by CloseSequential. Null with *why set when it cannot be read.
FILE* OpenSequential(const std::string& path, std::string* why);
void CloseSequential(FILE* file);

// Write to standard output and flush it; the first failure's reason is kept
// for CloseStandardOutput. False when the bytes could not be written.
bool WriteStandardOutput(const char* data, size_t size);
bool FlushStandardOutput();

// Flushes and closes standard output, as the last thing the program does
// with it: a write error that was not reported yet is said on standard
// error ("pngfilter: write error: no space left on device"). False when
// anything written to it was lost.
bool CloseStandardOutput();

// render's output. A missing file is made and a regular file (with force)
// replaced, both through a partial file that gets its name only when whole:
// an unnamed O_TMPFILE where the file system has it, else a hidden named one
// beside the target that a signal handler removes. A replaced file keeps its
// mode and, where the user may, its owner. A symbolic link is written
// through to the file it names; a FIFO or a character device (/dev/null) is
// written in place, as cp does; a folder, a socket, a block device, a
// terminal and a dangling link are refused.
struct OutputFile {
  std::string path;             // the file written: the target with links resolved
  bool inPlace = false;         // a FIFO or character device, written as it is
  bool standardOutput = false;  // where standard output goes as well
  bool replace = false;         // an existing regular file is replaced
  bool anonymous = false;       // the partial file has no name (O_TMPFILE)
  std::string partial;          // the named partial file, when not anonymous
  FILE* file = nullptr;
};

// Opens the output for a render of input ("-": standard input). Returns 0,
// else the exit status with the reason in *why.
int OpenOutputFile(const std::string& target,
                   const std::string& input,
                   bool force,
                   OutputFile* out,
                   std::string* why);
// Flushes the picture and gives it the target's name (closing the file);
// false with *why when that fails, and nothing is left behind.
bool CommitOutputFile(OutputFile* out, std::string* why);
// Closes the file and removes the partial file.
void AbandonOutputFile(OutputFile* out);

// While a partial file has a name, SIGINT, SIGTERM, SIGHUP and SIGPIPE
// remove it and then end the program by the same signal (a signal the
// program was started with ignored stays ignored).
void InstallCleanupHandlers();

}  // namespace pngtool
