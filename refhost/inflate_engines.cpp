// The two inflaters of the decompressing stream. zlib is always there; ISA-L
// is compiled in when the build found it (PNGFILTER_HAVE_ISAL). Both check the
// zlib header and the Adler-32 trailer.
#include <zlib.h>

#include <cstring>
#include <vector>

#include "refhost/inflate_engine.h"

#ifdef PNGFILTER_HAVE_ISAL
#include <immintrin.h>
#include <isa-l/igzip_lib.h>
#endif

namespace refhost::internal {
namespace {

class ZlibEngine final : public InflateEngine {
 public:
  ~ZlibEngine() override { End(); }

  bool Reset() override {
    End();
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
    step.consumed = inLen - zs_.avail_in;
    step.produced = outLen - zs_.avail_out;
    zs_.next_in = nullptr;
    zs_.next_out = nullptr;
    if (rc == Z_STREAM_END)
      step.state = InflateStep::kEnd;
    else if (rc != Z_OK && rc != Z_BUF_ERROR)
      step.state = InflateStep::kError;  // bad header, data or check; a preset dictionary
    return step;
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
// ISA-L's AVX code can return with the upper halves of the vector registers
// in use; the caller's SSE code would then pay a state transition on every
// instruction. Cleared after each call, where the processor has AVX.
__attribute__((target("avx"))) void ZeroUpper() {
  _mm256_zeroupper();
}

void ClearUpperVectorState() {
  static const bool hasAvx = __builtin_cpu_supports("avx");
  if (hasAvx)
    ZeroUpper();
}

// ISA-L keeps its whole state, the last 32 KiB of output included, in one
// plain record, so a copy of the record is a copy of the decoder. A snapshot
// stores only the used part of the output history.
class IsalEngine final : public InflateEngine {
 public:
  bool Reset() override {
    if (!state_)
      state_ = std::make_unique<inflate_state>();
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_ZLIB;
    packed_.clear();
    return true;
  }

  InflateStep Run(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen) override {
    InflateStep step;
    if (!state_) {
      step.state = InflateStep::kError;
      return step;
    }
    inflate_state& st = *state_;
    st.next_in = const_cast<uint8_t*>(in);
    st.avail_in = static_cast<uint32_t>(inLen);
    st.next_out = out;
    st.avail_out = static_cast<uint32_t>(outLen);
    int rc = isal_inflate(&st);
    ClearUpperVectorState();
    step.consumed = inLen - st.avail_in;
    step.produced = outLen - st.avail_out;
    st.next_in = nullptr;
    st.next_out = nullptr;
    if (rc != ISAL_DECOMP_OK)
      step.state = InflateStep::kError;  // also ISAL_NEED_DICT: PNG has no preset dictionary
    else if (st.block_state == ISAL_BLOCK_FINISH)
      step.state = InflateStep::kEnd;
    return step;
  }

  std::unique_ptr<InflateEngine> Snapshot() const override {
    auto copy = std::make_unique<IsalEngine>();
    if (!state_)
      return nullptr;
    size_t used = static_cast<size_t>(state_->tmp_out_valid);
    if (used > sizeof(state_->tmp_out_buffer))
      used = sizeof(state_->tmp_out_buffer);
    copy->packed_.resize(kHistoryOffset + used);
    std::memcpy(copy->packed_.data(), state_.get(), kHistoryOffset + used);
    return copy;
  }

  bool CopyFrom(const InflateEngine& other) override {
    auto& src = static_cast<const IsalEngine&>(other);
    if (!state_)
      state_ = std::make_unique<inflate_state>();
    packed_.clear();
    if (src.state_) {
      *state_ = *src.state_;
    } else if (src.packed_.size() >= kHistoryOffset) {
      std::memcpy(state_.get(), src.packed_.data(), src.packed_.size());
    } else {
      return false;
    }
    return true;
  }

 private:
  static constexpr size_t kHistoryOffset = offsetof(inflate_state, tmp_out_buffer);

  std::unique_ptr<inflate_state> state_;  // a live decoder
  std::vector<uint8_t> packed_;           // a snapshot: the record up to the used history
};
#endif

}  // namespace

std::unique_ptr<InflateEngine> MakeZlibEngine() {
  return std::make_unique<ZlibEngine>();
}

std::unique_ptr<InflateEngine> MakeIsalEngine() {
#ifdef PNGFILTER_HAVE_ISAL
  return std::make_unique<IsalEngine>();
#else
  return nullptr;
#endif
}

bool IsalAvailable() {
#ifdef PNGFILTER_HAVE_ISAL
  return true;
#else
  return false;
#endif
}

}  // namespace refhost::internal
