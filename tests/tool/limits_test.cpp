// The pngfilter tool's host policies, run as a process: --inflater gives the
// same verdict and rows with either inflater for damaged image data, and
// --max-memory bounds what a hostile file can make the module hold, with a
// message that says how much it asked for. Hostile files (built here, cheaply)
// end quickly and within a bounded peak memory for the whole process.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/png_builder.h"
#include "support/tool_process.h"

namespace {

namespace fs = std::filesystem;
using testpng::Bytes;
using testpng::Ihdr;
using testpng::PngBuilder;

using ToolRun = testproc::ProcessRun;
using testproc::ScratchDir;
using testproc::Slurp;
using testproc::WriteScratch;

ToolRun RunTool(const std::vector<std::string>& args) {
  return testproc::RunProgram(PNGFILTER_TOOL, args);
}

// A zlib stream of about compressedBytes that inflates to zeros at deflate's
// best ratio (about 1000:1), made without compressing gigabytes: a flushed
// segment of zeros is position independent once the window holds zeros, so
// one segment is repeated; the stream then ends with an empty final block and
// the checksum of that many zeros.
Bytes ZerosStream(size_t compressedBytes, uint64_t* inflatedBytes) {
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, 9), Z_OK);
  const Bytes zeros(16u << 20, 0);
  auto flushed = [&]() {
    Bytes out(deflateBound(&zs, zeros.size()) + 64);
    zs.next_in = const_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(zeros.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FULL_FLUSH), Z_OK);
    out.resize(out.size() - zs.avail_out);
    return out;
  };
  Bytes stream = flushed();
  const Bytes segment = flushed();
  deflateEnd(&zs);
  uint64_t total = 2 * zeros.size();
  while (stream.size() + segment.size() <= compressedBytes) {
    stream.insert(stream.end(), segment.begin(), segment.end());
    total += zeros.size();
  }
  stream.insert(stream.end(), {0x03, 0x00});  // an empty final block
  // Adler-32 of n zeros: a stays 1, b is n times 1.
  uint32_t adler = static_cast<uint32_t>(((total % 65521) << 16) | 1);
  for (int i = 3; i >= 0; i--)
    stream.push_back(static_cast<uint8_t>(adler >> (8 * i)));
  *inflatedBytes = total;
  return stream;
}

bool Optimised() {
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

// ---------------------------------------------------------------------------
// --max-memory

TEST(ToolMemoryLimit, ARefusedBlockIsReportedWithItsSize) {
  Ihdr h;
  h.width = 4000;
  h.height = 4;
  h.colorType = 2;
  const Bytes png = PngBuilder().IHDR(h).IDAT(Bytes(4 * (1 + 12000), 0)).IEND().bytes();
  const std::string path = WriteScratch("small.png", png).string();
  struct Case {
    const char* limit;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"1K", 1, "the image needs more memory than the limit allows: the module asked for "},
      {"20k", 1, "and the limit is 20.0 KiB (20480 bytes) (--max-memory)"},
      {"1M", 0, "result:         ok"},
      {"1MiB", 0, "result:         ok"},
      {"0", 0, "result:         ok"},
      {"2g", 0, "result:         ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    ToolRun r = RunTool({"info", "--max-memory", c.limit, path});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  for (const char* bad : {"", "K", "12X", "1.5G", "-3", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    ToolRun r = RunTool({"info", "--max-memory", bad, path});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--max-memory"), std::string::npos) << r.err;
  }
}

// The files of a hostile-input report, each small on disk and large in its
// claims. Under the default limit each ends with a message that says why, in
// bounded time and memory.
// Writes the file that build makes, in a child process: a child's peak memory
// starts from what its parent held when it forked, so this process never
// holds a large file.
fs::path BuildInChild(const std::string& name, const std::function<Bytes()>& build) {
  fs::path p = ScratchDir() / (name + ".png");
  EXPECT_TRUE(testproc::InChild([&] {
    WriteScratch(name + ".png", build());
    return true;
  })) << "building "
      << p;
  return p;
}

