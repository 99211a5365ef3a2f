// The constant ring's memory and the pending GPU writes.
#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "video_core/renderer_vulkan/rasterizer/vk_constant_ring.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

// Sets up the mapped memory behind the ring, links its position bookkeeping to the scheduler's
// ticks, and keeps the list of address ranges that queued GPU work will write. Note grows that
// list and Overlaps queries it, dropping reached entries now and then.
ConstantRing::ConstantRing(const Instance& instance, Scheduler& scheduler_)
    : scheduler(scheduler_),
      buffer(instance, 0, ConstantRingSpace::kSize, VideoCore::MemoryType::Stream, "kilnward constant ring") {
    // Stage A writes the copies through the mapping.
    ASSERT(buffer.Mapped().size() >= ConstantRingSpace::kSize);
    // Every page is touched once now: the first lap would otherwise take a
    // page fault on stage A for every 4 KiB copied.
    std::memset(buffer.Mapped().data(), 0, ConstantRingSpace::kSize);
    buffer.Flush(0, ConstantRingSpace::kSize);
}

void ConstantRing::Report(u64 position) { space.Report(position, scheduler.CurrentTick()); }

// The refresh comes first because gpu_tick is only a stored copy of the semaphore's progress.
u64 ConstantRing::CompletedTick() {
    Semaphore& semaphore = scheduler.GetMasterSemaphore();
    semaphore.Refresh();
    return semaphore.gpu_tick.load(std::memory_order_acquire);
}

void PendingGpuWrites::Note(u64 address, u64 size, u64 position) {
    const u64 end = address + size;
    const auto touching =
        std::ranges::find_if(entries, [&](const Entry& e) { return e.end >= address && end >= e.begin; });
    if (touching != entries.end()) {
        touching->begin = std::min(touching->begin, address);
        touching->end = std::max(touching->end, end);
        // The joined range takes the newer position, so all of it stays pending until the later
        // write is reached.
        touching->position = position;
    } else {
        entries.push_back({address, end, position});
    }
    lower = std::min(lower, address);
    upper = std::max(upper, end);
}

bool PendingGpuWrites::Overlaps(u64 address, u64 size, u64 consumer) {
    // The bounds enclose every entry, so a range outside them needs no scan.
    if (entries.empty() || address >= upper || address + size <= lower) {
        return false;
    }
    if (++calls % 64 == 0) {
        std::erase_if(entries, [consumer](const Entry& e) { return consumer >= e.position; });
        // Bounds only grow in Note; they are rebuilt here so that dropped entries stop defeating
        // the quick test.
        lower = ~u64{0};
        upper = 0;
        for (const Entry& e : entries) {
            lower = std::min(lower, e.begin);
            upper = std::max(upper, e.end);
        }
        if (entries.empty()) {
            return false;
        }
    }
    return std::ranges::any_of(entries, [&](const Entry& e) {
        return address < e.end && e.begin < address + size && consumer < e.position;
    });
}

} // namespace Vulkan
