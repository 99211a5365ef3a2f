// The frame capture's state and the per-draw hook the rasterizer polls.
#pragma once

#include "common/types.h"

namespace Vulkan::FrameCapture {

// 0 idle, 1 armed, 2 capturing.
inline u32 state = 0;

// The per-draw capture hook.
inline void Poll() {}

// Where capture notes go while a capture is being taken; null drops them.
inline void (*note_sink)(const char* text) = nullptr;
inline void Note(const char* text) {
    if (note_sink) {
        note_sink(text);
    }
}

} // namespace Vulkan::FrameCapture
