// Host streams over a file or a memory buffer, window streams over a byte
// range of another stream, the Open slot shared by every stream kind, and the
// per-thread count of live streams. The inflate stream is in inflate_stream.cpp.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>

#include "refhost/stream_internal.h"
#include "refhost/streams.h"

namespace refhost {
namespace {

struct StreamCounts {
  uint64_t live = 0;
};

StreamCounts& Counts() {
  thread_local StreamCounts counts;
  return counts;
}

// Where a seek lands, or false when the target lies before the start.
bool SeekTarget(uint64_t pos,
                uint32_t whence,
                int64_t offset,
                bool unsignedAbsolute,
                uint64_t* target,
                int32_t* status) {
  int64_t base;
  switch (whence & 0xFFFF) {
    case 0:
      if (unsignedAbsolute) {
        *target = static_cast<uint32_t>(offset);
        return true;
      }
      base = 0;
      break;
    case 1:
      base = static_cast<int64_t>(pos);
      break;
    default:
      *status = kStreamFailed;
      return false;
  }
  if (offset < 0 && (offset == std::numeric_limits<int64_t>::min() || -offset > base)) {
    *status = kStreamEnd;
    return false;
  }
  if (offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) {
    *status = kStreamFailed;
    return false;
  }
  *target = static_cast<uint64_t>(base + offset);
  return true;
}

int32_t WriteNothing(HostStream*, const void*, uint32_t, uint32_t* put) {
  if (put)
    *put = 0;
  return kStreamFailed;
}

void Spare() {}

// Operations common to the stream kinds here: both keep a position and a
// generation that every seek changes.
struct Positioned {
  HostStream ops;  // first, so the record's address is the HostStream
  uint64_t pos = 0;
  uint32_t generation = 0;
};

int32_t TellPositioned(HostStream* s, uint32_t* pos) {
  auto* p = reinterpret_cast<Positioned*>(s);
  if (pos == nullptr)
    return kStreamFailed;
  *pos = static_cast<uint32_t>(p->pos);
  return p->pos > std::numeric_limits<uint32_t>::max() ? kStreamFailed : kStreamOk;
}

int32_t TellWidePositioned(HostStream* s, int64_t* pos) {
  auto* p = reinterpret_cast<Positioned*>(s);
  if (pos == nullptr)
    return kStreamFailed;
  *pos = static_cast<int64_t>(p->pos);
  return kStreamOk;
}

int32_t SeekPositioned(HostStream* s, uint32_t whence, uint32_t offset) {
  auto* p = reinterpret_cast<Positioned*>(s);
  uint64_t target = 0;
  int32_t status = kStreamOk;
  // Relative steps are signed 32-bit numbers, absolute positions unsigned.
  int64_t step = (whence & 0xFFFF) == 1 ? int64_t{static_cast<int32_t>(offset)} : int64_t{offset};
  if (!SeekTarget(p->pos, whence, step, true, &target, &status))
    return status;
  p->pos = target;
  p->generation++;
  return kStreamOk;
}

int32_t SeekWidePositioned(HostStream* s, uint32_t whence, int64_t offset) {
  auto* p = reinterpret_cast<Positioned*>(s);
  uint64_t target = 0;
  int32_t status = kStreamOk;
  if (!SeekTarget(p->pos, whence, offset, false, &target, &status))
    return status;
  p->pos = target;
  p->generation++;
  return kStreamOk;
}

int32_t GetInfoPositioned(HostStream* s, uint32_t id, void* info) {
  auto* p = reinterpret_cast<Positioned*>(s);
  if (id == internal::kInfoPositionGeneration && info != nullptr) {
    std::memcpy(info, &p->generation, sizeof p->generation);
    return kStreamOk;
  }
  return kStreamFailed;
}

HostStream CommonOps() {
  HostStream ops{};
  ops.write = internal::kSlot<WriteNothing>;
  ops.seek = internal::kSlot<SeekPositioned>;
  ops.tell = internal::kSlot<TellPositioned>;
  ops.getInfo = internal::kSlot<GetInfoPositioned>;
  ops.open = internal::kSlot<internal::OpenStream>;
  ops.seekWide = internal::kSlot<SeekWidePositioned>;
  ops.tellWide = internal::kSlot<TellWidePositioned>;
  for (auto& slot : ops.spare)
    slot = Spare;  // does nothing, throws nothing
  return ops;
}

// --- Memory stream ----------------------------------------------

struct MemoryStream {
  Positioned base;
  std::vector<uint8_t> bytes;
};
static_assert(offsetof(MemoryStream, base) == 0);

int32_t ReadMemory(HostStream* s, void* buffer, uint32_t count, uint32_t* got) {
  auto* m = reinterpret_cast<MemoryStream*>(s);
  uint32_t ignored = 0;
  if (got == nullptr)
    got = &ignored;
  *got = 0;
  if (m->base.pos >= m->bytes.size())
    return kStreamEnd;
  uint64_t n = std::min<uint64_t>(count, m->bytes.size() - m->base.pos);
  if (n > 0 && buffer == nullptr)
    return kStreamFailed;
  if (n > 0)
    std::memcpy(buffer, m->bytes.data() + m->base.pos, n);
  m->base.pos += n;
  *got = static_cast<uint32_t>(n);
  return kStreamOk;
}

int32_t CloseMemory(HostStream* s) {
  const std::unique_ptr<MemoryStream> m(reinterpret_cast<MemoryStream*>(s));
  internal::CountStreamClosed();
  return kStreamOk;
}

// --- File stream -------------------------------------------------------------

// Reads the file through a read-only memory map: every read is a copy, and
// readers that jump around the file (the IDAT walk, window streams, several
// inflate cursors) cost no system call. The pages read are given back once
// about kResidentBytes of distinct pages have been touched, so the memory held
// does not grow with the file (a page read again is mapped again from the page
// cache). A page counts once until the pages are given back: small reads into
// pages already mapped, such as chunk headers between the data, add nothing.
// Where the file cannot be mapped it is read by position through one buffer.
// A small file is read whole into that buffer at open: one read costs less
// than setting up a map, faulting its pages in and removing it.
constexpr size_t kFileBufferBytes = size_t{1} << 20;
constexpr uint64_t kSmallFileBytes = uint64_t{64} << 10;
constexpr uint64_t kResidentBytes = uint64_t{512} << 10;
constexpr uint64_t kPageBytes = 65536;  // pages are mapped in runs around a fault

struct FileStream {
  Positioned base;
  int fd = -1;
  uint64_t size = 0;
  const uint8_t* map = nullptr;             // the whole file, when mapped
  uint64_t touchedBytes = 0;                // pages read since the map was last given back
  std::vector<bool> touched;                // by page: read since the map was last given back
  uint64_t touchedLow = 0, touchedEnd = 0;  // the pages [low, end) hold every one touched
  std::vector<uint8_t> buffer;              // bytes [bufferStart, bufferStart + bufferFill)
  uint64_t bufferStart = 0;
  size_t bufferFill = 0;
};
static_assert(offsetof(FileStream, base) == 0);

// Reads n bytes at pos straight from the file; false on an I/O error.
bool ReadAt(const FileStream* f, uint8_t* out, size_t n, uint64_t pos) {
  while (n > 0) {
    ssize_t r = pread(f->fd, out, n, static_cast<off_t>(pos));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    out += r;
    n -= static_cast<size_t>(r);
    pos += static_cast<uint64_t>(r);
  }
  return true;
}

int32_t ReadFile(HostStream* s, void* buffer, uint32_t count, uint32_t* got) {
  auto* f = reinterpret_cast<FileStream*>(s);
  uint32_t ignored = 0;
  if (got == nullptr)
    got = &ignored;
  *got = 0;
  if (f->base.pos >= f->size)
    return kStreamEnd;
  const uint64_t n = std::min<uint64_t>(count, f->size - f->base.pos);
  if (n > 0 && buffer == nullptr)
    return kStreamFailed;
  auto* out = static_cast<uint8_t*>(buffer);
  const uint64_t pos = f->base.pos;
  if (f->map != nullptr) {
    const uint64_t first = pos / kPageBytes, end = (pos + n + kPageBytes - 1) / kPageBytes;
    uint64_t fresh = 0;
    for (uint64_t page = first; page < end; ++page)
      fresh += f->touched[page] ? 0u : 1u;
    if (f->touchedBytes + fresh * kPageBytes > kResidentBytes) {
      // Only the range the touched pages lie in is handed back.
      const uint64_t from = f->touchedLow * kPageBytes;
      const uint64_t to = std::min(f->size, f->touchedEnd * kPageBytes);
      madvise(const_cast<uint8_t*>(f->map) + from, to - from, MADV_DONTNEED);
      FilePageGiveBacks()++;
      std::fill(f->touched.begin() + static_cast<ptrdiff_t>(f->touchedLow),
                f->touched.begin() + static_cast<ptrdiff_t>(f->touchedEnd), false);
      f->touchedBytes = 0;
      fresh = end - first;
    }
    if (f->touchedBytes == 0) {
      f->touchedLow = first;
      f->touchedEnd = end;
    } else {
      f->touchedLow = std::min(f->touchedLow, first);
      f->touchedEnd = std::max(f->touchedEnd, end);
    }
    for (uint64_t page = first; page < end; ++page)
      f->touched[page] = true;
    f->touchedBytes += fresh * kPageBytes;
    std::memcpy(out, f->map + pos, n);
  } else if (n >= kFileBufferBytes) {
    if (!ReadAt(f, out, n, pos))
      return kStreamFailed;
  } else {
    if (pos < f->bufferStart || pos + n > f->bufferStart + f->bufferFill) {
      f->bufferStart = pos;
      f->bufferFill = static_cast<size_t>(std::min<uint64_t>(kFileBufferBytes, f->size - pos));
      if (!ReadAt(f, f->buffer.data(), f->bufferFill, pos)) {
        f->bufferFill = 0;
        return kStreamFailed;
      }
    }
    std::memcpy(out, f->buffer.data() + (pos - f->bufferStart), n);
  }
  f->base.pos += n;
  *got = static_cast<uint32_t>(n);
  return kStreamOk;
}

// A closed file stream kept, with its buffer, for the next one on this
// thread: a run over many small files allocates nothing per file.
std::unique_ptr<FileStream>& SpareFileStream() {
  thread_local std::unique_ptr<FileStream> spare;
  return spare;
}

std::unique_ptr<FileStream> NewFileStream() {
  std::unique_ptr<FileStream> f = std::move(SpareFileStream());
  if (!f)
    return std::make_unique<FileStream>();
  std::vector<uint8_t> buffer = std::move(f->buffer);
  *f = FileStream{};
  f->buffer = std::move(buffer);
  return f;
}

int32_t CloseFile(HostStream* s) {
  std::unique_ptr<FileStream> f(reinterpret_cast<FileStream*>(s));
  if (f->map != nullptr)
    munmap(const_cast<uint8_t*>(f->map), f->size);
  close(f->fd);
  internal::CountStreamClosed();
  // The large buffer of a file read by position is not kept.
  if (f->buffer.size() <= kSmallFileBytes)
    SpareFileStream() = std::move(f);
  return kStreamOk;
}

// --- Window stream -----------------------------------------------------------

struct WindowStream {
  Positioned base;
  HostStream* source = nullptr;
  uint64_t start = 0;
  uint64_t end = 0;
};
static_assert(offsetof(WindowStream, base) == 0);

// Moves the source to an absolute position, with the 32-bit Seek when the
// position fits (some sources provide only that one).
int32_t SeekSourceTo(HostStream* source, uint64_t pos) {
  if (pos <= std::numeric_limits<uint32_t>::max())
    return source->seek(source, kSeekFromStart, static_cast<uint32_t>(pos));
  if (source->seekWide == nullptr)
    return kStreamFailed;
  return source->seekWide(source, kSeekFromStart, static_cast<int64_t>(pos));
}

int32_t ReadWindow(HostStream* s, void* buffer, uint32_t count, uint32_t* got) {
  auto* w = reinterpret_cast<WindowStream*>(s);
  uint32_t ignored = 0;
  if (got == nullptr)
    got = &ignored;
  *got = 0;
  uint64_t length = w->end - w->start;
  if (w->base.pos >= length)
    return kStreamEnd;
  uint64_t want = std::min<uint64_t>(count, length - w->base.pos);
  if (want == 0)
    return kStreamOk;
  if (buffer == nullptr)
    return kStreamFailed;
  // The source is shared with other readers: place it on every read.
  int32_t status = SeekSourceTo(w->source, w->start + w->base.pos);
  if (status != kStreamOk)
    return status;
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < want) {
    uint32_t n = 0;
    status = w->source->read(w->source, out + done, static_cast<uint32_t>(want - done), &n);
    done += std::min<uint64_t>(n, want - done);
    if (status != kStreamOk || n == 0)
      break;
  }
  w->base.pos += done;
  *got = static_cast<uint32_t>(done);
  if (done > 0)
    return kStreamOk;  // a short read: the next one reports why
  return status != kStreamOk ? status : kStreamEnd;
}

int32_t CloseWindow(HostStream* s) {
  const std::unique_ptr<WindowStream> w(reinterpret_cast<WindowStream*>(s));
  internal::CountStreamClosed();
  return kStreamOk;
}

HostStream* MakeWindow(const WindowOpenParams& p) {
  auto w = std::make_unique<WindowStream>();
  w->base.ops = CommonOps();
  w->base.ops.close = internal::kSlot<CloseWindow>;
  w->base.ops.read = internal::kSlot<ReadWindow>;
  w->source = p.source;
  w->start = p.start;
  w->end = p.end;
  internal::CountStreamOpened();
  return &w.release()->base.ops;  // deleted by its Close slot
}

}  // namespace

