// The vector handlers that read or write 64-bit lane masks: compares (and the
// EXEC-narrowing CMPX forms), the float class test, adds and subtracts with
// carries, the 64-bit multiply-add and the lane select. A mask is a U64 of
// lane bits; Ballot makes one from each lane's condition and InverseBallot
// reads this lane's bit back.
#include <array>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

using IR::F32;
using IR::U1;
using IR::U32;
using IR::U64;

// The suffixes of a float compare group, in op order.
struct FloatKind {
    ConditionOp op;
    bool ordered;
    bool both_numbers; // O: neither operand is a NaN
};
// F LT EQ LE GT LG GE O U NGE NLG NGT NLE NEQ NLT TRU. The negated forms are
// the unordered comparisons: true when an operand is a NaN. O is "neither is
// a NaN", the complement of U.
constexpr std::array<FloatKind, 16> FloatKinds{{
    {ConditionOp::F, true, false},
    {ConditionOp::LT, true, false},
    {ConditionOp::EQ, true, false},
    {ConditionOp::LE, true, false},
    {ConditionOp::GT, true, false},
    {ConditionOp::LG, true, false},
    {ConditionOp::GE, true, false},
    {ConditionOp::U, true, true},
    {ConditionOp::U, true, false},
    {ConditionOp::LT, false, false},
    {ConditionOp::EQ, false, false},
    {ConditionOp::LE, false, false},
    {ConditionOp::GT, false, false},
    {ConditionOp::LG, false, false},
    {ConditionOp::GE, false, false},
    {ConditionOp::TRU, true, false},
}};

// F LT EQ LE GT NE GE T of an integer compare group.
constexpr std::array<ConditionOp, 8> IntKinds{ConditionOp::F,  ConditionOp::LT, ConditionOp::EQ, ConditionOp::LE,
                                              ConditionOp::GT, ConditionOp::LG, ConditionOp::GE, ConditionOp::TRU};

template <typename T>
U1 FloatCompare(IR::IREmitter& ir, ConditionOp op, const T& a, const T& b, bool ordered) {
    switch (op) {
    case ConditionOp::F:
        return ir.Imm1(false);
    case ConditionOp::EQ:
        return ir.FPEqual(a, b, ordered);
    case ConditionOp::LG:
        return ir.FPNotEqual(a, b, ordered);
    case ConditionOp::GT:
        return ir.FPGreaterThan(a, b, ordered);
    case ConditionOp::GE:
        return ir.FPGreaterThanEqual(a, b, ordered);
    case ConditionOp::LT:
        return ir.FPLessThan(a, b, ordered);
    case ConditionOp::LE:
        return ir.FPLessThanEqual(a, b, ordered);
    case ConditionOp::TRU:
        return ir.Imm1(true);
    case ConditionOp::U:
        return ir.LogicalOr(ir.FPIsNan(a), ir.FPIsNan(b));
    }
    UNREACHABLE();
}

u32 OpcodeValue(Opcode op) { return static_cast<u32>(op); }

// Whether `op` lies in the group of `count` compares starting at `first`;
// its index there.
bool InGroup(Opcode op, Opcode first, u32 count, u32& index) {
    const u32 value = OpcodeValue(op);
    if (value < OpcodeValue(first) || value >= OpcodeValue(first) + count) {
        return false;
    }
    index = value - OpcodeValue(first);
    return true;
}

} // namespace

IR::U1 IntegerCompare(IR::IREmitter& ir, ConditionOp op, const IR::U32U64& a, const IR::U32U64& b, bool is_signed) {
    switch (op) {
    case ConditionOp::F:
        return ir.Imm1(false);
    case ConditionOp::EQ:
        return ir.IEqual(a, b);
    case ConditionOp::LG:
        return ir.INotEqual(a, b);
    case ConditionOp::GT:
        return ir.IGreaterThan(a, b, is_signed);
    case ConditionOp::GE:
        return ir.IGreaterThanEqual(a, b, is_signed);
    case ConditionOp::LT:
        return ir.ILessThan(a, b, is_signed);
    case ConditionOp::LE:
        return ir.ILessThanEqual(a, b, is_signed);
    case ConditionOp::TRU:
        return ir.Imm1(true);
    default:
        UNREACHABLE();
    }
}

IR::U64 Translator::GetVcc64() {
    const U32 lo = emitter.GetVccLo();
    const U32 hi = emitter.GetVccHi();
    return emitter.PackUint2x32(emitter.CompositeConstruct(lo, hi));
}

void Translator::SetVcc64(const IR::U64& mask) {
    const IR::Value halves = emitter.UnpackUint2x32(mask);
    emitter.SetVccLo(U32{emitter.CompositeExtract(halves, 0)});
    emitter.SetVccHi(U32{emitter.CompositeExtract(halves, 1)});
}

