// Draw and dispatch recording through the rasterizer on the device, over
// the rig's real images and a buffer cache of one host-visible buffer:
// prints one "name value" fact per observation (bindings, push block,
// recorded command calls, frame counts, jitter, profiler labels).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "fake_runtime.h"
#include "guest_buffers.h"
#include "kw_stats.h"
#include "pipeline_probe_fill.h"
#include "rasterizer_rig.h"
#include "record_probe_rig.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/transfer/vk_shader_hle.h"
#include "video_core/renderer_vulkan/transfer/vk_stream_buffer.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;
using namespace recprobe;

// Binding order, user-data slots, misalignment, null and host-made buffers.
int Binding(const Vulkan::Instance& instance) {
    Probe p(instance);
    // The masks given to StageInfo choose the registers that are pushed: 0b11 takes 11 and 12 from
    // the fragment stage, 0b100 takes register 2, value 21, from the vertex stage. Slots run on
    // from one stage to the next, so the printed line is "ud 11 12 21 0".
    const std::array<u32, 16> fs_ud{11, 12, 0, 0};
    const std::array<u32, 16> vs_ud{0, 0, 21};
    Shader::Info fs = StageInfo(Shader::HwStage::Fragment, 0xF5, fs_ud, 0b11);
    Shader::Info vs = StageInfo(Shader::HwStage::Vertex, 0x75, vs_ud, 0b100);
    Shader::Info gs = StageInfo(Shader::HwStage::Geometry, 0x65, {}, 0);
    // Fragment: a guest buffer 2 bytes past an aligned boundary, one with
    // no records. Vertex: clip planes, a written guest buffer.
    const u64 align = instance.GetProperties().limits.minStorageBufferOffsetAlignment;
    // A storage buffer offset must be a multiple of the device's alignment, so the binding starts
    // at align, the 2 bytes left over go to the shader as buf_offsets[0], and the range grows from
    // 16 to 18 so that it still reaches the buffer's end.
    fs.buffers.push_back(GuestBuffer(p.Guest(align + 2), 16));
    fs.buffers.push_back(GuestBuffer(p.Guest(0x100), 0));
    vs.buffers.push_back(TypedBuffer(Shader::BufferType::ClipPlanes));
    vs.buffers.push_back(GuestBuffer(p.Guest(0x400), 8, 4, true));
    // The index in this array decides the binding order: the fragment stage in 0 takes bindings 0
    // and 1, the vertex stage in 3 takes 2 and 3. The geometry stage has no buffers and an empty
    // mask, so it must use up neither bindings nor user-data slots.
    p.rig.pipelines->view.stages[0] = &fs;
    p.rig.pipelines->view.stages[3] = &vs;
    p.rig.pipelines->view.stages[4] = &gs;

    p.rig.Reg(0xA204) = 0; // no clip plane enabled
    p.Draw();
    // These are references into the fake pipelines, not copies, so infos[2] further down shows the
    // bindings of the second draw. Facts about the first draw have to be printed before that draw
    // is made.
    const auto& writes = p.rig.pipelines->bound_writes;
    const auto& infos = p.rig.pipelines->bound_infos;
    const Shader::PushData& push = p.rig.pipelines->bound_push;
    Fact("writes", writes.size());
    for (u32 i = 0; i < writes.size(); ++i) {
        std::printf("write%u %u %u %llu\n", i, writes[i].dstBinding, infos[i].buffer ? 1 : 0,
                    static_cast<unsigned long long>(infos[i].range));
    }
    std::printf("ud %u %u %u %u\n", push.ud_regs[0], push.ud_regs[1], push.ud_regs[2], push.ud_regs[3]);
    std::printf("buf_offsets %u %u %u %u\n", push.buf_offsets[0], push.buf_offsets[1], push.buf_offsets[2],
                push.buf_offsets[3]);
    Fact("aligned_offset", infos[0].offset == align);
    Fact("written_offset", infos[3].offset);
    // One of the four buffers is marked as written, so exactly one range may be reported to the
    // texture side.
    Fact("gpu_writes", p.rig.textures->gpu_writes.size());
    // A draw's buffers are reported at all graphics stages.
    Fact("graphics_stage", (p.rig.runtime.PendingSourceStages() & vk::PipelineStageFlagBits2::eAllGraphics) &&
                               !(p.rig.runtime.PendingSourceStages() & vk::PipelineStageFlagBits2::eComputeShader));
    // The emptiness test comes first so that && stops before indexing an empty list. The written
    // buffer holds 8 records of 4 bytes, hence 32 bytes from its guest address.
    Fact("gpu_write_range", !p.rig.textures->gpu_writes.empty() && p.rig.textures->gpu_writes[0].first == p.Guest(0x400) &&
                                p.rig.textures->gpu_writes[0].second == 32);

    p.rig.Reg(0xA204) = 1u << 3; // one plane enabled
    p.Draw();
    // Clip planes have no guest address, so once a plane is enabled the data is put in the stream
    // buffer and binding 2 points there. With no plane enabled the same binding was null, yet
    // still present, which keeps the later binding numbers unchanged.
    std::printf("clip_planes %u %llu\n", infos[2].buffer == p.buffers->stream.Handle() ? 1 : 0,
                static_cast<unsigned long long>(infos[2].range));

    // Seventeen user-data registers: the push block holds sixteen, the
    // stage reads the rest from its flat buffer, so the draw is recorded.
    Shader::Info wide = StageInfo(Shader::HwStage::Vertex, 0x77, {}, 0xFFFF);
    // The fragment stage comes first and takes slot 0, so the vertex stage's registers 0 to 14
    // fill slots 1 to 15 and its register 15 is the seventeenth, which has no slot.
    Shader::Info more = StageInfo(Shader::HwStage::Fragment, 0x78, {}, 1);
    p.rig.pipelines->view.stages = {&more, nullptr, nullptr, &wide, nullptr, nullptr};
    const size_t before = p.rig.trace.lines.size();
    p.Draw();
    // The trace is compared by its growth, as the earlier draws left their lines in it. One
    // ordinary draw adds two lines, so a dropped draw would show as 0.
    Fact("overfull_recorded", p.rig.trace.lines.size() - before);
    Fact("overfull_marks", p.rig.textures->marks[0]);
    return 0;
}

