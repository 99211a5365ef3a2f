// Floating-point arithmetic, transcendental functions, rounding,
// classification and comparisons.
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

// Additions, subtractions, multiplications, divisions and fused
// multiply-adds are never fused or reassociated by the device: the guest's
// results depend on each rounding step.
Id Decorate(EmitContext& ctx, IR::Inst*, Id id) {
    // The decoration belongs to the result id and so covers that single instruction. Each
    // arithmetic emitter has to pass its own result through here; the instruction parameter is not
    // used.
    ctx.Decorate(id, spv::Decoration::NoContraction);
    return id;
}

// Only the sign changes and nothing is rounded, so the result needs no decoration; negation is the
// same.
Id EmitFPAbs32(EmitContext& ctx, Id x) {
    return ctx.OpFAbs(ctx.F32[1], x);
}

Id EmitFPAbs64(EmitContext& ctx, Id x) {
    return ctx.OpFAbs(ctx.F64[1], x);
}

Id EmitFPAdd32(EmitContext& ctx, IR::Inst* inst, Id x, Id y) {
    return Decorate(ctx, inst, ctx.OpFAdd(ctx.F32[1], x, y));
}

Id EmitFPAdd64(EmitContext& ctx, IR::Inst* inst, Id x, Id y) {
    return Decorate(ctx, inst, ctx.OpFAdd(ctx.F64[1], x, y));
}

Id EmitFPSub32(EmitContext& ctx, IR::Inst* inst, Id x, Id y) {
    return Decorate(ctx, inst, ctx.OpFSub(ctx.F32[1], x, y));
}

// All three operands share one type, and the result is x * y + z. It is decorated like the
// separate operations, so the device treats it consistently with them.
Id EmitFPFma32(EmitContext& ctx, IR::Inst* inst, Id x, Id y, Id z) {
    return Decorate(ctx, inst, ctx.OpFma(ctx.F32[1], x, y, z));
}

Id EmitFPFma64(EmitContext& ctx, IR::Inst* inst, Id x, Id y, Id z) {
    return Decorate(ctx, inst, ctx.OpFma(ctx.F64[1], x, y, z));
}

// Minimum and maximum return one of their operands unrounded, so they are not decorated. When an
// operand is NaN, SPIR-V leaves open which one comes back.
Id EmitFPMax32(EmitContext& ctx, Id x, Id y) {
    return ctx.OpFMax(ctx.F32[1], x, y);
}

Id EmitFPMax64(EmitContext& ctx, Id x, Id y) {
    return ctx.OpFMax(ctx.F64[1], x, y);
}

Id EmitFPMin32(EmitContext& ctx, Id x, Id y) {
    return ctx.OpFMin(ctx.F32[1], x, y);
}

Id EmitFPMin64(EmitContext& ctx, Id x, Id y) {
    return ctx.OpFMin(ctx.F64[1], x, y);
}

// With device support one instruction does the work. Otherwise two minimums are nested: for 3, 1,
// 2 the inner one gives 1 and the outer one keeps 1.
Id EmitFPMinTri32(EmitContext& ctx, Id x, Id y, Id z) {
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpFMin3AMD(ctx.F32[1], x, y, z);
    }
    return ctx.OpFMin(ctx.F32[1], x, ctx.OpFMin(ctx.F32[1], y, z));
}

Id EmitFPMaxTri32(EmitContext& ctx, Id x, Id y, Id z) {
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpFMax3AMD(ctx.F32[1], x, y, z);
    }
    return ctx.OpFMax(ctx.F32[1], x, ctx.OpFMax(ctx.F32[1], y, z));
}

// The fallback builds the median from two-operand steps: z is capped by the larger of x and y,
// then raised to the smaller of them. For 5, 1, 3 that is a = 5, b = 3, d = 1 and the result 3;
// for 3, 5, 1 it is a = 5, b = 1, d = 3 and again 3.
Id EmitFPMedTri32(EmitContext& ctx, Id x, Id y, Id z) {
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpFMid3AMD(ctx.F32[1], x, y, z);
    }
    const Id type = ctx.F32[1];
    const Id a = ctx.OpFMax(type, x, y);
    const Id b = ctx.OpFMin(type, a, z);
    const Id d = ctx.OpFMin(type, x, y);
    return ctx.OpFMax(type, d, b);
}

Id EmitFPMul32(EmitContext& ctx, IR::Inst* inst, Id x, Id y) {
    return Decorate(ctx, inst, ctx.OpFMul(ctx.F32[1], x, y));
}

