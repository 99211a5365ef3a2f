// The draw and dispatch entries of the command processor on their direct
// road: each drains, looks its pipeline up and records at once; work
// without a ready pipeline is dropped.
#include "kw_stats.h"
#include "runtime_interface.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

DrawIndirectParams MakeIndirectParams(u16 first, u16 second) {
    // The 64-bit value carries the first in bits 0-15, the second in bits 32-47.
    DrawIndirectParams params{};
    params.first = first;
    params.second = second;
    return params;
}

} // namespace

// The draw is counted and the pipe drained before FilterDraw runs, so a filtered draw still shows
// in the statistics but never reaches the pipeline lookup or DrawRecord.
void Rasterizer::Draw(bool indexed, u32 index_offset, const PreparedDraw* prepared) {
    KwStats::Add(KwStats::draws, 1);
    DrainDrawPipe(kDrainDraw, __LINE__, "Draw");
    FrameCapture::Poll();
    scheduler.PopPendingOperations();
    if (!FilterDraw()) {
        return;
    }
    const GraphicsPipeline* pipeline = pipeline_cache->GetGraphicsPipeline(DrawIndirectParams{}, prepared);
    // Read after the lookup and handed to DrawRecord, so recording goes by the record the pipeline
    // cache holds, not by the prepared argument.
    const PreparedDraw* current = pipeline_cache->CurrentPreparedDraw();
    if (prepared) {
        if (!pipeline) {
            draw_preparation->Count(false);
            return;
        }
        // Only the tally depends on this. A record whose reg_hash no longer equals liverpool's, or
        // whose status is not 1, counts as unused, yet the draw is still recorded.
        const bool served = prepared->status == 1 && liverpool && prepared->reg_hash == liverpool->reg_hash;
        draw_preparation->Count(served);
    } else if (!pipeline) {
        return;
    }
    DrawRecord(pipeline, current, indexed, index_offset);
}

// Passes no prepared record, so draw_preparation counts nothing here; the two 16-bit parameters
// take part in the pipeline lookup instead.
void Rasterizer::DrawIndirect(bool indexed, u64 base, u32 offset, u32 stride, u32 max_count, u64 count_address,
                              u16 first_param, u16 second_param) {
    DrainDrawPipe(kDrainRasterizer, __LINE__, "DrawIndirect");
    scheduler.PopPendingOperations();
    if (!FilterDraw()) {
        return;
    }
    const GraphicsPipeline* pipeline =
        pipeline_cache->GetGraphicsPipeline(MakeIndirectParams(first_param, second_param), nullptr);
    if (pipeline) {
        // The sum is formed in 64 bits: base 0x200000000 with offset 0x40 gives 0x200000040.
        DrawIndirectRecord(pipeline, indexed, {base + offset, count_address, stride, max_count});
    }
}

void Rasterizer::DispatchDirect() {
    // Counted before the lookup, so a dispatch dropped for want of a pipeline is included.
    KwStats::Add(KwStats::dispatches, 1);
    DrainDrawPipe(kDrainRasterizer, __LINE__, "DispatchDirect");
    if (const ComputePipeline* pipeline = pipeline_cache->GetComputePipeline()) {
        DispatchRecord(pipeline);
    }
}

void Rasterizer::DispatchIndirect(u64 base, u32 offset, u32 size) {
    DrainDrawPipe(kDrainRasterizer, __LINE__, "DispatchIndirect");
    if (const ComputePipeline* pipeline = pipeline_cache->GetComputePipeline()) {
        DispatchIndirectRecord(pipeline, base + offset, size);
    }
}

} // namespace Vulkan
