// Draw recording: one guest draw, its pipeline chosen, becomes frame-start
// bookkeeping, bindings, the pass, vertex and index buffers, dynamic state
// and one recorded command that binds the pipeline and draws.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/logging/log.h"
#include "kw_settings_environment.h"
#include "kw_stats.h"
#include "runtime_interface.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_bind.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

namespace Vulkan {

namespace {

using AmdGpu::Reg;

// Marks an offset for which the fetch shader names no user-data register; DrawOffsets tests for it
// before reading one.
constexpr u32 kNoSgpr = 0xFF;

// Sixteen slots let NoteFrameStart look back 15 frames, since the sixteenth slot back is the one
// the current frame is about to overwrite.
constexpr u32 kLagRing = 16;
constexpr u64 kLagReportFrames = 600;

// The lag ring and histogram of NoteFrameStart, for the one recording thread.
struct LagStats {
    // Slot `frame % kLagRing` holds the scheduler tick current at that frame's start. Zero means
    // the slot was not filled yet.
    std::array<u64, kLagRing> ticks{};
    // Indexed by lag: how many frame starts since the last report found that lag.
    std::array<u64, kLagRing + 1> histogram{};
};
LagStats& Lag() {
    static LagStats stats;
    return stats;
}

bool BufferStatsOn() {
    // The static is initialised on the first call, so a later change of the environment has no
    // effect.
    static const bool on = KwSettings::EnvOn(KwSettings::Env::BufferStats);
    return on;
}

bool SquarePassOn() {
    static const bool on = KwSettings::EnvOn(KwSettings::Env::SquarePass);
    return on;
}

// User-data word `index` of the shader, through the thread's snapshots.
u32 UserDataWord(const Shader::Info& info, u32 index) {
    // A snapshot taken for this shader wins over the words in `info`, even when it is shorter: an
    // index past its end gives 0 and does not fall through to info.user_data.
    for (u32 i = 0; i < Shader::Info::num_ud_snapshots && i < Shader::NumUdSnapshots; ++i) {
        const Shader::UserDataSnapshot& snap = Shader::Info::ud_snapshots[i];
        if (snap.info == &info) {
            return index < snap.user_data_count ? snap.user_data[index] : 0;
        }
    }
    return index < info.user_data.size() ? info.user_data[index] : 0;
}

// Colour target 0's guest address, or 0 when the target is not valid.
u64 ColorTarget0Address(const AmdGpu::Regs& regs) {
    const u32 base = regs.reg_array[RegNumber(Reg::CB_COLOR_BASE)];
    const u32 info = regs.reg_array[KW_AMDGPU_REG_FIELD(CB_COLOR_BASE, info)];
    // The target counts as not valid if its base is zero or bits 2 to 6 of its info word are.
    if (base == 0 || ((info >> 2) & 0x1F) == 0) {
        return 0;
    }
    // The register holds the address in units of 256 bytes: 0x123456 becomes 0x12345600. The shift
    // leaves the low byte clear, so with bit 7 of the info word set the OR can fill it from the
    // view register.
    u64 address = u64{base} << 8;
    if (info & (1u << 7)) {
        address |= regs.reg_array[KW_AMDGPU_REG_FIELD(CB_COLOR_BASE, view)] & 0xFF;
    }
    return address;
}

// Registers attached to the recording stage take precedence over the live ones. With neither
// present, the result is a zeroed static set, so callers can bind the reference without a null
// check.
const AmdGpu::Regs& RegsOf(const AmdGpu::Liverpool* liverpool) {
    static const AmdGpu::Regs none{};
    if (Rasterizer::stage_regs) {
        return *Rasterizer::stage_regs;
    }
    return liverpool ? liverpool->regs : none;
}

} // namespace

// Bit 0 of the control word counts as a write by itself, without a look at the stencil masks.
// Depth needs bits 1 and 2 together, a nonzero base and a nonzero value in the low two bits of
// DB_Z_INFO: control 0x6 with base 0 gives false, and so does control 0x2.
bool DrawWritesDepthOrStencil(const AmdGpu::Regs& regs) {
    const u32 control = regs.reg_array[RegNumber(Reg::DB_DEPTH_CONTROL)];
    if (control & 1u) {
        return true;
    }
    const bool z_write = (control & 0x6u) == 0x6u;
    return z_write && regs.reg_array[KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_read_base)] != 0 &&
           (regs.reg_array[RegNumber(Reg::DB_Z_INFO)] & 0x3u) != 0;
}

