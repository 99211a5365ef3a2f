// Arenas, sparse residency and the device-address page table.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/assert.h"
#include "kw_stats.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace VideoCore {

// Elements of arena_buffers are referred to by raw pointer from arena_table and
// pending_arena_binds, so an arena must keep its address when later ones are added. The buffer
// starts without memory: EnsureResident binds blocks on demand, and GetArena rebinds existing ones
// on a migration.
Buffer& BufferCache::CreateArena(u64 cpu_address, u64 size) {
    return arena_buffers.emplace_back(instance, cpu_address, size, MemoryType::Sparse);
}

// Finds the arena's entry among the binds queued for the next submission, or appends one, so that
// each arena has a single entry however many calls add to it. SubmitPendingArenaBinds turns each
// entry into one buffer bind and then clears the list, so the reference must not be kept past
// that.
BufferCache::ArenaBinds& BufferCache::BindsOf(const Buffer* arena) {
    for (ArenaBinds& entry : pending_arena_binds) {
        if (entry.arena == arena) {
            return entry;
        }
    }
    ArenaBinds& entry = pending_arena_binds.emplace_back();
    entry.arena = const_cast<Buffer*>(arena);
    return entry;
}

// Returns one buffer that covers both ends of an inclusive block range. The range may touch one
// arena slot or two neighbouring ones. With an arena_block_shift of 4, blocks 14 to 17 give slots
// 0 and 1, while blocks 14 to 33 give slots 0 and 2 and fail the check.
Buffer* BufferCache::GetArena(u64 first_block, u64 last_block) {
    const u64 shift = geometry.arena_block_shift;
    const u64 a = first_block >> shift;
    const u64 b = last_block >> shift;
    // Checked before arena_table is read, because b is used as an index right after.
    if (b < a || b - a > 1 || b >= geometry.num_arenas) {
        assert_fail_report(__FILE__, __LINE__, "GetArena",
                           "Assertion Failed!\nBuffer request cannot span more than two VA arena pages");
    }
    Buffer* const A = arena_table[a];
    Buffer* const B = arena_table[b];
    // Equal pointers mean either a single slot or two slots that already share one arena.
    if (A != nullptr && A == B) {
        return A;
    }
    // With a equal to b this makes an arena of one slot and both stores write the same entry.
    // Otherwise one arena of double size serves both slots.
    if (A == nullptr && B == nullptr) {
        Buffer& arena = CreateArena(a * geometry.arena_size, (b - a + 1) * geometry.arena_size);
        arena_table[a] = &arena;
        arena_table[b] = &arena;
        return &arena;
    }
    LOG_WARNING("Render", "Migrating arena");
    // Exactly the request's two slots: a buffer grown by every neighbour
    // would pass the device's buffer limit, which the geometry only keeps
    // for two arenas. The old buffers stay alive and bound for their other
    // slots and for the page-table entries that point into them.
    const u64 start = a * geometry.arena_size;
    // A single slot has returned by now, since A and B would be equal, so b is a + 1 here and the
    // size is two slots.
    const u64 size = 2 * geometry.arena_size;
    Buffer& arena = CreateArena(start, size);
    ArenaBinds& entry = BindsOf(&arena);
    const u64 block_shift = geometry.sparse_block_shift;
    const u64 range_start = start >> block_shift;
    const u64 range_end = (start + size) >> block_shift;
    // The new buffer is bound to the memory the blocks already have, so their contents carry over
    // without a copy. For a range of blocks 16 to 48, a backing of 10 to 20 with offset 0 is
    // clipped to 16 to 20: it lands at resource offset 0 and reads its memory from block 6.
    for (const Backing& backing : backings.Entries()) {
        if (backing.end <= range_start || backing.start >= range_end) {
            continue;
        }
        const u64 s = std::max(backing.start, range_start);
        const u64 e = std::min(backing.end, range_end);
        vk::SparseMemoryBind bind{};
        bind.resourceOffset = (s - range_start) << block_shift;
        bind.size = (e - s) << block_shift;
        bind.memory = backing.memory;
        bind.memoryOffset = (backing.offset + s - backing.start) * geometry.sparse_block_size;
        entry.binds.push_back(bind);
    }
    arena_table[a] = &arena;
    arena_table[b] = &arena;
    return &arena;
}

