// The tool as a streaming host: each command, run as a process on a large
// RGB image built here, keeps its peak resident memory small, and the figure
// does not grow with the image's height.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/png_builder.h"
#include "support/tool_process.h"

namespace {

namespace fs = std::filesystem;
using testpng::Bytes;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr uint32_t kWidth = 8192;
constexpr long kLimitKiB = 64 * 1024;

using testproc::ScratchDir;

// Writes an 8192-pixel-wide RGB image of `height` rows to path, compressed
// row by row at zlib's fastest level so that neither building it nor the file
// is costly. Rows differ from each other, so nothing can stand in for reading
// them.
bool WriteBigRgb(const fs::path& path, uint32_t height) {
  z_stream z{};
  if (deflateInit(&z, 1) != Z_OK)
    return false;
  Bytes row(1 + kWidth * 3), compressed, chunk(1 << 16);
  for (uint32_t y = 0; y < height; ++y) {
    row[0] = 0;
    for (uint32_t i = 0; i < kWidth * 3; ++i)
      row[1 + i] = static_cast<uint8_t>(i / 3 + y * (i % 3 + 1));
    z.next_in = row.data();
    z.avail_in = static_cast<uInt>(row.size());
    int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      deflate(&z, flush);
      compressed.insert(compressed.end(), chunk.data(), chunk.data() + chunk.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  Bytes png = testpng::PngBuilder()
                  .IHDR({kWidth, height, 8, 2})
                  .IDATCompressed(compressed, 1 << 20)
                  .IEND()
                  .bytes();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  bool ok = fd >= 0 && write(fd, png.data(), png.size()) == static_cast<ssize_t>(png.size());
  if (fd >= 0)
    close(fd);
  return ok;
}

// The image, built once per height by a child process: a child's peak
// memory starts from what its parent held when it forked, so this process
// never holds the image.
fs::path BigRgb(uint32_t height) {
  fs::path p = ScratchDir() / ("rgb-" + std::to_string(height) + ".png");
  if (fs::exists(p))
    return p;
  EXPECT_TRUE(testproc::InChild([&] { return WriteBigRgb(p, height); })) << "building " << p;
  return p;
}

struct Peak {
  int status = -1;
  long maxRssKiB = 0;
  uint64_t outputBytes = 0;  // what the test read from the tool's standard output
};

// Runs the tool with its standard output on a pipe that is read to the end
// (and counted); the peak resident memory is the child's, from wait4.
Peak RunMeasured(const std::vector<std::string>& args) {
  testproc::ProcessRun r = testproc::RunProgram(PNGFILTER_TOOL, args, {.countOutputOnly = true});
  return {r.status, r.maxRssKiB, r.outBytes};
}

struct Command {
  const char* name;
  std::vector<std::string> args;  // the file's path is appended
};

const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {"info", {"info"}},
      {"batch", {"batch", "-j", "1", "--no-progress"}},
      {"trace", {"trace"}},
      {"render", {"render", "-o", "-"}},
  };
  return kCommands;
}

// Shown by name in failure messages instead of as bytes.
void PrintTo(const Command& c, std::ostream* os) {
  *os << c.name;
}

class ToolMemory : public ::testing::TestWithParam<Command> {};

TEST_P(ToolMemory, PeakStaysSmallAndDoesNotGrowWithHeight) {
  if (kSanitized)
    GTEST_SKIP() << "the sanitizers' own memory hides the tool's";
  const Command& c = GetParam();
  std::map<uint32_t, Peak> peaks;
  for (uint32_t height : {8192u, 16384u}) {
    std::vector<std::string> args = c.args;
    args.push_back(BigRgb(height).string());
    Peak p = RunMeasured(args);
    ASSERT_EQ(p.status, 0) << c.name << " on " << height << " rows";
    EXPECT_GT(p.outputBytes, 0u);
    EXPECT_LT(p.maxRssKiB, kLimitKiB) << c.name << " on " << height << " rows";
    peaks[height] = p;
  }
  // Twice the rows, and the file too, cost no more than noise: a few MiB of
  // mapped file pages and thread arenas, where keeping the rows would add
  // hundreds.
  EXPECT_LT(peaks[16384].maxRssKiB - peaks[8192].maxRssKiB, 4096)
      << c.name << ": " << peaks[8192].maxRssKiB << " KiB for 8192 rows, " << peaks[16384].maxRssKiB
      << " KiB for 16384";
  if (c.name == std::string("trace")) {
    EXPECT_GT(peaks[16384].outputBytes, uint64_t{8192} * kWidth * 6) << "every row's hex came";
  }
}

INSTANTIATE_TEST_SUITE_P(Commands,
                         ToolMemory,
                         ::testing::ValuesIn(Commands()),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
