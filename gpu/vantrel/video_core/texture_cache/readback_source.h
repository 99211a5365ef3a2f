// Why pending readbacks of a range are resolved; indexes the readback
// statistics.
#pragma once

#include "common/types.h"

namespace VideoCore {

enum class ReadbackSource : u8 {
    Unknown = 0,
    BufferObtain = 1,
    BufferForImage = 2,
    BufferUpload = 3,
    CpuWrite = 4,
    CpuRead = 5,
    ImageDownload = 6,
    GpuPartialWrite = 7,
    ImageRefresh = 8,
    CacheCleanup = 9,
    ImageFree = 10,
};

inline constexpr u32 kNumReadbackSources = 11;

} // namespace VideoCore