// Gives memory to the blocks of the inclusive range that have none, queues their sparse binds and
// records the copy of their device addresses into the page table. The binds reach the queue only
// in SubmitPendingArenaBinds, which makes the submission wait for them.
void BufferCache::EnsureResident(const Buffer* arena, u64 first_block, u64 last_block) {
    const u64 end = last_block + 1;
    if (first_block >= end) {
        return;
    }
    IntervalList<Interval> missing;
    u64 cursor = first_block;
    const auto& entries = backings.Entries();
    // The search needs the backings sorted and free of overlaps. It skips those that end at or
    // before the first block.
    auto it = std::partition_point(entries.begin(), entries.end(),
                                   [&](const Backing& b) { return b.end <= first_block; });
    // Gaps are collected before anything is added, because backings.Add below changes the list
    // being walked. A request for blocks 10 to 19 over backings [8,12) and [15,17) leaves [12,15)
    // and [17,20) missing, so count becomes 6.
    for (; it != entries.end() && it->start < end; ++it) {
        if (cursor < it->start) {
            missing.Add({cursor, it->start});
        }
        cursor = std::max(cursor, it->end);
    }
    if (cursor < end) {
        missing.Add({cursor, end});
    }
    // Whole blocks, counted in 64 bits: one call may make more than 4 GiB
    // resident.
    u64 count = 0;
    for (const Interval& range : missing.Entries()) {
        count += range.end - range.start;
    }
    // The usual case once a range is resident: no staging memory, allocation or bind is spent on
    // it.
    if (count == 0) {
        return;
    }
    // The page-table entries are computed from this address, so a zero would give the GPU bare
    // offsets as pointers.
    ASSERT_MSG(arena->DeviceAddress() != 0, "Can't get BDA from a non BDA buffer");
    KwStats::Timer timer(KwStats::t_resident);

    const u64 block_size = geometry.sparse_block_size;
    const u64 block_shift = geometry.sparse_block_shift;
    // Whole entries: the staging pool aligns to 4 bytes unless asked.
    const auto staging_ref = staging.Request(count * sizeof(u64), MemoryType::HostUncached, alignof(u64), false);
    auto* entries_out = reinterpret_cast<u64*>(staging_ref.mapped_data);
    ArenaBinds& binds = BindsOf(arena);
    boost::container::small_vector<vk::BufferCopy, 8> copies;

    // Each device allocation stays within the device's allocation limit;
    // the missing ranges are spread over as few allocations as that allows.
    const u64 blocks_per_allocation = std::max<u64>(max_allocation_size / block_size, 1);
    vk::DeviceMemory memory_handle{};
    u64 memory_left = 0;
    u64 memory_blocks_used = 0;
    u64 remaining = count;
    u64 staged = 0;
    // One allocation can serve several ranges, and one range can be split over several
    // allocations. With 6 blocks missing in [12,15) and [17,20) and a limit of 4 per allocation,
    // the first allocation backs [12,15) and [17,18), and a second one of 2 blocks backs [18,20).
    for (const Interval& range : missing.Entries()) {
        u64 s = range.start;
        while (s < range.end) {
            if (memory_left == 0) {
                // Sized by what is still missing, so the last allocation has no unused tail.
                const u64 blocks = std::min(remaining, blocks_per_allocation);
                vk::MemoryAllocateFlagsInfo flags{};
                // Vulkan requires this flag on memory bound to a buffer whose device address is
                // used.
                flags.flags = vk::MemoryAllocateFlagBits::eDeviceAddress;
                vk::MemoryAllocateInfo info{};
                info.pNext = &flags;
                info.allocationSize = blocks * block_size;
                info.memoryTypeIndex = sparse_memory_type;
                memory_handle = Vulkan::Check(instance.GetDevice().allocateMemory(info));
                arena_memories.push_back(memory_handle);
                memory_left = blocks;
                memory_blocks_used = 0;
            }
            const u64 e = std::min(range.end, s + memory_left);
            // The last field is the offset inside the allocation in blocks, not bytes. GetArena
            // multiplies it by the block size when it rebinds the range.
            backings.Add({s, e, static_cast<VkDeviceMemory>(memory_handle), memory_blocks_used});
            LOG_INFO("Render", "Making range start={}, end={} resident", s, e);
            vk::SparseMemoryBind bind{};
            // Backings count blocks from guest address zero, whereas a bind is relative to the
            // start of its buffer.
            bind.resourceOffset = (s << block_shift) - arena->CpuAddr();
            bind.size = (e - s) << block_shift;
            bind.memory = memory_handle;
            bind.memoryOffset = memory_blocks_used * block_size;
            binds.binds.push_back(bind);
            const u64 base = arena->DeviceAddress() + bind.resourceOffset;
            for (u64 k = 0; k < e - s; ++k) {
                entries_out[staged + k] = base + k * block_size;
            }
            // The table is indexed by the guest block number, 8 bytes per entry, independent of
            // the arena. Block 12 therefore sits at byte 96, and the staged entries are packed in
            // the order the gaps were found.
            copies.push_back({staging_ref.offset + staged * sizeof(u64), s * sizeof(u64), (e - s) * sizeof(u64)});
            staged += e - s;
            memory_blocks_used += e - s;
            memory_left -= e - s;
            remaining -= e - s;
            s = e;
        }
    }
    // The entries were written through a host mapping and must be flushed before the GPU copies
    // them.
    staging_ref.buffer->Flush(staging_ref.offset, count * sizeof(u64));
    runtime.CopyBuffer(staging_ref.buffer, bda_pagetable_buffer.get(), copies);
}

