// The draw pipe: a single-producer, single-consumer ring of variable-size
// packets from the command-processor thread (stage A) to the recording
// thread "kilnward:DrawRec" (stage B). Slots are 64-byte aligned and never
// cross the ring's end; a slot size of 0 is the wrap marker.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "common/types.h"

namespace Vulkan {

class DrawPipe {
public:
    static constexpr u64 kRingSize = 0x1000000;  // 16 MiB
    static constexpr u32 kMaxSlot = 0x400000;    // 4 MiB
    static constexpr u32 kReasons = 262;
    static constexpr u32 kReasonRasterizer = 261;
    // How long stage A spins for stage B before it sleeps, in ns.
    static constexpr s64 kAwaitSpinNs = 20'000;

    // Replays one packet's body on stage B.
    using Handler = void (*)(void* user, const u8* body, u32 size);

    // teardown_limit: how long the destructor waits for stage B to replay
    // what is queued. A handler that outlives it still holds its user, so
    // the process ends (status 23) rather than free or detach anything.
    static constexpr std::chrono::milliseconds kTeardownLimit{10000};
    DrawPipe(Handler handler, void* user, std::chrono::milliseconds teardown_limit = kTeardownLimit);
    ~DrawPipe();
    DrawPipe(const DrawPipe&) = delete;
    DrawPipe& operator=(const DrawPipe&) = delete;

    static void* operator new(std::size_t size) { return ::operator new(size, std::align_val_t{64}); }
    static void operator delete(void* p) { ::operator delete(p, std::align_val_t{64}); }

    // Stage A: a slot for a body of at most `body_size` bytes; the body is
    // written at the returned address, then Commit publishes it with the
    // number of bytes actually written.
    u8* Begin(u32 body_size);
    void Commit(u32 written);
    void Post(const void* body, u32 size);

    // Stage A: waits until stage B replayed everything posted; false when
    // nothing was waited for.
    bool Drain(u32 reason, u32 line, const char* function);
    bool Idle() const { return consumer.load(std::memory_order_acquire) == write_pos; }

    // The statistics report under KW_FRAME_STATS (stage A).
    void PrintStats();

    u32 ConsumerTid() const { return wake.consumer_tid.load(std::memory_order_acquire); }
    u64 WritePos() const { return write_pos; }
    u64 ConsumerPos() const { return consumer.load(std::memory_order_acquire); }
    u32 PendingSize() const { return pending_size; }
    const u8* Ring() const { return ring.get(); }

    static thread_local bool on_stage_b;

    std::array<u64, kReasons> drain_count{};
    std::array<u64, kReasons> drain_cycles{};
    u64 packets = 0;
    u64 drains_waited = 0;
    u64 drain_cycles_total = 0;
    // Stage B adds to it after every packet: on a line of its own, so that
    // stage A's counters beside it do not move between the two processors.
    alignas(64) std::atomic<u64> busy_cycles{0};

private:
    void Run(std::stop_token stop);
    void WaitIdle(u32 reason, u64& cycles);
    // Stage A: returns once stage B's position reached `target`; spins for
    // kAwaitSpinNs, then sleeps on the await line's word.
    void AwaitConsumer(u64 target);
    // Stage B: publishes its position and wakes stage A when it waits for it.
    void PublishConsumer(u64 pos);
    // The teardown drain: bounded by teardown_limit.
    void WaitIdleAtTeardown();
    // Packets between stage B's position and the producer's (stage A).
    u64 PacketsLeft() const;

    // Read by both stages for every packet, written by neither.
    alignas(64) Handler handler;
    void* user;
    std::chrono::milliseconds teardown_limit;
    std::unique_ptr<u8[]> ring;
    // Stage A's own.
    alignas(64) u64 write_pos = 0;
    u32 pending_size = 0;
    alignas(64) std::atomic<u64> producer{0};
    alignas(64) std::atomic<u64> consumer{0};
    struct alignas(64) WakeLine {
        std::atomic<u32> wake_word{0};
        std::atomic<u8> sleeping{0};
        std::atomic<u32> consumer_tid{0};
    } wake;
    // Stage A sleeping until stage B reaches `target`: a drain or a full ring.
    struct alignas(64) AwaitLine {
        std::atomic<u32> word{0};
        std::atomic<u8> waiting{0};
        std::atomic<u64> target{0};
    } await_line;
    // Per calling site (function text, line): cycles waited, KW_FRAME_STATS only.
    std::map<std::pair<std::string, u32>, u64> site_cycles;
    struct ReportBase {
        bool started = false;
        s64 time_ns = 0;
        u64 tsc = 0;
        u64 packets = 0;
        u64 drains = 0;
        u64 drain_cycles = 0;
        u64 busy = 0;
    } report;
    std::jthread thread;
};

// Microseconds stage B spins before it sleeps: KW_PIPE_SPIN_US's text
// (negative counts as 0), else 50 below 12 CPUs and 200 from 12 up.
u32 PipeSpinMicros(const char* env_value, s64 cpus);
// The printed name of a drain reason (codes above 261 are "rasterizer").
std::string DrainReasonName(u32 reason);

} // namespace Vulkan
