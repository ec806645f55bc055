// The decompressing stream (Open kind 19): the inflated bytes of the zlib data
// in a source stream, readable at any offset. It keeps several cursors, each
// an inflater filling an output block of its own, so that readers at
// far-apart offsets (the seven Adam7 passes) each stream forward; output that
// a cursor passes before anybody has read it (the earlier passes, on the way
// to a later one) is kept in its blocks within a bounded budget, so that it is
// not inflated a second time when its reader comes; access points (inflater
// snapshots every megabyte or so of output) so that a backward seek restarts
// close to its target; and the compressed bytes in large pieces read from the
// source, one per cursor, so that the shared source is re-positioned rarely
// and memory does not grow with the data.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "refhost/inflate_engine.h"
#include "refhost/inflate_spares.h"
#include "refhost/stream_internal.h"
#include "refhost/streams.h"

namespace refhost::internal {
namespace {

constexpr size_t kBlockBytes = 256u << 10;      // output block of one image cursor
constexpr size_t kTextBlockBytes = 32u << 10;   // text is read once, in small amounts
constexpr size_t kStepBytes = 64u << 10;        // output past its target a restart inflates
constexpr size_t kCursorCount = 8;              // at least the seven Adam7 passes
constexpr uint64_t kAccessSpacing = 1u << 20;   // output between access points, at first
constexpr size_t kMaxAccessPoints = 256;        // then every other one goes
constexpr size_t kPieceBytes = 256u << 10;      // compressed bytes read at once
constexpr size_t kPieceHeadBytes = 4096;        // read first, to tell a short source
constexpr size_t kWholeInputBytes = 64u << 10;  // compressed data inflated at once at most
constexpr uint64_t kNoEnd = std::numeric_limits<uint64_t>::max();
constexpr size_t kNone = std::numeric_limits<size_t>::max();

// Inflated output [start, end). A block is held while a cursor fills it (its
// front block) or while it is kept for a reader that has not come yet; a
// block that is neither is free for reuse.
struct Block {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t delivered = 0;  // bytes handed to readers from it
  bool front = false;
  bool kept = false;

  bool Covers(uint64_t pos) const { return (front || kept) && pos >= start && pos < end; }
  bool Unread() const { return delivered < end - start; }
};

struct Cursor {
  std::unique_ptr<InflateEngine> engine;
  size_t front = kNone;  // the block it fills; its end is outPos
  uint64_t outPos = 0;   // offset of the next byte the engine produces
  uint64_t inPos = 0;    // compressed bytes the engine has taken
  uint64_t lastUse = 0;  // for choosing the cursor to recycle
  bool live = false;
  bool done = false;  // the engine reached the end, an error or the end of input
  // Started at the beginning with its engine not yet set up: the first step
  // may inflate the data at once (StepWhole) and never need it.
  bool fresh = false;
};

struct AccessPoint {
  uint64_t outPos = 0;
  uint64_t inPos = 0;
  std::unique_ptr<InflateEngine> state;
};

struct Piece {
  std::unique_ptr<uint8_t[]> bytes;  // null when not loaded
  size_t size = 0;                   // bytes held
  bool loaded = false;
  uint64_t lastUse = 0;
};

class Inflater {
 public:
  Inflater(HostStream* source, uint32_t mode, bool useIsal, uint64_t limit)
      : source_(source),
        useIsal_(useIsal),
        limit_(limit),
        blockBytes_(mode == kInflateModeText ? kTextBlockBytes : kBlockBytes),
        prefixLength_(mode == kInflateModeText ? 1 : 0),
        keepPoints_(Settings().accessPoints),
        checkAdler_(Settings().checkAdler),
        keepBudget_(mode == kInflateModeText ? 0 : Settings().inflateKeepBytes),
        tryWhole_(Settings().inflateWhole) {}

