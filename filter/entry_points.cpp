// The exported data and the small entry points of the module boundary: the
// routine table a host fetches, the info answers, the user pair, the save
// state copies, and the entry points that do nothing.
#include <string.h>

#include "record/png_proc.h"

extern "C" {

// Filter identifier 1574 as a u16 in machine byte order, the byte 4, and the
// name "PNG"; the rest is zero.
const uint8_t VwPngId[36] = {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    0x06, 0x26,
#else
    0x26, 0x06,
#endif
    4,    'P',  'N', 'G'};

// A zero byte followed by the version text: empty when read as a string.
static const char kVersionText[] = "\0ZEB_VER=8.5.4.9.1901010828";
const char* const version = kVersionText;

// The build date and time texts of info ids 8 and 9, with their NULs.
static const char kBuildDate[12] = "Jan  2 2019";
static const char kBuildTime[9] = "10:30:51";

void VwGetRtns(void** table, uint32_t versionArg) {
  const uint32_t v = versionArg & 0xFFFFu;
  table[34] = nullptr;
  table[35] = nullptr;
  if (v == 0)
    return;

  table[kVwSlotStreamOpen] = reinterpret_cast<void*>(&VwStreamOpen);
  table[kVwSlotStreamSection] = reinterpret_cast<void*>(&VwStreamSection);
  table[kVwSlotStreamRead] = reinterpret_cast<void*>(&VwStreamRead);
  table[kVwSlotStreamTell] = reinterpret_cast<void*>(&VwStreamTell);
  table[kVwSlotStreamSeek] = reinterpret_cast<void*>(&VwStreamSeek);
  table[kVwSlotGetInfo] = reinterpret_cast<void*>(&VwGetInfo);
  table[kVwSlotGetData] = reinterpret_cast<void*>(&VwGetData);
  table[kVwSlotSetData] = reinterpret_cast<void*>(&VwSetData);
  table[kVwSlotLocalUp] = reinterpret_cast<void*>(&VwLocalUp);
  table[kVwSlotLocalDown] = reinterpret_cast<void*>(&VwLocalDown);
  table[kVwSlotAllocProc] = reinterpret_cast<void*>(&VwAllocProc);
  table[kVwSlotFreeProc] = reinterpret_cast<void*>(&VwFreeProc);
  table[kVwSlotSetUser] = reinterpret_cast<void*>(&VwSetUser);
  table[kVwSlotSetSoRtn] = reinterpret_cast<void*>(&VwSetSoRtn);
  table[kVwSlotStreamClose] = reinterpret_cast<void*>(&VwStreamClose);
  table[15] = nullptr;
  table[16] = nullptr;
  table[kVwSlotStreamReadRecord] = reinterpret_cast<void*>(&VwStreamReadRecord);
  if (v <= 18)
    return;

  table[kVwSlotDoSpecial] = reinterpret_cast<void*>(&VwDoSpecial);
  if (v <= 22)
    return;

  for (int k = 19; k <= 22; ++k)
    table[k] = nullptr;
  if (v <= 29)
    return;

  for (int k = 23; k <= 33; ++k)
    table[k] = nullptr;
}

static uint32_t PutU16(void* out, uint16_t value) {
  memcpy(out, &value, sizeof value);
  return 1;
}

static uint32_t PutU32(void* out, uint32_t value) {
  memcpy(out, &value, sizeof value);
  return 1;
}

// The ids VwGetInfo answers. Ids 2, 4, 5, 6 and 10 to 13 answer fixed numbers
// that hosts read of every filter; nothing in the module depends on them.
enum : uint32_t {
  kInfoSaveStateSize = 1,
  kInfoFixed2 = 2,
  kInfoGammaTablesSize = 3,
  kInfoFixed4 = 4,
  kInfoFixed5 = 5,
  kInfoFixed6 = 6,
  kInfoFileId = 7,
  kInfoBuildDate = 8,
  kInfoBuildTime = 9,
  kInfoFixed10 = 10,
  kInfoFixed11 = 11,
  kInfoFixed12 = 12,
  kInfoFixed13 = 13,
};
// The fixed answers: u16 for ids 2 to 11, u32 for ids 12 and 13.
enum : uint16_t {
  kInfo2Answer = 600,
  kInfo4Answer = 400,
  kInfo5Answer = 440,
  kInfo6Answer = 1,
  kInfo10Answer = 0,
  kInfo11Answer = 0,
};
enum : uint32_t { kInfo12Answer = 0x12345678u, kInfo13Answer = 0 };

uint32_t VwGetInfo(void* out, uint32_t id) {
  switch (id & 0xFFFFu) {
    case kInfoSaveStateSize:
      return PutU16(out, sizeof(PngSaveState));
    case kInfoFixed2:
      return PutU16(out, kInfo2Answer);
    case kInfoGammaTablesSize:
      return PutU16(out, sizeof VwPngInit);
    case kInfoFixed4:
      return PutU16(out, kInfo4Answer);
    case kInfoFixed5:
      return PutU16(out, kInfo5Answer);
    case kInfoFixed6:
      return PutU16(out, kInfo6Answer);
    case kInfoFileId: {
      uint16_t fileId;
      memcpy(&fileId, VwPngId, sizeof fileId);
      return PutU16(out, fileId);
    }
    case kInfoBuildDate:
      memcpy(out, kBuildDate, sizeof kBuildDate);
      return 1;
    case kInfoBuildTime:
      memcpy(out, kBuildTime, sizeof kBuildTime);
      return 1;
    case kInfoFixed10:
      return PutU16(out, kInfo10Answer);
    case kInfoFixed11:
      return PutU16(out, kInfo11Answer);
    case kInfoFixed12:
      return PutU32(out, kInfo12Answer);
    case kInfoFixed13:
      return PutU32(out, kInfo13Answer);
    default:
      return 0;
  }
}

void VwLocalUp(uint64_t value, uint64_t* dest, PngProc* proc) {
  *dest = value;
  for (int id = 1; id <= kSoMaxId; ++id) {
    const int slot = kSoSlotOfId[id];
    if (slot >= 0)
      proc->soRtnTable[slot] = &SODummy;
  }
}

void VwLocalDown(uint64_t value, uint64_t* dest) {
  *dest = value;
}

void VwSetUser(uint64_t user1, uint64_t user2, PngProc* proc) {
  proc->userData1 = user1;
  proc->userData2 = user2;
}

// The save state travels as six 64-bit words, bytes 42 and 43 included.
void VwGetData(void* saveArea, PngProc* proc) {
  memcpy(saveArea, &proc->save, sizeof(PngSaveState));
}

void VwSetData(void* saveArea, PngProc* proc) {
  memcpy(&proc->save, saveArea, sizeof(PngSaveState));
}

uint32_t VwDoSpecial(void) {
  return 0;
}

void VwStreamReadRecord(void) {}
void VwGetSectionData(void) {}
void VwSetSectionData(void) {}
void SODummy(void) {}

}  // extern "C"