// A viewport scale is half the extent and may be negative, so 960 and -540 match 1920 by 1080. The
// tolerance is half a pixel of extent: 960.3 gives 1920.6 and fails.
bool FullFrameViewport(float xscale, float yscale) {
    return std::fabs(2.0f * std::fabs(xscale) - 1920.0f) < 0.5f && std::fabs(2.0f * std::fabs(yscale) - 1080.0f) < 0.5f;
}

// Lags that never occurred are left out: a histogram of {590, 0, 10} ends the line with " 0:590
// 2:10".
std::string FormatLagLine(std::span<const u64> histogram) {
    std::string line = "GPU lag at frame start (frames not finished: count):";
    for (u32 lag = 0; lag < histogram.size(); ++lag) {
        if (histogram[lag] != 0) {
            line += fmt::format(" {}:{}", lag, histogram[lag]);
        }
    }
    line += '\n';
    return line;
}

// Counts the frame and, with buffer statistics on, measures how far the GPU is behind: the lag is
// the distance to the oldest remembered frame start whose tick has not completed.
void Rasterizer::NoteFrameStart() {
    if (GpuProfiler::instance_ptr) {
        GpuProfiler::instance_ptr->BeginFrame();
    }
    KwStats::Add(KwStats::gpu_frames, 1);
    // Read after the increment, so the number includes the frame that starts now.
    const u64 frame = KwStats::Read(KwStats::gpu_frames);
    if (!BufferStatsOn()) {
        return;
    }
    LagStats& lag_stats = Lag();
    Semaphore& semaphore = scheduler.GetMasterSemaphore();
    u32 lag = 0;
    // `i < frame` keeps the look-back from passing the first frame. At frame 20, i = 3 reads slot
    // 17 % 16 = 1. The loop does not stop at the first hit, so the oldest unfinished frame sets
    // the lag.
    for (u32 i = 1; i < kLagRing && i < frame; ++i) {
        const u64 tick = lag_stats.ticks[(frame - i) % kLagRing];
        if (tick != 0 && !semaphore.IsCompleted(tick)) {
            // The semaphore is refreshed only when a tick looks unfinished, and the repeated test
            // then decides on the new value.
            semaphore.Refresh();
            if (!semaphore.IsCompleted(tick)) {
                lag = i;
            }
        }
    }
    ++lag_stats.histogram[lag];
    // Stored after the scan, in the slot that held the frame 16 starts ago.
    lag_stats.ticks[frame % kLagRing] = scheduler.CurrentTick();
    // Clearing after the print makes each line cover only the frame starts since the previous one.
    if (frame % kLagReportFrames == 0) {
        std::fputs(FormatLagLine(lag_stats.histogram).c_str(), stdout);
        std::fflush(stdout);
        lag_stats.histogram.fill(0);
    }
}

// Returns the pipeline's `square` variant for the `second` field of the draw commands, or a null
// handle when there is no variant, the switch is off or the draw writes depth or stencil. The last
// case is logged once per run.
vk::Pipeline Rasterizer::SquarePass(const GraphicsPipeline* pipeline) const {
    const vk::Pipeline square = pipeline_cache->RecordViewOf(pipeline).square;
    if (!square || !SquarePassOn()) {
        return {};
    }
    if (DrawWritesDepthOrStencil(RecordingRegs())) {
        static bool warned = false;
        if (!warned) {
            warned = true;
            LOG_WARNING("Render.Vulkan", "Scaled MIN/MAX blend not squared: the draw writes depth or stencil");
        }
        return {};
    }
    return square;
}

// Ends a draw or dispatch. Its buffer accesses are handed to the runtime with the stages that made
// them, so that later IsBufferAccessed checks can find them, and the per-draw lists start empty
// again.
void Rasterizer::ResetBindings(bool compute) {
    // Must come before the count is zeroed, because the count gives the length of the span.
    texture_cache->ClearBindingMarks(std::span(targets.bound_images.data(), targets.num_bound_images));
    targets.num_bound_images = 0;
    const vk::PipelineStageFlags2 stage =
        compute ? vk::PipelineStageFlagBits2::eComputeShader : vk::PipelineStageFlagBits2::eAllGraphics;
    for (const BufferAccess& access : buffer_accesses) {
        // A written buffer is noted as read and written, because a shader that can store to it may
        // load from it too.
        vk::AccessFlags2 flags = vk::AccessFlagBits2::eShaderRead;
        if (access.written) {
            flags |= vk::AccessFlagBits2::eShaderWrite;
        }
        runtime.AccessBuffer(access.buffer, access.offset, access.size, stage, flags);
    }
    buffer_accesses.clear();
    barrier_flush_needed = false;
}

