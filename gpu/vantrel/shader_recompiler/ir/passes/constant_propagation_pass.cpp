// Local folding: each instruction is looked at once by its opcode and either
// left alone, rewritten in place, or made redundant by pointing its readers at
// a known value (it then stays Void for dead-code elimination). Constants that
// the game supplies never stop a compile here: a fold whose result the
// hardware defines differently, or not at all, is computed as the hardware
// does or left unfolded.
#include <algorithm>
#include <bit>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

// Reads an immediate as T. Signed types are stored in their unsigned form, so they are fetched
// through the unsigned getter and cast back: 0xFFFFFFFF read as s32 is -1.
template <typename T>
T Imm(const Value& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value.GetU1();
    } else if constexpr (std::is_same_v<T, u32>) {
        return value.GetU32();
    } else if constexpr (std::is_same_v<T, s32>) {
        return static_cast<s32>(value.GetU32());
    } else if constexpr (std::is_same_v<T, u64>) {
        return value.GetU64();
    } else if constexpr (std::is_same_v<T, s64>) {
        return static_cast<s64>(value.GetU64());
    } else if constexpr (std::is_same_v<T, f32>) {
        return value.GetF32();
    }
}

// The reverse of Imm: signed results go back into their unsigned form, so folded constants have
// the same representation as the ones Imm reads.
template <typename T>
Value ToValue(T value) {
    if constexpr (std::is_same_v<T, bool>) {
        return Value{value};
    } else if constexpr (std::is_same_v<T, s32>) {
        return Value{static_cast<u32>(value)};
    } else if constexpr (std::is_same_v<T, s64>) {
        return Value{static_cast<u64>(value)};
    } else {
        return Value{value};
    }
}

// The immediate test has to come first, since only a non-immediate value refers to an instruction.
bool IsInst(const Value& value, Opcode op) {
    return !value.IsImmediate() && value.InstRef()->GetOpcode() == op;
}

// Folds an instruction whose arguments are all immediates of type T into
// func's result. False when some argument is not an immediate.
template <typename T, typename Func>
bool FoldWhenAllImmediates(Inst& inst, Func&& func) {
    if (!inst.AreAllArgsImmediates()) {
        return false;
    }
    // The number of arguments folded follows from how many T values func accepts. The result type
    // is deduced from func separately, so it may differ from T: comparisons return bool, and the
    // 64-bit bit count returns u32.
    if constexpr (std::is_invocable_v<Func, T>) {
        inst.ReplaceUsesWith(ToValue(func(Imm<T>(inst.Arg(0)))));
    } else if constexpr (std::is_invocable_v<Func, T, T>) {
        inst.ReplaceUsesWith(ToValue(func(Imm<T>(inst.Arg(0)), Imm<T>(inst.Arg(1)))));
    } else {
        inst.ReplaceUsesWith(
            ToValue(func(Imm<T>(inst.Arg(0)), Imm<T>(inst.Arg(1)), Imm<T>(inst.Arg(2)))));
    }
    return true;
}

