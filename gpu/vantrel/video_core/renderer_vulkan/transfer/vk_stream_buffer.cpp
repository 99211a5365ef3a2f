/*
 * Hands out ranges of one buffer in ring order and holds a range back until the ticks that used
 * its bytes are done. PrepareMap picks the range for both Map and Reserve; Commit closes a Map,
 * while Reserve closes its own range. AdvanceAndWatch records the tick and end of what was used,
 * and after a wrap WaitPendingOperations works through the records of the pass before. Commit must
 * follow each Map, because offset moves only there: two Maps in a row can return the same bytes.
 */
#include "video_core/renderer_vulkan/transfer/vk_stream_buffer.h"

#include <numeric>

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {

namespace {

// Divides instead of masking, so align need not be a power of two, but it must not be zero:
// AlignUp(70, 48) is 117 / 48 * 48 = 96.
constexpr u64 AlignUp(u64 value, u64 align) {
    return (value + align - 1) / align * align;
}

} // namespace

StreamBuffer::StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_, MemoryType type_,
                           u64 size)
    : Buffer(instance, 0, size, type_), scheduler(scheduler_),
      atom_size(instance.GetProperties().limits.nonCoherentAtomSize) {
    ReserveWatches(current_watches, kWatchGrowth);
    ReserveWatches(previous_watches, kWatchGrowth);
    Vulkan::SetObjectName(instance.GetDevice(), Handle(), "StreamBuffer({}):{:#x}", BufferTypeName(type_), size);
}

bool StreamBuffer::PrepareMap(u64 size, u64 alignment, bool allow_wait) {
    // Non-coherent memory is flushed and invalidated in whole atoms. The lcm keeps the caller's
    // alignment as well: 48 with an atom of 64 gives 192.
    if (!mapped_data.empty() && !is_coherent && atom_size > 1) {
        size = AlignUp(size, atom_size);
        alignment = alignment == 0 ? atom_size : std::lcm(alignment, atom_size);
    }
    if (size > size_bytes) {
        return false;
    }
    if (alignment != 0) {
        offset = AlignUp(offset, alignment);
    }
    // The watches of the pass just ended become the ones to wait on. If the wait below fails, the
    // wrap stands and a retry goes on from offset 0.
    if (offset + size > size_bytes) {
        wrapped = true;
        previous_watch_count = current_watch_count;
        current_watch_count = 0;
        std::swap(current_watches, previous_watches);
        offset = 0;
        wait_cursor = 0;
        wait_bound = 0;
    }
    if (!WaitPendingOperations(offset + size, allow_wait)) {
        return false;
    }
    mapped_size = size;
    return true;
}

bool StreamBuffer::WaitPendingOperations(u64 upper_bound, bool allow_wait) {
    if (!wrapped || wait_bound >= upper_bound) {
        return true;
    }
    Vulkan::Semaphore& master = scheduler.GetMasterSemaphore();
    while (wait_cursor < previous_watch_count) {
        const Watch& watch = previous_watches[wait_cursor];
        if (!master.IsCompleted(watch.tick)) {
            master.Refresh();
            // The cursor stays on this watch, so a later call resumes here.
            if (!master.IsCompleted(watch.tick) && !allow_wait) {
                return false;
            }
        }
        scheduler.Wait(watch.tick);
        ++wait_cursor;
        wait_bound = watch.upper_bound;
        if (wait_bound >= upper_bound) {
            return true;
        }
    }
    return true;
}

void StreamBuffer::AdvanceAndWatch() {
    offset += mapped_size;
    last_tick = scheduler.CurrentTick();
    // Ranges closed under one tick share a watch: ends 256 and 512 at tick 7 leave only {7, 512}.
    if (current_watch_count > 0 && current_watches[current_watch_count - 1].tick == last_tick) {
        current_watches[current_watch_count - 1].upper_bound = offset;
        return;
    }
    if (current_watch_count + 1 >= current_watches.size()) {
        ReserveWatches(current_watches, kWatchGrowth);
    }
    current_watches[current_watch_count++] = {last_tick, offset};
}

std::pair<u8*, u64> StreamBuffer::Map(u64 size, u64 alignment, bool allow_wait) {
    if (!PrepareMap(size, alignment, allow_wait)) {
        return {nullptr, 0};
    }
    return {mapped_data.empty() ? nullptr : mapped_data.data() + offset, offset};
}

void StreamBuffer::Commit() {
    if (type == MemoryType::HostCached) {
        Invalidate(offset, mapped_size);
    } else {
        Flush(offset, mapped_size);
    }
    AdvanceAndWatch();
}

std::optional<u64> StreamBuffer::Reserve(u64 size, u64 alignment, bool allow_wait) {
    if (!PrepareMap(size, alignment, allow_wait)) {
        return std::nullopt;
    }
    const u64 reserved = offset;
    AdvanceAndWatch();
    return reserved;
}

} // namespace VideoCore