// Takes a draw into a display buffer as the sign of a new frame. Without camera motion, only a
// display address other than the last one counts: after B, draws into A, A, B, B give two frame
// starts.
void Rasterizer::DrawFrameStart(const AmdGpu::Regs& regs) {
    const u64 address = ColorTarget0Address(regs);
    if (address == 0 || !FrameCapture::IsDisplayBuffer(address)) {
        return;
    }
    if (camera_motion->Enabled()) {
        scene_pass = false;
        camera_motion->OnDisplayPass(targets.slots[0].id);
        // Object history and camera history are reset together, so neither pairs the new frame
        // with data from before the reset.
        if (temporal_upscaler->OnFrameStart()) {
            object_motion->history.Reset();
            camera_motion->ResetHistory();
        }
        // The current jitter moves to slot 1 before slot 0 is overwritten; in the other order the
        // previous frame's value would be lost. Once upscaling has been done, the current jitter
        // is zero.
        camera_motion->jitter[1] = camera_motion->jitter[0];
        camera_motion->jitter[0] = temporal_upscaler->upscaled
                                       ? std::array<float, 2>{}
                                       : std::array<float, 2>{temporal_upscaler->jitter[0], temporal_upscaler->jitter[1]};
        object_motion->OnFrameStart();
        NoteFrameStart();
        PollSceneDebug();
        return;
    }
    if (address != last_display_address) {
        last_display_address = address;
        NoteFrameStart();
        PollSceneDebug();
    }
}

void Rasterizer::UpscalerDrawHook(const GraphicsPipeline* pipeline, const AmdGpu::Regs& regs) {
    const PipelineTargets info = pipeline_cache->TargetsOf(pipeline);
    // Only draws with exactly one bit set in the colour mask are passed on: 0b0001 qualifies,
    // while 0b0011 and a depth-only draw's 0 do not.
    if (!temporal_upscaler->fsr3_enabled || std::popcount(info.color_mask) != 1) {
        return;
    }
    float xscale = 0.0f;
    float yscale = 0.0f;
    // The registers hold raw float bits; memcpy reinterprets them without breaking the aliasing
    // rules.
    std::memcpy(&xscale, &regs.reg_array[RegNumber(Reg::PA_CL_VPORT_XSCALE)], 4);
    std::memcpy(&yscale, &regs.reg_array[KW_AMDGPU_REG_FIELD(PA_CL_VPORT_XSCALE, yscale)], 4);
    temporal_upscaler->OnDraw(info.vs_hash, targets.slots[0].id, targets.slots[RenderTargets::kDepthSlot].id,
                              FullFrameViewport(xscale, yscale));
}

// The vertex offset comes from the register unless that is zero, in which case the fetch shader's
// user-data word supplies it: register 8 stays 8, register 0 with a word of 100 gives 100. The
// first instance comes from user data alone. Without a fetch shader or vertex stage, the register
// value and 0 stand.
void Rasterizer::DrawOffsets(const RasterizerPipelines::RecordView& view, const AmdGpu::Regs& regs,
                             s32& vertex_offset, u32& first_instance) const {
    vertex_offset = static_cast<s32>(regs.reg_array[RegNumber(Reg::VGT_INDX_OFFSET)]);
    first_instance = 0;
    const Shader::Info* vs = view.stages[3];
    if (!view.fetch || !vs) {
        return;
    }
    if (vertex_offset == 0 && view.fetch->vertex_offset_sgpr != kNoSgpr) {
        vertex_offset = static_cast<s32>(UserDataWord(*vs, view.fetch->vertex_offset_sgpr));
    }
    if (view.fetch->instance_offset_sgpr != kNoSgpr) {
        first_instance = UserDataWord(*vs, view.fetch->instance_offset_sgpr);
    }
}

