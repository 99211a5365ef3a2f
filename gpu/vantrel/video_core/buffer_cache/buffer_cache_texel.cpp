// Texel buffers over memory that the GPU last wrote as an image: the image's
// contents are re-tiled into the buffer, HTile metadata reads as cleared.
#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "kw_toggle.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"

namespace VideoCore {

namespace {

// The word of a cleared HTile: every 32-bit word of the range holds it.
constexpr u32 kClearedHtile = 15;

} // namespace

// Hashes a range to one of the 256 memo slots. Address 0x1040 with size 16 gives 0x41 ^ 0x10 =
// 0x51. Different ranges may share a slot; the caller compares address and size, so a collision
// costs a repeated lookup, never a wrong answer.
u32 BufferCache::MemoSlot(u64 address, u32 size) {
    return static_cast<u32>(((address >> 6) ^ static_cast<u32>(size * 0x9E3779B1u)) & 0xFF);
}

void BufferCache::FillHtile(const Buffer* buffer, u64 offset, u64 size) {
    // Fills take 4-aligned offsets and sizes: the aligned interior is
    // filled, the bytes of partly covered words at the edges are copied in
    // from staging memory, as if whole words had been filled.
    const u64 end = offset + size;
    // With offset 6 and size 9 the fill covers [8, 12), leaving 2 head bytes and 3 tail bytes. A
    // range inside one word, such as [5, 7), ends up as head alone because both inner bounds clamp
    // to its end.
    const u64 inner_start = std::min((offset + 3) & ~u64{3}, end);
    const u64 inner_end = std::max(end & ~u64{3}, inner_start);
    if (inner_end > inner_start) {
        runtime.FillBuffer(buffer, inner_start, inner_end - inner_start, kClearedHtile);
    }
    const u64 head = inner_start - offset;
    const u64 tail = end - inner_end;
    if (head + tail == 0) {
        return;
    }
    const auto ref = staging.Request(head + tail, MemoryType::HostUncached, 0, false);
    boost::container::small_vector<vk::BufferCopy, 2> copies;
    // Head and tail are at most 3 bytes each, so 8 bytes hold both, packed head first.
    u8 bytes[8]{};
    const auto edge = [&](u64 from, u64 count, u64 at) {
        for (u64 i = 0; i < count; ++i) {
            // Picks the byte by its place in the little-endian word: offset 12 gets 0x0F, offsets
            // 13 to 15 get 0.
            bytes[at + i] = static_cast<u8>(kClearedHtile >> (8 * ((from + i) & 3)));
        }
        copies.push_back({ref.offset + at, from, count});
    };
    if (head > 0) {
        edge(offset, head, 0);
    }
    if (tail > 0) {
        edge(inner_end, tail, head);
    }
    std::memcpy(ref.mapped_data, bytes, head + tail);
    ref.buffer->Flush(ref.offset, head + tail);
    runtime.CopyBuffer(ref.buffer, buffer, copies);
}

// Returns true when the range was filled from HTile or an image, false when nothing was written to
// the buffer. The address must not lie below the buffer's start, or the unsigned offset wraps.
bool BufferCache::SynchronizeMemoryFromImage(const Buffer* buffer, u64 address, u32 size) {
    const u64 buffer_offset = address - buffer->CpuAddr();
    const s64 meta = texture_cache.MetadataAt(address);
    if (meta == static_cast<s64>(MetaType::HTile)) {
        FillHtile(buffer, buffer_offset, size);
        return true;
    }
    // A negative value means no metadata. Other kinds are only logged and go on to the image
    // lookup.
    if (meta >= 0) {
        LOG_WARNING("Render.Vulkan", "Unhandled metadata type {}", MetaTypeName(static_cast<u32>(meta)));
    }
    const u64 generation = texture_cache.ImageGeneration();
    MissEntry& slot = image_miss_memo[MemoSlot(address, size)];
    // Only misses are remembered, and only while the image generation stays the same.
    if (slot.address == address && slot.size == size && slot.generation == generation &&
        !KwToggle::Disabled(kToggleTexelMemo)) {
        return false;
    }
    const u32 image_id = texture_cache.FindImageFromRange(address, size, true);
    if (image_id == TextureLink::kNoImage) {
        slot = MissEntry{address, size, generation};
        return false;
    }
    if (runtime.barrier_hook != nullptr) {
        runtime.barrier_hook(runtime.barrier_hook_data);
    }
    texture_cache.TouchImage(image_id);
    const TexelImage image = texture_cache.DescribeImage(image_id);
    // Level offsets are applied from the range's start, so they fit only if the image begins at
    // this very address.
    if (image.guest_address != address) {
        assert_fail_report(__FILE__, __LINE__, "SynchronizeMemoryFromImage",
                           fmt::format("Assertion Failed!\nTexel buffer aliases image subresources {:x} : {:x}",
                                       address, image.guest_address));
    }
    boost::container::small_vector<vk::BufferImageCopy, 8> copies;
    // Drops the stencil bit (0x4): a buffer-image copy may name only one of depth and stencil.
    const vk::ImageAspectFlags aspect = image.aspect & vk::ImageAspectFlags{0x7FB};
    for (u32 j = 0; j < image.levels.size(); ++j) {
        const TexelImageLevel& level = image.levels[j];
        // The first level that would cross the buffer's end stops the loop, and later ones are not
        // tried. The sum is widened to 64 bits so that it cannot wrap at 32.
        if (u64{level.offset} + level.size + buffer_offset > buffer->SizeBytes()) {
            break;
        }
        vk::BufferImageCopy copy{};
        copy.bufferOffset = level.offset;
        copy.bufferRowLength = level.pitch;
        copy.bufferImageHeight = level.height;
        copy.imageSubresource.aspectMask = aspect;
        copy.imageSubresource.mipLevel = j;
        copy.imageSubresource.baseArrayLayer = 0;
        copy.imageSubresource.layerCount = image.layers;
        copy.imageOffset = vk::Offset3D{0, 0, 0};
        // A width of 100 gives 12 at level 3, and at level 7 the shift gives 0, which is raised to
        // 1.
        copy.imageExtent = vk::Extent3D{std::max(image.width >> j, 1u), std::max(image.height >> j, 1u),
                                        std::max(image.depth >> j, 1u)};
        copies.push_back(copy);
    }
    if (copies.empty()) {
        return false;
    }
    texture_cache.TileImage(image_id, copies, *buffer, buffer_offset);
    return true;
}

} // namespace VideoCore