namespace internal {

void CountStreamOpened() {
  Counts().live++;
}

void CountStreamClosed() {
  if (Counts().live > 0)
    Counts().live--;
}

int32_t OpenStream(HostStream** newStream, uint32_t kind, void* params, uint32_t) {
  if (newStream == nullptr || params == nullptr)
    return kStreamFailed;
  switch (kind & 0xFFFF) {
    case kOpenWindow: {
      WindowOpenParams p;
      std::memcpy(&p, params, sizeof p);
      if (!Settings().allowWindow || p.source == nullptr || p.source->read == nullptr ||
          p.source->seek == nullptr || p.start > p.end)
        return kStreamFailed;
      *newStream = MakeWindow(p);
      return kStreamOk;
    }
    case kOpenInflate: {
      InflateOpenParams p;
      std::memcpy(&p, params, sizeof p);
      if (!Settings().allowInflate || p.source == nullptr)
        return kStreamFailed;
      HostStream* s = OpenInflateStream(p.source, p.mode);
      if (s == nullptr)
        return kStreamFailed;
      *newStream = s;
      return kStreamOk;
    }
    default:
      return kStreamFailed;
  }
}

}  // namespace internal

HostStream* OpenMemoryStream(std::vector<uint8_t> bytes) {
  auto m = std::make_unique<MemoryStream>();
  m->base.ops = CommonOps();
  m->base.ops.close = internal::kSlot<CloseMemory>;
  m->base.ops.read = internal::kSlot<ReadMemory>;
  m->bytes = std::move(bytes);
  internal::CountStreamOpened();
  return &m.release()->base.ops;  // deleted by its Close slot
}