// Only draws into the G-buffer's depth target are jittered. Direct draws of at most 6 vertices and
// one instance, the size of a full-screen quad, are left out: 6 vertices with 2 instances are
// jittered, with 1 they are not. Indirect draws pass `always` because their counts lie in a
// buffer.
void Rasterizer::ChooseDrawJitter(u32 count, u32 instances, bool always) {
    // Reset first, so that a draw leaving early does not inherit the jitter of the one before.
    draw_jitter = {0.0f, 0.0f};
    const Common::SlotId depth = targets.slots[RenderTargets::kDepthSlot].id;
    if (!temporal_upscaler->fsr3_enabled || !depth || depth != camera_motion->gbuffer_depth) {
        return;
    }
    if (!always && count <= 6 && instances <= 1) {
        return;
    }
    if (!temporal_upscaler->upscaled) {
        draw_jitter = {temporal_upscaler->jitter[0], temporal_upscaler->jitter[1]};
    }
}

// Runs the command up to twice: at once against the trace, if there is one, and later against the
// real command buffer. A command without a pipeline still appears in the trace but is not
// recorded.
template <typename Command>
void Rasterizer::RecordCommand(const Command& command, vk::Buffer args, vk::Buffer counts) {
    if (command_trace) {
        command.Run(*command_trace);
    }
    if (!command.pipeline) {
        return;
    }
    // Captured by value, because the scheduler may run the closure after this call and its locals
    // are gone.
    scheduler.Record([command, args, counts](vk::CommandBuffer cmdbuf) {
        CommandCalls calls{cmdbuf};
        calls.args = args;
        calls.counts = counts;
        command.Run(calls);
    });
}

void CommandCalls::Barrier() { Scheduler::RecordFullBarrier(cmdbuf); }

// In the counted forms the GPU reads the number of draws from `counts` and max_count is the upper
// limit; in the others max_count is the number itself. RecordCommand sets both buffers before the
// command runs.
void CommandCalls::DrawIndirect(bool indexed, bool counted, u64 offset, u64 count_offset, u32 max_count, u32 stride) {
    if (indexed && counted) {
        cmdbuf.drawIndexedIndirectCount(args, offset, counts, count_offset, max_count, stride);
    } else if (indexed) {
        cmdbuf.drawIndexedIndirect(args, offset, max_count, stride);
    } else if (counted) {
        cmdbuf.drawIndirectCount(args, offset, counts, count_offset, max_count, stride);
    } else {
        cmdbuf.drawIndirect(args, offset, max_count, stride);
    }
}

