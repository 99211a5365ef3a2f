// What the title's code patches share.
#pragma once

#include <cstdint>

#include "types.h"

// A displacement a rel32 jump or call can encode.
inline bool fits_rel32(s64 v) { return v >= INT32_MIN && v <= INT32_MAX; }
