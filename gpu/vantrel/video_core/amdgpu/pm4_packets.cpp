/*
 * Screens type-3 packets before their fields are used, steps through the dword stream and
 * evaluates wait conditions. BodyLongEnough has to pass before FieldsValid, because the field
 * checks index fixed dwords with no bounds test of their own. Both return false for a packet to be
 * skipped whole. TestWaitRegMem in turn relies on FieldsValid having refused compare function 7.
 */
#include "video_core/amdgpu/pm4_packets.h"

#include <array>
#include <string_view>

#include "common/assert.h"
#include "common/logging/log.h"

namespace AmdGpu {
namespace {

// The reason a packet's fields are refused, or empty when they are fine.
std::string_view FieldFault(std::span<const u32> packet, PacketQueue queue) {
    switch (PM4Header{packet[0]}.Opcode()) {
    case PM4ItOpcode::SetBase:
        if ((packet[1] & 0xF) != 1) {
            return "a base index other than 1 (the indirect-arguments base)";
        }
        // Bit 0 is not tested: a low dword of 0x1008 is refused, 0x1010 and 0x1011 pass.
        if ((packet[2] & 0xE) != 0) {
            return "an address with bits 1 to 3 set";
        }
        return {};
    case PM4ItOpcode::WriteData: {
        const u32 dst_sel = (packet[1] >> 8) & 0xF;
        if (dst_sel != 2 && dst_sel != 5) {
            return "a destination select other than memory (2 or 5)";
        }
        if ((packet[1] >> 16) & 1) {
            return "the write-to-one-address bit";
        }
        return {};
    }
    case PM4ItOpcode::DmaData: {
        const DmaFields f = DecodeDma(packet.data());
        // Tested first, so this destination passes whatever the selects and the register bit say.
        if (f.dst_lo == kDmaIgnoredDestination) {
            return {};
        }
        if ((packet[6] >> 27) & 1) {
            return "a register destination";
        }
        // With memory meaning select 0 or 3, the accepted pairs are memory, 1 or 2 into memory,
        // and memory or 2 into select 1. So 1 to 1 is refused, as is everything into destination
        // select 2.
        const bool road = (f.src_sel == 2 && f.dst_sel == 1) || (IsMemorySelect(f.src_sel) && f.dst_sel == 1) ||
                          (IsMemorySelect(f.src_sel) && IsMemorySelect(f.dst_sel)) ||
                          (f.src_sel == 1 && IsMemorySelect(f.dst_sel)) || (f.src_sel == 2 && IsMemorySelect(f.dst_sel));
        return road ? std::string_view{} : "a source and destination select it has no road for";
    }
    case PM4ItOpcode::WaitRegMem:
        if ((packet[1] & 7) == 7) {
            return "the reserved compare function 7";
        }
        // Bit 8 is a fault on the compute queue only; a graphics packet may set it.
        if (queue == PacketQueue::Compute && ((packet[1] >> 8) & 1)) {
            return "a wait on the other engine";
        }
        return {};
    case PM4ItOpcode::EventWriteEop: {
        const u32 int_sel = (packet[3] >> 24) & 3;
        const u32 data_sel = packet[3] >> 29;
        if (data_sel > 4) {
            return "a reserved data select";
        }
        // Interrupt select 1 passes only with data select 0: the pair 1 and 2 is refused, while
        // interrupt select 2 with data select 2 passes.
        if (int_sel == 3 || (int_sel == 1 && data_sel != 0)) {
            return "a reserved interrupt select";
        }
        return {};
    }
    case PM4ItOpcode::EventWriteEos: {
        const u32 command = packet[3] >> 29;
        if (command != 1 && command != 2) {
            return "a reserved command";
        }
        // The upper half of dword 4 is the size, so 0x00010004 passes and 0x00020004 does not.
        // Command 2 is exempt.
        if (command == 1 && (packet[4] >> 16) != 1) {
            return "a GDS store of other than one dword";
        }
        return {};
    }
    case PM4ItOpcode::ReleaseMem: {
        const u32 int_sel = (packet[2] >> 24) & 7;
        const u32 data_sel = packet[2] >> 29;
        // The range differs from EVENT_WRITE_EOP's: 0 is refused here and 5 is accepted.
        if (data_sel < 1 || data_sel > 5) {
            return "a reserved data select";
        }
        if (int_sel != 0 && int_sel != 2 && int_sel != 3) {
            return "a reserved interrupt select";
        }
        return {};
    }
    default:
        return {};
    }
}

} // namespace

std::span<const u32> NextPacket(std::span<const u32> span, std::size_t dwords) {
    // An exact fit is no error: subspan then yields an empty span, which ends the buffer just as
    // an overrun does, but without the log line.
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
    // These minimums also cover the dwords FieldFault reads: DmaData's 6 make packet[6] readable.
    // Raise an entry when a check or handler starts reading further.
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
    // The span includes the header, hence the minus 1: a DmaData span of 6 dwords has 5 body
    // dwords and fails against 6. The span must not be empty.
    if (packet.size() - 1 >= need) {
        return true;
    }
    LOG_ERROR("Render", "{} ({:#x}) with {} body dwords is shorter than its fields ({}); packet skipped",
              header.Opcode(), u32{header.type3.opcode}, packet.size() - 1, need);
    return false;
}

bool FieldsValid(std::span<const u32> packet, PacketQueue queue) {
    const std::string_view fault = FieldFault(packet, queue);
    if (fault.empty()) {
        return true;
    }
    // One counter for each value of the 8-bit opcode, shared by both queues and all threads, hence
    // atomic. After an opcode's first 16 lines its faulty packets are still refused, but silently.
    static std::array<std::atomic<u64>, 256> skips{};
    const PM4Header header{packet[0]};
    if (SkipLineDue(skips[header.type3.opcode])) {
        LOG_ERROR("Render", "{} ({:#x}) with {}: packet skipped", header.Opcode(), u32{header.type3.opcode}, fault);
    }
    return false;
}

bool TestWaitRegMem(u32 function, u32 value, u32 reference, u32 mask) {
    // Only the value is masked. With mask 0x0F and reference 0x1F, a value of 0x1F becomes 0x0F
    // and never compares equal. The comparisons are unsigned.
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
