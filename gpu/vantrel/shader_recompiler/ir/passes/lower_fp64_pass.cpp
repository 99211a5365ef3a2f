/*
 * Rewrites a program's double arithmetic as f32 arithmetic in one walk over its blocks.
 * Arithmetic, comparisons and integer conversions keep their instruction and only change opcode
 * through the Twin table, so their readers need no update. Where a double is assembled from two
 * dwords or taken apart, integer code re-biases the exponent and resizes the mantissa between the
 * two layouts. Conversions between f32 and f64 vanish, because both sides are then f32. Results
 * therefore have only f32 range and precision.
 */
#include "shader_recompiler/ir/passes/lower_fp64_pass.h"

#include <optional>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// The 64-bit operations with a 32-bit twin of the same arguments.
#define KW_FP64_TWINS(X)                                                                                        \
    X(FPAbs64, FPAbs32) X(FPAdd64, FPAdd32) X(FPFma64, FPFma32) X(FPMax64, FPMax32) X(FPMin64, FPMin32)         \
    X(FPMul64, FPMul32) X(FPDiv64, FPDiv32) X(FPNeg64, FPNeg32) X(FPRecip64, FPRecip32)                         \
    X(FPRecipSqrt64, FPRecipSqrt32) X(FPSaturate64, FPSaturate32) X(FPClamp64, FPClamp32)                       \
    X(FPRoundEven64, FPRoundEven32) X(FPFloor64, FPFloor32) X(FPCeil64, FPCeil32) X(FPTrunc64, FPTrunc32)       \
    X(FPFract64, FPFract32) X(FPFrexpSig64, FPFrexpSig32) X(FPFrexpExp64, FPFrexpExp32)                         \
    X(FPOrdEqual64, FPOrdEqual32) X(FPUnordEqual64, FPUnordEqual32) X(FPOrdNotEqual64, FPOrdNotEqual32)         \
    X(FPUnordNotEqual64, FPUnordNotEqual32) X(FPOrdLessThan64, FPOrdLessThan32)                                 \
    X(FPUnordLessThan64, FPUnordLessThan32) X(FPOrdGreaterThan64, FPOrdGreaterThan32)                           \
    X(FPUnordGreaterThan64, FPUnordGreaterThan32) X(FPOrdLessThanEqual64, FPOrdLessThanEqual32)                 \
    X(FPUnordLessThanEqual64, FPUnordLessThanEqual32) X(FPOrdGreaterThanEqual64, FPOrdGreaterThanEqual32)       \
    X(FPUnordGreaterThanEqual64, FPUnordGreaterThanEqual32) X(FPIsNan64, FPIsNan32) X(FPIsInf64, FPIsInf32)     \
    X(ConvertS32F64, ConvertS32F32) X(ConvertF64S32, ConvertF32S32) X(ConvertF64U32, ConvertF32U32)

// Serves as both lookup and membership test, with nullopt for an opcode that has no twin. Being
// constexpr, it can also build the opcode set in LowerFp64ToFp32 at compile time.
constexpr std::optional<Opcode> Twin(Opcode op) {
    switch (op) {
#define KW_TWIN_CASE(wide, narrow) \
    case Opcode::wide:             \
        return Opcode::narrow;
        KW_FP64_TWINS(KW_TWIN_CASE)
#undef KW_TWIN_CASE
    default:
        return std::nullopt;
    }
}

IR::U32 Field(IR::IREmitter& ir, const IR::U32& word, u32 offset, u32 count) {
    return ir.BitFieldExtract(word, ir.Imm32(offset), ir.Imm32(count));
}

IR::U32 Shl(IR::IREmitter& ir, const IR::U32& value, u32 shift) {
    return IR::U32{ir.ShiftLeftLogical(value, ir.Imm32(shift))};
}

IR::U32 Or(IR::IREmitter& ir, const IR::U32& a, const IR::U32& b) {
    return IR::U32{ir.BitwiseOr(a, b)};
}

IR::U32 Choose(IR::IREmitter& ir, const IR::U1& condition, const IR::U32& yes, const IR::U32& no) {
    return IR::U32{ir.Select(condition, yes, no)};
}

} // namespace

