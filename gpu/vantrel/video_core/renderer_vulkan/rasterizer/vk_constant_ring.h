// The constant ring: small constant buffers of a posted draw are copied on
// the command-processor thread (stage A) into a host-visible ring, and the
// recording thread (stage B) binds the copies, which the game cannot
// overwrite meanwhile. Stage B tells stage A through a queue of watches
// which ring bytes the GPU work of each tick uses; stage A frees them once
// that tick completed. Beside it, the list of GPU writes still queued in the
// draw pipe, which a copy must not read before they happen.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"

namespace Vulkan {

class Instance;
class Scheduler;

// The positions and the watch queue of the ring, without its memory.
class ConstantRingSpace {
public:
    static constexpr u64 kSize = 0x2000000; // 32 MiB
    static constexpr u64 kWatches = 1024;

    // Stage A: the position for `length` bytes at `alignment` (a power of
    // two), or none when the GPU still uses that space; nothing waits.
    // `completed_tick()` refreshes and returns the GPU's completed tick; it
    // is asked only when the copy would reach bytes not known to be free.
    template <typename CompletedTick>
    std::optional<u64> Reserve(u64 length, u64 alignment, CompletedTick&& completed_tick) {
        if (length > kSize) {
            return std::nullopt;
        }
        u64 pos = (write_pos + alignment - 1) & ~(alignment - 1);
        if (pos % kSize + length > kSize) {
            pos = pos - pos % kSize + kSize;
        }
        const u64 end = pos + length;
        if (end > kSize && free_pos < end - kSize) {
            const u64 completed = completed_tick();
            const u64 head = watch_head.load(std::memory_order_acquire);
            u64 tail = watch_tail.load(std::memory_order_relaxed);
            while (tail < head && watches[tail % kWatches].tick <= completed) {
                free_pos = watches[tail % kWatches].position;
                ++tail;
            }
            watch_tail.store(tail, std::memory_order_release);
            if (free_pos < end - kSize) {
                return std::nullopt;
            }
        }
        write_pos = end;
        return pos;
    }

    // Stage B, after each replayed packet: `position` is the ring's write
    // position when the packet was posted, `tick` the scheduler's current
    // tick. A watch is pushed when the tick moved on since the last report.
    void Report(u64 position, u64 tick) {
        if (position == seen_pos) {
            return;
        }
        const u64 head = watch_head.load(std::memory_order_relaxed);
        if (tick != seen_tick && seen_pos != pushed_pos &&
            head - watch_tail.load(std::memory_order_acquire) <= kWatches - 1) {
            watches[head % kWatches] = {seen_pos, seen_tick};
            watch_head.store(head + 1, std::memory_order_release);
            pushed_pos = seen_pos;
        }
        seen_pos = position;
        seen_tick = tick;
    }

    u64 WritePos() const { return write_pos; }
    u64 FreePos() const { return free_pos; }
    u64 WatchesQueued() const {
        return watch_head.load(std::memory_order_acquire) - watch_tail.load(std::memory_order_acquire);
    }

private:
    struct Watch {
        u64 position;
        u64 tick;
    };
    // Stage A.
    u64 write_pos = 0;
    u64 free_pos = 0;
    // Stage B, which reports every packet: on another line than stage A's
    // positions, which every reservation writes.
    alignas(64) u64 seen_pos = 0;
    u64 seen_tick = 0;
    u64 pushed_pos = 0;
    std::array<Watch, kWatches> watches{};
    alignas(64) std::atomic<u64> watch_head{0};
    alignas(64) std::atomic<u64> watch_tail{0};
};

class alignas(64) ConstantRing {
public:
    ConstantRing(const Instance& instance, Scheduler& scheduler);
    ConstantRing(const ConstantRing&) = delete;
    ConstantRing& operator=(const ConstantRing&) = delete;

    // Stage A: copies `length` bytes that `fill` writes into the ring;
    // the ring offset of the copy, or none without free space.
    template <typename Fill>
    std::optional<u64> Copy(u64 length, u64 alignment, Fill&& fill) {
        const std::optional<u64> pos = space.Reserve(length, alignment, [this] { return CompletedTick(); });
        if (!pos) {
            return std::nullopt;
        }
        const u64 offset = *pos % ConstantRingSpace::kSize;
        u8* const to = buffer.Mapped().data() + offset;
        fill(to);
        buffer.Flush(offset, length);
        // The next copy most likely lands right behind this one: its lines
        // are fetched for writing while the caller goes on.
        const u64 ahead = std::min(length, ConstantRingSpace::kSize - offset - length);
        for (u64 line = 0; line < ahead; line += 64) {
            __builtin_prefetch(to + length + line, 1);
        }
        return offset;
    }
    // Stage B: the consumer side of the watch protocol.
    void Report(u64 position);

    u64 WritePos() const { return space.WritePos(); }
    const ConstantRingSpace& Space() const { return space; }
    vk::Buffer Handle() const { return buffer.Handle(); }
    const u8* Data(u64 offset) const { return buffer.Mapped().data() + offset; }

private:
    u64 CompletedTick();

    Scheduler& scheduler;
    VideoCore::Buffer buffer;
    ConstantRingSpace space;
};

// Ranges that GPU work queued in the draw pipe will write, each with the
// pipe position after which it was noted (stage A only).
class PendingGpuWrites {
public:
    struct Entry {
        u64 begin;
        u64 end; // exclusive
        u64 position;
    };

    // Joins the first entry the range overlaps or touches, else appends.
    void Note(u64 address, u64 size, u64 position);
    // Whether the range overlaps an entry the consumer has not reached;
    // every 64th asking call first drops the entries it has reached.
    bool Overlaps(u64 address, u64 size, u64 consumer);

    std::span<const Entry> Entries() const { return entries; }
    u64 LowerBound() const { return lower; }
    u64 UpperBound() const { return upper; }

private:
    std::vector<Entry> entries;
    u64 lower = ~u64{0};
    u64 upper = 0;
    u32 calls = 0;
};

} // namespace Vulkan