  // The engines and output blocks go to the next stream on this thread.
  ~Inflater() {
    for (Cursor& c : cursors_)
      GiveEngine(std::move(c.engine), useIsal_);
    for (Block& b : blocks_)
      GiveBuffer(std::move(b.bytes), blockBytes_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  int32_t Read(uint8_t* out, uint32_t count, uint32_t* got) {
    size_t done = 0;
    while (done < count && pos_ < limit_) {
      Block* b = Serve(pos_);
      if (b == nullptr)
        break;
      uint64_t n = std::min<uint64_t>({b->end - pos_, count - done, limit_ - pos_});
      std::memcpy(out + done, b->bytes.get() + (pos_ - b->start), n);
      done += n;
      pos_ += n;
      b->delivered += n;
      // A kept block read through has served its reader; its memory goes,
      // so that what is kept early in a long stream is not held to its end.
      if (b->kept && !b->Unread()) {
        Release(*b);
        b->bytes.reset();
      }
    }
    *got = static_cast<uint32_t>(done);
    return count > 0 && done == 0 ? kStreamEnd : kStreamOk;
  }

  // Moves the read position; inflation happens lazily on the next Read.
  int32_t SeekTo(int64_t target) {
    if (target < 0)
      return kStreamEnd;
    pos_ = static_cast<uint64_t>(target);
    generation_++;
    return kStreamOk;
  }

  // When the checksum is verified and no engine has reached the end of the
  // data yet (the last output filled an output block exactly, so the engine
  // stopped before the trailer), the foremost cursor inflates on to the end,
  // so that a bad checksum is known. Only a little more output is inflated
  // for that: a reader that stopped far from the end does not want it.
  void FinishCheck() {
    if (!checkAdler_ || verdictKnown_ || prefixLength_ != 0)
      return;
    Cursor* c = nullptr;
    for (Cursor& k : cursors_) {
      if (k.live && !k.done && (c == nullptr || k.outPos > c->outPos))
        c = &k;
    }
    if (c == nullptr)
      return;
    const uint64_t stop = c->outPos + kStepBytes;
    while (!c->done && c->outPos < stop)
      Step(*c, c->outPos, false);
  }

  uint64_t pos() const { return pos_; }
  uint32_t generation() const { return generation_; }
  bool failed() const { return failed_; }

 private:
  // A held block that holds pos, inflating up to it; null past the end.
  Block* Serve(uint64_t pos) {
    if (hint_ < blocks_.size() && blocks_[hint_].Covers(pos))
      return &blocks_[hint_];
    for (size_t i = 0; i < blocks_.size(); i++) {
      if (blocks_[i].Covers(pos)) {
        hint_ = i;
        return &blocks_[i];
      }
    }
    if (pos >= dataEnd_)
      return nullptr;

    // The cheapest origin: the cursor or access point closest below pos.
    Cursor* best = nullptr;
    for (Cursor& c : cursors_) {
      if (c.live && !c.done && c.outPos <= pos && (best == nullptr || c.outPos > best->outPos))
        best = &c;
    }
    auto next = std::upper_bound(points_.begin(), points_.end(), pos,
                                 [](uint64_t p, const AccessPoint& a) { return p < a.outPos; });
    const AccessPoint* point = next == points_.begin() ? nullptr : &*(next - 1);
    uint64_t pointOut = point != nullptr ? point->outPos : 0;

    // What a cursor passes is kept when it goes on from where its readers
    // stand, not when it starts again at an access point or skips ahead as
    // a copy: what those pass was read already or lies behind a cursor.
    Cursor* c = nullptr;
    bool keep = true;
    if (best != nullptr && best->outPos >= pointOut) {
      c = best;
      if (pos > c->outPos) {
        c = JumpAhead(*best, pos);
        keep = c == best;
      }
    } else {
      c = Recycle(nullptr);
      Start(*c, point);
      keep = false;
    }
    c->lastUse = ++clock_;
    while (!FrontCovers(*c, pos)) {
      if (c->done)
        return nullptr;
      Step(*c, pos, keep);
    }
    hint_ = c->front;
    Block& b = blocks_[c->front];
    // A cursor that started again or skipped ahead as a copy reached pos in a
    // fresh block: what lies before pos in it is nobody's to read, and must
    // not make the block worth keeping.
    if (!keep)
      b.delivered = pos - b.start;
    return &b;
  }

  // A jump ahead of cursor c to pos. The output on the way is what c's
  // readers come to next: c inflates it itself, keeping its blocks, as far
  // as the budget allows. If pos is still ahead then, c stays there for its
  // readers and a copy of it goes on, without keeping what it passes.
  Cursor* JumpAhead(Cursor& c, uint64_t pos) {
    while (!FrontCovers(c, pos) && !c.done) {
      const Block& f = blocks_[c.front];
      if (f.end - f.start == blockBytes_ && f.Unread() && !Room(f.end - f.start))
        break;
      Step(c, pos, true);
    }
    if (FrontCovers(c, pos) || c.done)
      return &c;
    Cursor* spare = Recycle(&c);
    return Clone(*spare, c) ? spare : &c;
  }

  bool FrontCovers(const Cursor& c, uint64_t pos) const {
    return c.front != kNone && blocks_[c.front].Covers(pos);
  }

  // Whether bytes more output may be kept.
  bool Room(uint64_t bytes) const { return keptBytes_ + bytes <= keepBudget_; }

  void Release(Block& b) {
    if (b.kept)
      keptBytes_ -= b.end - b.start;
    b.kept = false;
    b.front = false;
  }

  // A free block, made if there is none.
  size_t TakeBlock() {
    size_t empty = kNone;
    for (size_t i = 0; i < blocks_.size(); i++) {
      if (blocks_[i].front || blocks_[i].kept)
        continue;
      if (blocks_[i].bytes)
        return i;
      empty = empty == kNone ? i : empty;
    }
    if (empty == kNone) {
      blocks_.emplace_back();
      empty = blocks_.size() - 1;
    }
    blocks_[empty].bytes = TakeBuffer(blockBytes_);
    return empty;
  }

  // Gives c an empty front block at its position. The block it filled so far
  // is kept when keep is set, some of it is unread and the budget allows;
  // otherwise it is reused.
  void NewFront(Cursor& c, bool keep) {
    if (c.front != kNone) {
      Block& old = blocks_[c.front];
      old.front = false;
      if (keep && old.end > old.start && old.Unread() && Room(old.end - old.start)) {
        old.kept = true;
        keptBytes_ += old.end - old.start;
      } else {
        c.front = kNone;
      }
    }
    if (c.front == kNone || blocks_[c.front].kept)
      c.front = TakeBlock();
    Block& b = blocks_[c.front];
    b.front = true;
    b.start = b.end = c.outPos;
    b.delivered = 0;
  }

  // An unused cursor, or the least recently used one other than keep. The
  // front block of a cursor taken over is kept for its reader if the budget
  // allows.
  Cursor* Recycle(const Cursor* keep) {
    Cursor* pick = nullptr;
    for (Cursor& c : cursors_) {
      if (&c == keep)
        continue;
      if (!c.live) {
        pick = &c;
        break;
      }
      if (pick == nullptr || c.lastUse < pick->lastUse)
        pick = &c;
    }
    if (pick->front != kNone) {
      Block& old = blocks_[pick->front];
      old.front = false;
      if (old.end > old.start && old.Unread() && Room(old.end - old.start)) {
        old.kept = true;
        keptBytes_ += old.end - old.start;
      }
      pick->front = kNone;
    }
    pick->live = false;
    pick->fresh = false;
    return pick;
  }

  std::unique_ptr<InflateEngine> NewEngine() const { return TakeEngine(useIsal_); }

  void Prepare(Cursor& c) {
    if (!c.engine)
      c.engine = NewEngine();
    c.live = true;
    c.done = false;
    c.fresh = false;
  }

  // Starts c at an access point, or at the beginning when point is null.
  // At the beginning of data that may be inflated at once, the engine is
  // set up by the first step, where that does not happen.
  void Start(Cursor& c, const AccessPoint* point) {
    c.live = true;
    c.done = false;
    if (started_)
      Inflation().restarts++;
    started_ = true;
    c.outPos = point != nullptr ? point->outPos : 0;
    c.inPos = point != nullptr ? point->inPos : 0;
    NewFront(c, false);
    c.fresh = point == nullptr && tryWhole_;
    if (!c.fresh)
      StartEngine(c, point);
  }

  void StartEngine(Cursor& c, const AccessPoint* point) {
    Prepare(c);
    bool ok = point != nullptr ? c.engine->CopyFrom(*point->state) : c.engine->Reset();
    if (ok && point == nullptr && !checkAdler_)
      c.engine->SkipCheck();
    if (!ok)
      Finish(c);
    else
      SkipKnownCheck(c);
  }

  bool Clone(Cursor& to, Cursor& from) {
    if (from.fresh)
      StartEngine(from, nullptr);
    Prepare(to);
    if (!to.engine->CopyFrom(*from.engine)) {
      to.live = false;
      return false;
    }
    to.outPos = from.outPos;
    to.inPos = from.inPos;
    NewFront(to, false);
    SkipKnownCheck(to);
    return true;
  }

  void Finish(Cursor& c) {
    c.done = true;
    dataEnd_ = std::min(dataEnd_, c.outPos);
  }

  // Once an engine has inflated to the end of the data, the verdict on it is
  // in: where it ends and whether it failed (the checksum included). Every
  // other cursor inflates the same bytes and can go no further, so the
  // checksum is not computed again after restarts.
  void NoteVerdict() {
    if (verdictKnown_)
      return;
    verdictKnown_ = true;
    for (Cursor& other : cursors_)
      SkipKnownCheck(other);
  }

  void SkipKnownCheck(Cursor& c) {
    if (verdictKnown_ && c.live && !c.done && !c.fresh)
      c.engine->SkipCheck();
  }

  // Inflates more of c's output into its front block: to the block's end
  // when c goes on from where its readers stand (keep), otherwise only up to
  // a step past pos, which is all a cursor that started again or skips ahead
  // as a copy is sure to be asked for. A full front block is left first,
  // kept or reused as keep says.
  void Step(Cursor& c, uint64_t pos, bool keep) {
    if (blocks_[c.front].end - blocks_[c.front].start == blockBytes_)
      NewFront(c, keep);
    Block& b = blocks_[c.front];
    const uint64_t want = std::max<uint64_t>(pos + 1, c.outPos + kStepBytes);
    const size_t room = blockBytes_ - static_cast<size_t>(b.end - b.start);
    const size_t goal =
        keep ? room : static_cast<size_t>(std::min<uint64_t>(room, want - c.outPos));
    if (c.fresh) {
      // Data held whole may fill the block's room, as a step that keeps its
      // block would: a step's goal of 64 KiB would turn away a small image
      // whose data inflates to just over it, after inflating all of it.
      if (tryWhole_ && StepWhole(c, b, room))
        return;
      StartEngine(c, nullptr);
    }
    size_t filled = 0;
    while (filled < goal && !c.done) {
      size_t need = c.engine->MinInput();
      std::span<const uint8_t> in = need > 0 ? InputAtLeast(c.inPos, need) : Input(c.inPos);
      uint8_t* to = b.bytes.get() + (b.end - b.start);
      InflateStep step = c.engine->Run(in.data(), in.size(), to, goal - filled);
      c.inPos = static_cast<uint64_t>(static_cast<int64_t>(c.inPos) + step.consumed);
      c.outPos += step.produced;
      b.end = c.outPos;
      filled += step.produced;
      Inflation().inflatedBytes += step.produced;
      if (step.state == InflateStep::kError && !failed_) {
        failed_ = true;
        Inflation().dataErrors++;
        if (step.checksumMismatch && prefixLength_ == 0)
          Inflation().checksumMismatches++;
      }
      // No progress while output room is left: the input has run out.
      const bool stuck = step.consumed == 0 && step.produced == 0 && !step.advanced;
      if (step.state != InflateStep::kMore || stuck) {
        Finish(c);
        NoteVerdict();
      } else
        NoteAccessPoint(c);
    }
  }

  // The first step of a cursor at the start of data held whole in the first
  // piece: inflated at once, ending as the engine would end a step that
  // keeps its block (the output is less than the block's room), or left to
  // the engine, which is then set up.
  bool StepWhole(Cursor& c, Block& b, size_t room) {
    const Piece* p = LoadPiece(0);
    if (p == nullptr || sourceEnd_ == kNoEnd || p->size != sourceEnd_ ||
        p->size > kWholeInputBytes) {
      tryWhole_ = false;
      return false;
    }
    // A text stream's data starts with the header byte made up for it.
    const uint8_t* data = p->bytes.get();
    size_t size = p->size;
    if (prefixLength_ > 0) {
      if (!prefixReady_)
        MakePrefix();
      join_.assign(prefix_, prefix_ + prefixLength_);
      join_.insert(join_.end(), data, data + size);
      data = join_.data();
      size = join_.size();
    }
    size_t consumed = 0, produced = 0;
    if (!InflateWhole(data, size, b.bytes.get(), room, &consumed, &produced)) {
      tryWhole_ = false;
      return false;
    }
    Inflation().inflatedWhole++;
    c.inPos = consumed;
    c.outPos = produced;
    b.end = produced;
    Inflation().inflatedBytes += produced;
    Finish(c);
    NoteVerdict();
    return true;
  }

  // Access points are taken as the foremost cursor passes each spacing. Their
  // number stays bounded whatever the size of the data: past the cap every
  // other point is dropped and the spacing doubles.
  void NoteAccessPoint(const Cursor& c) {
    if (!keepPoints_)
      return;
    uint64_t last = points_.empty() ? 0 : points_.back().outPos;
    if (c.outPos < last + spacing_)
      return;
    auto state = c.engine->Snapshot();
    if (!state)
      return;
    points_.push_back(AccessPoint{c.outPos, c.inPos, std::move(state)});
    if (points_.size() > kMaxAccessPoints) {
      size_t kept = 0;
      for (size_t i = 1; i < points_.size(); i += 2)
        points_[kept++] = std::move(points_[i]);
      points_.resize(kept);
      spacing_ *= 2;
    }
  }

  // Compressed bytes from offset inPos on: the reconstructed header byte of a
  // text stream, then the source's bytes.
  std::span<const uint8_t> Input(uint64_t inPos) {
    if (prefixLength_ > 0 && !prefixReady_)
      MakePrefix();
    if (inPos < prefixLength_)
      return std::span<const uint8_t>{prefix_ + inPos, static_cast<size_t>(prefixLength_ - inPos)};
    uint64_t at = inPos - prefixLength_;
    const Piece* p = LoadPiece(static_cast<size_t>(at / kPieceBytes));
    size_t offset = static_cast<size_t>(at % kPieceBytes);
    if (p == nullptr || offset >= p->size)
      return std::span<const uint8_t>{};
    return std::span<const uint8_t>{p->bytes.get() + offset, p->size - offset};
  }

  // At least want contiguous bytes from inPos on (fewer only where the input
  // ends), joined from two pieces when inPos lies near a piece's end.
  std::span<const uint8_t> InputAtLeast(uint64_t inPos, size_t want) {
    std::span<const uint8_t> first = Input(inPos);
    if (first.size() >= want || first.empty())
      return first;
    join_.assign(first.begin(), first.end());
    while (join_.size() < want) {
      std::span<const uint8_t> more = Input(inPos + join_.size());
      if (more.empty())
        break;
      const auto take = more.first(std::min(more.size(), want - join_.size()));
      join_.insert(join_.end(), take.begin(), take.end());
    }
    return std::span<const uint8_t>{join_.data(), join_.size()};
  }

  // A text stream's source starts at the zlib header's second byte (FLG). The
  // first byte (CMF) has compression method 8 and a window size 0 to 7; its
  // check bits make exactly one of those eight values fit a given FLG. With no
  // fit the header is corrupt: byte 0 makes the inflater reject it.
  void MakePrefix() {
    prefixReady_ = true;
    prefix_[0] = 0;
    const Piece* p = LoadPiece(0);
    if (p == nullptr || p->size == 0)
      return;
    uint32_t flg = p->bytes[0];
    for (uint32_t info = 0; info < 8; info++) {
      uint32_t cmf = (info << 4) | 8;
      if (((cmf << 8) | flg) % 31 == 0)
        prefix_[0] = static_cast<uint8_t>(cmf);
    }
  }

  const Piece* LoadPiece(size_t index) {
    if (index >= pieces_.size())
      pieces_.resize(index + 1);
    Piece& p = pieces_[index];
    if (p.loaded) {
      p.lastUse = ++clock_;
      return &p;
    }
    uint64_t start = static_cast<uint64_t>(index) * kPieceBytes;
    if (start >= sourceEnd_)
      return nullptr;
    EvictPieces(index);
    p.loaded = true;
    p.lastUse = ++clock_;
    loadedPieces_++;
    if (!PositionSource(start)) {
      sourceEnd_ = start;
      return &p;
    }
    // The first few KiB tell a short source (a text chunk's window), which
    // gets a piece of just its size; a longer one gets a whole piece, filled
    // with one read and never cleared first, so that its memory is written
    // once. (Pieces are not larger: in a process that reads one file their
    // memory is fresh, a page fault a page, and a plain image holds two.)
    uint8_t head[kPieceHeadBytes];
    bool ended = false;
    size_t filled = ReadSource(head, sizeof head, &ended);
    p.bytes = std::make_unique_for_overwrite<uint8_t[]>(ended ? std::max<size_t>(filled, 1)
                                                              : kPieceBytes);
    std::memcpy(p.bytes.get(), head, filled);
    if (!ended)
      filled += ReadSource(p.bytes.get() + filled, kPieceBytes - filled, &ended);
    p.size = filled;
    if (ended)
      sourceEnd_ = start + filled;
    sourcePos_ = start + filled;
    knowSourcePos_ = QuerySourceGeneration(&sourceGeneration_);
    return &p;
  }

  // Reads up to count bytes of the source into to; *ended when the source
  // stopped first (its end, or a failed read).
  size_t ReadSource(uint8_t* to, size_t count, bool* ended) {
    size_t filled = 0;
    while (filled < count) {
      uint32_t got = 0;
      const auto want = static_cast<uint32_t>(count - filled);
      int32_t status = source_->read(source_, to + filled, want, &got);
      filled += std::min(got, want);
      if (status != kStreamOk || got == 0) {
        *ended = true;
        break;
      }
    }
    return filled;
  }

  // Keeps the pieces the cursors are reading, one per live cursor, and one
  // more: the first to go are those no cursor stands in, least recently used
  // first.
  void EvictPieces(size_t keep) {
    size_t live = 0;
    for (const Cursor& c : cursors_)
      live += c.live ? 1 : 0;
    const size_t budget = live + 1;
    while (loadedPieces_ >= budget) {
      Piece* victim = nullptr;
      bool victimInUse = true;
      for (size_t i = 0; i < pieces_.size(); i++) {
        Piece& p = pieces_[i];
        if (i == keep || !p.loaded)
          continue;
        const bool inUse = PieceInUse(i);
        if (victim == nullptr || (victimInUse && !inUse) ||
            (victimInUse == inUse && p.lastUse < victim->lastUse)) {
          victim = &p;
          victimInUse = inUse;
        }
      }
      if (victim == nullptr)
        return;
      victim->bytes.reset();
      victim->size = 0;
      victim->loaded = false;
      loadedPieces_--;
    }
  }

  // Whether a live cursor's next input lies in piece index.
  bool PieceInUse(size_t index) const {
    for (const Cursor& c : cursors_) {
      if (c.live && !c.done && c.inPos >= prefixLength_ &&
          (c.inPos - prefixLength_) / kPieceBytes == index)
        return true;
    }
    return false;
  }

  bool QuerySourceGeneration(uint32_t* generation) {
    if (source_->getInfo == nullptr)
      return false;
    return source_->getInfo(source_, kInfoPositionGeneration, generation) == kStreamOk;
  }

  // The source is shared: whoever else reads it may have moved it. Unless its
  // position generation shows that it still stands where the last read left
  // it, it is positioned with an absolute seek.
  bool PositionSource(uint64_t target) {
    bool known = knowSourcePos_;
    uint32_t generation = 0;
    if (known)
      known = QuerySourceGeneration(&generation) && generation == sourceGeneration_;
    knowSourcePos_ = false;
    if (known && target == sourcePos_)
      return true;
    int32_t status;
    if (known && target > sourcePos_ && target - sourcePos_ < (1u << 31)) {
      status = source_->seek(source_, kSeekFromCurrent, static_cast<uint32_t>(target - sourcePos_));
    } else {
      if (target > std::numeric_limits<uint32_t>::max())
        return false;
      status = source_->seek(source_, kSeekFromStart, static_cast<uint32_t>(target));
    }
    return status == kStreamOk;
  }

  HostStream* source_;
  bool useIsal_;
  uint64_t limit_;  // bytes delivered at most
  size_t blockBytes_;
  uint64_t prefixLength_;
  uint8_t prefix_[1] = {0};
  bool prefixReady_ = false;

  uint64_t pos_ = 0;
  uint32_t generation_ = 0;
  uint64_t clock_ = 0;
  uint64_t dataEnd_ = kNoEnd;  // known once a cursor has reached the end
  bool failed_ = false;        // the inflater reported an error at dataEnd_
  bool verdictKnown_ = false;  // an engine has inflated to dataEnd_ (see NoteVerdict)
  bool started_ = false;

  Cursor cursors_[kCursorCount];
  std::vector<Block> blocks_;  // the cursors' front blocks, kept blocks, free ones
  size_t hint_ = kNone;        // the block that served the last read
  uint64_t keptBytes_ = 0;
  std::vector<AccessPoint> points_;  // ascending outPos
  uint64_t spacing_ = kAccessSpacing;
  const bool keepPoints_;
  const bool checkAdler_;
  const uint64_t keepBudget_;
  bool tryWhole_;  // the data may yet be inflated at once (StepWhole)

  std::vector<Piece> pieces_;  // by index: source bytes [index * kPieceBytes, ...)
  std::vector<uint8_t> join_;  // input joined across a piece boundary
  size_t loadedPieces_ = 0;
  uint64_t sourceEnd_ = kNoEnd;
  uint64_t sourcePos_ = 0;
  uint32_t sourceGeneration_ = 0;
  bool knowSourcePos_ = false;
};

// The stream object: the twelve slots, then the inflater it owns.
struct InflateStream {
  InflateStream(HostStream* source, uint32_t mode, bool isal, uint64_t limit)
      : inflater(source, mode, isal, limit) {}
  HostStream ops{};
  Inflater inflater;
};

Inflater& Of(HostStream* s) {
  return reinterpret_cast<InflateStream*>(s)->inflater;
}

// This thread's open inflate streams, for CompleteImageChecks.
thread_local std::vector<Inflater*> g_open;

int32_t CloseInflate(HostStream* s) {
  const std::unique_ptr<InflateStream> stream(reinterpret_cast<InflateStream*>(s));
  std::erase(g_open, &stream->inflater);
  CountStreamClosed();
  return kStreamOk;
}

int32_t ReadInflate(HostStream* s, void* buffer, uint32_t count, uint32_t* got) {
  uint32_t delivered = 0;
  int32_t status =
      Of(s).Read(static_cast<uint8_t*>(buffer), buffer != nullptr ? count : 0, &delivered);
  if (got != nullptr)
    *got = delivered;
  return status;
}

int32_t WriteInflate(HostStream*, const void*, uint32_t, uint32_t* put) {
  if (put != nullptr)
    *put = 0;
  return kStreamFailed;
}

int32_t SeekWideInflate(HostStream* s, uint32_t whence, int64_t offset) {
  Inflater& in = Of(s);
  switch (whence & 0xFFFF) {
    case 0:
      return in.SeekTo(offset);
    case 1:
      return in.SeekTo(static_cast<int64_t>(in.pos()) + offset);
    default:
      return kStreamFailed;
  }
}

int32_t SeekInflate(HostStream* s, uint32_t whence, uint32_t offset) {
  int64_t wide = (whence & 0xFFFF) == 1 ? static_cast<int64_t>(static_cast<int32_t>(offset))
                                        : static_cast<int64_t>(offset);
  return SeekWideInflate(s, whence, wide);
}

int32_t TellInflate(HostStream* s, uint32_t* pos) {
  uint64_t p = Of(s).pos();
  if (p > std::numeric_limits<uint32_t>::max())
    return kStreamFailed;
  if (pos != nullptr)
    *pos = static_cast<uint32_t>(p);
  return kStreamOk;
}

int32_t TellWideInflate(HostStream* s, int64_t* pos) {
  if (pos != nullptr)
    *pos = static_cast<int64_t>(Of(s).pos());
  return kStreamOk;
}

int32_t GetInfoInflate(HostStream* s, uint32_t id, void* info) {
  if (info == nullptr)
    return kStreamFailed;
  uint32_t value = 0;
  if (id == kInfoPositionGeneration)
    value = Of(s).generation();
  else if (id == kInfoInflateFailed)
    value = Of(s).failed() ? 1 : 0;
  else
    return kStreamFailed;
  std::memcpy(info, &value, sizeof value);
  return kStreamOk;
}

}  // namespace

HostStream* OpenInflateStream(HostStream* source, uint32_t mode) {
  if (source == nullptr || source->read == nullptr || source->seek == nullptr)
    return nullptr;
  if (mode != kInflateModeImage && mode != kInflateModeText)
    return nullptr;
  const StreamSettings& settings = Settings();
  uint64_t limit = mode == kInflateModeText ? settings.textInflateLimit : kNoEnd;
  // ISA-L is loaded when a stream first makes an engine, not here: data
  // inflated at once needs none.
  const bool isal = settings.useIsal && IsalBuilt();
  auto stream = std::make_unique<InflateStream>(source, mode, isal, limit);
  stream->ops.close = kSlot<CloseInflate>;
  stream->ops.read = kSlot<ReadInflate>;
  stream->ops.write = kSlot<WriteInflate>;
  stream->ops.seek = kSlot<SeekInflate>;
  stream->ops.tell = kSlot<TellInflate>;
  stream->ops.getInfo = kSlot<GetInfoInflate>;
  stream->ops.open = kSlot<OpenStream>;
  stream->ops.seekWide = kSlot<SeekWideInflate>;
  stream->ops.tellWide = kSlot<TellWideInflate>;
  g_open.push_back(&stream->inflater);
  CountStreamOpened();
  Inflation().opened++;
  Inflation().openedWithIsal += isal ? 1 : 0;
  // The stream owns itself from here on: its Close slot deletes it.
  return &stream.release()->ops;
}

}  // namespace refhost::internal

namespace refhost {

void CompleteImageChecks() {
  for (internal::Inflater* in : internal::g_open)
    in->FinishCheck();
}

}  // namespace refhost
