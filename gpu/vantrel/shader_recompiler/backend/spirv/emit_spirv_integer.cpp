// Integer arithmetic, shifts, bit fields, bit counts and searches,
// minimum, maximum, median and clamp, and comparisons. Results are typed
// unsigned whatever the operation's signedness: SPIR-V's signed
// instructions read their operands as two's complement.
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

// Builds the SPIR-V for the IR's integer opcodes: each function receives the ids of its operands,
// adds instructions through the context and returns the id of the result, keeping no state of its
// own. Most map to a single instruction, and macros generate the families that differ only in name
// or width. The 64-bit bit counts and searches split their operand with Halves, work on both words
// and join the answers. NoBit is what SPIR-V's 32-bit searches return when they find nothing, and
// the joined searches return it too.
constexpr u32 NoBit = 0xFFFFFFFF;

// The low and high words of a u64.
std::pair<Id, Id> Halves(EmitContext& ctx, Id x) {
    // A bitcast to a vector puts the low-order bits in component 0, so 0x0000000500000007 becomes
    // 7 and 5.
    const Id words = ctx.OpBitcast(ctx.U32[2], x);
    return {ctx.OpCompositeExtract(ctx.U32[1], words, 0), ctx.OpCompositeExtract(ctx.U32[1], words, 1)};
}

} // namespace

Id EmitIAdd32(EmitContext& ctx, IR::Inst*, Id x, Id y) {
    return ctx.OpIAdd(ctx.U32[1], x, y);
}

Id EmitIAdd64(EmitContext& ctx, Id x, Id y) {
    return ctx.OpIAdd(ctx.U64, x, y);
}

Id EmitIAddCarry32(EmitContext& ctx, Id x, Id y) {
    // SPIR-V requires a struct of two members of the operands' type here, so the two-component
    // vector type U32[2] could not take its place.
    return ctx.OpIAddCarry(ctx.full_result_u32x2, x, y);
}

Id EmitISub32(EmitContext& ctx, Id x, Id y) {
    return ctx.OpISub(ctx.U32[1], x, y);
}

Id EmitISub64(EmitContext& ctx, Id x, Id y) {
    return ctx.OpISub(ctx.U64, x, y);
}

Id EmitSMulHi(EmitContext& ctx, Id x, Id y) {
    // The operands must have the same type as the members of the signed result struct, hence the
    // casts on the way in and the cast back to unsigned at the end. Member 0 is the low word,
    // member 1 the high word.
    const Id product = ctx.OpSMulExtended(ctx.full_result_i32x2, ctx.OpBitcast(ctx.S32[1], x),
                                          ctx.OpBitcast(ctx.S32[1], y));
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], product, 1));
}

Id EmitUMulHi(EmitContext& ctx, Id x, Id y) {
    return ctx.OpCompositeExtract(ctx.U32[1], ctx.OpUMulExtended(ctx.full_result_u32x2, x, y), 1);
}

Id EmitIMul32(EmitContext& ctx, Id x, Id y) {
    return ctx.OpIMul(ctx.U32[1], x, y);
}

Id EmitIMul64(EmitContext& ctx, Id x, Id y) {
    return ctx.OpIMul(ctx.U64, x, y);
}

Id EmitSDiv32(EmitContext& ctx, Id x, Id y) {
    // Unsigned result and operand types are valid for the signed division, which requires only
    // matching widths; the instruction itself decides how the bits are read.
    return ctx.OpSDiv(ctx.U32[1], x, y);
}

Id EmitUDiv32(EmitContext& ctx, Id x, Id y) {
    return ctx.OpUDiv(ctx.U32[1], x, y);
}

Id EmitSMod32(EmitContext& ctx, Id x, Id y) {
    return ctx.OpSMod(ctx.U32[1], x, y);
}

Id EmitUMod32(EmitContext& ctx, Id x, Id y) {
    return ctx.OpUMod(ctx.U32[1], x, y);
}

Id EmitINeg32(EmitContext& ctx, Id x) {
    return ctx.OpSNegate(ctx.U32[1], x);
}