// Commutative folding: immediates go right, and an operation on the result of
// the same operation with an immediate combines the two immediates. False
// when both arguments were immediates and the instruction was folded away.
template <typename T, typename Func>
bool FoldCommutative(Inst& inst, Func&& op) {
    // True means the instruction is still live, perhaps with new arguments, and callers then test
    // Arg(1) for an identity constant. After false it is already Void and must not be examined
    // further. The operation must be associative as well as commutative, which wrapping integer
    // arithmetic and the logical operations are.
    const Value lhs = inst.Arg(0);
    const Value rhs = inst.Arg(1);
    const bool lhs_imm = lhs.IsImmediate();
    const bool rhs_imm = rhs.IsImmediate();
    if (lhs_imm && rhs_imm) {
        inst.ReplaceUsesWith(ToValue<T>(op(Imm<T>(lhs), Imm<T>(rhs))));
        return false;
    }
    // With IAdd32, 3 + (x + 5) becomes x + 8, while 3 + y merely becomes y + 3. The inner
    // instruction is not changed, since others may read it; it only loses this reader.
    if (lhs_imm && !rhs_imm) {
        Inst* const rhs_inst = rhs.InstRef();
        if (rhs_inst->GetOpcode() == inst.GetOpcode() && rhs_inst->Arg(1).IsImmediate()) {
            const Value combined = ToValue<T>(op(Imm<T>(lhs), Imm<T>(rhs_inst->Arg(1))));
            inst.SetArg(0, rhs_inst->Arg(0));
            inst.SetArg(1, combined);
        } else {
            inst.SetArg(0, rhs);
            inst.SetArg(1, lhs);
        }
    }
    // Both flags describe the arguments as they were on entry, so this does not run on a pair the
    // branch above has just rearranged. Here (x + 5) + 3 becomes x + 8.
    if (!lhs_imm && rhs_imm) {
        Inst* const lhs_inst = lhs.InstRef();
        if (lhs_inst->GetOpcode() == inst.GetOpcode() && lhs_inst->Arg(1).IsImmediate()) {
            const Value combined = ToValue<T>(op(Imm<T>(rhs), Imm<T>(lhs_inst->Arg(1))));
            inst.SetArg(0, lhs_inst->Arg(0));
            inst.SetArg(1, combined);
        }
    }
    return true;
}

void FoldIAdd32(Inst& inst) {
    if (!FoldCommutative<u32>(inst, [](u32 a, u32 b) { return a + b; })) {
        return;
    }
    // The zero may be one that combining has just produced: (x + 5) + 0xFFFFFFFB wraps to x + 0,
    // which leaves x.
    if (inst.Arg(1).IsImmediate() && inst.Arg(1).GetU32() == 0) {
        inst.ReplaceUsesWith(inst.Arg(0));
    }
}

void FoldIMul32(Inst& inst) {
    if (!FoldCommutative<u32>(inst, [](u32 a, u32 b) { return a * b; })) {
        return;
    }
    if (!inst.Arg(1).IsImmediate()) {
        return;
    }
    // Combined factors wrap modulo 2^32, so (x * 0x10000) * 0x10000 arrives here as x * 0 and
    // gives 0 whatever x is.
    if (inst.Arg(1).GetU32() == 0) {
        inst.ReplaceUsesWith(Value{u32{0}});
    } else if (inst.Arg(1).GetU32() == 1) {
        inst.ReplaceUsesWith(inst.Arg(0));
    }
}

void FoldLogicalAnd(Inst& inst) {
    if (!FoldCommutative<bool>(inst, [](bool a, bool b) { return a && b; })) {
        return;
    }
    // After the commutative step a lone immediate sits on the right: x && true is x, and x &&
    // false is false.
    if (inst.Arg(1).IsImmediate()) {
        inst.ReplaceUsesWith(inst.Arg(1).GetU1() ? inst.Arg(0) : Value{false});
    }
}

void FoldLogicalOr(Inst& inst) {
    if (!FoldCommutative<bool>(inst, [](bool a, bool b) { return a || b; })) {
        return;
    }
    // Mirror of the AND case: x || true is true, and x || false is x.
    if (inst.Arg(1).IsImmediate()) {
        inst.ReplaceUsesWith(inst.Arg(1).GetU1() ? Value{true} : inst.Arg(0));
    }
}

void FoldLogicalNot(Inst& inst) {
    const U1 value{inst.Arg(0)};
    if (value.IsImmediate()) {
        // Two negations cancel, so the readers go straight to the inner operand. The inner
        // LogicalNot keeps its other readers.
        inst.ReplaceUsesWith(Value{!value.GetU1()});
    } else if (IsInst(value, Opcode::LogicalNot)) {
        inst.ReplaceUsesWith(value.InstRef()->Arg(0));
    }
}