// The recorded draw command: instances, offsets, frames, squaring, strides.
int Draws(const Vulkan::Instance& instance) {
    Probe p(instance);
    std::array<u32, 16> vs_ud{0, 0, 7, 5};
    // The mask is 0, so nothing is pushed for this stage. The values 7 and 5 matter only through
    // the fetch shader data below, which names registers 2 and 3 as the vertex and instance
    // offsets.
    Shader::Info vs = StageInfo(Shader::HwStage::Vertex, 0x75, vs_ud, 0);
    Shader::Gcn::FetchShaderData fetch;
    fetch.vertex_offset_sgpr = 2;
    fetch.instance_offset_sgpr = 3;
    p.rig.pipelines->view.stages[3] = &vs;
    p.rig.pipelines->view.handle = vk::Pipeline{};

    // An instance count of 0 is still drawn, as one instance: the recorded call is "draw 3 1 0 0".
    p.rig.Reg(0xC24D) = 0;
    p.Draw();
    p.Line("no_instances", p.Last());
    p.rig.Reg(0xC24D) = 2;
    p.rig.pipelines->view.fetch = &fetch;
    p.Draw();
    p.Line("fetch_offsets", p.Last());
    // A non-zero offset register wins over the fetch shader's vertex offset: the first vertex goes
    // from 7 to 9, while the first instance stays at 5 from the user data.
    p.rig.Reg(0xA102) = 9;
    p.Draw();
    p.Line("register_offset", p.Last());
    p.rig.Reg(0xA102) = 0;
    p.rig.pipelines->view.fetch = nullptr;

    // Frame start without camera motion: one per change of display buffer.
    Vulkan::CameraMotion& camera = p.rig.r->GetCameraMotion();
    camera.enabled = false;
    // The register holds the address in units of 256 bytes, so adding 0x1000 to it further down
    // moves the target by 0x100000, exactly to the second display buffer registered here.
    const u64 display_a = u64{p.rig.Reg(0xA318)} << 8;
    Vulkan::FrameCapture::AddDisplayBuffer(display_a);
    Vulkan::FrameCapture::AddDisplayBuffer(display_a + 0x100000);
    // All the frame facts are measured from this one reading, so they add up: 1 after two draws to
    // the first buffer, 2 after the switch to the other, 4 after two more draws with camera motion
    // on.
    const u64 frames0 = KwStats::Read(KwStats::gpu_frames);
    p.Draw();
    p.Draw();
    Fact("same_buffer_frames", KwStats::Read(KwStats::gpu_frames) - frames0);
    p.rig.Reg(0xA318) += 0x1000;
    p.Draw();
    Fact("other_buffer_frames", KwStats::Read(KwStats::gpu_frames) - frames0);
    p.rig.Reg(0xA318) -= 0x1000;
    // With camera motion every draw into a display buffer counts a frame,
    // and each ends camera motion's frame: no camera was captured, so the
    // snapshots are no longer valid, and the G-buffer depth is forgotten.
    camera.debug_overlay = true;
    // The snapshots and the depth id are set beforehand so that their clearing can be seen; from
    // their default state the fact could hold without the draw doing anything.
    camera.current.valid = camera.previous.valid = true;
    camera.gbuffer_depth = Common::SlotId{rig::kDepthId};
    p.Draw();
    p.Draw();
    Fact("camera_frames", KwStats::Read(KwStats::gpu_frames) - frames0);
    Fact("display_pass_ended", !camera.current.valid && !camera.previous.valid && !camera.gbuffer_depth);
    camera.debug_overlay = false;

    // The squaring variant: drawn twice; with stencil on, once.
    p.rig.pipelines->view.square = vk::Pipeline{reinterpret_cast<VkPipeline>(u64{0x5A})};
    const size_t before = p.rig.trace.lines.size();
    p.Draw();
    Fact("squared_draws", p.rig.trace.lines.size() - before);
    // Bit 0 turns stencil on, which makes a second pass unsuitable because the draw would update
    // stencil twice. Each of these two draws therefore adds two lines, and the total since before
    // goes from 4 to 8.
    p.rig.Reg(0xA200) = 1;
    p.Draw();
    p.Draw();
    Fact("stencil_draws", p.rig.trace.lines.size() - before);
    p.rig.Reg(0xA200) = 0;
    p.rig.pipelines->view.square = vk::Pipeline{};

    // Indirect multi-draws: stride 32 records all of them; stride 18 none.
    p.rig.r->DrawIndirectRecord(p.Pipeline(), false, {p.Guest(0x800), 0, 32, 4});
    p.Line("stride_32", p.Last());
    Fact("stride_32_span", p.buffers->obtained.empty() ? 0 : p.buffers->obtained.back().second);
    const size_t before_bad = p.rig.trace.lines.size();
    // Vulkan wants a stride that is a multiple of 4 and, for indexed commands, at least their 20
    // bytes. 18 meets neither, so the whole draw is dropped, while 20 below is the smallest stride
    // that passes.
    p.rig.r->DrawIndirectRecord(p.Pipeline(), true, {p.Guest(0x800), p.Guest(0x900), 18, 4});
    Fact("stride_18_recorded", p.rig.trace.lines.size() - before_bad);
    p.rig.r->DrawIndirectRecord(p.Pipeline(), true, {p.Guest(0x800), p.Guest(0x900), 20, 2});
    p.Line("indexed_count", p.Last());
    return 0;
}

