// Asynchronous graphics pipelines: the snapshot of a draw that a job builds
// from, the job on its compile worker's own Vulkan pipeline cache, the
// publication of finished pipelines on the command-processor thread, and
// the replacement of a module by new words.
#include "common/logging/log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_last_graphics.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache_async.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace Vulkan {

namespace {

// The slots a draw's stages may fill: every slot but compute.
constexpr u32 kGraphicsSlots = kNumStageSlots - 1;

} // namespace

// Runs on the thread that owns the selection, before anything is queued. Slots without a shader
// stay empty, and the compute slot is never visited.
std::shared_ptr<AsyncGraphicsCompilation> SnapshotGraphics(const PipelineSelection& selection) {
    auto job = std::make_shared<AsyncGraphicsCompilation>();
    job->selection = selection;
    // The register file and preparation context belong to the live draw, which moves on while the
    // job is queued, so the job gets no pointer to either.
    job->selection.regs = nullptr;
    job->selection.prepare_context = nullptr;
    job->hash = selection.key.Hash();
    // Taken before the loop redirects the job's infos to its copies. PublishGraphics hands these
    // original pointers to the finished pipeline.
    job->program_infos = selection.infos;
    for (u32 slot = 0; slot < kGraphicsSlots; ++slot) {
        const Shader::Info* source = selection.infos[slot];
        if (source == nullptr) {
            continue;
        }
        auto copy = std::make_unique<Shader::Info>(*source);
        // The copied Info still spans the source's words. They are copied into the job and the
        // span moved there before the flat buffer is refreshed and the fetch data captured, so
        // both steps work on the job's own data.
        job->user_data[slot].assign(source->user_data.begin(), source->user_data.end());
        copy->user_data = std::span<const u32>{job->user_data[slot]};
        copy->RefreshFlatBuf();
        job->snapshots[slot].Capture(*copy);
        // Moving the unique_ptr on the next line leaves the Info at the same address, so this raw
        // pointer stays good for the life of the job.
        job->selection.infos[slot] = copy.get();
        job->info_copies[slot] = std::move(copy);
    }
    return job;
}

bool PipelineCache::AsyncGraphicsMode() const {
    return AsyncCompilation() && !HullStageEnabled();
}

// Tests bit 2 of the register: raw 0x5 gives 0x4 and counts as enabled, raw 0x3 gives 0. While it
// is set, AsyncGraphicsMode is false.
bool PipelineCache::HullStageEnabled() const {
    return (liverpool->regs.Get<AmdGpu::Reg::VGT_SHADER_STAGES_EN>().raw & 0x4u) != 0;
}

