// The two inflaters of the decompressing stream. zlib is always there; ISA-L
// is compiled in when the build found it (PNGFILTER_HAVE_ISAL) and loaded when
// a stream first asks for it, so that a program that never inflates with it
// does not pay for loading it at every start; where it cannot be loaded, the
// streams inflate with zlib, as in a build without it. Both check the zlib
// header and the Adler-32 trailer.
#include <dlfcn.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "refhost/adler32.h"
#include "refhost/inflate_engine.h"

#ifdef REFHOST_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#ifdef PNGFILTER_HAVE_ISAL
#include <immintrin.h>
#include <isa-l/igzip_lib.h>
// The GNU C library describes the processor and what the system enables of
// it from its start-up on; reading that description costs no cpuid.
#if defined(__GLIBC__) && __has_include(<sys/platform/x86.h>)
// The header is C; its inline tests return _Bool, which C++ does not know.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#define REFHOST_LIBC_CPU_FEATURES 1
#endif
#endif

namespace refhost::internal {
namespace {

// zlib's message for data whose Adler-32 trailer does not match it.
constexpr char kBadCheck[] = "incorrect data check";

class ZlibEngine final : public InflateEngine {
 public:
  ~ZlibEngine() override { End(); }

  // A live state is reset in place, keeping its window's memory, with the
  // check turned on again (SkipCheck may have turned it off).
  bool Reset() override {
    if (live_) {
      live_ = inflateReset(&zs_) == Z_OK && inflateValidate(&zs_, 1) == Z_OK;
      if (live_)
        return true;
      inflateEnd(&zs_);
    }
    zs_ = z_stream{};
    live_ = inflateInit(&zs_) == Z_OK;
    return live_;
  }

  InflateStep Run(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen) override {
    InflateStep step;
    if (!live_) {
      step.state = InflateStep::kError;
      return step;
    }
    // zlib counts in uInt; the stream never hands over more than a few MiB.
    zs_.next_in = const_cast<Bytef*>(in);
    zs_.avail_in = static_cast<uInt>(inLen);
    zs_.next_out = out;
    zs_.avail_out = static_cast<uInt>(outLen);
    int rc = inflate(&zs_, Z_NO_FLUSH);
    step.consumed = static_cast<int64_t>(inLen - zs_.avail_in);
    step.produced = outLen - zs_.avail_out;
    zs_.next_in = nullptr;
    zs_.next_out = nullptr;
    if (rc == Z_STREAM_END) {
      step.state = InflateStep::kEnd;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      step.state = InflateStep::kError;  // bad header, data or check; a preset dictionary
      // zlib tells the failed check only by its message.
      step.checksumMismatch =
          rc == Z_DATA_ERROR && zs_.msg != nullptr && std::strcmp(zs_.msg, kBadCheck) == 0;
    }
    return step;
  }

  void SkipCheck() override {
    if (live_)
      inflateValidate(&zs_, 0);
  }

  std::unique_ptr<InflateEngine> Snapshot() const override {
    auto copy = std::make_unique<ZlibEngine>();
    if (!copy->CopyFrom(*this))
      return nullptr;
    return copy;
  }

  bool CopyFrom(const InflateEngine& other) override {
    auto& src = static_cast<const ZlibEngine&>(other);
    End();
    if (!src.live_)
      return false;
    live_ = inflateCopy(&zs_, const_cast<z_stream*>(&src.zs_)) == Z_OK;
    return live_;
  }

 private:
  void End() {
    if (live_)
      inflateEnd(&zs_);
    live_ = false;
  }