void FoldDiscardCond(Inst& inst) {
    const U1 cond{inst.Arg(0)};
    if (!cond.IsImmediate()) {
        return;
    }
    // A condition known to be true makes the discard unconditional. The argument is cleared before
    // the opcode changes because ReplaceOpcode leaves use records alone. A condition known to be
    // false makes the instruction do nothing, so it becomes Void.
    if (cond.GetU1()) {
        inst.ClearArgs();
        inst.ReplaceOpcode(Opcode::Discard);
    } else {
        inst.Invalidate();
    }
}

void FoldSelect(Inst& inst) {
    const Value cond = inst.Arg(0);
    // Only the condition has to be known; the chosen arm may be any value, immediate or not.
    if (cond.IsImmediate()) {
        inst.ReplaceUsesWith(cond.GetU1() ? inst.Arg(1) : inst.Arg(2));
        return;
    }
    // Selecting true or false by a condition is the condition itself. The opcode test limits this
    // to the form whose arms are booleans.
    if (inst.GetOpcode() == Opcode::SelectU1 && inst.Arg(1) == Value{true} && inst.Arg(2) == Value{false}) {
        inst.ReplaceUsesWith(cond);
    }
}

// The partner undoes this instruction (or this one undoes the partner).
void FoldInverseFunc(Inst& inst, Opcode partner) {
    // Looks through exactly one level: PackUint2x32(UnpackUint2x32(x)) becomes x. The partner
    // instruction stays in place and only loses this reader.
    const Value arg = inst.Arg(0);
    if (IsInst(arg, partner)) {
        inst.ReplaceUsesWith(arg.InstRef()->Arg(0));
    }
}

void FoldBitCast(Inst& inst, Opcode partner) {
    const Value arg = inst.Arg(0);
    // Casts of constants keep the bit pattern, not the numeric value: 1.0f becomes 0x3F800000 and
    // the reverse. A non-immediate argument can still cancel against the opposite cast below.
    if (arg.IsImmediate()) {
        if (inst.GetOpcode() == Opcode::BitCastU32F32) {
            inst.ReplaceUsesWith(Value{std::bit_cast<u32>(arg.GetF32())});
        } else {
            inst.ReplaceUsesWith(Value{std::bit_cast<f32>(arg.GetU32())});
        }
        return;
    }
    FoldInverseFunc(inst, partner);
}

void FoldUnpack32x2(Inst& inst, Opcode pack) {
    const Value arg = inst.Arg(0);
    if (arg.IsImmediate()) {
        // The argument is F64 for the double form and U64 otherwise, so the raw 64 bits are
        // fetched by its type. The low word becomes component 0: 0x0000000200000001 unpacks to (1,
        // 2).
        const u64 bits = arg.Type() == Type::F64 ? std::bit_cast<u64>(arg.GetF64()) : arg.GetU64();
        // The pair needs an instruction of its own, which is emitted at this one's position so
        // that it comes ahead of the readers that will be pointed at it.
        IREmitter ir{inst};
        const Value pair = ir.CompositeConstruct(ir.Imm32(static_cast<u32>(bits)), ir.Imm32(static_cast<u32>(bits >> 32)));
        inst.ReplaceUsesWith(pair);
        return;
    }
    FoldInverseFunc(inst, pack);
}

// Walks from the newest insert back towards the original composite, so the latest write to a
// component wins. Extracting 1 from insert(insert(c, a, 1), b, 0) skips the outer insert, which
// wrote 0, and finds a. An empty Value means that no answer was found.
Value FoldCompositeExtractImpl(Value composite, Opcode insert, Opcode construct, u32 index) {
    while (!composite.IsImmediate()) {
        Inst* const inst = composite.InstRef();
        if (inst->GetOpcode() == construct) {
            return inst->Arg(index);
        }
        // An insert with an index unknown at compile time might have written the wanted component,
        // so the walk cannot go past it. Any other kind of producer ends the search too.
        if (inst->GetOpcode() != insert || !inst->Arg(2).IsImmediate()) {
            return {};
        }
        if (inst->Arg(2).GetU32() == index) {
            return inst->Arg(1);
        }
        composite = inst->Arg(0);
    }
    return {};
}

