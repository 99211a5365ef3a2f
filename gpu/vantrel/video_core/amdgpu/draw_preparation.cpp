/*
 * Runs the register packets of queued graphics buffers ahead of the interpreter and fills one
 * record per direct draw. Build copies a buffer and Enqueue queues it; the scanner walks the queue
 * in sequence order, noting each submission's start hash and register delta, and workers then
 * claim scanned submissions, walk them again and fill their records. On the interpreter's side,
 * BeginSubmission, NextDraw and EndSubmission follow in that order, and Collect folds finished
 * deltas into the collected registers, from which a scanner or worker that lost its place starts
 * again. The queue, the collected state and the epoch are shared under queue_mutex.
 */
#include "video_core/amdgpu/draw_preparation.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/thread.h"
#include "kw_settings_environment.h"
#include "kw_toggle.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/top_level_packets.h"

namespace Vulkan {

namespace {

// Toggle bit 13: prepared draws are not handed out (the index still advances).
constexpr u64 kTogglePreparedDraws = u64{1} << 13;
constexpr u64 kReportIntervalNs = 5'000'000'000;

u64 SteadyNowNs() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Only CPU time that the game and the command processor leave idle.
void EnterIdleClass() {
    sched_param param{};
    if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) != 0) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    }
}

} // namespace

// Clamping comes before the cast to u32, so "-3" gives 0 and "99" gives 16. With the variable
// unset, 12 CPUs give 6 workers and 32 give 8.
u32 DrawPrepSettings::ChooseWorkers(const char* env_value, u32 cpus) {
    if (env_value != nullptr) {
        const long long parsed = std::strtoll(env_value, nullptr, 10);
        const long long as_s32 = std::clamp<long long>(parsed, INT32_MIN, INT32_MAX);
        return static_cast<u32>(std::clamp<long long>(as_s32, 0, 16));
    }
    return cpus <= 1 ? 1 : std::min<u32>(cpus / 2, 8);
}

u32 DrawPrepSettings::AffinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

DrawPrepSettings DrawPrepSettings::FromEnvironment() {
    static const DrawPrepSettings settings = [] {
        const u32 cpus = AffinityCpus();
        return DrawPrepSettings{ChooseWorkers(KwSettings::EnvText(KwSettings::Env::PrepWorkers), cpus), cpus,
                                KwSettings::EnvOn(KwSettings::Env::FrameStats, KwSettings::Reading::Set), SteadyNowNs};
    }();
    return settings;
}

DrawPreparation::DrawPreparation(DrawPreparer* preparer_, DrawPrepSettings settings_)
    : preparer(preparer_), settings(settings_), base_regs(std::make_unique<AmdGpu::Regs>()),
      collected_regs(std::make_unique<AmdGpu::Regs>()), worker_count(settings_.workers),
      worker_positions(std::make_unique<std::atomic<u64>[]>(settings_.workers)) {
    // Must happen before the threads start, or it could overwrite a position that a worker has
    // already stored.
    for (u32 i = 0; i < worker_count; ++i) {
        worker_positions[i].store(kNoPosition);
    }
    // Zero workers also means no scanner; Build then returns null and Enqueue ignores it, so the
    // queue stays empty.
    if (worker_count > 0) {
        scanner = std::jthread([this](std::stop_token stop) { ScannerLoop(stop); });
        for (u32 i = 0; i < worker_count; ++i) {
            workers.emplace_back([this, i](std::stop_token stop) { WorkerLoop(stop, i); });
        }
    }
    std::printf("GPU: draw preparation workers: %u (+1 scanner, %u hardware threads)\n", worker_count,
                settings.hardware_threads);
    std::fflush(stdout);
}