// The compare result as the mask of dst1: inactive lanes' bits are 0, as
// the hardware writes them, so the mask is the same whichever lanes run the
// compare. The CMPX forms narrow EXEC to it.
static void WriteCompare(Translator& t, const GcnInst& inst, U1 cond, bool set_exec) {
    cond = t.emitter.LogicalAnd(t.emitter.GetExec(), cond);
    if (set_exec) {
        t.emitter.SetExec(cond);
    }
    t.SetDst64(inst.dst[1], t.emitter.Ballot(cond));
}

// The compares of the groups and the class test; false for another opcode.
bool Translator::EmitCompare(const GcnInst& inst) {
    u32 k = 0;
    // Float groups: the ordinary, the EXEC and the signalling forms, which
    // compare alike (there are no exceptions to signal).
    struct FloatGroup {
        Opcode first;
        bool is_64;
        bool set_exec;
    };
    static constexpr std::array<FloatGroup, 8> FloatGroups{{
        {Opcode::V_CMP_F_F32, false, false},
        {Opcode::V_CMPX_F_F32, false, true},
        {Opcode::V_CMP_F_F64, true, false},
        {Opcode::V_CMPX_F_F64, true, true},
        {Opcode::V_CMPS_F_F32, false, false},
        {Opcode::V_CMPSX_F_F32, false, true},
        {Opcode::V_CMPS_F_F64, true, false},
        {Opcode::V_CMPSX_F_F64, true, true},
    }};
    for (const FloatGroup& group : FloatGroups) {
        if (!InGroup(inst.opcode, group.first, 16, k)) {
            continue;
        }
        const FloatKind& kind = FloatKinds[k];
        if (kind.both_numbers) {
            // O: both operands are numbers.
            const auto ordered = [&](const auto& a, const auto& b) {
                return emitter.LogicalNot(emitter.LogicalOr(emitter.FPIsNan(a), emitter.FPIsNan(b)));
            };
            U1 cond;
            if (group.is_64) {
                const IR::F64 a = GetSrc64<IR::F64>(inst.src[0]);
                const IR::F64 b = GetSrc64<IR::F64>(inst.src[1]);
                cond = ordered(a, b);
            } else {
                const F32 a = GetSrc<F32>(inst.src[0]);
                const F32 b = GetSrc<F32>(inst.src[1]);
                cond = ordered(a, b);
            }
            WriteCompare(*this, inst, cond, group.set_exec);
            return true;
        }
        if (group.is_64) {
            V_CMP_F64(kind.op, group.set_exec, inst, kind.ordered);
        } else {
            V_CMP_F32(kind.op, group.set_exec, inst, kind.ordered);
        }
        return true;
    }
    struct IntGroup {
        Opcode first;
        bool is_64;
        bool is_signed;
        bool set_exec;
    };
    static constexpr std::array<IntGroup, 8> IntGroups{{
        {Opcode::V_CMP_F_I32, false, true, false},
        {Opcode::V_CMPX_F_I32, false, true, true},
        {Opcode::V_CMP_F_I64, true, true, false},
        {Opcode::V_CMPX_F_I64, true, true, true},
        {Opcode::V_CMP_F_U32, false, false, false},
        {Opcode::V_CMPX_F_U32, false, false, true},
        {Opcode::V_CMP_F_U64, true, false, false},
        {Opcode::V_CMPX_F_U64, true, false, true},
    }};
    for (const IntGroup& group : IntGroups) {
        if (!InGroup(inst.opcode, group.first, 8, k)) {
            continue;
        }
        if (group.is_64) {
            V_CMP_U64(IntKinds[k], group.is_signed, group.set_exec, inst);
        } else {
            V_CMP_U32(IntKinds[k], group.is_signed, group.set_exec, inst);
        }
        return true;
    }
    if (inst.opcode == Opcode::V_CMP_CLASS_F32) {
        V_CMP_CLASS_F32(inst);
        return true;
    }
    return false;
}

bool Translator::EmitVectorCompare(const GcnInst& inst) {
    // Every compare group lies in this span: the other vector instructions,
    // most of a shader, skip the search of the groups.
    const u32 op = OpcodeValue(inst.opcode);
    if (op >= OpcodeValue(Opcode::V_CMP_F_F32) && op <= OpcodeValue(Opcode::V_CMPX_T_U64) && EmitCompare(inst)) {
        return true;
    }
    switch (inst.opcode) {
    case Opcode::V_ADD_I32:
        V_ADD_I32(inst);
        return true;
    case Opcode::V_SUB_I32:
        V_SUB_I32(inst);
        return true;
    case Opcode::V_SUBREV_I32:
        V_SUBREV_I32(inst);
        return true;
    case Opcode::V_ADDC_U32:
        V_ADDC_U32(inst);
        return true;
    case Opcode::V_SUBB_U32:
        V_SUBB_U32(inst);
        return true;
    case Opcode::V_SUBBREV_U32:
        V_SUBBREV_U32(inst);
        return true;
    case Opcode::V_MAD_U64_U32:
        V_MAD_U64_U32(inst);
        return true;
    case Opcode::V_CNDMASK_B32:
        V_CNDMASK_B32(inst);
        return true;
    default:
        return false;
    }
}


