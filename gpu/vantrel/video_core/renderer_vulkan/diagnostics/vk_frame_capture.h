// The frame capture: a text record of one frame of the game's GPU work, from
// one pass into a display buffer to the next, written to the captures
// directory. The rasterizer feeds it while `state` is not 0; video out tells
// it the display buffers and the flips.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace VideoCore {
struct ImageInfo;
}

namespace Vulkan::FrameCapture {

inline constexpr u32 kIdle = 0;
inline constexpr u32 kArmed = 1;
inline constexpr u32 kCapturing = 2;
inline constexpr std::size_t kMaxHashes = 8;
inline constexpr std::size_t kMaxImages = 32;
inline constexpr std::size_t kMaxPendingImages = 64;
inline constexpr u32 kDumpedDraws = 4;
inline constexpr u64 kDumpBytes = 1024;

// 0 idle, 1 armed (the next frame boundary starts the capture), 2 capturing.
inline u32 state = kIdle;

// A colour or depth target or a sampled image; address 0: none.
struct Target {
    u64 address = 0;
    u32 format = 0; // vk::Format
    u32 width = 0;
    u32 height = 0;
    bool operator==(const Target&) const = default;
};

struct ImageUse {
    Target image;
    bool writes = false;
    bool operator==(const ImageUse&) const = default;
};

// A render pass, or a run of dispatches of one compute shader.
struct Record {
    bool compute = false;
    std::vector<Target> colours;
    Target depth;
    u32 count = 0;   // draws or dispatches
    u64 indices = 0; // index count x instances over the draws
    std::vector<u64> hashes;
    std::vector<ImageUse> images;
    std::string label;
    std::string note;
    std::vector<std::string> dumps;
};

// Before each draw and dispatch; nothing to do.
inline void Poll() {}
// Asks for a capture of the next frame (the overlay's F11).
void Request();
// After every flip, with the flipped buffer's address (0: none).
void OnFlip(u64 presented);
void AddDisplayBuffer(u64 address);
bool IsDisplayBuffer(u64 address);

// Recording, from the rasterizer's recording thread while `state` is not 0.
// `colours` holds `count` entries, null for an absent target.
void BeginPass(const VideoCore::ImageInfo* const* colours, u32 count, const VideoCore::ImageInfo* depth,
               std::string label);
void Draw(u64 vs_hash, u64 ps_hash, u32 index_count, u32 instance_count);
void Dispatch(u64 cs_hash, u32 groups_x, u32 groups_y, u32 groups_z);
// A constant buffer of the next draw or dispatch, dumped as floats; nothing
// when `data` is null.
void Buffer(u64 stage, u32 slot, u64 address, const void* data, u64 size);
void Sampled(const VideoCore::ImageInfo& image, bool writes);
void Note(const char* text);

// The records of the capture being taken and the images waiting for the
// next draw or dispatch (recording thread only).
const std::vector<Record>& Records();
std::size_t PendingImages();
// The dump text of one buffer, as a capture file holds it.
std::string FormatBuffer(u64 stage, u32 slot, u64 address, const void* data, u64 size);
// "-" for no target, else "<address> <format name> <width>x<height>".
std::string Describe(const Target& target);

} // namespace Vulkan::FrameCapture
