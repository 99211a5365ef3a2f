// A buffer used as a ring: ranges are reserved in order, committed with the
// tick of the submission that uses them (a watch), and reused after the ring
// wraps only once the GPU finished the ticks of the previous pass there.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "video_core/renderer_vulkan/transfer/buffer.h"

namespace Vulkan {
class Scheduler;
}

namespace VideoCore {

class StreamBuffer : public Buffer {
public:
    struct Watch {
        u64 tick;
        u64 upper_bound;
    };
    static constexpr u64 kWatchGrowth = 256;

    StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, MemoryType type, u64 size);

    // (mapped address or null when unmapped, offset); (null, 0) on failure.
    std::pair<u8*, u64> Map(u64 size, u64 alignment = 0, bool allow_wait = true);
    // Makes the mapped range visible and watches it.
    void Commit();
    // Reserves and watches at once, without flushing.
    std::optional<u64> Reserve(u64 size, u64 alignment = 0, bool allow_wait = true);

    bool PrepareMap(u64 size, u64 alignment, bool allow_wait);
    bool WaitPendingOperations(u64 upper_bound, bool allow_wait);
    void AdvanceAndWatch();
    static void ReserveWatches(std::vector<Watch>& watches, u64 count) { watches.resize(watches.size() + count); }

    u64 Offset() const { return offset; }
    u64 MappedSize() const { return mapped_size; }
    u64 LastTick() const { return last_tick; }
    u64 CurrentWatchCount() const { return current_watch_count; }
    const Watch& CurrentWatch(u64 i) const { return current_watches[i]; }
    bool Wrapped() const { return wrapped; }

protected:
    Vulkan::Scheduler& scheduler;
    u64 atom_size;
    u64 offset = 0;
    u64 mapped_size = 0;
    u64 last_tick = 0;
    std::vector<Watch> current_watches;
    u64 current_watch_count = 0;
    u64 previous_watch_count = 0;
    bool wrapped = false;
    std::vector<Watch> previous_watches;
    u64 wait_cursor = 0;
    u64 wait_bound = 0;
};

} // namespace VideoCore
