// The workgroup's shared memory (the guest's LDS, and the exchange area of
// the wave-wide lowering), addressed in bytes. The low bits of a misaligned
// address are dropped.
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

Id SharedMemoryPointer(EmitContext& ctx, const SharedMemoryView& view, Id address, u32 bytes) {
    ASSERT_MSG(view.variable, "A {}-byte shared-memory access the shader's shared memory has no view for", bytes);
    const Id index = ctx.OpShiftRightLogical(ctx.U32[1], address, ctx.ConstU32(std::countr_zero(bytes)));
    // With several widths each variable is a block over the shared array.
    if (view.is_block) {
        return ctx.OpAccessChain(view.element_pointer, view.variable, ctx.u32_zero_value, index);
    }
    return ctx.OpAccessChain(view.element_pointer, view.variable, index);
}

Id SharedDwordPointer(EmitContext& ctx, const IR::Inst* inst, Id address) {
    if (inst->Flags<u32>() != IR::SharedWaveExchange) {
        return SharedMemoryPointer(ctx, ctx.shared_u32, address, 4);
    }
    if (ctx.wave_exchange_base != 0) {
        address = ctx.OpIAdd(ctx.U32[1], address, ctx.ConstU32(ctx.wave_exchange_base));
    }
    return SharedMemoryPointer(ctx, ctx.wave_exchange, address, 4);
}

Id EmitLoadSharedU16(EmitContext& ctx, Id address) {
    return ctx.OpLoad(ctx.U16, SharedMemoryPointer(ctx, ctx.shared_u16, address, 2));
}

Id EmitLoadSharedU32(EmitContext& ctx, IR::Inst* inst, Id address) {
    return ctx.OpLoad(ctx.U32[1], SharedDwordPointer(ctx, inst, address));
}

Id EmitLoadSharedU64(EmitContext& ctx, Id address) {
    return ctx.OpLoad(ctx.U64, SharedMemoryPointer(ctx, ctx.shared_u64, address, 8));
}

void EmitWriteSharedU16(EmitContext& ctx, Id address, Id value) {
    ctx.OpStore(SharedMemoryPointer(ctx, ctx.shared_u16, address, 2), value);
}

void EmitWriteSharedU32(EmitContext& ctx, IR::Inst* inst, Id address, Id value) {
    ctx.OpStore(SharedDwordPointer(ctx, inst, address), value);
}

void EmitWriteSharedU64(EmitContext& ctx, Id address, Id value) {
    ctx.OpStore(SharedMemoryPointer(ctx, ctx.shared_u64, address, 8), value);
}

} // namespace Shader::Backend::SPIRV
