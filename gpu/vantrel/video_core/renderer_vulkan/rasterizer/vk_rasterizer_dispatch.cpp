// Dispatch recording: one guest compute dispatch, its pipeline chosen,
// becomes bindings, the end of any open pass and one recorded command that
// binds the pipeline and dispatches (between full barriers when on).
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_bind.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/transfer/vk_shader_hle.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

namespace Vulkan {

namespace {

// Turns direct and indirect guest dispatches into recorded commands. Both paths bind resources,
// flush barriers if barrier_flush_needed is set, end rendering, pass set_writes and push_data to
// the pipeline, record the command, then reset the bindings and kick the recording. The direct
// path first offers the shader to a replacement, which may do the work without a dispatch; the
// indirect path instead resolves its group counts to a buffer.
constexpr u64 kDispatchLabelKey = 0xD15A;


// What the guest copy shader's replacement takes from the rasterizer.
class HleHost final : public HleCopyHost {
public:
    HleHost(Runtime& runtime_, RasterizerBufferCache& buffers_, VideoCore::StreamBuffer& stream_,
            Core::MemoryManager& memory_)
        : runtime(runtime_), buffers(buffers_), stream(stream_), memory(memory_) {}
    Runtime& GetRuntime() override { return runtime; }
    std::pair<const VideoCore::Buffer*, u64> ObtainBuffer(u64 address, u64 size, bool written) override {
        // The size is narrowed to 32 bits for the buffer cache, so a request must stay below 4
        // GiB.
        const RasterizerBufferCache::Slice slice = buffers.ObtainBuffer(address, static_cast<u32>(size), written, false);
        return {slice.buffer, slice.offset};
    }
    VideoCore::StreamBuffer& GetStreamBuffer() override { return stream; }
    std::span<const u8> GuestBytes(u64 address, u64 size) override {
        // All or nothing: if 256 bytes are asked for and 64 of them are mapped, the result is
        // empty and not a shorter span.
        if (address == 0 || memory.ClampRangeSize(address, size) != size) {
            return {};
        }
        // Guest addresses are used as host pointers, so the span views live guest memory and is no
        // copy.
        return {reinterpret_cast<const u8*>(address), size};
    }

private:
    Runtime& runtime;
    RasterizerBufferCache& buffers;
    VideoCore::StreamBuffer& stream;
    Core::MemoryManager& memory;
};

} // namespace

void Rasterizer::DispatchRecord(const ComputePipeline* pipeline) {
    FrameCapture::Poll();
    gbuffer_draw = false;
    scheduler.PopPendingOperations();
    DiagPassBoundary(true);
    const AmdGpu::ComputeProgram& cs = RecordingCs();
    const RasterizerPipelines::RecordView view = pipeline_cache->RecordViewOf(pipeline);
    // Prefers the info already in the view and asks the cache otherwise. If both are null, the
    // hash is 0 and the shader replacement is not tried.
    const Shader::Info* info = view.stages[5] ? view.stages[5] : pipeline_cache->ComputeInfoOf(pipeline);
    const u64 hash = info ? info->pgm_hash : 0;
    if (temporal_upscaler->fsr3_enabled) {
        temporal_upscaler->OnDispatch(hash);
    }
    if (info && liverpool) {
        if (VideoCore::StreamBuffer* stream = buffer_cache->StreamBuffer()) {
            HleHost host(runtime, *buffer_cache, *stream, *memory_manager);
            // Runs ahead of BindResources, so a replaced dispatch returns with no bindings to
            // undo.
            if (ExecuteShaderHLE(*info, RecordingRegs(), cs, host)) {
                return;
            }
        }
    }
    if (!BindResources(pipeline)) {
        return;
    }
    if (barrier_flush_needed) {
        runtime.FlushBarriers();
    }
    // Vulkan does not allow dispatches inside a render pass, so an open one has to end before the
    // command.
    scheduler.EndRendering();
    if (GpuProfiler* profiler = GpuProfiler::instance_ptr) {
        const u64 key = hash ^ kDispatchLabelKey;
        if (!profiler->HasLabel(key)) {
            // The label is made once per key, so its group counts are those of the first dispatch
            // seen with this hash.
            profiler->AddLabel(
                key, fmt::format("dispatch cs {:016x} ({}x{}x{} groups)", hash, cs.dim[0], cs.dim[1], cs.dim[2]));
        }
        profiler->WriteTimestamp(key);
    }
    pipeline_cache->BindPipelineResources(pipeline, set_writes, push_data);
    const u32 x = cs.dim[0];
    const u32 y = cs.dim[1];
    const u32 z = cs.dim[2];
    if (FrameCapture::state != 0) {
        FrameCapture::Dispatch(hash, x, y, z);
    }
    RecordCommand(DispatchCommand{view.handle, x, y, z, Scheduler::FullBarriers()});
    DiagDumpDispatch(hash);
    ResetBindings(true);
    scheduler.KickRecording(false);
}

void Rasterizer::DispatchIndirectRecord(const ComputePipeline* pipeline, u64 address, u32 size) {
    scheduler.PopPendingOperations();
    const RasterizerPipelines::RecordView view = pipeline_cache->RecordViewOf(pipeline);
    // The three group counts must lie in mapped memory.
    constexpr u64 kArgsSize = 12;
    // Asks for at least 12 bytes even if the size given is smaller. With size 0 and 8 bytes
    // mapped, the range is 8 and the dispatch is dropped below.
    const u64 range = ClampGuestRange(address, std::max<u64>(size, kArgsSize));
    if (address == 0 || range < kArgsSize) {
        static std::atomic<u64> dropped{0};
        if (RateLimitedWarning(dropped)) {
            LOG_WARNING("Render.Vulkan", "Indirect dispatch arguments at {:#x} are not mapped", address);
        }
        return;
    }
    if (!BindResources(pipeline)) {
        return;
    }
    const RasterizerBufferCache::Slice args = buffer_cache->ObtainBuffer(address, static_cast<u32>(range), false, false);
    if (!args.buffer) {
        // Resources are already bound at this point, so leaving without a dispatch must also drop
        // them.
        DropBindings();
        return;
    }
    // The arguments are read by the GPU, so an earlier access to them may need a barrier too. The
    // or keeps a flush that was already required.
    barrier_flush_needed |= runtime.IsBufferAccessed(args.buffer, args.offset, range, false);
    if (barrier_flush_needed) {
        runtime.FlushBarriers();
    }
    scheduler.EndRendering();
    pipeline_cache->BindPipelineResources(pipeline, set_writes, push_data);
    const vk::Buffer handle = args.buffer->Handle();
    RecordCommand(DispatchIndirectCommand{view.handle, handle, args.offset, Scheduler::FullBarriers()}, handle);
    ResetBindings(true);
    scheduler.KickRecording(false);
}

} // namespace Vulkan