Id EmitFPMul64(EmitContext& ctx, IR::Inst* inst, Id x, Id y) {
    return Decorate(ctx, inst, ctx.OpFMul(ctx.F64[1], x, y));
}

Id EmitFPDiv32(EmitContext& ctx, IR::Inst* inst, Id x, Id y) {
    return Decorate(ctx, inst, ctx.OpFDiv(ctx.F32[1], x, y));
}

Id EmitFPDiv64(EmitContext& ctx, IR::Inst* inst, Id x, Id y) {
    return Decorate(ctx, inst, ctx.OpFDiv(ctx.F64[1], x, y));
}

Id EmitFPNeg32(EmitContext& ctx, Id x) {
    return ctx.OpFNegate(ctx.F32[1], x);
}

Id EmitFPNeg64(EmitContext& ctx, Id x) {
    return ctx.OpFNegate(ctx.F64[1], x);
}

// The operand counts whole turns.
Id EmitFPSin(EmitContext& ctx, Id x) {
    // OpSin takes radians, so the turns are scaled first: 0.25 becomes a quarter circle, whose
    // sine is 1.
    return ctx.OpSin(ctx.F32[1], ctx.OpFMul(ctx.F32[1], ctx.pi_x2, x));
}

// Scales the operand just as EmitFPSin does, and the two must stay in step: 0.5 becomes half a
// circle, whose cosine is -1.
Id EmitFPCos(EmitContext& ctx, Id x) {
    return ctx.OpCos(ctx.F32[1], ctx.OpFMul(ctx.F32[1], ctx.pi_x2, x));
}

Id EmitFPExp2(EmitContext& ctx, Id x) {
    return ctx.OpExp2(ctx.F32[1], x);
}

Id EmitFPLog2(EmitContext& ctx, Id x) {
    return ctx.OpLog2(ctx.F32[1], x);
}

Id EmitFPSqrt(EmitContext& ctx, Id x) {
    return ctx.OpSqrt(ctx.F32[1], x);
}

Id EmitFPPow(EmitContext& ctx, Id x, Id y) {
    return ctx.OpPow(ctx.F32[1], x, y);
}

// Computes x times two to the power y, where y is an integer: 0.75 and 3 give 6. It puts back
// together what the significand and exponent emitters below take apart.
Id EmitFPLdexp(EmitContext& ctx, Id x, Id y) {
    return ctx.OpLdexp(ctx.F32[1], x, y);
}

// The reciprocal is an ordinary division of one by x, left undecorated, unlike EmitFPDiv32.
Id EmitFPRecip32(EmitContext& ctx, Id x) {
    return ctx.OpFDiv(ctx.F32[1], ctx.ConstF32(1.0f), x);
}

// The literal is a double because the constant's type is 64 bits wide; 1.0f would supply only half
// of it.
Id EmitFPRecip64(EmitContext& ctx, Id x) {
    return ctx.OpFDiv(ctx.F64[1], ctx.Constant(ctx.F64[1], 1.0), x);
}

// One instruction replaces a root and a division: 4 gives 0.5.
Id EmitFPRecipSqrt32(EmitContext& ctx, Id x) {
    return ctx.OpInverseSqrt(ctx.F32[1], x);
}

Id EmitFPRecipSqrt64(EmitContext& ctx, Id x) {
    return ctx.OpInverseSqrt(ctx.F64[1], x);
}

// Values are held within 0 and 1: 1.5 becomes 1 and -0.25 becomes 0.
Id EmitFPSaturate32(EmitContext& ctx, Id x) {
    return ctx.OpFClamp(ctx.F32[1], x, ctx.ConstF32(0.0f), ctx.ConstF32(1.0f));
}

Id EmitFPSaturate64(EmitContext& ctx, Id x) {
    return ctx.OpFClamp(ctx.F64[1], x, ctx.Constant(ctx.F64[1], 0.0), ctx.Constant(ctx.F64[1], 1.0));
}

// y is the lower bound and z the upper; the result is defined only when y does not exceed z.
Id EmitFPClamp32(EmitContext& ctx, Id x, Id y, Id z) {
    return ctx.OpFClamp(ctx.F32[1], x, y, z);
}

Id EmitFPClamp64(EmitContext& ctx, Id x, Id y, Id z) {
    return ctx.OpFClamp(ctx.F64[1], x, y, z);
}

