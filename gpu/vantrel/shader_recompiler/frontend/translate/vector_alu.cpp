// The vector ALU dispatcher and its plain arithmetic, conversion, bit and
// shift handlers. Compares and carries, the special operations, the 16-bit
// and packed forms and the lane operations have their own files; this
// dispatcher asks them in turn. Every handler reads its sources before it
// writes, and leaves all modifiers to the operand access.
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

using IR::F32;
using IR::F64;
using IR::U32;
using IR::U64;

} // namespace

// Emits the IR for one vector instruction. The other vector handlers get the first chance to claim
// the opcode; otherwise the switch pairs one IR operation with a helper that fixes operand types
// and read order. Every path ends in a return, so an opcode is handled exactly once or falls to
// the default and is reported.
void Translator::EmitVectorAlu(const GcnInst& inst) {
    if (inst.opcode == Opcode::V_NOP) {
        return;
    }
    // Each call returns true once it has emitted the whole instruction, and || stops there, so an
    // opcode claimed here never reaches the switch below. EmitLaneOperation claims nothing at
    // present, so lane opcodes run on to the default case.
    if (EmitVectorCompare(inst) || EmitVectorSpecial(inst) || EmitVectorPacked(inst) || EmitLaneOperation(inst)) {
        return;
    }
    IR::IREmitter& ir = emitter;
    // These lambdas take an operand index and emit the read when called, not here. The requested
    // type matters: src_f and src_u can name the same operand, but hand the IR a float or an
    // integer, while the 64-bit pair goes through GetSrc64.
    const auto src_f = [&](u32 i) { return GetSrc<F32>(inst.src[i]); };
    const auto src_u = [&](u32 i) { return GetSrc<U32>(inst.src[i]); };
    const auto src_d = [&](u32 i) { return GetSrc64<F64>(inst.src[i]); };
    const auto src_q = [&](u32 i) { return GetSrc64<U64>(inst.src[i]); };
    // Only dst[0] is written in this function. Handlers with a second result, such as the lane
    // mask of a compare, write dst[1] themselves and have returned before this point.
    const auto set = [&](const IR::U32F32& value) { SetDst(inst.dst[0], value); };
    const auto set64 = [&](const IR::U64F64& value) { SetDst64(inst.dst[0], value); };
    // Sources in order, then the result.
    const auto f1 = [&](auto&& f) { set(F32{f(src_f(0))}); };
    // The named locals pin the order of the emitted reads; as arguments of one call, C++ would
    // leave that order unspecified.
    const auto f2 = [&](auto&& f) {
        const F32 a = src_f(0);
        const F32 b = src_f(1);
        set(F32{f(a, b)});
    };
    const auto f3 = [&](auto&& f) {
        const F32 a = src_f(0);
        const F32 b = src_f(1);
        const F32 c = src_f(2);
        set(F32{f(a, b, c)});
    };
    // For operations that are double on both sides. Conversions that change width cannot use it
    // and pair a source reader with set or set64 by hand.
    const auto d1 = [&](auto&& f) { set64(F64{f(src_d(0))}); };
    const auto d2 = [&](auto&& f) {
        const F64 a = src_d(0);
        const F64 b = src_d(1);
        set64(F64{f(a, b)});
    };
    const auto u1 = [&](auto&& f) { set(U32{f(src_u(0))}); };
    const auto u2 = [&](auto&& f) {
        const U32 a = src_u(0);
        const U32 b = src_u(1);
        set(U32{f(a, b)});
    };
    const auto u3 = [&](auto&& f) {
        const U32 a = src_u(0);
        const U32 b = src_u(1);
        const U32 c = src_u(2);
        set(U32{f(a, b, c)});
    };
    // Keeps the low five bits of a count, as the 32-bit shifts require: 33 shifts by 1, and 32
    // shifts by 0 and leaves the value unchanged.
    const auto mask31 = [&](const U32& count) { return U32{ir.BitwiseAnd(count, ir.Imm32(31u))}; };
    // 64-bit shifts: the count is read as 64 bits and masked to 6.
    const auto shift64 = [&](auto&& f) {
        const U64 a = src_q(0);
        const U64 b = src_q(1);
        // After the mask the upper word is zero, so taking element 0 of the unpacked pair loses
        // nothing. A count of 65 becomes 1.
        const U64 count{ir.BitwiseAnd(b, ir.Imm64(u64{63}))};
        set64(U64{f(a, U32{ir.CompositeExtract(ir.UnpackUint2x32(count), 0)})});
    };
    // Widens the low 24 bits to 32 and ignores bits 24 to 31. 0x00FFFFFF becomes -1 when signed
    // and 16777215 when not.
    const auto extract24 = [&](const U32& x, bool is_signed) {
        return ir.BitFieldExtract(x, ir.Imm32(0u), ir.Imm32(24u), is_signed);
    };
    // Byte n, from 0 to 3, as a float without normalising: with n = 2, 0x11223344 gives bits 16 to
    // 23, which is 0x22, hence 34.0.
    const auto ubyte = [&](u32 n) {
        const U32 a = src_u(0);
        set(F32{ir.ConvertUToF(32, 32, ir.BitFieldExtract(a, ir.Imm32(8 * n), ir.Imm32(8u), false))});
    };

    switch (inst.opcode) {
    case Opcode::V_ADD_F32:
        f2([&](const F32& a, const F32& b) { return ir.FPAdd(a, b); });
        return;
    case Opcode::V_SUB_F32:
        f2([&](const F32& a, const F32& b) { return ir.FPSub(a, b); });
        return;
    // The REV form swaps the operands after they are read in the usual order: sources 1 and 5 give
    // 5 - 1 = 4.
    case Opcode::V_SUBREV_F32:
        f2([&](const F32& a, const F32& b) { return ir.FPSub(b, a); });
        return;
    case Opcode::V_MUL_F32:
        f2([&](const F32& a, const F32& b) { return ir.FPMul(a, b); });
        return;
    // The accumulator is the old value of the destination, which is not among inst.src, so f3 does
    // not fit. It has to be read before set overwrites it: 2 * 3 onto 4 leaves 10.
    case Opcode::V_MAC_F32:
    case Opcode::V_MAC_LEGACY_F32: {
        const F32 a = src_f(0);
        const F32 b = src_f(1);
        const F32 acc = GetSrc<F32>(inst.dst[0]);
        set(F32{ir.FPAdd(ir.FPMul(a, b), acc)});
        return;
    }
    // Multiply and add are two separate operations here, whereas V_FMA_F32 goes through ExactFma.
    // A fused form rounds once, so exchanging the two can change the last bits of a result.
    case Opcode::V_MAD_F32:
    case Opcode::V_MAD_LEGACY_F32:
        f3([&](const F32& a, const F32& b, const F32& c) { return ir.FPAdd(ir.FPMul(a, b), c); });
        return;
    // The constant is the third source but acts as the multiplier: a = 2, b = 3, k = 10 gives 2 *
    // 10 + 3 = 23, where the V_MAD_F32 order would give 16.
    case Opcode::V_MADMK_F32:
        f3([&](const F32& a, const F32& b, const F32& k) { return ir.FPAdd(ir.FPMul(a, k), b); });
        return;
    case Opcode::V_FMA_F32:
    case Opcode::V_MADAK_F32:
        f3([&](const F32& a, const F32& b, const F32& c) { return ExactFma(a, b, c); });
        return;
    // The only operation with three double sources, so its reads are written out instead of going
    // through a helper.
    case Opcode::V_FMA_F64: {
        const F64 a = src_d(0);
        const F64 b = src_d(1);
        const F64 c = src_d(2);
        set64(ExactFma64(a, b, c));
        return;
    }
    case Opcode::V_ADD_F64:
        d2([&](const F64& a, const F64& b) { return ir.FPAdd(a, b); });
        return;
    case Opcode::V_MUL_F64:
        d2([&](const F64& a, const F64& b) { return ir.FPMul(a, b); });
        return;
    case Opcode::V_MAX_F64:
        d2([&](const F64& a, const F64& b) { return ir.FPMax(a, b); });
        return;
    case Opcode::V_MIN3_F32:
        f3([&](const F32& a, const F32& b, const F32& c) { return ir.FPMinTri(a, b, c); });
        return;
    case Opcode::V_MAX3_F32:
        f3([&](const F32& a, const F32& b, const F32& c) { return ir.FPMaxTri(a, b, c); });
        return;
    // The middle value of the three, whatever their order: 5, 1, 3 gives 3. With two sources as
    // bounds it acts as a clamp.
    case Opcode::V_MED3_F32:
        f3([&](const F32& a, const F32& b, const F32& c) { return ir.FPMedTri(a, b, c); });
        return;
    // The sources differ in type, so neither f2 nor u2 fits: the exponent is read as an integer,
    // not converted from a float. 1.5 with exponent 3 gives 12.0.
    case Opcode::V_LDEXP_F32: {
        const F32 a = src_f(0);
        const U32 b = src_u(1);
        set(ir.FPLdexp(a, b));
        return;
    }
    case Opcode::V_FRACT_F32:
        f1([&](const F32& a) { return ir.FPFract(a); });
        return;
    case Opcode::V_TRUNC_F32:
        f1([&](const F32& a) { return ir.FPTrunc(a); });
        return;
    case Opcode::V_CEIL_F32:
        f1([&](const F32& a) { return ir.FPCeil(a); });
        return;
    // Halfway cases go to the even neighbour: 2.5 gives 2.0 and 3.5 gives 4.0.
    case Opcode::V_RNDNE_F32:
        f1([&](const F32& a) { return ir.FPRoundEven(a); });
        return;
    case Opcode::V_FLOOR_F32:
        f1([&](const F32& a) { return ir.FPFloor(a); });
        return;
    case Opcode::V_FLOOR_F64:
        d1([&](const F64& a) { return ir.FPFloor(a); });
        return;
    case Opcode::V_FRACT_F64:
        d1([&](const F64& a) { return ir.FPFract(a); });
        return;
    case Opcode::V_EXP_F32:
        f1([&](const F32& a) { return ir.FPExp2(a); });
        return;
    case Opcode::V_LOG_F32:
    case Opcode::V_LOG_CLAMP_F32:
        f1([&](const F32& a) { return ir.FPLog2(a); });
        return;
    case Opcode::V_RCP_F32:
    case Opcode::V_RCP_CLAMP_F32:
    case Opcode::V_RCP_IFLAG_F32:
        f1([&](const F32& a) { return ir.FPRecip(a); });
        return;
    case Opcode::V_RSQ_F32:
    case Opcode::V_RSQ_CLAMP_F32:
    case Opcode::V_RSQ_LEGACY_F32:
        f1([&](const F32& a) { return ir.FPRecipSqrt(a); });
        return;
    case Opcode::V_SQRT_F32:
        f1([&](const F32& a) { return ir.FPSqrt(a); });
        return;
    case Opcode::V_RCP_F64:
        d1([&](const F64& a) { return ir.FPRecip(a); });
        return;
    case Opcode::V_SIN_F32:
        f1([&](const F32& a) { return ir.FPSin(a); });
        return;
    case Opcode::V_COS_F32:
        f1([&](const F32& a) { return ir.FPCos(a); });
        return;
    // Frexp32 yields a pair, the mantissa first and the exponent second. This opcode and the
    // mantissa one each keep their own half, and the exponent is stored as an integer.
    case Opcode::V_FREXP_EXP_I32_F32:
        set(Frexp32(src_f(0)).second);
        return;
    case Opcode::V_FREXP_MANT_F32:
        // The mantissa half arrives as a bit pattern, so it is reinterpreted; a numeric conversion
        // would turn the pattern into a huge number.
        f1([&](const F32& a) { return ir.BitCast<F32>(Frexp32(a).first); });
        return;
    // The source is a double but the exponent is a 32-bit integer, hence set and not set64.
    case Opcode::V_FREXP_EXP_I32_F64:
        set(Frexp64(src_d(0)).second);
        return;
    case Opcode::V_FREXP_MANT_F64:
        // The mantissa is a 64-bit integer pattern. Splitting it into two words and packing those
        // as a double changes the type and keeps the bits.
        d1([&](const F64& a) { return F64{ir.PackDouble2x32(ir.UnpackUint2x32(Frexp64(a).first))}; });
        return;
    case Opcode::V_MOV_B32:
        set(src_f(0));
        return;
    // Both integer conversions read the same raw 32 bits, and only the operation decides the sign:
    // 0xFFFFFFFF gives -1.0 here and 4294967296.0, after rounding, in the unsigned case.
    case Opcode::V_CVT_F32_I32:
        set(F32{ir.ConvertSToF(32, 32, src_u(0))});
        return;
    case Opcode::V_CVT_F32_U32:
        set(F32{ir.ConvertUToF(32, 32, src_u(0))});
        return;
    // One 32-bit source, a 64-bit result. A double holds every 32-bit integer exactly, so nothing
    // is rounded.
    case Opcode::V_CVT_F64_I32:
        set64(F64{ir.ConvertSToF(64, 32, src_u(0))});
        return;
    case Opcode::V_CVT_F64_U32:
        set64(F64{ir.ConvertUToF(64, 32, src_u(0))});
        return;
    case Opcode::V_CVT_I32_F32:
        set(ir.ConvertFToS(32, src_f(0)));
        return;
    case Opcode::V_CVT_U32_F32:
        set(ir.ConvertFToU(32, src_f(0)));
        return;
    case Opcode::V_CVT_I32_F64:
        set(ir.ConvertFToS(32, src_d(0)));
        return;
    case Opcode::V_CVT_F32_F64:
        set(F32{ir.FPConvert(32, src_d(0))});
        return;
    case Opcode::V_CVT_F64_F32:
        set64(F64{ir.FPConvert(64, src_f(0))});
        return;
    // Adding 0.5 and taking the floor sends halfway cases upwards: 2.5 gives 3 and -2.5 gives -2.
    case Opcode::V_CVT_RPI_I32_F32:
        set(ir.ConvertFToI(32, true, ir.FPFloor(ir.FPAdd(src_f(0), ir.Imm32(0.5f)))));
        return;
    // The floor has to come before the conversion: -1.5 becomes -2, where truncation would give
    // -1. The value is then already whole, so the rounding of the conversion itself no longer
    // matters.
    case Opcode::V_CVT_FLR_I32_F32:
        set(ir.ConvertFToI(32, true, ir.FPFloor(src_f(0))));
        return;
    case Opcode::V_CVT_F32_UBYTE0:
        ubyte(0);
        return;
    case Opcode::V_CVT_F32_UBYTE1:
        ubyte(1);
        return;
    case Opcode::V_CVT_F32_UBYTE2:
        ubyte(2);
        return;
    case Opcode::V_CVT_F32_UBYTE3:
        ubyte(3);
        return;
    // Only the low 32 bits of the product are kept. 0x00FFFFFF times 2 is -2 signed and 33554430
    // unsigned.
    case Opcode::V_MUL_I32_I24:
    case Opcode::V_MUL_U32_U24: {
        const bool is_signed = inst.opcode == Opcode::V_MUL_I32_I24;
        u2([&](const U32& a, const U32& b) { return ir.IMul(extract24(a, is_signed), extract24(b, is_signed)); });
        return;
    }
    // Only the two factors are cut to 24 bits; the addend takes part with all 32, and the sum
    // wraps.
    case Opcode::V_MAD_I32_I24:
    case Opcode::V_MAD_U32_U24: {
        const bool is_signed = inst.opcode == Opcode::V_MAD_I32_I24;
        u3([&](const U32& a, const U32& b, const U32& c) {
            return ir.IAdd(ir.IMul(extract24(a, is_signed), extract24(b, is_signed)), c);
        });
        return;
    }
    // Signed and unsigned products share their low 32 bits, so one case serves both: 0xFFFFFFFF
    // times 2 ends in 0xFFFFFFFE either way.
    case Opcode::V_MUL_LO_U32:
    case Opcode::V_MUL_LO_I32:
        u2([&](const U32& a, const U32& b) { return ir.IMul(a, b); });
        return;
    // The high half does depend on the sign: for 0xFFFFFFFF times 2 it is 1 unsigned, but
    // 0xFFFFFFFF signed, as the product is -2.
    case Opcode::V_MUL_HI_U32:
    case Opcode::V_MUL_HI_I32: {
        const bool is_signed = inst.opcode == Opcode::V_MUL_HI_I32;
        u2([&](const U32& a, const U32& b) { return ir.IMulHi(a, b, is_signed); });
        return;
    }
    case Opcode::V_MIN_I32:
        u2([&](const U32& a, const U32& b) { return ir.SMin(a, b); });
        return;
    case Opcode::V_MIN_U32:
        u2([&](const U32& a, const U32& b) { return ir.IMin(a, b, false); });
        return;
    // The sign flag decides which value is larger: of 0xFFFFFFFF and 1, the signed maximum is 1
    // and the unsigned one 0xFFFFFFFF.
    case Opcode::V_MAX_I32:
    case Opcode::V_MAX_U32: {
        const bool is_signed = inst.opcode == Opcode::V_MAX_I32;
        u2([&](const U32& a, const U32& b) { return ir.IMax(a, b, is_signed); });
        return;
    }
    case Opcode::V_MIN3_I32:
    case Opcode::V_MIN3_U32: {
        const bool is_signed = inst.opcode == Opcode::V_MIN3_I32;
        u3([&](const U32& a, const U32& b, const U32& c) { return ir.IMinTri(a, b, c, is_signed); });
        return;
    }
    case Opcode::V_MAX3_I32:
    case Opcode::V_MAX3_U32: {
        const bool is_signed = inst.opcode == Opcode::V_MAX3_I32;
        u3([&](const U32& a, const U32& b, const U32& c) { return ir.IMaxTri(a, b, c, is_signed); });
        return;
    }
    // The sign changes which value is in the middle: for 0xFFFFFFFF, 0 and 5 the result is 0
    // signed and 5 unsigned.
    case Opcode::V_MED3_I32:
    case Opcode::V_MED3_U32: {
        const bool is_signed = inst.opcode == Opcode::V_MED3_I32;
        u3([&](const U32& a, const U32& b, const U32& c) { return ir.IMedTri(a, b, c, is_signed); });
        return;
    }
    // The second source is added to the count, so counts can be chained over several words: 0xF0
    // with 3 gives 4 + 3 = 7.
    case Opcode::V_BCNT_U32_B32:
        u2([&](const U32& a, const U32& b) { return ir.IAdd(ir.BitCount(a), b); });
        return;
    // The second source is a running total, so a shader can feed the LO result into HI to cover a
    // 64-bit mask. is_high tells MaskedBitCount which half of the lanes the mask word describes.
    case Opcode::V_MBCNT_LO_U32_B32:
    case Opcode::V_MBCNT_HI_U32_B32: {
        const bool is_high = inst.opcode == Opcode::V_MBCNT_HI_U32_B32;
        u2([&](const U32& a, const U32& b) { return ir.MaskedBitCount(a, b, is_high); });
        return;
    }
    case Opcode::V_AND_B32:
        u2([&](const U32& a, const U32& b) { return ir.BitwiseAnd(a, b); });
        return;
    case Opcode::V_OR_B32:
        u2([&](const U32& a, const U32& b) { return ir.BitwiseOr(a, b); });
        return;
    case Opcode::V_XOR_B32:
        u2([&](const U32& a, const U32& b) { return ir.BitwiseXor(a, b); });
        return;
    case Opcode::V_NOT_B32:
        u1([&](const U32& a) { return ir.BitwiseNot(a); });
        return;
    case Opcode::V_BFREV_B32:
        u1([&](const U32& a) { return ir.BitReverse(a); });
        return;
    case Opcode::V_FFBL_B32:
        u1([&](const U32& a) { return ir.FindILsb(a); });
        return;
    case Opcode::V_LSHL_B32:
        u2([&](const U32& a, const U32& b) { return ir.ShiftLeftLogical(a, mask31(b)); });
        return;
    case Opcode::V_LSHR_B32:
        u2([&](const U32& a, const U32& b) { return ir.ShiftRightLogical(a, mask31(b)); });
        return;
    // Copies of the sign bit fill the top: 0x80000000 shifted by 4 gives 0xF8000000, where
    // V_LSHR_B32 gives 0x08000000.
    case Opcode::V_ASHR_I32:
        u2([&](const U32& a, const U32& b) { return ir.ShiftRightArithmetic(a, mask31(b)); });
        return;
    // In the three REV shifts the first source is the count and the second the value, so the mask
    // goes on a: sources 4 and 1 give 1 << 4 = 16.
    case Opcode::V_LSHLREV_B32:
        u2([&](const U32& a, const U32& b) { return ir.ShiftLeftLogical(b, mask31(a)); });
        return;
    case Opcode::V_LSHRREV_B32:
        u2([&](const U32& a, const U32& b) { return ir.ShiftRightLogical(b, mask31(a)); });
        return;
    case Opcode::V_ASHRREV_I32:
        u2([&](const U32& a, const U32& b) { return ir.ShiftRightArithmetic(b, mask31(a)); });
        return;
    case Opcode::V_LSHL_B64:
        shift64([&](const U64& a, const U32& n) { return ir.ShiftLeftLogical(a, n); });
        return;
    case Opcode::V_LSHR_B64:
        shift64([&](const U64& a, const U32& n) { return ir.ShiftRightLogical(a, n); });
        return;
    case Opcode::V_ASHR_I64:
        shift64([&](const U64& a, const U32& n) { return ir.ShiftRightArithmetic(a, n); });
        return;
    case Opcode::V_ADD3_U32:
        u3([&](const U32& a, const U32& b, const U32& c) { return ir.IAdd(a, ir.IAdd(b, c)); });
        return;
    // Shifts, then adds, with the count in the second source: 1, 2, 3 gives (1 << 2) + 3 = 7.
    case Opcode::V_LSHL_ADD_U32:
        u3([&](const U32& a, const U32& b, const U32& c) { return ir.IAdd(ir.ShiftLeftLogical(a, mask31(b)), c); });
        return;
    // Adds, then shifts, with the count in the third source: 1, 2, 3 gives (1 + 2) << 3 = 24. Bits
    // carried out of the sum are lost before the shift.
    case Opcode::V_ADD_LSHL_U32:
        u3([&](const U32& a, const U32& b, const U32& c) {
            return ir.ShiftLeftLogical(U32{ir.IAdd(a, b)}, mask31(c));
        });
        return;
    // Overlapping bits merge without a carry: 1, 1, 3 gives 2 | 3 = 3, where V_LSHL_ADD_U32 would
    // give 5.
    case Opcode::V_LSHL_OR_B32:
        u3([&](const U32& a, const U32& b, const U32& c) {
            return ir.BitwiseOr(ir.ShiftLeftLogical(a, mask31(b)), c);
        });
        return;
    // The AND is done first: 0xFF, 0x0F, 0x30 gives 0x0F | 0x30 = 0x3F.
    case Opcode::V_AND_OR_B32:
        u3([&](const U32& a, const U32& b, const U32& c) { return ir.BitwiseOr(ir.BitwiseAnd(a, b), c); });
        return;
    case Opcode::V_OR3_B32:
        u3([&](const U32& a, const U32& b, const U32& c) { return ir.BitwiseOr(ir.BitwiseOr(a, b), c); });
        return;
    // Reached by opcodes that neither the handlers above nor a case claimed, lane operations among
    // them. Nothing is written to the destination.
    default:
        LogMissingOpcode(inst);
        return;
    }
}

} // namespace Shader::Gcn
