// Components of composites. A two-result record (an add with carry) is read
// like a two-component vector.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

namespace {

// A vector of immediates is a constant, not an instruction.
Id Construct(EmitContext& ctx, IR::Inst* inst, Id type, std::initializer_list<Id> parts) {
    // Gives the parts contiguous storage that lives through whichever call below takes the span.
    const std::vector<Id> list{parts};
    bool immediates = true;
    // The test looks at the instruction's arguments because an Id does not tell whether it names a
    // constant. A single argument that is not immediate, as in (1, 2, x), is enough to need the
    // instruction.
    for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
        immediates &= inst->Arg(i).IsImmediate();
    }
    // A constant composite may consist only of constants, so the shortcut holds only when every
    // argument is immediate.
    return immediates ? ctx.ConstantComposite(type, std::span<const Id>{list})
                      : ctx.OpCompositeConstruct(type, std::span<const Id>{list});
}

} // namespace

// The ids are the parts to join; inst serves only the immediate test in Construct, so its
// arguments must be the ones the ids were made from.
Id EmitCompositeConstructU32x2(EmitContext& ctx, IR::Inst* inst, Id x, Id y) {
    return Construct(ctx, inst, ctx.U32[2], {x, y});
}

Id EmitCompositeConstructU32x3(EmitContext& ctx, IR::Inst* inst, Id x, Id y, Id z) {
    return Construct(ctx, inst, ctx.U32[3], {x, y, z});
}

Id EmitCompositeConstructU32x4(EmitContext& ctx, IR::Inst* inst, Id x, Id y, Id z, Id w) {
    return Construct(ctx, inst, ctx.U32[4], {x, y, z, w});
}

Id EmitCompositeConstructF32x2(EmitContext& ctx, IR::Inst* inst, Id x, Id y) {
    return Construct(ctx, inst, ctx.F32[2], {x, y});
}

Id EmitCompositeConstructF32x3(EmitContext& ctx, IR::Inst* inst, Id x, Id y, Id z) {
    return Construct(ctx, inst, ctx.F32[3], {x, y, z});
}

Id EmitCompositeConstructF32x4(EmitContext& ctx, IR::Inst* inst, Id x, Id y, Id z, Id w) {
    return Construct(ctx, inst, ctx.F32[4], {x, y, z, w});
}

// Two 2-vectors into one 4-vector: (x.0, x.1, y.0, y.1).
Id EmitCompositeConstructU32x2x2(EmitContext& ctx, IR::Inst*, Id x, Id y) {
    // The selectors number the components of both operands in one sequence, so 2 and 3 are the
    // first and second of y. This path does not look for immediates and emits an instruction even
    // for constant operands.
    return ctx.OpVectorShuffle(ctx.U32[4], x, y, 0, 1, 2, 3);
}

Id EmitCompositeConstructF32x2x2(EmitContext& ctx, IR::Inst*, Id x, Id y) {
    return ctx.OpVectorShuffle(ctx.F32[4], x, y, 0, 1, 2, 3);
}

// The index is a literal of the instruction, not an Id, so it must be known when the shader is
// compiled. The result is the scalar type, type[1].
#define KW_SPV_EXTRACT(name, type)                                          \
    Id EmitCompositeExtract##name(EmitContext& ctx, Id composite, u32 index) { \
        return ctx.OpCompositeExtract(ctx.type[1], composite, index);       \
    }
// The composite's size appears in the name but not in the instruction. That is why the U32x2 form
// can also read a two-member record: for an add with carry, index 0 is the sum and index 1 the
// carry. Inserting, further down, yields a whole new vector and so needs the count for its result
// type.
KW_SPV_EXTRACT(U32x2, U32)
KW_SPV_EXTRACT(U32x3, U32)
KW_SPV_EXTRACT(U32x4, U32)
KW_SPV_EXTRACT(F32x2, F32)
KW_SPV_EXTRACT(F32x3, F32)
KW_SPV_EXTRACT(F32x4, F32)
#undef KW_SPV_EXTRACT

#define KW_SPV_INSERT(name, type, count)                                              \
    Id EmitCompositeInsert##name(EmitContext& ctx, Id composite, Id object, u32 index) { \
        return ctx.OpCompositeInsert(ctx.type[count], object, composite, index);      \
    }
KW_SPV_INSERT(U32x2, U32, 2)
KW_SPV_INSERT(U32x3, U32, 3)
KW_SPV_INSERT(U32x4, U32, 4)
KW_SPV_INSERT(F32x2, F32, 2)
KW_SPV_INSERT(F32x3, F32, 3)
KW_SPV_INSERT(F32x4, F32, 4)
#undef KW_SPV_INSERT

// A selector below n picks a component of x, from n on one of y.
#define KW_SPV_SHUFFLE(type)                                                                     \
    Id EmitCompositeShuffle##type##x2(EmitContext& ctx, Id x, Id y, u32 i, u32 j) {              \
        return ctx.OpVectorShuffle(ctx.type[2], x, y, i, j);                                     \
    }                                                                                            \
    Id EmitCompositeShuffle##type##x3(EmitContext& ctx, Id x, Id y, u32 i, u32 j, u32 k) {       \
        return ctx.OpVectorShuffle(ctx.type[3], x, y, i, j, k);                                  \
    }                                                                                            \
    Id EmitCompositeShuffle##type##x4(EmitContext& ctx, Id x, Id y, u32 i, u32 j, u32 k, u32 l) { \
        return ctx.OpVectorShuffle(ctx.type[4], x, y, i, j, k, l);                               \
    }
KW_SPV_SHUFFLE(U32)
KW_SPV_SHUFFLE(F32)
#undef KW_SPV_SHUFFLE

} // namespace Shader::Backend::SPIRV
