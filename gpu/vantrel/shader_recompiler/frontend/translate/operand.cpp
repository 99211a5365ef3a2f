// Operand access: reading a decoded source operand as an IR value of the
// asked type with its input modifiers applied, and writing a result with its
// output modifiers to the destination register. The operand kinds come from
// the game's code, so every refused kind fails the compile.
#include <bit>
#include <optional>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

using AmdGpu::NumberFormat;

// The inline float constants 240..248 as F32 and F64 bit patterns; 1/(2 pi)
// has no 64-bit form.
struct InlineFloat {
    // One constant in both widths. The table below is indexed by distance from ConstFloatPos_0_5,
    // so its order must follow the enumerators; the 0 in the last row is never read, because
    // ConstantBits64 turns that constant away first.
    u32 f32_bits;
    u64 f64_bits;
};
constexpr std::array<InlineFloat, 9> InlineFloats{{
    {0x3F000000u, 0x3FE0000000000000ull},
    {0xBF000000u, 0xBFE0000000000000ull},
    {0x3F800000u, 0x3FF0000000000000ull},
    {0xBF800000u, 0xBFF0000000000000ull},
    {0x40000000u, 0x4000000000000000ull},
    {0xC0000000u, 0xC000000000000000ull},
    {0x40800000u, 0x4010000000000000ull},
    {0xC0800000u, 0xC010000000000000ull},
    {0x3E22F983u, 0},
}};

// Relies on the float constants being consecutive enumerators between these two. InlineFloatOf
// does not check its argument, so this test has to come first.
bool IsInlineFloat(OperandField field) {
    const u32 value = static_cast<u32>(field);
    return value >= static_cast<u32>(OperandField::ConstFloatPos_0_5) &&
           value <= static_cast<u32>(OperandField::ConstFloatInvTwoPi);
}

const InlineFloat& InlineFloatOf(OperandField field) {
    return InlineFloats[static_cast<u32>(field) - static_cast<u32>(OperandField::ConstFloatPos_0_5)];
}

// The 32-bit pattern of a constant operand: integers as themselves (the
// negative ones in two's complement), floats as their F32 bits, the literal
// as it is. Nothing for any other kind.
std::optional<u32> ConstantBits32(const InstOperand& operand) {
    switch (operand.field) {
    case OperandField::InlineZero:
        return 0u;
    case OperandField::InlinePositiveInt:
        // Code 129 stands for 1 and code 192 for 64.
        return operand.code - 128;
    case OperandField::InlineNegativeInt:
        // Code 193 stands for -1: 192 - 193 wraps to 0xFFFFFFFF, the two's complement pattern.
        return 192 - operand.code;
    case OperandField::LiteralConstant:
        return operand.code;
    default:
        if (IsInlineFloat(operand.field)) {
            return InlineFloatOf(operand.field).f32_bits;
        }
        return std::nullopt;
    }
}

// The 64-bit pattern of a constant operand for a U64 or F64 source; nothing
// for kinds that are no constant or have no 64-bit form (1/(2 pi)).
std::optional<u64> ConstantBits64(const InstOperand& operand, bool is_float) {
    switch (operand.field) {
    case OperandField::InlineZero:
        return 0ull;
    case OperandField::InlinePositiveInt:
        return u64{operand.code - 128};
    case OperandField::InlineNegativeInt:
        // The subtraction is done in 64 signed bits so that the sign fills the high word: code 193
        // gives 0xFFFFFFFFFFFFFFFF. A 32-bit difference widened afterwards would give
        // 0x00000000FFFFFFFF.
        return static_cast<u64>(static_cast<s64>(192) - static_cast<s64>(operand.code));
    case OperandField::LiteralConstant:
        // A 64-bit float literal gives the high half of the double.
        return is_float ? u64{operand.code} << 32 : u64{operand.code};
    default:
        if (IsInlineFloat(operand.field) && operand.field != OperandField::ConstFloatInvTwoPi) {
            return InlineFloatOf(operand.field).f64_bits;
        }
        return std::nullopt;
    }
}

// Does not return, which lets the readers below end a branch with it and leave their result unset
// there.
[[noreturn]] void UnexpectedOperand(const InstOperand& operand) {
    UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.field));
}