// Each use defines a 32-bit and a 64-bit emitter. The first argument names the emitter and the
// second the module instruction, so the two names may differ.
#define KW_SPV_UNARY_FP(name, op)                                  \
    Id EmitFP##name##32(EmitContext& ctx, Id x) {                  \
        return ctx.Op##op(ctx.F32[1], x);                          \
    }                                                              \
    Id EmitFP##name##64(EmitContext& ctx, Id x) {                  \
        return ctx.Op##op(ctx.F64[1], x);                          \
    }
// Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
KW_SPV_UNARY_FP(RoundEven, RoundEven)
KW_SPV_UNARY_FP(Floor, Floor)
KW_SPV_UNARY_FP(Ceil, Ceil)
KW_SPV_UNARY_FP(Trunc, Trunc)
KW_SPV_UNARY_FP(Fract, Fract)
#undef KW_SPV_UNARY_FP

Id EmitFPFrexpSig32(EmitContext& ctx, Id x) {
    // One instruction yields both parts as a structure, and member 0 is the significand: 6.0
    // splits into 0.75 and the exponent 3, so this returns 0.75.
    return ctx.OpCompositeExtract(ctx.F32[1], ctx.OpFrexpStruct(ctx.frexp_result_f32, x), 0);
}

Id EmitFPFrexpSig64(EmitContext& ctx, Id x) {
    return ctx.OpCompositeExtract(ctx.F64[1], ctx.OpFrexpStruct(ctx.frexp_result_f64, x), 0);
}

// Member 1 is a signed integer, while the result is handed on as unsigned, so the bits are recast
// unchanged: 0.25 is 0.5 times two to the power -1, and comes back as 0xFFFFFFFF.
Id EmitFPFrexpExp32(EmitContext& ctx, Id x) {
    const Id exponent = ctx.OpCompositeExtract(ctx.S32[1], ctx.OpFrexpStruct(ctx.frexp_result_f32, x), 1);
    return ctx.OpBitcast(ctx.U32[1], exponent);
}

// The exponent is a 32-bit integer even for a 64-bit operand; only the structure type differs from
// the version above.
Id EmitFPFrexpExp64(EmitContext& ctx, Id x) {
    const Id exponent = ctx.OpCompositeExtract(ctx.S32[1], ctx.OpFrexpStruct(ctx.frexp_result_f64, x), 1);
    return ctx.OpBitcast(ctx.U32[1], exponent);
}

// The result is a boolean for both widths, since the operands carry the width. The pairs differ
// only on NaN: the ordered form is then false and the unordered form true, so with x NaN and y 1,
// OrdNotEqual gives false and UnordNotEqual gives true.
#define KW_SPV_FP_COMPARE(name)                                    \
    Id EmitFP##name##32(EmitContext& ctx, Id x, Id y) {            \
        return ctx.OpF##name(ctx.U1[1], x, y);                     \
    }                                                              \
    Id EmitFP##name##64(EmitContext& ctx, Id x, Id y) {            \
        return ctx.OpF##name(ctx.U1[1], x, y);                     \
    }
KW_SPV_FP_COMPARE(OrdEqual)
KW_SPV_FP_COMPARE(UnordEqual)
KW_SPV_FP_COMPARE(OrdNotEqual)
KW_SPV_FP_COMPARE(UnordNotEqual)
KW_SPV_FP_COMPARE(OrdLessThan)
KW_SPV_FP_COMPARE(UnordLessThan)
KW_SPV_FP_COMPARE(OrdGreaterThan)
KW_SPV_FP_COMPARE(UnordGreaterThan)
KW_SPV_FP_COMPARE(OrdLessThanEqual)
KW_SPV_FP_COMPARE(UnordLessThanEqual)
KW_SPV_FP_COMPARE(OrdGreaterThanEqual)
KW_SPV_FP_COMPARE(UnordGreaterThanEqual)
#undef KW_SPV_FP_COMPARE

Id EmitFPIsNan32(EmitContext& ctx, Id x) {
    return ctx.OpIsNan(ctx.U1[1], x);
}

Id EmitFPIsNan64(EmitContext& ctx, Id x) {
    return ctx.OpIsNan(ctx.U1[1], x);
}

// Positive and negative infinity both count.
Id EmitFPIsInf32(EmitContext& ctx, Id x) {
    return ctx.OpIsInf(ctx.U1[1], x);
}

Id EmitFPIsInf64(EmitContext& ctx, Id x) {
    return ctx.OpIsInf(ctx.U1[1], x);
}

// Takes no operands, so the dispatch converts nothing, and reaching it is an error.
void EmitFPCmpClass32(EmitContext&) {
    UNREACHABLE();
}

} // namespace Shader::Backend::SPIRV
