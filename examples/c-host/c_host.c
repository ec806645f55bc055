/* A host for the pngfilter module, in plain C99: it loads the module with
 * dlopen, provides the six host services, a file stream, a window stream
 * (Open kind 8) and an inflate stream over zlib (Open kind 19), drives one
 * document through the calling order, and prints the image header, the text
 * properties, the XMP packet's place and a checksum of the rows.
 *
 *   cc -std=c99 -Wall -Wextra -pedantic -rdynamic c_host.c -ldl -lz -o c-host
 *   c-host [--module PATH] [--header-only] [--rows-per-read N [--resume]] FILE
 *
 * --rows-per-read N stops every read call after N rows; --resume then
 * starts each call from the state kept after the previous one.
 *
 * -rdynamic exports the host services from the program; without it the
 * module fails to load with "undefined symbol: SYSNativeUnlock".
 * Exit status: 0 the document was delivered whole, 1 it was not, 2 bad
 * arguments, an unreadable file or no usable module. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <pngfilter/pngfilter.h>

enum { kFailed = -2 }; /* any nonzero status other than kStreamEnd */

/* The module loaded when no --module is given: the build may name the
 * installed file; else the loader's search path finds it by name. */
#ifndef C_HOST_MODULE
#define C_HOST_MODULE "libpngfilter.so.1"
#endif

/* ---- Memory services: a handle is the address of a block record. ------- */

typedef struct Block {
  uint64_t size;
  uint64_t locks;
  unsigned char data[]; /* 16-byte aligned: the record is 16 bytes */
} Block;

static long liveBlocks; /* handed out and not yet freed */
static long misuses;    /* unlocks without a lock, frees of locked blocks */

MemHandle SYSNativeAlloc(uint32_t size) {
  Block* b = malloc(sizeof(Block) + size);
  if (b == NULL)
    return 0; /* the module reports 13 or ends the document */
  b->size = size;
  b->locks = 0;
  liveBlocks++;
  return (MemHandle)(uintptr_t)b;
}

void* SYSNativeLock(MemHandle handle) { /* relied on never to fail */
  Block* b = (Block*)(uintptr_t)handle;
  b->locks++;
  return b->data;
}

void SYSNativeUnlock(MemHandle handle) {
  Block* b = (Block*)(uintptr_t)handle;
  if (b->locks == 0)
    misuses++;
  else
    b->locks--;
}

void SYSNativeFree(MemHandle handle) {
  Block* b = (Block*)(uintptr_t)handle;
  if (b == NULL)
    return;
  if (b->locks != 0)
    misuses++;
  free(b);
  liveBlocks--;
}

/* ---- Option lookup and XMP reader. ------------------------------------ */

/* The option set is whatever the host puts in the fourth open word. */
typedef struct Options {
  uint32_t headerOnly;
} Options;

int32_t UTGetOption(void* optionSet, uint32_t id, uint32_t* value, uint32_t* size) {
  const Options* options = optionSet;
  if (id != kOptionHeaderOnly || *size < 4)
    return -1;
  *value = options->headerOnly; /* bit 0: stop after the header */
  return 0;
}

/* Called only when a document asks for XMP as document properties; this
 * host asks for it as an object, so the reader only has to exist. */
int32_t XMPSPutDocPropsImp(HostStream* stream, void* soTable, uint64_t u1, uint64_t u2) {
  (void)stream, (void)soTable, (void)u1, (void)u2;
  return 0;
}

/* ---- Streams: each record begins with the twelve operation slots. ------ */

static long liveStreams; /* opened and not yet closed */

typedef struct FileStream {
  HostStream ops;
  FILE* file;
} FileStream;

typedef struct WindowStream {
  HostStream ops;
  HostStream* source;
  uint64_t start, end, pos;
} WindowStream;