DrawPreparation::~DrawPreparation() {
    for (std::jthread& worker : workers) {
        worker.request_stop();
    }
    scanner.request_stop();
    queue_cv.notify_all();
    for (std::jthread& worker : workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    if (scanner.joinable()) {
        scanner.join();
    }
}

// Touches no shared state, so it needs no lock. A first walk counts the draw packets because the
// record array has a fixed size; the workers and NextDraw index it by the same count, so 3 such
// packets give records 0 to 2.
std::shared_ptr<DrawPreparation::Submission> DrawPreparation::Build(std::span<const u32> dcb) {
    if (worker_count == 0) {
        return {};
    }
    auto submission = std::make_shared<Submission>();
    submission->words.assign(dcb.begin(), dcb.end());
    u32 draws = 0;
    AmdGpu::WalkTopLevelPackets(submission->words, [&](std::span<const u32>, u32 opcode) {
        draws += AmdGpu::IsPreparedDrawOpcode(opcode) ? 1 : 0;
    });
    submission->draw_count = draws;
    submission->draws = std::make_unique<PreparedDraw[]>(draws);
    return submission;
}

// Sequences must arrive consecutively: the other methods find a submission at its sequence minus
// the front's, so with 10 at the front, 12 is entry 2.
void DrawPreparation::Enqueue(u64 sequence, std::shared_ptr<Submission> submission) {
    if (!submission) {
        return;
    }
    submission->sequence = sequence;
    {
        std::scoped_lock lock(queue_mutex);
        queue.push_back(std::move(submission));
    }
    queue_cv.notify_all();
}

void DrawPreparation::BeginSubmission(u64 sequence, const AmdGpu::Regs& regs, u64 hash) {
    current.reset();
    next_draw = 0;
    if (worker_count == 0) {
        return;
    }
    // Stored before the lock is taken, so a worker still inside an older submission sees it at its
    // next draw and prepares no more of it.
    current_sequence.store(sequence, std::memory_order_release);
    bool wake = false;
    std::scoped_lock lock(queue_mutex);
    // The first submission seeds both states. Older entries in the queue are not scanned, and
    // Collect later drops them without a delta.
    if (!started) {
        *base_regs = regs;
        *collected_regs = regs;
        base_hash = hash;
        collected_hash = hash;
        base_sequence = sequence;
        collected_sequence = sequence;
        started = true;
        wake = true;
    }
    // With collected_sequence at 100, 164 does not qualify yet and 165 does. The epoch need not
    // change here, since scanner and workers notice a position below collected_sequence
    // themselves.
    if (!queue.empty() && collected_sequence + kRebaseDistance < sequence && queue.front()->sequence < sequence &&
        !queue.front()->scanned) {
        // The scanner has fallen far behind: start over from the live state.
        *collected_regs = regs;
        collected_hash = hash;
        collected_sequence = sequence;
        while (!queue.empty() && queue.front()->sequence < sequence) {
            queue.pop_front();
        }
        ++rebases;
        wake = true;
    }
    // The hashes are comparable only when the collected state stands at this very start. When
    // collection lags, the check is left out and each record's own hash decides.
    if (collected_sequence == sequence && collected_hash != hash) {
        // Register writes the scanner could not see (in an indirect buffer,
        // or skipped by COND_EXEC): the hashes and deltas scanned from here
        // on continue the wrong state. Take the live one.
        *collected_regs = regs;
        collected_hash = hash;
        Resync(sequence);
        ++rebases;
        wake = true;
    }
    // Comes after Resync so that `current` is the fresh copy and not the replaced one. The
    // comparison with the front keeps the subtraction from wrapping.
    if (!queue.empty() && sequence >= queue.front()->sequence && sequence - queue.front()->sequence < queue.size()) {
        current = queue[sequence - queue.front()->sequence];
    }
    if (wake) {
        queue_cv.notify_all();
    }
}

void DrawPreparation::Resync(u64 sequence) {
    // The scanner or a worker may still read or write the old submissions;
    // they finish with them harmlessly, and nobody consumes their records.
    for (std::shared_ptr<Submission>& entry : queue) {
        if (entry->sequence < sequence) {
            continue;
        }
        auto fresh = std::make_shared<Submission>();
        fresh->sequence = entry->sequence;
        // Copied and not moved, because a thread may still be walking the old words.
        fresh->words = entry->words;
        fresh->draw_count = entry->draw_count;
        fresh->draws = std::make_unique<PreparedDraw[]>(entry->draw_count);
        entry = std::move(fresh);
    }
    ++chain_epoch;
}

// Pairs the n-th call in a submission with the n-th draw packet Build counted, so a missed or
// extra call shifts all later records. The record may still be unfinished, which its state tells.
const PreparedDraw* DrawPreparation::NextDraw() {
    if (!current || next_draw >= current->draw_count) {
        return nullptr;
    }
    const PreparedDraw* draw = &current->draws[next_draw++];
    return KwToggle::Disabled(kTogglePreparedDraws) ? nullptr : draw;
}

void DrawPreparation::EndSubmission() {
    if (current) {
        current->ended = true;
        current.reset();
    }
    if (worker_count > 0) {
        Collect();
    }
}

// Stops at the first entry that is not ended or not scanned, so deltas go in without a gap. With 5
// and 6 done and 7 still unscanned, collected_sequence ends at 7, the state in which 7 starts.
void DrawPreparation::Collect() {
    std::scoped_lock lock(queue_mutex);
    while (!queue.empty() && started) {
        Submission& front = *queue.front();
        if (!front.ended) {
            return;
        }
        // Entries older than the seeded state are already part of it and have no scan to wait for.
        if (front.sequence >= base_sequence) {
            if (!front.scanned) {
                return;
            }
            front.delta.Apply(*collected_regs);
            collected_sequence = front.sequence + 1;
            collected_hash = front.hash_after;
        }
        queue.pop_front();
    }
}

void DrawPreparation::Count(bool used) {
    ++(used ? used_count : unused_count);
    // The clock is read at every 1024th draw only, and the first reading just starts the interval.
    if (!settings.frame_stats || (used_count + unused_count) % 1024 != 0) {
        return;
    }
    const u64 now = settings.clock_ns();
    if (!report_clock_started) {
        report_clock_started = true;
        report_since = now;
        return;
    }
    if (now - report_since <= kReportIntervalNs) {
        return;
    }
    report_since = now;
    std::printf("Draw preparation: %llu prepared pipelines used, %llu not (%u workers, %llu scanner rebases)\n",
                static_cast<unsigned long long>(used_count), static_cast<unsigned long long>(unused_count),
                worker_count, static_cast<unsigned long long>(Rebases()));
    std::fflush(stdout);
    used_count = 0;
    unused_count = 0;
}

u64 DrawPreparation::Rebases() {
    std::scoped_lock lock(queue_mutex);
    return rebases;
}

u64 DrawPreparation::CollectedSequence() {
    std::scoped_lock lock(queue_mutex);
    return collected_sequence;
}

u64 DrawPreparation::CollectedHash() {
    std::scoped_lock lock(queue_mutex);
    return collected_hash;
}

AmdGpu::Regs DrawPreparation::CollectedRegs() {
    std::scoped_lock lock(queue_mutex);
    return *collected_regs;
}

std::vector<u64> DrawPreparation::QueuedSequences() {
    std::scoped_lock lock(queue_mutex);
    std::vector<u64> sequences;
    for (const auto& submission : queue) {
        sequences.push_back(submission->sequence);
    }
    return sequences;
}

// An unscanned entry counts as not walked, so a true result implies the scanner is through as
// well. Entries the interpreter has passed are left out, since no worker claims them any more.
bool DrawPreparation::QueueWalked() {
    std::scoped_lock lock(queue_mutex);
    const u64 current = current_sequence.load(std::memory_order_acquire);
    for (const auto& submission : queue) {
        const bool claimable = submission->sequence >= current && submission->sequence >= collected_sequence;
        if (claimable && !submission->walked.load(std::memory_order_acquire)) {
            return false;
        }
    }
    return true;
}

bool DrawPreparation::IsScanned(const Submission& submission) {
    std::scoped_lock lock(queue_mutex);
    return submission.scanned;
}

// Works on private registers and walks packets without the lock; taking a submission and marking
// it scanned need it. Position, registers and hash belong together, so after a resync or rebase
// all three are reloaded from the collected state.
void DrawPreparation::ScannerLoop(std::stop_token stop) {
    Common::SetCurrentThreadName("kilnward:DrawScan");
    EnterIdleClass();
    auto regs = std::make_unique<AmdGpu::Regs>();
    u64 position = 0;
    u64 hash = 0;
    u64 epoch = 0;
    {
        std::unique_lock lock(queue_mutex);
        if (!queue_cv.wait(lock, stop, [this] { return started; })) {
            return;
        }
        *regs = *base_regs;
        position = base_sequence;
        hash = base_hash;
        epoch = chain_epoch;
    }
    AmdGpu::RegDirty dirty;
    while (!stop.stop_requested()) {
        std::shared_ptr<Submission> submission;
        {
            std::unique_lock lock(queue_mutex);
            const bool ready = queue_cv.wait(lock, stop, [&] {
                return position < collected_sequence || epoch != chain_epoch ||
                       (!queue.empty() && queue.back()->sequence >= position);
            });
            if (!ready) {
                return;
            }
            if (position < collected_sequence || epoch != chain_epoch) {
                // A rebase has passed the scanner, or a resync sent it back:
                // follow the collected state.
                *regs = *collected_regs;
                hash = collected_hash;
                position = collected_sequence;
                epoch = chain_epoch;
                continue;
            }
            if (position < queue.front()->sequence) {
                // Gone without being scanned; its successors' hashes will not
                // match, which only costs their preparation.
                position = queue.front()->sequence;
                continue;
            }
            submission = queue[position - queue.front()->sequence];
        }
        // Written without the lock because readers look at the hashes and the delta only after
        // seeing `scanned`, which is set under it.
        submission->hash_before = hash;
        dirty.Clear();
        AmdGpu::WalkTopLevelPackets(submission->words, [&](std::span<const u32> rest, u32) {
            AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(*regs, rest, hash, &dirty);
        });
        submission->delta.Capture(*regs, dirty);
        submission->hash_after = hash;
        {
            std::scoped_lock lock(queue_mutex);
            // The position is not advanced here; the next pass sees the new epoch and reloads.
            if (epoch != chain_epoch) {
                continue; // replaced meanwhile: scanned from a stale state
            }
            submission->scanned = true;
        }
        queue_cv.notify_all();
        ++position;
    }
}

// Needs the mutex and a queue that is not empty. From 10 to a claim of 13 it lists 10, 11 and 12;
// the claim's own delta stays out because the worker walks those packets itself. A position equal
// to the claim gives an empty list and true.
bool DrawPreparation::CatchUpList(u64 position, u64 claimed, std::vector<std::shared_ptr<Submission>>& catch_up) {
    catch_up.clear();
    const u64 front = queue.front()->sequence;
    for (u64 s = position; s < claimed; ++s) {
        if (s < front || s - front >= queue.size() || !queue[s - front]->scanned) {
            catch_up.clear();
            return false;
        }
        catch_up.push_back(queue[s - front]);
    }
    return true;
}

// Deltas move registers forward only, so a worker at 14 that claims 12 has to restart, as does one
// at 8 when the collected state is at 10; the latter then catches up with 10 and 11.
bool DrawPreparation::PositionWorker(u64& position, u64& epoch, AmdGpu::Regs& regs, u64 claimed,
                                     std::vector<std::shared_ptr<Submission>>& catch_up) {
    const auto restart = [&] {
        regs = *collected_regs;
        position = collected_sequence;
        epoch = chain_epoch;
        worker_restarts.fetch_add(1, std::memory_order_relaxed);
    };
    if (epoch != chain_epoch || RestartsFromCollected(position, collected_sequence, claimed)) {
        restart();
    }
    if (CatchUpList(position, claimed, catch_up)) {
        return true;
    }
    // A submission between is gone or unscanned: walking on from here would
    // pair these registers with the claim's scanned hash.
    if (position != collected_sequence) {
        restart();
        if (CatchUpList(position, claimed, catch_up)) {
            return true;
        }
    }
    // Makes the next claim start from the collected state.
    position = kNoPosition;
    return false;
}

// The fields are filled in before the state, whose release store publishes them, so nothing may be
// written to the record after it. With no preparer the record stays as Build left it.
void DrawPreparation::PrepareOne(u32 worker, const AmdGpu::Regs& regs, u64 hash, PreparedDraw& record,
                                 AmdGpu::PreparedArena& arena, std::vector<FetchInput>& fetch) {
    if (preparer == nullptr) {
        return;
    }
    record.stage_count = 0;
    fetch.clear();
    if (!preparer->PrepareDraw(worker, regs, record, arena, fetch)) {
        record.state.store(PreparedDraw::kRefused, std::memory_order_release);
        return;
    }
    record.hash = hash;
    record.vertex_inputs_valid = false;
    if (!fetch.empty()) {
        record.vertex_inputs_valid = BuildVertexInputs(fetch, regs, arena, record.vertex_inputs);
    }
    record.state.store(PreparedDraw::kReady, std::memory_order_release);
}

// Repeats one cycle: claim the oldest scanned submission, bring its own registers to that
// submission's start, walk the packets and prepare the draws. Registers and position persist
// between claims, so a nearby claim costs only the deltas between.
void DrawPreparation::WorkerLoop(std::stop_token stop, u32 index) {
    const std::string name = "kilnward:DrawPrep" + std::to_string(index);
    Common::SetCurrentThreadName(name.c_str());
    EnterIdleClass();
    auto regs = std::make_unique<AmdGpu::Regs>();
    u64 position = kNoPosition;
    u64 epoch = 0;
    AmdGpu::PreparedArena arena;
    std::vector<std::shared_ptr<Submission>> catch_up;
    std::vector<FetchInput> fetch;
    while (true) {
        std::shared_ptr<Submission> claimed;
        bool positioned = false;
        {
            std::unique_lock lock(queue_mutex);
            const bool found = queue_cv.wait(lock, stop, [&] {
                if (!started) {
                    return false;
                }
                const u64 current = current_sequence.load(std::memory_order_acquire);
                for (const auto& submission : queue) {
                    if (submission->sequence >= current && submission->sequence >= collected_sequence &&
                        submission->scanned && !submission->claimed) {
                        claimed = submission;
                        return true;
                    }
                }
                return false;
            });
            if (!found) {
                return;
            }
            // Set under the same lock as the search, so two workers cannot take one submission.
            claimed->claimed = true;
            positioned = PositionWorker(position, epoch, *regs, claimed->sequence, catch_up);
        }
        if (!positioned) {
            worker_positions[index].store(kNoPosition, std::memory_order_release);
            // Set even though nothing was prepared, or QueueWalked would stay false while this
            // entry is claimable.
            claimed->walked.store(true, std::memory_order_release);
            continue;
        }
        // Runs without the lock: catch_up shares ownership, so Collect may drop these entries
        // meanwhile.
        for (const auto& submission : catch_up) {
            submission->delta.Apply(*regs);
        }
        deltas_applied.fetch_add(catch_up.size(), std::memory_order_relaxed);
        catch_up.clear();

        u64 hash = claimed->hash_before;
        u32 draw = 0;
        AmdGpu::WalkTopLevelPackets(claimed->words, [&](std::span<const u32> rest, u32 opcode) {
            // Applied even for draws that are no longer prepared, since the registers must reach
            // the submission's end for the new position below to be true.
            AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(*regs, rest, hash, nullptr);
            if (!AmdGpu::IsPreparedDrawOpcode(opcode)) {
                return;
            }
            // Once the interpreter is past this submission, its records are
            // of no use.
            if (draw < claimed->draw_count &&
                claimed->sequence >= current_sequence.load(std::memory_order_acquire)) {
                PrepareOne(index, *regs, hash, claimed->draws[draw], arena, fetch);
            }
            // Counts skipped draws too, keeping the index in step with Build.
            ++draw;
        });
        // Hands the storage the records point into to the submission, so it lives as long as they
        // do.
        claimed->chunks = arena.TakeChunks();
        position = claimed->sequence + 1;
        // Stored before `walked`, so whoever sees that flag also sees the new position.
        worker_positions[index].store(position, std::memory_order_release);
        claimed->walked.store(true, std::memory_order_release);
    }
}

} // namespace Vulkan
