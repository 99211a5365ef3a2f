// Draw preparation ahead of the command-processor thread: submitting threads
// leave a copy of each graphics command buffer here, a scanner replays their
// register-state packets so that the register state at each submission's
// start is known before the interpreter gets there, and workers prepare each
// direct draw's record from that state. The interpreter takes the records in
// draw order; the pipeline cache uses one only when its register hash equals
// the live hash, so a wrong, stale or late preparation costs time only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/reg_delta.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/pipeline_cache/prepared_draw.h"

#include "video_core/amdgpu/prepared_arena.h"
#include "video_core/amdgpu/prepared_inputs.h"

namespace Vulkan {

// What the workers ask of the pipeline cache for one direct draw, on a
// worker thread and concurrently with the command-processor thread: the
// pipeline key and stages (their arrays copied into `arena`) for the draw
// that `regs` describe, and the vertex stage's fetch attributes. False when
// the registers give no usable key. Never compiles or queues anything.
class DrawPreparer {
public:
    virtual ~DrawPreparer() = default;
    virtual bool PrepareDraw(u32 worker, const AmdGpu::Regs& regs, PreparedDraw& record,
                             AmdGpu::PreparedArena& arena, std::vector<FetchInput>& fetch) = 0;
};

} // namespace Vulkan

namespace AmdGpu {

// One graphics submission as draw preparation holds it; shared by the queue,
// the command-processor thread, the scanner, a worker and the rasterizer.
struct PreparedSubmission {
    u64 sequence = 0;
    std::vector<u32> words; // the DCB
    std::unique_ptr<Vulkan::PreparedDraw[]> draws;
    u32 draw_count = 0;
    // Storage that the prepared draws point into.
    std::vector<PreparedArena::Chunk> chunks;
    // Written by the scanner, valid once `scanned` is seen under the queue mutex.
    u64 hash_before = 0;
    u64 hash_after = 0;
    RegDelta delta;
    bool scanned = false;
    bool claimed = false;
    // Set by the worker that claimed it once it is through with it, prepared
    // or not.
    std::atomic<bool> walked{false};
    bool ended = false; // command-processor thread only
};

} // namespace AmdGpu

namespace Vulkan {

// What the preparation reads once from the process: the worker count, the
// CPUs it was chosen from, whether to report, and the clock of the report.
struct DrawPrepSettings {
    u32 workers;
    u32 hardware_threads;
    bool frame_stats; // KW_FRAME_STATS set to anything
    u64 (*clock_ns)();

    // KW_PREP_WORKERS as a base-10 number clamped to 0..16 when set (text
    // that is no number gives 0); unset, 1 for one CPU, else half the CPUs,
    // at most 8.
    static u32 ChooseWorkers(const char* env_value, u32 cpus);
    // CPUs in the affinity mask, else the hardware thread count; at least 1.
    static u32 AffinityCpus();
    static DrawPrepSettings FromEnvironment();
};

class DrawPreparation final : public AmdGpu::DrawPreparationInterface {
public:
    using Submission = AmdGpu::PreparedSubmission;
    // A front more than this many submissions behind the interpreter, still
    // unscanned, makes the collected state jump to the interpreter's.
    static constexpr u64 kRebaseDistance = 64;

    static constexpr u64 kNoPosition = ~u64{0};

    explicit DrawPreparation(DrawPreparer* preparer,
                             DrawPrepSettings settings = DrawPrepSettings::FromEnvironment());
    ~DrawPreparation() override;
    DrawPreparation(const DrawPreparation&) = delete;
    DrawPreparation& operator=(const DrawPreparation&) = delete;

    std::shared_ptr<Submission> Build(std::span<const u32> dcb) override;
    void Enqueue(u64 sequence, std::shared_ptr<Submission> submission) override;
    void BeginSubmission(u64 sequence, const AmdGpu::Regs& regs, u64 hash) override;
    const PreparedDraw* NextDraw() override;
    void EndSubmission() override;
    void Collect();
    // One draw that came with a record: whether its prepared pipeline was used.
    void Count(bool used);

    const std::shared_ptr<Submission>& CurrentSubmission() const { return current; }
    u32 WorkerCount() const { return worker_count; }

    // Views for the statistics and for tests, under the queue mutex.
    u64 Rebases();
    u64 CollectedSequence();
    u64 CollectedHash();
    AmdGpu::Regs CollectedRegs();
    std::vector<u64> QueuedSequences();
    bool IsScanned(const Submission& submission);
    // Every queued submission the interpreter has not passed claimed and
    // walked by a worker.
    bool QueueWalked();
    // The submission whose start state worker `index` holds; kNoPosition
    // before its first claim.
    u64 WorkerPosition(u32 index) const { return worker_positions[index].load(std::memory_order_acquire); }
    // Worker catch-ups: register deltas applied, restarts from the collected state.
    u64 DeltasApplied() const { return deltas_applied.load(); }
    u64 WorkerRestarts() const { return worker_restarts.load(); }

    // Whether a worker at `position` (kNoPosition for none) that claims
    // `claimed` starts over from the collected state.
    static bool RestartsFromCollected(u64 position, u64 collected, u64 claimed) {
        return position == kNoPosition || position < collected || position > claimed;
    }

private:
    void ScannerLoop(std::stop_token stop);
    void WorkerLoop(std::stop_token stop, u32 index);
    // The worker's start state for `claimed`, under the queue mutex: the
    // submissions whose deltas move its registers from `position` there.
    // False (position none) when the queue does not hold them all scanned,
    // even from the collected state: the claim is then not prepared.
    bool PositionWorker(u64& position, u64& epoch, AmdGpu::Regs& regs, u64 claimed,
                        std::vector<std::shared_ptr<Submission>>& catch_up);
    // The queued, scanned submissions from `position` up to `claimed`;
    // false at a gap.
    bool CatchUpList(u64 position, u64 claimed, std::vector<std::shared_ptr<Submission>>& catch_up);
    // The interpreter began `sequence` in a state the collected one does not
    // match: every queued submission from `sequence` on is replaced by a
    // fresh, unscanned copy, and the scanner and the workers start again
    // from the collected state. Under the queue mutex.
    void Resync(u64 sequence);
    void PrepareOne(u32 worker, const AmdGpu::Regs& regs, u64 hash, PreparedDraw& record,
                    AmdGpu::PreparedArena& arena, std::vector<FetchInput>& fetch);

    DrawPreparer* preparer;
    const DrawPrepSettings settings;
    std::unique_ptr<AmdGpu::Regs> base_regs;
    u64 base_hash = 0;
    u64 base_sequence = 0;
    std::unique_ptr<AmdGpu::Regs> collected_regs;
    u64 collected_sequence = 0;
    u64 collected_hash = 0;
    u64 rebases = 0;
    // Counts resyncs: a scanner or worker state of an older one is stale.
    u64 chain_epoch = 0;
    bool started = false;
    std::mutex queue_mutex;
    std::condition_variable_any queue_cv;
    std::deque<std::shared_ptr<Submission>> queue;
    std::atomic<u64> current_sequence{0};
    std::shared_ptr<Submission> current;
    u32 next_draw = 0;
    u64 used_count = 0;
    u64 unused_count = 0;
    u64 report_since = 0;
    bool report_clock_started = false;
    u32 worker_count = 0;
    std::unique_ptr<std::atomic<u64>[]> worker_positions;
    std::atomic<u64> deltas_applied{0};
    std::atomic<u64> worker_restarts{0};
    std::jthread scanner;
    std::vector<std::jthread> workers;
};

} // namespace Vulkan
