// The frame capture's state and the per-draw hook the rasterizer polls.
#pragma once

#include "common/types.h"

namespace Vulkan::FrameCapture {

// 0 idle, 1 armed, 2 capturing.
inline u32 state = 0;

// The per-draw capture hook.
inline void Poll() {}

} // namespace Vulkan::FrameCapture
