// Floating-point and integer arithmetic, bit operations, logic and
// comparisons.
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_emitter_checks.h"

namespace Shader::IR {

// Computes nothing itself: Inst emits an instruction and returns a value that stands for its
// result. The other width-dependent builders here follow the same path: check that the operand
// types agree where there are several, pick the 32- or 64-bit opcode from the first operand's
// type, and wrap the result in a typed value. Two F32 operands give FPAdd32, two F64 operands give
// FPAdd64.
F32F64 IREmitter::FPAdd(const F32F64& a, const F32F64& b) {
    // Has to run before the opcode is chosen. Only a's type is read for that, so an F32 a with an
    // F64 b would otherwise become FPAdd32 with a 64-bit operand.
    KW_IR_SAME_TYPES(a, b);
    return Inst<F32F64>(ByFloatWidth(a.Type(), Opcode::FPAdd32, Opcode::FPAdd64), a, b);
}

F32F64 IREmitter::FPMul(const F32F64& a, const F32F64& b) {
    KW_IR_SAME_TYPES(a, b);
    return Inst<F32F64>(ByFloatWidth(a.Type(), Opcode::FPMul32, Opcode::FPMul64), a, b);
}

F32F64 IREmitter::FPDiv(const F32F64& a, const F32F64& b) {
    KW_IR_SAME_TYPES(a, b);
    return Inst<F32F64>(ByFloatWidth(a.Type(), Opcode::FPDiv32, Opcode::FPDiv64), a, b);
}

F32F64 IREmitter::FPMax(const F32F64& a, const F32F64& b) {
    KW_IR_SAME_TYPES(a, b);
    return Inst<F32F64>(ByFloatWidth(a.Type(), Opcode::FPMax32, Opcode::FPMax64), a, b);
}

F32F64 IREmitter::FPMin(const F32F64& a, const F32F64& b) {
    KW_IR_SAME_TYPES(a, b);
    return Inst<F32F64>(ByFloatWidth(a.Type(), Opcode::FPMin32, Opcode::FPMin64), a, b);
}

// Returns F32 rather than F32F64 because subtraction has a 32-bit form only. A caller with F64
// operands can build the difference as FPAdd of a and FPNeg(b), both of which accept F64.
F32 IREmitter::FPSub(const F32F64& a, const F32F64& b) {
    KW_IR_SAME_TYPES(a, b);
    // The same-type check lets two F64 values through, so the width needs its own test before the
    // fixed 32-bit opcode is used.
    if (a.Type() != Type::F32) {
        ThrowInvalidType(a.Type());
    }
    return Inst<F32>(Opcode::FPSub32, a, b);
}

// Multiply and add stay one instruction. Splitting them into FPMul and FPAdd would round twice
// instead of once and could change the last bits of the result.
F32F64 IREmitter::FPFma(const F32F64& a, const F32F64& b, const F32F64& c) {
    KW_IR_SAME_TYPES3(a, b, c);
    return Inst<F32F64>(ByFloatWidth(a.Type(), Opcode::FPFma32, Opcode::FPFma64), a, b, c);
}

// All three operands must share one type, since the opcode width comes from value alone. The
// bounds are not compared with each other here; they go into the instruction as given.
F32F64 IREmitter::FPClamp(const F32F64& value, const F32F64& min_value, const F32F64& max_value) {
    KW_IR_SAME_TYPES3(value, min_value, max_value);
    return Inst<F32F64>(ByFloatWidth(value.Type(), Opcode::FPClamp32, Opcode::FPClamp64), value, min_value, max_value);
}

// Applies source modifiers by chaining FPAbs and FPNeg, so it emits zero, one or two instructions.
// With both flags false the caller gets its own value back and nothing is emitted.
F32F64 IREmitter::FPAbsNeg(const F32F64& value, bool abs, bool neg) {
    F32F64 result = value;
    // The absolute value must come first. With both flags set, -3 becomes 3 and then -3; negating
    // first would give 3 and then 3 again, losing the requested sign.
    if (abs) {
        result = FPAbs(result);
    }
    if (neg) {
        result = FPNeg(result);
    }
    return result;
}

F32F64 IREmitter::FPAbs(const F32F64& value) {
    return Inst<F32F64>(ByFloatWidth(value.Type(), Opcode::FPAbs32, Opcode::FPAbs64), value);
}

F32F64 IREmitter::FPNeg(const F32F64& value) {
    return Inst<F32F64>(ByFloatWidth(value.Type(), Opcode::FPNeg32, Opcode::FPNeg64), value);
}

F32F64 IREmitter::FPRecip(const F32F64& value) {
    return Inst<F32F64>(ByFloatWidth(value.Type(), Opcode::FPRecip32, Opcode::FPRecip64), value);
}

F32F64 IREmitter::FPRecipSqrt(const F32F64& value) {
    return Inst<F32F64>(ByFloatWidth(value.Type(), Opcode::FPRecipSqrt32, Opcode::FPRecipSqrt64), value);
}

F32F64 IREmitter::FPSaturate(const F32F64& value) {
    return Inst<F32F64>(ByFloatWidth(value.Type(), Opcode::FPSaturate32, Opcode::FPSaturate64), value);
}

// Ties go to the even neighbour, so 2.5 rounds to 2 and 3.5 rounds to 4. FPFloor, FPCeil and
// FPTrunc are the directed alternatives: for -1.5 they give -2, -1 and -1.
F32F64 IREmitter::FPRoundEven(const F32F64& value) {
    return Inst<F32F64>(ByFloatWidth(value.Type(), Opcode::FPRoundEven32, Opcode::FPRoundEven64), value);
}

F32F64 IREmitter::FPFloor(const F32F64& value) {
    return Inst<F32F64>(ByFloatWidth(value.Type(), Opcode::FPFloor32, Opcode::FPFloor64), value);
}

F32F64 IREmitter::FPCeil(const F32F64& value) {
    return Inst<F32F64>(ByFloatWidth(value.Type(), Opcode::FPCeil32, Opcode::FPCeil64), value);
}

F32F64 IREmitter::FPTrunc(const F32F64& value) {
    return Inst<F32F64>(ByFloatWidth(value.Type(), Opcode::FPTrunc32, Opcode::FPTrunc64), value);
}

F32F64 IREmitter::FPFract(const F32F64& value) {
    return Inst<F32F64>(ByFloatWidth(value.Type(), Opcode::FPFract32, Opcode::FPFract64), value);
}

// One half of a frexp pair; FPFrexpExp supplies the other. By the usual convention 8 splits into
// 0.5 and 4, since 0.5 * 2^4 is 8. Each half is a separate instruction, so a caller needing both
// calls both with the same value.
F32F64 IREmitter::FPFrexpSig(const F32F64& value) {
    return Inst<F32F64>(ByFloatWidth(value.Type(), Opcode::FPFrexpSig32, Opcode::FPFrexpSig64), value);
}

// The result is a U32 for either source width. The type carries no sign, so a negative exponent
// has to be read as two's complement: 0.25 is 0.5 * 2^-1, and -1 is held as 0xFFFFFFFF.
U32 IREmitter::FPFrexpExp(const F32F64& value) {
    return Inst<U32>(ByFloatWidth(value.Type(), Opcode::FPFrexpExp32, Opcode::FPFrexpExp64), value);
}

// The operand's width picks the opcode, but the answer is a U1 either way, so FPOrdered and
// FPUnordered can combine it with the logical builders without caring about width.
U1 IREmitter::FPIsNan(const F32F64& value) {
    return Inst<U1>(ByFloatWidth(value.Type(), Opcode::FPIsNan32, Opcode::FPIsNan64), value);
}

U1 IREmitter::FPIsInf(const F32F64& value) {
    return Inst<U1>(ByFloatWidth(value.Type(), Opcode::FPIsInf32, Opcode::FPIsInf64), value);
}

// This and the following math builders up to FPPow take F32 by type, so an F64 operand is ruled
// out by the signature and neither a run-time check nor a width choice is needed.
F32 IREmitter::FPSqrt(const F32& value) {
    return Inst<F32>(Opcode::FPSqrt, value);
}

F32 IREmitter::FPSin(const F32& value) {
    return Inst<F32>(Opcode::FPSin, value);
}

F32 IREmitter::FPCos(const F32& value) {
    return Inst<F32>(Opcode::FPCos, value);
}

F32 IREmitter::FPExp2(const F32& value) {
    return Inst<F32>(Opcode::FPExp2, value);
}

F32 IREmitter::FPLog2(const F32& value) {
    return Inst<F32>(Opcode::FPLog2, value);
}

F32 IREmitter::FPPow(const F32& x, const F32& y) {
    return Inst<F32>(Opcode::FPPow, x, y);
}

// The exponent is an integer operand next to a float one, which is why no same-type check is made.
F32 IREmitter::FPLdexp(const F32& value, const U32& exp) {
    return Inst<F32>(Opcode::FPLdexp, value, exp);
}

U1 IREmitter::FPCmpClass32(const F32& value, const U32& op) {
    return Inst<U1>(Opcode::FPCmpClass32, value, op);
}

F32 IREmitter::FPMinTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    return Inst<F32>(Opcode::FPMinTri32, a, b, c);
}

