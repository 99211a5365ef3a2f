// The scalar ALU: SOP1, SOP2, SOPK and SOPC instructions. Sources are read
// before anything is written; the 32-bit handlers write the destination
// before SCC. The 64-bit mask handlers compute on U64 lane masks, and the SCC
// they derive is this lane's bit of the result.
#include <algorithm>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// The 16-bit immediate of a SOPK instruction, sign-extended (also for the
// unsigned compares).
u32 Simm16(const GcnInst& inst) { return static_cast<u32>(static_cast<s32>(static_cast<s16>(inst.control & 0xFFFF))); }

// A logical shift by 31 leaves just the sign, as 0 or 1, so two signs can be compared with plain
// integer equality.
IR::U32 SignBit(IR::IREmitter& ir, const IR::U32& x) { return IR::U32{ir.ShiftRightLogical(x, ir.Imm32(31u))}; }

// Signed overflow of r = a + b (or a - b): the operands' signs agree (differ)
// and the result's sign is another.
IR::U1 SignedOverflow(IR::IREmitter& ir, const IR::U32& a, const IR::U32& b, const IR::U32& r, bool is_sub) {
    const IR::U32 sa = SignBit(ir, a);
    const IR::U32 sb = SignBit(ir, b);
    const IR::U32 sr = SignBit(ir, r);
    const IR::U1 operands = is_sub ? ir.INotEqual(sa, sb) : ir.IEqual(sa, sb);
    // For an add, 0x7FFFFFFF + 1 gives 0x80000000: the operand signs are 0 and 0, the result sign
    // is 1, so it overflowed. For a subtract, 0x80000000 - 1 gives 0x7FFFFFFF: the operand signs 1
    // and 0 differ and the result sign 0 differs from a's, so it overflowed too.
    return ir.LogicalAnd(operands, ir.INotEqual(sa, sr));
}

} // namespace

