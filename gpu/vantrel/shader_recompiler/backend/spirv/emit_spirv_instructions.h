// The emitters, one per IR opcode, named Emit followed by the opcode's
// name. Parameters after the context: the instruction where an emitter needs
// it, then one per argument in argument order (an id, or a plain immediate).
// The dispatch converts the arguments by these declarations.
#pragma once

#include <array>
#include <initializer_list>

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/reg.h"

namespace Shader::IR {
// Declares the functions that translate single IR instructions into SPIR-V through an EmitContext.
// Operands arrive as ids of values already emitted, as immediates fixed at compile time, or in a
// few cases as raw IR values; an Id return is the result that later instructions refer to, and a
// void return leaves nothing to refer to. The signatures are a contract with the dispatch, so
// parameter types, their order and the function name must change together with the opcode. Next to
// the emitters stand helpers that several of them can share, such as the image operand collector
// and the shared-memory pointer functions.
class Inst;
// Declared by name only, because the functions below take just references to it; a source file
// that looks inside a value needs its full definition.
class Value;
} // namespace Shader::IR

namespace Shader::Backend::SPIRV {

// Module-level instructions.
Id EmitPhi(EmitContext& ctx, IR::Inst* inst);
void EmitVoid(EmitContext& ctx);
// Takes the IR value itself instead of an id, so the dispatch hands the operand over unconverted
// and the emitter resolves it.
Id EmitConditionRef(EmitContext& ctx, const IR::Value& value);
Id EmitGetPcLo(EmitContext& ctx, const IR::Value& value);
// Register opcodes: the passes remove them before emission.
void EmitGetScc(EmitContext& ctx);
void EmitGetExec(EmitContext& ctx);
void EmitGetVcc(EmitContext& ctx);
void EmitGetVccLo(EmitContext& ctx);
void EmitGetVccHi(EmitContext& ctx);
void EmitGetM0(EmitContext& ctx);
// The setters have no parameter for the value being written, so a register write cannot be carried
// into the module from here.
void EmitSetScc(EmitContext& ctx);
void EmitSetExec(EmitContext& ctx);
void EmitSetVcc(EmitContext& ctx);
void EmitSetVccLo(EmitContext& ctx);
void EmitSetVccHi(EmitContext& ctx);
void EmitSetM0(EmitContext& ctx);

// Decorates a floating-point result NoContraction and returns it.
Id Decorate(EmitContext& ctx, IR::Inst* inst, Id id);

// Arithmetic, logic, comparison, selection, conversion, undefined values.
Id EmitUndefU1(EmitContext& ctx);
// No operand is taken, so the type of the undefined value depends on which function is called.
Id EmitUndefU32(EmitContext& ctx);
Id EmitUndefU32x2(EmitContext& ctx);
Id EmitUndefU32x3(EmitContext& ctx);
Id EmitUndefU32x4(EmitContext& ctx);
Id EmitUndefF32(EmitContext& ctx);
Id EmitUndefU64(EmitContext& ctx);
Id EmitSelectU1(EmitContext& ctx, Id x, Id y, Id z);
Id EmitSelectU32(EmitContext& ctx, Id x, Id y, Id z);
Id EmitSelectF32(EmitContext& ctx, Id x, Id y, Id z);
Id EmitSelectU64(EmitContext& ctx, Id x, Id y, Id z);
Id EmitFPMinTri32(EmitContext& ctx, Id x, Id y, Id z);
Id EmitFPMaxTri32(EmitContext& ctx, Id x, Id y, Id z);
Id EmitFPMedTri32(EmitContext& ctx, Id x, Id y, Id z);
Id EmitFPClamp32(EmitContext& ctx, Id x, Id y, Id z);
Id EmitFPClamp64(EmitContext& ctx, Id x, Id y, Id z);
// The order of the three operands does not matter, but the signedness does: for 0xFFFFFFFF, 1 and
// 2 the signed minimum is 0xFFFFFFFF, read as -1, while the unsigned minimum is 1.
Id EmitSMinTri32(EmitContext& ctx, Id x, Id y, Id z);
Id EmitUMinTri32(EmitContext& ctx, Id x, Id y, Id z);
Id EmitSMaxTri32(EmitContext& ctx, Id x, Id y, Id z);
Id EmitUMaxTri32(EmitContext& ctx, Id x, Id y, Id z);
// Signedness changes which operand is the middle one: for 0xFFFFFFFF, 0 and 1 the signed median is
// 0, because the first operand reads as -1, and the unsigned median is 1.
Id EmitSMedTri32(EmitContext& ctx, Id x, Id y, Id z);
Id EmitUMedTri32(EmitContext& ctx, Id x, Id y, Id z);
Id EmitFPAbs32(EmitContext& ctx, Id x);
Id EmitFPAbs64(EmitContext& ctx, Id x);
Id EmitFPNeg32(EmitContext& ctx, Id x);
Id EmitFPNeg64(EmitContext& ctx, Id x);
Id EmitFPRecip32(EmitContext& ctx, Id x);
Id EmitFPRecip64(EmitContext& ctx, Id x);
Id EmitFPRecipSqrt32(EmitContext& ctx, Id x);
Id EmitFPRecipSqrt64(EmitContext& ctx, Id x);
Id EmitFPSqrt(EmitContext& ctx, Id x);
Id EmitFPSin(EmitContext& ctx, Id x);
Id EmitFPExp2(EmitContext& ctx, Id x);
Id EmitFPCos(EmitContext& ctx, Id x);
Id EmitFPLog2(EmitContext& ctx, Id x);
Id EmitFPSaturate32(EmitContext& ctx, Id x);
Id EmitFPSaturate64(EmitContext& ctx, Id x);
Id EmitFPRoundEven32(EmitContext& ctx, Id x);
Id EmitFPRoundEven64(EmitContext& ctx, Id x);
Id EmitFPFloor32(EmitContext& ctx, Id x);
Id EmitFPFloor64(EmitContext& ctx, Id x);
Id EmitFPCeil32(EmitContext& ctx, Id x);
Id EmitFPCeil64(EmitContext& ctx, Id x);
Id EmitFPTrunc32(EmitContext& ctx, Id x);
Id EmitFPTrunc64(EmitContext& ctx, Id x);
Id EmitFPFract32(EmitContext& ctx, Id x);
Id EmitFPFract64(EmitContext& ctx, Id x);
Id EmitFPFrexpSig32(EmitContext& ctx, Id x);
Id EmitFPFrexpSig64(EmitContext& ctx, Id x);
Id EmitFPFrexpExp32(EmitContext& ctx, Id x);
Id EmitFPFrexpExp64(EmitContext& ctx, Id x);
Id EmitFPIsNan32(EmitContext& ctx, Id x);
Id EmitFPIsNan64(EmitContext& ctx, Id x);
Id EmitFPIsInf32(EmitContext& ctx, Id x);
Id EmitFPIsInf64(EmitContext& ctx, Id x);
// Negation wraps in two's complement, so 0x80000000 comes back unchanged, as does 0.
Id EmitINeg32(EmitContext& ctx, Id x);
Id EmitINeg64(EmitContext& ctx, Id x);
// The operand is read as signed although its type is unsigned: 0xFFFFFFFB, which is -5, gives 5.
Id EmitIAbs32(EmitContext& ctx, Id x);
Id EmitBitReverse32(EmitContext& ctx, Id x);
Id EmitBitCount32(EmitContext& ctx, Id x);
// The operand has 64 bits but the count is a 32-bit value from 0 to 64, so users of the result
// must treat it as U32.
Id EmitBitCount64(EmitContext& ctx, Id x);
Id EmitBitwiseNot32(EmitContext& ctx, Id x);
Id EmitBitwiseNot64(EmitContext& ctx, Id x);
// Finds the highest bit that differs from the sign bit: 5 gives 2, and so does 0xFFFFFFFB (-5),
// whose highest zero is bit 2. Both 0 and 0xFFFFFFFF have no such bit and give 0xFFFFFFFF.
Id EmitFindSMsb32(EmitContext& ctx, Id x);
// Positions count up from bit 0, not down from the top: 0x80000000 gives 31 and 1 gives 0. An
// operand of 0 gives 0xFFFFFFFF, so a user that wants leading zeros has to handle that case first.
Id EmitFindUMsb32(EmitContext& ctx, Id x);
// Returns a 32-bit position from 0 to 63, or 0xFFFFFFFF when no bit is set, the same marker as in
// the 32-bit search.
Id EmitFindUMsb64(EmitContext& ctx, Id x);
// The position of the lowest set bit: 8 gives 3, and 0 gives 0xFFFFFFFF.
Id EmitFindILsb32(EmitContext& ctx, Id x);
Id EmitFindILsb64(EmitContext& ctx, Id x);
Id EmitLogicalNot(EmitContext& ctx, Id x);
Id EmitConvertS32F32(EmitContext& ctx, Id x);
Id EmitConvertS32F64(EmitContext& ctx, Id x);
Id EmitConvertU32F32(EmitContext& ctx, Id x);
Id EmitConvertF16F32(EmitContext& ctx, Id x);
Id EmitConvertF32F16(EmitContext& ctx, Id x);
Id EmitConvertF32F64(EmitContext& ctx, Id x);
Id EmitConvertF64F32(EmitContext& ctx, Id x);
Id EmitConvertF32S32(EmitContext& ctx, Id x);
Id EmitConvertF32U32(EmitContext& ctx, Id x);
Id EmitConvertF64S32(EmitContext& ctx, Id x);
Id EmitConvertF64U32(EmitContext& ctx, Id x);
Id EmitConvertF32U16(EmitContext& ctx, Id x);
Id EmitConvertU16U32(EmitContext& ctx, Id x);
Id EmitConvertU32U16(EmitContext& ctx, Id x);
Id EmitConvertU64U32(EmitContext& ctx, Id x);
Id EmitConvertU8U32(EmitContext& ctx, Id x);
Id EmitConvertU32U8(EmitContext& ctx, Id x);
Id EmitConvertS32S8(EmitContext& ctx, Id x);
Id EmitConvertS32S16(EmitContext& ctx, Id x);
Id EmitFPAdd32(EmitContext& ctx, IR::Inst* inst, Id x, Id y);
Id EmitFPAdd64(EmitContext& ctx, IR::Inst* inst, Id x, Id y);
Id EmitFPSub32(EmitContext& ctx, IR::Inst* inst, Id x, Id y);
Id EmitFPMul32(EmitContext& ctx, IR::Inst* inst, Id x, Id y);
Id EmitFPMul64(EmitContext& ctx, IR::Inst* inst, Id x, Id y);
Id EmitFPDiv32(EmitContext& ctx, IR::Inst* inst, Id x, Id y);
Id EmitFPDiv64(EmitContext& ctx, IR::Inst* inst, Id x, Id y);
// The instruction pointer is part of the signature although the integer bodies leave it unnamed
// and unused. Declaration and definition must change together: with differing parameters C++ sees
// two overloads, and the declared one has no body.
Id EmitIAdd32(EmitContext& ctx, IR::Inst* inst, Id x, Id y);
Id EmitBitwiseAnd32(EmitContext& ctx, IR::Inst* inst, Id x, Id y);
Id EmitBitwiseAnd64(EmitContext& ctx, IR::Inst* inst, Id x, Id y);
Id EmitBitwiseOr32(EmitContext& ctx, IR::Inst* inst, Id x, Id y);
Id EmitBitwiseOr64(EmitContext& ctx, IR::Inst* inst, Id x, Id y);
Id EmitBitwiseXor32(EmitContext& ctx, IR::Inst* inst, Id x, Id y);
Id EmitBitwiseXor64(EmitContext& ctx, IR::Inst* inst, Id x, Id y);
Id EmitFPFma32(EmitContext& ctx, IR::Inst* inst, Id x, Id y, Id z);
Id EmitFPFma64(EmitContext& ctx, IR::Inst* inst, Id x, Id y, Id z);
// Here y is the first bit and z the number of bits, and the top bit of the field is copied
// upwards. From 0xF0 with offset 4 and count 4 this gives 0xFFFFFFFF. Offset plus count must not
// exceed 32, or SPIR-V leaves the result undefined.
Id EmitBitFieldSExtract(EmitContext& ctx, IR::Inst* inst, Id x, Id y, Id z);
// As the signed form, but the bits above the field become zero: 0xF0 with offset 4 and count 4
// gives 0xF. A count of 0 gives 0.
Id EmitBitFieldUExtract(EmitContext& ctx, IR::Inst* inst, Id x, Id y, Id z);
// Here y is the lower bound and z the upper one. The bounds must be in order under the signed
// reading, since the result is undefined when y is greater than z.
Id EmitSClamp32(EmitContext& ctx, IR::Inst* inst, Id x, Id y, Id z);
Id EmitUClamp32(EmitContext& ctx, IR::Inst* inst, Id x, Id y, Id z);
Id EmitFPMax32(EmitContext& ctx, Id x, Id y);
Id EmitFPMax64(EmitContext& ctx, Id x, Id y);
Id EmitFPMin32(EmitContext& ctx, Id x, Id y);
Id EmitFPMin64(EmitContext& ctx, Id x, Id y);
Id EmitFPPow(EmitContext& ctx, Id x, Id y);
Id EmitFPLdexp(EmitContext& ctx, Id x, Id y);
// SPIR-V distinguishes ordered comparisons, which are false as soon as an operand is NaN, from
// unordered ones, which are then true. For other operands the two kinds agree, so mixing them up
// shows only with NaN inputs.
Id EmitFPOrdEqual32(EmitContext& ctx, Id x, Id y);
Id EmitFPOrdEqual64(EmitContext& ctx, Id x, Id y);
Id EmitFPUnordEqual32(EmitContext& ctx, Id x, Id y);
Id EmitFPUnordEqual64(EmitContext& ctx, Id x, Id y);
Id EmitFPOrdNotEqual32(EmitContext& ctx, Id x, Id y);
Id EmitFPOrdNotEqual64(EmitContext& ctx, Id x, Id y);
Id EmitFPUnordNotEqual32(EmitContext& ctx, Id x, Id y);
Id EmitFPUnordNotEqual64(EmitContext& ctx, Id x, Id y);
Id EmitFPOrdLessThan32(EmitContext& ctx, Id x, Id y);
Id EmitFPOrdLessThan64(EmitContext& ctx, Id x, Id y);
Id EmitFPUnordLessThan32(EmitContext& ctx, Id x, Id y);
Id EmitFPUnordLessThan64(EmitContext& ctx, Id x, Id y);
Id EmitFPOrdGreaterThan32(EmitContext& ctx, Id x, Id y);
Id EmitFPOrdGreaterThan64(EmitContext& ctx, Id x, Id y);
Id EmitFPUnordGreaterThan32(EmitContext& ctx, Id x, Id y);
Id EmitFPUnordGreaterThan64(EmitContext& ctx, Id x, Id y);
Id EmitFPOrdLessThanEqual32(EmitContext& ctx, Id x, Id y);
Id EmitFPOrdLessThanEqual64(EmitContext& ctx, Id x, Id y);
Id EmitFPUnordLessThanEqual32(EmitContext& ctx, Id x, Id y);
Id EmitFPUnordLessThanEqual64(EmitContext& ctx, Id x, Id y);
Id EmitFPOrdGreaterThanEqual32(EmitContext& ctx, Id x, Id y);
Id EmitFPOrdGreaterThanEqual64(EmitContext& ctx, Id x, Id y);
Id EmitFPUnordGreaterThanEqual32(EmitContext& ctx, Id x, Id y);
Id EmitFPUnordGreaterThanEqual64(EmitContext& ctx, Id x, Id y);
Id EmitIAdd64(EmitContext& ctx, Id x, Id y);
// The result is a two-member record, not a plain U32: member 0 is the wrapped sum and member 1 the
// carry. Adding 0xFFFFFFFF and 2 gives 1 and 1, and adding 1 and 2 gives 3 and 0. Users have to
// extract the member they want.
Id EmitIAddCarry32(EmitContext& ctx, Id x, Id y);
Id EmitISub32(EmitContext& ctx, Id x, Id y);
Id EmitISub64(EmitContext& ctx, Id x, Id y);
// Keeps the low 32 bits of the product, which are the same for signed and unsigned operands, so
// one opcode serves both; only the high word needs the two forms below.
Id EmitIMul32(EmitContext& ctx, Id x, Id y);
Id EmitIMul64(EmitContext& ctx, Id x, Id y);
// The high word depends on signedness: 0xFFFFFFFF times 2 is -2 here, with a high word of
// 0xFFFFFFFF, while the unsigned form gives 1.
Id EmitSMulHi(EmitContext& ctx, Id x, Id y);
Id EmitUMulHi(EmitContext& ctx, Id x, Id y);
// The divisor must not be 0, for the division and modulo forms alike: SPIR-V leaves that result
// undefined, and the emitters add no test of their own.
Id EmitSDiv32(EmitContext& ctx, Id x, Id y);
Id EmitUDiv32(EmitContext& ctx, Id x, Id y);
Id EmitSMod32(EmitContext& ctx, Id x, Id y);
Id EmitUMod32(EmitContext& ctx, Id x, Id y);
// The shift count must be below 32, and below 64 for the 64-bit forms. The count goes into the
// SPIR-V instruction unmasked, and a count as large as the operand's width has an undefined
// result, so wrapping it is up to the IR.
Id EmitShiftLeftLogical32(EmitContext& ctx, Id x, Id y);
Id EmitShiftLeftLogical64(EmitContext& ctx, Id x, Id y);
Id EmitShiftRightLogical32(EmitContext& ctx, Id x, Id y);
Id EmitShiftRightLogical64(EmitContext& ctx, Id x, Id y);
// Vacated bits take the sign bit: 0x80000000 shifted by 4 gives 0xF8000000, where the logical
// shift gives 0x08000000.
Id EmitShiftRightArithmetic32(EmitContext& ctx, Id x, Id y);
Id EmitShiftRightArithmetic64(EmitContext& ctx, Id x, Id y);
Id EmitSMin32(EmitContext& ctx, Id x, Id y);
Id EmitUMin32(EmitContext& ctx, Id x, Id y);
Id EmitSMax32(EmitContext& ctx, Id x, Id y);
Id EmitUMax32(EmitContext& ctx, Id x, Id y);
// Comparisons return a U1 for both operand widths. The prefix decides how the bits are read:
// 0xFFFFFFFF is less than 1 when signed, being -1, but not when unsigned.
Id EmitSLessThan32(EmitContext& ctx, Id x, Id y);
Id EmitSLessThan64(EmitContext& ctx, Id x, Id y);
Id EmitULessThan32(EmitContext& ctx, Id x, Id y);
Id EmitULessThan64(EmitContext& ctx, Id x, Id y);
// Equality compares bits, so one form per width serves signed and unsigned values.
Id EmitIEqual32(EmitContext& ctx, Id x, Id y);
Id EmitIEqual64(EmitContext& ctx, Id x, Id y);
Id EmitSLessThanEqual32(EmitContext& ctx, Id x, Id y);
Id EmitSLessThanEqual64(EmitContext& ctx, Id x, Id y);
Id EmitULessThanEqual32(EmitContext& ctx, Id x, Id y);
Id EmitULessThanEqual64(EmitContext& ctx, Id x, Id y);
Id EmitSGreaterThan32(EmitContext& ctx, Id x, Id y);
Id EmitSGreaterThan64(EmitContext& ctx, Id x, Id y);
Id EmitUGreaterThan32(EmitContext& ctx, Id x, Id y);
Id EmitUGreaterThan64(EmitContext& ctx, Id x, Id y);
Id EmitINotEqual32(EmitContext& ctx, Id x, Id y);
Id EmitINotEqual64(EmitContext& ctx, Id x, Id y);
Id EmitSGreaterThanEqual32(EmitContext& ctx, Id x, Id y);
Id EmitSGreaterThanEqual64(EmitContext& ctx, Id x, Id y);
Id EmitUGreaterThanEqual32(EmitContext& ctx, Id x, Id y);
Id EmitUGreaterThanEqual64(EmitContext& ctx, Id x, Id y);
Id EmitLogicalOr(EmitContext& ctx, Id x, Id y);
Id EmitLogicalAnd(EmitContext& ctx, Id x, Id y);
Id EmitLogicalXor(EmitContext& ctx, Id x, Id y);
// The operands are base, inserted value, first bit and bit count. Base 0xFFFF with 0xA inserted at
// offset 4, count 4, gives 0xFFAF. Offset plus count must stay within 32, or the result is
// undefined.
Id EmitBitFieldInsert32(EmitContext& ctx, Id x, Id y, Id z, Id w);
// Same operand order as the 32-bit form, with the offset and the count still passed separately. A
// count of 0 returns the base unchanged and a count of 64 at offset 0 replaces all of it.
Id EmitBitFieldInsert64(EmitContext& ctx, Id x, Id y, Id z, Id w);
// Guest buffers: loads and stores at an element index of the access width.
Id EmitLoadBufferU8(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
// The handle is an immediate, so the buffer is settled while compiling, and the index is an id
// that may vary at run time. The index counts elements, not bytes: the 16-bit value at byte 6 has
// index 3.
Id EmitLoadBufferU16(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
Id EmitLoadBufferU32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
Id EmitLoadBufferU32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
Id EmitLoadBufferU32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
Id EmitLoadBufferU32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
Id EmitLoadBufferU64(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
Id EmitLoadBufferF32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
Id EmitLoadBufferF32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
Id EmitLoadBufferF32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
Id EmitLoadBufferF32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index);
// Stores follow the loads' parameter order with the value added last, and return nothing that
// later instructions could use.
void EmitStoreBufferU8(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferU16(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferU32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferU32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferU32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferU32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferU64(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferF32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferF32x2(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferF32x3(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);
void EmitStoreBufferF32x4(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id value);

// Composites: a component of a vector (or of a two-member result record).
Id EmitCompositeExtractU32x2(EmitContext& ctx, Id composite, u32 index);
// The component number is an immediate because SPIR-V's composite extraction takes literal
// indices. It must be below the vector's size, here 0 to 2.
Id EmitCompositeExtractU32x3(EmitContext& ctx, Id composite, u32 index);
Id EmitCompositeExtractU32x4(EmitContext& ctx, Id composite, u32 index);
Id EmitCompositeExtractF32x2(EmitContext& ctx, Id composite, u32 index);
Id EmitCompositeExtractF32x3(EmitContext& ctx, Id composite, u32 index);
Id EmitCompositeExtractF32x4(EmitContext& ctx, Id composite, u32 index);

// Context loads and stores, bit casts and packing, composites, shared
// memory and subgroup operations.
Id EmitReadConst(EmitContext& ctx, IR::Inst* inst, Id, Id);
Id EmitReadConstBuffer(EmitContext& ctx, u32, Id);
// The register is an immediate, so which user data is read is fixed when the shader is compiled.
Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg);
Id EmitGetAttribute(EmitContext& ctx, IR::Attribute, u32, u32);
Id EmitGetAttributeU1(EmitContext& ctx, IR::Attribute, u32);
Id EmitGetAttributeU32(EmitContext& ctx, IR::Attribute, u32);
// The value stands between the attribute and the trailing immediate, so this is not simply the
// getter's parameter list with a value appended.
void EmitSetAttribute(EmitContext& ctx, IR::Attribute, Id, u32);
Id EmitGetPatch(EmitContext& ctx, IR::Patch);
void EmitSetPatch(EmitContext& ctx, IR::Patch, Id);
// All three operands are ids, unlike the immediates of EmitGetAttribute, so they may be values
// computed at run time.
Id EmitGetTessGenericAttribute(EmitContext& ctx, Id, Id, Id);
Id EmitReadTcsGenericOuputAttribute(EmitContext& ctx, Id, Id, Id);
void EmitSetTcsGenericAttribute(EmitContext& ctx, Id, Id, Id);
Id EmitLoadSharedU16(EmitContext& ctx, Id);
// Only the 32-bit load receives the instruction. SharedDwordPointer reads its flags to choose
// between the guest's LDS and the wave exchange area, a choice the 16-bit and 64-bit signatures
// have no room for.
Id EmitLoadSharedU32(EmitContext& ctx, IR::Inst* inst, Id);
Id EmitLoadSharedU64(EmitContext& ctx, Id);
Id EmitBitCastU16F16(EmitContext& ctx, Id);
Id EmitBitCastU32F32(EmitContext& ctx, Id);
Id EmitBitCastF16U16(EmitContext& ctx, Id);
Id EmitBitCastF32U32(EmitContext& ctx, Id);
// Packing and unpacking forms take one id, so a vector is passed whole and not component by
// component.
Id EmitPackUint2x32(EmitContext& ctx, Id);
Id EmitUnpackUint2x32(EmitContext& ctx, Id);
Id EmitPackDouble2x32(EmitContext& ctx, Id);
Id EmitUnpackDouble2x32(EmitContext& ctx, Id);
Id EmitPackUnorm2x16(EmitContext& ctx, Id);
Id EmitUnpackUnorm2x16(EmitContext& ctx, Id);
Id EmitPackSnorm2x16(EmitContext& ctx, Id);
Id EmitUnpackSnorm2x16(EmitContext& ctx, Id);
Id EmitPackUint2x16(EmitContext& ctx, Id);
Id EmitUnpackUint2x16(EmitContext& ctx, Id);
Id EmitPackSint2x16(EmitContext& ctx, Id);
Id EmitUnpackSint2x16(EmitContext& ctx, Id);
Id EmitPackHalf2x16(EmitContext& ctx, Id);
Id EmitUnpackHalf2x16(EmitContext& ctx, Id);
Id EmitPackUnorm4x8(EmitContext& ctx, Id);
Id EmitUnpackUnorm4x8(EmitContext& ctx, Id);
Id EmitPackSnorm4x8(EmitContext& ctx, Id);
Id EmitUnpackSnorm4x8(EmitContext& ctx, Id);
Id EmitPackUint4x8(EmitContext& ctx, Id);
Id EmitUnpackUint4x8(EmitContext& ctx, Id);
Id EmitPackSint4x8(EmitContext& ctx, Id);
Id EmitUnpackSint4x8(EmitContext& ctx, Id);
Id EmitPackUfloat10_11_11(EmitContext& ctx, Id);
Id EmitUnpackUfloat10_11_11(EmitContext& ctx, Id);
Id EmitPackUnorm2_10_10_10(EmitContext& ctx, Id);
Id EmitUnpackUnorm2_10_10_10(EmitContext& ctx, Id);
Id EmitPackSnorm2_10_10_10(EmitContext& ctx, Id);
Id EmitUnpackSnorm2_10_10_10(EmitContext& ctx, Id);
Id EmitPackUint2_10_10_10(EmitContext& ctx, Id);
Id EmitUnpackUint2_10_10_10(EmitContext& ctx, Id);
Id EmitPackSint2_10_10_10(EmitContext& ctx, Id);
Id EmitUnpackSint2_10_10_10(EmitContext& ctx, Id);
Id EmitReadFirstLane(EmitContext& ctx, Id);
Id EmitBallot(EmitContext& ctx, Id);
Id EmitBallotFindLsb(EmitContext& ctx, Id);
Id EmitInverseBallot(EmitContext& ctx, Id);
Id EmitGroupAny(EmitContext& ctx, Id);
void EmitWriteSharedU16(EmitContext& ctx, Id, Id);
// Takes the instruction for the same reason as the 32-bit load: a store and a load of the same
// dword must be able to select the same area.
void EmitWriteSharedU32(EmitContext& ctx, IR::Inst* inst, Id, Id);
void EmitWriteSharedU64(EmitContext& ctx, Id, Id);
Id EmitCompositeConstructU32x2(EmitContext& ctx, IR::Inst* inst, Id, Id);
Id EmitCompositeConstructU32x2x2(EmitContext& ctx, IR::Inst* inst, Id, Id);
Id EmitCompositeConstructF32x2(EmitContext& ctx, IR::Inst* inst, Id, Id);
Id EmitCompositeConstructF32x2x2(EmitContext& ctx, IR::Inst* inst, Id, Id);
Id EmitCompositeConstructU32x3(EmitContext& ctx, IR::Inst* inst, Id, Id, Id);
Id EmitCompositeConstructF32x3(EmitContext& ctx, IR::Inst* inst, Id, Id, Id);
Id EmitCompositeConstructU32x4(EmitContext& ctx, IR::Inst* inst, Id, Id, Id, Id);
Id EmitCompositeConstructF32x4(EmitContext& ctx, IR::Inst* inst, Id, Id, Id, Id);
// The trailing immediate is the component to replace. SSA values do not change in place, so the
// result is a new vector and the old id keeps its old contents.
Id EmitCompositeInsertU32x2(EmitContext& ctx, Id, Id, u32);
Id EmitCompositeInsertU32x3(EmitContext& ctx, Id, Id, u32);
Id EmitCompositeInsertU32x4(EmitContext& ctx, Id, Id, u32);
Id EmitCompositeInsertF32x2(EmitContext& ctx, Id, Id, u32);
Id EmitCompositeInsertF32x3(EmitContext& ctx, Id, Id, u32);
Id EmitCompositeInsertF32x4(EmitContext& ctx, Id, Id, u32);
Id EmitWriteLane(EmitContext& ctx, Id, Id, Id);
// The trailing immediates are the selectors, one per component of the result: two here, three and
// four in the wider forms. SPIR-V's vector shuffle takes them as literals, so they cannot be
// computed at run time.
Id EmitCompositeShuffleU32x2(EmitContext& ctx, Id, Id, u32, u32);
Id EmitCompositeShuffleF32x2(EmitContext& ctx, Id, Id, u32, u32);
Id EmitCompositeShuffleU32x3(EmitContext& ctx, Id, Id, u32, u32, u32);
Id EmitCompositeShuffleF32x3(EmitContext& ctx, Id, Id, u32, u32, u32);
Id EmitCompositeShuffleU32x4(EmitContext& ctx, Id, Id, u32, u32, u32, u32);
Id EmitCompositeShuffleF32x4(EmitContext& ctx, Id, Id, u32, u32, u32, u32);
Id EmitLaneId(EmitContext& ctx);
Id EmitQuadBroadcast(EmitContext& ctx, Id, Id);
Id EmitShuffle(EmitContext& ctx, Id, Id);
Id EmitShuffleXor(EmitContext& ctx, Id, Id);
Id EmitReadLane(EmitContext& ctx, Id, Id);
// These variable and register opcodes have neither a parameter for the register nor a result id,
// so nothing emitted later could use a read that arrives here.
void EmitGetGotoVariable(EmitContext& ctx);
void EmitGetScalarRegister(EmitContext& ctx);
void EmitGetVectorRegister(EmitContext& ctx);
void EmitGetVirtualRegister(EmitContext& ctx);
void EmitSetGotoVariable(EmitContext& ctx);
void EmitSetScalarRegister(EmitContext& ctx);
void EmitSetVectorRegister(EmitContext& ctx);
void EmitSetVirtualRegister(EmitContext& ctx);
Id EmitLoadBufferFormatF32(EmitContext& ctx, IR::Inst* inst, u32, Id);
void EmitStoreBufferFormatF32(EmitContext& ctx, IR::Inst* inst, u32, Id, Id);
Id EmitWarpId(EmitContext& ctx);
// The Subgroup scope constant.
Id SubgroupScope(EmitContext& ctx);

// Lowered by the passes before emission.
Id EmitUndefU8(EmitContext& ctx);
Id EmitUndefU16(EmitContext& ctx);
void EmitFPCmpClass32(EmitContext& ctx);
// The body is only an unreachable assertion, so a pass must have replaced the opcode by now. The
// last operand is a bool, which makes it an immediate and not a run-time condition.
Id EmitMaskedBitCount32(EmitContext& ctx, Id x, Id y, bool z);

// The optional operands of one image instruction: the ImageOperands mask and
// at most four ids in the order of the mask bits. The mask word is always
// written, also when it is 0.
struct ImageOperands {
    // Throws std::bad_alloc past four ids.
    void Add(spv::ImageOperandsMask bit, Id id);
    // An absent offset adds nothing; an immediate, or a composite of
    // immediates, is a ConstOffset; any other value is an Offset where
    // run-time offsets are allowed (gathers) and dropped with a warning
    // elsewhere.
    void AddOffset(EmitContext& ctx, const IR::Value& offset, bool runtime_allowed);
    // `op` with its fixed ids, then these operands.
    Id Emit(EmitContext& ctx, spv::Op op, Id result_type, std::initializer_list<Id> fixed) const;

    // Holds the union of the bits added so far. SPIR-V reads the ids that follow the mask from the
    // lowest bit to the highest, so calls to Add must come in that order or an id is taken for
    // another operand.
    spv::ImageOperandsMask mask = spv::ImageOperandsMask::MaskNone;
    // Four entries fit the fullest case among the image emitters, a gradient sample: two
    // derivatives under the single Grad bit, then the offset, then the LOD clamp.
    std::array<Id, 4> ids{};
    // The number of entries of ids in use, which can exceed the number of bits in the mask,
    // because Grad takes two ids. Entries from here on are not operands.
    u32 count = 0;
};

// The element of a shared-memory view holding byte `address`.
Id SharedMemoryPointer(EmitContext& ctx, const SharedMemoryView& view, Id address, u32 bytes);
// The dword a 32-bit shared-memory instruction addresses: in the guest's
// LDS, or, by its flags, in the wave exchange area.
Id SharedDwordPointer(EmitContext& ctx, const IR::Inst* inst, Id address);

// Images: the handle's low half indexes the textures, its high half the
// samplers.
Id EmitImageSampleImplicitLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id bias,
                              const IR::Value& offset);
// A handle of 0x00020005 means texture 5 and sampler 2. The level is given as an operand, so
// unlike the implicit forms this one does not depend on derivatives between neighbouring pixels.
Id EmitImageSampleExplicitLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id lod,
                              const IR::Value& offset);
// The offset arrives as an IR value because AddOffset must tell apart an absent, an immediate and
// a run-time offset, which a converted id would no longer show.
Id EmitImageSampleDrefImplicitLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id dref, Id bias,
                                  const IR::Value& offset);
Id EmitImageSampleDrefExplicitLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id dref, Id lod,
                                  const IR::Value& offset);
// Gathers are the case where AddOffset may accept an offset computed at run time; for a sample the
// same offset would be dropped with a warning.
Id EmitImageGather(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, const IR::Value& offset);
// The depth reference comes last here, after the offset, whereas the sampling forms have it
// directly after the coordinates.
Id EmitImageGatherDref(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, const IR::Value& offset, Id dref);
Id EmitImageGradient(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id derivatives_dx,
                     Id derivatives_dy, const IR::Value& offset, Id lod_clamp);
Id EmitImageQueryLod(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords);
Id EmitImageRead(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id lod, Id ms);
void EmitImageWrite(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id lod, Id ms, Id color);
// The level is an id and may vary at run time, but has_levels is a plain bool, so it can decide
// which instructions are emitted at all.
Id EmitImageQueryDimensions(EmitContext& ctx, IR::Inst* inst, u32 handle, Id lod, bool has_levels);
Id EmitCubeFaceIndex(EmitContext& ctx, Id cube_coords);
void EmitImageHandle(EmitContext& ctx);
void EmitImageSampleRaw(EmitContext& ctx);

// Atomics: the old value. Shared memory by byte address; buffers by handle
// and element index; images by handle and texel coordinates.
#define KW_SPV_ATOMIC_PAIR(name)                                    \
    Id EmitSharedAtomic##name##32(EmitContext& ctx, IR::Inst* inst, Id address, Id value); \
    Id EmitSharedAtomic##name##64(EmitContext& ctx, Id address, Id value);
// Each use declares a 32-bit and a 64-bit function, for example EmitSharedAtomicIAdd32 and
// EmitSharedAtomicIAdd64. Only the 32-bit one takes the instruction, whose flags
// SharedDwordPointer needs to choose the memory area.
KW_SPV_ATOMIC_PAIR(IAdd)
KW_SPV_ATOMIC_PAIR(ISub)
KW_SPV_ATOMIC_PAIR(SMin)
KW_SPV_ATOMIC_PAIR(UMin)
KW_SPV_ATOMIC_PAIR(SMax)
KW_SPV_ATOMIC_PAIR(UMax)
KW_SPV_ATOMIC_PAIR(And)
KW_SPV_ATOMIC_PAIR(Or)
KW_SPV_ATOMIC_PAIR(Xor)
#undef KW_SPV_ATOMIC_PAIR
Id EmitSharedAtomicInc32(EmitContext& ctx, Id address);
// Increments and decrements take no value operand, so they cannot be declared through the macro
// above.
Id EmitSharedAtomicInc64(EmitContext& ctx, Id address);
Id EmitSharedAtomicDec32(EmitContext& ctx, Id address);
Id EmitSharedAtomicDec64(EmitContext& ctx, Id address);
// The new value comes before the comparator. With 7 in memory, value 9 and comparator 7, memory
// becomes 9 and the result is 7; with 5 in memory nothing is stored and the result is 5. The
// exchange took place exactly when the result equals the comparator.
Id EmitSharedAtomicCmpSwap32(EmitContext& ctx, Id address, Id value, Id comparator);
Id EmitSharedAtomicCmpSwap64(EmitContext& ctx, Id address, Id value, Id comparator);
// The width is part of the macro argument because not every operation exists in both: addition and
// the integer minimum and maximum have 64-bit forms, the others only 32-bit ones.
#define KW_SPV_BUFFER_ATOMIC(name) Id EmitBufferAtomic##name(EmitContext& ctx, u32 handle, Id index, Id value);
KW_SPV_BUFFER_ATOMIC(IAdd32)
KW_SPV_BUFFER_ATOMIC(IAdd64)
KW_SPV_BUFFER_ATOMIC(ISub32)
KW_SPV_BUFFER_ATOMIC(SMin32)
KW_SPV_BUFFER_ATOMIC(SMin64)
KW_SPV_BUFFER_ATOMIC(UMin32)
KW_SPV_BUFFER_ATOMIC(UMin64)
KW_SPV_BUFFER_ATOMIC(FMin32)
KW_SPV_BUFFER_ATOMIC(SMax32)
KW_SPV_BUFFER_ATOMIC(SMax64)
KW_SPV_BUFFER_ATOMIC(UMax32)
KW_SPV_BUFFER_ATOMIC(UMax64)
KW_SPV_BUFFER_ATOMIC(FMax32)
KW_SPV_BUFFER_ATOMIC(And32)
KW_SPV_BUFFER_ATOMIC(Or32)
KW_SPV_BUFFER_ATOMIC(Xor32)
KW_SPV_BUFFER_ATOMIC(Swap32)
#undef KW_SPV_BUFFER_ATOMIC
Id EmitBufferAtomicInc32(EmitContext& ctx, u32 handle, Id index);
// Has no limit operand, unlike the image decrement, which receives its wrap limit as the value.
Id EmitBufferAtomicDec32(EmitContext& ctx, u32 handle, Id index);
Id EmitBufferAtomicCmpSwap32(EmitContext& ctx, u32 handle, Id index, Id value, Id comparator);
Id EmitBufferAtomicFCmpSwap32(EmitContext& ctx, u32 handle, Id index, Id value, Id comparator);
// Declares 32-bit operations only. Increment and decrement use the same parameter list, so their
// last id is a limit and not an amount to add.
#define KW_SPV_IMAGE_ATOMIC(name) Id EmitImageAtomic##name(EmitContext& ctx, u32 handle, Id coords, Id value);
KW_SPV_IMAGE_ATOMIC(IAdd32)
KW_SPV_IMAGE_ATOMIC(SMin32)
KW_SPV_IMAGE_ATOMIC(UMin32)
KW_SPV_IMAGE_ATOMIC(SMax32)
KW_SPV_IMAGE_ATOMIC(UMax32)
KW_SPV_IMAGE_ATOMIC(FMin32)
KW_SPV_IMAGE_ATOMIC(FMax32)
KW_SPV_IMAGE_ATOMIC(And32)
KW_SPV_IMAGE_ATOMIC(Or32)
KW_SPV_IMAGE_ATOMIC(Xor32)
KW_SPV_IMAGE_ATOMIC(Exchange32)
// The guest's wrapping increment and decrement: `value` is the wrap limit.
KW_SPV_IMAGE_ATOMIC(Inc32)
KW_SPV_IMAGE_ATOMIC(Dec32)
#undef KW_SPV_IMAGE_ATOMIC
Id EmitImageAtomicCmpSwap32(EmitContext& ctx, u32 handle, Id coords, Id value, Id comparator);
// The resource passes rewrite the GDS counters into buffer atomics.
void EmitDataAppend(EmitContext& ctx);
void EmitDataConsume(EmitContext& ctx);

// Barriers.
void EmitBarrier(EmitContext& ctx);
void EmitWorkgroupMemoryBarrier(EmitContext& ctx);
void EmitDeviceMemoryBarrier(EmitContext& ctx);

// Prologue and epilogue, discards, geometry emission, debug printing and the
// shader clock.
void EmitPrologue(EmitContext& ctx);
void EmitEpilogue(EmitContext& ctx);
void EmitDiscard(EmitContext& ctx);
// The condition is an id, so the decision is made by the running shader and not while compiling.
void EmitDiscardCond(EmitContext& ctx, Id condition);
void EmitEmitVertex(EmitContext& ctx);
void EmitEmitPrimitive(EmitContext& ctx);
// The signature fixes four argument ids after the format, so one print cannot carry more than four
// values.
void EmitDebugPrint(EmitContext& ctx, IR::Inst* inst, Id format, Id arg0, Id arg1, Id arg2, Id arg3);
Id EmitMemtime(EmitContext& ctx);
// Epilogue steps of the vertex stage.
void ConvertDepthMode(EmitContext& ctx);
// Rewrites the position, so it has to run once the shader's own position is final and before the
// vertex is handed on.
void ConvertPositionToClipSpace(EmitContext& ctx);
// Half the device's largest viewport extent, at most 8192.
[[nodiscard]] f32 ClipSpaceHalfExtent(u32 max_extent);

// Families whose emitters are not part of this back end yet: each stops the
// compile as an invalid opcode.
#define SPV_PENDING(name) void Emit##name(EmitContext& ctx);
#include "shader_recompiler/backend/spirv/emit_spirv_pending.inc"
#undef SPV_PENDING

} // namespace Shader::Backend::SPIRV