TEST(ToolMemoryLimit, HostileFilesEndWithAClearMessage) {
  auto image = [](uint32_t width, uint32_t height, uint8_t depth, uint8_t colorType,
                  uint8_t interlace, size_t compressed) {
    return [=] {
      uint64_t inflated = 0;
      const Bytes z = ZerosStream(compressed, &inflated);
      Ihdr h;
      h.width = width;
      h.height = height;
      h.bitDepth = depth;
      h.colorType = colorType;
      h.interlace = interlace;
      return PngBuilder().IHDR(h).IDATCompressed(z, 1u << 20).IEND().bytes();
    };
  };
  // One ancillary chunk of 100 MB before a 1 x 1 image: the keyword, then
  // fill (the rest of the chunk's header fields are zero bytes).
  auto huge = [](const char* type, const std::string& keyword, uint8_t fill, size_t zeros) {
    return [=] {
      Bytes data(keyword.size() + zeros + 100'000'000, fill);
      std::copy(keyword.begin(), keyword.end(), data.begin());
      std::fill(data.begin() + static_cast<ptrdiff_t>(keyword.size()),
                data.begin() + static_cast<ptrdiff_t>(keyword.size() + zeros), 0);
      Ihdr one;
      return PngBuilder().IHDR(one).Chunk(type, data).IDAT(Bytes(2, 0)).IEND().bytes();
    };
  };
  const size_t big = 3'900'000, small = 130'000;

  struct Case {
    const char* name;
    std::function<Bytes()> build;
    int status;
    const char* says;
    bool timed;  // the time bound applies (a few gigabytes inflated take longer)
    long maxRssMiB = 1200;
  };
  const Case cases[] = {
      // 2^31 - 1 pixels of 1 bit: 256 MiB a row, from 3.9 MB of data that
      // inflates to 3.8 GB. With a height past what the module can address
      // it is refused at once; at the most it can address, the rows the data
      // holds are read and the rest is missing.
      {"Wide1Bit", image(0x7FFFFFFF, 64, 1, 0, 0, big), 1, "passes 4 GiB", true},
      {"Wide1BitAddressable", image(0x7FFFFFFF, 15, 1, 0, 0, big), 1,
       "only 14 of 15 rows were delivered", false},
      // 2^24 pixels of RGBA16: 128 MiB a row, from 131 KB.
      {"WideRgba16", image(1u << 24, 64, 16, 6, 0, small), 1, "passes 4 GiB", true},
      {"WideRgba16Addressable", image(1u << 24, 30, 16, 6, 0, small), 1,
       "the module reported error 9: the file is damaged", true},
      {"WideRgba16Adam7", image(1u << 24, 64, 16, 6, 1, small), 1, "passes 4 GiB", true},
      {"WideRgba16Adam7Addressable", image(1u << 24, 30, 16, 6, 1, small), 1,
       "the image needs more memory than the limit allows: the module asked for ", true},
      // 100 MB of zeros as the XMP packet: the host holds less than the file.
      {"HugeXmp", huge("iTXt", "XML:com.adobe.xmp", 0, 5), 0, "result:         ok", true, 100},
      // 100 MB of text, which info prints: the value, the output and one
      // working copy.
      {"HugeText", huge("tEXt", "Comment", 'a', 1), 0, "result:         ok", false, 450},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = BuildInChild(c.name, c.build).string();
    // The XMP forms differ only for a file with a packet.
    std::vector<const char*> forms = {"object"};
    if (std::string(c.name) == "HugeXmp")
      forms.push_back("properties");
    for (const char* xmpForm : forms) {
      SCOPED_TRACE(xmpForm);
      ToolRun r = RunTool({"info", "--xmp", xmpForm, path});
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out.substr(0, 2000);
      if (Optimised()) {
        EXPECT_LT(r.maxRssKiB, c.maxRssMiB * 1024) << "peak resident memory of the tool";
        if (c.timed) {
          EXPECT_LT(r.cpuSeconds, 2.0) << r.seconds << " s of wall time";
        }
      }
    }
    fs::remove(path);
  }
}

