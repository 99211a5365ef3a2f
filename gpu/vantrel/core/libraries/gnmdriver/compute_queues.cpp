#include "core/libraries/gnmdriver/compute_queues.h"

#include <atomic>
#include <bit>
#include <mutex>

#include "core/libraries/gnmdriver/command_processor.h"
#include "core/libraries/gnmdriver/gnm_driver.h"
#include "core/libraries/gnmdriver/gnm_log.h"
#include "video_core/amdgpu/pm4_guest.h"
#include "video_core/amdgpu/pm4_packets.h"

namespace Libraries::GnmDriver {

namespace {

constexpr u32 kMaxPipeId = 6;
constexpr u32 kMaxQueueId = 7;

bool Mapped(const void* address, u64 bytes) {
    return AmdGpu::GuestRangeMapped(reinterpret_cast<u64>(address), bytes);
}

} // namespace

s32 Driver::MapComputeQueue(u32 pipe_id, u32 queue_id, u64 ring_base, u32 ring_size_dw, u32* read_ptr) {
    if (pipe_id > kMaxPipeId) {
        return kErrorInvalidPipeId;
    }
    if (queue_id > kMaxQueueId) {
        return kErrorInvalidQueueId;
    }
    if (ring_base & 0xFF) {
        return kErrorInvalidRingBaseAddress;
    }
    if (!std::has_single_bit(ring_size_dw)) {
        return kErrorInvalidRingSize;
    }
    // The read pointer is written at once: null would be written through.
    if (!read_ptr || (reinterpret_cast<std::uintptr_t>(read_ptr) & 3)) {
        return kErrorInvalidReadPointer;
    }
    // ... and on the command-processor thread after every packet.
    if (!Mapped(read_ptr, sizeof(u32))) {
        LOG_ERROR(kLogClass, "The read pointer of pipe {} queue {} at {:#x} is not mapped guest memory", pipe_id,
                  queue_id, reinterpret_cast<std::uintptr_t>(read_ptr));
        return kErrorInvalidReadPointer;
    }
    u32 vqid = 0;
    {
        std::scoped_lock lock{m_queue_lock};
        auto& queues = gpu.AscQueues();
        const Common::SlotId slot = queues.insert();
        // The command processor serves queues 1 to 56 only; giving the slot
        // back leaves the table as it was.
        if (slot.index >= kMaxComputeQueues) {
            queues.erase(slot);
            LOG_ERROR(kLogClass, "All {} compute queues are mapped; pipe {} queue {} is not", kMaxComputeQueues,
                      pipe_id, queue_id);
            return kErrorInvalidQueueId;
        }
        AscQueueInfo& info = queues[slot];
        info.map_addr = ring_base;
        info.read_addr = read_ptr;
        info.ring_size_dw = ring_size_dw;
        info.pipe_id = pipe_id;
        // A new ring starts at its beginning, as its read pointer does.
        asc_doorbell_offsets[slot.index] = 0;
        vqid = slot.index + 1;
    }
    LOG_INFO(kLogClass, "ASC pipe {} queue {} mapped to vqueue {}", pipe_id, queue_id, vqid);
    *read_ptr = 0;
    return static_cast<s32>(vqid);
}

s32 Driver::UnmapComputeQueue(u32 vqid) {
    std::scoped_lock lock{m_queue_lock};
    auto& queues = gpu.AscQueues();
    // A vqid that is not mapped would free a slot twice, or one outside the
    // table.
    const Common::SlotId slot{vqid - 1};
    if (vqid == 0 || vqid > kMaxComputeQueues || !queues.is_allocated(slot)) {
        LOG_ERROR(kLogClass, "Unmapping vqueue {}, which is not mapped", vqid);
        return kErrorInvalidQueueId;
    }
    queues.erase(slot);
    return 0;
}

void Driver::DingDong(u32 vqid, u32 offset_dw) {
    if (vqid == 0) {
        return;
    }
    std::scoped_lock submit{m_submit_lock};
    WaitUntilIdle();
    std::scoped_lock lock{m_queue_lock};
    auto& queues = gpu.AscQueues();
    const Common::SlotId slot{vqid - 1};
    if (vqid > kMaxComputeQueues || !queues.is_allocated(slot)) {
        LOG_ERROR(kLogClass, "Doorbell of vqueue {}, which is not mapped", vqid);
        return;
    }
    const AscQueueInfo& info = queues[slot];
    const u32 size = info.ring_size_dw;
    // Past the ring's end the submission would run over memory after it.
    if (offset_dw > size) {
        LOG_ERROR(kLogClass, "Doorbell of vqueue {} at offset {} past its ring of {} dwords", vqid, offset_dw, size);
        return;
    }
    u32& stored = asc_doorbell_offsets[slot.index];
    const u32 prev = stored;
    const u32 next = offset_dw;
    if (next == prev) {
        return;
    }
    const auto* ring = reinterpret_cast<const u32*>(info.map_addr);
    // The command processor reads the ring in place and writes the read
    // pointer as it goes: a slice that would reach outside mapped memory
    // through either is skipped, with a line the first 16 times (the game
    // may have unmapped them since the mapping).
    const auto submit_slice = [&](u32 from, u32 to) {
        if (to <= from) {
            return;
        }
        if (!Mapped(ring + from, u64{to - from} * 4) || !Mapped(info.read_addr, sizeof(u32))) {
            static std::atomic<u64> skipped{0};
            if (!AmdGpu::SkipLineDue(skipped)) {
                return;
            }
            LOG_ERROR(kLogClass,
                      "Doorbell of vqueue {}: dwords {} to {} of its ring at {:#x} or its read pointer at {:#x} are "
                      "not mapped; the slice is skipped",
                      vqid, from, to, info.map_addr, reinterpret_cast<std::uintptr_t>(info.read_addr));
            return;
        }
        gpu.SubmitAsc(vqid, {ring + from, to - from});
    };
    if (next > prev) {
        submit_slice(prev, next);
    } else {
        // The game wrapped around the ring's end.
        submit_slice(prev, size);
        submit_slice(0, next);
    }
    stored = next;
}

s32 sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, u64 ring_base, u32 ring_size_dw, u32* read_ptr) {
    GNM_LOG_CALLED();
    return CurrentDriver().MapComputeQueue(pipe_id, queue_id, ring_base, ring_size_dw, read_ptr);
}

s32 sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, u64 ring_base, u32 ring_size_dw, u32* read_ptr,
                                      u32) {
    GNM_LOG_CALLED();
    return sceGnmMapComputeQueue(pipe_id, queue_id, ring_base, ring_size_dw, read_ptr);
}

s32 sceGnmUnmapComputeQueue(u32 vqid) {
    return CurrentDriver().UnmapComputeQueue(vqid);
}

void sceGnmDingDong(u32 vqid, u32 offset_dw) {
    LOG_DEBUG(kLogClass, "vqid {}, offset_dw {}", vqid, offset_dw);
    CurrentDriver().DingDong(vqid, offset_dw);
}

void sceGnmDingDongForWorkload(u32 vqid, u32 offset_dw, u64) {
    LOG_DEBUG(kLogClass, "called, redirecting to sceGnmDingDong");
    sceGnmDingDong(vqid, offset_dw);
}

} // namespace Libraries::GnmDriver
