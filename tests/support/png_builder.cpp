// STUB
#include "support/png_builder.h"