void Translator::V_CMP_F32(ConditionOp op, bool set_exec, const GcnInst& inst, bool ordered) {
    const F32 a = GetSrc<F32>(inst.src[0]);
    const F32 b = GetSrc<F32>(inst.src[1]);
    WriteCompare(*this, inst, FloatCompare(emitter, op, a, b, ordered), set_exec);
}

void Translator::V_CMP_F64(ConditionOp op, bool set_exec, const GcnInst& inst, bool ordered) {
    const IR::F64 a = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 b = GetSrc64<IR::F64>(inst.src[1]);
    WriteCompare(*this, inst, FloatCompare(emitter, op, a, b, ordered), set_exec);
}

void Translator::V_CMP_U32(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst) {
    const U32 a = GetSrc<U32>(inst.src[0]);
    const U32 b = GetSrc<U32>(inst.src[1]);
    WriteCompare(*this, inst, IntegerCompare(emitter, op, a, b, is_signed), set_exec);
}

void Translator::V_CMP_U64(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst) {
    const U64 a = GetSrc64<U64>(inst.src[0]);
    const U64 b = GetSrc64<U64>(inst.src[1]);
    WriteCompare(*this, inst, IntegerCompare(emitter, op, a, b, is_signed), set_exec);
}

void Translator::V_CMP_CLASS_F32(const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    const F32 x = GetSrc<F32>(inst.src[0]);
    const U32 mask_value = GetSrc<U32>(inst.src[1]);
    if (!mask_value.IsImmediate()) {
        WriteCompare(*this, inst, ir.FPCmpClass32(x, mask_value), false);
        return;
    }
    // Bits 0..9: signalling NaN, quiet NaN, -inf, -normal, -denormal, -0,
    // +0, +denormal, +normal, +inf. Higher bits name no class.
    const u32 mask = mask_value.GetU32() & 0x3FF;
    U1 cond;
    if (mask == 0) {
        cond = ir.Imm1(false);
    } else if (mask == 0x3FF) {
        cond = ir.Imm1(true);
    } else if (mask == 0x3) {
        cond = ir.FPIsNan(x);
    } else if (mask == 0x204) {
        cond = ir.FPIsInf(x);
    } else {
        // The OR of the exact predicates on the bits: each class is a range
        // of the bit pattern, tested as (bits - first) < count unsigned.
        const U32 bits = ir.BitCast<U32, F32>(x);
        const U32 magnitude{ir.BitwiseAnd(bits, ir.Imm32(0x7FFFFFFFu))};
        const auto in_range = [&](const U32& value, u32 first, u32 count) {
            return ir.ILessThan(U32{ir.ISub(value, ir.Imm32(first))}, ir.Imm32(count), false);
        };
        bool first = true;
        for (u32 bit = 0; bit < 10; ++bit) {
            if (!((mask >> bit) & 1)) {
                continue;
            }
            U1 term;
            switch (bit) {
            case 0: // signalling NaN: quiet bit clear, mantissa non-zero
                term = in_range(magnitude, 0x7F800001u, 0x003FFFFFu);
                break;
            case 1: // quiet NaN
                term = ir.IGreaterThanEqual(magnitude, ir.Imm32(0x7FC00000u), false);
                break;
            case 2:
                term = ir.IEqual(bits, ir.Imm32(0xFF800000u));
                break;
            case 3:
                term = in_range(bits, 0x80800000u, 0x7F000000u);
                break;
            case 4:
                term = in_range(bits, 0x80000001u, 0x007FFFFFu);
                break;
            case 5:
                term = ir.IEqual(bits, ir.Imm32(0x80000000u));
                break;
            case 6:
                term = ir.IEqual(bits, ir.Imm32(0u));
                break;
            case 7:
                term = in_range(bits, 0x00000001u, 0x007FFFFFu);
                break;
            case 8:
                term = in_range(bits, 0x00800000u, 0x7F000000u);
                break;
            default:
                term = ir.IEqual(bits, ir.Imm32(0x7F800000u));
                break;
            }
            cond = first ? term : ir.LogicalOr(cond, term);
            first = false;
        }
    }
    WriteCompare(*this, inst, cond, false);
}

