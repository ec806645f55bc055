// The output routine table: where each host routine ID lives among the 148
// slots of the record, and the registration of a routine. The layout is seen
// by the host's XMP reader, which receives the table.
#include "filter/png_proc.h"

// Slot of each routine ID; IDs 0, 119 and 120 have none. Slots 127 and 128
// belong to no ID. ID 121 is also stored in slot 9, the slot of ID 4.
const int16_t kSoSlotOfId[kSoMaxId + 1] = {
    -1,  0,   7,   8,   9,   10,  11,  12,  13,  14,   // IDs 0-9
    15,  16,  17,  18,  19,  20,  21,  22,  23,  24,   // IDs 10-19
    25,  26,  27,  28,  29,  30,  31,  34,  35,  36,   // IDs 20-29
    37,  43,  44,  45,  46,  47,  49,  50,  51,  52,   // IDs 30-39
    53,  54,  55,  56,  57,  58,  59,  60,  61,  62,   // IDs 40-49
    63,  64,  65,  66,  67,  68,  69,  70,  71,  72,   // IDs 50-59
    73,  74,  75,  76,  77,  78,  79,  80,  81,  82,   // IDs 60-69
    84,  85,  86,  87,  88,  89,  91,  92,  93,  94,   // IDs 70-79
    95,  96,  97,  98,  99,  100, 101, 102, 103, 104,  // IDs 80-89
    105, 106, 107, 108, 109, 110, 111, 112, 113, 114,  // IDs 90-99
    115, 116, 117, 118, 48,  119, 120, 121, 122, 39,   // IDs 100-109
    40,  41,  42,  38,  90,  123, 124, 125, 126, -1,   // IDs 110-119
    -1,  129, 83,  130, 131, 132, 133, 134, 135, 3,    // IDs 120-129
    136, 5,   6,   137, 138, 32,  33,  139, 1,   2,    // IDs 130-139
    140, 142, 143, 141, 144, 145, 4,   146, 147,       // IDs 140-148
};

enum { kSoIdAlsoInSlot9 = 121, kSlotOfId4 = 9 };

extern "C" void VwSetSoRtn(uint32_t idArg, SoRtn routine, PngProc* proc) {
  const uint32_t id = idArg & 0xFFFFu;
  if (routine == nullptr)
    routine = &SODummy;
  if (id == 0 || id > kSoMaxId)
    return;
  const int slot = kSoSlotOfId[id];
  if (slot < 0)
    return;
  proc->soRtnTable[slot] = routine;
  if (id == kSoIdAlsoInSlot9)
    proc->soRtnTable[kSlotOfId4] = routine;
}