// Dispatches by encoding first: SOPK and SOPC have their own functions, and the rest goes through
// the opcode switch. Simple cases emit their IR inline through the lambdas below, while families
// that differ only in a negation, a width or a signedness share a member handler and pass the
// difference as an argument.
void Translator::EmitScalarAlu(const GcnInst& inst) {
    if (inst.encoding == InstEncoding::SOPK) {
        EmitSOPK(inst);
        return;
    }
    if (inst.encoding == InstEncoding::SOPC) {
        EmitSOPC(inst);
        return;
    }
    IR::IREmitter& ir = emitter;
    const auto src = [&](u32 i) { return GetSrc<IR::U32>(inst.src[i]); };
    const auto src64 = [&](u32 i) { return GetSrc64<IR::U64>(inst.src[i]); };
    const auto dst = [&](const IR::U32& value) { SetDst(inst.dst[0], value); };
    const auto non_zero = [&](const IR::U32& value) { ir.SetScc(ir.INotEqual(value, ir.Imm32(0u))); };
    // Tests the whole 64-bit value, for results that are numbers. The mask operations don't use
    // this helper: they take SCC from InverseBallot.
    const auto non_zero64 = [&](const IR::U64& value) { ir.SetScc(ir.INotEqual(value, ir.Imm64(u64{0}))); };
    // d = f(s0, s1); SCC non-zero when asked.
    const auto binary = [&](auto&& f, bool scc) {
        const IR::U32 s0 = src(0);
        const IR::U32 s1 = src(1);
        const IR::U32 d{f(s0, s1)};
        dst(d);
        // With scc false the previous SCC stays in place, so a later carry, select or conditional
        // move still sees it.
        if (scc) {
            non_zero(d);
        }
    };
    const auto shift32 = [&](auto&& f) {
        // Only the low five bits of the count are used, so a count of 33 shifts by 1. SPIR-V
        // leaves a shift by the operand's width or more undefined, so the mask must come before
        // the shift.
        binary([&](const IR::U32& s0, const IR::U32& s1) { return f(s0, IR::U32{ir.BitwiseAnd(s1, ir.Imm32(31u))}); },
               true);
    };
    const auto shift64 = [&](auto&& f) {
        const IR::U64 s0 = src64(0);
        const IR::U64 s1 = src64(1);
        // Same rule as shift32 with six bits: a count of 65 shifts by 1.
        const IR::U64 count{ir.BitwiseAnd(s1, ir.Imm64(u64{63}))};
        // The masked count fits the low dword.
        const IR::U32 amount{ir.CompositeExtract(ir.UnpackUint2x32(count), 0)};
        const IR::U64 d{f(s0, amount)};
        SetDst64(inst.dst[0], d);
        non_zero64(d);
    };
    const auto unary = [&](auto&& f, bool scc) {
        const IR::U32 d{f(src(0))};
        dst(d);
        if (scc) {
            non_zero(d);
        }
    };

    switch (inst.opcode) {
    case Opcode::S_ADD_U32: {
        const IR::U32 s0 = src(0);
        const IR::U32 s1 = src(1);
        const IR::U32 d{ir.IAdd(s0, s1)};
        dst(d);
        // An unsigned sum that wrapped is smaller than either operand: 0xFFFFFFFF + 2 gives 1,
        // which is below s0, so the carry is set. S_ADDC_U32 reads this SCC as its carry in.
        ir.SetScc(ir.ILessThan(d, s0, false));
        return;
    }
    case Opcode::S_SUB_U32: {
        const IR::U32 s0 = src(0);
        const IR::U32 s1 = src(1);
        dst(IR::U32{ir.ISub(s0, s1)});
        // The subtraction borrows exactly when s1 is the larger unsigned value, as in 3 - 5.
        // S_SUBB_U32 takes this SCC as its borrow in.
        ir.SetScc(ir.IGreaterThan(s1, s0, false));
        return;
    }
    case Opcode::S_ADD_I32:
    case Opcode::S_SUB_I32: {
        const bool is_sub = inst.opcode == Opcode::S_SUB_I32;
        const IR::U32 s0 = src(0);
        const IR::U32 s1 = src(1);
        // The bits of the result are the same as for the unsigned forms. Only SCC differs: here it
        // reports signed overflow, not a carry or borrow, so it can't feed S_ADDC_U32 or
        // S_SUBB_U32 in the same way.
        const IR::U32 d{is_sub ? ir.ISub(s0, s1) : ir.IAdd(s0, s1)};
        dst(d);
        ir.SetScc(SignedOverflow(ir, s0, s1, d, is_sub));
        return;
    }
    case Opcode::S_ADDC_U32:
        S_ADDC_U32(inst);
        return;
    case Opcode::S_SUBB_U32:
        S_SUBB_U32(inst);
        return;
    case Opcode::S_MIN_I32:
    case Opcode::S_MIN_U32:
    case Opcode::S_MAX_I32:
    case Opcode::S_MAX_U32: {
        const bool is_signed = inst.opcode == Opcode::S_MIN_I32 || inst.opcode == Opcode::S_MAX_I32;
        const bool is_min = inst.opcode == Opcode::S_MIN_I32 || inst.opcode == Opcode::S_MIN_U32;
        const IR::U32 s0 = src(0);
        const IR::U32 s1 = src(1);
        const IR::U32 d = is_min ? ir.IMin(s0, s1, is_signed) : ir.IMax(s0, s1, is_signed);
        dst(d);
        // The result equals s0 when s0 was picked, and also on a tie: with both operands 5, SCC is
        // set.
        ir.SetScc(ir.IEqual(d, s0));
        return;
    }
    case Opcode::S_CSELECT_B32: {
        const IR::U32 s0 = src(0);
        const IR::U32 s1 = src(1);
        // SCC is only read here and keeps its value, so several selects in a row can use one
        // compare.
        dst(IR::U32{ir.Select(ir.GetScc(), s0, s1)});
        return;
    }
    case Opcode::S_CSELECT_B64: {
        const IR::U64 s0 = src64(0);
        const IR::U64 s1 = src64(1);
        SetDst64(inst.dst[0], IR::U64{ir.Select(ir.GetScc(), s0, s1)});
        return;
    }
    case Opcode::S_AND_B32:
        binary([&](const IR::U32& a, const IR::U32& b) { return ir.BitwiseAnd(a, b); }, true);
        return;
    case Opcode::S_ANDN2_B32:
        binary([&](const IR::U32& a, const IR::U32& b) { return ir.BitwiseAnd(a, ir.BitwiseNot(b)); }, true);
        return;
    case Opcode::S_NAND_B32:
        binary([&](const IR::U32& a, const IR::U32& b) { return ir.BitwiseNot(ir.BitwiseAnd(a, b)); }, true);
        return;
    case Opcode::S_OR_B32:
        binary([&](const IR::U32& a, const IR::U32& b) { return ir.BitwiseOr(a, b); }, true);
        return;
    case Opcode::S_XOR_B32:
        binary([&](const IR::U32& a, const IR::U32& b) { return ir.BitwiseXor(a, b); }, true);
        return;
    case Opcode::S_NOT_B32:
        unary([&](const IR::U32& a) { return ir.BitwiseNot(a); }, true);
        return;
    case Opcode::S_AND_B64:
        // The three AND forms share one handler, and the mode says where the complement goes: Src1
        // gives a & ~b, Result gives ~(a & b).
        S_AND_B64(NegateMode::None, inst);
        return;
    case Opcode::S_ANDN2_B64:
        S_AND_B64(NegateMode::Src1, inst);
        return;
    case Opcode::S_NAND_B64:
        S_AND_B64(NegateMode::Result, inst);
        return;
    case Opcode::S_OR_B64:
        // The flag picks XOR over OR and combines with the negate mode, so XNOR below is XOR with
        // its result inverted.
        S_OR_B64(NegateMode::None, false, inst);
        return;
    case Opcode::S_XOR_B64:
        S_OR_B64(NegateMode::None, true, inst);
        return;
    case Opcode::S_ORN2_B64:
        S_OR_B64(NegateMode::Src1, false, inst);
        return;
    case Opcode::S_NOR_B64:
        S_OR_B64(NegateMode::Result, false, inst);
        return;
    case Opcode::S_XNOR_B64:
        S_OR_B64(NegateMode::Result, true, inst);
        return;
    case Opcode::S_NOT_B64: {
        const IR::U64 d{ir.BitwiseNot(src64(0))};
        ir.SetScc(ir.InverseBallot(d));
        SetDst64(inst.dst[0], d);
        return;
    }
    case Opcode::S_LSHL_B32:
        shift32([&](const IR::U32& a, const IR::U32& n) { return ir.ShiftLeftLogical(a, n); });
        return;
    case Opcode::S_LSHR_B32:
        shift32([&](const IR::U32& a, const IR::U32& n) { return ir.ShiftRightLogical(a, n); });
        return;
    case Opcode::S_ASHR_I32:
        shift32([&](const IR::U32& a, const IR::U32& n) { return ir.ShiftRightArithmetic(a, n); });
        return;
    case Opcode::S_LSHL_B64:
        shift64([&](const IR::U64& a, const IR::U32& n) { return ir.ShiftLeftLogical(a, n); });
        return;
    case Opcode::S_ASHR_I64:
        shift64([&](const IR::U64& a, const IR::U32& n) { return ir.ShiftRightArithmetic(a, n); });
        return;
    case Opcode::S_BFM_B32:
        binary(
            [&](const IR::U32& a, const IR::U32& b) {
                // Builds a run of ones, with the length from the first operand and the position
                // from the second. Length 4 and position 8 give (1 << 4) - 1 = 0xF, then 0xF00.
                // Both are masked to five bits, so a length of 32 becomes 0 and yields an empty
                // mask.
                const IR::U32 ones{ir.ISub(ir.ShiftLeftLogical(ir.Imm32(1u), IR::U32{ir.BitwiseAnd(a, ir.Imm32(31u))}),
                                           ir.Imm32(1u))};
                return ir.ShiftLeftLogical(ones, IR::U32{ir.BitwiseAnd(b, ir.Imm32(31u))});
            },
            false);
        return;
    case Opcode::S_MUL_I32: {
        const IR::U32 s1 = src(1);
        const IR::U32 s0 = src(0);
        dst(IR::U32{ir.IMul(s0, s1)});
        return;
    }
    case Opcode::S_BFE_U32:
        S_BFE(inst, false);
        return;
    case Opcode::S_BFE_I32:
        S_BFE(inst, true);
        return;
    case Opcode::S_ABSDIFF_I32:
        // The difference is zero only for equal operands, so SCC tells whether they differ.
        binary([&](const IR::U32& a, const IR::U32& b) { return ir.IAbs(IR::U32{ir.ISub(a, b)}); }, true);
        return;
    case Opcode::S_MOV_B32:
        dst(src(0));
        return;
    case Opcode::S_MOV_B64:
        SetDst64(inst.dst[0], src64(0));
        return;
    case Opcode::S_WQM_B64:
        // Whole-quad mode has no meaning here: every lane that runs, runs.
        return;
    case Opcode::S_BREV_B32:
        unary([&](const IR::U32& a) { return ir.BitReverse(a); }, false);
        return;
    case Opcode::S_BCNT1_I32_B32:
        unary([&](const IR::U32& a) { return ir.BitCount(a); }, true);
        return;
    case Opcode::S_BCNT1_I32_B64: {
        const IR::U32 d = ir.BitCount(src64(0));
        dst(d);
        non_zero(d);
        return;
    }
    case Opcode::S_FF1_I32_B32:
        // FindILsb gives -1 when no bit is set, so a zero source needs no select here, unlike the
        // S_FLBIT cases.
        unary([&](const IR::U32& a) { return ir.FindILsb(a); }, false);
        return;
    case Opcode::S_FF1_I32_B64:
        dst(ir.BallotFindLsb(src64(0)));
        return;
    case Opcode::S_FLBIT_I32_B32: {
        const IR::U32 s0 = src(0);
        // Turns the index of the highest set bit into a count of leading zeros: for 1 the index is
        // 0 and the result 31, for 0x80000000 the index is 31 and the result 0.
        const IR::U32 msb{ir.ISub(ir.Imm32(31u), ir.FindUMsb(s0))};
        // FindUMsb gives -1 for zero, which would make the subtraction above yield 32. The select
        // replaces that with 0xFFFFFFFF.
        dst(IR::U32{ir.Select(ir.INotEqual(s0, ir.Imm32(0u)), msb, ir.Imm32(0xFFFFFFFFu))});
        return;
    }
    case Opcode::S_FLBIT_I32_B64: {
        const IR::U64 s0 = src64(0);
        // Counts from bit 63 across the whole value, so a source of 1 gives 63. Zero is again
        // replaced by 0xFFFFFFFF.
        const IR::U32 msb{ir.ISub(ir.Imm32(63u), ir.FindUMsb(s0))};
        dst(IR::U32{ir.Select(ir.INotEqual(s0, ir.Imm64(u64{0})), msb, ir.Imm32(0xFFFFFFFFu))});
        return;
    }
    case Opcode::S_BITSET0_B32:
        // The last argument is the bit value to store: 0 clears the chosen bit and 1 sets it.
        S_BITSET_B32(inst, 0);
        return;
    case Opcode::S_BITSET1_B32:
        S_BITSET_B32(inst, 1);
        return;
    case Opcode::S_BITSET0_B64:
        S_BITSET_B64(inst, 0);
        return;
    case Opcode::S_BITSET1_B64:
        S_BITSET_B64(inst, 1);
        return;
    case Opcode::S_AND_SAVEEXEC_B64:
        S_SAVEEXEC_B64(NegateMode::None, false, inst);
        return;
    case Opcode::S_ORN2_SAVEEXEC_B64:
        // Here Src1 inverts the old EXEC mask, not the instruction's source, so the new mask is
        // source | ~EXEC.
        S_SAVEEXEC_B64(NegateMode::Src1, true, inst);
        return;
    case Opcode::S_ABS_I32:
        unary([&](const IR::U32& a) { return ir.IAbs(a); }, true);
        return;
    default:
        LogMissingOpcode(inst);
        return;
    }
}

