// The draw pipe's ring, its consumer thread, drains and statistics.
#include <sched.h>
#include <unistd.h>
#include <x86intrin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/thread.h"
#include "kw_settings_environment.h"
#include "video_core/amdgpu/pm4_opcodes.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace Vulkan {

// Carries packets from stage A to a consumer thread, stage B, through a ring of bytes. Begin
// reserves a slot, the caller fills it and Commit publishes it; Post does all three. Run hands
// each body to the handler in order and then publishes how far it got, which frees the space. Both
// positions are byte counts that only grow and are masked to find the place in the ring. Each side
// spins for a while before it sleeps on an atomic word, and the order of stores and loads around
// those words is what prevents lost wake-ups.
thread_local bool DrawPipe::on_stage_b = false;

namespace {

// Works as a modulo only while kRingSize is a power of two.
constexpr u64 kRingMask = DrawPipe::kRingSize - 1;

s64 SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

u32 SpinMicros() {
    // Evaluated once per process, on first use; later changes to the setting have no effect.
    static const u32 micros = PipeSpinMicros(KwSettings::EnvText(KwSettings::Env::PipeSpinUs), AvailableCpus());
    return micros;
}

bool FrameStats() {
    static const bool on = KwSettings::EnvOn(KwSettings::Env::FrameStats, KwSettings::Reading::Set);
    return on;
}

u32 LoadU32(const u8* at) {
    u32 value;
    std::memcpy(&value, at, 4);
    return value;
}

void StoreU32(u8* at, u32 value) { std::memcpy(at, &value, 4); }

} // namespace

// A negative setting gives 0 and one above 32 bits is capped at 0xFFFFFFFF. Text that is not a
// number parses as 0, which means no spin rather than the default.
u32 PipeSpinMicros(const char* env_value, s64 cpus) {
    if (env_value) {
        const long long v = std::strtoll(env_value, nullptr, 10);
        return v < 0 ? 0 : static_cast<u32>(std::min<long long>(v, 0xFFFFFFFF));
    }
    return cpus < 12 ? 50 : 200;
}

std::string DrainReasonName(u32 reason) {
    switch (reason) {
    case 256:
        return "ConstRam";
    case 257:
        return "commands";
    case 258:
        return "compute";
    case 259:
        return "submission end";
    case 260:
        return "draw";
    default:
        break;
    }
    // Reasons below 256 are packet opcodes and are named by the opcode table; an opcode without a
    // name prints as its number, so 47 becomes "op0x2f".
    if (reason > 260) {
        return "rasterizer";
    }
    const std::string_view name = AmdGpu::NameOf(static_cast<AmdGpu::PM4ItOpcode>(reason));
    if (name.empty()) {
        char text[16];
        std::snprintf(text, sizeof(text), "op%#x", reason);
        return text;
    }
    return std::string(name);
}

DrawPipe::DrawPipe(Handler handler_, void* user_, std::chrono::milliseconds teardown_limit_)
    : handler(handler_), user(user_), teardown_limit(teardown_limit_) {
    ring = std::make_unique<u8[]>(kRingSize); // value-initialised: zero-filled
    // Started last, because Run reads the ring as soon as the thread exists.
    thread = std::jthread([this](std::stop_token stop) { Run(stop); });
}

DrawPipe::~DrawPipe() {
    WaitIdleAtTeardown();
    // A stop request does not end a wait on wake_word, so the word is changed too; otherwise join
    // could block on a sleeping stage B. The request goes first: once stage B sees the new word,
    // it also sees the stop.
    thread.request_stop();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    wake.wake_word.fetch_add(1, std::memory_order_seq_cst);
    wake.wake_word.notify_one();
    thread.join();
}

