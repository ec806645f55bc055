// Host services the module calls: the memory-handle service, the option
// lookup, the XMP reader and the stream object. The module only declares
// them; whatever process loads the module provides the six functions.
#ifndef PNGFILTER_HOST_SERVICES_H_
#define PNGFILTER_HOST_SERVICES_H_

#include <stddef.h>
#include <stdint.h>

#include "layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

// A host memory handle: an opaque 64-bit value, 0 means "no block".
// Memory is reached only between SYSNativeLock and SYSNativeUnlock.
typedef uint64_t MemHandle;

// Stream statuses.
enum {
  kStreamOk = 0,
  kStreamEnd = -9,       // the data has ended (0xFFFFFFF7)
  kStreamBadLength = -1  // a chunk length with its top bit set
};

typedef struct HostStream HostStream;

// The twelve operation slots every stream object begins with. Each operation
// takes the stream itself first, except Open, which is reached through a
// source stream's slot and names its source in the parameter record.
typedef int32_t (*HostStreamClose)(HostStream* s);
typedef int32_t (*HostStreamRead)(HostStream* s, void* buffer, uint32_t count, uint32_t* got);
typedef int32_t (*HostStreamWrite)(HostStream* s,
                                   const void* buffer,
                                   uint32_t count,
                                   uint32_t* put);
// whence kSeekFromStart (0) counts from the start, kSeekFromCurrent (1) from
// the current position; offset is taken as a signed 32-bit number where
// whence is 1.
enum { kSeekFromStart = 0, kSeekFromCurrent = 1 };
typedef int32_t (*HostStreamSeek)(HostStream* s, uint32_t whence, uint32_t offset);
typedef int32_t (*HostStreamTell)(HostStream* s, uint32_t* pos);
typedef int32_t (*HostStreamGetInfo)(HostStream* s, uint32_t id, void* info);
// Open(&newStream, kind, params, 1): kind 8 is a window, kind 19 inflation.
typedef int32_t (*HostStreamOpen)(HostStream** newStream,
                                  uint32_t kind,
                                  void* params,
                                  uint32_t flags);
typedef int32_t (*HostStreamSeekWide)(HostStream* s, uint32_t whence, int64_t offset);
typedef int32_t (*HostStreamTellWide)(HostStream* s, int64_t* pos);
typedef void (*HostStreamSpare)(void);

struct HostStream {
  HostStreamClose close;        // slot 0
  HostStreamRead read;          // slot 1
  HostStreamWrite write;        // slot 2, never called by the module
  HostStreamSeek seek;          // slot 3
  HostStreamTell tell;          // slot 4
  HostStreamGetInfo getInfo;    // slot 5
  HostStreamOpen open;          // slot 6
  HostStreamSeekWide seekWide;  // slot 7
  HostStreamTellWide tellWide;  // slot 8
  HostStreamSpare spare[3];     // slots 9 to 11, only copied
};

enum { kOpenWindow = 8, kOpenInflate = 19 };
enum { kInflateModeImage = 1, kInflateModeText = 7 };

// Open kind 8: a stream over source bytes [start, end).
typedef struct WindowOpenParams {
  HostStream* source;
  uint64_t start;
  uint64_t end;
} WindowOpenParams;

// Open kind 19: the decompressed bytes of the zlib data in source.
// Mode 1: the zlib stream starts at the source's first byte.
// Mode 7: the source starts one byte after the first byte of the zlib stream.
typedef struct InflateOpenParams {
  HostStream* source;
  uint32_t zero8;
  uint32_t mode;
  uint32_t zero16;
  uint32_t zero20;
  uint32_t zero24;
  uint32_t unset28;
  uint64_t zero32;
} InflateOpenParams;

PNGFILTER_LAYOUT_CHECK(sizeof(HostStream) == 96, "HostStream has twelve 8-byte slots");
PNGFILTER_LAYOUT_CHECK(offsetof(HostStream, read) == 8, "Read is slot 1");
PNGFILTER_LAYOUT_CHECK(offsetof(HostStream, seek) == 24, "Seek is slot 3");
PNGFILTER_LAYOUT_CHECK(offsetof(HostStream, tell) == 32, "Tell is slot 4");
PNGFILTER_LAYOUT_CHECK(offsetof(HostStream, getInfo) == 40, "GetInfo is slot 5");
PNGFILTER_LAYOUT_CHECK(offsetof(HostStream, open) == 48, "Open is slot 6");
PNGFILTER_LAYOUT_CHECK(offsetof(HostStream, seekWide) == 56, "SeekWide is slot 7");
PNGFILTER_LAYOUT_CHECK(offsetof(HostStream, tellWide) == 64, "TellWide is slot 8");
PNGFILTER_LAYOUT_CHECK(offsetof(HostStream, spare) == 72, "slots 9 to 11");
PNGFILTER_LAYOUT_CHECK(sizeof(WindowOpenParams) == 24, "window record");
PNGFILTER_LAYOUT_CHECK(offsetof(WindowOpenParams, start) == 8 &&
                           offsetof(WindowOpenParams, end) == 16,
                       "window record offsets");
PNGFILTER_LAYOUT_CHECK(sizeof(InflateOpenParams) == 40, "inflate record");
PNGFILTER_LAYOUT_CHECK(offsetof(InflateOpenParams, mode) == 12, "inflate mode at 12");
PNGFILTER_LAYOUT_CHECK(offsetof(InflateOpenParams, zero32) == 32, "inflate record offset 32");

// Memory-handle service. SYSNativeLock is relied on never to fail for a
// handle the service gave out; a locked handle is unlocked before it is freed.
MemHandle SYSNativeAlloc(uint32_t size);
void* SYSNativeLock(MemHandle handle);
void SYSNativeUnlock(MemHandle handle);
void SYSNativeFree(MemHandle handle);

// Option lookup: value is a u32 preset to 0, size a u32 holding 4.
enum { kOptionHeaderOnly = 338781 };
int32_t UTGetOption(void* optionSet, uint32_t id, uint32_t* value, uint32_t* size);

// The host's XMP reader: reads the packet from stream and reports properties
// through the routine table soTable (the module's 148 output slots followed by
// the two user values).
int32_t XMPSPutDocPropsImp(HostStream* stream,
                           void* soTable,
                           uint64_t userData1,
                           uint64_t userData2);

#ifdef __cplusplus
}
#endif

#endif /* PNGFILTER_HOST_SERVICES_H_ */