// ---------------------------------------------------------------------------
// Running out of address space

// 100 MB of metadata before a 1 x 1 image, in each form the host keeps: a
// text value, compressed text (inflating to 100 MB, of which the host takes
// its 8 MiB) and an XMP packet (compressed, inflating to 100 MB). Under a
// 192 MiB address space every command ends with its verdict: read whole, or
// failed with a message and status 1; never a signal or an exception that
// escapes ("terminate called").
TEST(ToolAddressSpace, HugeMetadataEndsWithAMessage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer needs more address space than the limit leaves";
#else
  static constexpr size_t n = 100'000'000;
  struct File {
    const char* name;
    std::function<Bytes()> build;
    int status;  // the verdict the 192 MiB leave
  };
  const File files[] = {
      // The value does not fit twice, as the host's copy grows.
      {"HugeTextValue",
       [] {
         return PngBuilder()
             .IHDR(Ihdr{})
             .tEXt("Comment", std::string(n, 'a'))
             .IDAT(Bytes(2, 0))
             .IEND()
             .bytes();
       },
       1},
      {"HugeZtxt",
       [] {
         return PngBuilder()
             .IHDR(Ihdr{})
             .zTXt("Comment", std::string(n, 'z'))
             .IDAT(Bytes(2, 0))
             .IEND()
             .bytes();
       },
       0},
      {"HugeXmpPacket",
       [] {
         std::string packet =
             "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">" + std::string(n, ' ') + "</x:xmpmeta>";
         return PngBuilder()
             .IHDR(Ihdr{})
             .iTXt("XML:com.adobe.xmp", "", "", packet, true)
             .IDAT(Bytes(2, 0))
             .IEND()
             .bytes();
       },
       0},
  };
  const std::vector<std::vector<std::string> > commands = {
      {"info"},
      {"info", "--json"},
      {"trace"},
      {"info", "--xmp", "properties"},
      {"info", "--json", "--xmp", "properties"}};
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = BuildInChild(f.name, f.build).string();
    for (std::vector<std::string> args : commands) {
      const bool trace = args[0] == "trace", json = args.size() > 1 && args[1] == "--json";
      SCOPED_TRACE(args.back());
      args.push_back(path);
      const ToolRun r = testproc::RunProgram(
          PNGFILTER_TOOL, args, {.addressSpace = 192ull << 20, .countOutputOnly = trace});
      EXPECT_EQ(r.status, f.status) << r.err;
      EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
      if (r.status == 0)
        continue;
      if (trace)
        EXPECT_NE(r.err.find("pngfilter: " + path + ": out of memory"), std::string::npos) << r.err;
      else if (json)
        EXPECT_NE(r.out.substr(0, 4096).find("\"ok\":false,\"failure\":\"out of memory"),
                  std::string::npos);
      else
        EXPECT_NE(r.out.rfind("result:         failed: out of memory"), std::string::npos);
    }
    fs::remove(path);
  }
#endif
}

// info --json writes a 100 MB text value as it goes: the tool holds the value
// once (and what its growth leaves spare), not the three or four copies a
// JSON tree and its text need.
TEST(ToolAddressSpace, JsonOfAHugeValueHoldsItOnce) {
  if (!Optimised())
    GTEST_SKIP() << "peak memory is measured in optimised builds";
  const fs::path path = BuildInChild("HugeItxt", [] {
    std::string text;
    for (size_t i = 0; i < 50'000'000; ++i)
      text += "\xC3\xA9";  // U+00E9, two bytes
    return PngBuilder()
        .IHDR(Ihdr{})
        .iTXt("Comment", "en", "Note", text)
        .IDAT(Bytes(2, 0))
        .IEND()
        .bytes();
  });
  const ToolRun r = testproc::RunProgram(PNGFILTER_TOOL, {"info", "--json", path.string()},
                                         {.countOutputOnly = true});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(r.outBytes, 300'000'000u);  // the value, its UTF-8 part and the text field
  EXPECT_LT(r.maxRssKiB, 260 * 1024) << "peak resident memory of the tool";
  fs::remove(path);
}