  z_stream zs_{};
  bool live_ = false;
};

#ifdef PNGFILTER_HAVE_ISAL
#ifndef PNGFILTER_ISAL_SONAME
#define PNGFILTER_ISAL_SONAME "libisal.so.2"
#endif

// The four ISA-L functions the engine calls, from the library loaded once per
// process (and never unloaded: engines may live until the process ends).
struct IsalApi {
  void (*init)(inflate_state*);
  void (*reset)(inflate_state*);
  int (*setDict)(inflate_state*, uint8_t*, uint32_t);
  int (*inflate)(inflate_state*);
};

IsalApi LoadIsal() {
  IsalApi api{};
  void* lib = dlopen(PNGFILTER_ISAL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr)
    return api;
  auto find = [lib](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    return fn != nullptr;
  };
  if (!find(api.init, "isal_inflate_init") || !find(api.reset, "isal_inflate_reset") ||
      !find(api.setDict, "isal_inflate_set_dict") || !find(api.inflate, "isal_inflate")) {
    dlclose(lib);
    return IsalApi{};
  }
  return api;
}

// Null when the library or one of its functions is missing.
const IsalApi* Isal() {
  static const IsalApi api = LoadIsal();
  return api.inflate != nullptr ? &api : nullptr;
}

// ISA-L's AVX code can return with the upper halves of the vector registers
// in use; the caller's SSE code would then pay a state transition on every
// instruction. Cleared after each call, where the processor has AVX.
__attribute__((target("avx"))) void ZeroUpper() {
  _mm256_zeroupper();
}

// Whether the processor has AVX and the system enables it.
// __builtin_cpu_supports, where the C library does not say, links in a
// start-up routine that asks every cpuid leaf, each a trap under a
// hypervisor: about 50 us at every start of a process.
bool CpuHasAvx() {
#ifdef REFHOST_LIBC_CPU_FEATURES
  return CPU_FEATURE_ACTIVE(AVX);
#else
  return __builtin_cpu_supports("avx");
#endif
}

void ClearUpperVectorState() {
  static const bool hasAvx = CpuHasAvx();
  if (hasAvx)
    ZeroUpper();
}
#endif

// Reads a deflate block header, least significant bit first.
struct HeaderBits {
  const uint8_t* next;
  const uint8_t* end;
  uint64_t buffer = 0;
  unsigned count = 0;  // bits in buffer

  // At least n bits (n <= 56) in the buffer, or as many as are left.
  bool Fill(unsigned n) {
    if (count >= n)
      return true;
    if (end - next >= 8) {
      // Whole bytes up to 56 bits or more, eight loaded at once.
      uint64_t word;
      std::memcpy(&word, next, sizeof word);
      buffer |= word << count;
      next += (63 - count) >> 3;
      count |= 56;
      return true;
    }
    while (count < n) {
      if (next == end)
        return false;
      buffer |= static_cast<uint64_t>(*next++) << count;
      count += 8;
    }
    return true;
  }

  bool Get(unsigned n, uint32_t* value) {
    if (!Fill(n))
      return false;
    *value = static_cast<uint32_t>(buffer & ((uint64_t{1} << n) - 1));
    buffer >>= n;
    count -= n;
    return true;
  }
};

// The code-length code: complete, at most 7 bits, decoded by a table on the
// next 7 bits.
struct LengthCode {
  uint8_t symbol[128];
  uint8_t length[128];

  // False unless the lengths make a complete code.
  bool Build(const uint8_t* lengths) {
    uint16_t count[8] = {};
    for (unsigned i = 0; i < 19; i++)
      count[lengths[i]]++;
    if (!Complete(count, 7))
      return false;
    // Canonical codes, first code of each length.
    unsigned next[8] = {};
    unsigned code = 0;
    for (unsigned len = 1; len <= 7; len++) {
      code = (code + (len > 1 ? unsigned{count[len - 1]} : 0u)) << 1;
      next[len] = code;
    }
    for (unsigned i = 0; i < 19; i++) {
      const unsigned len = lengths[i];
      if (len == 0)
        continue;
      unsigned c = next[len]++, reversed = 0;
      for (unsigned b = 0; b < len; b++, c >>= 1)
        reversed = (reversed << 1) | (c & 1);
      for (unsigned e = reversed; e < 128; e += 1u << len) {
        symbol[e] = static_cast<uint8_t>(i);
        length[e] = static_cast<uint8_t>(len);
      }
    }
    return true;
  }

