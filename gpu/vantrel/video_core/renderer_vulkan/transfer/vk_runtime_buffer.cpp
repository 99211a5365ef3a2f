// Buffer copies, fills and inline updates with their hazard checks.
#include <algorithm>

#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/transfer/vk_transfer_common.h"

namespace Vulkan {

namespace {

using namespace Transfer;

// More regions than this are checked and tracked by one bounding range per
// buffer.
constexpr std::size_t kExactRegions = 4;

} // namespace

void Runtime::CopyBuffer(const VideoCore::Buffer* src, const VideoCore::Buffer* dst,
                         std::span<const vk::BufferCopy> regions) {
    if (regions.empty()) {
        // Vulkan takes no empty copy; nothing moves.
        return;
    }
    scheduler.EndRendering();
    const auto [src_first, src_end, dst_first, dst_end] = SpansOf(regions);
    const bool bounded = regions.size() > kExactRegions;
    bool hazard = false;
    if (bounded) {
        hazard = IsBufferAccessed(src, src_first, src_end - src_first, false) ||
                 IsBufferAccessed(dst, dst_first, dst_end - dst_first, true);
    } else {
        for (const vk::BufferCopy& r : regions) {
            hazard |= IsBufferAccessed(src, r.srcOffset, r.size, false);
            hazard |= IsBufferAccessed(dst, r.dstOffset, r.size, true);
        }
    }
    if (hazard) {
        FlushBarriers();
    }
    scheduler.RecordWithData(regions, [src_buffer = src->Handle(), dst_buffer = dst->Handle()](
                                          vk::CommandBuffer cmdbuf, std::span<const vk::BufferCopy> copy) {
        cmdbuf.copyBuffer(src_buffer, dst_buffer, static_cast<u32>(copy.size()), copy.data());
    });
    if (bounded) {
        AccessBuffer(src, src_first, src_end - src_first, kCopy, kRead);
        AccessBuffer(dst, dst_first, dst_end - dst_first, kCopy, kWrite);
        return;
    }
    for (const vk::BufferCopy& r : regions) {
        AccessBuffer(src, r.srcOffset, r.size, kCopy, kRead);
        AccessBuffer(dst, r.dstOffset, r.size, kCopy, kWrite);
    }
}

void Runtime::FillBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size, u32 value) {
    scheduler.EndRendering();
    if (IsBufferAccessed(buffer, offset, size, true)) {
        FlushBarriers();
    }
    scheduler.Record([handle = buffer->Handle(), offset, size, value](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(handle, offset, size, value);
    });
    AccessBuffer(buffer, offset, size, kClear, kWrite);
}

void Runtime::InlineData(VideoCore::Buffer* buffer, u64 offset, u32 value) {
    scheduler.EndRendering();
    if (IsBufferAccessed(buffer, offset, 4, true)) {
        FlushBarriers();
    }
    scheduler.Record([handle = buffer->Handle(), offset, value](vk::CommandBuffer cmdbuf) {
        cmdbuf.updateBuffer(handle, offset, sizeof(value), &value);
    });
    // An update runs in the clear stage, as a fill does: a barrier from the
    // copy stage would not cover it.
    AccessBuffer(buffer, offset, 4, kClear, kWrite);
}

} // namespace Vulkan
