// The pipeline state that is set dynamically, one dirty bit per group. A new
// command buffer holds none of it, so every bit is set when one is begun.
#pragma once

#include "common/types.h"

namespace Vulkan {

struct DynamicState {
    // Bits 0 to 25 are in use.
    static constexpr u32 kAllDirty = 0x3ffffff;

    void MarkAllDirty() { dirty = kAllDirty; }

    u32 dirty = 0;
};

} // namespace Vulkan
