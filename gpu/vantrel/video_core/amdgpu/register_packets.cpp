#include "video_core/amdgpu/register_packets.h"
#include "video_core/amdgpu/register_run.h"

#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/amdgpu/packet_digest.h"
#include "video_core/amdgpu/pm4_opcodes.h"

namespace AmdGpu {
namespace {

// The NOP the driver places after a target setup: one body dword, the extent.
constexpr u32 kExtentHintHeader = 0xC0001000;
constexpr u32 kColorStride = 15;

// Body dwords that the fixed-register packets read (dword 1 first).
u32 BodyDwordsRead(PM4ItOpcode opcode) {
    switch (opcode) {
    case PM4ItOpcode::IndexBufferSize:
    case PM4ItOpcode::IndexType:
    case PM4ItOpcode::NumInstances:
    case PM4ItOpcode::EventWrite:
    case PM4ItOpcode::SetConfigReg:
    case PM4ItOpcode::SetContextReg:
    case PM4ItOpcode::SetShReg:
    case PM4ItOpcode::SetUconfigReg:
        return 1;
    case PM4ItOpcode::IndexBase:
    case PM4ItOpcode::DrawIndexAuto:
        return 2;
    case PM4ItOpcode::DrawIndexOffset2:
        return 4;
    case PM4ItOpcode::DrawIndex2:
        return 5;
    default:
        return 0;
    }
}

bool IsRegisterPacket(PM4ItOpcode opcode) {
    switch (opcode) {
    case PM4ItOpcode::ClearState:
    case PM4ItOpcode::IndexBufferSize:
    case PM4ItOpcode::IndexBase:
    case PM4ItOpcode::DrawIndex2:
    case PM4ItOpcode::IndexType:
    case PM4ItOpcode::DrawIndexAuto:
    case PM4ItOpcode::NumInstances:
    case PM4ItOpcode::DrawIndexOffset2:
    case PM4ItOpcode::EventWrite:
    case PM4ItOpcode::SetConfigReg:
    case PM4ItOpcode::SetContextReg:
    case PM4ItOpcode::SetShReg:
    case PM4ItOpcode::SetUconfigReg:
        return true;
    default:
        return false;
    }
}

inline u64 FoldDigest(u64 hash, u64 digest) {
    hash = (hash ^ digest) * 0x9E3779B97F4A7C15ull;
    return hash ^ (hash >> 29);
}

// One packet, whatever its length, costs one dependent step on the running
// hash: the digest of its dwords does not depend on the hash, so the digests
// of consecutive packets overlap.
inline u64 FoldPacket(u64 hash, const u32* dwords, std::size_t count) {
    return FoldDigest(hash, PacketDigest(dwords, count));
}

// Packets carry a few values: fixed-size moves beat a call to memmove. The
// last move overlaps the one before it instead of running a tail loop (the
// packet and the register file never overlap each other).
inline void CopyValues(const u32* from, u32 count, u32* to) {
    if (count > 16) {
        for (u32 i = 0; i + 8 < count; i += 8) {
            std::memcpy(to + i, from + i, 32);
        }
        std::memcpy(to + count - 8, from + count - 8, 32);
    } else if (count >= 8) {
        std::memcpy(to, from, 32);
        std::memcpy(to + count - 8, from + count - 8, 32);
    } else if (count >= 4) {
        std::memcpy(to, from, 16);
        std::memcpy(to + count - 4, from + count - 4, 16);
    } else if (count >= 2) {
        std::memcpy(to, from, 8);
        std::memcpy(to + count - 2, from + count - 2, 8);
    } else if (count == 1) {
        to[0] = from[0];
    }
}

void SetIndexBaseHi(Regs& regs, u32 value) {
    regs.reg_array[RegNumber(Reg::VGT_DMA_BASE_HI)] =
        (regs.reg_array[RegNumber(Reg::VGT_DMA_BASE_HI)] & ~0xFFu) | (value & 0xFFu);
}

} // namespace

void RegDirty::MarkRange(u32 first, u32 end) {
    end = std::min(end, kNumRegs);
    if (first >= end) {
        return;
    }
    for (u32 group = first / kGroupSize; group <= (end - 1) / kGroupSize; ++group) {
        words[group / 64] |= u64{1} << (group % 64);
    }
}

u64 HashRegisterPacket(u64 hash, const u32* dwords, std::size_t count) {
    return count == 0 ? hash : FoldPacket(hash, dwords, count);
}

RegisterPacketResult ApplyGraphicsRegisterPacket(Regs& regs, std::span<const u32> packet, u64& hash, RegDirty* dirty) {
    if (packet.empty()) {
        return RegisterPacketResult::Truncated;
    }
    const PM4Header header{packet[0]};
    if (header.Type() != PM4Type::Type3 || !IsRegisterPacket(header.Opcode())) {
        return RegisterPacketResult::Ignored;
    }
    const PM4ItOpcode opcode = header.Opcode();
    const u32 n = header.NumBodyDwords();
    if (packet.size() < std::size_t{n} + 1) {
        // The interpreter reports the overrun and ends the buffer.
        return RegisterPacketResult::Truncated;
    }
    const auto dword = [&](u32 k) { return packet[k]; }; // dword 1 follows the header
    if (n < BodyDwordsRead(opcode)) {
        LOG_ERROR("Render", "{} with {} body dwords is shorter than its fields ({}); packet ignored", opcode, n,
                  BodyDwordsRead(opcode));
        return RegisterPacketResult::Refused;
    }
    const auto mark = [dirty](u32 reg) {
        if (dirty) {
            dirty->Mark(reg);
        }
    };

    switch (opcode) {
    case PM4ItOpcode::ClearState:
        regs.SetDefaults();
        if (dirty) {
            dirty->words.fill(0);
            dirty->cleared = true;
        }
        break;
    case PM4ItOpcode::IndexBufferSize:
        regs.reg_array[RegNumber(Reg::VGT_NUM_INDICES)] = dword(1);
        mark(RegNumber(Reg::VGT_NUM_INDICES));
        break;
    case PM4ItOpcode::IndexBase:
        regs.reg_array[RegNumber(Reg::VGT_DMA_BASE)] = dword(1);
        SetIndexBaseHi(regs, dword(2));
        mark(RegNumber(Reg::VGT_DMA_BASE_HI));
        break;
    case PM4ItOpcode::DrawIndex2:
        regs.reg_array[RegNumber(Reg::VGT_DMA_MAX_SIZE)] = dword(1);
        regs.reg_array[RegNumber(Reg::VGT_DMA_BASE)] = dword(2);
        SetIndexBaseHi(regs, dword(3));
        regs.reg_array[RegNumber(Reg::VGT_NUM_INDICES)] = dword(4);
        regs.reg_array[RegNumber(Reg::VGT_DRAW_INITIATOR)] = dword(5);
        mark(RegNumber(Reg::VGT_NUM_INDICES));
        mark(RegNumber(Reg::VGT_DMA_BASE_HI));
        mark(RegNumber(Reg::VGT_DMA_MAX_SIZE));
        break;
    case PM4ItOpcode::IndexType:
        regs.reg_array[RegNumber(Reg::VGT_DMA_INDEX_TYPE)] = dword(1);
        mark(RegNumber(Reg::VGT_DMA_INDEX_TYPE));
        break;
    case PM4ItOpcode::DrawIndexAuto:
        regs.reg_array[RegNumber(Reg::VGT_NUM_INDICES)] = dword(1);
        regs.reg_array[RegNumber(Reg::VGT_DRAW_INITIATOR)] = dword(2);
        mark(RegNumber(Reg::VGT_NUM_INDICES));
        mark(RegNumber(Reg::VGT_DRAW_INITIATOR));
        break;
    case PM4ItOpcode::NumInstances:
        regs.reg_array[RegNumber(Reg::VGT_NUM_INSTANCES)] = dword(1);
        mark(RegNumber(Reg::VGT_NUM_INSTANCES));
        break;
    case PM4ItOpcode::DrawIndexOffset2:
        regs.reg_array[RegNumber(Reg::VGT_DMA_MAX_SIZE)] = dword(1);
        regs.reg_array[RegNumber(Reg::VGT_NUM_INDICES)] = dword(3);
        regs.reg_array[RegNumber(Reg::VGT_DRAW_INITIATOR)] = dword(4);
        mark(RegNumber(Reg::VGT_NUM_INDICES));
        mark(RegNumber(Reg::VGT_DRAW_INITIATOR));
        mark(RegNumber(Reg::VGT_DMA_MAX_SIZE));
        break;
    case PM4ItOpcode::EventWrite:
        // Only the stream-out flush touches registers; other events are not
        // register state and leave the hash alone.
        if ((dword(1) & 0x3F) != static_cast<u32>(EventType::SoVgtStreamoutFlush)) {
            return RegisterPacketResult::Ignored;
        }
        regs.reg_array[RegNumber(Reg::CP_STRMOUT_CNTL)] |= 1;
        mark(RegNumber(Reg::CP_STRMOUT_CNTL));
        break;
    default: {
        // The SET_*_REG family: dword 1 bits 0..15 the offset, then n - 1 values.
        const u32 offset = dword(1) & 0xFFFF;
        const u32 values = n - 1;
        if (opcode == PM4ItOpcode::SetShReg && offset >= kComputeShOffsetFirst && offset <= kComputeShOffsetLast) {
            break; // the queue's compute registers, not the register file
        }
        const u32 first = RegisterWindowBase(opcode) + offset;
        if (u64{first} + values > kNumRegs) {
            LOG_ERROR("Render", "{} at offset {:#x} with {} values writes registers {:#x}..{:#x}, past the register "
                      "file's end {:#x}; packet ignored",
                      opcode, offset, values, first, u64{first} + values - 1, kNumRegs - 1);
            return RegisterPacketResult::Refused;
        }
        CopyValues(packet.data() + 2, values, regs.reg_array.data() + first);
        if (dirty && values > 0) {
            dirty->MarkRange(first, first + values);
        }
        break;
    }
    }
    hash = FoldPacket(hash, packet.data(), std::size_t{n} + 1);
    return RegisterPacketResult::Applied;
}

namespace {

// The window base of each type-3 opcode (0: not a SET_*_REG).
constexpr std::array<u32, 256> kWindowBases = [] {
    std::array<u32, 256> bases{};
    for (u32 op = 0; op < 256; ++op) {
        bases[op] = RegisterWindowBase(static_cast<PM4ItOpcode>(op));
    }
    return bases;
}();

// A SET_*_REG packet as the run road sees it.
struct RunPacket {
    u32 first;  // the first register written
    u32 values; // registers written
    u32 dwords; // header included
};

enum class RunStep {
    Common, // 1 to 30 values, no extent hint
    Other,  // taken, but by the out-of-line road
    Stop,   // not for the run road: any other packet, the compute window, a refusal, the buffer's end
};

[[gnu::always_inline]] inline RunStep DecodeRunPacket(const u32* p, const u32* end, RunPacket& packet) {
    if (p >= end) {
        return RunStep::Stop;
    }
    const PM4Header header{p[0]};
    const PM4ItOpcode opcode = header.Opcode();
    const u32 base = kWindowBases[header.type3.opcode];
    if (header.Type() != PM4Type::Type3 || base == 0) {
        return RunStep::Stop;
    }
    const u32 dwords = header.NumBodyDwords() + 1;
    if (static_cast<std::size_t>(end - p) < dwords) {
        return RunStep::Stop;
    }
    const u32 offset = p[1] & 0xFFFF;
    if (opcode == PM4ItOpcode::SetShReg && offset - kComputeShOffsetFirst <= kComputeShOffsetLast - kComputeShOffsetFirst) {
        return RunStep::Stop;
    }
    // Offsets and counts are 16 and 14 bits wide: no overflow.
    packet = {base + offset, dwords - 2, dwords};
    if (packet.first + packet.values > kNumRegs) {
        return RunStep::Stop;
    }
    if (opcode == PM4ItOpcode::SetContextReg &&
        (packet.first == RegNumber(Reg::DB_Z_INFO) ||
         packet.first - RegNumber(Reg::CB_COLOR_BASE) <
             KW_AMDGPU_REG_FIELD(CB_COLOR_BASE, cmask_base_address) - RegNumber(Reg::CB_COLOR_BASE) + 8 * kColorStride)) {
        return RunStep::Other;
    }
    // values - 1 also sends packets without values out of line; at most 30
    // values keep the packet short for the digest and within two dirty groups.
    static_assert(kShortPacketDwords - 2 <= RegDirty::kGroupSize);
    return packet.values - 1 < kShortPacketDwords - 2 ? RunStep::Common : RunStep::Other;
}

[[gnu::noinline]] u64 ApplyOtherRunPacket(Regs& regs, const u32* p, const u32* end, u64 hash, RegDirty& dirty,
                                          RenderTargetExtents& extents) {
    RunPacket packet{};
    DecodeRunPacket(p, end, packet);
    CopyValues(p + 2, packet.values, regs.reg_array.data() + packet.first);
    if (packet.values > 0) {
        dirty.MarkRange(packet.first, packet.first + packet.values);
    }
    if (PM4Header{p[0]}.Opcode() == PM4ItOpcode::SetContextReg) {
        UpdateExtentHints({p, end}, extents);
    }
    return FoldPacket(hash, p, packet.dwords);
}

} // namespace

std::size_t ApplyRegisterRun(Regs& regs, std::span<const u32>& dcb, u64& hash, RegDirty& dirty,
                             RenderTargetExtents& extents, std::size_t max_packets) {
    const u32* p = dcb.data();
    const u32* const end = p + dcb.size();
    u32* const file = regs.reg_array.data();
    std::size_t applied = 0;
    // Kept here: the register stores could otherwise alias it.
    u64 running = hash;
    while (applied < max_packets) {
        RunPacket packet{};
        RunStep step;
        // The common packets in a loop without calls, so that its state
        // stays in registers.
        while ((step = DecodeRunPacket(p, end, packet)) == RunStep::Common) {
            u64 digest;
            if (packet.values >= 4) {
                digest = PacketDigestCopyingValues(p, packet.dwords, file + packet.first);
            } else {
                CopyValues(p + 2, packet.values, file + packet.first);
                digest = PacketDigest(p, packet.dwords);
            }
            running = FoldDigest(running, digest);
            // The first and the last register's groups cover all of them.
            dirty.Mark(packet.first);
            dirty.Mark(packet.first + packet.values - 1);
            p += packet.dwords;
            if (++applied == max_packets) {
                break;
            }
        }
        if (step != RunStep::Other || applied == max_packets) {
            break;
        }
        running = ApplyOtherRunPacket(regs, p, end, running, dirty, extents);
        p += packet.dwords;
        ++applied;
    }
    hash = running;
    dcb = dcb.subspan(static_cast<std::size_t>(p - dcb.data()));
    return applied;
}

void UpdateExtentHints(std::span<const u32> rest, RenderTargetExtents& extents) {
    if (rest.size() < 2) {
        return;
    }
    const PM4Header header{rest[0]};
    if (header.Type() != PM4Type::Type3 || header.Opcode() != PM4ItOpcode::SetContextReg) {
        return;
    }
    const u32 first = kContextRegBase + (rest[1] & 0xFFFF);
    const u32 count = header.type3.count;
    // payload[i] is the (i + 2)-th dword after the header. A hint reaching
    // past the buffer counts as missing.
    const auto hint = [&](u32 i, bool color) -> u32 {
        const std::size_t at = std::size_t{i} + 2;
        const bool present = at + 1 < rest.size() && rest[at] == kExtentHintHeader;
        ASSERT_MSG(present || !color, "NOP hint is missing in CB setup sequence");
        ASSERT_MSG(present, "NOP hint is missing in DB setup sequence");
        return rest[at + 1];
    };

    if (first == RegNumber(Reg::DB_Z_INFO)) {
        extents.depth.raw = count == 8 ? hint(20, false) : 0;
        return;
    }
    if (first >= RegNumber(Reg::CB_COLOR_BASE) && (first - RegNumber(Reg::CB_COLOR_BASE)) % kColorStride == 0 &&
        (first - RegNumber(Reg::CB_COLOR_BASE)) / kColorStride < 8) {
        const u32 i = (first - RegNumber(Reg::CB_COLOR_BASE)) / kColorStride;
        extents.color[i].raw = (count == 11 || count == 13 || count == 14) ? hint(count, true) : 0;
        return;
    }
    if (first >= KW_AMDGPU_REG_FIELD(CB_COLOR_BASE, cmask_base_address) &&
        (first - KW_AMDGPU_REG_FIELD(CB_COLOR_BASE, cmask_base_address)) % kColorStride == 0 &&
        (first - KW_AMDGPU_REG_FIELD(CB_COLOR_BASE, cmask_base_address)) / kColorStride < 8) {
        const u32 i = (first - KW_AMDGPU_REG_FIELD(CB_COLOR_BASE, cmask_base_address)) / kColorStride;
        if (count == 4) {
            extents.color[i].raw = hint(4, true);
        }
    }
}

} // namespace AmdGpu
