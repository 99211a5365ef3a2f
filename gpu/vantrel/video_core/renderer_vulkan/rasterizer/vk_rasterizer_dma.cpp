// The command processor's requests besides draws: DMA fills and copies
// between guest memory and the GDS buffer, GDS reads, submission, waiting,
// end-of-submission work, image downloads and debug labels.
#include <atomic>
#include <cstring>
#include <string>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace Vulkan {

namespace {

// Guest packets can repeat a bad request every frame: say it a few times.
constexpr u32 kWarnLimit = 16;

// fetch_add returns the count from before the increment, so the calls that see 0 to 15 may log and
// the 17th is refused. Relaxed order is enough because the counter guards no other data.
bool MayWarn(std::atomic<u32>& count) { return count.fetch_add(1, std::memory_order_relaxed) < kWarnLimit; }

// GDS and unmapped-memory warnings have separate budgets, so a flood of one kind cannot silence
// the other. Both messages of ClampGds, for whichever request, draw on this one.
std::atomic<u32> gds_warnings{0};
std::atomic<u32> unmapped_warnings{0};

} // namespace

// Cuts `size` in place to what fits behind `offset` and returns true only if at least one byte is
// left to process. An offset outside the buffer leaves `size` untouched, and a request of zero
// bytes returns false without a warning.
bool Rasterizer::ClampGds(u64 offset, u64& size, const char* what) {
    if (offset >= kGdsSize) {
        if (MayWarn(gds_warnings)) {
            LOG_WARNING("Render.Vulkan", "{} at GDS offset {:#x} lies outside the GDS buffer; ignored", what, offset);
        }
        return false;
    }
    // Comparing with the remainder avoids the overflow that offset + size could have; the check
    // above keeps the subtraction from wrapping. A request for 64 bytes at kGdsSize - 16 becomes
    // 16 bytes.
    if (size > kGdsSize - offset) {
        if (MayWarn(gds_warnings)) {
            LOG_WARNING("Render.Vulkan", "{} of {:#x} bytes at GDS offset {:#x} runs past the GDS buffer; cut", what,
                        size, offset);
        }
        size = kGdsSize - offset;
    }
    return size != 0;
}

void Rasterizer::CpuFill(u64 address, u32 size, u32 value) {
    // Rounded down to whole words, since the loop stores 4 bytes at a time: 10 mapped bytes give
    // 8, so two words are written.
    const u64 mapped = memory_manager->ClampRangeSize(address, size) & ~u64{3};
    if (mapped < size && MayWarn(unmapped_warnings)) {
        LOG_WARNING("Render.Vulkan", "FillBuffer of {:#x} bytes at {:#x}: only {:#x} bytes are mapped", size, address,
                    mapped);
    }
    // The game's own mapping: the ordinary write tracking sees the stores.
    u32* words = reinterpret_cast<u32*>(address);
    for (u64 i = 0; i < mapped / 4; ++i) {
        words[i] = value;
    }
}

void Rasterizer::CpuCopy(u64 dst, u64 src, u32 size) {
    // The shorter mapped range decides: with 0x80 of 0x100 source bytes mapped and the destination
    // fully mapped, 0x80 bytes are copied.
    const u64 mapped = std::min(memory_manager->ClampRangeSize(src, size), memory_manager->ClampRangeSize(dst, size));
    if (mapped < size && MayWarn(unmapped_warnings)) {
        LOG_WARNING("Render.Vulkan", "CopyBuffer of {:#x} bytes from {:#x} to {:#x}: only {:#x} bytes are mapped",
                    size, src, dst, mapped);
    }
    // DMA ranges may overlap.
    std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), mapped);
}

// A GDS fill treats `address` as an offset into the GDS buffer; otherwise it is a guest address.
// Guest memory is filled on the GPU if the GPU has modified the region and with plain CPU stores
// if not.
void Rasterizer::FillBuffer(u64 address, u32 size, u32 value, bool is_gds) {
    DrainDrawPipe(kDrainRasterizer, __LINE__, "FillBuffer");
    ASSERT_MSG(address % 4 == 0 && size % 4 == 0, "FillBuffer address and size must be a multiple of 4 bytes");
    if (is_gds) {
        u64 bytes = size;
        if (ClampGds(address, bytes, "FillBuffer")) {
            runtime.FillBuffer(&buffer_cache->GdsBuffer(), address, bytes, value);
        }
        return;
    }
    // Done for both guest-memory paths, and after the GDS return because a GDS offset names no
    // guest memory.
    texture_cache->ForgetMetaClear(address);
    if (buffer_cache->IsRegionGpuModified(address, size)) {
        const RasterizerBufferCache::Slice slice = buffer_cache->ObtainBuffer(address, size, true, false);
        runtime.FillBuffer(slice.buffer, slice.offset, size, value);
        return;
    }
    CpuFill(address, size, value);
}

