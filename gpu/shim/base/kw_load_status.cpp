/*
 * Holds the loading figures as independent relaxed atomics that producers overwrite and the
 * overlay polls. Each done/total pair shares one 64-bit word, while linger deadlines are stored
 * separately in milliseconds of the replaceable clock. Values in different atomics may therefore
 * come from different reports.
 */
#include "kw_load_status.h"

#include <atomic>
#include <chrono>

namespace KwLoadStatus {

namespace {

// Holds a function pointer that is never null, since SetClock puts the steady clock in place of
// null; NowNs can call it unchecked.
std::atomic<Clock> clock{SteadyClockNs};

// done in the high half, total in the low: one store keeps the pair whole,
// and a frame reads it once, so no total is read apart from its done.
std::atomic<u64> loading_progress{0};
std::atomic<bool> loading{false};
std::atomic<u64> shader_prefetch{0};
std::atomic<s64> prefetch_until{0};
std::atomic<u64> background_loading{0};
std::atomic<u32> compiles_pending{0};
std::atomic<u32> compiles_count{0};
std::atomic<s64> compiles_until{0};
std::atomic<u32> compile_calls{0};
std::atomic<u64> compiles_total{0};

// Pair(3, 10) puts 3 in the upper 32 bits and 10 in the lower; Unpair gets them back by shifting
// and truncating.
constexpr u64 Pair(u32 done, u32 total) { return (u64{done} << 32) | total; }
constexpr Progress Unpair(u64 value) { return {static_cast<u32>(value >> 32), static_cast<u32>(value)}; }

} // namespace

s64 SteadyClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SetClock(Clock now_ns) { clock.store(now_ns ? now_ns : SteadyClockNs, std::memory_order_relaxed); }

s64 NowNs() { return clock.load(std::memory_order_relaxed)(); }

void SetLoading(bool active, u32 done, u32 total) {
    loading_progress.store(Pair(done, total), std::memory_order_relaxed);
    loading.store(active, std::memory_order_relaxed);
}
bool Loading() { return loading.load(std::memory_order_relaxed); }
Progress LoadingProgress() { return Unpair(loading_progress.load(std::memory_order_relaxed)); }

void SetShaderPrefetch(u32 done, u32 total) {
    // The test for a total of at least 1 keeps the hiding call (0, 0) from counting as a finished
    // prefetch and starting the linger time.
    if (total >= 1 && done >= total) {
        prefetch_until.store(NowMs() + kLingerMs, std::memory_order_relaxed);
    }
    shader_prefetch.store(Pair(done, total), std::memory_order_relaxed);
}
Progress ShaderPrefetch() { return Unpair(shader_prefetch.load(std::memory_order_relaxed)); }
s64 PrefetchShownUntil() { return prefetch_until.load(std::memory_order_relaxed); }

void SetBackgroundLoading(u32 done, u32 total) {
    background_loading.store(Pair(done, total), std::memory_order_relaxed);
}
Progress BackgroundLoading() { return Unpair(background_loading.load(std::memory_order_relaxed)); }

void NoteShaderCompiles(u32 pending, u32 new_compiles) {
    const s64 now = NowMs();
    // A new burst starts only when nothing was pending and the last note has expired. A note of 2
    // compiles at 10000 ms with none pending lasts until 12000; one more at 11000 makes 3 and
    // lasts until 13000; a note of 4 at 13500 starts again at 4.
    if (compiles_pending.load(std::memory_order_relaxed) == 0 &&
        now >= compiles_until.load(std::memory_order_relaxed)) {
        compiles_count.store(0, std::memory_order_relaxed);
    }
    compiles_count.fetch_add(new_compiles, std::memory_order_relaxed);
    compiles_pending.store(pending, std::memory_order_relaxed);
    compiles_until.store(now + kLingerMs, std::memory_order_relaxed);
    // This count and the total below are not reset with the burst, so a reader can compare them
    // with earlier values to detect new reports.
    compile_calls.fetch_add(1, std::memory_order_relaxed);
    compiles_total.fetch_add(new_compiles, std::memory_order_relaxed);
}
CompileNote ShaderCompiles() {
    return {compile_calls.load(std::memory_order_relaxed), compiles_pending.load(std::memory_order_relaxed),
            compiles_total.load(std::memory_order_relaxed)};
}
u32 RecentCompiles() { return compiles_count.load(std::memory_order_relaxed); }
s64 CompilesShownUntil() { return compiles_until.load(std::memory_order_relaxed); }

} // namespace KwLoadStatus