// In this encoding dst[0] is also an input: the compares, the add, the multiply and the
// conditional move all read the register before using it. The compares write SCC and leave the
// register alone.
void Translator::EmitSOPK(const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    switch (inst.opcode) {
    case Opcode::S_MOVK_I32:
        S_MOVK(inst, false);
        return;
    case Opcode::S_CMOVK_I32:
        S_MOVK(inst, true);
        return;
    case Opcode::S_CMPK_EQ_I32:
        S_CMPK(ConditionOp::EQ, true, inst);
        return;
    case Opcode::S_CMPK_LG_I32:
        S_CMPK(ConditionOp::LG, true, inst);
        return;
    case Opcode::S_CMPK_GT_I32:
        S_CMPK(ConditionOp::GT, true, inst);
        return;
    case Opcode::S_CMPK_GE_I32:
        S_CMPK(ConditionOp::GE, true, inst);
        return;
    case Opcode::S_CMPK_LT_I32:
        S_CMPK(ConditionOp::LT, true, inst);
        return;
    case Opcode::S_CMPK_LE_I32:
        S_CMPK(ConditionOp::LE, true, inst);
        return;
    case Opcode::S_CMPK_EQ_U32:
        S_CMPK(ConditionOp::EQ, false, inst);
        return;
    case Opcode::S_CMPK_LG_U32:
        S_CMPK(ConditionOp::LG, false, inst);
        return;
    case Opcode::S_CMPK_GT_U32:
        S_CMPK(ConditionOp::GT, false, inst);
        return;
    case Opcode::S_CMPK_GE_U32:
        S_CMPK(ConditionOp::GE, false, inst);
        return;
    case Opcode::S_CMPK_LT_U32:
        S_CMPK(ConditionOp::LT, false, inst);
        return;
    case Opcode::S_CMPK_LE_U32:
        S_CMPK(ConditionOp::LE, false, inst);
        return;
    case Opcode::S_ADDK_I32: {
        const IR::U32 old = GetSrc<IR::U32>(inst.dst[0]);
        const IR::U32 k = ir.Imm32(Simm16(inst));
        const IR::U32 d{ir.IAdd(old, k)};
        SetDst(inst.dst[0], d);
        // The sign-extended immediate serves as the second operand, so adding -1 to 0x80000000
        // gives 0x7FFFFFFF and counts as overflow.
        ir.SetScc(SignedOverflow(ir, old, k, d, false));
        return;
    }
    case Opcode::S_MULK_I32: {
        const IR::U32 old = GetSrc<IR::U32>(inst.dst[0]);
        // Only the low 32 bits of the product are kept, and SCC is left unchanged.
        SetDst(inst.dst[0], IR::U32{ir.IMul(old, ir.Imm32(Simm16(inst)))});
        return;
    }
    default:
        LogMissingOpcode(inst);
        return;
    }
}