// Records one direct draw. The order matters: binding can change push data and ask for barriers,
// barriers are flushed before rendering begins, and jitter is chosen before the dynamic state that
// uses it.
void Rasterizer::DrawRecord(const GraphicsPipeline* pipeline, const PreparedDraw* prepared, bool indexed,
                            u32 index_offset) {
    // When recording runs on the pipe's second stage, these two steps are done here, ahead of the
    // rest of the draw.
    if (DrawPipe::on_stage_b) {
        FrameCapture::Poll();
        scheduler.PopPendingOperations();
    }
    DiagPassBoundary(false);
    const AmdGpu::Regs& regs = RegsOf(liverpool);
    const RasterizerPipelines::RecordView view =
        pipeline_cache->RecordViewOf(pipeline);
    const PipelineTargets info = pipeline_cache->TargetsOf(pipeline);

    draw_prepared = prepared;
    // Cleared for each draw. Unless the steps below set a key, the motion step further down is
    // skipped.
    motion_key = 0;
    draw_has_motion = info.motion;
    PrepareRenderState(pipeline);
    DrawFrameStart(regs);
    UpscalerDrawHook(pipeline, regs);

    // Gives BindResources what it needs to resolve the vertex and index buffers itself; it reports
    // that through vertex_input_resolved.
    bind_draw = {pipeline, prepared, index_offset, indexed};
    binding_draw = true;
    vertex_input_resolved = false;
    const bool ok = BindResources(pipeline);
    // Cleared on success and failure alike, so the pointer does not outlive this call.
    draw_prepared = nullptr;
    binding_draw = false;
    if (!ok) {
        return;
    }

    const RenderState state = BeginRendering(pipeline);
    const GraphicsPipeline* vertex_pipeline = pipeline_cache->VertexInputsOf(pipeline);
    // Resolves the buffers here if binding did not. The emit calls below then work the same way in
    // both cases.
    if (!vertex_input_resolved) {
        ResolveVertexBuffers(vertex_pipeline, prepared);
        if (indexed) {
            ResolveIndexBuffer(index_offset);
        }
    }
    EmitVertexBuffers();
    if (indexed) {
        EmitIndexBuffer();
    }
    // Flushed ahead of scheduler.BeginRendering, because Vulkan heavily restricts pipeline
    // barriers inside a dynamic rendering pass.
    if (barrier_flush_needed) {
        runtime.FlushBarriers();
    }
    // Brings the viewport transform to the size of the pass: with a scale of 0.5, an x offset of
    // 960 becomes 480. It must happen once per draw and before push_data is handed to
    // BindPipelineResources.
    push_data.xoffset *= pass_scale[0];
    push_data.xscale *= pass_scale[0];
    push_data.yoffset *= pass_scale[1];
    push_data.yscale *= pass_scale[1];

    const u32 count = regs.reg_array[RegNumber(Reg::VGT_NUM_INDICES)];
    // An instance count of zero in the register is drawn as one instance.
    const u32 instances = std::max(regs.reg_array[RegNumber(Reg::VGT_NUM_INSTANCES)], 1u);
    s32 vertex_offset = 0;
    u32 first_instance = 0;
    DrawOffsets(view, regs, vertex_offset, first_instance);
    // Needs the resolved offsets, so it follows DrawOffsets, and it changes push_data, so it
    // precedes BindPipelineResources.
    if (draw_has_motion && motion_key != 0 && view.stages[3]) {
        push_data.motion_param = ObjectMotionStep(*view.stages[3], indexed, index_offset, vertex_offset, first_instance);
    }
    pipeline_cache->BindPipelineResources(pipeline, set_writes, push_data);
    // UpdateDynamicState copies draw_jitter into the viewport inputs, so the choice has to come
    // first.
    ChooseDrawJitter(count, instances, false);
    UpdateDynamicState(pipeline, indexed);
    MarkPass(pipeline, state);
    scheduler.BeginRendering(state);

    RecordCommand(DrawCommand{
        .indexed = indexed,
        .count = count,
        .instances = instances,
        .vertex_offset = vertex_offset,
        .first_instance = first_instance,
        .pipeline = view.handle,
        .second = SquarePass(pipeline),
    });

    if (FrameCapture::state != 0) {
        FrameCapture::Draw(info.vs_hash, info.ps_hash, count, instances);
        const u32 blend = regs.reg_array[RegNumber(Reg::CB_BLEND_CONTROL)];
        // The note is added only when bit 30 of the blend register is set and colour target 0 is
        // valid. snprintf cuts it to 127 characters and the terminating zero.
        if ((blend & (1u << 30)) && ColorTarget0Address(regs) != 0) {
            const u32 depth = regs.reg_array[RegNumber(Reg::DB_DEPTH_CONTROL)];
            std::array<char, 128> note{};
            std::snprintf(note.data(), note.size(), "\n  blend ps %08x idx %u: src %u dst %u func %u z %u%u",
                          static_cast<u32>(info.ps_hash), count, blend & 0x1F, (blend >> 8) & 0x1F, (blend >> 5) & 7,
                          (depth >> 1) & 1, (depth >> 2) & 1);
            FrameCapture::Note(note.data());
        }
    }
    // Only after the draw is recorded do its accesses count as earlier work for the next one's
    // barrier checks.
    ResetBindings(false);
    scheduler.KickRecording(false);
}

