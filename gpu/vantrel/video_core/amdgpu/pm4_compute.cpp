// The compute interpreter: one task per doorbell slice of a mapped compute
// ring. It keeps the ring's read pointer in guest memory, carries a packet
// cut by the slice's end over to the next slice, and drains the draw pipe
// before every packet so that compute work sees all earlier graphics work.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_guest.h"
#include "video_core/amdgpu/pm4_packets.h"

namespace AmdGpu {
namespace {

// Three dwords, the x, y and z dimensions of a dispatch.
constexpr u64 kDispatchDimsBytes = 12;

} // namespace

// Queue ids start at 1 here, while ProcessCompute takes the compute queue's index from 0, hence
// vqid - 1. The task keeps the span and not a copy of its dwords, so the ring memory must stay
// readable until the task is done. The queue's lock is released before submit_mutex is taken; the
// two are not held together.
void Liverpool::SubmitAsc(u32 vqid, std::span<const u32> acb) {
    ASSERT_MSG(vqid >= 1 && vqid < kNumTotalQueues, "Invalid virtual ASC queue index");
    GpuQueue& queue = mapped_queues[vqid];
    {
        std::scoped_lock lock{queue.m_access};
        queue.submits.push(ProcessCompute<false>(acb, vqid - 1, 0));
    }
    std::scoped_lock lock{submit_mutex};
    // Only raised, and only here under submit_mutex; the command-processor
    // thread reads it without the lock.
    if (num_mapped_queues.load(std::memory_order_relaxed) < vqid + 1) {
        // Holds the highest queue id submitted so far plus one: a submit to queue 3 raises it to
        // at least 4, and a later one to queue 1 leaves it alone. The task is pushed before this
        // store.
        num_mapped_queues.store(vqid + 1, std::memory_order_release);
    }
    // Changed under submit_mutex, so that a waiter testing this state under the same mutex cannot
    // miss the wake-up.
    ++num_submits;
    work_retired = false;
    submit_cv.notify_one();
}

// A coroutine that runs packets until the span is used up and suspends only at packets that must
// wait. With is_indirect it runs a nested buffer: the read pointer stays put, because the outer
// INDIRECT_BUFFER packet accounts for itself, and the carry in the queue is neither read nor
// filled.
template <bool is_indirect>
Liverpool::Task Liverpool::ProcessCompute(std::span<const u32> acb, u32 queue_index, u32 depth) {
    // acb shrinks as packets are consumed; the DMA handler needs the bounds of the whole slice.
    const std::span<const u32> slice = acb;
    AscQueueInfo& queue = asc_queues[Common::SlotId{queue_index}];
    if (acb.empty()) {
        co_return;
    }
    // Wraps at the ring's size: in a 1024-dword ring, 8 dwords from position 1020 lead to 1028 %
    // 1024 = 4. A size of 0 means no wrapping and also keeps the modulo from dividing by zero.
    const auto advance_read_pointer = [&queue](u32 dwords) {
        if constexpr (!is_indirect) {
            const u32 size = queue.ring_size_dw;
            const u32 next = *queue.read_addr + dwords;
            *queue.read_addr = size != 0 ? next % size : next;
        }
    };
    // DISPATCH_DIRECT packets of this slice whose dimensions a DMA patches,
    // with the address the DMA would have copied them from.
    std::vector<std::pair<const u32*, u64>> deferred;
    const s32 asc_queue = static_cast<s32>(queue_index);

    while (!acb.empty()) {
        ProcessCommands();
        if (rasterizer) {
            DrainPipe(kDrainComputePacket, __LINE__, __func__);
        }
        const u32* at = acb.data();
        std::size_t consumed = 0;
        std::size_t total = 0;
        if (queue.tmp_dwords != 0 && !is_indirect) {
            // The rest of a packet that the previous slice cut.
            total = std::size_t{PM4Header{queue.tmp_packet[0]}.NumBodyDwords()} + 1;
            // The held header gives the full length. For a 5-dword packet cut after 2 dwords, rest
            // is 3; a slice of 1 dword leaves 3 held, and the next one has to bring the last 2.
            const std::size_t rest = total - queue.tmp_dwords;
            const std::size_t take = std::min(rest, acb.size());
            queue.tmp_packet.insert(queue.tmp_packet.end(), acb.begin(), acb.begin() + static_cast<std::ptrdiff_t>(take));
            if (take < rest) {
                // Still not whole: keep carrying after what is held.
                queue.tmp_dwords += static_cast<u32>(take);
                advance_read_pointer(static_cast<u32>(take));
                co_return;
            }
            // Only the count is cleared. The vector must keep its dwords, since the packet run
            // below points into it.
            queue.tmp_dwords = 0;
            at = queue.tmp_packet.data();
            // Counts only this slice's dwords; the read pointer passed the held ones when they
            // were stored.
            consumed = rest;
        } else {
            const PM4Header header{acb[0]};
            switch (header.Type()) {
            case PM4Type::Type2:
                acb = acb.subspan(1);
                advance_read_pointer(1);
                continue;
            case PM4Type::Type0:
            case PM4Type::Type1:
                // What follows is no command stream: the rest of the slice
                // is dropped, and the ring's read pointer passes over it.
                KW_PM4_SKIPPED("PM4 type {} packet in compute queue {}: the rest of the slice ({} dwords) is skipped",
                               static_cast<u32>(header.Type()), queue_index + 1, acb.size());
                advance_read_pointer(static_cast<u32>(acb.size()));
                acb = {};
                continue;
            case PM4Type::Type3:
                break;
            }
            total = std::size_t{header.NumBodyDwords()} + 1;
            if (acb.size() < total) {
                if constexpr (is_indirect) {
                    // The break leaves the packet loop, so the nested task ends without running
                    // the cut packet.
                    acb = NextPacket(acb, total); // an indirect buffer has no next slice
                    break;
                }
                // The carry holds any packet the ring can hold; a longer one
                // could never complete, and what the slice holds of it is
                // dropped.
                if (total > queue.ring_size_dw) {
                    KW_PM4_SKIPPED("Compute packet of {} dwords in queue {} is longer than its {}-dword ring: the "
                                   "rest of the slice is skipped",
                                   total, queue_index + 1, queue.ring_size_dw);
                    advance_read_pointer(static_cast<u32>(acb.size()));
                    co_return;
                }
                queue.tmp_packet.reserve(total);
                queue.tmp_packet.assign(acb.begin(), acb.end());
                queue.tmp_dwords = static_cast<u32>(acb.size());
                // The held dwords count as read from now on, although their packet has not run
                // yet.
                advance_read_pointer(static_cast<u32>(acb.size()));
                co_return;
            }
            consumed = total;
        }
        const std::span<const u32> packet{at, total};
        ++packets_run;
        const PM4Header header{packet[0]};
        const u32 op = header.type3.opcode;
        // The cases below index the packet and subtract its fixed dwords from its size without
        // checks of their own, so both tests must come first. A refused packet is still consumed
        // whole, which keeps the stream aligned on the next header.
        if (!BodyLongEnough(packet) || !FieldsValid(packet, PacketQueue::Compute)) {
            acb = acb.subspan(consumed);
            advance_read_pointer(static_cast<u32>(consumed));
            continue;
        }

        switch (static_cast<PM4ItOpcode>(op)) {
        case PM4ItOpcode::Nop:
        case PM4ItOpcode::EventWrite:
        case PM4ItOpcode::AcquireMem:
            break;
        case PM4ItOpcode::DispatchDirect: {
            // Matched by the address of the packet's header, which is what HandleDmaDataAsc
            // stores. The dimensions are then read from the DMA's source, as the packet in the
            // ring was never patched.
            const auto patched = std::find_if(deferred.begin(), deferred.end(),
                                              [&](const auto& pair) { return pair.first == packet.data(); });
            if (patched != deferred.end() && rasterizer) {
                rasterizer->DispatchIndirect(patched->second, 0, kDispatchDimsBytes);
                break;
            }
            // Initiator and dimensions are stored even if bit 0 is clear and nothing is
            // dispatched; the DispatchIndirect case tests the stored initiator.
            ComputeProgram& cs = GetCsRegs();
            cs.dispatch_initiator.raw = packet[4];
            cs.dim = {packet[1], packet[2], packet[3]};
            if (rasterizer && (packet[4] & 1)) {
                RunDispatch(false, 0, 0, asc_queue, packet.data());
            }
            break;
        }
        case PM4ItOpcode::DispatchIndirect:
            if (rasterizer && (GetCsRegs().dispatch_initiator.raw & 1)) {
                RunDispatch(true, Address48(packet[1], packet[2]), 0, asc_queue, packet.data());
            }
            break;
        case PM4ItOpcode::WriteData: {
            if (rasterizer) {
                // Earlier host copies and deferred signals have to finish before the store, or the
                // guest could see this data ahead of theirs.
                DrainPipe(op, __LINE__, __func__);
                rasterizer->Scheduler().WaitHostCopies();
                rasterizer->Scheduler().WaitDeferredSignals();
            }
            const u64 destination = packet[2] | (u64{packet[3]} << 32);
            // Four dwords come before the data: header, control and the two address halves. A
            // 6-dword packet thus writes 8 bytes.
            const u64 size = (packet.size() - 4) * 4;
            if (StoreGuest(op, destination, packet.data() + 4, size)) {
                LabelWritten(destination, size);
            }
            break;
        }
        case PM4ItOpcode::MemSemaphore:
            // Each resume tries the semaphore again. Suspending hands the thread back to whoever
            // resumes this task instead of blocking it.
            while (MemSemaphoreStep(packet) == SemaphoreStep::Wait) {
                co_await std::suspend_always{};
            }
            break;
        case PM4ItOpcode::WaitRegMem:
            while (!WaitRegMemPasses(packet)) {
                co_await std::suspend_always{};
            }
            break;
        case PM4ItOpcode::IndirectBuffer: {
            const std::optional<std::span<const u32>> nested = NestedBuffer(packet, depth);
            if (!nested) {
                break;
            }
            // The nested task is driven from here: whenever it suspends at a wait, this one
            // suspends too, so a wait at any depth stops the whole chain and each resume passes
            // down to the innermost buffer. It has its own list of deferred dispatches.
            Task ib = ProcessCompute<true>(*nested, queue_index, depth + 1);
            ib.Resume();
            while (!ib.Done()) {
                co_await std::suspend_always{};
                ib.Resume();
            }
            break;
        }
        case PM4ItOpcode::ReleaseMem: {
            if (rasterizer) {
                // The waits and the image downloads come before the signal, because a guest that
                // sees the label expects the results of earlier work in memory.
                DrainPipe(op, __LINE__, __func__);
                rasterizer->Scheduler().WaitHostCopies();
                rasterizer->Scheduler().WaitDeferredSignals();
                rasterizer->ProcessDownloadImages();
            }
            // Relies on consecutive interrupt ids, one per pipe: pipe 2 raises Compute0RelMem + 2.
            const auto irq = static_cast<Platform::InterruptId>(
                static_cast<u32>(Platform::InterruptId::Compute0RelMem) + queue.pipe_id);
            if (SignalReleaseMem(packet.data(), irq, rasterizer)) {
                LabelWritten(packet[3] | (u64{packet[4]} << 32), 8);
            }
            break;
        }
        case PM4ItOpcode::DmaData:
            HandleDmaDataAsc(packet, slice, deferred);
            break;
        case PM4ItOpcode::Rewind:
            if (rasterizer) {
                // A packet carried over from the previous slice polls its
                // copy, which is no guest memory: the wait is dropped.
                const u64 valid = reinterpret_cast<u64>(packet.data() + 1);
                // Polls bit 31 of the dword after the header in place, loading it again after each
                // resume because the guest sets it there. A failed load ends the wait as well.
                for (std::optional<u32> word = LoadGuest<u32>(op, valid); word && (*word & 0x80000000u) == 0;
                     word = LoadGuest<u32>(op, valid)) {
                    co_await std::suspend_always{};
                }
            }
            break;
        case PM4ItOpcode::SetShReg:
            HandleSetShRegAsc(packet, queue_index);
            break;
        case PM4ItOpcode::SetQueueReg:
            LOG_WARNING("Render", "Encountered compute SetQueueReg: vqid = {}, reg_offset = {:#x}",
                        (packet[1] >> 16) & 0x3FF, packet[1] & 0xFF);
            break;
        default:
            KW_PM4_SKIPPED("Unknown PM4 type 3 opcode {:#x} with count {} in compute queue {}: packet skipped", op,
                           header.NumBodyDwords(), queue_index + 1);
            break;
        }
        // The read pointer moves only once the packet has run, so while a packet waits the guest
        // does not see it as consumed.
        acb = acb.subspan(consumed);
        advance_read_pointer(static_cast<u32>(consumed));
    }
}

// The template's body is in this source file, so other translation units link against these two
// instantiations.
template Liverpool::Task Liverpool::ProcessCompute<false>(std::span<const u32>, u32, u32);
template Liverpool::Task Liverpool::ProcessCompute<true>(std::span<const u32>, u32, u32);

// Offsets count from kShRegBase. A packet that starts in the compute range goes to
// HandleSetShRegCompute with the queue id counted from 1; others write the register file directly.
void Liverpool::HandleSetShRegAsc(std::span<const u32> packet, u32 queue_index) {
    const u32 offset = packet[1] & 0xFFFF;
    const u32 values = static_cast<u32>(packet.size()) - 2;
    if (offset >= kComputeShOffsetFirst && offset <= kComputeShOffsetLast) {
        // A range past the compute registers is refused there.
        HandleSetShRegCompute(packet, queue_index + 1);
        return;
    }
    const u64 first = u64{kShRegBase} + offset;
    // Summed in 64 bits so that it cannot wrap. A range ending exactly at kNumRegs still fits.
    if (first + values > kNumRegs) {
        LOG_ERROR("Render", "compute SET_SH_REG at offset {:#x} with {} values runs past the register file; "
                  "packet ignored", offset, values);
        return;
    }
    std::memcpy(&regs.reg_array[first], packet.data() + 2, std::size_t{values} * 4);
    // Folds the whole packet, header and offset included, so that register writes from compute
    // queues change the running hash too.
    reg_hash = HashRegisterPacket(reg_hash ^ 0xA5C0A5C0A5C0ull, packet.data(), packet.size());
}

// Picks the copy or fill by the two selects. Source select 2 makes src_lo the fill value itself.
// Select 1 on either side uses only the low address dword and sets the matching flag of the
// rasterizer call.
void Liverpool::HandleDmaDataAsc(std::span<const u32> packet, std::span<const u32> slice,
                                 std::vector<std::pair<const u32*, u64>>& deferred) {
    const DmaFields f = DecodeDma(packet.data());
    if (f.dst_lo == kDmaIgnoredDestination || !rasterizer) {
        return;
    }
    // FieldsValid refused the register destination and the selects without a road.
    ASSERT(((packet[6] >> 27) & 1) == 0);
    if (f.src_sel == 2 && f.dst_sel == 1) {
        rasterizer->FillBuffer(f.dst_lo, f.size, f.src_lo, true);
    } else if (IsMemorySelect(f.src_sel) && f.dst_sel == 1) {
        rasterizer->CopyBuffer(f.dst_lo, f.src, f.size, true, false);
    } else if (IsMemorySelect(f.src_sel) && IsMemorySelect(f.dst_sel)) {
        // A DMA that patches the dimensions of a later dispatch of this
        // slice: the dispatch reads them from the source instead.
        const u64 begin = reinterpret_cast<u64>(slice.data());
        const u64 end = begin + slice.size_bytes();
        // Guest addresses are compared with the slice's own pointers, as the slice is read at its
        // guest address. The destination must lie strictly after the start so that dims[-1] is
        // still inside. With a slice at 0x1000 and a dispatch header at 0x1010, a 12-byte DMA to
        // 0x1014 is deferred under 0x1010.
        if (f.size == kDispatchDimsBytes && f.dst > begin && f.dst < end && f.dst % 4 == 0) {
            const auto* dims = reinterpret_cast<const u32*>(f.dst);
            const PM4Header before{dims[-1]};
            if (before.Type() == PM4Type::Type3 &&
                before.type3.opcode == static_cast<u32>(PM4ItOpcode::DispatchDirect)) {
                // Returns without copying, so the dimensions in the slice keep their old values
                // and this entry is the only record of the patch.
                deferred.emplace_back(dims - 1, f.src);
                return;
            }
        }
        rasterizer->CopyBuffer(f.dst, f.src, f.size, false, false);
    } else if (f.src_sel == 1 && IsMemorySelect(f.dst_sel)) {
        rasterizer->CopyBuffer(f.dst, f.src_lo, f.size, false, true);
    } else if (f.src_sel == 2 && IsMemorySelect(f.dst_sel)) {
        rasterizer->FillBuffer(f.dst, f.size, f.src_lo, false);
    } else {
        UNREACHABLE_MSG("WriteData src_sel = {}, dst_sel = {}", f.src_sel, f.dst_sel);
    }
}

} // namespace AmdGpu