void FoldCompositeExtract(Inst& inst, Opcode construct, Opcode insert) {
    const Value composite = inst.Arg(0);
    const Value index = inst.Arg(1);
    if (composite.IsImmediate() || !index.IsImmediate()) {
        return;
    }
    // The helper takes insert before construct, the opposite of this function's parameter order.
    // Swapping them would read the arguments of one opcode as if they were the other's.
    if (const Value result = FoldCompositeExtractImpl(composite, insert, construct, index.GetU32())) {
        inst.ReplaceUsesWith(result);
    }
}

void FoldInverseBallot(Inst& inst) {
    const Value mask = inst.Arg(0);
    // Only a uniform mask gives every invocation the same answer: no bits set is false, all 64 set
    // is true. Any other constant depends on which invocation asks and stays unfolded.
    if (mask.IsImmediate()) {
        if (mask.GetU64() == 0) {
            inst.ReplaceUsesWith(Value{false});
        } else if (mask.GetU64() == ~u64{0}) {
            inst.ReplaceUsesWith(Value{true});
        }
        return;
    }
    // An invocation that tests its own bit in a ballot gets back the condition it voted with.
    if (IsInst(mask, Opcode::Ballot)) {
        inst.ReplaceUsesWith(mask.InstRef()->Arg(0));
    }
}

// base with bits offset .. offset + count - 1 taken from insert; offsets and
// counts past the width leave the instruction alone.
template <typename T>
void FoldBitFieldInsert(Inst& inst) {
    constexpr u32 bits = sizeof(T) * 8;
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    const T base = Imm<T>(inst.Arg(0));
    const T insert = Imm<T>(inst.Arg(1));
    const u32 offset = inst.Arg(2).GetU32();
    const u32 count = inst.Arg(3).GetU32();
    // These bounds also keep both shifts below the width of T, where C++ defines them. A count of
    // zero passes and gives an empty mask, so the result is base.
    if (offset >= bits || count >= bits) {
        return;
    }
    // With base 0, insert 0xA, offset 8 and count 4 the mask is 0xF00 and the result 0xA00. Mask
    // bits shifted beyond the top drop out, so an overlong field is cut at the width.
    const T mask = ((T{1} << count) - 1) << offset;
    inst.ReplaceUsesWith(ToValue<T>((base & ~mask) | ((insert << offset) & mask)));
}

// The hardware's bit-field extract: the offset is taken modulo 32, a count
// above 32 reads as 32, and a field reaching past bit 31 reads zeros there
// (the signed form reads the sign there, as an arithmetic shift does).
void FoldBitFieldExtract(Inst& inst, bool is_signed) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    const u32 base = inst.Arg(0).GetU32();
    // An offset of 36 therefore acts as 4, and the shifts below stay within 0 to 31.
    const u32 offset = inst.Arg(1).GetU32() & 31;
    const u32 count = std::min(inst.Arg(2).GetU32(), 32u);
    // An empty field is answered here because the sign test below shifts by count - 1, which would
    // wrap for zero.
    if (count == 0) {
        inst.ReplaceUsesWith(Value{u32{0}});
        return;
    }
    // For base 0xF0, offset 4 and count 4, both forms start with the field 0xF. The unsigned
    // result is 15; in the signed form bit 3 is set, so the bits above it are filled and the
    // result is 0xFFFFFFFF, or -1. A count of 32 skips the masks, since a 32-bit shift by 32 is
    // undefined.
    const u32 shifted = is_signed ? static_cast<u32>(static_cast<s32>(base) >> offset) : base >> offset;
    u32 field = count == 32 ? shifted : shifted & ((1u << count) - 1);
    if (is_signed && count < 32 && ((field >> (count - 1)) & 1)) {
        field |= ~((1u << count) - 1);
    }
    inst.ReplaceUsesWith(Value{field});
}