// Per-draw jitter into the G-buffer depth target and the full-frame test.
int Jitter(const Vulkan::Instance& instance) {
    Probe p(instance);
    p.rig.Depth(0x6);
    Vulkan::TemporalUpscaler& upscaler = p.rig.r->GetTemporalUpscaler();
    upscaler.fsr3_enabled = true;
    // Both offsets are non-zero so that DrawJitter()[0] alone tells a jittered draw from one left
    // in place.
    upscaler.jitter[0] = 0.25f;
    upscaler.jitter[1] = -0.5f;
    p.rig.r->GetCameraMotion().gbuffer_depth = Common::SlotId{rig::kDepthId};
    struct Case {
        const char* name;
        u32 count;
        u32 instances;
    };
    // A single instance of at most six vertices is taken for a screen-covering draw and gets no
    // jitter. Seven vertices, or six with two instances, count as scene geometry and do.
    for (const Case c : {Case{"six", 6, 1}, Case{"seven", 7, 1}, Case{"two_instances", 6, 2}}) {
        p.rig.Reg(0xC24C) = c.count;
        p.rig.Reg(0xC24D) = c.instances;
        p.Draw();
        Fact(c.name, p.rig.r->DrawJitter()[0] != 0.0f);
    }
    // Three vertices would mean no jitter for a direct draw. The real count of an indirect draw is
    // in the argument buffer, so this register must not be consulted and the draw is jittered.
    p.rig.Reg(0xC24C) = 3;
    p.rig.Reg(0xC24D) = 1;
    p.rig.r->DrawIndirectRecord(p.Pipeline(), false, {p.Guest(0x800), 0, 16, 1});
    Fact("indirect", p.rig.r->DrawJitter()[0] != 0.0f);
    upscaler.upscaled = true;
    // Nine vertices would be jittered before the upscale, so a zero here can come only from the
    // upscaled flag.
    p.rig.Reg(0xC24C) = 9;
    p.Draw();
    Fact("after_upscale", p.rig.r->DrawJitter()[0] != 0.0f);

    for (const float half : {959.8f, 959.7f}) {
        // The registers hold raw float bits, so the value is copied bytewise; an assignment would
        // convert it to an integer. The y scale stays at 540, which leaves the x scale to decide
        // the result.
        std::memcpy(&p.rig.Reg(0xA10F), &half, 4);
        const float y = 540.0f;
        std::memcpy(&p.rig.Reg(0xA111), &y, 4);
        p.Draw();
        std::printf("full_frame_%d %d\n", half > 959.75f ? 1 : 0, upscaler.last_full_frame ? 1 : 0);
    }
    return 0;
}