IR::U32 Translator::GetCarryIn(const GcnInst& inst) {
    const U64 mask = inst.src_count == 3 ? GetSrc64<U64>(inst.src[2]) : GetVcc64();
    return U32{emitter.Select(emitter.InverseBallot(mask), emitter.Imm32(1u), emitter.Imm32(0u))};
}

void Translator::SetCarryOut(const GcnInst& inst, const IR::U1& carry) {
    const U64 mask = emitter.Ballot(carry);
    if (inst.dst_count == 2) {
        SetDst64(inst.dst[1], mask);
    } else {
        SetVcc64(mask);
    }
}

void Translator::V_ADD_I32(const GcnInst& inst) {
    const U32 a = GetSrc<U32>(inst.src[0]);
    const U32 b = GetSrc<U32>(inst.src[1]);
    const U32 d{emitter.IAdd(a, b)};
    SetDst(inst.dst[0], d);
    SetCarryOut(inst, emitter.ILessThan(d, a, false));
}

void Translator::V_SUB_I32(const GcnInst& inst) {
    const U32 a = GetSrc<U32>(inst.src[0]);
    const U32 b = GetSrc<U32>(inst.src[1]);
    SetDst(inst.dst[0], U32{emitter.ISub(a, b)});
    SetCarryOut(inst, emitter.IGreaterThan(b, a, false));
}

void Translator::V_SUBREV_I32(const GcnInst& inst) {
    const U32 a = GetSrc<U32>(inst.src[0]);
    const U32 b = GetSrc<U32>(inst.src[1]);
    SetDst(inst.dst[0], U32{emitter.ISub(b, a)});
    SetCarryOut(inst, emitter.IGreaterThan(a, b, false));
}

void Translator::V_ADDC_U32(const GcnInst& inst) {
    const U32 a = GetSrc<U32>(inst.src[0]);
    const U32 b = GetSrc<U32>(inst.src[1]);
    const U32 cin = GetCarryIn(inst);
    const U32 t{emitter.IAdd(a, b)};
    const U32 d{emitter.IAdd(t, cin)};
    SetDst(inst.dst[0], d);
    SetCarryOut(inst, emitter.LogicalOr(emitter.ILessThan(t, a, false), emitter.ILessThan(d, t, false)));
}

// d = x - y - borrow-in, with the borrow out of either step.
static void SubtractWithBorrow(Translator& t, const GcnInst& inst, const U32& x, const U32& y) {
    IR::IREmitter& ir = t.emitter;
    const U32 cin = t.GetCarryIn(inst);
    const U32 diff{ir.ISub(x, y)};
    t.SetDst(inst.dst[0], U32{ir.ISub(diff, cin)});
    t.SetCarryOut(inst, ir.LogicalOr(ir.IGreaterThan(y, x, false), ir.IGreaterThan(cin, U32{ir.ISub(x, y)}, false)));
}

void Translator::V_SUBB_U32(const GcnInst& inst) {
    const U32 a = GetSrc<U32>(inst.src[0]);
    const U32 b = GetSrc<U32>(inst.src[1]);
    SubtractWithBorrow(*this, inst, a, b);
}

void Translator::V_SUBBREV_U32(const GcnInst& inst) {
    const U32 a = GetSrc<U32>(inst.src[0]);
    const U32 b = GetSrc<U32>(inst.src[1]);
    SubtractWithBorrow(*this, inst, b, a);
}

void Translator::V_MAD_U64_U32(const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    const U32 a = GetSrc<U32>(inst.src[0]);
    const U32 b = GetSrc<U32>(inst.src[1]);
    const U64 acc = GetSrc64<U64>(inst.src[2]);
    const U64 p{ir.IMul(U64{ir.UConvert(64, a)}, U64{ir.UConvert(64, b)})};
    const U64 d{ir.IAdd(p, acc)};
    SetDst64(inst.dst[0], d);
    // The carry goes to the scalar pair the instruction names; VCC keeps
    // whatever it holds.
    const U1 carry = ir.LogicalOr(ir.ILessThan(d, p, false), ir.ILessThan(d, acc, false));
    SetDst64(inst.dst[1], ir.Ballot(carry));
}

void Translator::V_CNDMASK_B32(const GcnInst& inst) {
    const U64 mask = inst.src[2].field == OperandField::Undefined ? GetVcc64() : GetSrc64<U64>(inst.src[2]);
    const F32 a = GetSrc<F32>(inst.src[0]);
    const F32 b = GetSrc<F32>(inst.src[1]);
    SetDst(inst.dst[0], F32{emitter.Select(emitter.InverseBallot(mask), b, a)});
}

} // namespace Shader::Gcn