F32 IREmitter::FPMaxTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    return Inst<F32>(Opcode::FPMaxTri32, a, b, c);
}

F32 IREmitter::FPMedTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    return Inst<F32>(Opcode::FPMedTri32, a, b, c);
}

// The ordered flag decides what NaN does. An ordered comparison is false when either side is NaN,
// an unordered one is true. Comparing NaN with 1.0 thus gives false with ordered set and true
// without it. The other float comparisons below use the flag in the same way.
U1 IREmitter::FPEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    KW_IR_SAME_TYPES(lhs, rhs);
    // Two choices give one of four opcodes: the flag selects the family, then the operand type
    // selects the width. F64 operands with ordered false end at FPUnordEqual64.
    const Opcode op = ordered ? ByFloatWidth(lhs.Type(), Opcode::FPOrdEqual32, Opcode::FPOrdEqual64)
                              : ByFloatWidth(lhs.Type(), Opcode::FPUnordEqual32, Opcode::FPUnordEqual64);
    return Inst<U1>(op, lhs, rhs);
}

// Not simply the negation of FPEqual with the same flag. For NaN and 1.0 both ordered forms are
// false and both unordered forms are true; the exact negation of an ordered FPEqual is the
// unordered form of this one.
U1 IREmitter::FPNotEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    KW_IR_SAME_TYPES(lhs, rhs);
    const Opcode op = ordered ? ByFloatWidth(lhs.Type(), Opcode::FPOrdNotEqual32, Opcode::FPOrdNotEqual64)
                              : ByFloatWidth(lhs.Type(), Opcode::FPUnordNotEqual32, Opcode::FPUnordNotEqual64);
    return Inst<U1>(op, lhs, rhs);
}