// Handles the twelve integer compares by position in the opcode enumeration and the bit tests by a
// switch. Each of these writes SCC and no register.
void Translator::EmitSOPC(const GcnInst& inst) {
    // The signed forms first, in kind order EQ, LG, GT, GE, LT, LE.
    static constexpr std::array<ConditionOp, 6> Kinds{ConditionOp::EQ, ConditionOp::LG, ConditionOp::GT,
                                                      ConditionOp::GE, ConditionOp::LT, ConditionOp::LE};
    const u32 op = static_cast<u32>(inst.opcode);
    const u32 first_signed = static_cast<u32>(Opcode::S_CMP_EQ_I32);
    const u32 first_unsigned = static_cast<u32>(Opcode::S_CMP_EQ_U32);
    // Relies on six consecutive enumerators that start at S_CMP_EQ_I32 and follow the order of
    // Kinds: an offset of 2 selects GT. Reordering the enumeration or the table would silently
    // pick the wrong compare. The lower bound is tested first because the unsigned subtraction
    // would wrap for smaller opcodes.
    if (op >= first_signed && op < first_signed + Kinds.size()) {
        S_CMP(Kinds[op - first_signed], true, inst);
        return;
    }
    if (op >= first_unsigned && op < first_unsigned + Kinds.size()) {
        S_CMP(Kinds[op - first_unsigned], false, inst);
        return;
    }
    switch (inst.opcode) {
    case Opcode::S_BITCMP0_B32:
        S_BITCMP(false, 32, inst);
        return;
    case Opcode::S_BITCMP1_B32:
        S_BITCMP(true, 32, inst);
        return;
    case Opcode::S_BITCMP0_B64:
        S_BITCMP(false, 64, inst);
        return;
    case Opcode::S_BITCMP1_B64:
        S_BITCMP(true, 64, inst);
        return;
    default:
        LogMissingOpcode(inst);
        return;
    }
}