u8* DrawPipe::Begin(u32 body_size) {
    // Eight bytes of header are added and the sum is rounded up to 64: a body of 100 bytes takes a
    // slot of 128. The header holds the slot size, then the body length that Commit fills in.
    const u64 slot = (u64{body_size} + 8 + 63) & ~u64{63};
    ASSERT(slot <= kMaxSlot);
    u64 pos = write_pos;
    u64 off = pos & kRingMask;
    // A packet is never split across the end of the ring; the rest of this lap is skipped instead.
    // Slots are multiples of 64 bytes, so the marker has room.
    if (off + slot > kRingSize) {
        const u64 next = pos - off + kRingSize;
        // The skipped bytes still belong to the previous lap until stage B has passed them, so the
        // marker must not be written earlier.
        AwaitConsumer(next - kRingSize);
        // A slot size of 0 tells readers to go on at the start of the next lap. It is stored
        // before the new position is released. No wake is sent for it; the Commit that follows
        // does that.
        StoreU32(ring.get() + off, 0);
        write_pos = next;
        producer.store(next, std::memory_order_release);
        pos = next;
        off = 0;
    }
    // A full ring: room once stage B passed this much.
    if (pos + slot > kRingSize) {
        AwaitConsumer(pos + slot - kRingSize);
    }
    pending_size = static_cast<u32>(slot);
    StoreU32(ring.get() + off, pending_size);
    return ring.get() + off + 8;
}

// Ends the reservation made by the last Begin; `written` may be smaller than the size asked for,
// and the slot keeps its reserved length.
void DrawPipe::Commit(u32 written) {
    const u64 off = write_pos & kRingMask;
    StoreU32(ring.get() + off + 4, written);
    write_pos += pending_size;
    // The full barrier pairs with Run, which sets `sleeping` before it reads `producer` again.
    // Either this thread sees the flag or stage B sees the packet; with weaker ordering both could
    // miss and the packet would lie unread.
    producer.exchange(write_pos, std::memory_order_seq_cst);
    ++packets;
    if (wake.sleeping.load(std::memory_order_seq_cst)) {
        wake.wake_word.fetch_add(1, std::memory_order_seq_cst);
        wake.wake_word.notify_one();
    }
}

void DrawPipe::Post(const void* body, u32 size) {
    u8* at = Begin(size);
    // An empty packet is valid, and its body pointer may then be null.
    if (size != 0) {
        std::memcpy(at, body, size);
    }
    Commit(size);
}

// Stage A only, as it reads write_pos without synchronisation. `cycles` is left alone when nothing
// is pending, so callers set it to 0 beforehand.
void DrawPipe::WaitIdle(u32 reason, u64& cycles) {
    if (consumer.load(std::memory_order_acquire) == write_pos) {
        return;
    }
    // Reasons past the last bucket are counted in it.
    const u32 index = std::min(reason, kReasonRasterizer);
    ++drains_waited;
    ++drain_count[index];
    const u64 start = __rdtsc();
    AwaitConsumer(write_pos);
    cycles = __rdtsc() - start;
    drain_cycles_total += cycles;
    drain_cycles[index] += cycles;
}

void DrawPipe::AwaitConsumer(u64 target) {
    // Positions only grow, so "reached" is a comparison.
    const auto reached = [&] { return consumer.load(std::memory_order_acquire) >= target; };
    if (reached()) {
        return;
    }
    // Most drains end within a few microseconds: a short spin, the clock
    // read every 64 pauses, before the futex.
    const s64 spin_end = SteadyNs() + kAwaitSpinNs;
    for (u32 round = 1; !reached(); ++round) {
        _mm_pause();
        if (round % 64 == 0 && SteadyNs() >= spin_end) {
            break;
        }
    }
    // Stage B wakes the word once `consumer` reaches the published target.
    // Against a lost wake-up: the target and the flag are published before
    // `consumer` is read again, and stage B stores `consumer` before it reads
    // the flag, both with full barriers.
    while (!reached()) {
        // The word is read before the flag is raised, so a wake-up that comes in between changes
        // it and the wait returns at once.
        const u32 seen = await_line.word.load(std::memory_order_seq_cst);
        await_line.target.store(target, std::memory_order_relaxed);
        await_line.waiting.exchange(1, std::memory_order_seq_cst);
        if (consumer.load(std::memory_order_seq_cst) >= target) {
            await_line.waiting.store(0, std::memory_order_relaxed);
            break;
        }
        await_line.word.wait(seen, std::memory_order_seq_cst);
        await_line.waiting.store(0, std::memory_order_relaxed);
    }
}

