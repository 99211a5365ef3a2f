/*
 * Rebuilds the pipelines recorded in the store ahead of their use. WarmUp hands each record to
 * LoadRecord, which picks the loader by kind; the loader reads the key, gathers the shader stages
 * in the shared scratch, reserves the key with the host and then builds. Without a pool the
 * pipeline is built and installed at once. With a pool the build runs as a job that appends to the
 * warmed lists under warmed_mutex, and WarmUp installs those once the pool is idle. Loading stages
 * and reserving keys stay outside the jobs, so the scratch needs no lock.
 */
#include "video_core/renderer_vulkan/vk_pipeline_warmup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/logging/log.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/vk_pipeline_binary_store.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"

namespace Vulkan {
namespace {

using Serialization::Archive;
using Serialization::Reader;

// Empties the stage scratch on every exit of a record's loader, so that a
// record that failed half-way leaves no stage behind for the next one.
struct ScratchReset {
    WarmStages& scratch;
    ~ScratchReset() { scratch.Clear(); }
};

} // namespace

// Only the first character counts: null, an empty text, "0" and "01" mean no, while "1" and "yes"
// mean yes.
bool ParallelWarmupWanted(const char* value) {
    return value && value[0] != '\0' && value[0] != '0';
}

PipelineWarmup::PipelineWarmup(WarmupHost& host_) : host{host_} {}

PipelineWarmup::~PipelineWarmup() = default;

// Fills one scratch slot from a shader's metadata and its SPIR-V. Pipelines often share shaders,
// so a program or module the host already has is used again, and a new one is made only when none
// matches.
bool PipelineWarmup::LoadPipelineStage(Archive& meta, u32 slot) {
    auto program = std::make_unique<DiskProgram>();
    ShaderRecord::StageSpecialization spec;
    u64 permutation = 0;
    if (!LoadShaderMeta(meta, program->info, scratch.fetch_shader, spec, permutation)) {
        return false;
    }
    const u64 hash = program->info.pgm_hash;
    std::vector<u32> words;
    host.Store().Load(Storage::BlobType::ShaderSpirv, ShaderSpirvName(hash, permutation), words);
    if (words.empty()) {
        return false;
    }

    DiskProgram* target = host.FindProgram(hash);
    vk::ShaderModule module{};
    if (target) {
        for (u64 index = 0; index < target->slots.size(); ++index) {
            const DiskPermutation& existing = target->slots[index];
            // Permutation slots can be empty, and one made for another specialization cannot stand
            // in for this one.
            if (!existing.module || !(existing.spec == spec)) {
                continue;
            }
            // A specialization may sit at one index only. If it is already at index 1 and the
            // metadata says 2, the stage is refused and its whole pipeline is skipped.
            if (index != permutation) {
                LOG_WARNING("Render.Vulkan", "Cached permutation {} of {}_{:x} conflicts with index {}, skipping preload",
                            permutation, static_cast<u32>(program->info.stage), hash, index);
                return false;
            }
            module = existing.module;
            break;
        }
    }
    if (!module) {
        module = host.CreateModule(words);
        if (!module) {
            return false;
        }
    }
    if (!target) {
        program->info_copy = std::make_unique<Shader::Info>(program->info);
        target = &host.InsertProgram(hash, std::move(program));
    }
    target->InsertPermut(module, std::move(spec), permutation);
    // Points at the info inside the host's program, not at the one parsed here, which is destroyed
    // on return when the program was already known.
    scratch.infos[slot] = &target->info;
    scratch.modules[slot] = module;
    return true;
}

bool PipelineWarmup::LoadStageByKey(u64 meta_key, u32 slot) {
    std::vector<u8> bytes;
    host.Store().Load(Storage::BlobType::ShaderMeta, ShaderMetaName(meta_key), bytes);
    if (bytes.empty()) {
        return false;
    }
    Archive meta{std::move(bytes)};
    return LoadPipelineStage(meta, slot);
}

bool PipelineWarmup::LoadComputePipeline(Archive& record) {
    const ScratchReset reset{scratch};
    Reader reader{record};
    ComputeBuild build;
    // A compute pipeline has a single stage, so its key value is also the key of that stage's
    // metadata, and slot 0 is the one used.
    if (!PipelineRecord::DeserializeKey(build.key, reader) || !LoadStageByKey(build.key.value, 0)) {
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
        // The job owns a copy of the build, because the scratch is cleared as soon as this method
        // returns. Building happens before the lock is taken, so jobs hold each other up only
        // while appending.
        parallel_pool->Push([this, build]() mutable {
            std::unique_ptr<BuiltPipeline> pipeline = host.BuildCompute(build);
            std::scoped_lock lock{warmed_mutex};
            warmed_compute.emplace_back(build.key, std::move(pipeline));
            return true;
        });
    } else {
        host.InstallCompute(build.key, host.BuildCompute(build));
    }
    return true;
}

bool PipelineWarmup::LoadGraphicsPipeline(Archive& record) {
    const ScratchReset reset{scratch};
    Reader reader{record};
    GraphicsBuild build;
    if (!PipelineRecord::DeserializeKey(build.key, reader) ||
        !PipelineRecord::DeserializeSupport(build.support, reader)) {
        return false;
    }
    for (u32 slot = 0; slot < kNumStageSlots; ++slot) {
        const u64 stage_key = build.key.stage_hashes[slot];
        // A zero hash marks a stage the pipeline does not have; its slot stays empty. One stage
        // that fails to load rejects the record.
        if (stage_key != 0 && !LoadStageByKey(stage_key, slot)) {
            return false;
        }
    }
    // Reserved only after every stage has loaded, so a rejected record leaves no reservation
    // behind, and before the build is queued, so a duplicate is caught while the first is still
    // being built.
    if (!host.ReserveGraphics(build.key)) {
        LOG_WARNING("Render", "Pipeline record {} names a loaded pipeline; skipped as stale",
                    PipelineRecord::GraphicsName(build.key.Hash()));
        return false;
    }
    // Copied rather than referenced, since the reset empties the scratch on return while a queued
    // job may still be waiting.
    build.stages = scratch;
    if (parallel_pool) {
        parallel_pool->Push([this, build = std::move(build)]() mutable {
            std::unique_ptr<BuiltPipeline> pipeline = host.BuildGraphics(build);
            std::scoped_lock lock{warmed_mutex};
            warmed_graphics.emplace_back(build.key, std::move(pipeline));
            return true;
        });
    } else {
        host.InstallGraphics(build.key, host.BuildGraphics(build));
    }
    return true;
}

// Checks the version before anything else is interpreted; a record of another version returns
// false and is counted as stale. The loaders go on with the same archive, where the key comes
// next.
bool PipelineWarmup::LoadRecord(std::vector<u8>&& bytes) {
    Archive record{std::move(bytes)};
    Reader reader{record};
    u32 version = 0;
    u32 kind = 0;
    if (!reader.Read(version) || version != PipelineRecord::Version || !reader.Read(kind)) {
        return false;
    }
    return kind == PipelineRecord::KindGraphics ? LoadGraphicsPipeline(record) : LoadComputePipeline(record);
}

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
    if (!host.CheckCacheProfile()) {
        return;
    }
    Storage::DataBase& store = host.Store();
    u32 seen = 0;
    u32 loaded = 0;
    const u32 in_store = static_cast<u32>(store.CountBlobs(Storage::BlobType::PipelineData));
    const auto start = std::chrono::steady_clock::now();
    // Zero threads means no pool, and every pipeline is then built inside the walk over the store.
    const u32 threads =
        ParallelWarmupWanted(std::getenv("KW_PARALLEL_WARMUP")) ? ParallelWarmupThreads(hardware_threads) : 0;
    std::unique_ptr<WarmupPool> pool;
    if (threads != 0) {
        pool = std::make_unique<WarmupPool>(threads, false);
        parallel_pool = pool.get();
    }
    // Records found after the count raise the total with them.
    const auto report = [&] {
        if (progress) {
            // With a pool, progress follows finished jobs, because a record that was merely queued
            // is not done yet.
            const u32 done = pool ? pool->succeeded.load() + pool->failed.load() : seen;
            progress(done, std::max(in_store, seen));
        }
    };
    store.ForEachBlob(Storage::BlobType::PipelineData, [&](std::vector<u8>&& bytes) {
        ++seen;
        report();
        if (LoadRecord(std::move(bytes))) {
            ++loaded;
        }
    });
    if (pool) {
        std::unique_lock lock{pool->mutex};
        while (!pool->IdleLocked()) {
            // Wakes at least about every 50 ms to report progress. The mutex is released around
            // the report so that the callback does not hold up the workers, and is taken again
            // before the idle test.
            pool->WaitIdleLocked(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
            lock.unlock();
            report();
            lock.lock();
        }
        lock.unlock();
        // From here the jobs are finished, so the lists are complete. Empty slots are removed only
        // after the installation, or reserved keys still waiting for their pipeline would look
        // empty.
        parallel_pool = nullptr;
        InstallWarmed();
        host.RemoveEmptySlots();
        // Queued records were counted as loaded before their build ran. Of 100 records, 97 queued
        // with 2 failed jobs leave 95 loaded and 5 reported as stale.
        loaded -= pool->failed.load();
        pool.reset();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("Pipeline warm-up: %u of %u pipelines in %.2f s (%u threads)\n", loaded, seen, seconds, threads);
    std::fflush(stdout);
    LOG_INFO("Render", "Preloaded {} pipelines", loaded);
    ReportPipelineBinaryCache();
    if (loaded < seen) {
        LOG_WARNING("Render", "{} stale pipelines were found. Consider re-generating the cache", seen - loaded);
    }
    store.FinishPreload();
}

} // namespace Vulkan