// The refusal of a 32-bit reader for a kind it has no reading of.
[[noreturn]] void Refuse32(const InstOperand& operand) {
    switch (operand.field) {
    case OperandField::SdwaMarker:
        UNREACHABLE_MSG("unhandled SDWA");
    case OperandField::DppMarker:
        UNREACHABLE_MSG("unhandled DPP");
    default:
        UnexpectedOperand(operand);
    }
}

// The kinds whose 32 bits can be split into two halves. HalfRegister reads VCC_LO for any kind it
// does not name, so callers must have narrowed the kind down by this test or one of their own.
bool IsHalfRegister(OperandField field) {
    return field == OperandField::ScalarRegister || field == OperandField::VccLow ||
           field == OperandField::VectorRegister;
}

} // namespace

// The VCC, M0 and EXEC halves as U32; nothing for any other kind.
static std::optional<IR::U32> SpecialRegisterU32(IR::IREmitter& ir, const InstOperand& operand) {
    switch (operand.field) {
    case OperandField::VccLow:
        return ir.GetVccLo();
    case OperandField::VccHigh:
        return ir.GetVccHi();
    case OperandField::M0Register:
        return ir.GetM0();
    case OperandField::ExecLow:
    case OperandField::ExecHigh:
        // EXEC is kept as one boolean per invocation. The ballot collects it into a 64-bit mask,
        // of which element 0 is the low word and element 1 the high word.
        return IR::U32{ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(ir.GetExec())),
                                           operand.field == OperandField::ExecHigh ? 1 : 0)};
    default:
        return std::nullopt;
    }
}

// The 32 bits of a register operand that holds two 16-bit halves.
static IR::U32 HalfRegister(IR::IREmitter& ir, const InstOperand& operand) {
    switch (operand.field) {
    case OperandField::ScalarRegister:
        return ir.GetScalarReg<IR::U32>(Sgpr(operand.code));
    case OperandField::VectorRegister:
        return ir.GetVectorReg<IR::U32>(Vgpr(operand.code));
    default:
        return ir.GetVccLo();
    }
}

// Finds the value by kind, registers first and constants last, and then applies the modifiers. A
// kind that no branch knows ends in Refuse32, so value is set whenever the modifiers are reached.
template <>
IR::U32 Translator::GetSrc<IR::U32>(const InstOperand& operand) {
    IR::U32 value;
    if (operand.field == OperandField::ScalarRegister) {
        value = emitter.GetScalarReg<IR::U32>(Sgpr(operand.code));
    } else if (operand.field == OperandField::VectorRegister) {
        value = emitter.GetVectorReg<IR::U32>(Vgpr(operand.code));
    } else if (operand.field == OperandField::SccBit) {
        value = IR::U32{emitter.Select(emitter.GetScc(), emitter.Imm32(1u), emitter.Imm32(0u))};
    } else if (const auto special = SpecialRegisterU32(emitter, operand)) {
        value = *special;
    } else if (const auto bits = ConstantBits32(operand)) {
        value = emitter.Imm32(*bits);
    } else {
        Refuse32(operand);
    }
    // On a U32 the modifiers work on the sign bit as if the value were float bits, not as integer
    // arithmetic: neg turns 0x3F800000 (1.0) into 0xBF800000 (-1.0). abs goes first, so that both
    // together give the negated magnitude.
    if (operand.abs) {
        value = IR::U32{emitter.BitwiseAnd(value, emitter.Imm32(0x7FFFFFFFu))};
    }
    if (operand.neg) {
        value = IR::U32{emitter.BitwiseXor(value, emitter.Imm32(0x80000000u))};
    }
    return value;
}

