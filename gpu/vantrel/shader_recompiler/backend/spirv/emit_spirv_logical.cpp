// Boolean logic, selection, numeric conversions and undefined values.
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

Id EmitLogicalOr(EmitContext& ctx, Id x, Id y) {
    return ctx.OpLogicalOr(ctx.U1[1], x, y);
}

Id EmitLogicalAnd(EmitContext& ctx, Id x, Id y) {
    return ctx.OpLogicalAnd(ctx.U1[1], x, y);
}

// SPIR-V has no logical exclusive-or, but on two booleans inequality is the same function: true
// and true gives false, true and false gives true.
Id EmitLogicalXor(EmitContext& ctx, Id x, Id y) {
    return ctx.OpLogicalNotEqual(ctx.U1[1], x, y);
}

Id EmitLogicalNot(EmitContext& ctx, Id x) {
    return ctx.OpLogicalNot(ctx.U1[1], x);
}

Id EmitSelectU1(EmitContext& ctx, Id cond, Id a, Id b) {
    return ctx.OpSelect(ctx.U1[1], cond, a, b);
}

Id EmitSelectU32(EmitContext& ctx, Id cond, Id a, Id b) {
    return ctx.OpSelect(ctx.U32[1], cond, a, b);
}

Id EmitSelectF32(EmitContext& ctx, Id cond, Id a, Id b) {
    return ctx.OpSelect(ctx.F32[1], cond, a, b);
}

// U64 is a single scalar type here, while U32 and F32 are indexed by component count. The result
// type must match that of both operands.
Id EmitSelectU64(EmitContext& ctx, Id cond, Id a, Id b) {
    return ctx.OpSelect(ctx.U64, cond, a, b);
}

// Destination first: ConvertS32F32 turns an f32 into a signed integer held
// in a u32.
Id EmitConvertS32F32(EmitContext& ctx, Id x) {
    return ctx.OpConvertFToS(ctx.U32[1], x);
}

// Truncates toward zero and leaves the two's complement bits in a u32: -3.7 becomes -3, held as
// 0xFFFFFFFD.
Id EmitConvertS32F64(EmitContext& ctx, Id x) {
    return ctx.OpConvertFToS(ctx.U32[1], x);
}

// The result is undefined for inputs whose truncated value does not fit a u32, so range handling
// has to happen before this call.
Id EmitConvertU32F32(EmitContext& ctx, Id x) {
    return ctx.OpConvertFToU(ctx.U32[1], x);
}

Id EmitConvertF16F32(EmitContext& ctx, Id x) {
    return ctx.OpFConvert(ctx.F16[1], x);
}

Id EmitConvertF32F16(EmitContext& ctx, Id x) {
    return ctx.OpFConvert(ctx.F32[1], x);
}

// OpFConvert both narrows and widens; the result type alone selects the width, so the f16 and f64
// sources share the same instruction.
Id EmitConvertF32F64(EmitContext& ctx, Id x) {
    return ctx.OpFConvert(ctx.F32[1], x);
}

Id EmitConvertF64F32(EmitContext& ctx, Id x) {
    return ctx.OpFConvert(ctx.F64[1], x);
}

// The opcode decides the signedness, not the u32 type of the operand: 0xFFFFFFFF becomes -1.0 here
// and about 4294967296.0 in EmitConvertF32U32.
Id EmitConvertF32S32(EmitContext& ctx, Id x) {
    return ctx.OpConvertSToF(ctx.F32[1], x);
}

Id EmitConvertF64S32(EmitContext& ctx, Id x) {
    return ctx.OpConvertSToF(ctx.F64[1], x);
}

Id EmitConvertF32U32(EmitContext& ctx, Id x) {
    return ctx.OpConvertUToF(ctx.F32[1], x);
}

Id EmitConvertF64U32(EmitContext& ctx, Id x) {
    return ctx.OpConvertUToF(ctx.F64[1], x);
}

Id EmitConvertF32U16(EmitContext& ctx, Id x) {
    return ctx.OpConvertUToF(ctx.F32[1], x);
}

// Narrowing keeps the low 16 bits without saturating: 0x12345 becomes 0x2345.
Id EmitConvertU16U32(EmitContext& ctx, Id x) {
    return ctx.OpUConvert(ctx.U16, x);
}

Id EmitConvertU32U16(EmitContext& ctx, Id x) {
    return ctx.OpUConvert(ctx.U32[1], x);
}

Id EmitConvertU64U32(EmitContext& ctx, Id x) {
    return ctx.OpUConvert(ctx.U64, x);
}

Id EmitConvertU8U32(EmitContext& ctx, Id x) {
    return ctx.OpUConvert(ctx.U8, x);
}

// Widens with zeros: 0x80 becomes 0x00000080, where EmitConvertS32S8 gives 0xFFFFFF80.
Id EmitConvertU32U8(EmitContext& ctx, Id x) {
    return ctx.OpUConvert(ctx.U32[1], x);
}

// Replicates the sign bit of the source into the upper bits, so the operand must already have an
// 8-bit type for bit 7 to count as the sign.
Id EmitConvertS32S8(EmitContext& ctx, Id x) {
    return ctx.OpSConvert(ctx.U32[1], x);
}

Id EmitConvertS32S16(EmitContext& ctx, Id x) {
    return ctx.OpSConvert(ctx.U32[1], x);
}

} // namespace Shader::Backend::SPIRV