Id EmitINeg64(EmitContext& ctx, Id x) {
    return ctx.OpSNegate(ctx.U64, x);
}

Id EmitIAbs32(EmitContext& ctx, Id x) {
    return ctx.OpSAbs(ctx.U32[1], x);
}

Id EmitShiftLeftLogical32(EmitContext& ctx, Id x, Id shift) {
    return ctx.OpShiftLeftLogical(ctx.U32[1], x, shift);
}

Id EmitShiftLeftLogical64(EmitContext& ctx, Id x, Id shift) {
    return ctx.OpShiftLeftLogical(ctx.U64, x, shift);
}

Id EmitShiftRightLogical32(EmitContext& ctx, Id x, Id shift) {
    return ctx.OpShiftRightLogical(ctx.U32[1], x, shift);
}

Id EmitShiftRightLogical64(EmitContext& ctx, Id x, Id shift) {
    return ctx.OpShiftRightLogical(ctx.U64, x, shift);
}

Id EmitShiftRightArithmetic32(EmitContext& ctx, Id x, Id shift) {
    return ctx.OpShiftRightArithmetic(ctx.U32[1], x, shift);
}

Id EmitShiftRightArithmetic64(EmitContext& ctx, Id x, Id shift) {
    return ctx.OpShiftRightArithmetic(ctx.U64, x, shift);
}

#define KW_SPV_BITWISE(name)                                       \
    Id EmitBitwise##name##32(EmitContext& ctx, IR::Inst*, Id x, Id y) { \
        return ctx.OpBitwise##name(ctx.U32[1], x, y);              \
    }                                                              \
    Id EmitBitwise##name##64(EmitContext& ctx, IR::Inst*, Id x, Id y) { \
        return ctx.OpBitwise##name(ctx.U64, x, y);                 \
    }
// Each use defines the 32-bit and the 64-bit function. The complement is written out separately
// below because it has one operand and no instruction parameter.
KW_SPV_BITWISE(And)
KW_SPV_BITWISE(Or)
KW_SPV_BITWISE(Xor)
#undef KW_SPV_BITWISE

Id EmitBitwiseNot32(EmitContext& ctx, Id x) {
    return ctx.OpNot(ctx.U32[1], x);
}

Id EmitBitwiseNot64(EmitContext& ctx, Id x) {
    return ctx.OpNot(ctx.U64, x);
}

Id EmitBitFieldInsert32(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    return ctx.OpBitFieldInsert(ctx.U32[1], base, insert, offset, count);
}

// Vulkan's bit-field instructions take 32-bit integers only: a mask of
// `count` ones at `offset` does it (count 64 is every bit).
Id EmitBitFieldInsert64(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    const Id all = ctx.OpNot(ctx.U64, ctx.u64_zero_value);
    // Subtracting 1 from a single bit at position count gives that many ones: count 8 gives 0x100
    // - 1 = 0xFF, and count 0 gives no ones. A shift by 64 has an undefined result, so the select
    // takes the constant instead for that count.
    const Id ones = ctx.OpSelect(ctx.U64, ctx.OpUGreaterThanEqual(ctx.U1[1], count, ctx.ConstU32(64)), all,
                                 ctx.OpISub(ctx.U64, ctx.OpShiftLeftLogical(ctx.U64, ctx.u64_one_value, count),
                                            ctx.u64_one_value));
    // With count 8 and offset 16 the mask is 0xFF0000. The offset must be below 64, also when the
    // count is 0.
    const Id mask = ctx.OpShiftLeftLogical(ctx.U64, ones, offset);
    const Id kept = ctx.OpBitwiseAnd(ctx.U64, base, ctx.OpNot(ctx.U64, mask));
    // The shifted value is masked as well, or its bits above the field would spill into the base:
    // 0x1AB at offset 16 is 0x1AB0000, and the mask leaves 0xAB0000.
    return ctx.OpBitwiseOr(ctx.U64, kept, ctx.OpBitwiseAnd(ctx.U64, ctx.OpShiftLeftLogical(ctx.U64, insert, offset), mask));
}