// Expects the member selection to hold the current draw's finished key, and compile_compiler to
// exist. A null return means that this draw is skipped.
GraphicsPipeline* PipelineCache::GetGraphicsPipelineAsync() {
    const auto built = graphics_pipelines.find(selection.key);
    if (built != graphics_pipelines.end()) {
        return built->second.get();
    }
    if (pending_graphics.contains(selection.key) || compile_compiler->Full()) {
        // Queued already, or no room: a later draw with this state tries
        // again.
        g_kw_pending_draws.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    std::shared_ptr<AsyncGraphicsCompilation> job;
    {
        const ScopedNsTimer timer{g_kw_snapshot_ns};
        job = SnapshotGraphics(selection);
    }
    const u32 slot = u32(Shader::SwStage::Vertex);
    // The lambda shares ownership of the job, so the copies it builds from outlive this call. Each
    // job uses the pipeline cache of the worker it runs on, which keeps workers off each other's
    // caches.
    const bool queued = job->job.Start(
        *compile_compiler,
        [this, job, slot] {
            const ScopedNsTimer timer{g_kw_async_ns};
            const Shader::Gcn::ScopedFetchShaderSnapshot scoped{job->snapshots[slot]};
            const PipelineSelection& s = job->selection;
            job->pipeline = std::make_unique<GraphicsPipeline>(
                instance, scheduler, set_source, profile, s.key,
                *worker_pipeline_caches[AsyncCompiler::worker_index], s.infos, s.runtime_infos, s.fetch_shader,
                s.modules, job->serialization, false);
            return job;
        },
        false);
    // If the compiler refused the job, the key stays out of the pending map and a later draw with
    // the same state can try again.
    if (queued) {
        pending_graphics.emplace(selection.key, std::move(job));
    }
    selection.fetch_shader.reset();
    g_kw_pending_draws.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

void PipelineCache::PublishGraphics(bool wait) {
    for (auto it = pending_graphics.begin(); it != pending_graphics.end();) {
        const std::shared_ptr<AsyncGraphicsCompilation> job = it->second;
        // Failed jobs stay in the map, so a later call meets them again. Waiting on a future that
        // is no longer valid is undefined, hence the check.
        if (wait && job->job.Future().valid()) {
            job->job.Future().wait();
        }
        // A failed entry is deliberately not erased: its key keeps matching in
        // GetGraphicsPipelineAsync, so the same pipeline is not queued on every draw. The reported
        // flag limits the error to one log line.
        if (!job->job.Poll()) {
            if (job->job.Failed() && !job->reported) {
                LOG_ERROR("Render.Vulkan", "kilnward: pipeline {:#x} compilation failed: {}", job->hash,
                          job->job.Error());
                job->reported = true;
            }
            ++it;
            continue;
        }
        // Built against the job's copies, which die with it.
        job->pipeline->SetStages(job->program_infos);
        const GraphicsPipelineKey& key = job->selection.key;
        if (NewPipelineKey(PipelineRecord::GraphicsName(job->hash))) {
            RegisterPipelineData(key, job->hash, job->serialization);
        }
        // The key may have gained an entry since the job was queued. An empty entry is filled,
        // through value() because the map's iterators give only const access otherwise; an entry
        // that already has a pipeline keeps it, and the job's one is dropped.
        auto present = graphics_pipelines.find(key);
        if (present == graphics_pipelines.end()) {
            graphics_pipelines.emplace(key, std::move(job->pipeline));
        } else if (!present->second) {
            present.value() = std::move(job->pipeline);
        }
        ++pipelines_built;
        it = pending_graphics.erase(it);
    }
}

// Both queues are drained first, so that finished jobs have their modules and pipelines in the
// maps searched below, and no running job still builds from the module about to be destroyed.
std::optional<vk::ShaderModule> PipelineCache::ReplaceShader(vk::ShaderModule module, std::span<const u32> spirv) {
    PublishShaders(true);
    PublishGraphics(true);
    const vk::Device device = instance.GetDevice();
    std::optional<vk::ShaderModule> replaced;
    for (auto& [hash, program] : programs) {
        for (Program::Module& slot : program->modules) {
            if (!slot.module || slot.module != module) {
                continue;
            }
            // Compiled at the first match only; every further slot that used the old module shares
            // the same new one.
            if (!replaced) {
                replaced = CompileSPV(spirv, device);
            }
            // Draw-preparation workers read programs under the shared lock, so the handle is
            // swapped under the exclusive one.
            std::unique_lock lock{programs_lock};
            slot.module = *replaced;
        }
    }
    if (!replaced) {
        return std::nullopt;
    }
    device.destroyShaderModule(module);
    // Its pipelines are rebuilt from the new module.
    last_graphics->Clear();
    const auto keys = module_keys.find(module);
    if (keys != module_keys.end()) {
        // A key names either a graphics pipeline or, as a plain u64, a compute pipeline. Erasing a
        // key that is already gone does nothing, so stale keys in the list do no harm.
        for (const ModuleKey& key : keys->second) {
            if (const auto* graphics = std::get_if<GraphicsPipelineKey>(&key)) {
                graphics_pipelines.erase(*graphics);
            } else {
                compute_pipelines.erase(std::get<u64>(key));
            }
        }
        module_keys.erase(keys);
    }
    return replaced;
}

} // namespace Vulkan