template <>
IR::F32 Translator::GetSrc<IR::F32>(const InstOperand& operand) {
    IR::F32 value;
    if (operand.field == OperandField::ScalarRegister) {
        value = emitter.GetScalarReg<IR::F32>(Sgpr(operand.code));
    } else if (operand.field == OperandField::VectorRegister) {
        value = emitter.GetVectorReg<IR::F32>(Vgpr(operand.code));
    } else if (operand.field == OperandField::SccBit) {
        UNREACHABLE_MSG("SCC as a float operand");
    } else if (const auto special = SpecialRegisterU32(emitter, operand)) {
        // These registers are held as U32, so their bits are reinterpreted and not converted.
        value = emitter.BitCast<IR::F32, IR::U32>(*special);
    } else if (const auto bits = ConstantBits32(operand)) {
        // Integer constants keep their bit patterns: 1 reads as the
        // smallest denormal, not as 1.0.
        value = emitter.Imm32(std::bit_cast<f32>(*bits));
    } else {
        Refuse32(operand);
    }
    // Both modifiers go into one operation, with the same meaning as in the U32 reader: the
    // magnitude is taken before the negation.
    return IR::F32{emitter.FPAbsNeg(value, operand.abs, operand.neg)};
}

// Reads one half of a 32-bit register, the one op_sel picks, and widens it to 32 bits: a float
// half becomes an F32, an integer half a zero- or sign-extended U32. VCC_LO is the only special
// register accepted; other special registers and SCC end in UnexpectedOperand.
template <typename T, bool is_signed>
T Translator::GetSrc16(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    if (IsHalfRegister(operand.field)) {
        const IR::U32 reg = HalfRegister(emitter, operand);
        const IR::Value halves = emitter.Unpack2x16(is_float ? NumberFormat::Float : NumberFormat::Uint, reg);
        // The unpack gives float-typed elements even for the Uint format, where each element is an
        // integer's bit pattern; the integer branch below therefore casts back before using it.
        const IR::F32 half{emitter.CompositeExtract(halves, operand.op_sel ? 1 : 0)};
        if constexpr (is_float) {
            return IR::F32{emitter.FPAbsNeg(half, operand.abs, operand.neg)};
        } else {
            // Extracting bits 0 to 15 sets the extension: the half 0xFFFE becomes 0xFFFFFFFE (-2)
            // when signed and 0x0000FFFE (65534) when not.
            IR::U32 value = emitter.BitFieldExtract(emitter.BitCast<IR::U32, IR::F32>(half), emitter.Imm32(0u),
                                                    emitter.Imm32(16u), is_signed);
            if (operand.abs) {
                value = IR::U32{emitter.BitwiseAnd(value, emitter.Imm32(0x7FFFFFFFu))};
            }
            if (operand.neg) {
                value = IR::U32{emitter.BitwiseXor(value, emitter.Imm32(0x80000000u))};
            }
            return value;
        }
    }
    if (operand.field == OperandField::SdwaMarker || operand.field == OperandField::DppMarker) {
        LOG_ERROR("Render.Recompiler", "{}",
                  operand.field == OperandField::SdwaMarker ? "unhandled SDWA" : "unhandled DPP");
        if constexpr (is_float) {
            return emitter.Imm32(0.0f);
        } else {
            return emitter.Imm32(0u);
        }
    }
    if (ConstantBits32(operand)) {
        // Constants are read whole, as by the 32-bit reader.
        return GetSrc<T>(operand);
    }
    UnexpectedOperand(operand);
}

// Builds a 64-bit value from two 32-bit registers, the low word at the operand's code and the high
// word in the register after it: code 10 reads s10 and s11. VccLow and ExecLow stand for the whole
// 64-bit register.
template <>
IR::U64 Translator::GetSrc64<IR::U64>(const InstOperand& operand) {
    IR::U64 value;
    switch (operand.field) {
    case OperandField::ScalarRegister:
        value = emitter.PackUint2x32(emitter.CompositeConstruct(emitter.GetScalarReg(Sgpr(operand.code)),
                                                                emitter.GetScalarReg(Sgpr(operand.code) + 1)));
        break;
    case OperandField::VectorRegister:
        value = emitter.PackUint2x32(emitter.CompositeConstruct(emitter.GetVectorReg(Vgpr(operand.code)),
                                                                emitter.GetVectorReg(Vgpr(operand.code) + 1)));
        break;
    case OperandField::VccLow: {
        const IR::U32 lo = emitter.GetVccLo();
        const IR::U32 hi = emitter.GetVccHi();
        value = emitter.PackUint2x32(emitter.CompositeConstruct(lo, hi));
        break;
    }
    case OperandField::ExecLow:
        // The ballot is already the 64-bit mask, so no halves need joining.
        value = emitter.Ballot(emitter.GetExec());
        break;
    default:
        if (const auto bits = ConstantBits64(operand, false)) {
            value = emitter.Imm64(*bits);
            break;
        }
        UnexpectedOperand(operand);
    }
    // The sign bit of a 64-bit value is bit 31 of its high word.
    const auto high_word = [&](auto&& change) {
        const IR::Value halves = emitter.UnpackUint2x32(value);
        const IR::U32 lo{emitter.CompositeExtract(halves, 0)};
        const IR::U32 hi{change(IR::U32{emitter.CompositeExtract(halves, 1)})};
        value = emitter.PackUint2x32(emitter.CompositeConstruct(lo, hi));
    };
    // Same order as in the 32-bit reader: abs clears the sign before neg flips it.
    if (operand.abs) {
        high_word([&](const IR::U32& hi) { return emitter.BitwiseAnd(hi, emitter.Imm32(0x7FFFFFFFu)); });
    }
    if (operand.neg) {
        high_word([&](const IR::U32& hi) { return emitter.BitwiseXor(hi, emitter.Imm32(0x80000000u)); });
    }
    return value;
}