Id EmitBitFieldSExtract(EmitContext& ctx, IR::Inst*, Id base, Id offset, Id count) {
    return ctx.OpBitFieldSExtract(ctx.U32[1], base, offset, count);
}

Id EmitBitFieldUExtract(EmitContext& ctx, IR::Inst*, Id base, Id offset, Id count) {
    return ctx.OpBitFieldUExtract(ctx.U32[1], base, offset, count);
}

Id EmitBitReverse32(EmitContext& ctx, Id x) {
    return ctx.OpBitReverse(ctx.U32[1], x);
}

Id EmitBitCount32(EmitContext& ctx, Id x) {
    return ctx.OpBitCount(ctx.U32[1], x);
}

Id EmitBitCount64(EmitContext& ctx, Id x) {
    const auto [lo, hi] = Halves(ctx, x);
    // The sum is at most 32 + 32 = 64, so it cannot overflow.
    return ctx.OpIAdd(ctx.U32[1], ctx.OpBitCount(ctx.U32[1], lo), ctx.OpBitCount(ctx.U32[1], hi));
}

Id EmitFindSMsb32(EmitContext& ctx, Id x) {
    return ctx.OpFindSMsb(ctx.U32[1], x);
}

Id EmitFindUMsb32(EmitContext& ctx, Id x) {
    return ctx.OpFindUMsb(ctx.U32[1], x);
}

Id EmitFindUMsb64(EmitContext& ctx, Id x) {
    const auto [lo, hi] = Halves(ctx, x);
    const Id high = ctx.OpFindUMsb(ctx.U32[1], hi);
    const Id low = ctx.OpFindUMsb(ctx.U32[1], lo);
    // The test has to look at the position before 32 is added: NoBit + 32 wraps to 31, which would
    // pass for a real position.
    const Id in_high = ctx.OpINotEqual(ctx.U1[1], high, ctx.ConstU32(NoBit));
    // For 0x0000000500000007 the high word 5 gives 2, and the result is 34. When the high word is
    // empty the low answer is passed on as it is, so an operand of 0 yields NoBit without a
    // further test.
    return ctx.OpSelect(ctx.U32[1], in_high, ctx.OpIAdd(ctx.U32[1], high, ctx.ConstU32(32)), low);
}

Id EmitFindILsb32(EmitContext& ctx, Id x) {
    return ctx.OpFindILsb(ctx.U32[1], x);
}

Id EmitFindILsb64(EmitContext& ctx, Id x) {
    const auto [lo, hi] = Halves(ctx, x);
    const Id low = ctx.OpFindILsb(ctx.U32[1], lo);
    const Id high = ctx.OpFindILsb(ctx.U32[1], hi);
    // The low word has priority here, since the lowest bit is wanted; the high word counts only
    // when the low one is empty.
    const Id in_low = ctx.OpINotEqual(ctx.U1[1], low, ctx.ConstU32(NoBit));
    const Id in_high = ctx.OpINotEqual(ctx.U1[1], high, ctx.ConstU32(NoBit));
    // The fallback is the word that gets 32 added, so it needs its own test, unlike in
    // EmitFindUMsb64. Without it an operand of 0 would yield 31 instead of NoBit.
    const Id from_high = ctx.OpSelect(ctx.U32[1], in_high, ctx.OpIAdd(ctx.U32[1], high, ctx.ConstU32(32)),
                                      ctx.ConstU32(NoBit));
    // For 0x0000000800000000 the low word has no bit and the high word gives 3, so the result is
    // 35.
    return ctx.OpSelect(ctx.U32[1], in_low, low, from_high);
}

Id EmitSMin32(EmitContext& ctx, Id x, Id y) {
    return ctx.OpSMin(ctx.U32[1], x, y);
}

Id EmitUMin32(EmitContext& ctx, Id x, Id y) {
    return ctx.OpUMin(ctx.U32[1], x, y);
}

Id EmitSMax32(EmitContext& ctx, Id x, Id y) {
    return ctx.OpSMax(ctx.U32[1], x, y);
}

Id EmitUMax32(EmitContext& ctx, Id x, Id y) {
    return ctx.OpUMax(ctx.U32[1], x, y);
}