// Applies at most one case to the instruction, chosen by the opcode it has on entry. A fold may
// leave it Void, so nothing here looks at the instruction again after its case has run.
void ConstantPropagation(Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::DiscardCond:
        return FoldDiscardCond(inst);
    case Opcode::CompositeConstructU32x2:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x2);
    case Opcode::CompositeConstructU32x3:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x3);
    case Opcode::CompositeConstructU32x4:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x4);
    case Opcode::CompositeExtractU32x2:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x2, Opcode::CompositeInsertU32x2);
    case Opcode::CompositeExtractU32x3:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x3, Opcode::CompositeInsertU32x3);
    case Opcode::CompositeExtractU32x4:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x4, Opcode::CompositeInsertU32x4);
    case Opcode::CompositeExtractF32x2:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x2, Opcode::CompositeInsertF32x2);
    case Opcode::CompositeExtractF32x3:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x3, Opcode::CompositeInsertF32x3);
    case Opcode::CompositeExtractF32x4:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x4, Opcode::CompositeInsertF32x4);
    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectF32:
        return FoldSelect(inst);
    case Opcode::BitCastU32F32:
        return FoldBitCast(inst, Opcode::BitCastF32U32);
    case Opcode::BitCastF32U32:
        return FoldBitCast(inst, Opcode::BitCastU32F32);
    case Opcode::PackUint2x32:
        return FoldInverseFunc(inst, Opcode::UnpackUint2x32);
    case Opcode::PackDouble2x32:
        return FoldInverseFunc(inst, Opcode::UnpackDouble2x32);
    case Opcode::UnpackUint2x32:
        return FoldUnpack32x2(inst, Opcode::PackUint2x32);
    case Opcode::UnpackDouble2x32:
        return FoldUnpack32x2(inst, Opcode::PackDouble2x32);
