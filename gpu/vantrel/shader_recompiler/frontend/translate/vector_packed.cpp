// The vector handlers on 16-bit values: one half of a VGPR, the conversions
// between 32- and 16-bit values and the 2x16 packs, the packed VOP3P
// operations (two halves at once) and the mixed-precision multiply-adds.
// Half-precision floats are computed as F32; the operand access widens on
// reading and narrows on writing.
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

using AmdGpu::NumberFormat;
using IR::F32;
using IR::U32;

} // namespace

// Translates the 16-bit and packed opcodes in one switch. The lambdas ahead of it hold the shared
// shapes: read the sources as halves, pairs or mixed operands, run the 32-bit IR operation passed
// in, and write the result back in the matching width. A case picks a shape and supplies the
// operation. The result is true when the opcode was handled; for any other opcode it is false and
// nothing has been emitted, so the caller can look elsewhere.
bool Translator::EmitVectorPacked(const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    const auto half_f = [&](u32 i) { return GetSrc16<F32>(inst.src[i]); };
    const auto half_f2 = [&](auto&& f) {
        // The operands are read in separate statements because C++ leaves the order of call
        // arguments open; this keeps the order of the emitted reads fixed.
        const F32 a = half_f(0);
        const F32 b = half_f(1);
        SetDst16(inst.dst[0], F32{f(a, b)});
    };
    const auto half_f3 = [&](auto&& f) {
        const F32 a = half_f(0);
        const F32 b = half_f(1);
        const F32 c = half_f(2);
        SetDst16(inst.dst[0], F32{f(a, b, c)});
    };
    // The opcodes are the reversed shifts: source 0 is the count and source 1 the value, and f
    // gets them as (value, count).
    const auto shift16 = [&](auto&& f, bool is_signed) {
        const U32 count = is_signed ? GetSrc16<U32, true>(inst.src[0]) : GetSrc16<U32>(inst.src[0]);
        // An arithmetic shift needs the sign extended into the upper half. 0x8000 shifted by 4 is
        // then 0xFFFF8000 >> 4 = 0xFFFFF800, whose low half 0xF800 is the right answer; with zeros
        // above it would be 0x0800.
        const U32 value = is_signed ? GetSrc16<U32, true>(inst.src[1]) : GetSrc16<U32>(inst.src[1]);
        // Only the low four bits of the count take part, so a count of 17 shifts by 1.
        const U32 d{f(value, U32{ir.BitwiseAnd(count, ir.Imm32(15u))})};
        if (is_signed) {
            SetDst16<true>(inst.dst[0], d);
        } else {
            SetDst16(inst.dst[0], d);
        }
    };
    // Two 32-bit sources into one register, source 0 in the low half. The format decides how each
    // is converted.
    const auto pack = [&](NumberFormat format, bool as_bits) {
        IR::Value pair;
        if (as_bits) {
            const U32 a = GetSrc<U32>(inst.src[0]);
            const U32 b = GetSrc<U32>(inst.src[1]);
            // Integer sources are reinterpreted, not converted, so that both branches hand over a
            // pair of F32. A conversion to float would change the bits that the integer formats
            // pack.
            pair = ir.CompositeConstruct(ir.BitCast<F32, U32>(a), ir.BitCast<F32, U32>(b));
        } else {
            const F32 a = GetSrc<F32>(inst.src[0]);
            const F32 b = GetSrc<F32>(inst.src[1]);
            pair = ir.CompositeConstruct(a, b);
        }
        SetDst(inst.dst[0], ir.Pack2x16(format, pair));
    };
    // Packed: the same operation on the low and on the high elements.
    const auto packed2 = [&]<typename T, bool is_signed = false>(auto&& f) {
        // The halves are computed as separate 32-bit values, so no carry crosses between them. For
        // 0x0001FFFF + 0x00000001 the two sums are 0x10000 and 1, where a single 32-bit add would
        // carry into the high half.
        const auto a = GetSrcPk<T, is_signed>(inst.src[0]);
        const auto b = GetSrcPk<T, is_signed>(inst.src[1]);
        SetDstPk<T, is_signed>(inst.dst[0], std::pair<T, T>{T{f(a.first, b.first)}, T{f(a.second, b.second)}});
    };
    // Has no signedness parameter: the three-source cases below use only U32 and F32.
    const auto packed3 = [&]<typename T>(auto&& f) {
        const auto a = GetSrcPk<T>(inst.src[0]);
        const auto b = GetSrcPk<T>(inst.src[1]);
        const auto c = GetSrcPk<T>(inst.src[2]);
        SetDstPk<T>(inst.dst[0],
                    std::pair<T, T>{T{f(a.first, b.first, c.first)}, T{f(a.second, b.second, c.second)}});
    };
    const auto mix = [&] {
        const F32 a = GetSrcMix(inst.src[0]);
        const F32 b = GetSrcMix(inst.src[1]);
        const F32 c = GetSrcMix(inst.src[2]);
        // A separate multiply and add, not a fused operation, unlike V_PK_FMA_F16.
        return F32{ir.FPAdd(ir.FPMul(a, b), c)};
    };
    // The half of `r` into bits `offset`..`offset` + 15 of the destination.
    const auto mix_half = [&](u32 offset) {
        const F32 r = mix();
        const IR::U16 h = ir.BitCast<IR::U16, IR::F16>(IR::F16{ir.FPConvert(16, r)});
        // The destination is also an input, since the other half must survive. With 0x12345678 in
        // it, a result of 1.0 (0x3C00) gives 0x12343C00 at offset 0 and 0x3C005678 at offset 16.
        const U32 old = GetSrc<U32>(inst.dst[0]);
        SetDst(inst.dst[0], U32{ir.BitFieldInsert(old, U32{ir.UConvert(32, h)}, ir.Imm32(offset), ir.Imm32(16u))});
    };
    using F = const F32&;
    using U = const U32&;

    switch (inst.opcode) {
    case Opcode::V_ADD_F16:
        half_f2([&](F a, F b) { return ir.FPAdd(a, b); });
        return true;
    case Opcode::V_SUB_F16:
        half_f2([&](F a, F b) { return ir.FPSub(a, b); });
        return true;
    case Opcode::V_MUL_F16:
        half_f2([&](F a, F b) { return ir.FPMul(a, b); });
        return true;
    case Opcode::V_MAX_F16:
        half_f2([&](F a, F b) { return ir.FPMax(a, b); });
        return true;
    case Opcode::V_MIN_F16:
        half_f2([&](F a, F b) { return ir.FPMin(a, b); });
        return true;
    case Opcode::V_MIN3_F16:
        half_f3([&](F a, F b, F c) { return ir.FPMinTri(a, b, c); });
        return true;
    case Opcode::V_MAX3_F16:
        half_f3([&](F a, F b, F c) { return ir.FPMaxTri(a, b, c); });
        return true;
    case Opcode::V_MED3_F16:
        half_f3([&](F a, F b, F c) { return ir.FPMedTri(a, b, c); });
        return true;
    case Opcode::V_LSHLREV_B16:
        shift16([&](U v, U n) { return ir.ShiftLeftLogical(v, n); }, false);
        return true;
    case Opcode::V_LSHRREV_B16:
        shift16([&](U v, U n) { return ir.ShiftRightLogical(v, n); }, false);
        return true;
    case Opcode::V_ASHRREV_I16:
        shift16([&](U v, U n) { return ir.ShiftRightArithmetic(v, n); }, true);
        return true;
    case Opcode::V_CVT_F16_F32: {
        const F32 x = GetSrc<F32>(inst.src[0]);
        // Both paths leave the half in bits 0-15 with zeros above, so 1.0 gives 0x00003C00.
        // Without 16-bit float support the value is packed next to a 0.0 and the low half cut out.
        if (profile.support_float16) {
            const IR::U16 h = ir.BitCast<IR::U16, IR::F16>(IR::F16{ir.FPConvert(16, x)});
            SetDst(inst.dst[0], U32{ir.UConvert(32, h)});
        } else {
            const U32 packed = ir.Pack2x16(NumberFormat::Float, ir.CompositeConstruct(x, ir.Imm32(0.0f)));
            SetDst(inst.dst[0], ir.BitFieldExtract(packed, ir.Imm32(0u), ir.Imm32(16u)));
        }
        return true;
    }
    case Opcode::V_CVT_F32_F16: {
        const U32 v = GetSrc<U32>(inst.src[0]);
        // Only the low half of the source counts: the conversion to 16 bits drops the rest, and
        // the fallback unpacks both halves but keeps element 0.
        if (profile.support_float16) {
            const IR::F16 h = ir.BitCast<IR::F16, IR::U16>(IR::U16{ir.UConvert(16, v)});
            SetDst(inst.dst[0], F32{ir.FPConvert(32, h)});
        } else {
            SetDst(inst.dst[0], F32{ir.CompositeExtract(ir.Unpack2x16(NumberFormat::Float, v), 0)});
        }
        return true;
    }
    case Opcode::V_CVT_PKRTZ_F16_F32: {
        // Pack2x16 is not used here because this opcode fixes the rounding toward zero.
        const U32 low = HalfTowardZero(GetSrc<F32>(inst.src[0]));
        const U32 high = HalfTowardZero(GetSrc<F32>(inst.src[1]));
        // The OR is right only while HalfTowardZero returns zeros above bit 15; anything there in
        // the low value would leak into the high half. 1.0 and 2.0 give 0x3C00 | (0x4000 << 16) =
        // 0x40003C00.
        SetDst(inst.dst[0], U32{ir.BitwiseOr(low, U32{ir.ShiftLeftLogical(high, ir.Imm32(16u))})});
        return true;
    }
    case Opcode::V_CVT_PKNORM_U16_F32:
        pack(NumberFormat::Unorm, false);
        return true;
    case Opcode::V_CVT_PKNORM_I16_F32:
        pack(NumberFormat::Snorm, false);
        return true;
    case Opcode::V_CVT_PK_U16_U32:
        pack(NumberFormat::Uint, true);
        return true;
    case Opcode::V_CVT_PK_I16_I32:
        pack(NumberFormat::Sint, true);
        return true;
    case Opcode::V_PK_ADD_U16:
        packed2.operator()<U32>([&](U a, U b) { return ir.IAdd(a, b); });
        return true;
    case Opcode::V_PK_SUB_U16:
        packed2.operator()<U32>([&](U a, U b) { return ir.ISub(a, b); });
        return true;
    case Opcode::V_PK_ADD_I16:
        // Signed and unsigned sums agree in their low 16 bits; the flag matters only to how the
        // elements are widened and the result narrowed.
        packed2.operator()<U32, true>([&](U a, U b) { return ir.IAdd(a, b); });
        return true;
    case Opcode::V_PK_SUB_I16:
        packed2.operator()<U32, true>([&](U a, U b) { return ir.ISub(a, b); });
        return true;
    case Opcode::V_PK_MUL_LO_U16:
        // The product of two unsigned 16-bit values fits in 32 bits: 0xFFFF * 0xFFFF = 0xFFFE0001,
        // of which the low half, 1, is the result.
        packed2.operator()<U32>([&](U a, U b) { return ir.IMul(a, b); });
        return true;
    case Opcode::V_PK_MAD_U16:
        // The sum still fits: 0xFFFE0001 + 0xFFFF = 0xFFFF0000.
        packed3.operator()<U32>([&](U a, U b, U c) { return ir.IAdd(ir.IMul(a, b), c); });
        return true;
    case Opcode::V_PK_MAX_U16:
        packed2.operator()<U32>([&](U a, U b) { return ir.UMax(a, b); });
        return true;
    case Opcode::V_PK_MIN_U16:
        packed2.operator()<U32>([&](U a, U b) { return ir.UMin(a, b); });
        return true;
    case Opcode::V_PK_LSHLREV_B16:
        // packed2 passes the sources in instruction order, unlike shift16, so the swap is made
        // here: a is the count and b the value.
        packed2.operator()<U32>([&](U a, U b) { return ir.ShiftLeftLogical(b, a); });
        return true;
    case Opcode::V_PK_LSHRREV_B16:
        packed2.operator()<U32>([&](U a, U b) { return ir.ShiftRightLogical(b, a); });
        return true;
    case Opcode::V_PK_FMA_F16:
        packed3.operator()<F32>([&](F a, F b, F c) { return ir.FPFma(a, b, c); });
        return true;
    case Opcode::V_PK_ADD_F16:
        packed2.operator()<F32>([&](F a, F b) { return ir.FPAdd(a, b); });
        return true;
    case Opcode::V_PK_MUL_F16:
        packed2.operator()<F32>([&](F a, F b) { return ir.FPMul(a, b); });
        return true;
    case Opcode::V_PK_MIN_F16:
        packed2.operator()<F32>([&](F a, F b) { return ir.FPMin(a, b); });
        return true;
    case Opcode::V_PK_MAX_F16:
        packed2.operator()<F32>([&](F a, F b) { return ir.FPMax(a, b); });
        return true;
    case Opcode::V_MAD_MIX_F32:
        // The full 32-bit result replaces the destination, so unlike the two forms below it does
        // not read the old value.
        SetDst(inst.dst[0], mix());
        return true;
    case Opcode::V_MAD_MIXLO_F16:
        mix_half(0);
        return true;
    case Opcode::V_MAD_MIXHI_F16:
        mix_half(16);
        return true;
    default:
        return false;
    }
}

} // namespace Shader::Gcn