U1 IREmitter::FPLessThan(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    KW_IR_SAME_TYPES(lhs, rhs);
    const Opcode op = ordered ? ByFloatWidth(lhs.Type(), Opcode::FPOrdLessThan32, Opcode::FPOrdLessThan64)
                              : ByFloatWidth(lhs.Type(), Opcode::FPUnordLessThan32, Opcode::FPUnordLessThan64);
    return Inst<U1>(op, lhs, rhs);
}

U1 IREmitter::FPGreaterThan(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    KW_IR_SAME_TYPES(lhs, rhs);
    const Opcode op = ordered ? ByFloatWidth(lhs.Type(), Opcode::FPOrdGreaterThan32, Opcode::FPOrdGreaterThan64)
                              : ByFloatWidth(lhs.Type(), Opcode::FPUnordGreaterThan32, Opcode::FPUnordGreaterThan64);
    return Inst<U1>(op, lhs, rhs);
}

// Swapping this for a negated FPGreaterThan is only right if the ordered flag is flipped too,
// because negation also inverts the answer for NaN.
U1 IREmitter::FPLessThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    KW_IR_SAME_TYPES(lhs, rhs);
    const Opcode op = ordered ? ByFloatWidth(lhs.Type(), Opcode::FPOrdLessThanEqual32, Opcode::FPOrdLessThanEqual64)
                              : ByFloatWidth(lhs.Type(), Opcode::FPUnordLessThanEqual32, Opcode::FPUnordLessThanEqual64);
    return Inst<U1>(op, lhs, rhs);
}