// Hands all queued binds to the bind queue in one call and makes the given submission wait for
// them on a timeline semaphore. Without queued binds the submission gets no extra wait.
void BufferCache::SubmitPendingArenaBinds(Vulkan::SubmitInfo& info) {
    if (pending_arena_binds.empty()) {
        return;
    }
    boost::container::small_vector<vk::SparseBufferMemoryBindInfo, 8> buffer_binds;
    // The bind infos point into the entries' own arrays, so pending_arena_binds must stay
    // untouched until bindSparse has returned.
    for (const ArenaBinds& entry : pending_arena_binds) {
        vk::SparseBufferMemoryBindInfo bind_info{};
        bind_info.buffer = entry.arena->Handle();
        bind_info.bindCount = static_cast<u32>(entry.binds.size());
        bind_info.pBinds = entry.binds.data();
        buffer_binds.push_back(bind_info);
    }
    // fetch_add returns the value before the increment. That value is what this bind signals and
    // what the submission waits for, so successive binds signal rising values, as a timeline
    // semaphore requires.
    const u64 tick = bind_semaphore.current_tick.fetch_add(1);
    vk::TimelineSemaphoreSubmitInfo timeline{};
    timeline.signalSemaphoreValueCount = 1;
    timeline.pSignalSemaphoreValues = &tick;
    const vk::Semaphore signal = bind_semaphore.Handle();
    vk::BindSparseInfo bind{};
    bind.pNext = &timeline;
    bind.bufferBindCount = static_cast<u32>(buffer_binds.size());
    bind.pBufferBinds = buffer_binds.data();
    bind.signalSemaphoreCount = 1;
    bind.pSignalSemaphores = &signal;
    const vk::Result result = instance.GetBindQueue().bindSparse(1, &bind, vk::Fence{});
    if (result == vk::Result::eErrorDeviceLost) {
        assert_fail_report(__FILE__, __LINE__, "SubmitPendingArenaBinds",
                           "Assertion Failed!\nDevice lost during submit");
    }
    // A failed bind never signals: a wait queued for it would hang the
    // submission, and the page table would point at unbound memory.
    if (result != vk::Result::eSuccess) {
        assert_fail_report(__FILE__, __LINE__, "SubmitPendingArenaBinds",
                           fmt::format("Assertion Failed!\nSparse binding failed: {}", vk::to_string(result)));
    }
    // Copies and compute touch arena memory as well as draws: the whole
    // submission waits for the binds, not only its colour output.
    info.AddWait(signal, tick, vk::PipelineStageFlagBits2::eAllCommands);
    // Cleared only after the driver has consumed the arrays, and so that no bind is submitted
    // twice.
    pending_arena_binds.clear();
}

} // namespace VideoCore
