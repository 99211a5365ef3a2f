/*
 * Finds or builds the pipeline for the current draw or dispatch and owns the maps that hold the
 * results. A request first does the periodic work for background compilation, then derives a key
 * from the guest's registers, looks it up and builds on a miss. A null map entry is a key without
 * a usable pipeline, and a lookup that meets one returns null instead of building again. The
 * constructor connects the key builder, the compilers and the disk stores; the destructor has to
 * stop the background work before it clears the maps.
 */
#include <chrono>
#include <cstdlib>

#include "common/assert.h"
#include "kw_load_status.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache_async.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache_persist.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_disk_shaders.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_last_graphics.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "kw_settings_environment.h"

namespace Vulkan {

// Process-wide statistics, updated with relaxed order because no other data is published through
// them.
std::atomic<u32> g_kw_compiles{0};
std::atomic<u64> g_kw_compile_ns{0};
std::atomic<u32> g_kw_pending_draws{0};
std::atomic<u32> g_kw_pool_reuses{0};

namespace {

// Uniform buffers, storage buffers, sampled images, storage images, samplers.
constexpr std::array kPoolSizes{
    vk::DescriptorPoolSize{vk::DescriptorType::eUniformBuffer, 512},
    vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 8192},
    vk::DescriptorPoolSize{vk::DescriptorType::eSampledImage, 8192},
    vk::DescriptorPoolSize{vk::DescriptorType::eStorageImage, 1024},
    vk::DescriptorPoolSize{vk::DescriptorType::eSampler, 1024},
};
constexpr u32 kMaxSets = 1024;
// Keeps the tables at most half full, trading memory for shorter lookups on each draw.
constexpr float kMaxLoadFactor = 0.5f;

// The steady clock never runs backwards, so the difference cannot wrap when it is cast to
// unsigned.
u64 ElapsedNs(std::chrono::steady_clock::time_point start) {
    return u64(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

} // namespace

PipelineCache::PipelineCache(const Instance& instance_, Scheduler& scheduler_, AmdGpu::Liverpool* liverpool_,
                             u32 page_bits)
    : instance{instance_}, scheduler{scheduler_}, liverpool{liverpool_},
      desc_heap{instance_, &scheduler_.GetMasterSemaphore(), kPoolSizes, kMaxSets}, set_source{desc_heap},
      profile{MakeShaderProfile(instance_, page_bits, KwSettings::EnvText(KwSettings::Env::InterpIntFix))},
      runtime_info_builder{RuntimeInfoDevice::FromInstance(instance_), {}, ReadTessConstantWords},
      key_builder{KeyDeviceCaps::FromInstance(instance_), *this} {
    programs.max_load_factor(kMaxLoadFactor);
    compute_pipelines.max_load_factor(kMaxLoadFactor);
    graphics_pipelines.max_load_factor(kMaxLoadFactor);
    key_builder.SetRuntimeInfoBuilder(&runtime_info_builder);
    // This is a pointer into the live registers and not a copy, so liverpool must outlive its use
    // through the selection.
    selection.regs = &liverpool->regs;
    last_graphics = std::make_unique<LastGraphicsLookup>();
    // The driver's cache starts without initial data. It is created without the
    // externally-synchronized flag, so Vulkan allows several threads to build with it at once.
    auto [result, cache] = instance.GetDevice().createPipelineCacheUnique(vk::PipelineCacheCreateInfo{});
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create pipeline cache: {}", vk::to_string(result));
    pipeline_cache = std::move(cache);
    StartCompilers();
    persist = std::make_unique<CachePersistence>(*this);
    // DiskShaders is given the persistence object's store, so persist has to exist first. Both
    // callbacks capture this cache, which is why the prefetch must be stopped before teardown
    // touches the maps.
    disk_shaders = std::make_unique<DiskShaders>(
        persist->Store(),
        [this](u64 hash, std::unique_ptr<DiskProgram> program) { InsertDiskProgram(hash, std::move(program)); },
        [this](std::span<const u32> words) { return CreateSavedShaderModule(words, instance.GetDevice()); });
}

PipelineCache::~PipelineCache() {
    // No warm-up worker, prefetch read or conversion may run while the maps
    // go; the compilations finish last, as they may still save records. Each
    // step is logged: an exit that hangs shows the one it waits in.
    LOG_INFO("Render.Vulkan", "Pipeline cache teardown: stopping the warm-up");
    StopWarmUp();
    LOG_INFO("Render.Vulkan", "Pipeline cache teardown: stopping the disk prefetch");
    StopDiskPrefetch();
    LOG_INFO("Render.Vulkan", "Pipeline cache teardown: stopping the binary conversion");
    StopBinaryConversion();
    LOG_INFO("Render.Vulkan", "Pipeline cache teardown: finishing the compilations");
    FinishCompilations();
    // Pipelines first, then the modules the programs own.
    selection.fetch_shader.reset();
    module_keys.clear();
    graphics_pipelines.clear();
    compute_pipelines.clear();
    const vk::Device device = instance.GetDevice();
    // The modules are raw handles that nothing else here destroys, so they must go before
    // programs.clear() drops the only list of them. Empty slots are skipped.
    for (auto& [hash, program] : programs) {
        for (const Program::Module& slot : program->modules) {
            if (slot.module) {
                device.destroyShaderModule(slot.module);
            }
        }
    }
    programs.clear();
    pending_programs.clear();
    pending_graphics.clear();
    // The loader joins its parked warm-up workers; disk modules no draw took
    // went with the programs above.
    persist.reset();
    disk_shaders.reset();
}

// Tries the cheapest answer first: the prepared draw, the last draw's pipeline, a refreshed key
// looked up in the map, and last a build. Null means the draw has to be dropped. The map owns the
// pipeline, so the caller only borrows the pointer.
GraphicsPipeline* PipelineCache::GetGraphicsPipeline(DrawIndirectParams params, const PreparedDraw* prepared) {
    // These calls come before the shortcuts so that a run of early returns cannot hold up
    // background work.
    SeedWorkerCaches();
    PublishShaders(false);
    PublishGraphics(false);
    PumpWarmUp();
    ReportCompiles();
    // Cleared for each draw, so it is set only when this draw took the prepared shortcut and never
    // refers to an earlier one.
    current_prepared = nullptr;
    if (prepared != nullptr) {
        if (GraphicsPipeline* shortcut = TryPreparedPipeline(*prepared)) {
            current_prepared = prepared;
            return shortcut;
        }
    }
    if (GraphicsPipeline* same = TryLastGraphics(params)) {
        return same;
    }
    selection.indirect = params;
    // Reset here so that, after a failed refresh, it tells a draw that is still waiting from one
    // that was refused; only the waiting ones are counted.
    selection.pending = false;
    if (!key_builder.RefreshGraphicsKey(selection)) {
        if (selection.pending) {
            g_kw_pending_draws.fetch_add(1, std::memory_order_relaxed);
        }
        return nullptr;
    }
    // In this mode the call takes over both lookup and build, and none of the code below runs.
    if (AsyncGraphicsMode()) {
        GraphicsPipeline* pipeline = GetGraphicsPipelineAsync();
        RememberGraphics(pipeline, params);
        return pipeline;
    }
    // The entry may be null after a failed build; it is returned as it is, so a key that cannot
    // compile costs one attempt and not one per draw.
    const auto found = graphics_pipelines.find(selection.key);
    if (found != graphics_pipelines.end()) {
        RememberGraphics(found->second.get(), params);
        return found->second.get();
    }
    // A null value marks the build while it runs.
    graphics_pipelines.emplace(selection.key, nullptr);
    // The map compares whole keys; the hash only names the pipeline in the log and in its saved
    // record.
    const u64 hash = selection.key.Hash();
    LOG_INFO("Render.Vulkan", "Compiling graphics pipeline {:#x}", hash);
    const auto start = std::chrono::steady_clock::now();
    // With restoring false the constructor fills this in, and RegisterPipelineData below passes it
    // on for the record.
    GraphicsPipeline::SerializationSupport sdata;
    std::unique_ptr<GraphicsPipeline> pipeline;
    try {
        pipeline = std::make_unique<GraphicsPipeline>(instance, scheduler, set_source, profile, selection.key,
                                                      *pipeline_cache, selection.infos, selection.runtime_infos,
                                                      selection.fetch_shader, selection.modules, sdata, false);
    } catch (const Shader::CompileError& error) {
        // A generated stage the guest's state cannot have: the key stays
        // null, so its draws are dropped.
        LOG_ERROR("Render.Vulkan", "kilnward: pipeline {:#x} compilation failed: {}", hash, error.what());
        // Dropped on failure as on success, so this draw's fetch shader does not linger in the
        // shared selection.
        selection.fetch_shader.reset();
        return nullptr;
    }
    GraphicsPipeline* result = pipeline.get();
    // The entry is looked up again, so nothing relies on an iterator staying valid through the
    // build.
    graphics_pipelines.find(selection.key).value() = std::move(pipeline);
    if (NewPipelineKey(PipelineRecord::GraphicsName(hash))) {
        RegisterPipelineData(selection.key, hash, sdata);
    }
    ++pipelines_built;
    selection.fetch_shader.reset();
    // The time includes registering the record. A failed build returned earlier and adds to
    // neither counter.
    g_kw_compile_ns.fetch_add(ElapsedNs(start), std::memory_order_relaxed);
    g_kw_compiles.fetch_add(1, std::memory_order_relaxed);
    return result;
}

// Follows the same steps as a draw but has no shortcuts and no asynchronous path: a miss is built
// before the call returns.
ComputePipeline* PipelineCache::GetComputePipeline() {
    PublishShaders(false);
    PublishGraphics(false);
    PumpWarmUp();
    ReportCompiles();
    const AmdGpu::ComputeProgram& cs = liverpool->GetCsRegs();
    // The builder must point at this dispatch's registers before the key refresh below makes use
    // of it.
    runtime_info_builder.SetComputeProgram(&cs);
    if (!key_builder.RefreshComputeKey(selection, cs, compute_key)) {
        return nullptr;
    }
    const auto found = compute_pipelines.find(compute_key.value);
    if (found != compute_pipelines.end()) {
        return found->second.get();
    }
    compute_pipelines.emplace(compute_key.value, nullptr);
    LOG_INFO("Render.Vulkan", "Compiling compute pipeline {:#x}", compute_key.value);
    const auto start = std::chrono::steady_clock::now();
    ComputePipeline::SerializationSupport support;
    // A dispatch has a single stage, which the selection holds in slot 0.
    auto pipeline = std::make_unique<ComputePipeline>(instance, scheduler, set_source, profile, *pipeline_cache,
                                                      compute_key, *selection.infos[0], selection.modules[0], support,
                                                      false);
    ComputePipeline* result = pipeline.get();
    compute_pipelines.find(compute_key.value).value() = std::move(pipeline);
    if (NewPipelineKey(PipelineRecord::ComputeName(compute_key))) {
        RegisterPipelineData(compute_key, support);
    }
    ++pipelines_built;
    g_kw_compile_ns.fetch_add(ElapsedNs(start), std::memory_order_relaxed);
    g_kw_compiles.fetch_add(1, std::memory_order_relaxed);
    return result;
}

// Reports new compiles as a difference: with 12 in total and 9 already reported, it passes on 3. A
// change in the number of pending programs alone also triggers a report, then with a difference of
// 0.
void PipelineCache::ReportCompiles() {
    ReportDiskShaders();
    const u32 pending = u32(pending_programs.size());
    if (shader_compiles == reported_compiles && pending == reported_programs) {
        return;
    }
    KwLoadStatus::NoteShaderCompiles(pending, u32(shader_compiles - reported_compiles));
    reported_compiles = shader_compiles;
    reported_programs = pending;
}

// The pointer is borrowed from the map and is valid only while the program stays there; an unknown
// hash gives null.
const Program* PipelineCache::FindProgram(u64 hash) const {
    const auto found = programs.find(hash);
    return found == programs.end() ? nullptr : found->second.get();
}

// Adds keys that have no pipeline and differ only in their first stage hash: a count of 3 uses 0,
// 1 and 2, with the other hashes all ones. Keys already present are left alone, so repeating a
// call adds nothing.
void PipelineCache::AddUnbuiltGraphicsKeys(u32 count) {
    GraphicsPipelineKey key{};
    key.stage_hashes.fill(~u64{0});
    for (u32 i = 0; i < count; ++i) {
        key.stage_hashes[0] = i;
        graphics_pipelines.emplace(key, nullptr);
    }
}

AmdGpu::Buffer PipelineCache::GetVertexSharp(const Shader::Info& info, const Shader::Gcn::VertexAttribute& attribute) {
    return attribute.GetSharp(info);
}

// Unlike GetVertexSharp the result can be empty, so the caller has to check it before use.
std::optional<AmdGpu::Buffer> PipelineCache::TryGetVertexSharp(const Shader::Info& info,
                                                               const Shader::Gcn::VertexAttribute& attribute) {
    return attribute.TryGetSharp(info);
}

} // namespace Vulkan