IR::Value PackedF64ToF32(IR::IREmitter& ir, const IR::Value& packed) {
    const IR::U32 low{ir.CompositeExtract(packed, 0)};
    const IR::U32 high{ir.CompositeExtract(packed, 1)};
    const IR::U32 sign = Field(ir, high, 31, 1);
    const IR::U32 e = Field(ir, high, 20, 11);
    const IR::U32 high_mantissa = Field(ir, high, 0, 20);
    // The f32 mantissa takes the 20 bits of the high word and the top 3 of the low word; the other
    // 29 bits are cut off without rounding.
    const IR::U32 kept = Or(ir, Shl(ir, high_mantissa, 3), Field(ir, low, 29, 3));
    // Doubles below the f32 normal range underflow to signed zero, those
    // above it overflow to signed infinity; NaNs stay NaNs with the quiet
    // bit set, also when the kept mantissa bits are all zero.
    const IR::U1 is_special = ir.IEqual(e, ir.Imm32(2047u));
    const IR::U1 is_nan = ir.LogicalAnd(is_special, ir.INotEqual(Or(ir, high_mantissa, low), ir.Imm32(0u)));
    // The exponent biases differ by 1023 - 127 = 896. Exponent 897 becomes 1 and 1150 becomes 254,
    // the ends of the normal f32 range; 896 and below, or 1151 and above, have no normal f32
    // exponent.
    const IR::U1 underflow = ir.ILessThanEqual(e, ir.Imm32(896u), false);
    const IR::U1 overflow = ir.LogicalOr(is_special, ir.IGreaterThanEqual(e, ir.Imm32(896u + 255u), false));
    // Wraps around when e is below 896, but the underflow choice then discards it.
    const IR::U32 rebiased{ir.ISub(e, ir.Imm32(896u))};
    const IR::U32 exponent =
        Choose(ir, underflow, ir.Imm32(0u), Choose(ir, overflow, ir.Imm32(255u), rebiased));
    // A NaN also counts as overflow, so it must be chosen first, or its mantissa would be cleared
    // and it would turn into infinity.
    const IR::U32 m = Choose(ir, is_nan, Or(ir, kept, ir.Imm32(0x400000u)),
                             Choose(ir, ir.LogicalOr(underflow, overflow), ir.Imm32(0u), kept));
    // For example, 1.5 arrives as high 0x3FF80000 and low 0: exponent 1023 becomes 127, mantissa
    // 0x80000 becomes 0x400000, and the bits are 0x3FC00000.
    const IR::U32 bits = Or(ir, Or(ir, Shl(ir, sign, 31), Shl(ir, exponent, 23)), m);
    return ir.BitCast<IR::F32, IR::U32>(bits);
}

IR::Value F32ToPackedF64(IR::IREmitter& ir, const IR::Value& value) {
    const IR::U32 bits = ir.BitCast<IR::U32, IR::F32>(IR::F32{value});
    const IR::U32 sign = Field(ir, bits, 31, 1);
    const IR::U32 e = Field(ir, bits, 23, 8);
    const IR::U32 m = Field(ir, bits, 0, 23);
    const IR::U32 rebiased{ir.IAdd(e, ir.Imm32(896u))};
    // The two end values need their own mapping: merely rebiased, a zero would become 2^-127 and
    // an infinity 2^128.
    const IR::U32 exponent = Choose(ir, ir.IEqual(e, ir.Imm32(0u)), ir.Imm32(0u),
                                    Choose(ir, ir.IEqual(e, ir.Imm32(255u)), ir.Imm32(2047u), rebiased));
    // The 23 mantissa bits straddle the words: the lowest 3 fill bits 29 to 31 of the low word,
    // the upper 20 go to the high word. A mantissa of 5 gives a low word of 0xA0000000 and adds
    // nothing to the high one.
    const IR::U32 low = Shl(ir, Field(ir, m, 0, 3), 29);
    const IR::U32 high = Or(ir, Or(ir, Shl(ir, sign, 31), Shl(ir, exponent, 20)), Field(ir, m, 3, 20));
    return ir.CompositeConstruct(low, high);
}

void LowerFp64ToFp32(IR::Program& program) {
    // Must cover each opcode the loop below handles, or a block holding only the one left out
    // could be skipped.
    static constexpr IR::OpcodeSet lowered = IR::OpcodeSet::Where([](Opcode op) {
        return Twin(op) || op == Opcode::PackDouble2x32 || op == Opcode::UnpackDouble2x32 ||
               op == Opcode::ConvertF32F64 || op == Opcode::ConvertF64F32;
    });
    for (IR::Block* const block : program.blocks) {
        if (!block->MayHold(lowered)) {
            continue;
        }
        for (IR::Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (const std::optional<Opcode> twin = Twin(op)) {
                inst.ReplaceOpcode(*twin);
                // Double constants become their f32 values, as the values
                // they meet do.
                for (std::size_t k = 0; k < inst.NumArgs(); ++k) {
                    const IR::Value arg = inst.Arg(k);
                    if (arg.IsImmediate() && arg.Type() == IR::Type::F64) {
                        inst.SetArg(k, IR::Value{static_cast<f32>(arg.GetF64())});
                    }
                }
                continue;
            }
            switch (op) {
            case Opcode::PackDouble2x32: {
                IR::IREmitter ir{inst};
                inst.ReplaceUsesWith(PackedF64ToF32(ir, inst.Arg(0)));
                break;
            }
            case Opcode::UnpackDouble2x32: {
                IR::IREmitter ir{inst};
                inst.ReplaceUsesWith(F32ToPackedF64(ir, inst.Arg(0)));
                break;
            }
            // With both sides held as f32, the conversion is the identity and its readers take the
            // argument directly.
            case Opcode::ConvertF32F64:
            case Opcode::ConvertF64F32:
                inst.ReplaceUsesWith(inst.Arg(0));
                break;
            default:
                break;
            }
        }
    }
}

} // namespace Shader::Optimization
