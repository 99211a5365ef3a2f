/*
 * Carries saved pipelines from their records to the pipeline maps through two inboxes: the reader
 * job fills entries, PumpWarmUp turns entries into build jobs, the jobs fill built, and a later
 * pump installs the results. Map lookups and inserts here are made by the pump; the workers hand
 * over data through the inboxes and atomic counters. A record that leaves this path early still
 * adds to done, which feeds the progress display, while the end is found from drained queues. Jobs
 * keep references to the state, so stopping waits for them before it detaches the state.
 */
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_warmup_background.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "common/logging/log.h"
#include "kw_load_status.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_binary_store.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_cached_create.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_saved_stage.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_serialization.h"

namespace Vulkan {
namespace {

// Steady, because the times are unsigned differences: a clock set back between two readings would
// wrap them to huge values.
u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

double Seconds(u64 ns) {
    return static_cast<double>(ns) / 1e9;
}

double Millis(u64 ns) {
    return static_cast<double>(ns) / 1e6;
}

// On every exit of a timed step: its time into a sum, 1 into its count.
struct TimedStep {
    std::atomic<u64>& sum_ns;
    std::atomic<u32>& count;
    // Given by the caller, so a step can begin at a reading already taken, as the build job does
    // with the one that closes its queue time.
    u64 start;
    ~TimedStep() {
        sum_ns.fetch_add(NowNs() - start);
        count.fetch_add(1);
    }
};

} // namespace

// merged also stays false when the merge chose an equal module the program already had; this
// stage's duplicate is then destroyed here while the pipelines use the other one.
WarmStage::~WarmStage() {
    if (module && !merged) {
        host->DestroyModule(module);
    }
}

BackgroundWarmup::BackgroundWarmup() = default;

// Six hardware threads give 4 workers, 8 give 6, and 16 still 6. With a single worker the reader
// job occupies it, so builds begin only once reading has ended.
u32 BackgroundWarmupThreads(u32 hardware_threads) {
    return hardware_threads <= 4 ? 1 : std::min(hardware_threads - 2, 6u);
}

BackgroundLoader::BackgroundLoader(WarmupHost& host_) : host{host_} {}

BackgroundLoader::~BackgroundLoader() {
    StopWarmUp();
    // No pump can run any more: the detached states and their parked
    // workers can go.
    stopped.clear();
}

bool BackgroundLoader::StartBackgroundWarmUp() {
    return StartBackgroundWarmUp(std::thread::hardware_concurrency());
}

bool BackgroundLoader::StartBackgroundWarmUp(u32 hardware_threads) {
    if (!host.Store().ConcurrentReads()) {
        return false;
    }
    // Nothing to load is no failure: the call returns true and leaves the current state, if there
    // is one, untouched.
    if (!host.CheckCacheProfile()) {
        return true;
    }
    // Replacing the pointer directly would join the old pool without its cancel flag set, and so
    // wait for the reader's whole walk.
    StopWarmUp();
    background_warmup = std::make_unique<BackgroundWarmup>();
    BackgroundWarmup& state = *background_warmup;
    state.start_time = NowNs();
    state.threads = BackgroundWarmupThreads(hardware_threads);
    // Counted before the game's lookups go on: a pipeline one of them
    // compiles and saves meanwhile is not one the warm-up was to build.
    state.total.store(static_cast<u32>(host.Store().CountBlobs(Storage::BlobType::PipelineData)));
    state.pool = std::make_unique<WarmupPool>(state.threads, true);
    // The captured reference stays good when StopWarmUp moves the owning pointer into stopped, as
    // the state itself keeps its address.
    state.pool->Push([this, &state] { return ReaderJob(state); });
    std::printf("Pipeline warm-up: loading in the background (%u threads)\n", state.threads);
    std::fflush(stdout);
    return true;
}

bool BackgroundLoader::ReaderJob(BackgroundWarmup& state) {
    const u64 start = NowNs();
    // Loading must end on every exit, an exception included, so that the
    // pump still reports the end.
    struct ReadingEnd {
        BackgroundWarmup& state;
        u64 start;
        ~ReadingEnd() {
            // The map goes first, which leaves the queued entries as owners of their stages.
            // reading turns false last: EndCheck takes it to mean that no further entry will be
            // pushed.
            state.stage_map.clear();
            state.reader_wall_ns.store(NowNs() - start);
            state.reading.store(false);
        }
    } const end{state, start};
    Storage::DataBase& store = host.Store();
    store.ForEachBlob(
        Storage::BlobType::PipelineData,
        [this, &state](const std::string& name, std::vector<u8>&& bytes) {
            ReadWarmEntry(state, name, std::move(bytes));
        },
        [&state] { return state.cancel.load(); });
    return true;
}

// Turns one record into one entry. A stage that fails to load does not keep the entry from being
// queued; SubmitEntry finds the stage without a merged program and drops the pipeline there.
void BackgroundLoader::ReadWarmEntry(BackgroundWarmup& state, const std::string& name, std::vector<u8>&& bytes) {
    const TimedStep step{state.entries_ns, state.read, NowNs()};

    PipelineRecord::Parsed record;
    if (!PipelineRecord::Read(name, std::move(bytes), host.FramebufferSampleCounts(), record) ||
        PipelineRecord::DropMisnamed(host.Store(), name, record)) {
        // No entry will follow for this record, so it is counted here; otherwise the progress
        // would stay short of the total.
        state.done.fetch_add(1);
        return;
    }
    BackgroundWarmup::Entry entry;
    entry.is_compute = record.is_compute;
    entry.compute_key = record.compute_key;
    entry.graphics_key = record.graphics_key;
    entry.support = std::move(record.support);
    std::array<u64, kNumStageSlots> stage_keys{};
    if (entry.is_compute) {
        // The compute key is itself the stage key and takes slot 0, the slot SubmitEntry reads for
        // a compute build.
        stage_keys[0] = entry.compute_key.value;
    } else {
        stage_keys = entry.graphics_key.stage_hashes;
    }

    Storage::DataBase& store = host.Store();
    for (u32 slot = 0; slot < kNumStageSlots; ++slot) {
        const u64 stage_key = stage_keys[slot];
        // A skipped slot keeps its null pointer in the entry, and SubmitEntry passes over it.
        if (stage_key == 0) {
            continue;
        }
        // A stage that failed to load stays in the map too, so ten pipelines sharing it cost one
        // attempt, not ten.
        std::shared_ptr<WarmStage>& shared = state.stage_map[stage_key];
        if (!shared) {
            shared = std::make_shared<WarmStage>(host);
            WarmStage& stage = *shared;
            const u64 t = NowNs();
            u64 compile_ns = 0;
            SavedStage saved;
            const auto create = [&](std::span<const u32> words) {
                const u64 m = NowNs();
                const vk::ShaderModule module = host.CreateModule(words);
                compile_ns = NowNs() - m;
                state.modules_ns.fetch_add(compile_ns);
                state.modules_compiled.fetch_add(1);
                return module;
            };
            // The program map is the pump's: conflicts are found when the
            // stage is merged.
            if (LoadSavedStage(store, stage_key, create, saved)) {
                stage.program->info = std::move(saved.info);
                stage.fetch_shader = std::move(saved.fetch);
                stage.specialization = std::move(saved.spec);
                stage.perm_index = saved.permutation;
                stage.module = saved.module;
            }
            // Module creation is timed apart: when a load takes 5 ms and CreateModule 2 ms of it,
            // 3 ms are added here.
            state.shader_io_ns.fetch_add(NowNs() - t - compile_ns);
            // Set before the entry is pushed, because the stage's fields belong to the pump
            // afterwards; later entries only copy the pointer.
            if (!stage.module) {
                stage.handled = true; // never merged
            }
        }
        entry.stages[slot] = shared;
    }
    entry.queued_at = NowNs();
    state.entries.Push(std::move(entry));
}

// Puts the stage's module into the program map, settles on an equal module already there, or
// refuses the stage. handled is set before any test, so the verdict is final: after a refusal
// merged_program stays null, and later entries with this stage are dropped in SubmitEntry.
bool BackgroundLoader::MergeWarmStage(WarmStage& stage) {
    stage.handled = true;
    const u64 hash = stage.program ? stage.program->info.pgm_hash : 0;
    if (!stage.program || !stage.module) {
        return false;
    }
    DiskProgram* target = host.FindProgram(hash);
    if (target) {
        // The slots are left alone while a compilation for the program is under way; the stage is
        // refused, not put off to a later batch.
        if (host.CompileInFlight(*target)) {
            return false;
        }
        for (u64 index = 0; index < target->slots.size(); ++index) {
            const DiskPermutation& existing = target->slots[index];
            if (!existing.module || !(existing.spec == stage.specialization)) {
                continue;
            }
            // With a saved index of 2, an equal specialization at slot 2 lends its module, but one
            // at slot 0 refuses the stage, as the saved index does not name it.
            if (index != stage.perm_index) {
                return false;
            }
            stage.merged_program = target;
            stage.merged_module = existing.module;
            return true;
        }
        // A module in this slot belongs to a different specialization, since an equal one would
        // have returned from the loop. An index past the end, or a slot without a module, is free
        // to fill.
        if (stage.perm_index < target->slots.size() && target->slots[stage.perm_index].module) {
            return false;
        }
        target->InsertPermut(stage.module, ShaderRecord::StageSpecialization{stage.specialization}, stage.perm_index);
    } else {
        // The module and info_copy are set before the insert, so the program enters the map
        // complete.
        stage.program->InsertPermut(stage.module, ShaderRecord::StageSpecialization{stage.specialization},
                                    stage.perm_index);
        stage.program->info_copy = std::make_unique<Shader::Info>(stage.program->info);
        target = &host.InsertProgram(hash, std::move(stage.program));
    }
    stage.merged = true;
    stage.merged_module = stage.module;
    stage.merged_program = target;
    return true;
}

// Does bounded work on the calling thread: up to 64 installs a call and up to 32 entries every 4
// ms, so at most 8000 entries a second however often it is called.
void BackgroundLoader::PumpWarmUp() {
    BackgroundWarmup* state = background_warmup.get();
    if (!state || state->finished) {
        return;
    }
    const u64 p = NowNs();
    if (state->last_pump != 0) {
        state->gap_max_ns = std::max(state->gap_max_ns, p - state->last_pump);
    }
    state->last_pump = p;

    for (BackgroundWarmup::Built& built : state->built.Take(InstallsPerCall)) {
        // Asked again at install time, because the game may have created the key since the entry
        // was submitted, and installing over it would destroy that pipeline.
        const bool present =
            built.is_compute ? host.HasCompute(built.compute_key) : host.HasGraphics(built.graphics_key);
        if (!present) {
            if (built.is_compute) {
                host.InstallCompute(built.compute_key, std::move(built.pipeline));
            } else {
                host.InstallGraphics(built.graphics_key, std::move(built.pipeline));
            }
            ++state->installed;
        }
        // A pipeline the game built meanwhile stays; the warmed one is dropped.
        built.pipeline.reset();
        state->done.fetch_add(1);
    }

    const u64 n = NowNs();
    if (n - state->last_batch >= BatchIntervalNs) {
        StartBatch(*state, n);
    }
    // Added after StartBatch, so the call that prints the final profile is not part of its own
    // figures.
    const u64 elapsed = NowNs() - p;
    state->pump_ns += elapsed;
    state->pump_max_ns = std::max(state->pump_max_ns, elapsed);
}

void BackgroundLoader::StartBatch(BackgroundWarmup& state, u64 now) {
    ++state.batches;
    state.last_batch = now;
    // A build that leaves by exception reaches only the pool's failed count, so both are summed.
    // The maximum keeps the display consistent: 101 reached of 100 counted is shown as 101 of 101.
    const u32 reached = state.done.load() + state.pool->failed.load();
    KwLoadStatus::SetBackgroundLoading(reached, std::max(state.total.load(), reached));

    for (BackgroundWarmup::Entry& entry : state.entries.Take(BatchEntries)) {
        state.read_queue_ns.fetch_add(NowNs() - entry.queued_at);
        // Spares the merge and the build when the key is already in its map.
        const bool present =
            entry.is_compute ? host.HasCompute(entry.compute_key) : host.HasGraphics(entry.graphics_key);
        if (present) {
            state.done.fetch_add(1);
            continue;
        }
        SubmitEntry(state, entry);
    }

    if (now - state.last_progress > 999'999'999) {
        state.last_progress = now;
        std::printf("Warm-up progress: %.2f s, read %u, submitted %u, completed %u, done %u/%u, batches %u, "
                    "reading %u\n",
                    Seconds(now - state.start_time), state.read.load(), state.submitted.load(),
                    state.completed.load(), state.done.load(), state.total.load(), state.batches,
                    state.reading.load() ? 1u : 0u);
        std::fflush(stdout);
    }
    // Tested after an empty batch too, since the last builds finish after the last entry was
    // taken.
    if (EndCheck(state)) {
        ReportEnd(state);
    }
}

// The build job refers to programs and modules held by the program map, not to the entry, so the
// entry may be gone before the job runs.
void BackgroundLoader::SubmitEntry(BackgroundWarmup& state, BackgroundWarmup::Entry& entry) {
    WarmStages stages;
    bool usable = true;
    host.LockProgramMap();
    // Stops at the first unusable stage. Those after it stay unhandled and can still be merged for
    // another entry.
    for (u32 slot = 0; slot < kNumStageSlots && usable; ++slot) {
        WarmStage* stage = entry.stages[slot].get();
        if (!stage) {
            continue;
        }
        if (!stage->handled) {
            MergeWarmStage(*stage);
        }
        stages.infos[slot] = stage->merged_program ? &stage->merged_program->info : nullptr;
        stages.modules[slot] = stage->merged_module;
        stages.fetch_shader = stage->fetch_shader;
        usable = stage->merged_program != nullptr;
    }
    host.UnlockProgramMap();
    if (!usable) {
        state.done.fetch_add(1);
        return;
    }
    state.submitted.fetch_add(1);
    const u64 submitted_at = NowNs();
    const bool is_compute = entry.is_compute;
    // Both builds are filled whatever the kind; is_compute picks one inside the job, and the other
    // keeps a default key.
    GraphicsBuild graphics{entry.graphics_key, stages, std::move(entry.support)};
    ComputeBuild compute{entry.compute_key, stages.infos[0], stages.modules[0], {}};
    state.pool->Push([this, &state, submitted_at, is_compute, graphics = std::move(graphics),
                      compute]() mutable {
        const u64 s = NowNs();
        state.build_queue_ns.fetch_add(s - submitted_at);
        // Its destructor also runs when the constructor call throws, so completed counts failed
        // builds as well.
        const TimedStep step{state.builds_ns, state.completed, s};
        BackgroundWarmup::Built built;
        built.is_compute = is_compute;
        built.graphics_key = graphics.key;
        built.compute_key = compute.key;
        built.pipeline = is_compute ? host.BuildCompute(compute) : host.BuildGraphics(graphics);
        if (!built.pipeline) {
            ReportRestoreFailure(is_compute ? PipelineRecord::ComputeName(compute.key)
                                            : PipelineRecord::GraphicsName(graphics.key.Hash()),
                                 is_compute ? compute.failure : graphics.failure);
            state.done.fetch_add(1);
            // True despite the refusal: done has already counted this pipeline, and false would
            // count it again in the pool's failed.
            return true;
        }
        state.built.Push(std::move(built));
        return true;
    });
}

// The order of the tests follows the data. With reading over and entries empty, no new build can
// be submitted; with the pool idle, no job can still push to built. Testing built before the pool
// would miss a pipeline finished between the two tests.
bool BackgroundLoader::EndCheck(BackgroundWarmup& state) {
    if (state.reading.load() || !state.entries.Empty()) {
        return false;
    }
    {
        std::scoped_lock lock{state.pool->mutex};
        if (!state.pool->IdleLocked()) {
            return false;
        }
    }
    return state.built.Empty();
}

void BackgroundLoader::ReportEnd(BackgroundWarmup& state) {
    const u64 now = NowNs();
    std::printf("Pipeline warm-up: %u of %u pipelines in %.2f s in the background (%u threads)\n", state.installed,
                state.total.load(), Seconds(now - state.start_time), state.threads);
    std::fflush(stdout);
    LOG_INFO("Render", "Preloaded {} pipelines in the background", state.installed);
    ReportOlderRecords();
    ReportPipelineBinaryCache();
    std::printf("Warm-up profile: reader wall %.3f s, entries %.3f s, shader IO/meta %.3f s, modules %.3f s (%u); "
                "GPU pump %.3f s, max %.3f ms, gap max %.3f ms, batches %u; builds %.3f thread-s, read queue %.3f "
                "item-s, build queue %.3f item-s\n",
                Seconds(state.reader_wall_ns.load()), Seconds(state.entries_ns.load()),
                Seconds(state.shader_io_ns.load()), Seconds(state.modules_ns.load()), state.modules_compiled.load(),
                Seconds(state.pump_ns), Millis(state.pump_max_ns), Millis(state.gap_max_ns), state.batches,
                Seconds(state.builds_ns.load()), Seconds(state.read_queue_ns.load()),
                Seconds(state.build_queue_ns.load()));
    namespace PBC = PipelineBinaryCache;
    std::printf("Pipeline binary profile: keys %.3f thread-s, disk/decode/migration %.3f thread-s, binary handles "
                "%.3f thread-s, driver restore %.3f thread-s, driver compile %.3f thread-s\n",
                Seconds(PBC::key_ns.load()), Seconds(PBC::load_ns.load()), Seconds(PBC::handles_ns.load()),
                Seconds(PBC::restore_ns.load()), Seconds(PBC::compile_ns.load()));
    // Process-wide figures, so pipelines the game built itself are included. For example, 100
    // pipelines in 2 s with 1.5 s in the driver print 20 ms each, 15 ms driver and 5 ms the rest.
    const WarmupHost::BuildTotals totals = host.GraphicsBuildTotals();
    // Keeps the divisions below from dividing by zero when no graphics pipeline was built.
    const u32 count = totals.built == 0 ? 1 : totals.built;
    const u64 driver_ns = g_kw_pipeline_driver_ns.load();
    std::printf("Pipeline build time: %u graphics pipelines, %.1f ms each (driver %.1f ms, the rest %.1f ms), %.1f s "
                "in all\n",
                count, Millis(totals.total_ns) / count, Millis(driver_ns) / count,
                (Millis(totals.total_ns) - Millis(driver_ns)) / count, Seconds(totals.total_ns));
    std::fflush(stdout);
    // Later pumps return at once, but the state and its parked workers remain until StopWarmUp
    // detaches them.
    state.finished = true;
    KwLoadStatus::SetBackgroundLoading(0, 0);
    host.Store().FinishPreload();
}

void BackgroundLoader::StopWarmUp() {
    if (!background_warmup) {
        return;
    }
    BackgroundWarmup& state = *background_warmup;
    // Set before the wait: the reader job may already be running, where dropping pending jobs
    // cannot reach it, and this flag is what its walk is given to stop on.
    state.cancel.store(true);
    {
        std::unique_lock lock{state.pool->mutex};
        // Queued builds are discarded and only running jobs are waited for. Pipelines already
        // built but not installed stay in the detached state and go with it.
        state.pool->DropPendingLocked();
        state.pool->WaitIdleLocked(lock);
    }
    // Parked workers stay with the detached state until this loader goes.
    stopped.push_back(std::move(background_warmup));
    KwLoadStatus::SetBackgroundLoading(0, 0);
}

} // namespace Vulkan