// Pairs registers in the same way as the U64 reader, but packs them as a double and leaves the
// modifiers to FPAbsNeg. EXEC is refused, being a mask and not a number.
template <>
IR::F64 Translator::GetSrc64<IR::F64>(const InstOperand& operand) {
    IR::F64 value;
    switch (operand.field) {
    case OperandField::ScalarRegister:
        value = emitter.PackDouble2x32(emitter.CompositeConstruct(emitter.GetScalarReg(Sgpr(operand.code)),
                                                                  emitter.GetScalarReg(Sgpr(operand.code) + 1)));
        break;
    case OperandField::VectorRegister:
        value = emitter.PackDouble2x32(emitter.CompositeConstruct(emitter.GetVectorReg(Vgpr(operand.code)),
                                                                  emitter.GetVectorReg(Vgpr(operand.code) + 1)));
        break;
    case OperandField::VccLow: {
        const IR::U32 lo = emitter.GetVccLo();
        const IR::U32 hi = emitter.GetVccHi();
        value = emitter.PackDouble2x32(emitter.CompositeConstruct(lo, hi));
        break;
    }
    case OperandField::ExecLow:
        UNREACHABLE_MSG("EXEC as a 64-bit float operand");
    default:
        if (const auto bits = ConstantBits64(operand, true)) {
            // The pattern is reinterpreted: inline integer 1 reads as the smallest denormal
            // double, not as 1.0, while a literal fills the high word.
            value = emitter.Imm64(std::bit_cast<f64>(*bits));
            break;
        }
        UnexpectedOperand(operand);
    }
    return IR::F64{emitter.FPAbsNeg(value, operand.abs, operand.neg)};
}

// Reads the two operands of a packed instruction. op_sel picks the half that feeds the low result
// and op_sel_hi the half that feeds the high one, so both may come from the same half: with both
// clear, the low half is used twice.
template <typename T, bool is_signed>
std::pair<T, T> Translator::GetSrcPk(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    T low;
    T high;
    if (IsHalfRegister(operand.field)) {
        const IR::U32 reg = HalfRegister(emitter, operand);
        const IR::Value halves = emitter.Unpack2x16(is_float ? NumberFormat::Float : NumberFormat::Uint, reg);
        const auto half = [&](bool select_high) -> T {
            const IR::F32 part{emitter.CompositeExtract(halves, select_high ? 1 : 0)};
            if constexpr (is_float) {
                return part;
            } else {
                return emitter.BitFieldExtract(emitter.BitCast<IR::U32, IR::F32>(part), emitter.Imm32(0u),
                                               emitter.Imm32(16u), is_signed);
            }
        };
        low = half(operand.op_sel);
        high = half(operand.op_sel_hi);
    } else if (const auto bits = ConstantBits32(operand)) {
        // One constant for both halves; a set selector reads zero instead.
        if constexpr (is_float) {
            const IR::F32 c = emitter.Imm32(std::bit_cast<f32>(*bits));
            low = operand.op_sel ? emitter.Imm32(0.0f) : c;
            high = operand.op_sel_hi ? emitter.Imm32(0.0f) : c;
        } else {
            const IR::U32 c = emitter.Imm32(*bits);
            low = operand.op_sel ? emitter.Imm32(0u) : c;
            high = operand.op_sel_hi ? emitter.Imm32(0u) : c;
        }
    } else {
        UnexpectedOperand(operand);
    }
    if constexpr (is_float) {
        // neg belongs to the low result and neg_hi to the high one, whichever register half each
        // was read from.
        if (operand.neg) {
            low = IR::F32{emitter.FPNeg(low)};
        }
        if (operand.neg_hi) {
            high = IR::F32{emitter.FPNeg(high)};
        }
    } else {
        // Packed integers are negated arithmetically, 5 to -5, and not by flipping bit 31 as in
        // the U32 reader.
        if (operand.neg) {
            low = IR::U32{emitter.INeg(low)};
        }
        if (operand.neg_hi) {
            high = IR::U32{emitter.INeg(high)};
        }
    }
    return {low, high};
}

