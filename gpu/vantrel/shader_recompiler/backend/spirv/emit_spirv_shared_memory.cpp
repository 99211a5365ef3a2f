// The workgroup's shared memory (the guest's LDS), addressed in bytes. The
// low bits of a misaligned address are dropped.
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

Id SharedMemoryPointer(EmitContext& ctx, const SharedMemoryView& view, Id address, u32 bytes) {
    ASSERT(view.variable);
    const Id index = ctx.OpShiftRightLogical(ctx.U32[1], address, ctx.ConstU32(std::countr_zero(bytes)));
    // With several widths each variable is a block over the shared array.
    if (std::popcount(static_cast<u32>(ctx.info.shared_types)) >= 2) {
        return ctx.OpAccessChain(view.element_pointer, view.variable, ctx.u32_zero_value, index);
    }
    return ctx.OpAccessChain(view.element_pointer, view.variable, index);
}

Id EmitLoadSharedU16(EmitContext& ctx, Id address) {
    return ctx.OpLoad(ctx.U16, SharedMemoryPointer(ctx, ctx.shared_u16, address, 2));
}

Id EmitLoadSharedU32(EmitContext& ctx, Id address) {
    return ctx.OpLoad(ctx.U32[1], SharedMemoryPointer(ctx, ctx.shared_u32, address, 4));
}

Id EmitLoadSharedU64(EmitContext& ctx, Id address) {
    return ctx.OpLoad(ctx.U64, SharedMemoryPointer(ctx, ctx.shared_u64, address, 8));
}

void EmitWriteSharedU16(EmitContext& ctx, Id address, Id value) {
    ctx.OpStore(SharedMemoryPointer(ctx, ctx.shared_u16, address, 2), value);
}

void EmitWriteSharedU32(EmitContext& ctx, Id address, Id value) {
    ctx.OpStore(SharedMemoryPointer(ctx, ctx.shared_u32, address, 4), value);
}

void EmitWriteSharedU64(EmitContext& ctx, Id address, Id value) {
    ctx.OpStore(SharedMemoryPointer(ctx, ctx.shared_u64, address, 8), value);
}

} // namespace Shader::Backend::SPIRV
