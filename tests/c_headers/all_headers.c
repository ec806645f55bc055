/* Includes every public header and uses its declarations the way a host
 * does, so that C (C99 and later) and C++ compilers both have to accept the
 * types, constants, slot table and layout checks. */
#include "pngfilter/host_services.h"
#include "pngfilter/layout_check.h"
#include "pngfilter/pngfilter.h"
#include "pngfilter/so_routines.h"
#include "pngfilter/vw_api.h"

static uint32_t PutRowCalls;

static void PutRow(uint8_t* pixels, uint64_t u1, uint64_t u2) {
  (void)pixels;
  (void)u1;
  (void)u2;
  PutRowCalls++;
}

/* The routine of ID 30 in a table of slots, found through the public map. */
static SoPutRowFn RowRoutine(SoRtn* slots) {
  return (SoPutRowFn)slots[kSoSlotOfId[kSoPutRow]];
}

int main(void) {
  SoRtn slots[kSoSlotCount];
  VwRtnTable table;
  PngSaveState state;
  OpenInfo info;
  PngBitmapHeader header;
  WindowOpenParams window;
  InflateOpenParams inflate;
  uint32_t status = kVwOk;
  slots[kSoSlotOfId[kSoPutRow]] = (SoRtn)PutRow;
  RowRoutine(slots)(0, 0, 0);
  table.getInfo = 0;
  state.nextRow = 0;
  info.flags = kOpenXmpAsProperties | kOpenXmpAsObject;
  header.headerSize = (uint32_t)sizeof header;
  window.start = 0;
  inflate.mode = kInflateModeImage;
  if (TagKindProperty == 0 || kTagNameEnd != 0xFFFFFFFFu || status != 0)
    return 1;
  (void)table;
  (void)state;
  (void)info;
  (void)window;
  (void)inflate;
  return PutRowCalls == 1 && header.headerSize == 52 ? 0 : 1;
}