// Reads a mixed-precision source, in which op_sel_hi chooses the width: clear reads the whole
// register as an F32, set reads one half and widens it. op_sel matters only in the second case,
// and constants are always taken at 32 bits.
IR::F32 Translator::GetSrcMix(const InstOperand& operand) {
    IR::F32 value;
    switch (operand.field) {
    case OperandField::ScalarRegister:
    case OperandField::VectorRegister:
    case OperandField::VccLow:
        if (operand.op_sel_hi) {
            // A half-precision source: the half op_sel selects.
            const IR::Value halves = emitter.Unpack2x16(NumberFormat::Float, HalfRegister(emitter, operand));
            value = IR::F32{emitter.CompositeExtract(halves, operand.op_sel ? 1 : 0)};
        } else if (operand.field == OperandField::VccLow) {
            value = emitter.BitCast<IR::F32, IR::U32>(emitter.GetVccLo());
        } else if (operand.field == OperandField::ScalarRegister) {
            value = emitter.GetScalarReg<IR::F32>(Sgpr(operand.code));
        } else {
            value = emitter.GetVectorReg<IR::F32>(Vgpr(operand.code));
        }
        break;
    case OperandField::VccHigh:
    case OperandField::M0Register:
    case OperandField::SccBit:
        UNREACHABLE_MSG("Operand {} as the low half of a 64-bit operand", static_cast<u32>(operand.field));
    default:
        if (const auto bits = ConstantBits32(operand)) {
            value = emitter.Imm32(std::bit_cast<f32>(*bits));
            break;
        }
        UnexpectedOperand(operand);
    }
    // Mixed precision keeps the absolute-value bit in neg_hi.
    return IR::F32{emitter.FPAbsNeg(value, operand.neg_hi, operand.neg)};
}

// Stores a 32-bit result. The multiplier and the clamp apply to float values only; a U32 goes to
// the register as it is, which SetDstPk depends on for its packed halves.
void Translator::SetDst(const InstOperand& operand, const IR::U32F32& value_in) {
    IR::U32F32 value = value_in;
    if (value.Type() == IR::Type::F32) {
        // A NaN multiplier counts as set.
        if (!(operand.multiplier == 0.0f)) {
            value = IR::U32F32{emitter.FPMul(IR::F32{value}, emitter.Imm32(operand.multiplier))};
        }
        if (operand.clamp) {
            value = IR::U32F32{emitter.FPSaturate(IR::F32{value})};
        }
    }
    // The VCC and M0 builders take U32: a float result is stored as its bits.
    const auto bits = [&] {
        return value.Type() == IR::Type::F32 ? emitter.BitCast<IR::U32, IR::F32>(IR::F32{value}) : IR::U32{value};
    };
    switch (operand.field) {
    case OperandField::ScalarRegister:
        emitter.SetScalarReg(Sgpr(operand.code), value);
        return;
    case OperandField::VectorRegister:
        emitter.SetVectorReg(Vgpr(operand.code), value);
        return;
    case OperandField::VccLow:
        emitter.SetVccLo(bits());
        return;
    case OperandField::VccHigh:
        emitter.SetVccHi(bits());
        return;
    case OperandField::M0Register:
        emitter.SetM0(bits());
        return;
    default:
        UNREACHABLE_MSG("Unknown field {}", static_cast<u32>(operand.field));
    }
}