// ---------------------------------------------------------------------------
// --inflater

struct Span {
  size_t at = 0, size = 0;
};

// Where the image data lies in a PNG file: the data fields of its IDAT chunks.
std::vector<Span> ImageData(const Bytes& file) {
  std::vector<Span> spans;
  size_t at = 8;
  while (at + 8 <= file.size()) {
    uint32_t length = (uint32_t{file[at]} << 24) | (uint32_t{file[at + 1]} << 16) |
                      (uint32_t{file[at + 2]} << 8) | file[at + 3];
    if (length > file.size() - at - 8)
      length = static_cast<uint32_t>(file.size() - at - 8);
    if (std::memcmp(&file[at + 4], "IDAT", 4) == 0 && length > 0)
      spans.push_back({at + 8, length});
    at += size_t{12} + length;
  }
  return spans;
}

Bytes ReadBytes(const fs::path& p) {
  std::string s = Slurp(p);
  return Bytes(s.begin(), s.end());
}

// Every PngSuite and crasher file, damaged in its image data: near the start
// (the zlib header and first block header) and, by turns, in the middle or in
// the checksum, each time with another mask. Both inflaters must give the
// same calls, rows included, the same messages and the same exit status.
TEST(ToolInflater, DamagedImageDataGivesTheSameVerdictWithEitherInflater) {
  std::vector<fs::path> files;
  for (const char* dir : {"/pngsuite", "/crashers"})
    for (const auto& e : fs::directory_iterator(std::string(PNGFILTER_TEST_DATA) + dir))
      if (e.path().extension() == ".png")
        files.push_back(e.path());
  ASSERT_GT(files.size(), 180u);
  const uint8_t masks[] = {0x01, 0x10, 0x80, 0x24, 0xFF, 0x08};
  int damaged = 0, failed = 0;
  size_t n = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const Bytes whole = ReadBytes(file);
    std::vector<Span> data = ImageData(whole);
    size_t length = 0;
    for (const Span& s : data)
      length += s.size;
    // Offsets in the joined image data; a file without any is read as it is.
    std::vector<size_t> flips;
    if (length > 0)
      flips = {2 + n % 3, n % 2 == 0 ? length / 2 + n % 7 : length - 1 - n % 4};
    if (length == 0)
      flips = {SIZE_MAX};
    for (size_t k = 0; k < flips.size(); k++) {
      Bytes bad = whole;
      if (flips[k] != SIZE_MAX) {
        size_t offset = std::min(flips[k], length - 1);
        for (const Span& s : data) {
          if (offset < s.size) {
            bad[s.at + offset] ^= masks[(n + k) % std::size(masks)];
            break;
          }
          offset -= s.size;
        }
      }
      const std::string path = WriteScratch("damaged.png", bad).string();
      ToolRun fast = RunTool({"trace", "--inflater", "isal", path});
      ToolRun plain = RunTool({"trace", "--inflater", "zlib", path});
      SCOPED_TRACE("flip " + std::to_string(k));
      EXPECT_EQ(fast.status, plain.status);
      EXPECT_EQ(fast.err, plain.err);
      EXPECT_TRUE(fast.out == plain.out) << "the calls differ";
      damaged++;
      failed += plain.status != 0 ? 1 : 0;
    }
    n++;
  }
  EXPECT_GT(damaged, 350);
  // The damage mostly shows (a flip in the checksum or in data that decodes
  // anyway need not).
  EXPECT_GT(failed, damaged / 3);
}

}  // namespace
