// The packet shapes that the graphics driver writes into the game's command
// buffers. Each writer puts one packet at `out` and returns the dword after
// it; none allocates or tests a size: the callers have checked the space.
#pragma once

#include <initializer_list>

#include "common/types.h"
#include "video_core/amdgpu/pm4_opcodes.h"

namespace Libraries::GnmDriver {
// What a writer returns when it refuses its arguments.
inline constexpr s32 kRefused = -1;
} // namespace Libraries::GnmDriver

namespace Libraries::GnmDriver::Pm4 {

using AmdGpu::PM4ItOpcode;

// A type-3 packet with `body` after its header; `compute` sets the header's
// shader-type bit.
inline u32* Packet(u32* out, PM4ItOpcode opcode, std::initializer_list<u32> body, bool compute = false) {
    *out++ = AmdGpu::MakeType3Header(opcode, static_cast<u32>(body.size()), compute);
    for (const u32 value : body) {
        *out++ = value;
    }
    return out;
}

// A register packet: the offset within its register space, then the values.
inline u32* RegisterPacket(u32* out, PM4ItOpcode opcode, u32 offset, std::initializer_list<u32> values,
                           bool compute = false) {
    *out++ = AmdGpu::MakeType3Header(opcode, 1 + static_cast<u32>(values.size()), compute);
    *out++ = offset;
    for (const u32 value : values) {
        *out++ = value;
    }
    return out;
}

// Persistent shader registers (offset from 0x2C00), of the graphics pipe or
// (ShCompute) of the compute pipe.
inline u32* Sh(u32* out, u32 offset, std::initializer_list<u32> values) {
    return RegisterPacket(out, PM4ItOpcode::SetShReg, offset, values);
}
inline u32* ShCompute(u32* out, u32 offset, std::initializer_list<u32> values) {
    return RegisterPacket(out, PM4ItOpcode::SetShReg, offset, values, true);
}
// Context registers (offset from 0xA000).
inline u32* Ctx(u32* out, u32 offset, std::initializer_list<u32> values) {
    return RegisterPacket(out, PM4ItOpcode::SetContextReg, offset, values);
}
// User-config registers (offset from 0xC000; only the offset dword's low 16
// bits name the register).
inline u32* Uconfig(u32* out, u32 offset, std::initializer_list<u32> values) {
    return RegisterPacket(out, PM4ItOpcode::SetUconfigReg, offset, values);
}

// A context register carried inside a NOP of n + 1 body dwords (0xC01E0000
// plus the offset, then the values): the command processor skips it, so the
// value never reaches the register file.
inline u32* Carry(u32* out, u32 offset, std::initializer_list<u32> values) {
    *out++ = AmdGpu::MakeType3Header(PM4ItOpcode::Nop, 1 + static_cast<u32>(values.size()));
    *out++ = 0xC01E0000 + offset;
    for (const u32 value : values) {
        *out++ = value;
    }
    return out;
}
// CTX, or CARRY in its place: both are n + 2 dwords.
inline u32* CtxOrCarry(bool carry, u32* out, u32 offset, std::initializer_list<u32> values) {
    return carry ? Carry(out, offset, values) : Ctx(out, offset, values);
}

// A NOP of `body_dwords` (at least 1) of which only the header and the first
// body dword (0) are written: the rest keeps what the buffer held.
inline void Fill(u32* out, u32 body_dwords) {
    out[0] = AmdGpu::MakeType3Header(PM4ItOpcode::Nop, body_dwords);
    out[1] = 0;
}
// The NOP that pads [at, end) exactly; at least two dwords must remain.
inline void FillTo(u32* at, const u32* end) {
    Fill(at, static_cast<u32>(end - at - 1));
}

} // namespace Libraries::GnmDriver::Pm4