// The 64-bit counterpart of SetDst: modifies a double, splits the value into words and stores them
// in a register pair, low word at the operand's code.
void Translator::SetDst64(const InstOperand& operand, const IR::U64F64& value_in) {
    IR::U64F64 value = value_in;
    const bool is_float = value.Type() == IR::Type::F64;
    if (is_float) {
        if (!(operand.multiplier == 0.0f)) {
            value = IR::U64F64{emitter.FPMul(IR::F64{value}, emitter.Imm64(static_cast<f64>(operand.multiplier)))};
        }
        if (operand.clamp) {
            value = IR::U64F64{emitter.FPSaturate(IR::F64{value})};
        }
    }
    // EXEC takes the mask as a whole, so it is handled before the split. The inverse ballot gives
    // each invocation its own bit of the mask, undoing the ballot with which the readers fetch
    // EXEC.
    if (operand.field == OperandField::ExecLow) {
        const IR::U64 mask = is_float ? emitter.PackUint2x32(emitter.UnpackDouble2x32(IR::F64{value})) : IR::U64{value};
        emitter.SetExec(emitter.InverseBallot(mask));
        return;
    }
    // Both words are extracted before either register is written, so the order of the two writes
    // does not affect the result.
    const IR::Value halves =
        is_float ? emitter.UnpackDouble2x32(IR::F64{value}) : emitter.UnpackUint2x32(IR::U64{value});
    const IR::U32 lo{emitter.CompositeExtract(halves, 0)};
    const IR::U32 hi{emitter.CompositeExtract(halves, 1)};
    switch (operand.field) {
    case OperandField::ScalarRegister:
        emitter.SetScalarReg(Sgpr(operand.code) + 1, hi);
        emitter.SetScalarReg(Sgpr(operand.code), lo);
        return;
    case OperandField::VectorRegister:
        emitter.SetVectorReg(Vgpr(operand.code) + 1, hi);
        emitter.SetVectorReg(Vgpr(operand.code), lo);
        return;
    case OperandField::VccLow:
        emitter.SetVccLo(lo);
        emitter.SetVccHi(hi);
        return;
    default:
        UnexpectedOperand(operand);
    }
}

// Stores a 16-bit result in one half of a register by reading the old 32 bits, inserting the new
// half and writing all of it back. is_signed matters only for the clamp of an integer value.
template <bool is_signed>
void Translator::SetDst16(const InstOperand& operand, const IR::U32F32& value_in) {
    IR::U32F32 value = value_in;
    if (value.Type() == IR::Type::F32) {
        if (!(operand.multiplier == 0.0f)) {
            value = IR::U32F32{emitter.FPMul(IR::F32{value}, emitter.Imm32(operand.multiplier))};
        }
        if (operand.clamp) {
            value = IR::U32F32{emitter.FPSaturate(IR::F32{value})};
        }
    } else if (operand.clamp) {
        // Limits the integer to what 16 bits hold: signed 40000 becomes 32767, unsigned 70000
        // becomes 65535. Without the clamp the insert below keeps the low 16 bits, and 70000 is
        // stored as 4464.
        value = is_signed ? emitter.SClamp(IR::U32{value}, emitter.Imm32(-0x8000), emitter.Imm32(0x7FFF))
                          : emitter.UMin(IR::U32{value}, emitter.Imm32(0xFFFFu));
    }
    // Must come before the read of the old contents, because HalfRegister would answer with VCC_LO
    // for any other kind.
    if (operand.field != OperandField::ScalarRegister && operand.field != OperandField::VectorRegister) {
        UnexpectedOperand(operand);
    }
    const IR::U32 old = HalfRegister(emitter, operand);
    IR::U32 bits;
    if (value.Type() == IR::Type::F32) {
        // The value is narrowed to a half, and its bits are widened to a U32, as the insert works
        // on 32-bit integers.
        const IR::F16 half{emitter.FPConvert(16, IR::F32{value})};
        bits = IR::U32{emitter.UConvert(32, emitter.BitCast<IR::U16, IR::F16>(half))};
    } else if (value.Type() == IR::Type::U32) {
        bits = IR::U32{value};
    } else {
        UNREACHABLE();
    }
    // The other half keeps its contents.
    const IR::U32 merged{
        emitter.BitFieldInsert(old, bits, emitter.Imm32(operand.op_sel ? 16u : 0u), emitter.Imm32(16u))};
    if (operand.field == OperandField::ScalarRegister) {
        emitter.SetScalarReg(Sgpr(operand.code), merged);
    } else {
        emitter.SetVectorReg(Vgpr(operand.code), merged);
    }
}

