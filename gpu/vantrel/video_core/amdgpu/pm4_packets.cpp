#include "video_core/amdgpu/pm4_packets.h"

#include "common/assert.h"
#include "common/logging/log.h"

namespace AmdGpu {

std::span<const u32> NextPacket(std::span<const u32> span, std::size_t dwords) {
    if (span.size() < dwords) {
        LOG_ERROR("Lib.GnmDriver",
                  ": packet length exceeds remaining submission size. Packet dword count={}, remaining submission "
                  "dwords={}",
                  dwords, span.size());
        return {};
    }
    return span.subspan(dwords);
}

u32 MinBodyDwords(u32 opcode) {
    switch (static_cast<PM4ItOpcode>(opcode)) {
    case PM4ItOpcode::SetBase:
    case PM4ItOpcode::CondExec:
    case PM4ItOpcode::DrawIndirect:
    case PM4ItOpcode::DrawIndexIndirect:
    case PM4ItOpcode::WriteData:
    case PM4ItOpcode::IndirectBuffer:
        return 3;
    case PM4ItOpcode::DispatchDirect:
        return 4;
    case PM4ItOpcode::MemSemaphore:
    case PM4ItOpcode::DrawIndexOffset2:
        return 2;
    case PM4ItOpcode::DrawIndirectMulti:
    case PM4ItOpcode::DrawIndexIndirectMulti:
    case PM4ItOpcode::WaitRegMem:
    case PM4ItOpcode::EventWriteEop:
        return 5;
    case PM4ItOpcode::EventWriteEos:
        return 4;
    case PM4ItOpcode::DmaData:
    case PM4ItOpcode::ReleaseMem:
        return 6;
    case PM4ItOpcode::DrawIndexIndirectCountMulti:
        return 8;
    case PM4ItOpcode::WriteConstRam:
    case PM4ItOpcode::WaitOnDeCounterDiff:
        return 1;
    case PM4ItOpcode::DumpConstRam:
        return 4;
    default:
        // Every packet has at least one body dword.
        return 1;
    }
}

bool BodyLongEnough(std::span<const u32> packet) {
    const PM4Header header{packet[0]};
    const u32 need = MinBodyDwords(header.type3.opcode);
    if (packet.size() - 1 >= need) {
        return true;
    }
    LOG_ERROR("Render", "{} ({:#x}) with {} body dwords is shorter than its fields ({}); packet skipped",
              header.Opcode(), u32{header.type3.opcode}, packet.size() - 1, need);
    return false;
}

bool TestWaitRegMem(u32 function, u32 value, u32 reference, u32 mask) {
    const u32 v = value & mask;
    switch (function) {
    case 0:
        return true;
    case 1:
        return v < reference;
    case 2:
        return v <= reference;
    case 3:
        return v == reference;
    case 4:
        return v != reference;
    case 5:
        return v >= reference;
    case 6:
        return v > reference;
    default:
        UNREACHABLE();
    }
}

} // namespace AmdGpu