  bool Decode(HeaderBits& bits, uint32_t* sym) const {
    bits.Fill(7);  // fewer where the input ends
    const unsigned e = static_cast<unsigned>(bits.buffer & 127);
    if (length[e] > bits.count)
      return false;
    *sym = symbol[e];
    bits.buffer >>= length[e];
    bits.count -= length[e];
    return true;
  }

  // Whether count[1..maxBits] describes a complete prefix code (neither
  // over-subscribed nor incomplete, at least one code).
  static bool Complete(const uint16_t* count, unsigned maxBits) {
    int32_t left = 1;
    for (unsigned len = 1; len <= maxBits; len++) {
      left = (left << 1) - count[len];
      if (left < 0)
        return false;
    }
    return left == 0;
  }
};

// Whether the block header from bit off of in is a dynamic one that zlib
// accepts for certain: symbol counts in range, every repeat within the
// lengths and after a length, an end-of-block code, and all three codes
// complete. Whatever else it is (another block type, a single or incomplete
// code, a fault, input ending first), zlib is asked.
bool SurelyGoodDynamicHeader(const uint8_t* in, size_t inLen, unsigned off) {
  HeaderBits bits{in, in + inLen};
  uint32_t skipped, head, hlit, hdist, hclen;
  if (!bits.Get(off, &skipped) || !bits.Get(3, &head) || (head >> 1) != 2 || !bits.Get(5, &hlit) ||
      !bits.Get(5, &hdist) || !bits.Get(4, &hclen))
    return false;
  const unsigned nlen = hlit + 257, ndist = hdist + 1;
  if (nlen > 286 || ndist > 30)
    return false;
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
  uint8_t codeLengths[19] = {};
  for (unsigned i = 0; i < hclen + 4; i++) {
    uint32_t len;
    if (!bits.Get(3, &len))
      return false;
    codeLengths[kOrder[i]] = static_cast<uint8_t>(len);
  }
  LengthCode code;
  if (!code.Build(codeLengths))
    return false;
  uint8_t lengths[286 + 30];
  // Each code's share of the code space, 2^(15 - length) a nonzero length,
  // summed as the lengths come, a run at a time: the code is complete when
  // the shares fill the space exactly (more is over-subscribed, less is
  // incomplete). One sum a code, in a register, where counts per length
  // would wait on the same counter through a run of equal lengths.
  uint32_t litSpace = 0, distSpace = 0;
  auto count = [&](uint8_t value, unsigned at, unsigned n) {
    if (value == 0)
      return;
    const unsigned lit = at < nlen ? std::min(n, nlen - at) : 0;
    litSpace += lit << (15 - value);
    distSpace += (n - lit) << (15 - value);
  };
  unsigned have = 0;
  while (have < nlen + ndist) {
    uint32_t sym;
    if (!code.Decode(bits, &sym))
      return false;
    if (sym < 16) {
      count(static_cast<uint8_t>(sym), have, 1);
      lengths[have++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint32_t extra;
    uint8_t value = 0;
    unsigned repeat;
    if (sym == 16) {
      if (have == 0 || !bits.Get(2, &extra))
        return false;
      value = lengths[have - 1];
      repeat = 3 + extra;
    } else if (sym == 17) {
      if (!bits.Get(3, &extra))
        return false;
      repeat = 3 + extra;
    } else {
      if (!bits.Get(7, &extra))
        return false;
      repeat = 11 + extra;
    }
    if (have + repeat > nlen + ndist)
      return false;
    std::memset(lengths + have, value, repeat);
    count(value, have, repeat);
    have += repeat;
  }
  if (lengths[256] == 0)
    return false;
  return litSpace == (1u << 15) && distSpace == (1u << 15);
}

#ifdef PNGFILTER_HAVE_ISAL
// ISA-L decodes the blocks; zlib judges them. ISA-L accepts some streams
// that zlib rejects (over-subscribed and incomplete code sets) and, on the
// errors both see, writes bytes past the bad symbol before it says so. So
// the engine takes the stream one deflate block at a time:
// - at each block start zlib reads the block header (a raw inflater stopped
//   at the header's end); where zlib rejects it, decoding fails there, with
//   every byte before it delivered, as zlib would;
// - ISA-L then decodes that block alone: it starts afresh with the last
//   32 KiB of output as its dictionary and the header's final-block bit set,
//   so it stops at the block's end, and its bit position there is the next
//   block's start;
// - when ISA-L reports an error inside a block, what it wrote in that step
//   is dropped and zlib decodes from the block's start (same dictionary), so
//   the bytes and the failure point are zlib's; zlib goes on to the end.
// The zlib header and the Adler-32 trailer are checked here, as zlib does.
class IsalEngine final : public InflateEngine {
 public:
  IsalEngine() = default;
  IsalEngine(const IsalEngine&) = delete;
  IsalEngine& operator=(const IsalEngine&) = delete;
  ~IsalEngine() override {
    if (judgeLive_)
      inflateEnd(&judge_);
    if (fallbackLive_)
      inflateEnd(&fallback_);
  }

  bool Reset() override {
    EndFallback();
    phase_ = kHeader;
    inAbs_ = 0;
    blockBit_ = 0;
    blockFinal_ = false;
    outTotal_ = 0;
    blockOut_ = 0;
    adler_ = 1;
    checkAdler_ = true;
    recentLen_ = 0;
    recentInStart_ = false;
    startLen_ = 0;
    skip_ = 0;
    return true;
  }

  void SkipCheck() override { checkAdler_ = false; }

  size_t MinInput() const override {
    switch (phase_) {
      case kHeader:
        return 2;
      case kBlockStart:
      case kFallbackStart:
        return kHeaderBytes;
      case kTrailer:
        return 4;
      default:
        return 0;
    }
  }

  InflateStep Run(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen) override {
    InflateStep step;
    switch (phase_) {
      case kHeader:
        step = RunHeader(in, inLen);
        break;
      case kBlockStart:
        step = StartBlock(in, inLen, out, outLen);
        break;
      case kIsalBlock:
        step = RunIsal(in, inLen, 0, out, outLen);
        break;
      case kFallbackStart:
      case kFallback:
        step = RunFallback(in, inLen, out, outLen);
        break;
      case kTrailer:
        step = RunTrailer(in, inLen);
        break;
      case kEnded:
        step.state = InflateStep::kEnd;
        break;
      case kFailed:
        step.state = InflateStep::kError;
        break;
    }
    // One clearing covers ISA-L's inflation and checksum of this step.
    ClearUpperVectorState();
    inAbs_ = static_cast<uint64_t>(static_cast<int64_t>(inAbs_) + step.consumed);
    return step;
  }

  // Between blocks the state is a handful of numbers and the history, so
  // access points are taken there; inside a block the engine declines.
  std::unique_ptr<InflateEngine> Snapshot() const override {
    if (phase_ != kBlockStart && phase_ != kHeader && phase_ != kTrailer && phase_ != kEnded)
      return nullptr;
    auto copy = std::make_unique<IsalEngine>();
    copy->CopyScalars(*this);
    copy->recent_ = std::make_unique_for_overwrite<uint8_t[]>(kHistory);
    if (recentLen_ > 0)
      std::memcpy(copy->recent_.get(), Recent(), recentLen_);
    return copy;
  }

  bool CopyFrom(const InflateEngine& other) override {
    auto& src = static_cast<const IsalEngine&>(other);
    EndFallback();
    CopyScalars(src);
    Buffers();
    if (src.recentLen_ > 0)
      std::memcpy(recent_.get(), src.Recent(), src.recentLen_);
    if (src.start_ && src.startLen_ > 0)
      std::memcpy(start_.get(), src.start_.get(), src.startLen_);
    if (src.phase_ == kIsalBlock) {
      if (!src.isal_)
        return false;
      // Byte for byte: parts of the state may never have been written.
      std::memcpy(isal_.get(), src.isal_.get(), sizeof(inflate_state));
    }
    if (src.fallbackLive_) {
      fallbackLive_ = inflateCopy(&fallback_, const_cast<z_stream*>(&src.fallback_)) == Z_OK;
      if (!fallbackLive_)
        return false;
    }
    return true;
  }

 private:
  enum Phase {
    kHeader,
    kBlockStart,
    kIsalBlock,
    kFallbackStart,
    kFallback,
    kTrailer,
    kEnded,
    kFailed
  };
  static constexpr size_t kHistory = 32768;
  // More than the longest block header (about 330 bytes), so that zlib
  // judges every header from one piece of input.
  static constexpr size_t kHeaderBytes = 1024;

  void CopyScalars(const IsalEngine& s) {
    phase_ = s.phase_;
    inAbs_ = s.inAbs_;
    blockBit_ = s.blockBit_;
    blockFinal_ = s.blockFinal_;
    outTotal_ = s.outTotal_;
    blockOut_ = s.blockOut_;
    adler_ = s.adler_;
    checkAdler_ = s.checkAdler_;
    recentLen_ = s.recentLen_;
    recentInStart_ = false;  // the copy's recent_ is filled by the caller
    startLen_ = s.startLen_;
    skip_ = s.skip_;
  }

  void Buffers() {
    if (!isal_) {
      // isal_inflate_init sets every field a decode reads before writing it;
      // the 85 KiB of tables and buffers are not cleared first.
      isal_ = std::make_unique_for_overwrite<inflate_state>();
      api_->init(isal_.get());
    }
    if (!recent_)
      recent_ = std::make_unique_for_overwrite<uint8_t[]>(kHistory);
    if (!start_)
      start_ = std::make_unique_for_overwrite<uint8_t[]>(kHistory);
  }

  void EndFallback() {
    if (fallbackLive_)
      inflateEnd(&fallback_);
    fallbackLive_ = false;
  }

  InflateStep Fail(InflateStep step) {
    phase_ = kFailed;
    step.state = InflateStep::kError;
    return step;
  }

  // The two header bytes, judged as zlib does (window up to 32 KiB, no
  // preset dictionary).
  InflateStep RunHeader(const uint8_t* in, size_t inLen) {
    InflateStep step;
    if (inLen < 2)
      return step;  // the input ends inside the header
    step.consumed = 2;
    uint32_t cmf = in[0], flg = in[1];
    if (((cmf << 8) | flg) % 31 != 0 || (cmf & 15) != 8 || (cmf >> 4) > 7 || (flg & 0x20) != 0)
      return Fail(step);
    Buffers();
    phase_ = kBlockStart;
    blockBit_ = 16;
    return step;
  }

  // The block header at blockBit_ (in[0] holds its first bit), judged by
  // zlib; then ISA-L is set up for this block and runs.
  InflateStep StartBlock(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen) {
    InflateStep step;
    if (inLen == 0)
      return step;
    if (!judgeLive_) {
      judge_ = z_stream{};
      judgeLive_ = inflateInit2(&judge_, -15) == Z_OK;
      if (!judgeLive_)
        return Fail(step);
    }
    const unsigned off = static_cast<unsigned>(blockBit_ % 8);
    if (SurelyGoodDynamicHeader(in, inLen, off)) {
      // The common case, settled without building zlib's tables.
      blockFinal_ = ((in[0] >> off) & 1) != 0;
    } else {
      inflateReset(&judge_);
      inflatePrime(&judge_, static_cast<int>(8 - off), in[0] >> off);
      uint8_t none = 0;
      judge_.next_in = const_cast<Bytef*>(in + 1);
      judge_.avail_in = static_cast<uInt>(inLen - 1);
      judge_.next_out = &none;
      judge_.avail_out = 0;
      int rc = inflate(&judge_, Z_TREES);
      judge_.next_in = nullptr;
      judge_.next_out = nullptr;
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        return Fail(step);
      if ((judge_.data_type & 256) == 0)
        return step;  // the input ends inside the header: no progress
      blockFinal_ = (judge_.data_type & 64) != 0;
    }

    // The history at the block's start: recent_'s buffer becomes start_, and
    // the next output rebuilds recent_ from it, instead of a copy here.
    if (!recentInStart_) {
      std::swap(start_, recent_);
      recentInStart_ = true;
    }
    startLen_ = recentLen_;
    blockOut_ = outTotal_;
    inflate_state& st = *isal_;
    api_->reset(&st);
    st.crc_flag = ISAL_DEFLATE;
    st.hist_bits = 0;
    if (startLen_ > 0 &&
        api_->setDict(&st, start_.get(), static_cast<uint32_t>(startLen_)) != COMP_OK)
      return Fail(step);
    // The header's first byte goes straight into ISA-L's bit buffer, from
    // the block's first bit on, with the final-block bit set.
    st.read_in = (in[0] >> off) | 1u;
    st.read_in_length = static_cast<int32_t>(8 - off);
    phase_ = kIsalBlock;
    return RunIsal(in, inLen, 1, out, outLen);
  }

  // ISA-L on in[skip...]; consumed counts from in[0].
  InflateStep RunIsal(const uint8_t* in, size_t inLen, size_t skip, uint8_t* out, size_t outLen) {
    InflateStep step;
    inflate_state& st = *isal_;
    st.next_in = const_cast<uint8_t*>(in + skip);
    st.avail_in = static_cast<uint32_t>(inLen - skip);
    st.next_out = out;
    st.avail_out = static_cast<uint32_t>(outLen);
    int rc = api_->inflate(&st);
    size_t taken = skip + static_cast<size_t>(st.next_in - (in + skip));
    size_t produced = outLen - st.avail_out;
    st.next_in = nullptr;
    st.next_out = nullptr;
    // Handed no input and giving nothing more inside a block: the data ends
    // there. ISA-L keeps back the last symbols whose bits it holds, zlib
    // decodes them; zlib takes the block over as after an error.
    const bool cutShort = inLen == skip && produced == 0 && st.block_state != ISAL_BLOCK_FINISH;
    if (rc < 0 || cutShort) {
      // Drop this step's output; zlib decodes the block from its start, at
      // once where that byte is in hand, else on the next step.
      phase_ = kFallbackStart;
      skip_ = outTotal_ - blockOut_;
      int64_t back = static_cast<int64_t>(blockBit_ / 8) - static_cast<int64_t>(inAbs_);
      if (back < 0) {
        step.consumed = back;
        return step;
      }
      size_t at = static_cast<size_t>(back);
      step = RunFallback(in + at, inLen - at, out, outLen);
      step.consumed += back;
      return step;
    }
    step.consumed = static_cast<int64_t>(taken);
    step.produced = produced;
    Produced(out, produced);
    if (st.block_state == ISAL_BLOCK_FINISH) {
      // The bits ISA-L holds beyond the block are given back: the next
      // block (or the trailer) is read again from its byte. That can leave
      // nothing taken and nothing written (the end-of-block code's last bits
      // were the first of this input, or ISA-L held all of them and stopped
      // for output room before it): the block's end is progress all the same.
      uint64_t endBit = (inAbs_ + taken) * 8 - static_cast<uint64_t>(st.read_in_length);
      uint64_t next = blockFinal_ ? (endBit + 7) / 8 : endBit / 8;
      step.consumed = static_cast<int64_t>(next) - static_cast<int64_t>(inAbs_);
      step.advanced = true;
      if (blockFinal_) {
        phase_ = kTrailer;
      } else {
        phase_ = kBlockStart;
        blockBit_ = endBit;
      }
    }
    return step;
  }

  // zlib from the start of the failing block: the bytes of that block that
  // were already handed on are produced again and dropped, then zlib's
  // output goes on to the end of the data or zlib's failure.
  InflateStep RunFallback(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen) {
    InflateStep step;
    size_t from = 0;
    if (phase_ == kFallbackStart) {
      if (inLen == 0)
        return step;
      EndFallback();
      fallback_ = z_stream{};
      fallbackLive_ = inflateInit2(&fallback_, -15) == Z_OK;
      if (!fallbackLive_)
        return Fail(step);
      if (startLen_ > 0)
        inflateSetDictionary(&fallback_, start_.get(), static_cast<uInt>(startLen_));
      const unsigned off = static_cast<unsigned>(blockBit_ % 8);
      inflatePrime(&fallback_, static_cast<int>(8 - off), in[0] >> off);
      from = 1;
      phase_ = kFallback;
    }
    fallback_.next_in = const_cast<Bytef*>(in + from);
    fallback_.avail_in = static_cast<uInt>(inLen - from);
    int rc = Z_OK;
    uint8_t scratch[4096];
    while (skip_ > 0 && rc == Z_OK) {
      fallback_.next_out = scratch;
      fallback_.avail_out = static_cast<uInt>(std::min<uint64_t>(skip_, sizeof scratch));
      uInt before = fallback_.avail_out;
      rc = inflate(&fallback_, Z_NO_FLUSH);
      skip_ -= before - fallback_.avail_out;
      if (before == fallback_.avail_out)
        break;
    }
    size_t produced = 0;
    if (skip_ == 0 && (rc == Z_OK || rc == Z_BUF_ERROR)) {
      fallback_.next_out = out;
      fallback_.avail_out = static_cast<uInt>(outLen);
      rc = inflate(&fallback_, Z_NO_FLUSH);
      produced = outLen - fallback_.avail_out;
    }
    step.consumed = static_cast<int64_t>(inLen - fallback_.avail_in);
    fallback_.next_in = nullptr;
    fallback_.next_out = nullptr;
    step.produced = produced;
    Produced(out, produced);
    if (rc == Z_STREAM_END) {
      // zlib may end the last block on bits it held, taking no input.
      EndFallback();
      phase_ = kTrailer;
      step.advanced = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Fail(step);
    }
    return step;
  }

  InflateStep RunTrailer(const uint8_t* in, size_t inLen) {
    InflateStep step;
    if (inLen < 4)
      return step;  // the input ends inside the trailer
    step.consumed = 4;
    uint32_t stored =
        (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
    if (checkAdler_ && stored != adler_) {
      step.checksumMismatch = true;
      return Fail(step);
    }
    phase_ = kEnded;
    step.state = InflateStep::kEnd;
    return step;
  }

  // Output bytes handed on: the checksum and the last 32 KiB.
  void Produced(const uint8_t* out, size_t n) {
    if (n == 0)
      return;
    outTotal_ += n;
    if (checkAdler_)
      adler_ = Adler32(adler_, out, n);
    uint8_t* h = recent_.get();
    const uint8_t* old = Recent();
    recentInStart_ = false;
    if (n >= kHistory) {
      std::memcpy(h, out + n - kHistory, kHistory);
      recentLen_ = kHistory;
      return;
    }
    size_t keep = std::min(recentLen_, kHistory - n);
    std::memmove(h, old + recentLen_ - keep, keep);
    std::memcpy(h + keep, out, n);
    recentLen_ = keep + n;
  }

  // The last recentLen_ bytes of output: in start_ from a block's start
  // until that block's first output.
  const uint8_t* Recent() const { return recentInStart_ ? start_.get() : recent_.get(); }

  Phase phase_ = kHeader;
  uint64_t inAbs_ = 0;     // input offset of in[0] in the next Run
  uint64_t blockBit_ = 0;  // bit offset of the current block's header
  bool blockFinal_ = false;
  uint64_t outTotal_ = 0;  // bytes handed on
  uint64_t blockOut_ = 0;  // outTotal_ at the current block's start
  uint32_t adler_ = 1;
  bool checkAdler_ = true;
  uint64_t skip_ = 0;  // fallback: bytes to produce again and drop

  const IsalApi* api_ = Isal();  // not null: MakeIsalEngine checks
  std::unique_ptr<inflate_state> isal_;
  std::unique_ptr<uint8_t[]> recent_;  // the last recentLen_ bytes of output
  size_t recentLen_ = 0;
  bool recentInStart_ = false;        // they are in start_ instead (see Recent)
  std::unique_ptr<uint8_t[]> start_;  // the history at the current block's start
  size_t startLen_ = 0;

  z_stream judge_{};  // reads block headers only
  bool judgeLive_ = false;
  z_stream fallback_{};
  bool fallbackLive_ = false;
};
#endif

#ifdef REFHOST_HAVE_LIBDEFLATE
// One decompressor per thread, made on first use and kept: it holds only
// tables that each call builds afresh.
struct Decompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Decompressor() {
    if (d != nullptr)
      libdeflate_free_decompressor(d);
  }
};

libdeflate_decompressor* ThreadDecompressor() {
  thread_local Decompressor decompressor;
  return decompressor.d;
}
#endif

// The most compressed bytes InflateWhole gives to zlib in one call: what
// small images hold (all but one of the PngSuite files). A 128 x 128 icon of
// 12 KiB inflates in half the time through the streaming ISA-L engine.
constexpr size_t kZlibWholeInputBytes = 4u << 10;

// One zlib inflater per thread for InflateWhole, kept reset between uses.
struct WholeInflater {
  z_stream zs{};
  bool live = inflateInit(&zs) == Z_OK;
  ~WholeInflater() {
    if (live)
      inflateEnd(&zs);
  }
};

z_stream* ThreadInflater() {
  thread_local WholeInflater inflater;
  return inflater.live ? &inflater.zs : nullptr;
}

}  // namespace

bool InflateWhole(const uint8_t* in,
                  size_t inLen,
                  uint8_t* out,
                  size_t outRoom,
                  size_t* consumed,
                  size_t* produced) {
  if (outRoom < 2)
    return false;
  // One byte of room is held back: data that fills the room exactly is left
  // to the engines, which stop there before its end.
  const size_t room = outRoom - 1;
#ifdef REFHOST_HAVE_LIBDEFLATE
  // The zlib header, then the first block's header from the third byte:
  // final, dynamic, and with codes zlib accepts for certain (so no code
  // decodes a symbol that zlib would refuse), the whole data being that one
  // block. What libdeflate then inflates without error, its trailer
  // matching, is what zlib inflates. It is not asked about other blocks:
  // it reads length symbols 286 and 287 of a fixed block, which zlib
  // refuses, and codes that zlib finds incomplete.
  if (inLen >= 3 && (in[2] & 7) == 5 && SurelyGoodDynamicHeader(in + 2, inLen - 2, 0)) {
    libdeflate_decompressor* d = ThreadDecompressor();
    size_t took = 0, made = 0;
    if (d == nullptr ||
        libdeflate_zlib_decompress_ex(d, in, inLen, out, room, &took, &made) !=
            LIBDEFLATE_SUCCESS ||
        took > inLen)
      return false;
    *consumed = took;
    *produced = made;
    return true;
  }
#endif
  // Any other short data: zlib in one call, which is the engines' reading
  // itself; only an end reached with the trailer matching counts. Longer
  // data goes to the engines, where ISA-L inflates it some times faster.
  if (inLen > kZlibWholeInputBytes)
    return false;
  z_stream* zs = ThreadInflater();
  if (zs == nullptr)
    return false;
  zs->next_in = const_cast<Bytef*>(in);
  zs->avail_in = static_cast<uInt>(std::min<size_t>(inLen, UINT32_MAX));
  zs->next_out = out;
  zs->avail_out = static_cast<uInt>(std::min<size_t>(room, UINT32_MAX));
  const int rc = inflate(zs, Z_FINISH);
  const size_t took = inLen - zs->avail_in, made = room - zs->avail_out;
  zs->next_in = nullptr;
  zs->next_out = nullptr;
  inflateReset(zs);
  if (rc != Z_STREAM_END)
    return false;
  *consumed = took;
  *produced = made;
  return true;
}

std::unique_ptr<InflateEngine> MakeZlibEngine() {
  return std::make_unique<ZlibEngine>();
}

std::unique_ptr<InflateEngine> MakeIsalEngine() {
#ifdef PNGFILTER_HAVE_ISAL
  if (Isal() == nullptr)
    return nullptr;
  return std::make_unique<IsalEngine>();
#else
  return nullptr;
#endif
}

bool IsalBuilt() {
#ifdef PNGFILTER_HAVE_ISAL
  return true;
#else
  return false;
#endif
}

bool IsalAvailable() {
#ifdef PNGFILTER_HAVE_ISAL
  return Isal() != nullptr;
#else
  return false;
#endif
}

}  // namespace refhost::internal