U1 IREmitter::FPGreaterThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    KW_IR_SAME_TYPES(lhs, rhs);
    const Opcode op = ordered ? ByFloatWidth(lhs.Type(), Opcode::FPOrdGreaterThanEqual32, Opcode::FPOrdGreaterThanEqual64)
                              : ByFloatWidth(lhs.Type(), Opcode::FPUnordGreaterThanEqual32, Opcode::FPUnordGreaterThanEqual64);
    return Inst<U1>(op, lhs, rhs);
}

// True when neither operand is NaN. There is no single opcode for it here, so the result is
// composed from two FPIsNan, two LogicalNot and one LogicalAnd, five instructions in all.
U1 IREmitter::FPOrdered(const F32F64& lhs, const F32F64& rhs) {
    KW_IR_SAME_TYPES(lhs, rhs);
    // The named locals fix the emission order, rhs before lhs. Nested inside the LogicalAnd call,
    // the two operands would be evaluated in an order C++ leaves unspecified, and the emitted
    // program could differ between compilers.
    const U1 rhs_ordered = LogicalNot(FPIsNan(rhs));
    const U1 lhs_ordered = LogicalNot(FPIsNan(lhs));
    return LogicalAnd(lhs_ordered, rhs_ordered);
}

// The exact complement of FPOrdered, built with three instructions instead of five because no
// negation is needed. For NaN and 1.0 the two tests give true and false, and LogicalOr makes that
// true.
U1 IREmitter::FPUnordered(const F32F64& lhs, const F32F64& rhs) {
    KW_IR_SAME_TYPES(lhs, rhs);
    const U1 rhs_nan = FPIsNan(rhs);
    const U1 lhs_nan = FPIsNan(lhs);
    return LogicalOr(lhs_nan, rhs_nan);
}

// Takes no signedness flag: two's complement addition yields the same bits for signed and unsigned
// operands. The same holds for ISub and for the low half that IMul keeps.
U32U64 IREmitter::IAdd(const U32U64& a, const U32U64& b) {
    KW_IR_SAME_TYPES(a, b);
    return Inst<U32U64>(ByWidth(a.Type(), Opcode::IAdd32, Opcode::IAdd64), a, b);
}

U32U64 IREmitter::ISub(const U32U64& a, const U32U64& b) {
    KW_IR_SAME_TYPES(a, b);
    return Inst<U32U64>(ByWidth(a.Type(), Opcode::ISub32, Opcode::ISub64), a, b);
}

U32U64 IREmitter::IMul(const U32U64& a, const U32U64& b) {
    KW_IR_SAME_TYPES(a, b);
    return Inst<U32U64>(ByWidth(a.Type(), Opcode::IMul32, Opcode::IMul64), a, b);
}

U32U64 IREmitter::BitwiseAnd(const U32U64& a, const U32U64& b) {
    KW_IR_SAME_TYPES(a, b);
    return Inst<U32U64>(ByWidth(a.Type(), Opcode::BitwiseAnd32, Opcode::BitwiseAnd64), a, b);
}

U32U64 IREmitter::BitwiseOr(const U32U64& a, const U32U64& b) {
    KW_IR_SAME_TYPES(a, b);
    return Inst<U32U64>(ByWidth(a.Type(), Opcode::BitwiseOr32, Opcode::BitwiseOr64), a, b);
}