HostStream* OpenFileStream(const std::string& path) {
  int error = 0;
  return OpenFileStream(path, &error);
}

HostStream* OpenFileStream(const std::string& path, int* error) {
  uint64_t size = 0;
  return OpenFileStream(path, error, &size);
}

HostStream* OpenFileStream(const std::string& path, int* error, uint64_t* size) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return nullptr;
  }
  std::unique_ptr<FileStream> f = NewFileStream();
  f->base.ops = CommonOps();
  f->base.ops.close = internal::kSlot<CloseFile>;
  f->base.ops.read = internal::kSlot<ReadFile>;
  f->fd = fd;
  f->size = static_cast<uint64_t>(st.st_size);
  *size = f->size;
  if (f->size > 0 && f->size <= kSmallFileBytes) {
    // A kept buffer is taken as it is: the read fills what is used of it.
    const auto bytes = static_cast<size_t>(f->size);
    if (f->buffer.size() < bytes)
      f->buffer.resize(bytes);
    if (ReadAt(f.get(), f->buffer.data(), bytes, 0)) {
      f->bufferFill = bytes;
      internal::CountStreamOpened();
      return &f.release()->base.ops;  // deleted by its Close slot
    }
  }
  void* map = f->size > 0 && Settings().mapFiles
                  ? mmap(nullptr, f->size, PROT_READ, MAP_PRIVATE, fd, 0)
                  : MAP_FAILED;
  if (map != MAP_FAILED) {
    f->map = static_cast<const uint8_t*>(map);
    f->touched.assign((f->size + kPageBytes - 1) / kPageBytes, false);
  } else {
    f->buffer.resize(kFileBufferBytes);
  }
  internal::CountStreamOpened();
  return &f.release()->base.ops;  // deleted by its Close slot
}

void CloseStream(HostStream* s) {
  if (s != nullptr)
    s->close(s);
}

uint64_t LiveStreamCount() {
  return Counts().live;
}

StreamSettings& Settings() {
  thread_local StreamSettings settings;
  return settings;
}

uint64_t& FilePageGiveBacks() {
  thread_local uint64_t count = 0;
  return count;
}

InflateCounters& Inflation() {
  thread_local InflateCounters counters;
  return counters;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in)
    return {};
  const std::streamoff size = in.tellg();
  if (size < 0)
    return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size))
    return {};
  return bytes;
}

}  // namespace refhost