// The branches only choose the two slices; one buffer copy at the end serves them all. Only a
// guest-to-guest copy that involves no GPU data leaves early through CpuCopy.
void Rasterizer::CopyBuffer(u64 dst, u64 src, u32 size, bool dst_is_gds, bool src_is_gds) {
    DrainDrawPipe(kDrainRasterizer, __LINE__, "CopyBuffer");
    u64 bytes = size;
    // Both checks cut the same `bytes`, so a GDS-to-GDS copy ends up with the smaller remainder:
    // 64 bytes with 32 left at the destination and 16 at the source copies 16.
    if (dst_is_gds && !ClampGds(dst, bytes, "CopyBuffer")) {
        return;
    }
    if (src_is_gds && !ClampGds(src, bytes, "CopyBuffer")) {
        return;
    }
    const VideoCore::Buffer* gds = &buffer_cache->GdsBuffer();
    RasterizerBufferCache::Slice source;
    RasterizerBufferCache::Slice destination;
    if (dst_is_gds) {
        source = src_is_gds ? RasterizerBufferCache::Slice{gds, src}
                            : buffer_cache->ObtainBuffer(src, static_cast<u32>(bytes), false, true);
        destination = {gds, dst};
    } else if (src_is_gds) {
        // The image cache is told about the destination range before the GPU copy overwrites it.
        // The guest-to-guest GPU path below does the same.
        texture_cache->InvalidateMemoryFromGPU(dst, bytes);
        source = {gds, src};
        destination = buffer_cache->ObtainBuffer(dst, static_cast<u32>(bytes), true, true);
    } else if (buffer_cache->IsRegionGpuModified(dst, size) || buffer_cache->IsRegionGpuModified(src, size) ||
               texture_cache->HasImageFromRange(src, size, true)) {
        texture_cache->InvalidateMemoryFromGPU(dst, size);
        source = buffer_cache->ObtainBuffer(src, size, false, true);
        destination = buffer_cache->ObtainBuffer(dst, size, true, true);
    } else {
        CpuCopy(dst, src, size);
        return;
    }
    const vk::BufferCopy region{source.offset, destination.offset, bytes};
    runtime.CopyBuffer(source.buffer, destination.buffer, {&region, 1});
}

// Reads the word through the buffer's host mapping, without submitting or waiting for GPU work
// here. A word that does not fit completely gives 0: at kGdsSize - 2 the clamp leaves 2 bytes.
u32 Rasterizer::ReadDataFromGds(u32 offset) {
    DrainDrawPipe(kDrainRasterizer, __LINE__, "ReadDataFromGds");
    u64 bytes = 4;
    if (!ClampGds(offset, bytes, "ReadDataFromGds") || bytes < 4) {
        return 0;
    }
    const std::span<u8> mapped = buffer_cache->GdsBuffer().Mapped();
    u32 value = 0;
    // memcpy because the offset need not be a multiple of 4.
    std::memcpy(&value, mapped.data() + offset, sizeof(value));
    return value;
}

u64 Rasterizer::Flush() {
    DrainDrawPipe(kDrainRasterizer, __LINE__, "Flush");
    // Read before the submission, so the caller gets the tick under which the flushed work was
    // recorded and not a later one.
    const u64 tick = scheduler.CurrentTick();
    SubmitInfo info{};
    scheduler.Flush(info);
    return tick;
}

void Rasterizer::Finish() {
    DrainDrawPipe(kDrainRasterizer, __LINE__, "Finish");
    scheduler.Finish(std::source_location::current());
}

void Rasterizer::OnSubmit() {
    DrainDrawPipe(kDrainRasterizer, __LINE__, "OnSubmit");
    if (fault_buffer_pending) {
        // Cleared before the processing, so a request raised while it runs stays pending for the
        // next submission.
        fault_buffer_pending = false;
        buffer_cache->ProcessFaultBuffer();
    }
    texture_cache->ProcessDownloadImages();
    texture_cache->RunGarbageCollector();
    runtime.TickFrame();
}