// Dispatches: a real pipeline storing each thread's index, full barriers,
// profiler labels, the indirect road and the bindings' stages.
int Dispatches(const Vulkan::Instance& instance) {
    Probe p(instance);
    Shader::Info cs = StageInfo(Shader::HwStage::Compute, 0xC5, {}, 0);
    cs.l_stage = Shader::SwStage::Compute;
    // 256 indices of 4 bytes make the 1024 bytes that are cleared and read back below.
    cs.buffers.push_back(GuestBuffer(p.Guest(0), 256 * 4, 0, true));
    // Supplies the source the pipeline's constructor asks for without a real pool. It hands out a
    // null set, so the bindings must not come to rely on a set from it.
    struct NoHeap final : Vulkan::DescriptorSetSource {
        vk::DescriptorSet Commit(vk::DescriptorSetLayout) override { return {}; }
    } heap;
    Shader::Profile profile;
    const vk::ShaderModule module = Vulkan::CompileSPV(kShader_fill, instance.GetDevice());
    Vulkan::ComputePipeline::SerializationSupport support;
    Vulkan::ComputePipeline pipeline(instance, p.rig.scheduler, heap, profile, {}, {0xC5}, cs, module, support, false);
    p.rig.pipelines->compute_info = &cs;
    p.rig.pipelines->compute_view.stages[5] = &cs;
    p.rig.pipelines->compute_view.handle = pipeline.Handle();
    p.rig.pipelines->compute_view.compute = true;
    p.rig.pipelines->compute_bind = [&pipeline](std::vector<vk::WriteDescriptorSet>& writes,
                                                const Shader::PushData& push) { pipeline.BindResources(writes, push); };
    // No thread index equals 0xFFFFFFFF, so a word the shader did not store cannot pass for a
    // result.
    std::memset(p.buffers->buffer.Mapped().data(), 0xFF, 1024);

    rig::Profiler profiler;
    Vulkan::GpuProfiler::instance_ptr = &profiler;
    AmdGpu::ComputeProgram& program = p.rig.liverpool.GetCsRegs();
    program.dim = {2, 1, 1};
    program.num_thread = {64, 1, 1};
    const auto* compute = reinterpret_cast<const Vulkan::ComputePipeline*>(&pipeline);
    const size_t before = p.rig.trace.lines.size();
    p.rig.r->DispatchRecord(compute);
    std::string calls;
    for (size_t i = before; i < p.rig.trace.lines.size(); ++i) {
        calls += (calls.empty() ? "" : ",") + p.rig.trace.lines[i];
    }
    p.Line("dispatch_calls", calls);
    // The dispatch's buffer is reported at the compute-shader stage.
    const vk::PipelineStageFlags2 stages = p.rig.runtime.PendingSourceStages();
    Fact("compute_stage", (stages & vk::PipelineStageFlagBits2::eComputeShader) &&
                              !(stages & vk::PipelineStageFlagBits2::eAllGraphics));
    // Two groups of 64 threads stored only 128 indices; four groups cover all 256 words checked
    // below.
    program.dim = {4, 1, 1};
    p.rig.r->DispatchRecord(compute);
    // Finish waits for the device and Invalidate then makes its writes visible through the
    // mapping. Reading before either step could show the old 0xFF bytes.
    p.rig.scheduler.Finish();
    p.buffers->buffer.Invalidate(0, 1024);
    bool ordered = true;
    const u32* values = reinterpret_cast<const u32*>(p.buffers->buffer.Mapped().data());
    for (u32 i = 0; i < 256; ++i) {
        ordered = ordered && values[i] == i;
    }
    Fact("stored_indices", ordered);
    // The profiler's key is the shader's hash 0xC5 combined with this constant. Both dispatches
    // share it, giving two timestamps, but the label keeps the first one's size, 2x1x1.
    const u64 key = 0xC5 ^ 0xD15A;
    p.Line("label", profiler.labels.contains(key) ? profiler.labels[key] : "none");
    Fact("timestamps", std::count(profiler.ids.begin(), profiler.ids.end(), key));
    // The guest's copy shader is carried out by the transfer runtime (here
    // with no entry to copy): no command, no timestamp, no capture entry.
    Shader::Info copy = StageInfo(Shader::HwStage::Compute, Vulkan::kCopyShaderHash, {}, 0);
    copy.buffers.push_back(GuestBuffer(p.Guest(0x3000), 1, 12));
    copy.buffers.push_back(GuestBuffer(p.Guest(0x3100), 16, 4));
    copy.buffers.push_back(GuestBuffer(p.Guest(0x3200), 16, 4, true));
    p.rig.pipelines->compute_view.stages[5] = &copy;
    p.rig.pipelines->compute_info = &copy;
    program.dim = {0, 1, 1};
    // Capturing has to be on here, or a missing capture entry would prove nothing.
    Vulkan::FrameCapture::state = Vulkan::FrameCapture::kCapturing;
    const auto captured = [] { return Vulkan::FrameCapture::Records().size() + Vulkan::FrameCapture::PendingImages(); };
    const size_t entries0 = captured();
    const size_t lines0 = p.rig.trace.lines.size();
    const size_t stamps0 = profiler.ids.size();
    p.rig.r->DispatchRecord(compute);
    Fact("copy_shader_recorded",
         p.rig.trace.lines.size() - lines0 + profiler.ids.size() - stamps0 + captured() - entries0);
    Vulkan::FrameCapture::state = 0;
    p.rig.pipelines->compute_view.stages[5] = &cs;
    p.rig.pipelines->compute_info = &cs;
    program.dim = {1, 1, 1};
    // The profiler is a local object, so the global pointer is cleared before it goes out of
    // scope.
    Vulkan::GpuProfiler::instance_ptr = nullptr;

    // An indirect dispatch ends the open pass.
    const Vulkan::RenderState state = p.rig.Begin();
    // Pending barriers are recorded before the pass opens, because layout transitions are not
    // allowed inside it.
    p.rig.runtime.FlushBarriers();
    p.rig.scheduler.BeginRendering(state);
    u32* args = reinterpret_cast<u32*>(p.guest + 0x2000);
    args[0] = 1;
    args[1] = 1;
    args[2] = 1;
    // The 12 bytes are the three group counts just written. Vulkan forbids a dispatch inside a
    // render pass, so the rasterizer must close the pass itself.
    p.rig.r->DispatchIndirectRecord(compute, p.Guest(0x2000), 12);
    Fact("pass_open_after_indirect", p.rig.scheduler.IsRendering());
    p.Line("indirect_calls", p.Last());
    // The device must be done with the pipeline and the buffers before they are destroyed on
    // return.
    p.rig.scheduler.Finish();
    instance.GetDevice().destroyShaderModule(module);
    return 0;
}

// The GPU-lag line at frames 600 and 1200.
int Lag(const Vulkan::Instance& instance) {
    Probe p(instance);
    const u64 start = KwStats::Read(KwStats::gpu_frames);
    // Counting starts from the current value, so the loop stops at exactly 1200 whatever the rig
    // has already counted.
    for (u64 frame = start; frame < 1200; ++frame) {
        p.rig.r->NoteFrameStart();
    }
    Fact("frames", KwStats::Read(KwStats::gpu_frames));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // An unknown or absent command leaves 2, so a misspelt scenario fails the caller's status
    // check instead of passing with no facts.
    int status = 2;
    if (command == "binding") {
        status = Binding(instance);
    } else if (command == "draws") {
        status = Draws(instance);
    } else if (command == "jitter") {
        status = Jitter(instance);
    } else if (command == "dispatches") {
        status = Dispatches(instance);
    } else if (command == "lag") {
        status = Lag(instance);
    }
    // Flushed while the instance still exists, so the facts are out before the device is torn
    // down.
    std::fflush(stdout);
    return status;
}