U32U64 IREmitter::BitwiseXor(const U32U64& a, const U32U64& b) {
    KW_IR_SAME_TYPES(a, b);
    return Inst<U32U64>(ByWidth(a.Type(), Opcode::BitwiseXor32, Opcode::BitwiseXor64), a, b);
}

// Returns a plain Value where IAdd returns a typed integer, so the caller has to interpret the
// result itself. Operands of any type but U32 are rejected before the 32-bit opcode is used.
Value IREmitter::IAddCarry(const U32& a, const U32& b) {
    KW_IR_SAME_TYPES(a, b);
    if (a.Type() != Type::U32) {
        ThrowInvalidType(a.Type());
    }
    return Inst(Opcode::IAddCarry32, a, b);
}

// Only base and insert have to match. The offset and count stay U32 even when base is U64, which
// is why they are left out of the check.
U32U64 IREmitter::BitFieldInsert(const U32U64& base, const U32U64& insert, const U32& offset, const U32& count) {
    KW_IR_SAME_TYPES(base, insert);
    return Inst<U32U64>(ByWidth(base.Type(), Opcode::BitFieldInsert32, Opcode::BitFieldInsert64), base, insert,
                        offset, count);
}

U32U64 IREmitter::INeg(const U32U64& value) {
    return Inst<U32U64>(ByWidth(value.Type(), Opcode::INeg32, Opcode::INeg64), value);
}

U32U64 IREmitter::BitwiseNot(const U32U64& value) {
    return Inst<U32U64>(ByWidth(value.Type(), Opcode::BitwiseNot32, Opcode::BitwiseNot64), value);
}

// The source may be 64 bits wide but the result is still U32, which is ample because a count
// cannot exceed 64. FindUMsb and FindILsb keep the same split between source and result width.
U32 IREmitter::BitCount(const U32U64& value) {
    return Inst<U32>(ByWidth(value.Type(), Opcode::BitCount32, Opcode::BitCount64), value);
}

U32 IREmitter::FindUMsb(const U32U64& value) {
    return Inst<U32>(ByWidth(value.Type(), Opcode::FindUMsb32, Opcode::FindUMsb64), value);
}

U32 IREmitter::FindILsb(const U32U64& value) {
    return Inst<U32>(ByWidth(value.Type(), Opcode::FindILsb32, Opcode::FindILsb64), value);
}

namespace {

// A shift by an immediate zero is the base itself.
bool IsZeroShift(const U32& shift) {
    // The IsImmediate test guards GetU32, which is reached only for a constant. A shift amount
    // computed by the shader therefore counts as non-zero here, even if it turns out to be 0 at
    // run time.
    return shift.IsImmediate() && shift.GetU32() == 0;
}

} // namespace

// An immediate shift of 0 returns base and emits nothing, so a caller must not assume that the
// result is a new instruction. The shift amount is U32 for both base widths, hence no same-type
// check.
U32U64 IREmitter::ShiftLeftLogical(const U32U64& base, const U32& shift) {
    if (IsZeroShift(shift)) {
        return base;
    }
    return Inst<U32U64>(ByWidth(base.Type(), Opcode::ShiftLeftLogical32, Opcode::ShiftLeftLogical64), base, shift);
}

U32U64 IREmitter::ShiftRightLogical(const U32U64& base, const U32& shift) {
    if (IsZeroShift(shift)) {
        return base;
    }
    return Inst<U32U64>(ByWidth(base.Type(), Opcode::ShiftRightLogical32, Opcode::ShiftRightLogical64), base, shift);
}

// Copies the sign bit into the vacated positions where ShiftRightLogical fills them with zeros.
// 0x80000000 shifted by 4 gives 0xF8000000 here and 0x08000000 there.
U32U64 IREmitter::ShiftRightArithmetic(const U32U64& base, const U32& shift) {
    if (IsZeroShift(shift)) {
        return base;
    }
    return Inst<U32U64>(ByWidth(base.Type(), Opcode::ShiftRightArithmetic32, Opcode::ShiftRightArithmetic64), base, shift);
}

