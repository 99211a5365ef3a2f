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

// Registered video-out buffer addresses; null: none is registered.
inline bool (*display_buffer)(u64 address) = nullptr;
inline bool IsDisplayBuffer(u64 address) { return display_buffer && display_buffer(address); }

// The draws, dispatches and buffers recorded into the capture being taken.
inline u64 entries = 0;
inline void Draw(u64, u64, u32, u32) { ++entries; }
inline void Dispatch(u64, u32, u32, u32) { ++entries; }
inline void Buffer(u64, u32, u64, const void*, u64) { ++entries; }

} // namespace Vulkan::FrameCapture