// Each use expands to two cases, so a format cancels in both directions: a pack of its own unpack
// and an unpack of its own pack. Constant arguments are not evaluated for these formats.
#define KW_PACK_PAIR(format)                                                                                 \
    case Opcode::Pack##format:                                                                               \
        return FoldInverseFunc(inst, Opcode::Unpack##format);                                                \
    case Opcode::Unpack##format:                                                                             \
        return FoldInverseFunc(inst, Opcode::Pack##format);
        KW_PACK_PAIR(Unorm2x16)
        KW_PACK_PAIR(Snorm2x16)
        KW_PACK_PAIR(Uint2x16)
        KW_PACK_PAIR(Sint2x16)
        KW_PACK_PAIR(Half2x16)
        KW_PACK_PAIR(Unorm4x8)
        KW_PACK_PAIR(Snorm4x8)
        KW_PACK_PAIR(Uint4x8)
        KW_PACK_PAIR(Sint4x8)
        KW_PACK_PAIR(Ufloat10_11_11)
        KW_PACK_PAIR(Unorm2_10_10_10)
        KW_PACK_PAIR(Snorm2_10_10_10)
        KW_PACK_PAIR(Uint2_10_10_10)
        KW_PACK_PAIR(Sint2_10_10_10)
#undef KW_PACK_PAIR
    case Opcode::FPNeg32:
        // Flipping the sign bit works for every input, including zeros and NaNs: 0.0 becomes -0.0,
        // which 0 - a would not give.
        FoldWhenAllImmediates<f32>(inst, [](f32 a) { return std::bit_cast<f32>(std::bit_cast<u32>(a) ^ 0x80000000u); });
        return;
    case Opcode::IAdd32:
        return FoldIAdd32(inst);
    case Opcode::ISub32:
        // Subtraction is not commutative, so it skips the reordering used for addition and folds
        // only when both sides are known. It wraps: 1 - 2 gives 0xFFFFFFFF.
        FoldWhenAllImmediates<u32>(inst, [](u32 a, u32 b) { return a - b; });
        return;
    case Opcode::IMul32:
        return FoldIMul32(inst);
    case Opcode::UDiv32:
    case Opcode::UMod32:
        // A zero divisor has no compile-time value: the host computes it.
        if (inst.AreAllArgsImmediates() && inst.Arg(1).GetU32() != 0) {
            // Both opcodes share the operands: 17 and 5 give 3 for UDiv32 and 2 for UMod32.
            const u32 a = inst.Arg(0).GetU32();
            const u32 b = inst.Arg(1).GetU32();
            inst.ReplaceUsesWith(Value{inst.GetOpcode() == Opcode::UDiv32 ? a / b : a % b});
        }
        return;
    case Opcode::ShiftLeftLogical32:
        // Only the low five bits of the count are used, so 33 shifts by 1. The mask also keeps the
        // C++ shift defined.
        FoldWhenAllImmediates<u32>(inst, [](u32 a, u32 b) { return a << (b & 31); });
        return;
    case Opcode::ShiftRightLogical32:
        FoldWhenAllImmediates<u32>(inst, [](u32 a, u32 b) { return a >> (b & 31); });
        return;
    case Opcode::ShiftRightArithmetic32:
        // Reading the operands as s32 makes the shift copy the sign: 0x80000000 shifted by 4 gives
        // 0xF8000000.
        FoldWhenAllImmediates<s32>(inst, [](s32 a, s32 b) { return a >> (b & 31); });
        return;
    case Opcode::BitwiseAnd32:
        FoldWhenAllImmediates<u32>(inst, [](u32 a, u32 b) { return a & b; });
        return;
    case Opcode::BitwiseOr32:
        FoldWhenAllImmediates<u32>(inst, [](u32 a, u32 b) { return a | b; });
        return;
    case Opcode::BitwiseXor32:
        FoldWhenAllImmediates<u32>(inst, [](u32 a, u32 b) { return a ^ b; });
        return;
    case Opcode::BitwiseAnd64:
        FoldWhenAllImmediates<u64>(inst, [](u64 a, u64 b) { return a & b; });
        return;
    case Opcode::BitwiseOr64:
        FoldWhenAllImmediates<u64>(inst, [](u64 a, u64 b) { return a | b; });
        return;
    case Opcode::BitFieldInsert32:
        return FoldBitFieldInsert<u32>(inst);
    case Opcode::BitFieldInsert64:
        return FoldBitFieldInsert<u64>(inst);
    case Opcode::BitFieldSExtract:
        return FoldBitFieldExtract(inst, true);
    case Opcode::BitFieldUExtract:
        return FoldBitFieldExtract(inst, false);
    case Opcode::BitReverse32:
        FoldWhenAllImmediates<u32>(inst, [](u32 a) {
            u32 r = 0;
            for (u32 i = 0; i < 32; ++i) {
                // Bit i moves to bit 31 - i, so 1 becomes 0x80000000.
                r |= ((a >> i) & 1) << (31 - i);
            }
            return r;
        });
        return;
    case Opcode::BitCount32:
        FoldWhenAllImmediates<u32>(inst, [](u32 a) { return static_cast<u32>(std::popcount(a)); });
        return;
    case Opcode::BitCount64:
        // The argument is 64 bits wide but the count, at most 64, is returned as u32, so the
        // folded value is a 32-bit immediate.
        FoldWhenAllImmediates<u64>(inst, [](u64 a) { return static_cast<u32>(std::popcount(a)); });
        return;
    case Opcode::BitwiseNot32:
        FoldWhenAllImmediates<u32>(inst, [](u32 a) { return ~a; });
        return;
    case Opcode::UMin32:
        FoldWhenAllImmediates<u32>(inst, [](u32 a, u32 b) { return std::min(a, b); });
        return;
    case Opcode::UMax32:
        FoldWhenAllImmediates<u32>(inst, [](u32 a, u32 b) { return std::max(a, b); });
        return;
// The type column decides how the same bits compare: 0xFFFFFFFF < 1 is true as s32, where it reads
// as -1, and false as u32. Each expression yields a bool, so the folded value is a U1.
#define KW_COMPARE(name, type, expr)                                                                         \
    case Opcode::name:                                                                                       \
        FoldWhenAllImmediates<type>(inst, [](type a, type b) { return expr; });                              \
        return;
        KW_COMPARE(SLessThan32, s32, a < b)
        KW_COMPARE(SLessThan64, s64, a < b)
        KW_COMPARE(ULessThan32, u32, a < b)
        KW_COMPARE(ULessThan64, u64, a < b)
        KW_COMPARE(IEqual32, u32, a == b)
        KW_COMPARE(IEqual64, u64, a == b)
        KW_COMPARE(SLessThanEqual32, s32, a <= b)
        KW_COMPARE(SLessThanEqual64, s64, a <= b)
        KW_COMPARE(ULessThanEqual32, u32, a <= b)
        KW_COMPARE(ULessThanEqual64, u64, a <= b)
        KW_COMPARE(SGreaterThan32, s32, a > b)
        KW_COMPARE(SGreaterThan64, s64, a > b)
        KW_COMPARE(UGreaterThan32, u32, a > b)
        KW_COMPARE(UGreaterThan64, u64, a > b)
        KW_COMPARE(INotEqual32, u32, a != b)
        KW_COMPARE(INotEqual64, u64, a != b)
        KW_COMPARE(SGreaterThanEqual32, s32, a >= b)
        KW_COMPARE(SGreaterThanEqual64, s64, a >= b)
        KW_COMPARE(UGreaterThanEqual32, u32, a >= b)
        KW_COMPARE(UGreaterThanEqual64, u64, a >= b)
#undef KW_COMPARE
    case Opcode::LogicalOr:
        return FoldLogicalOr(inst);
    case Opcode::LogicalAnd:
        return FoldLogicalAnd(inst);
    case Opcode::LogicalNot:
        return FoldLogicalNot(inst);
    case Opcode::ConvertF16F32:
        return FoldInverseFunc(inst, Opcode::ConvertF32F16);
    case Opcode::ConvertF32F16:
        return FoldInverseFunc(inst, Opcode::ConvertF16F32);
    case Opcode::ConvertF32U32:
        // Converts the numeric value, unlike a bit cast. Integers beyond 24 significant bits may
        // be rounded.
        FoldWhenAllImmediates<u32>(inst, [](u32 a) { return static_cast<f32>(a); });
        return;
    case Opcode::InverseBallot:
        return FoldInverseBallot(inst);
    default:
        return;
    }
}

} // namespace