typedef struct InflateStream {
  HostStream ops;
  HostStream* source;
  uint32_t mode;
  z_stream z;
  int zReady;      /* z holds an initialised inflater */
  int done;        /* the data ended, or is corrupt from here on */
  int putBackCmf;  /* mode 7: the zlib header's first byte is not in source */
  uint64_t outPos; /* decompressed bytes produced so far */
  uint64_t target; /* the read position the last Seek asked for */
  unsigned char in[16384];
} InflateStream;

static int32_t NoWrite(HostStream* s, const void* b, uint32_t n, uint32_t* put) {
  (void)s, (void)b, (void)n;
  *put = 0;
  return kFailed;
}
static int32_t NoInfo(HostStream* s, uint32_t id, void* info) {
  (void)s, (void)id, (void)info;
  return kFailed;
}
static int32_t NoSeekWide(HostStream* s, uint32_t whence, int64_t offset) {
  (void)s, (void)whence, (void)offset;
  return kFailed;
}
static int32_t NoTellWide(HostStream* s, int64_t* pos) {
  (void)s, (void)pos;
  return kFailed;
}
static int32_t OpenStream(HostStream** made, uint32_t kind, void* params, uint32_t flags);

/* Slots every stream kind shares; Close, Read, Seek and Tell are its own. */
static HostStream CommonOps(void) {
  HostStream ops;
  memset(&ops, 0, sizeof ops);
  ops.write = NoWrite;
  ops.getInfo = NoInfo;
  ops.open = OpenStream;
  ops.seekWide = NoSeekWide;
  ops.tellWide = NoTellWide;
  return ops;
}

/* Where a Seek lands: whence 0 takes offset unsigned, whence 1 as a signed
 * 32-bit step. False for a target before the start or another whence. */
static int SeekTarget(uint64_t pos, uint32_t whence, uint32_t offset, uint64_t* target) {
  int64_t to;
  if ((whence & 0xFFFF) == 0) {
    *target = offset;
    return 1;
  }
  if ((whence & 0xFFFF) != 1)
    return 0;
  to = (int64_t)pos + (int32_t)offset;
  if (to < 0)
    return 0;
  *target = (uint64_t)to;
  return 1;
}

/* The file: a short read near the end has status 0, a read at the end
 * status -9 and nothing delivered. Seeks past the end are allowed. */
static int32_t FileRead(HostStream* s, void* buffer, uint32_t count, uint32_t* got) {
  FileStream* f = (FileStream*)s;
  size_t n = count > 0 ? fread(buffer, 1, count, f->file) : 0;
  *got = (uint32_t)n;
  if (n == 0 && count > 0)
    return ferror(f->file) ? kFailed : kStreamEnd;
  return kStreamOk;
}
static int32_t FileSeek(HostStream* s, uint32_t whence, uint32_t offset) {
  FileStream* f = (FileStream*)s;
  long pos = ftell(f->file);
  uint64_t target;
  if (pos < 0 || !SeekTarget((uint64_t)pos, whence, offset, &target))
    return kStreamEnd;
  return fseek(f->file, (long)target, SEEK_SET) == 0 ? kStreamOk : kFailed;
}
static int32_t FileTell(HostStream* s, uint32_t* pos) {
  long at = ftell(((FileStream*)s)->file);
  if (at < 0 || (uint64_t)at > UINT32_MAX)
    return kFailed;
  *pos = (uint32_t)at;
  return kStreamOk;
}
static int32_t FileClose(HostStream* s) {
  fclose(((FileStream*)s)->file);
  free(s);
  liveStreams--;
  return kStreamOk;
}
static HostStream* OpenFile(const char* path) {
  FileStream* f = malloc(sizeof *f);
  if (f == NULL || (f->file = fopen(path, "rb")) == NULL) {
    free(f);
    return NULL;
  }
  f->ops = CommonOps();
  f->ops.close = FileClose;
  f->ops.read = FileRead;
  f->ops.seek = FileSeek;
  f->ops.tell = FileTell;
  liveStreams++;
  return &f->ops;
}

/* Open kind 8: the bytes [start, end) of the source. The module reads the
 * source itself between window reads, so every read places it anew. */
