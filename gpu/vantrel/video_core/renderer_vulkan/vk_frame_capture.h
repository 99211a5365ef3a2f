// The frame capture's state and the per-draw hook the rasterizer polls.
#pragma once

#include <string>
#include <utility>

#include "common/types.h"

namespace VideoCore {
struct ImageInfo;
}

namespace Vulkan::FrameCapture {

// 0 idle, 1 armed, 2 capturing.
inline u32 state = 0;

// The per-draw capture hook.
inline void Poll() {}
// Asks for a capture of the next frame (the overlay's F11).
inline void Request() {}

// Where capture notes go while a capture is being taken; null drops them.
inline void (*note_sink)(const char* text) = nullptr;
inline void Note(const char* text) {
    if (note_sink) {
        note_sink(text);
    }
}

// Where captured passes go: the colour image descriptions (`count` entries,
// null for an attachment without image), the depth image's or null, and the
// pass text; null drops them.
using PassSink = void (*)(const VideoCore::ImageInfo* const* colours, u32 count, const VideoCore::ImageInfo* depth,
                          std::string text);
inline PassSink pass_sink = nullptr;
inline void BeginPass(const VideoCore::ImageInfo* const* colours, u32 count, const VideoCore::ImageInfo* depth,
                      std::string text) {
    if (pass_sink) {
        pass_sink(colours, count, depth, std::move(text));
    }
}
// A display buffer's address, as video out registers it.
inline void AddDisplayBuffer(u64) {}
// A completed flip of the display buffer at `address` (0: a blank flip).
inline void OnFlip(u64) {}
// Registered video-out buffer addresses; null: none is registered.
inline bool (*display_buffer)(u64 address) = nullptr;
inline bool IsDisplayBuffer(u64 address) { return display_buffer && display_buffer(address); }

// The draws, dispatches, buffers and images recorded into the capture being taken.
inline u64 entries = 0;
inline void Draw(u64, u64, u32, u32) { ++entries; }
inline void Dispatch(u64, u32, u32, u32) { ++entries; }
inline void Buffer(u64, u32, u64, const void*, u64) { ++entries; }
// An image a draw or dispatch sampled (storage: accessed as a storage
// image).
inline void Sampled(const VideoCore::ImageInfo&, bool) { ++entries; }

} // namespace Vulkan::FrameCapture