// Records a draw whose arguments lie in guest memory. Vertex and instance offsets are part of
// those records, so DrawOffsets is not used, and there is no motion step or prepared vertex data.
void Rasterizer::DrawIndirectRecord(const GraphicsPipeline* pipeline, bool indexed, const IndirectDraw& draw) {
    if (DrawPipe::on_stage_b) {
        FrameCapture::Poll();
        scheduler.PopPendingOperations();
    }
    const AmdGpu::Regs& regs = RegsOf(liverpool);
    const RasterizerPipelines::RecordView view =
        pipeline_cache->RecordViewOf(pipeline);
    draw_has_motion = false;
    motion_key = 0;
    PrepareRenderState(pipeline);
    UpscalerDrawHook(pipeline, regs);

    // Any stride the device takes: a multiple of 4 holding one record.
    const u32 record_size = indexed ? 20 : 16;
    // Vulkan requires both conditions of an indirect stride. An indexed draw with stride 16 is
    // dropped, as its records take 20 bytes.
    if (draw.stride % 4 != 0 || draw.stride < record_size) {
        static std::atomic<u64> dropped{0};
        if (RateLimitedWarning(dropped)) {
            LOG_WARNING("Render.Vulkan", "Indirect draw with stride {} dropped (records of {} bytes)", draw.stride,
                        record_size);
        }
        return;
    }
    // The records span stride x (count - 1) + one record.
    const u64 span = draw.max_count == 0 ? 0 : u64{draw.stride} * (draw.max_count - 1) + record_size;
    // Three indexed draws with stride 32 span 32 x 2 + 20 = 84 bytes. If fewer are mapped, the
    // whole draw is dropped and not shortened. A max_count of zero has an empty span and goes on.
    const u64 args_size = ClampGuestRange(draw.address, span);
    if (draw.max_count != 0 && args_size < span) {
        static std::atomic<u64> dropped{0};
        if (RateLimitedWarning(dropped)) {
            LOG_WARNING("Render.Vulkan", "Indirect draw arguments at {:#x} ({} bytes) are not mapped", draw.address,
                        span);
        }
        return;
    }

    if (!BindResources(pipeline)) {
        return;
    }
    const RenderState state = BeginRendering(pipeline);
    const GraphicsPipeline* vertex_pipeline = pipeline_cache->VertexInputsOf(pipeline);
    BindVertexBuffers(vertex_pipeline, nullptr);
    if (indexed) {
        // Offset 0, because each indexed record carries its own first index.
        BindIndexBuffer(0);
    }

    // At least 4 bytes are requested, so a draw with an empty span still asks for a non-empty
    // range.
    const RasterizerBufferCache::Slice args =
        buffer_cache->ObtainBuffer(draw.address, static_cast<u32>(std::max<u64>(args_size, 4)), false, false);
    RasterizerBufferCache::Slice counts{};
    // A zero count address means there is no count buffer; the command then gets a null handle.
    if (draw.count_address != 0) {
        counts = buffer_cache->ObtainBuffer(draw.count_address, 4, false, false);
    }
    if (!args.buffer || (draw.count_address != 0 && !counts.buffer)) {
        // BindResources has already succeeded here, so its bindings are dropped before leaving.
        DropBindings();
        return;
    }
    // The GPU reads the arguments and the count itself, so earlier work on them may need a
    // barrier. The |= keeps a request that binding already made, and the checks must precede the
    // flush below.
    barrier_flush_needed |= runtime.IsBufferAccessed(args.buffer, args.offset, args_size, false);
    if (counts.buffer) {
        barrier_flush_needed |= runtime.IsBufferAccessed(counts.buffer, counts.offset, 4, false);
    }
    if (barrier_flush_needed) {
        runtime.FlushBarriers();
    }
    push_data.xoffset *= pass_scale[0];
    push_data.xscale *= pass_scale[0];
    push_data.yoffset *= pass_scale[1];
    push_data.yscale *= pass_scale[1];
    pipeline_cache->BindPipelineResources(pipeline, set_writes, push_data);
    // The zeros stand for counts unknown at recording time; `always` makes them irrelevant.
    ChooseDrawJitter(0, 0, true);
    UpdateDynamicState(pipeline, indexed);
    MarkPass(pipeline, state);
    scheduler.BeginRendering(state);

    const vk::Buffer args_handle = args.buffer->Handle();
    const vk::Buffer count_handle = counts.buffer ? counts.buffer->Handle() : vk::Buffer{};
    DrawIndirectCommand command{
        .pipeline = view.handle,
        .second = SquarePass(pipeline),
        .indexed = indexed,
        .count_buffer = count_handle,
        .args_buffer = args_handle,
        .args_offset = args.offset,
        .count_offset = counts.offset,
        .max_count = draw.max_count,
        .stride = draw.stride,
    };
    RecordCommand(command, args_handle, count_handle);
    ResetBindings(false);
    scheduler.KickRecording(false);
}

} // namespace Vulkan

namespace Vulkan {
// The template's body is in this source file, so the dispatch commands used from other sources
// need explicit instantiations. The two draw commands are instantiated by their use above.
template void Rasterizer::RecordCommand(const DispatchCommand&, vk::Buffer, vk::Buffer);
template void Rasterizer::RecordCommand(const DispatchIndirectCommand&, vk::Buffer, vk::Buffer);
} // namespace Vulkan
