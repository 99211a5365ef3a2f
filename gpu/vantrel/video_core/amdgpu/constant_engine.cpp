// The constant engine: the task that runs a submission's constant command
// buffer into the constant RAM, and the draw engine's side of the counters.
#include <cstring>

#include "common/logging/log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_guest.h"
#include "video_core/amdgpu/pm4_packets.h"

namespace AmdGpu {

// A coroutine that the draw engine's side resumes: it runs packets until the buffer ends or a
// counter wait suspends it, and continues at the same packet on the next Resume. depth grows by
// one for each nested buffer and is handed to NestedBuffer.
Liverpool::Task Liverpool::ProcessCeUpdate(std::span<const u32> ccb, u32 depth) {
    while (!ccb.empty()) {
        ProcessCommands();
        const PM4Header header{ccb[0]};
        if (header.Type() == PM4Type::Type2) {
            ccb = ccb.subspan(1); // a filler dword, as in a draw command buffer
            continue;
        }
        if (header.Type() != PM4Type::Type3) {
            KW_PM4_SKIPPED("PM4 type {} packet in a constant command buffer: the rest of it is skipped",
                           u32{header.type});
            break;
        }
        const u32 n = header.NumBodyDwords();
        // n leaves out the header, so a packet with n = 3 needs 4 dwords. One that runs past the
        // buffer ends the loop, since no later packet boundary can be found.
        if (ccb.size() < std::size_t{n} + 1) {
            ccb = NextPacket(ccb, std::size_t{n} + 1);
            break;
        }
        const std::span<const u32> packet = ccb.first(std::size_t{n} + 1);
        const u32 op = header.type3.opcode;
        // WriteConstRam and DumpConstRam index their packets without checking the size themselves,
        // so short ones have to be dropped before the switch.
        if (!BodyLongEnough(packet)) {
            ccb = ccb.subspan(packet.size());
            continue;
        }
        switch (static_cast<PM4ItOpcode>(op)) {
        case PM4ItOpcode::Nop:
            break;
        case PM4ItOpcode::IndirectBufferConst: {
            if (packet.size() < 4) {
                LOG_ERROR("Render", "IndirectBufferConst without its address; packet skipped");
                break;
            }
            const std::optional<std::span<const u32>> nested = NestedBuffer(packet, depth);
            if (!nested) {
                break;
            }
            // Resuming the outer task does not reach the nested one by itself. Each time the
            // nested task suspends, this one suspends too, and it passes the next Resume on until
            // the nested buffer is done.
            Task ib = ProcessCeUpdate(*nested, depth + 1);
            ib.Resume();
            while (!ib.Done()) {
                co_await std::suspend_always{};
                ib.Resume();
            }
            break;
        }
        case PM4ItOpcode::WriteConstRam:
            WriteConstRam(packet);
            break;
        case PM4ItOpcode::DumpConstRam:
            DumpConstRam(packet);
            break;
        case PM4ItOpcode::IncrementCeCounter:
            ++cblock.ce_count;
            break;
        case PM4ItOpcode::WaitOnDeCounterDiff: {
            const u32 diff = packet[1];
            while (cblock.de_count - cblock.ce_count >= diff) {
                // The flag is true only while suspended here, which lets the resuming side tell a
                // counter wait from other suspensions. The condition is tested again after every
                // Resume.
                ce_waits_on_de = true;
                co_await std::suspend_always{};
                ce_waits_on_de = false;
            }
            break;
        }
        default:
            KW_PM4_SKIPPED("Unknown PM4 type 3 opcode {:#x} with count {} in a constant command buffer: packet "
                           "skipped", op, n);
            break;
        }
        ccb = NextPacket(ccb, packet.size());
    }
}

// Dword 1 holds the byte offset in its low 16 bits and the data starts at dword 2: a 6-dword
// packet copies 4 dwords, 16 bytes. A write that does not fit is dropped whole, not clipped.
void Liverpool::WriteConstRam(std::span<const u32> packet) {
    const u32 offset = packet[1] & 0xFFFF;
    const std::size_t bytes = (packet.size() - 2) * 4;
    if (offset + bytes > kConstantRamBytes) {
        LOG_ERROR("Render", "WriteConstRam of {} bytes at {:#x} runs past the {:#x}-byte constant RAM; packet ignored",
                  bytes, offset, kConstantRamBytes);
        return;
    }
    std::memcpy(ConstantEngine::constants_heap.data() + offset, packet.data() + 2, bytes);
}

void Liverpool::DumpConstRam(std::span<const u32> packet) {
    const u32 offset = packet[1] & 0xFFFF;
    // The length is a dword count of 15 bits, so at most 0x7FFF * 4 = 131068 bytes.
    const std::size_t bytes = std::size_t{packet[2] & 0x7FFF} * 4;
    if (offset + bytes > kConstantRamBytes) {
        LOG_ERROR("Render", "DumpConstRam of {} bytes at {:#x} runs past the {:#x}-byte constant RAM; packet ignored",
                  bytes, offset, kConstantRamBytes);
        return;
    }
    const u64 destination = packet[3] | (u64{packet[4]} << 32);
    constexpr u32 kOpcode = static_cast<u32>(PM4ItOpcode::DumpConstRam);
    // Tested before the drain, so a rejected dump returns without draining the pipe.
    if (!PacketRangeMapped(kOpcode, destination, bytes)) {
        return;
    }
    // Draws queued before must still read the old values.
    DrainPipe(kDrainConstantEngineDump, __LINE__, __func__);
    StoreGuest(kOpcode, destination, ConstantEngine::constants_heap.data() + offset, bytes);
}

// Clearing the flag first means that, if it is true afterwards, the run just made stopped at a
// counter wait.
void Liverpool::ResumeConstantEngine(Task& ce_task) {
    ce_waits_on_de = false;
    ce_task.Resume();
}

// Runs the constant engine inside this call until its counter is ahead: with both at 3, it is
// resumed until ce_count reaches 4. If the task is absent or finishes first, the draw engine goes
// on with the condition unmet.
void Liverpool::WaitOnCeCounter(Task& ce_task) {
    while (cblock.ce_count <= cblock.de_count) {
        if (!ce_task || ce_task.Done()) {
            return;
        }
        ResumeConstantEngine(ce_task);
        // The constant engine waits for this engine, which waits for it:
        // neither counter can move again.
        if (!ce_task.Done() && ce_waits_on_de && cblock.ce_count <= cblock.de_count) {
            LOG_ERROR("Render", "WaitOnCeCounter: the constant engine waits on the draw engine (ce {} de {}); the draw "
                      "engine continues", cblock.ce_count, cblock.de_count);
            return;
        }
    }
}

// Called once the draw buffer has ended, to run what is left of the constant buffer. The task is
// destroyed on both ways out, even while suspended in the middle of its buffer.
void Liverpool::FinishConstantEngine(Task& ce_task) {
    while (!ce_task.Done()) {
        ResumeConstantEngine(ce_task);
        if (!ce_task.Done() && ce_waits_on_de) {
            // The draw buffer has ended: its counter will not move again.
            LOG_ERROR("Render", "The constant engine still waits on the draw engine after the draw buffer ended (ce {} "
                      "de {}); its remaining packets are dropped", cblock.ce_count, cblock.de_count);
            break;
        }
    }
    ce_task.Destroy();
}

} // namespace AmdGpu