static int32_t WindowRead(HostStream* s, void* buffer, uint32_t count, uint32_t* got) {
  WindowStream* w = (WindowStream*)s;
  uint64_t left = w->pos < w->end - w->start ? w->end - w->start - w->pos : 0;
  uint32_t want = count < left ? count : (uint32_t)left;
  int32_t status;
  *got = 0;
  if (want == 0)
    return count > 0 ? kStreamEnd : kStreamOk;
  status = w->source->seek(w->source, 0, (uint32_t)(w->start + w->pos));
  if (status == kStreamOk)
    status = w->source->read(w->source, buffer, want, got);
  w->pos += *got;
  return status;
}
static int32_t WindowSeek(HostStream* s, uint32_t whence, uint32_t offset) {
  WindowStream* w = (WindowStream*)s;
  return SeekTarget(w->pos, whence, offset, &w->pos) ? kStreamOk : kStreamEnd;
}
static int32_t WindowTell(HostStream* s, uint32_t* pos) {
  *pos = (uint32_t)((WindowStream*)s)->pos;
  return kStreamOk;
}
static int32_t WindowClose(HostStream* s) {
  free(s); /* the source is not ours to close */
  liveStreams--;
  return kStreamOk;
}

/* Open kind 19: the decompressed bytes of the zlib data in the source.
 * Mode 1 (image data): the source starts at the zlib header. Mode 7 (text):
 * it starts at the header's second byte (FLG); the first (CMF) is put back
 * as the one value with method 8 whose check bits fit that FLG. */
static int InflateRestart(InflateStream* z) {
  if (z->zReady)
    inflateEnd(&z->z);
  memset(&z->z, 0, sizeof z->z);
  z->done = 0;
  z->outPos = 0;
  z->putBackCmf = z->mode == kInflateModeText;
  z->zReady = inflateInit(&z->z) == Z_OK;
  return z->zReady && z->source->seek(z->source, 0, 0) == kStreamOk;
}

static unsigned char CmfFor(unsigned flg) {
  unsigned info;
  for (info = 0; info < 8; info++) {
    if ((((info << 4 | 8) << 8) | flg) % 31 == 0)
      return (unsigned char)(info << 4 | 8);
  }
  return 0; /* nothing fits: zlib rejects the header */
}

/* Inflates up to count bytes at outPos; corrupt data ends the stream there. */
static uint32_t InflateSome(InflateStream* z, unsigned char* out, uint32_t count) {
  z->z.next_out = out;
  z->z.avail_out = count;
  while (z->z.avail_out > 0 && !z->done) {
    int rc;
    if (z->z.avail_in == 0) {
      uint32_t got = 0;
      unsigned skip = z->putBackCmf ? 1 : 0;
      z->source->read(z->source, z->in + skip, sizeof z->in - skip, &got);
      if (got == 0) {
        z->done = 1; /* the compressed data ended before the stream did */
        break;
      }
      if (skip) {
        z->in[0] = CmfFor(z->in[1]);
        z->putBackCmf = 0;
      }
      z->z.next_in = z->in;
      z->z.avail_in = got + skip;
    }
    rc = inflate(&z->z, Z_NO_FLUSH);
    if (rc != Z_OK)
      z->done = 1; /* the end of the stream, or data zlib rejects */
  }
  z->outPos += count - z->z.avail_out;
  return count - z->z.avail_out;
}

static int32_t InflateRead(HostStream* s, void* buffer, uint32_t count, uint32_t* got) {
  InflateStream* z = (InflateStream*)s;
  unsigned char skip[4096];
  /* A seek only records its target: inflate up to it now. */
  while (z->outPos < z->target && !z->done) {
    uint64_t gap = z->target - z->outPos;
    InflateSome(z, skip, gap < sizeof skip ? (uint32_t)gap : (uint32_t)sizeof skip);
  }
  *got = 0;
  if (z->outPos == z->target) { /* else the target lies past the end */
    *got = InflateSome(z, buffer, count);
    z->target = z->outPos;
  }
  return *got == 0 && count > 0 ? kStreamEnd : kStreamOk;
}