void Rasterizer::ProcessDownloadImages() {
    DrainDrawPipe(kDrainRasterizer, __LINE__, "ProcessDownloadImages");
    texture_cache->ProcessDownloadImages();
}

void Rasterizer::ScopeMarkerBegin(std::string_view name, bool from_guest) {
    DrainDrawPipe(kDrainRasterizer, __LINE__, "ScopeMarkerBegin");
    // The second test covers a driver without the debug label extension, where the entry point is
    // null. ScopeMarkerEnd tests the same switch, so a begin and its end must pass the same
    // `from_guest` to stay paired.
    if (!(from_guest ? guest_markers : host_markers) ||
        !VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginDebugUtilsLabelEXT) {
        return;
    }
    // A string_view need not end in a zero, which Vulkan's label name requires. The copy has to
    // live until the label call returns.
    const std::string text(name);
    vk::DebugUtilsLabelEXT label{};
    label.pLabelName = text.c_str();
    scheduler.CommandBuffer().beginDebugUtilsLabelEXT(label);
}

void Rasterizer::ScopeMarkerEnd(bool from_guest) {
    DrainDrawPipe(kDrainRasterizer, __LINE__, "ScopeMarkerEnd");
    if (!(from_guest ? guest_markers : host_markers) || !VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdEndDebugUtilsLabelEXT) {
        return;
    }
    scheduler.CommandBuffer().endDebugUtilsLabelEXT();
}

// Calls the extension without testing its entry point; both callers test it first.
void Rasterizer::InsertLabel(std::string_view name, std::array<float, 4> color) {
    const std::string text(name);
    vk::DebugUtilsLabelEXT label{};
    label.pLabelName = text.c_str();
    label.color = color;
    scheduler.CommandBuffer().insertDebugUtilsLabelEXT(label);
}

void Rasterizer::ScopedMarkerInsert(std::string_view name, bool from_guest) {
    DrainDrawPipe(kDrainRasterizer, __LINE__, "ScopedMarkerInsert");
    if (!(from_guest ? guest_markers : host_markers) ||
        !VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdInsertDebugUtilsLabelEXT) {
        return;
    }
    // Vulkan ignores a label colour whose four components are all zero.
    InsertLabel(name, {0.0f, 0.0f, 0.0f, 0.0f});
}

void Rasterizer::ScopedMarkerInsertColor(std::string_view name, u32 color, bool from_guest) {
    DrainDrawPipe(kDrainRasterizer, __LINE__, "ScopedMarkerInsertColor");
    if (!(from_guest ? guest_markers : host_markers) ||
        !VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdInsertDebugUtilsLabelEXT) {
        return;
    }
    // 0xAARRGGBB.
    const auto channel = [color](u32 shift) { return static_cast<float>((color >> shift) & 0xFF) / 255.0f; };
    // Vulkan wants the order red, green, blue, alpha. 0x80FF4020 becomes about {1.0, 0.251, 0.125,
    // 0.502}.
    InsertLabel(name, {channel(16), channel(8), channel(0), channel(24)});
}

// Builds a cache that keeps no guest ranges: each ObtainBuffer call ignores its arguments and
// returns the start of the zeroed GDS buffer, so callers still get a non-null buffer.
std::unique_ptr<RasterizerBufferCache> MakeInertBufferCache(const Instance& instance) {
    class Inert final : public RasterizerBufferCache {
    public:
        explicit Inert(const Instance& instance_)
            : gds(instance_, 0, Rasterizer::kGdsSize, VideoCore::MemoryType::Stream, "kilnward GDS") {
            // The memset below writes through this mapping, and ReadDataFromGds reads through it.
            ASSERT(!gds.Mapped().empty());
            std::memset(gds.Mapped().data(), 0, gds.Mapped().size());
        }
        const VideoCore::Buffer& GdsBuffer() override { return gds; }
        Slice ObtainBuffer(u64, u32, bool, bool) override { return {&gds, 0}; }

    private:
        VideoCore::Buffer gds;
    };
    return std::make_unique<Inert>(instance);
}

} // namespace Vulkan
