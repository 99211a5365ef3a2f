// Loads and stores of guest buffers. The element index is in units of the
// access width: the passes have already turned the guest byte address into
// it. The buffer's offset from the push block, when the host bound it at a
// lower aligned address, is added in the same units.
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

struct BufferAccess {
    const BufferDefinition::View* view;
    Id index;
};

BufferAccess Access(EmitContext& ctx, u32 handle, BufferAlias alias, Id index) {
    ASSERT(handle < ctx.buffers.size());
    const BufferDefinition& buffer = ctx.buffers[handle];
    const BufferDefinition::View& view = buffer[alias];
    ASSERT(view.id);
    Id offset;
    switch (alias) {
    case BufferAlias::U8:
        offset = buffer.offset;
        break;
    case BufferAlias::U16:
        offset = buffer.offset_words;
        break;
    case BufferAlias::U32:
    case BufferAlias::F32:
        offset = buffer.offset_dwords;
        break;
    case BufferAlias::U64:
        offset = buffer.offset_qwords;
        break;
    }
    return {&view, offset ? ctx.OpIAdd(ctx.U32[1], index, offset) : index};
}

Id ElementPointer(EmitContext& ctx, const BufferAccess& access, BufferAlias alias, u32 k) {
    // The u64 view's struct member is indexed with a u64 constant.
    const Id member = alias == BufferAlias::U64 ? ctx.u64_zero_value : ctx.u32_zero_value;
    const Id index = k == 0 ? access.index : ctx.OpIAdd(ctx.U32[1], access.index, ctx.ConstU32(k));
    return ctx.OpAccessChain(access.view->pointer_type, access.view->id, member, index);
}

Id ElementType(EmitContext& ctx, BufferAlias alias) {
    switch (alias) {
    case BufferAlias::U8:
        return ctx.U8;
    case BufferAlias::U16:
        return ctx.U16;
    case BufferAlias::U32:
        return ctx.U32[1];
    case BufferAlias::F32:
        return ctx.F32[1];
    case BufferAlias::U64:
        return ctx.U64;
    }
    return ctx.U32[1];
}

Id LoadBuffer(EmitContext& ctx, u32 handle, Id index, BufferAlias alias, u32 count) {
    const BufferAccess access = Access(ctx, handle, alias, index);
    const Id type = ElementType(ctx, alias);
    if (count == 1) {
        return ctx.OpLoad(type, ElementPointer(ctx, access, alias, 0));
    }
    std::vector<Id> elements;
    for (u32 k = 0; k < count; ++k) {
        elements.push_back(ctx.OpLoad(type, ElementPointer(ctx, access, alias, k)));
    }
    const Id vector = alias == BufferAlias::F32 ? ctx.F32[count] : ctx.U32[count];
    return ctx.OpCompositeConstruct(vector, elements);
}

void StoreBuffer(EmitContext& ctx, u32 handle, Id index, Id value, BufferAlias alias, u32 count) {
    const BufferAccess access = Access(ctx, handle, alias, index);
    if (count == 1) {
        ctx.OpStore(ElementPointer(ctx, access, alias, 0), value);
        return;
    }
    const Id type = ElementType(ctx, alias);
    for (u32 k = 0; k < count; ++k) {
        ctx.OpStore(ElementPointer(ctx, access, alias, k), ctx.OpCompositeExtract(type, value, k));
    }
}

} // namespace

#define KW_SPV_BUFFER(width, alias, count)                                                          \
    Id EmitLoadBuffer##width(EmitContext& ctx, IR::Inst*, u32 handle, Id index) {                   \
        return LoadBuffer(ctx, handle, index, BufferAlias::alias, count);                           \
    }                                                                                               \
    void EmitStoreBuffer##width(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {      \
        StoreBuffer(ctx, handle, index, value, BufferAlias::alias, count);                          \
    }
KW_SPV_BUFFER(U8, U8, 1)
KW_SPV_BUFFER(U16, U16, 1)
KW_SPV_BUFFER(U32, U32, 1)
KW_SPV_BUFFER(U32x2, U32, 2)
KW_SPV_BUFFER(U32x3, U32, 3)
KW_SPV_BUFFER(U32x4, U32, 4)
KW_SPV_BUFFER(U64, U64, 1)
KW_SPV_BUFFER(F32, F32, 1)
KW_SPV_BUFFER(F32x2, F32, 2)
KW_SPV_BUFFER(F32x3, F32, 3)
KW_SPV_BUFFER(F32x4, F32, 4)
#undef KW_SPV_BUFFER

} // namespace Shader::Backend::SPIRV