U32 IREmitter::IAbs(const U32& value) {
    return Inst<U32>(Opcode::IAbs32, value);
}

U32 IREmitter::BitReverse(const U32& value) {
    return Inst<U32>(Opcode::BitReverse32, value);
}

U32 IREmitter::FindSMsb(const U32& value) {
    return Inst<U32>(Opcode::FindSMsb32, value);
}

U32 IREmitter::SMin(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::SMin32, a, b);
}

U32 IREmitter::UMin(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::UMin32, a, b);
}

U32 IREmitter::SMax(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::SMax32, a, b);
}

U32 IREmitter::UMax(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::UMax32, a, b);
}

// U32 has no sign of its own, so the flag decides how the bits are ordered. For 0xFFFFFFFF and 1,
// the signed form sees -1 and returns 0xFFFFFFFF, while the unsigned form returns 1.
U32 IREmitter::IMin(const U32& a, const U32& b, bool is_signed) {
    return is_signed ? SMin(a, b) : UMin(a, b);
}

// The mirror of IMin: for 0xFFFFFFFF and 1 the signed form returns 1 and the unsigned form
// 0xFFFFFFFF.
U32 IREmitter::IMax(const U32& a, const U32& b, bool is_signed) {
    return is_signed ? SMax(a, b) : UMax(a, b);
}

U32 IREmitter::SMinTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::SMinTri32, a, b, c);
}

U32 IREmitter::UMinTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::UMinTri32, a, b, c);
}

// Emits a single three-operand instruction, not two nested IMin calls. Of 0xFFFFFFFF, 0 and 1, the
// signed choice is 0xFFFFFFFF and the unsigned choice is 0.
U32 IREmitter::IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMinTri(a, b, c) : UMinTri(a, b, c);
}

U32 IREmitter::SMaxTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::SMaxTri32, a, b, c);
}

U32 IREmitter::UMaxTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::UMaxTri32, a, b, c);
}

U32 IREmitter::IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMaxTri(a, b, c) : UMaxTri(a, b, c);
}

U32 IREmitter::SMedTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::SMedTri32, a, b, c);
}

U32 IREmitter::UMedTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::UMedTri32, a, b, c);
}

// The middle value also depends on the sign. 0xFFFFFFFF, 0 and 1 sort as -1, 0, 1 when signed,
// giving 0, but as 0, 1, 0xFFFFFFFF when unsigned, giving 1.
U32 IREmitter::IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMedTri(a, b, c) : UMedTri(a, b, c);
}

U32 IREmitter::SClamp(const U32& value, const U32& min, const U32& max) {
    return Inst<U32>(Opcode::SClamp32, value, min, max);
}

U32 IREmitter::UClamp(const U32& value, const U32& min, const U32& max) {
    return Inst<U32>(Opcode::UClamp32, value, min, max);
}

// Supplies the upper 32 bits of the 64-bit product, which unlike the lower half depend on the
// sign. 0xFFFFFFFF times itself is 1 when signed, so the high word is 0; unsigned it is
// 0xFFFFFFFE00000001, so the high word is 0xFFFFFFFE.
U32 IREmitter::IMulHi(const U32& a, const U32& b, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SMulHi : Opcode::UMulHi, a, b);
}

// The flag changes the quotient: 0xFFFFFFFE divided by 2 is 0xFFFFFFFF (-1) when signed and
// 0x7FFFFFFF when unsigned.
U32 IREmitter::IDiv(const U32& a, const U32& b, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SDiv32 : Opcode::UDiv32, a, b);
}

U32 IREmitter::IMod(const U32& a, const U32& b, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SMod32 : Opcode::UMod32, a, b);
}

