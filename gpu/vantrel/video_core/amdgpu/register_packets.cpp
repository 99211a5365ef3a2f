#include "video_core/amdgpu/register_packets.h"
#include "video_core/amdgpu/register_run.h"

#include <algorithm>
#include <cstring>

// The packet digest is inlined: it runs once per register packet.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/assert.h"
#include "common/logging/log.h"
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

// One packet, whatever its length, costs one dependent step on the running
// hash: the digest of its dwords does not depend on the hash, so the digests
// of consecutive packets overlap.
inline u64 FoldPacket(u64 hash, const u32* dwords, std::size_t count) {
    hash = (hash ^ XXH3_64bits(dwords, count * sizeof(u32))) * 0x9E3779B97F4A7C15ull;
    return hash ^ (hash >> 29);
}

// Packets carry a few values: 16-byte moves beat a call to memmove.
inline void CopyValues(const u32* from, u32 count, u32* to) {
    u32 i = 0;
    for (; i + 4 <= count; i += 4) {
        std::memcpy(to + i, from + i, 16);
    }
    for (; i < count; ++i) {
        to[i] = from[i];
    }
}

void SetIndexBaseHi(Regs& regs, u32 value) {
    regs.reg_array[RegNumber(Reg::VGT_DMA_BASE_HI)] =
        (regs.reg_array[RegNumber(Reg::VGT_DMA_BASE_HI)] & ~0xFFu) | (value & 0xFFu);
}

} // namespace

u32 RegisterWindowBase(PM4ItOpcode opcode) {
    switch (opcode) {
    case PM4ItOpcode::SetConfigReg:
        return kConfigRegBase;
    case PM4ItOpcode::SetShReg:
        return kShRegBase;
    case PM4ItOpcode::SetContextReg:
        return kContextRegBase;
    case PM4ItOpcode::SetUconfigReg:
        return kUconfigRegBase;
    default:
        return 0;
    }
}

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

std::size_t ApplyRegisterRun(Regs& regs, std::span<const u32>& dcb, u64& hash, RegDirty& dirty,
                             RenderTargetExtents& extents, std::size_t max_packets) {
    const u32* p = dcb.data();
    const u32* const end = p + dcb.size();
    std::size_t applied = 0;
    // Kept here: the register stores could otherwise alias it.
    u64 running = hash;
    while (applied < max_packets && end - p >= 2) {
        const PM4Header header{p[0]};
        if (header.Type() != PM4Type::Type3) {
            break;
        }
        const PM4ItOpcode opcode = header.Opcode();
        const u32 base = RegisterWindowBase(opcode);
        const u32 n = header.NumBodyDwords();
        if (base == 0 || static_cast<std::size_t>(end - p) < std::size_t{n} + 1) {
            break;
        }
        const u32 offset = p[1] & 0xFFFF;
        const u32 values = n - 1;
        const u32 first = base + offset;
        const bool compute_window =
            opcode == PM4ItOpcode::SetShReg && offset >= kComputeShOffsetFirst && offset <= kComputeShOffsetLast;
        if (compute_window || u64{first} + values > kNumRegs) {
            break; // the compute registers and refusals take the packet-by-packet road
        }
        CopyValues(p + 2, values, regs.reg_array.data() + first);
        if (values > 0 && values <= RegDirty::kGroupSize) {
            // At most two groups: the first and the last register's.
            dirty.Mark(first);
            dirty.Mark(first + values - 1);
        } else if (values > 0) {
            dirty.MarkRange(first, first + values);
        }
        running = FoldPacket(running, p, std::size_t{n} + 1);
        if (opcode == PM4ItOpcode::SetContextReg &&
            (first == RegNumber(Reg::DB_Z_INFO) ||
             (first >= RegNumber(Reg::CB_COLOR_BASE) &&
              first < KW_AMDGPU_REG_FIELD(CB_COLOR_BASE, cmask_base_address) + 8 * kColorStride))) {
            UpdateExtentHints({p, end}, extents);
        }
        p += std::size_t{n} + 1;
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
