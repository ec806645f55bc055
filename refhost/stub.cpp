// STUB: replaced by the reference host work.
#include "refhost/refhost.h"
