/* A layout check that does not hold: every compiler must reject this file. */
#include "pngfilter/pngfilter.h"

PNGFILTER_LAYOUT_CHECK(sizeof(PngSaveState) == 47, "a check that must fail");

int main(void) {
  return 0;
}