// The flag decides how the bits above the field are filled. Taking 4 bits at offset 4 from 0xF0
// gives 0xF unsigned, but 0xFFFFFFFF signed, because the field's top bit is copied upward. Unlike
// BitFieldInsert, it takes a 32-bit base only.
U32 IREmitter::BitFieldExtract(const U32& base, const U32& offset, const U32& count, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::BitFieldSExtract : Opcode::BitFieldUExtract, base, offset, count);
}

// The inclusive flag does not select an opcode as is_signed does elsewhere; it travels as an
// immediate third operand, so whatever consumes the instruction has to read it.
U32 IREmitter::MaskedBitCount(const U32& value, const U32& mask, bool inclusive) {
    return Inst<U32>(Opcode::MaskedBitCount32, value, mask, Imm1(inclusive));
}

// Signedness matters for every ordering test: 0xFFFFFFFF against 1 is less when signed (-1) and
// greater when unsigned. As with the float comparisons, flag and width together pick one of four
// opcodes.
U1 IREmitter::ILessThan(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    KW_IR_SAME_TYPES(lhs, rhs);
    const Opcode op = is_signed ? ByWidth(lhs.Type(), Opcode::SLessThan32, Opcode::SLessThan64)
                                : ByWidth(lhs.Type(), Opcode::ULessThan32, Opcode::ULessThan64);
    return Inst<U1>(op, lhs, rhs);
}

U1 IREmitter::ILessThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    KW_IR_SAME_TYPES(lhs, rhs);
    const Opcode op = is_signed ? ByWidth(lhs.Type(), Opcode::SLessThanEqual32, Opcode::SLessThanEqual64)
                                : ByWidth(lhs.Type(), Opcode::ULessThanEqual32, Opcode::ULessThanEqual64);
    return Inst<U1>(op, lhs, rhs);
}

U1 IREmitter::IGreaterThan(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    KW_IR_SAME_TYPES(lhs, rhs);
    const Opcode op = is_signed ? ByWidth(lhs.Type(), Opcode::SGreaterThan32, Opcode::SGreaterThan64)
                                : ByWidth(lhs.Type(), Opcode::UGreaterThan32, Opcode::UGreaterThan64);
    return Inst<U1>(op, lhs, rhs);
}

U1 IREmitter::IGreaterThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    KW_IR_SAME_TYPES(lhs, rhs);
    const Opcode op = is_signed ? ByWidth(lhs.Type(), Opcode::SGreaterThanEqual32, Opcode::SGreaterThanEqual64)
                                : ByWidth(lhs.Type(), Opcode::UGreaterThanEqual32, Opcode::UGreaterThanEqual64);
    return Inst<U1>(op, lhs, rhs);
}

// Needs no signedness flag, since two integers are equal exactly when their bits match. INotEqual
// leaves it out for the same reason.
U1 IREmitter::IEqual(const U32U64& lhs, const U32U64& rhs) {
    KW_IR_SAME_TYPES(lhs, rhs);
    return Inst<U1>(ByWidth(lhs.Type(), Opcode::IEqual32, Opcode::IEqual64), lhs, rhs);
}

U1 IREmitter::INotEqual(const U32U64& lhs, const U32U64& rhs) {
    KW_IR_SAME_TYPES(lhs, rhs);
    return Inst<U1>(ByWidth(lhs.Type(), Opcode::INotEqual32, Opcode::INotEqual64), lhs, rhs);
}

// Both operands are values that have already been built, so nothing is short-circuited as it would
// be with the C++ operator.
U1 IREmitter::LogicalOr(const U1& a, const U1& b) {
    return Inst<U1>(Opcode::LogicalOr, a, b);
}

U1 IREmitter::LogicalAnd(const U1& a, const U1& b) {
    return Inst<U1>(Opcode::LogicalAnd, a, b);
}

U1 IREmitter::LogicalXor(const U1& a, const U1& b) {
    return Inst<U1>(Opcode::LogicalXor, a, b);
}

U1 IREmitter::LogicalNot(const U1& value) {
    return Inst<U1>(Opcode::LogicalNot, value);
}

} // namespace Shader::IR
