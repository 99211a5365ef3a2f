// Applying register-bearing PM4 packets to a register file: the register
// writes, the dirty groups, the running register hash, and the render-target
// extents that the graphics driver hints after its target setup packets.
#pragma once

#include <array>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/pm4_opcodes.h"
#include "video_core/amdgpu/registers.h"

namespace AmdGpu {

// Width and height of one render target as the graphics driver encodes it;
// 0 means no extent.
union CbDbExtent {
    u32 raw;
    struct {
        u32 width : 16;
        u32 height : 16;
    };
};
static_assert(sizeof(CbDbExtent) == 4);

// The extents kept beside the register file: colour targets 0..7, then depth.
struct RenderTargetExtents {
    std::array<CbDbExtent, 8> color{};
    CbDbExtent depth{};
};
static_assert(sizeof(RenderTargetExtents) == 9 * 4);

// One bit per group of 32 registers (bit i: registers 32i .. 32i + 31).
struct RegDirty {
    static constexpr u32 kGroupSize = 32;
    static constexpr u32 kNumGroups = kNumRegs / kGroupSize; // 1664
    std::array<u64, kNumGroups / 64> words{};                  // 26
    bool cleared = false; // the file was reset to its defaults

    void Mark(u32 reg) { words[reg / kGroupSize / 64] |= u64{1} << (reg / kGroupSize % 64); }
    // Marks the groups of registers first .. end - 1.
    void MarkRange(u32 first, u32 end);
    bool IsMarked(u32 group) const { return (words[group / 64] >> (group % 64)) & 1; }
    void Clear() { *this = {}; }
};

// The base register of the window a SET_*_REG opcode addresses; 0 for any
// other opcode. Inline: the interpreter asks it for every packet.
constexpr u32 RegisterWindowBase(PM4ItOpcode opcode) {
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

// Folds one packet of `count` dwords into `hash` as one unit: hash = (hash ^ the packet's
// 64-bit digest, packet_digest.h) * 0x9E3779B97F4A7C15, then hash ^= hash >> 29. Zero dwords
// fold nothing.
u64 HashRegisterPacket(u64 hash, const u32* dwords, std::size_t count);

enum class RegisterPacketResult {
    Ignored,   // not a register-bearing packet (or not type 3): no effect
    Applied,   // registers written and the packet folded into the hash
    Truncated, // the packet is longer than `packet`: no effect
    Refused,   // a register range outside the file, or a body too short: logged, no effect
};

// Applies one type-3 packet. `packet` starts at the header and may run on
// past the packet (the rest of the command buffer); only the header's own
// dwords are read. `dirty` may be null.
RegisterPacketResult ApplyGraphicsRegisterPacket(Regs& regs, std::span<const u32> packet, u64& hash, RegDirty* dirty);

// The extent hint that follows a SET_CONTEXT_REG of a depth or colour target
// setup. `rest` starts at the SET_CONTEXT_REG header and runs to the end of
// the command buffer. A hint that the sequence requires but that is missing
// or lies past the end of the buffer is fatal.
void UpdateExtentHints(std::span<const u32> rest, RenderTargetExtents& extents);

} // namespace AmdGpu
