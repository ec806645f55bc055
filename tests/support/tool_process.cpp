/*
 * Runs programs and callbacks in forked children and reports how they ended. For a program, the
 * input is first written to a numbered file in a scratch folder; the child then redirects its
 * three standard descriptors, applies the memory limit and the environment, and executes the
 * program. The parent empties the pipe if output is only counted, reaps the child together with
 * its resource usage, and reads the output files before deleting them.
 */
#include "support/tool_process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testproc {

namespace fs = std::filesystem;

namespace {

// The process id in the name keeps test processes that run side by side apart.
struct Scratch {
  fs::path path =
      fs::temp_directory_path() / ("pngfilter-test-" + std::to_string(static_cast<long>(getpid())));
  Scratch() { fs::create_directories(path); }
  ~Scratch() {
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

const fs::path& ScratchDir() {
  static Scratch dir;
  return dir.path;
}

bool InChild(const std::function<bool()>& work) {
  pid_t pid = fork();
  // _exit skips static destructors, so the child does not delete the scratch folder its parent
  // still uses.
  if (pid == 0)
    _exit(work() ? 0 : 1);
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid)
    return false;
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

fs::path WriteScratch(const std::string& name, const std::vector<uint8_t>& bytes) {
  fs::path p = ScratchDir() / name;
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return p;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ProcessRun RunProgram(const std::string& program,
                      const std::vector<std::string>& args,
                      const RunOptions& options) {
  static int counter = 0;
  const std::string n = std::to_string(counter++);
  const fs::path inPath = ScratchDir() / ("in" + n);
  const fs::path outPath = ScratchDir() / ("out" + n);
  const fs::path errPath = ScratchDir() / ("err" + n);
  // The temporary stream closes at the end of this statement, so the input is complete on disk
  // before the fork.
  std::ofstream(inPath, std::ios::binary) << options.input;
  int pipeFds[2] = {-1, -1};
  if (options.countOutputOnly && pipe(pipeFds) != 0)
    return {};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(inPath.c_str(), O_RDONLY);
    int out = options.countOutputOnly ? pipeFds[1]
                                      : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (options.countOutputOnly) {
      close(pipeFds[0]);
      close(pipeFds[1]);
    }
    if (options.addressSpace != 0) {
      rlimit limit{options.addressSpace, options.addressSpace};
      setrlimit(RLIMIT_AS, &limit);
    }
    unsetenv("PNGFILTER_MODULE");
    for (const std::string& e : options.env) {
      // Only the first '=' splits, so "A=b=c" sets A to "b=c".
      size_t eq = e.find('=');
      std::string name = e.substr(0, eq), value = e.substr(eq + 1);
      if (value.empty())
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
    std::string name = program;
    // argv needs writable strings; these copies own them and stay unchanged until execv.
    std::vector<std::string> copy = args;
    std::vector<char*> argv{name.data()};
    for (std::string& a : copy)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  ProcessRun r;
  if (options.countOutputOnly) {
    // The parent's write end has to be closed or the loop would never see end of file. Reading
    // comes before the wait because a child blocked on a full pipe would not exit.
    close(pipeFds[1]);
    std::vector<char> buffer(1 << 16);
    for (ssize_t got; (got = read(pipeFds[0], buffer.data(), buffer.size())) > 0;)
      r.outBytes += static_cast<uint64_t>(got);
    close(pipeFds[0]);
  }
  int wstatus = 0;
  rusage usage{};
  wait4(pid, &wstatus, 0, &usage);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A child ended by signal 9 gives 137; a failed execv gives 127.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.maxRssKiB = usage.ru_maxrss;
  r.cpuSeconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  if (!options.countOutputOnly) {
    r.out = Slurp(outPath);
    r.outBytes = r.out.size();
  }
  r.err = Slurp(errPath);
  std::error_code ec;
  fs::remove(inPath, ec);
  fs::remove(outPath, ec);
  fs::remove(errPath, ec);
  return r;
}

}  // namespace testproc