void DrawPipe::PublishConsumer(u64 pos) {
    consumer.store(pos, std::memory_order_seq_cst);
    // Stage B notifies only when the awaited position is reached, not after every packet. The
    // target may be read relaxed because stage A stores it before raising the flag.
    if (await_line.waiting.load(std::memory_order_seq_cst) != 0 &&
        pos >= await_line.target.load(std::memory_order_relaxed)) {
        await_line.word.fetch_add(1, std::memory_order_seq_cst);
        await_line.word.notify_one();
    }
}

// Unlike WaitIdle this wait is bounded, so a handler that never returns cannot hang the shutdown.
// The clock is first looked at after 4096 pauses.
void DrawPipe::WaitIdleAtTeardown() {
    if (Idle()) {
        return;
    }
    ++drains_waited;
    ++drain_count[kReasonRasterizer];
    const auto deadline = std::chrono::steady_clock::now() + teardown_limit;
    for (u32 round = 0; !Idle(); ++round) {
        if (round < 4096) {
            _mm_pause();
            continue;
        }
        // A normal drain ends within the spin; past it, a millisecond's
        // sleep between looks.
        if (std::chrono::steady_clock::now() >= deadline) {
            const double seconds = std::chrono::duration<double>(teardown_limit).count();
            std::printf("Draw pipe: replay did not finish within %g s at teardown (%llu packets left); stopping\n",
                        seconds, static_cast<unsigned long long>(PacketsLeft()));
            // _Exit runs no destructors or exit handlers and need not write out buffered output,
            // so the message is flushed by hand.
            std::fflush(stdout);
            std::_Exit(23);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
}

u64 DrawPipe::PacketsLeft() const {
    // The slots between the two positions stay as stage A wrote them until
    // stage B passes them; stage B only moves forward.
    u64 left = 0;
    for (u64 pos = consumer.load(std::memory_order_acquire); pos < write_pos;) {
        const u32 size = LoadU32(ring.get() + (pos & kRingMask));
        // A skip marker is not a packet: go to the next lap without counting it.
        if (size == 0) {
            pos = (pos & ~kRingMask) + kRingSize;
            continue;
        }
        ++left;
        pos += size;
    }
    return left;
}

bool DrawPipe::Drain(u32 reason, u32 line, const char* function) {
    u64 cycles = 0;
    const u64 before = drains_waited;
    WaitIdle(reason, cycles);
    // Sites are recorded only with statistics on, since PrintStats is what empties the map.
    if (cycles != 0 && FrameStats()) {
        site_cycles[{function ? function : "?", line}] += cycles;
    }
    // The count tells whether WaitIdle had to wait; it rises only on that path.
    return drains_waited != before;
}

void DrawPipe::Run(std::stop_token stop) {
    Common::SetCurrentThreadName("kilnward:DrawRec");
    // Thread-local, so the flag reads true on this thread alone.
    on_stage_b = true;
    wake.consumer_tid.store(static_cast<u32>(gettid()), std::memory_order_release);
    u64 pos = 0;
    for (;;) {
        while (pos != producer.load(std::memory_order_acquire)) {
            const u8* slot = ring.get() + (pos & kRingMask);
            const u32 size = LoadU32(slot);
            if (size == 0) {
                pos = (pos & ~kRingMask) + kRingSize;
                PublishConsumer(pos);
                continue;
            }
            const u64 start = __rdtsc();
            handler(user, slot + 8, LoadU32(slot + 4));
            busy_cycles.fetch_add(__rdtsc() - start, std::memory_order_relaxed);
            pos += size;
            // Published only after the handler returned: from then on stage A may overwrite the
            // slot whose body the handler was reading.
            PublishConsumer(pos);
        }
        const s64 deadline = SteadyNs() + s64{SpinMicros()} * 1000;
        // The 8-bit counter wraps to 0 once in 256 rounds, and only that round reads the clock;
        // the others just pause and look at `producer`.
        u8 counter = 1;
        for (;;) {
            if (stop.stop_requested()) {
                return;
            }
            _mm_pause();
            if (counter != 0) {
                ++counter;
                if (producer.load(std::memory_order_acquire) != pos) {
                    break;
                }
                continue;
            }
            ++counter;
            if (SteadyNs() < deadline) {
                if (producer.load(std::memory_order_acquire) != pos) {
                    break;
                }
                continue;
            }
            // Read before the flag is raised and the ring checked again, so any later change of
            // the word makes the wait return at once.
            const u32 seen = wake.wake_word.load(std::memory_order_seq_cst);
            wake.sleeping.exchange(1, std::memory_order_seq_cst);
            if (producer.load(std::memory_order_seq_cst) != pos) {
                wake.sleeping.store(0, std::memory_order_relaxed);
                break;
            }
            // Catches a stop whose wake-up came before `seen` was read, which the wait would sleep
            // through. The loop's first test then returns.
            if (stop.stop_requested()) {
                wake.sleeping.store(0, std::memory_order_relaxed);
                continue;
            }
            wake.wake_word.wait(seen, std::memory_order_seq_cst);
            wake.sleeping.store(0, std::memory_order_relaxed);
        }
    }
}

void DrawPipe::PrintStats() {
    // Looks at the clock only when the packet count is a multiple of 1024. The first such call
    // just sets the baseline, and reports are at least five seconds apart.
    if (!FrameStats() || (packets & 0x3FF) != 0) {
        return;
    }
    const s64 now = SteadyNs();
    const u64 tsc = __rdtsc();
    if (!report.started) {
        report = {true, now, tsc, packets, drains_waited, drain_cycles_total, busy_cycles.load()};
        return;
    }
    if (now - report.time_ns < 5'000'000'000) {
        return;
    }
    const double t = static_cast<double>(now - report.time_ns) / 1e9;
    // Time-stamp cycles since the last report, the base of every percentage below.
    const double z = static_cast<double>(tsc - report.tsc);
    const u64 busy = busy_cycles.load(std::memory_order_relaxed);
    std::string text;
    char line[256];
    std::snprintf(line, sizeof(line),
                  "Draw pipe: %.0f draws/s pipelined, %.0f drains/s that waited, stage A waited %.1f%%, stage B "
                  "busy %.1f%%\n",
                  static_cast<double>(packets - report.packets) / t,
                  static_cast<double>(drains_waited - report.drains) / t,
                  static_cast<double>(drain_cycles_total - report.drain_cycles) * 100.0 / z,
                  static_cast<double>(busy - report.busy) * 100.0 / z);
    text += line;
    text += "  drains by reason/s:";
    for (u32 r = 0; r < kReasons; ++r) {
        if (drain_count[r] == 0) {
            continue;
        }
        std::snprintf(line, sizeof(line), " %s=%.0f (%.1f%%)", DrainReasonName(r).c_str(),
                      static_cast<double>(drain_count[r]) / t, static_cast<double>(drain_cycles[r]) * 100.0 / z);
        text += line;
        // Buckets skipped above need no reset, as WaitIdle adds cycles only together with a count.
        drain_cycles[r] = 0;
    }
    text += "\n  stage A waits over 0.5%:";
    for (const auto& [site, cycles] : site_cycles) {
        // The same as cycles / z > 0.5%, without a division.
        if (static_cast<double>(cycles) * 200.0 > z) {
            std::snprintf(line, sizeof(line), " %s:%u %.1f%%", site.first.c_str(), site.second,
                          static_cast<double>(cycles) * 100.0 / z);
            text += line;
        }
    }
    text += "\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    // Per-site and per-reason figures restart at zero for each report, while the running totals go
    // on and are compared with the values saved in `report`.
    site_cycles.clear();
    drain_count.fill(0);
    report = {true, now, tsc, packets, drains_waited, drain_cycles_total, busy};
}

} // namespace Vulkan
