// The helper road of resource binding: the stages' textures go to the bind
// helper thread while this thread binds their buffers and, for a direct
// draw, resolves the vertex and index buffers; then it joins, merges the
// helper's barrier result and binds what the helper left.
#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "kw_settings_environment.h"
#include "runtime_interface.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_bind.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_textures.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_texture_sets.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

namespace Vulkan {

namespace {

// Any of these keeps every draw on the serial road.
constexpr u64 kSerialBindBits = (u64{1} << 10) | (u64{1} << 30) | (u64{1} << 34);
// Vertex and index buffers are resolved by draw recording, not beside the helper.
constexpr u64 kToggleEarlyVertexInput = u64{1} << 35;

bool FrameStats() {
    static const bool on = KwSettings::EnvOn(KwSettings::Env::FrameStats, KwSettings::Reading::Set);
    return on;
}

s64 SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

BindStatsTimer stats_timer;

} // namespace

bool Rasterizer::BindHelperWanted() {
    static const bool wanted = BindHelperWantedFor(KwSettings::EnvText(KwSettings::Env::TextureHelper));
    return wanted;
}

bool Rasterizer::HelperEligible(const RasterizerPipelines::RecordView& view, bool graphics) const {
    if (!graphics || !bind_helper.enabled || FrameCapture::state != 0 ||
        (runtime_disabled_optimizations & kSerialBindBits)) {
        return false;
    }
    for (u32 slot = 0; slot < 5; ++slot) {
        const Shader::Info* info = view.stages[slot];
        if (!info) {
            continue;
        }
        for (const Shader::ImageResource& image : info->images) {
            if (image.mip_storage != Shader::MipStorage::None) {
                return false;
            }
        }
        for (const Shader::BufferResource& buffer : info->buffers) {
            // A guest write invalidates images, which only this thread may do.
            if (buffer.buffer_type == Shader::BufferType::Guest && buffer.is_written) {
                return false;
            }
        }
    }
    return true;
}

bool Rasterizer::TexturesBindableOnHelper(const Shader::Info& info, const PreparedStage* stage) {
    const u64 generation = texture_cache->ImageGeneration();
    for (u32 i = 0; i < info.images.size(); ++i) {
        const Shader::ImageResource& resource = info.images[i];
        if (resource.is_written) {
            return false;
        }
        const AmdGpu::Image tsharp = StageTsharp(info, stage, i);
        if (ClassifyTsharp(tsharp) != TsharpUse::Usable) {
            continue; // a null view
        }
        // A miss builds the entry here, and the lookup it then needs is the
        // recording thread's: this stage stops the helper.
        const CachedImageEntry& entry = CachedImageDescEntry(tsharp, resource, StageImageKey(info, stage, i, tsharp));
        if (entry.generation != generation) {
            return false;
        }
        const Common::SlotId id = entry.slot;
        // A rebind mark means a fresh lookup; a dirty image, stamps out of
        // step or an invalidation under way a refresh; a replaced image its
        // replacement's lookup; a proxy or the upscaler's native input the
        // scene's own choices.
        if (!texture_cache->IsLive(id) || (texture_cache->BindingMarks(id) & RenderTargets::kMarkRebind) ||
            !texture_cache->IsCurrent(id) || texture_cache->HasPendingInvalidations() ||
            !texture_cache->StampsCurrent(id) || texture_cache->Replacement(id) || scene_targets->HasProxy(id) ||
            (temporal_upscaler->fsr3_enabled && temporal_upscaler->ReservesNativeInput(id))) {
            return false;
        }
    }
    return true;
}

void Rasterizer::RunTextureTask(void* rasterizer) {
    Rasterizer& r = *static_cast<Rasterizer*>(rasterizer);
    const u32 num_snapshots = std::min(r.num_task_snapshots, Shader::NumUdSnapshots);
    std::copy_n(r.task_snapshots, num_snapshots, Shader::Info::ud_snapshots.begin());
    Shader::Info::num_ud_snapshots = num_snapshots;
    stage_regs = r.task_regs;
    for (u32 i = 0; i < r.num_texture_tasks; ++i) {
        const TextureTask& task = r.texture_tasks[i];
        if (!r.TexturesBindableOnHelper(*task.info, task.stage)) {
            break;
        }
        Shader::Backend::Bindings bindings = task.bindings;
        u32 index = task.write_index;
        // A stage that fails is left to the recording thread, which fails
        // it the same way and drops the draw.
        if (!r.BindTextures(*task.info, task.stage, bindings, index, r.helper_flush_needed, true)) {
            break;
        }
        r.helper_done = i + 1;
    }
    Shader::Info::num_ud_snapshots = 0;
    stage_regs = nullptr;
}

const Shader::Info* Rasterizer::BindStagesOnHelper(std::span<const Shader::Info* const> stages, bool& uses_dma) {
    num_texture_tasks = 0;
    helper_done = 0;
    helper_flush_needed = false;
    // The same stages with the bindings where their buffers begin.
    std::array<TextureTask, kMaxTextureTasks> buffer_tasks{};
    Shader::Backend::Bindings bindings{};
    u32 index = write_index;
    for (const Shader::Info* info : stages) {
        if (!info) {
            continue;
        }
        const u32 num_buffers = static_cast<u32>(info->buffers.size());
        const u32 n = num_buffers + static_cast<u32>(info->images.size() + info->samplers.size());
        set_writes.resize(set_writes.size() + n);
        if (!PushUd(*info, StageUserData(*info), bindings, push_data)) {
            return info;
        }
        const PreparedStage* stage = FindPreparedStage(*info);
        buffer_tasks[num_texture_tasks] = {info, stage, bindings, index};
        texture_tasks[num_texture_tasks] = {
            info, stage, {bindings.binding + num_buffers, bindings.buffer + num_buffers, bindings.user_data},
            index + num_buffers};
        ++num_texture_tasks;
        bindings.binding += n;
        bindings.buffer += num_buffers;
        index += n;
        uses_dma |= info->uses_dma;
    }
    task_snapshots = Shader::Info::ud_snapshots.data();
    num_task_snapshots = Shader::Info::num_ud_snapshots;
    task_regs = stage_regs;
    bind_helper.Post(&Rasterizer::RunTextureTask, this);

    const Shader::Info* failed = nullptr;
    for (u32 i = 0; i < num_texture_tasks && !failed; ++i) {
        TextureTask& task = buffer_tasks[i];
        if (!BindBuffers(*task.info, task.stage, task.bindings, push_data, task.write_index)) {
            failed = task.info;
        }
    }
    if (!failed && binding_draw && !(runtime_disabled_optimizations & kToggleEarlyVertexInput)) {
        ResolveVertexBuffers(pipeline_cache->VertexInputsOf(bind_draw.pipeline), bind_draw.prepared);
        if (bind_draw.indexed) {
            ResolveIndexBuffer(bind_draw.index_offset);
        }
        vertex_input_resolved = true;
    }
    bind_helper.Join();
    barrier_flush_needed |= helper_flush_needed;

    const u32 done = helper_done;
    if (done == num_texture_tasks) {
        ++bind_counters.parallel;
    } else if (done > 0) {
        ++bind_counters.partly;
    } else {
        ++bind_counters.serial;
    }
    for (u32 i = done; i < num_texture_tasks && !failed; ++i) {
        const TextureTask& task = texture_tasks[i];
        Shader::Backend::Bindings rest = task.bindings;
        u32 rest_index = task.write_index;
        if (!BindTextures(*task.info, task.stage, rest, rest_index, barrier_flush_needed, false)) {
            failed = task.info;
        }
    }
    write_index = index;
    return failed;
}

void Rasterizer::NoteHelperStats() {
    if (!FrameStats() || !stats_timer.Due(bind_counters.Sum(), SteadyNs())) {
        return;
    }
    const std::string line =
        FormatBindHelperStats(bind_counters, bind_helper.TakeHelperCycles(), bind_helper.wait_cycles);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    bind_counters = {};
    bind_helper.wait_cycles = 0;
}

} // namespace Vulkan