// Recognises a composite taken apart and put back together unchanged: construct(extract(v, 0),
// extract(v, 1)) becomes v. Since the extract opcode names the vector width, building a pair from
// two parts of a wider vector does not match.
void FoldCompositeConstruct(IR::Inst& inst, IR::Opcode extract) {
    IR::Value source;
    for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
        const Value arg = inst.Arg(i);
        if (!IsInst(arg, extract)) {
            return;
        }
        const IR::Inst* const part = arg.InstRef();
        // Each part must come from the same position it is put into, so a swizzle such as (v.y,
        // v.x) is left as it is.
        if (part->Arg(1) != IR::Value{static_cast<u32>(i)}) {
            return;
        }
        // The first part sets the source and every later part must agree with it; one component
        // from elsewhere ends the fold with nothing changed.
        if (i == 0) {
            source = part->Arg(0);
        } else if (part->Arg(0) != source) {
            return;
        }
    }
    inst.ReplaceUsesWith(source);
}

void ConstantPropagationPass(std::vector<IR::Block*>& blocks) {
    // Blocks are visited last to first, but instructions within a block first to last. A chain
    // inside one block therefore collapses in a single run: x + 1, then + 2, then + 4 ends as x +
    // 7. An operand from an earlier block is normally still unfolded when its reader is visited,
    // and the reader is not visited again.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        // Folded instructions turn Void but stay linked in the block, so the iteration remains
        // valid while ConstantPropagation rewrites them.
        for (Inst& inst : **it) {
            ConstantPropagation(inst);
        }
    }
}

} // namespace Shader::Optimization