// Adds in two steps so that each step's wrap can be detected on its own. This continues a wide
// addition whose lower dword left its carry in SCC.
void Translator::S_ADDC_U32(const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    const IR::U32 s0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 s1 = GetSrc<IR::U32>(inst.src[1]);
    // The incoming carry must be read before SetScc below replaces it.
    const IR::U32 carry{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
    const IR::U32 t{ir.IAdd(s0, s1)};
    const IR::U32 d{ir.IAdd(t, carry)};
    SetDst(inst.dst[0], d);
    // Either step can wrap. With s0 = 0xFFFFFFFF, s1 = 0 and a carry of 1, t stays 0xFFFFFFFF
    // without wrapping, then d becomes 0, which is below t, so the carry out is set. Testing only
    // d against s0 would miss s1 = 0xFFFFFFFF with a carry, where d equals s0.
    ir.SetScc(ir.LogicalOr(ir.ILessThan(t, s0, false), ir.ILessThan(d, t, false)));
}

// The subtracting counterpart of S_ADDC_U32: SCC comes in as the borrow from the lower dword and
// goes out as the borrow for the next one.
void Translator::S_SUBB_U32(const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    const IR::U32 s0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 s1 = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 borrow{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
    const IR::U32 t{ir.ISub(s0, s1)};
    const IR::U32 d{ir.ISub(t, borrow)};
    SetDst(inst.dst[0], d);
    // The second test catches a borrow caused by the incoming one alone: 0 - 0 - 1 has t = 0, and
    // 1 > 0 sets SCC although s1 is not above s0.
    ir.SetScc(ir.LogicalOr(ir.IGreaterThan(s1, s0, false), ir.IGreaterThan(borrow, t, false)));
}

// A 64-bit mask operation: SCC first, then the destination.
static void MaskLogic(Translator& t, const GcnInst& inst, NegateMode negate,
                      IR::U64 (*op)(IR::IREmitter&, const IR::U64&, const IR::U64&)) {
    IR::IREmitter& ir = t.emitter;
    const IR::U64 s0 = t.GetSrc64<IR::U64>(inst.src[0]);
    IR::U64 s1 = t.GetSrc64<IR::U64>(inst.src[1]);
    // Src1 is applied before the operation and Result after it, so one operation covers the plain,
    // the inverted-operand and the inverted-result opcodes.
    if (negate == NegateMode::Src1) {
        s1 = IR::U64{ir.BitwiseNot(s1)};
    }
    IR::U64 d = op(ir, s0, s1);
    if (negate == NegateMode::Result) {
        d = IR::U64{ir.BitwiseNot(d)};
    }
    ir.SetScc(ir.InverseBallot(d));
    t.SetDst64(inst.dst[0], d);
}

void Translator::S_AND_B64(NegateMode negate, const GcnInst& inst) {
    MaskLogic(*this, inst, negate,
              [](IR::IREmitter& ir, const IR::U64& a, const IR::U64& b) { return IR::U64{ir.BitwiseAnd(a, b)}; });
}

// Each branch passes its own lambda. They must stay free of captures, since MaskLogic takes a
// plain function pointer.
void Translator::S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst) {
    if (is_xor) {
        MaskLogic(*this, inst, negate,
                  [](IR::IREmitter& ir, const IR::U64& a, const IR::U64& b) { return IR::U64{ir.BitwiseXor(a, b)}; });
    } else {
        MaskLogic(*this, inst, negate,
                  [](IR::IREmitter& ir, const IR::U64& a, const IR::U64& b) { return IR::U64{ir.BitwiseOr(a, b)}; });
    }
}

// Saves the current EXEC mask to the destination, then combines it with the source into a new one.
// EXEC is kept per lane in the IR, so it is gathered into a 64-bit mask for the arithmetic and
// split back into this lane's bit at the end.
void Translator::S_SAVEEXEC_B64(NegateMode negate, bool is_or, const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    IR::U64 old = ir.Ballot(ir.GetExec());
    // Read before the save: the destination may be the source's register.
    const IR::U64 src = GetSrc64<IR::U64>(inst.src[0]);
    SetDst64(inst.dst[0], old);
    if (negate == NegateMode::Src1) {
        // The inversion comes after the save, so the destination receives the true old mask.
        // Inverting earlier would store the complement.
        old = IR::U64{ir.BitwiseNot(old)};
    }
    IR::U64 result{is_or ? ir.BitwiseOr(old, src) : ir.BitwiseAnd(old, src)};
    if (negate == NegateMode::Result) {
        result = IR::U64{ir.BitwiseNot(result)};
    }
    // One bit serves both writes: after this instruction SCC equals this lane's new EXEC bit. For
    // the AND form, a lane stays on only if it was on and its source bit is set.
    const IR::U1 cond = ir.InverseBallot(result);
    ir.SetExec(cond);
    ir.SetScc(cond);
}

void Translator::S_CMP(ConditionOp cond, bool is_signed, const GcnInst& inst) {
    const IR::U32 s0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 s1 = GetSrc<IR::U32>(inst.src[1]);
    emitter.SetScc(IntegerCompare(emitter, cond, s0, s1, is_signed));
}

// The register operand sits in dst[0] and is the left side of the compare, so GT means register >
// immediate.
void Translator::S_CMPK(ConditionOp cond, bool is_signed, const GcnInst& inst) {
    const IR::U32 reg = GetSrc<IR::U32>(inst.dst[0]);
    emitter.SetScc(IntegerCompare(emitter, cond, reg, emitter.Imm32(Simm16(inst)), is_signed));
}

// Moves the selected bit down to bit 0, isolates it and compares it with the wanted value. No
// register is written. Sizes other than 32 and 64 are a caller error and reach UNREACHABLE.
void Translator::S_BITCMP(bool value, u32 bit_size, const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    IR::U32 bit;
    if (bit_size == 32) {
        const IR::U32 s0 = GetSrc<IR::U32>(inst.src[0]);
        const IR::U32 s1 = GetSrc<IR::U32>(inst.src[1]);
        // The index wraps at the operand's width, so 35 tests bit 3 here, while the 64-bit form
        // below masks with 63 and tests bit 35.
        const IR::U32 index{ir.BitwiseAnd(s1, ir.Imm32(31u))};
        bit = IR::U32{ir.BitwiseAnd(ir.ShiftRightLogical(s0, index), ir.Imm32(1u))};
    } else if (bit_size == 64) {
        const IR::U64 s0 = GetSrc64<IR::U64>(inst.src[0]);
        const IR::U32 s1 = GetSrc<IR::U32>(inst.src[1]);
        const IR::U32 index{ir.BitwiseAnd(s1, ir.Imm32(63u))};
        const IR::U64 shifted{ir.BitwiseAnd(ir.ShiftRightLogical(s0, index), ir.Imm64(u64{1}))};
        // The masked bit lies in the low dword.
        bit = IR::U32{ir.CompositeExtract(ir.UnpackUint2x32(shifted), 0)};
    } else {
        UNREACHABLE();
    }
    // With value false SCC is set when the bit is clear. For s0 = 4 and index 2 the bit is 1, so
    // S_BITCMP1_B32 sets SCC and S_BITCMP0_B32 clears it.
    ir.SetScc(ir.IEqual(bit, ir.Imm32(value ? 1u : 0u)));
}

// Extracts width bits from base starting at offset, using only the low five bits of offset and
// cutting the width at bit 31. SPIR-V leaves the extract undefined when offset plus count exceeds
// 32, so both paths clamp before emitting it.
IR::U32 Translator::ExtractField(const IR::U32& base, const IR::U32& offset, const IR::U32& width, bool is_signed) {
    IR::IREmitter& ir = emitter;
    // With both values known the clamp is done at translation time and no masking or minimum is
    // emitted. Offset 24 with width 16 becomes width min(16, 8) = 8.
    if (offset.IsImmediate() && width.IsImmediate()) {
        const u32 at = offset.GetU32() & 31;
        return ir.BitFieldExtract(base, ir.Imm32(at), ir.Imm32(std::min(width.GetU32(), 32 - at)), is_signed);
    }
    const IR::U32 at = offset.IsImmediate() ? ir.Imm32(offset.GetU32() & 31) : IR::U32{ir.BitwiseAnd(offset, ir.Imm32(31u))};
    // The masked offset is at most 31, so room lies between 1 and 32 and the subtraction can't
    // wrap.
    const IR::U32 room{ir.ISub(ir.Imm32(32u), at)};
    return ir.BitFieldExtract(base, at, ir.UMin(width, room), is_signed);
}

void Translator::S_BFE(const GcnInst& inst, bool is_signed) {
    IR::IREmitter& ir = emitter;
    const IR::U32 s0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 s1 = GetSrc<IR::U32>(inst.src[1]);
    // The second operand packs both fields: the offset in its low five bits and the width in bits
    // 16 to 22. For 0x00080004 the width is 8 and the offset 4, so bits 4 to 11 are extracted.
    const IR::U32 width = ir.BitFieldExtract(s1, ir.Imm32(16u), ir.Imm32(7u), false);
    // s1 goes in whole as the offset because ExtractField masks it to five bits, which drops the
    // width field.
    const IR::U32 d = ExtractField(s0, s1, width, is_signed);
    SetDst(inst.dst[0], d);
    ir.SetScc(ir.INotEqual(d, ir.Imm32(0u)));
}

void Translator::S_BITSET_B32(const GcnInst& inst, u32 value) {
    IR::IREmitter& ir = emitter;
    const IR::U32 s0 = GetSrc<IR::U32>(inst.src[0]);
    // The destination is read first because the instruction changes one bit and must keep the
    // other 31. SCC is not touched.
    const IR::U32 old = GetSrc<IR::U32>(inst.dst[0]);
    // Takes the low five bits of the source as the position, so the one-bit insert stays inside
    // the dword: a source of 33 addresses bit 1.
    const IR::U32 offset = ir.BitFieldExtract(s0, ir.Imm32(0u), ir.Imm32(5u));
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(old, ir.Imm32(value), offset, ir.Imm32(1u))});
}