/* The rows of an interlaced image lie in seven passes one after the other,
 * so the module seeks backward as well as forward. A backward seek starts
 * inflating afresh: simple, and fine for small images (a host for large
 * ones keeps inflater snapshots or several inflaters). */
static int32_t InflateSeek(HostStream* s, uint32_t whence, uint32_t offset) {
  InflateStream* z = (InflateStream*)s;
  uint64_t target;
  if (!SeekTarget(z->target, whence, offset, &target))
    return kStreamEnd;
  if (target < z->outPos && !InflateRestart(z))
    return kFailed;
  z->target = target;
  return kStreamOk;
}
static int32_t InflateTell(HostStream* s, uint32_t* pos) {
  *pos = (uint32_t)((InflateStream*)s)->target;
  return kStreamOk;
}
static int32_t InflateClose(HostStream* s) {
  InflateStream* z = (InflateStream*)s;
  if (z->zReady)
    inflateEnd(&z->z);
  free(z);
  liveStreams--;
  return kStreamOk;
}

/* Slot 6 of every stream: Open(&newStream, kind, params, 1). On failure
 * *made is left alone. */
static int32_t OpenStream(HostStream** made, uint32_t kind, void* params, uint32_t flags) {
  (void)flags;
  if (kind == kOpenWindow) {
    const WindowOpenParams* p = params;
    WindowStream* w = malloc(sizeof *w);
    if (w == NULL || p->end < p->start) {
      free(w);
      return kFailed;
    }
    w->ops = CommonOps();
    w->ops.close = WindowClose;
    w->ops.read = WindowRead;
    w->ops.seek = WindowSeek;
    w->ops.tell = WindowTell;
    w->source = p->source;
    w->start = p->start;
    w->end = p->end;
    w->pos = 0;
    *made = &w->ops;
    liveStreams++;
    return kStreamOk;
  }
  if (kind == kOpenInflate) {
    const InflateOpenParams* p = params;
    InflateStream* z = calloc(1, sizeof *z);
    if (z == NULL)
      return kFailed;
    z->ops = CommonOps();
    z->ops.close = InflateClose;
    z->ops.read = InflateRead;
    z->ops.seek = InflateSeek;
    z->ops.tell = InflateTell;
    z->source = p->source;
    z->mode = p->mode;
    liveStreams++;
    if ((p->mode != kInflateModeImage && p->mode != kInflateModeText) || !InflateRestart(z)) {
      InflateClose(&z->ops);
      return kFailed;
    }
    *made = &z->ops;
    return kStreamOk;
  }
  return kFailed;
}

/* ---- Output routines: what the host receives, kept in a Doc. --------- */

typedef struct Text {
  char* bytes;
  size_t length, capacity;
} Text;

typedef struct Doc {
  PngBitmapHeader header;
  int haveHeader;
  uint32_t rows;
  uLong crc;                          /* CRC-32 of every row's bytes, each followed by its alpha */
  int ended;                          /* SOSignalBreak(2, 0) came: the image is complete or ends */
  uint32_t rowsPerRead, rowsThisCall; /* stop a read call after so many rows */
  int errors;                         /* SOReportError calls */
  int inProperty, inName, named;
  Text name, value;
  uint32_t xmpPosition, xmpLength;
  int haveXmp;
} Doc;

static Doc* DocOf(uint64_t user1) {
  return (Doc*)(uintptr_t)user1;
}

static void Append(Text* t, unsigned char byte) {
  if (t->length + 1 > t->capacity) {
    size_t capacity = t->capacity ? 2 * t->capacity : 64;
    char* grown = realloc(t->bytes, capacity);
    if (grown == NULL)
      return;
    t->bytes = grown;
    t->capacity = capacity;
  }
  t->bytes[t->length++] = (char)byte;
}

/* Prints a text as UTF-8 with newlines, backslashes and other control
 * characters escaped, so that one property is one line. */
