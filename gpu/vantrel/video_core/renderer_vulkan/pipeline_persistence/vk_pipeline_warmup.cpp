/*
 * Rebuilds pipelines from the records in the store. WarmUp walks the blobs, and LoadRecord parses
 * each one and passes it to the compute or graphics loader, which fills the scratch through
 * LoadStageByKey, reserves the key with the host and builds. Without a pool the pipeline is
 * installed at once. With one, builds run as jobs that leave their results in the warmed lists
 * under warmed_mutex, and InstallWarmed hands them over when the pool is idle. Stage loading,
 * reserving and installing stay on the thread that runs WarmUp.
 */
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_warmup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/logging/log.h"
#include "kw_settings_environment.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_binary_store.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_saved_stage.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_serialization.h"

namespace Vulkan {
namespace {

// Empties the stage scratch on every exit of a record's loader, so that a
// record that failed half-way leaves no stage behind for the next one.
struct ScratchReset {
    WarmStages& scratch;
    ~ScratchReset() { scratch.Clear(); }
};

} // namespace

// Broader than SwitchOn: any text that is not empty and does not begin with '0' counts as on, so
// "2" and "no" both do.
bool ParallelWarmupWanted(const char* value) {
    return value && value[0] != '\0' && value[0] != '0';
}

PipelineWarmup::PipelineWarmup(WarmupHost& host_) : host{host_} {}

PipelineWarmup::~PipelineWarmup() = default;

void ReportRestoreFailure(const std::string& record, const std::string& failure) {
    LOG_WARNING("Render", "Pipeline record {}: creation failed ({}); skipped as stale", record, failure);
}

bool PipelineWarmup::LoadStageByKey(u64 meta_key, u32 slot) {
    // Several pipelines can name the same stage. Once its record is refused, later pipelines of
    // this pass fail here without reading it again.
    if (refused_stages.contains(meta_key)) {
        return false;
    }
    SavedStage stage;
    const bool loaded = LoadSavedStage(
        host.Store(), meta_key, [this](std::span<const u32> words) { return host.CreateModule(words); }, stage,
        [this](u64 hash) { return host.FindProgram(hash); });
    if (!loaded) {
        refused_stages.insert(meta_key);
        return false;
    }
    const u64 hash = stage.info.pgm_hash;
    DiskProgram* target = host.FindProgram(hash);
    // A program the host already knows keeps its own info; the loaded one is then dropped and only
    // the permutation is added below.
    if (!target) {
        auto program = std::make_unique<DiskProgram>();
        program->info = std::move(stage.info);
        // Copied from program->info because stage.info has just been moved from.
        program->info_copy = std::make_unique<Shader::Info>(program->info);
        target = &host.InsertProgram(hash, std::move(program));
    }
    scratch.fetch_shader = std::move(stage.fetch);
    target->InsertPermut(stage.module, std::move(stage.spec), stage.permutation);
    // Points into the host's program, not into the local stage, which ends with this call.
    scratch.infos[slot] = &target->info;
    scratch.modules[slot] = stage.module;
    return true;
}

bool PipelineWarmup::LoadComputePipeline(const PipelineRecord::Parsed& record) {
    const ScratchReset reset{scratch};
    ComputeBuild build;
    build.key = record.compute_key;
    // The compute key's value is itself the meta key of the single stage, which takes scratch slot
    // 0.
    if (!LoadStageByKey(build.key.value, 0)) {
        return false;
    }
    // Each record is named after its key; one copied or renamed on disk names
    // a pipeline that is loaded already.
    if (!host.ReserveCompute(build.key)) {
        LOG_WARNING("Render", "Pipeline record {} names a loaded pipeline; skipped as stale",
                    PipelineRecord::ComputeName(build.key));
        return false;
    }
    build.info = scratch.infos[0];
    build.module = scratch.modules[0];
    if (parallel_pool) {
        // The job owns a copy of build, since the scratch is cleared when this function returns.
        // It is mutable so that the host can fill in build.failure.
        parallel_pool->Push([this, build]() mutable {
            std::unique_ptr<BuiltPipeline> pipeline = host.BuildCompute(build);
            if (!pipeline) {
                ReportRestoreFailure(PipelineRecord::ComputeName(build.key), build.failure);
                return false;
            }
            std::scoped_lock lock{warmed_mutex};
            warmed_compute.emplace_back(build.key, std::move(pipeline));
            return true;
        });
        // True means only that the job is queued; WarmUp subtracts the jobs that fail later.
        return true;
    }
    std::unique_ptr<BuiltPipeline> pipeline = host.BuildCompute(build);
    if (!pipeline) {
        // The reserved slot goes with the warm-up's empty ones.
        ReportRestoreFailure(PipelineRecord::ComputeName(build.key), build.failure);
        return false;
    }
    host.InstallCompute(build.key, std::move(pipeline));
    return true;
}

bool PipelineWarmup::LoadGraphicsPipeline(PipelineRecord::Parsed& record) {
    const ScratchReset reset{scratch};
    GraphicsBuild build;
    build.key = record.graphics_key;
    build.support = std::move(record.support);
    // Every stage is tried, so that each damaged one is reported and the
    // others are ready for the rebuild.
    bool stages_loaded = true;
    for (u32 slot = 0; slot < kNumStageSlots; ++slot) {
        const u64 stage_key = build.key.stage_hashes[slot];
        // A zero key marks a slot without a stage and must not be looked up as a meta key.
        if (stage_key != 0 && !LoadStageByKey(stage_key, slot)) {
            stages_loaded = false;
        }
    }
    if (!stages_loaded) {
        return false;
    }
    // Reserved only after the stages have loaded, so that a record with a refused stage takes no
    // slot.
    if (!host.ReserveGraphics(build.key)) {
        LOG_WARNING("Render", "Pipeline record {} names a loaded pipeline; skipped as stale",
                    PipelineRecord::GraphicsName(build.key.Hash()));
        return false;
    }
    // A copy, so that a queued job keeps its stages after ScratchReset has emptied the scratch.
    build.stages = scratch;
    if (parallel_pool) {
        parallel_pool->Push([this, build = std::move(build)]() mutable {
            std::unique_ptr<BuiltPipeline> pipeline = host.BuildGraphics(build);
            if (!pipeline) {
                ReportRestoreFailure(PipelineRecord::GraphicsName(build.key.Hash()), build.failure);
                return false;
            }
            // Taken only after the build, so jobs can build side by side and wait for each other
            // only to append.
            std::scoped_lock lock{warmed_mutex};
            warmed_graphics.emplace_back(build.key, std::move(pipeline));
            return true;
        });
        return true;
    }
    std::unique_ptr<BuiltPipeline> pipeline = host.BuildGraphics(build);
    if (!pipeline) {
        ReportRestoreFailure(PipelineRecord::GraphicsName(build.key.Hash()), build.failure);
        return false;
    }
    host.InstallGraphics(build.key, std::move(pipeline));
    return true;
}

bool PipelineWarmup::LoadRecord(const std::string& name, std::vector<u8>&& bytes) {
    PipelineRecord::Parsed record;
    // The name is checked second because DropMisnamed needs the record that Read has filled.
    if (!PipelineRecord::Read(name, std::move(bytes), host.FramebufferSampleCounts(), record) ||
        PipelineRecord::DropMisnamed(host.Store(), name, record)) {
        return false;
    }
    return record.is_compute ? LoadComputePipeline(record) : LoadGraphicsPipeline(record);
}

// Runs on WarmUp's thread after the jobs have ended. The lists are cleared because their pointers
// have been moved out, and a second call would otherwise install null pipelines.
void PipelineWarmup::InstallWarmed() {
    std::scoped_lock lock{warmed_mutex};
    for (auto& [key, pipeline] : warmed_graphics) {
        host.InstallGraphics(key, std::move(pipeline));
    }
    for (auto& [key, pipeline] : warmed_compute) {
        host.InstallCompute(key, std::move(pipeline));
    }
    warmed_graphics.clear();
    warmed_compute.clear();
}

void PipelineWarmup::WarmUp(const Progress& progress) {
    WarmUp(progress, std::thread::hardware_concurrency());
}

void PipelineWarmup::WarmUp(const Progress& progress, u32 hardware_threads) {
    // This return also skips FinishPreload at the end, so the profile check itself has to settle
    // the store's preload.
    if (!host.CheckCacheProfile()) {
        return;
    }
    Storage::DataBase& store = host.Store();
    u32 seen = 0;
    u32 loaded = 0;
    const u32 in_store = static_cast<u32>(store.CountBlobs(Storage::BlobType::PipelineData));
    const auto start = std::chrono::steady_clock::now();
    const bool parallel = ParallelWarmupWanted(KwSettings::EnvText(KwSettings::Env::ParallelWarmup));
    // Zero threads stands for the serial form: no pool is made, and each loader builds and
    // installs in place.
    const u32 threads = parallel ? ParallelWarmupThreads(hardware_threads) : 0;
    std::unique_ptr<WarmupPool> pool;
    if (threads != 0) {
        pool = std::make_unique<WarmupPool>(threads, false);
        parallel_pool = pool.get();
    }
    // Records found after the count raise the total with them.
    const auto report = [&] {
        if (progress) {
            // With a pool, progress counts finished jobs; without one, it counts records as they
            // are taken up.
            const u32 done = pool ? pool->succeeded.load() + pool->failed.load() : seen;
            progress(done, std::max(in_store, seen));
        }
    };
    // Refusals last for one pass, so a stage record that has been rebuilt since is tried again by
    // a later warm-up.
    refused_stages.clear();
    store.ForEachBlob(Storage::BlobType::PipelineData, [&](const std::string& name, std::vector<u8>&& bytes) {
        ++seen;
        report();
        if (LoadRecord(name, std::move(bytes))) {
            ++loaded;
        }
    });
    refused_stages.clear();
    if (pool) {
        // The 50 ms deadline lets progress be reported while jobs still run. The mutex is released
        // around the report, so a slow callback does not hold up the workers.
        std::unique_lock lock{pool->mutex};
        while (!pool->IdleLocked()) {
            pool->WaitIdleLocked(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
            lock.unlock();
            report();
            lock.lock();
        }
        lock.unlock();
        // The order matters here: the lock is released before the pool and its mutex are
        // destroyed, the loaders' pointer is cleared before it would dangle, and the failure count
        // is read before the reset.
        parallel_pool = nullptr;
        InstallWarmed();
        // If 100 records are seen and 97 are queued, loaded is 97; 3 failed jobs bring it to 94,
        // and the warning below reports 6 stale.
        loaded -= pool->failed.load();
        pool.reset();
    }
    // The slots of pipelines whose creation failed.
    host.RemoveEmptySlots();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("Pipeline warm-up: %u of %u pipelines in %.2f s (%u threads)\n", loaded, seen, seconds, threads);
    std::fflush(stdout);
    LOG_INFO("Render", "Preloaded {} pipelines", loaded);
    ReportPipelineBinaryCache();
    if (loaded < seen) {
        LOG_WARNING("Render", "{} stale pipelines were found. Consider re-generating the cache", seen - loaded);
    }
    ReportOlderRecords();
    // Ends the preload only after the walk, which reads both the pipeline records and their stages
    // from this store.
    store.FinishPreload();
}

} // namespace Vulkan