// The three-operand instructions come from an AMD extension, so they are used only where the
// profile reports them; otherwise pairs of two-operand instructions give the same result. The
// median clamps z between the smaller and the larger of x and y. For 5, 1, 3: a = 5, b = min(5, 3)
// = 3, d = 1, and max(1, 3) = 3. With z = 9 the result is 5, with z = 0 it is 1.
#define KW_SPV_TRI(sign)                                                                   \
    Id Emit##sign##MinTri32(EmitContext& ctx, Id x, Id y, Id z) {                          \
        if (ctx.profile.supports_trinary_minmax) {                                         \
            return ctx.Op##sign##Min3AMD(ctx.U32[1], x, y, z);                             \
        }                                                                                  \
        return ctx.Op##sign##Min(ctx.U32[1], x, ctx.Op##sign##Min(ctx.U32[1], y, z));      \
    }                                                                                      \
    Id Emit##sign##MaxTri32(EmitContext& ctx, Id x, Id y, Id z) {                          \
        if (ctx.profile.supports_trinary_minmax) {                                         \
            return ctx.Op##sign##Max3AMD(ctx.U32[1], x, y, z);                             \
        }                                                                                  \
        return ctx.Op##sign##Max(ctx.U32[1], x, ctx.Op##sign##Max(ctx.U32[1], y, z));      \
    }                                                                                      \
    Id Emit##sign##MedTri32(EmitContext& ctx, Id x, Id y, Id z) {                          \
        if (ctx.profile.supports_trinary_minmax) {                                         \
            return ctx.Op##sign##Mid3AMD(ctx.U32[1], x, y, z);                             \
        }                                                                                  \
        const Id a = ctx.Op##sign##Max(ctx.U32[1], x, y);                                  \
        const Id b = ctx.Op##sign##Min(ctx.U32[1], a, z);                                  \
        const Id d = ctx.Op##sign##Min(ctx.U32[1], x, y);                                  \
        return ctx.Op##sign##Max(ctx.U32[1], d, b);                                        \
    }
KW_SPV_TRI(S)
KW_SPV_TRI(U)
#undef KW_SPV_TRI

Id EmitSClamp32(EmitContext& ctx, IR::Inst*, Id x, Id y, Id z) {
    return ctx.OpSClamp(ctx.U32[1], x, y, z);
}

Id EmitUClamp32(EmitContext& ctx, IR::Inst*, Id x, Id y, Id z) {
    return ctx.OpUClamp(ctx.U32[1], x, y, z);
}

#define KW_SPV_INT_COMPARE(name)                                   \
    Id Emit##name##32(EmitContext& ctx, Id x, Id y) {              \
        return ctx.Op##name(ctx.U1[1], x, y);                      \
    }                                                              \
    Id Emit##name##64(EmitContext& ctx, Id x, Id y) {              \
        return ctx.Op##name(ctx.U1[1], x, y);                      \
    }
// The two bodies are identical because SPIR-V takes the width from the operands and the result is
// a U1 either way; two functions exist because each width is an opcode of its own.
KW_SPV_INT_COMPARE(SLessThan)
KW_SPV_INT_COMPARE(ULessThan)
KW_SPV_INT_COMPARE(IEqual)
KW_SPV_INT_COMPARE(SLessThanEqual)
KW_SPV_INT_COMPARE(ULessThanEqual)
KW_SPV_INT_COMPARE(SGreaterThan)
KW_SPV_INT_COMPARE(UGreaterThan)
KW_SPV_INT_COMPARE(INotEqual)
KW_SPV_INT_COMPARE(SGreaterThanEqual)
KW_SPV_INT_COMPARE(UGreaterThanEqual)
#undef KW_SPV_INT_COMPARE

Id EmitMaskedBitCount32(EmitContext&, Id, Id, bool) {
    // A call means that the instruction was not lowered before emission, so the place to look is
    // the passes and not this function.
    UNREACHABLE_MSG("Unreachable instruction");
}

} // namespace Shader::Backend::SPIRV