// Clamps each half on its own, packs the two into one U32 and leaves the choice of register to
// SetDst. The clamp has to be done before packing, since afterwards the halves can no longer be
// treated as separate numbers.
template <typename T, bool is_signed>
void Translator::SetDstPk(const InstOperand& operand, const std::pair<T, T>& value) {
    T low = value.first;
    T high = value.second;
    IR::U32 packed;
    if constexpr (std::is_same_v<T, IR::F32>) {
        if (operand.clamp) {
            low = IR::F32{emitter.FPSaturate(low)};
            high = IR::F32{emitter.FPSaturate(high)};
        }
        packed = emitter.Pack2x16(NumberFormat::Float, emitter.CompositeConstruct(low, high));
    } else {
        if (operand.clamp) {
            const auto clamp = [&](const IR::U32& x) {
                // The same 16-bit limits as in SetDst16, applied to each half.
                return is_signed ? emitter.SClamp(x, emitter.Imm32(-0x8000), emitter.Imm32(0x7FFF))
                                 : emitter.UMin(x, emitter.Imm32(0xFFFFu));
            };
            low = clamp(low);
            high = clamp(high);
        }
        // The pack takes float-typed elements for the Uint format as well, so the integers are
        // passed as bit patterns, mirroring the unpack in GetSrcPk.
        packed = emitter.Pack2x16(NumberFormat::Uint,
                                  emitter.CompositeConstruct(emitter.BitCast<IR::F32, IR::U32>(low),
                                                             emitter.BitCast<IR::F32, IR::U32>(high)));
    }
    // Packed as U32, so the output modifiers are not applied again.
    SetDst(operand, packed);
}

// Gives each key a VGPR of its own: the first call for a key takes the next free number, and later
// calls return the same register, so a value stored under a key can be found again. Numbers are
// only handed out here, not taken back, and running past the register file fails the compile.
IR::VectorReg Translator::GetScratchVgpr(u32 key) {
    if (const auto it = scratch_vgprs.find(key); it != scratch_vgprs.end()) {
        return it->second;
    }
    ASSERT_MSG(next_scratch_vgpr < IR::NumVectorRegs, "Out of VGPRs");
    const IR::VectorReg reg = Vgpr(next_scratch_vgpr++);
    scratch_vgprs.emplace(key, reg);
    return reg;
}

// The templates are defined in this source file, so other files can link only against the
// combinations listed here; a new one needs its own line. The float versions exist only with
// is_signed false, as the flag has no effect on them.
template IR::U32 Translator::GetSrc16<IR::U32, false>(const InstOperand&);
template IR::U32 Translator::GetSrc16<IR::U32, true>(const InstOperand&);
template IR::F32 Translator::GetSrc16<IR::F32, false>(const InstOperand&);
template std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, false>(const InstOperand&);
template std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, true>(const InstOperand&);
template std::pair<IR::F32, IR::F32> Translator::GetSrcPk<IR::F32, false>(const InstOperand&);
template void Translator::SetDst16<false>(const InstOperand&, const IR::U32F32&);
template void Translator::SetDst16<true>(const InstOperand&, const IR::U32F32&);
template void Translator::SetDstPk<IR::U32, false>(const InstOperand&, const std::pair<IR::U32, IR::U32>&);
template void Translator::SetDstPk<IR::U32, true>(const InstOperand&, const std::pair<IR::U32, IR::U32>&);
template void Translator::SetDstPk<IR::F32, false>(const InstOperand&, const std::pair<IR::F32, IR::F32>&);

} // namespace Shader::Gcn
