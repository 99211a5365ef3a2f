// Library state that kwgpu_init and the exports fill and other code reads.
#pragma once

#include <atomic>

#include "common/types.h"

namespace KwGpu {

// The game image's SDK version, 0 until kwgpu_init.
extern std::atomic<u32> sdk_version;

} // namespace KwGpu
