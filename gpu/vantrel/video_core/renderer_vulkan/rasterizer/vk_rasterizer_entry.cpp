// The draw and dispatch entries of the command processor: each either
// records at once on the command-processor thread, after draining the draw
// pipe, or posts a draw packet that the pipe's thread replays.
#include <atomic>

#include "kw_stats.h"
#include "runtime_interface.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/pipeline_cache/prepared_draw.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

// runtime_disabled_optimizations bits of the entries.
constexpr u64 kDispatchDirectly = u64{1} << 40;
// When set, a draw that the filter would replace or skip is handled on the calling thread instead
// of being posted to the pipe.
constexpr u64 kFilterOnStageA = u64{1} << 42;
// Covers both DrawIndirect and DispatchIndirect.
constexpr u64 kIndirectDirectly = u64{1} << 46;

// Relaxed order is enough because the bits guard no other data. They are read anew on each call,
// so a change reaches later draws without a restart.
u64 DisabledOptimizations() {
    return std::atomic_ref<u64>{runtime_disabled_optimizations}.load(std::memory_order_relaxed);
}

} // namespace

// Takes one of three ways: a filtered draw is posted without a pipeline, a plain draw is posted
// with its pipeline, and anything else is recorded here after a drain.
void Rasterizer::Draw(bool indexed, u32 index_offset, const PreparedDraw* prepared) {
    KwStats::Add(KwStats::draws, 1);
    const bool pipe = UseDrawPipe();
    // Only asks for the filter's decision and records nothing, so it can run before the pipe is
    // drained.
    const bool plain = pipe && FilterDrawPasses();
    if (pipe && !plain && (DisabledOptimizations() & kFilterOnStageA) == 0) {
        PostDraw(nullptr, nullptr, false, 0, nullptr, nullptr);
        return;
    }
    if (!plain) {
        // The drain must come before FilterDraw, which may itself record a fix-up pass that has to
        // follow the draws already posted.
        DrainDrawPipe(kDrainDraw, __LINE__, "Draw");
        FrameCapture::Poll();
        scheduler.PopPendingOperations();
        if (!FilterDraw()) {
            return;
        }
    }
    const GraphicsPipeline* pipeline = pipeline_cache->GetGraphicsPipeline(DrawIndirectParams{}, prepared);
    const PreparedDraw* current = pipeline_cache->CurrentPreparedDraw();
    if (prepared) {
        // A prepared draw is counted on both outcomes, and one without a pipeline counts as not
        // served.
        if (!pipeline) {
            draw_preparation->Count(false);
            return;
        }
        // Served means that the preparation was ready and its hash matches the current registers.
        // The acquire load comes first, so the hash is compared only once the state shows ready.
        const bool served = prepared->state.load(std::memory_order_acquire) == PreparedDraw::kReady && liverpool &&
                            prepared->hash == liverpool->reg_hash;
        draw_preparation->Count(served);
    } else if (!pipeline) {
        return;
    }
    if (plain) {
        PostDraw(pipeline, current, indexed, index_offset, nullptr, nullptr);
    } else {
        DrawRecord(pipeline, current, indexed, index_offset);
    }
}

// Unlike Draw, a draw that does not pass the filter is never posted here: it drains the pipe, and
// FilterDraw runs its replacement on this thread.
void Rasterizer::DrawIndirect(bool indexed, u64 base, u32 offset, u32 stride, u32 max_count, u64 count_address,
                              u16 first_param, u16 second_param) {
    DrawIndirectParams params{};
    params.first = first_param;
    params.second = second_param;
    const IndirectDraw draw{base + offset, count_address, stride, max_count};
    if (UseDrawPipe() && FilterDrawPasses() && (DisabledOptimizations() & kIndirectDirectly) == 0) {
        if (const GraphicsPipeline* pipeline = pipeline_cache->GetGraphicsPipeline(params, nullptr)) {
            PostDraw(pipeline, nullptr, indexed, 0, nullptr, &draw);
        }
        // Also taken when no pipeline was found; the draw is then dropped, not retried on the
        // direct path.
        return;
    }
    DrainDrawPipe(kDrainRasterizer, __LINE__, "DrawIndirect");
    scheduler.PopPendingOperations();
    if (!FilterDraw()) {
        return;
    }
    if (const GraphicsPipeline* pipeline = pipeline_cache->GetGraphicsPipeline(params, nullptr)) {
        DrawIndirectRecord(pipeline, indexed, draw);
    }
}

// Compute work does not go through the draw filter, so only the pipe's availability and the
// disable bit choose the path.
void Rasterizer::DispatchDirect() {
    KwStats::Add(KwStats::dispatches, 1);
    if (!UseDrawPipe() || (DisabledOptimizations() & kDispatchDirectly) != 0) {
        DrainDrawPipe(kDrainRasterizer, __LINE__, "DispatchDirect");
        if (const ComputePipeline* pipeline = pipeline_cache->GetComputePipeline()) {
            DispatchRecord(pipeline);
        }
        return;
    }
    if (const ComputePipeline* pipeline = pipeline_cache->GetComputePipeline()) {
        // A dispatch passes the recording compute state where the graphics entries pass null.
        PostDraw(pipeline, nullptr, false, 0, &RecordingCs(), nullptr);
    }
}

void Rasterizer::DispatchIndirect(u64 base, u32 offset, u32 size) {
    if (!UseDrawPipe() || (DisabledOptimizations() & kIndirectDirectly) != 0) {
        DrainDrawPipe(kDrainRasterizer, __LINE__, "DispatchIndirect");
        if (const ComputePipeline* pipeline = pipeline_cache->GetComputePipeline()) {
            DispatchIndirectRecord(pipeline, base + offset, size);
        }
        return;
    }
    if (const ComputePipeline* pipeline = pipeline_cache->GetComputePipeline()) {
        // Reuses the indirect draw record: the size sits where DrawIndirect puts the stride, there
        // is no count address, and the maximum count is one.
        const IndirectDraw record{base + offset, 0, size, 1};
        PostDraw(pipeline, nullptr, false, 0, &RecordingCs(), &record);
    }
}

} // namespace Vulkan
