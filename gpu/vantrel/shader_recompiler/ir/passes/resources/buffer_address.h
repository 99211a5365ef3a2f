// The raw address of a buffer access as the front end builds it: a
// three-component composite (index, offset, soffset), and the addressing
// bits of its flags word, for the passes that rewrite accesses before the
// resource passes bind them.
#pragma once

#include "common/assert.h"
#include "shader_recompiler/ir/microinstruction.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Optimization {

// Component k (0 index, 1 offset, 2 soffset) of the access's address.
inline IR::U32 GetBufferAddressComponent(const IR::Inst& inst, u32 k) {
    const IR::Value address = inst.Arg(1);
    ASSERT(!address.IsImmediate() && address.InstRef()->GetOpcode() == IR::Opcode::CompositeConstructU32x3);
    const IR::Value component = address.InstRef()->Arg(k);
    ASSERT(component.Type() == IR::Type::U32);
    return IR::U32{component};
}

// Flag bits of the front end: 0 index enable, 2-13 immediate byte offset,
// 14 SLC, 15 GLC.
inline bool BufferIndexEnabled(const IR::Inst& inst) {
    return (inst.Flags() & 1) != 0;
}
inline u32 BufferImmediateOffset(const IR::Inst& inst) {
    return static_cast<u32>((inst.Flags() >> 2) & 0xFFF);
}
// Both cache-control bits: how the guest's ring accesses are marked.
inline bool IsRingAccess(const IR::Inst& inst) {
    constexpr u64 glc_slc = (u64{1} << 14) | (u64{1} << 15);
    return (inst.Flags() & glc_slc) == glc_slc;
}

} // namespace Shader::Optimization