static void PrintText(const Text* t) {
  size_t i;
  for (i = 0; i < t->length; i++) {
    unsigned char c = (unsigned char)t->bytes[i];
    if (c == '\\')
      fputs("\\\\", stdout);
    else if (c == '\n')
      fputs("\\n", stdout);
    else if (c < 0x20 || c == 0x7F)
      printf("\\x%02x", c);
    else
      putchar(c);
  }
}

static uint32_t SignalBreak(uint32_t kind, uint32_t zero, uint64_t u1, uint64_t u2) {
  (void)zero, (void)u2;
  if (kind == kBreakEnd) {
    DocOf(u1)->ended = 1;
    return 1; /* acknowledged: no more rows in this document */
  }
  /* kBreakRow: 0 goes on with the next row in the same call. */
  return ++DocOf(u1)->rowsThisCall == DocOf(u1)->rowsPerRead;
}

static void ReportError(uint32_t code, uint64_t u1, uint64_t u2) {
  (void)code, (void)u2;
  DocOf(u1)->errors++;
}

static void ImageHeader(PngBitmapHeader* header, uint64_t u1, uint64_t u2) {
  (void)u2;
  DocOf(u1)->header = *header;
  DocOf(u1)->haveHeader = 1;
}

/* Rows carry (width x outBitsPerPixel + 7) / 8 meaningful bytes. */
static void AddRow(Doc* d, const uint8_t* pixels, const uint8_t* alpha) {
  uint64_t bytes = ((uint64_t)d->header.imageWidth * d->header.outBitsPerPixel + 7) / 8;
  d->crc = crc32(d->crc, pixels, (uInt)bytes);
  if (alpha != NULL)
    d->crc = crc32(d->crc, alpha, (uInt)d->header.imageWidth);
  d->rows++;
}

static void PutRow(uint8_t* pixels, uint64_t u1, uint64_t u2) {
  (void)u2;
  AddRow(DocOf(u1), pixels, NULL);
}

static void PutRowAlpha(uint8_t* pixels, uint8_t* alpha, uint32_t mode, uint64_t u1, uint64_t u2) {
  (void)mode, (void)u2; /* mode 1: RGB and alpha; 0x20: grey and alpha */
  AddRow(DocOf(u1), pixels, alpha);
}

/* A text property: TagBegin(property) TagBegin(name) name characters
 * TagEnd(name) value characters TagEnd(property). The image properties
 * use the same property tag with no name tag inside. */
static void TagBegin(uint32_t kind, uint32_t tag, void* info, uint64_t u1, uint64_t u2) {
  Doc* d = DocOf(u1);
  (void)tag, (void)info, (void)u2;
  if (kind == TagKindProperty) {
    d->inProperty = 1;
    d->named = d->inName = 0;
    d->name.length = d->value.length = 0;
  } else if (kind == TagKindPropertyName && d->inProperty) {
    d->inName = d->named = 1;
  }
}

static void TagEnd(uint32_t kind, uint32_t tag, uint64_t u1, uint64_t u2) {
  Doc* d = DocOf(u1);
  (void)tag, (void)u2;
  if (kind == TagKindPropertyName) {
    d->inName = 0;
  } else if (kind == TagKindProperty && d->inProperty) {
    if (d->named) {
      fputs("text: ", stdout);
      PrintText(&d->name);
      fputs(" = ", stdout);
      PrintText(&d->value);
      putchar('\n');
    }
    d->inProperty = 0;
  }
}

/* Each unit carries one byte: Latin-1 is widened to UTF-8, UTF-8 kept. */
static void PutChars(uint16_t* units, uint16_t count, uint32_t charset, uint64_t u1, uint64_t u2) {
  Doc* d = DocOf(u1);
  Text* t = d->inName ? &d->name : &d->value;
  uint16_t i;
  (void)u2;
  if (!d->inProperty)
    return;
  for (i = 0; i < count; i++) {
    unsigned byte = units[i] & 0xFF;
    if (charset == CharsetLatin1 && byte >= 0x80) {
      Append(t, (unsigned char)(0xC0 | byte >> 6));
      Append(t, (unsigned char)(0x80 | (byte & 0x3F)));
    } else {
      Append(t, (unsigned char)byte);
    }
  }
}