void Translator::S_BITSET_B64(const GcnInst& inst, u32 value) {
    IR::IREmitter& ir = emitter;
    const IR::U32 s0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U64 old = GetSrc64<IR::U64>(inst.dst[0]);
    const IR::U32 offset{ir.BitwiseAnd(s0, ir.Imm32(63u))};
    // SPIR-V's bit-field insert takes 32-bit bases only: a mask does it.
    const IR::U64 bit{ir.ShiftLeftLogical(ir.Imm64(u64{1}), offset)};
    // Setting ORs the single-bit mask in, and clearing ANDs with its complement. For offset 4 the
    // mask is 0x10, and the other 63 bits pass through unchanged.
    SetDst64(inst.dst[0], value != 0 ? IR::U64{ir.BitwiseOr(old, bit)}
                                     : IR::U64{ir.BitwiseAnd(old, IR::U64{ir.BitwiseNot(bit)})});
}

// Covers the plain and the conditional move of an immediate. Neither changes SCC.
void Translator::S_MOVK(const GcnInst& inst, bool is_cmov) {
    IR::IREmitter& ir = emitter;
    const IR::U32 k = ir.Imm32(Simm16(inst));
    if (!is_cmov) {
        SetDst(inst.dst[0], k);
        return;
    }
    const IR::U32 old = GetSrc<IR::U32>(inst.dst[0]);
    // The write itself is unconditional: when SCC is clear the old value is stored back, which
    // gives the effect of no move without a branch in the IR.
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.GetScc(), k, old)});
}

} // namespace Shader::Gcn