/* XMP as an object: the host is told where the packet lies in the file. */
static void ObjectBegin(uint32_t* objectId, uint64_t u1, uint64_t u2) {
  (void)u1, (void)u2;
  *objectId = 1;
}
static void ObjectSource(uint32_t form,
                         uint32_t position,
                         uint32_t length,
                         uint64_t u1,
                         uint64_t u2) {
  Doc* d = DocOf(u1);
  (void)form, (void)u2;
  d->xmpPosition = position;
  d->xmpLength = length;
  d->haveXmp = 1;
}

/* ---- The document. ------------------------------------------------------ */

static const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

/* dlsym gives an object pointer; ISO C converts it to a function pointer
 * only through the bytes. */
static VwGetRtnsFn LoadModule(const char* path) {
  VwGetRtnsFn getRtns = NULL;
  void* symbol;
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "c-host: cannot load %s: %s\n", path, dlerror());
    return NULL;
  }
  symbol = dlsym(lib, "VwGetRtns");
  if (symbol == NULL) {
    fprintf(stderr, "c-host: %s is not a pngfilter module: %s\n", path, dlerror());
    return NULL;
  }
  memcpy(&getRtns, &symbol, sizeof getRtns);
  return getRtns;
}

int main(int argc, char** argv) {
  const char* modulePath = C_HOST_MODULE;
  const char* path = NULL;
  Options options = {0};
  uint64_t openWords[4] = {0, 0, 0, 0};
  OpenInfo info;
  VwRtnTable rtns;
  VwGetRtnsFn getRtns;
  HostStream* file;
  PngProc* proc;
  Doc doc;
  uint64_t local = 0;
  uint32_t openStatus, sectionStatus = 0, reads = 0;
  unsigned char signature[8];
  uint32_t got = 0, rowsPerRead = 0;
  PngSaveState state;
  int i, ok, usage = 0, resume = 0, sectionErrors;

  for (i = 1; i < argc && usage == 0; i++) {
    if (strcmp(argv[i], "--module") == 0 && i + 1 < argc)
      modulePath = argv[++i];
    else if (strcmp(argv[i], "--header-only") == 0)
      options.headerOnly = 1;
    else if (strcmp(argv[i], "--rows-per-read") == 0 && i + 1 < argc)
      rowsPerRead = (uint32_t)strtoul(argv[++i], NULL, 10);
    else if (strcmp(argv[i], "--resume") == 0)
      resume = 1;
    else if (path == NULL && argv[i][0] != '-')
      path = argv[i];
    else
      usage = 1;
  }
  if (path == NULL || usage) {
    fprintf(stderr,
            "usage: c-host [--module PATH] [--header-only] [--rows-per-read N [--resume]] "
            "FILE\n");
    return 2;
  }
  if ((getRtns = LoadModule(modulePath)) == NULL)
    return 2;
  /* The host identifies the file; the module never looks at the signature. */
  if ((file = OpenFile(path)) == NULL) {
    printf("result: cannot read %s\n", path);
    return 1;
  }
  if (file->read(file, signature, 8, &got) != kStreamOk || got != 8 ||
      memcmp(signature, kPngSignature, 8) != 0) {
    file->close(file);
    printf("result: not a PNG file\n");
    return 1;
  }

  /* Routine table, then one instance record per document. */
  memset(&rtns, 0, sizeof rtns);
  getRtns((void**)&rtns, kVwRtnsVersion);
  proc = rtns.allocProc();
  if (proc == NULL) {
    file->close(file);
    return 2;
  }
  memset(&doc, 0, sizeof doc);
  doc.crc = crc32(0, NULL, 0);
  doc.rowsPerRead = rowsPerRead;
  rtns.localUp(0, &local, proc); /* every output slot becomes SODummy */
  rtns.setSoRtn(kSoSignalBreak, (SoRtn)SignalBreak, proc);
  rtns.setSoRtn(kSoReportError, (SoRtn)ReportError, proc);
  rtns.setSoRtn(kSoImageHeader, (SoRtn)ImageHeader, proc);
  rtns.setSoRtn(kSoPutRow, (SoRtn)PutRow, proc);
  rtns.setSoRtn(kSoPutRowAlpha, (SoRtn)PutRowAlpha, proc);
  rtns.setSoRtn(kSoTagBegin, (SoRtn)TagBegin, proc);
  rtns.setSoRtn(kSoTagEnd, (SoRtn)TagEnd, proc);
  rtns.setSoRtn(kSoPutChars, (SoRtn)PutChars, proc);
  rtns.setSoRtn(kSoObjectBegin, (SoRtn)ObjectBegin, proc);
  rtns.setSoRtn(kSoObjectSource, (SoRtn)ObjectSource, proc);
  rtns.setUser((uint64_t)(uintptr_t)&doc, 0, proc); /* passed to every routine */

  /* XMP as an object; the fourth open word is the option set. */
  memset(&info, 0, sizeof info);
  info.flags = kOpenXmpAsObject;
  openWords[3] = (uint64_t)(uintptr_t)&options;
  info.openWords = openWords;
  openStatus = rtns.streamOpen(file, kPngFileId, NULL, &info, proc);
  if (openStatus == kVwOk) {
    sectionStatus = rtns.streamSection(file, proc); /* properties, text, header */
    /* Rows until the end signal; an error reported by a read ends the
     * document too (a failed read sends no end signal). */
    sectionErrors = doc.errors;
    while (sectionStatus == kVwOk && !doc.ended && doc.errors == sectionErrors) {
      if (resume && reads > 0) {
        file->seek(file, 0, 0); /* as another reader of the file might */
        rtns.setData(&state, proc);
        rtns.streamSeek(file, proc);
      }
      doc.rowsThisCall = 0;
      rtns.streamRead(file, proc);
      reads++;
      if (resume) { /* keep the place: the file position, then the state */
        rtns.streamTell(file, proc);
        rtns.getData(&state, proc);
      }
    }
  }
  rtns.streamClose(file, proc); /* also after a failed open */
  rtns.freeProc(proc);
  file->close(file);

  if (doc.haveHeader) {
    const PngBitmapHeader* h = &doc.header;
    printf(
        "image: width=%lu height=%lu colorModel=%lu bitsPerPixel=%lu xResolution=%lu "
        "yResolution=%lu transparency=0x%lx\n",
        (unsigned long)h->imageWidth, (unsigned long)h->imageHeight, (unsigned long)h->colorModel,
        (unsigned long)h->outBitsPerPixel, (unsigned long)h->xResolution,
        (unsigned long)h->yResolution, (unsigned long)h->transparencyFlags);
  }
  if (doc.haveXmp)
    printf("xmp: position=%lu length=%lu\n", (unsigned long)doc.xmpPosition,
           (unsigned long)doc.xmpLength);
  printf("rows: %lu in %lu read calls, crc32=%08lx\n", (unsigned long)doc.rows,
         (unsigned long)reads, (unsigned long)doc.crc);
  free(doc.name.bytes);
  free(doc.value.bytes);
  /* Everything the module took is back: blocks freed, streams closed. */
  if (liveBlocks != 0 || misuses != 0 || liveStreams != 0) {
    printf("result: not released (%ld blocks, %ld streams left, %ld misuses)\n", liveBlocks,
           liveStreams, misuses);
    return 1;
  }
  ok = openStatus == kVwOk && sectionStatus == kVwOk && doc.errors == 0 &&
       (options.headerOnly || (doc.haveHeader && doc.rows == doc.header.imageHeight));
  if (ok)
    printf("result: ok\n");
  else
    printf("result: failed (open %lu, section %lu, %d errors)\n", (unsigned long)openStatus,
           (unsigned long)sectionStatus, doc.errors);
  return ok ? 0 : 1;
}
