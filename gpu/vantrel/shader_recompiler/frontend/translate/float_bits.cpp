// Float operations computed on the bits, where the host's float unit may
// round or flush otherwise than the GCN instruction: the frexp pair, whose
// denormal inputs a device without denormal support would read as zero,
// and the pack of two halves rounded toward zero.
#include "shader_recompiler/frontend/translate/float_mode.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

using IR::F32;
using IR::F64;
using IR::U1;
using IR::U32;
using IR::U64;

using namespace FloatMode;

} // namespace

// Infinities and NaNs give themselves and exponent 0, zeros (and flushed
// denormals) a signed zero and 0; other values a mantissa of magnitude in
// [0.5, 1) and the exponent that scales it back: x = mantissa * 2^exponent.
std::pair<U32, U32> Translator::Frexp32(const F32& value) {
    IR::IREmitter& ir = emitter;
    const U32 bits = ir.BitCast<U32>(value);
    const U32 sign{ir.BitwiseAnd(bits, ir.Imm32(0x80000000u))};
    const U32 field = ir.BitFieldExtract(bits, ir.Imm32(23u), ir.Imm32(8u));
    const U32 fraction{ir.BitwiseAnd(bits, ir.Imm32(0x7FFFFFu))};
    const U1 special = ir.IEqual(field, ir.Imm32(255u));
    const U1 denormal = ir.IEqual(field, ir.Imm32(0u));
    const bool flush = FlushesInputs(runtime_info.fp_denorm_mode32);
    const U1 zero = flush ? denormal : ir.LogicalAnd(denormal, ir.IEqual(fraction, ir.Imm32(0u)));
    // A denormal's fraction moves up until its top bit is the implicit one:
    // by 23 - msb places, each lowering the exponent.
    const U32 lift{ir.ISub(ir.Imm32(23u), ir.FindUMsb(fraction))};
    const U32 normalized{ir.BitwiseAnd(U32{ir.ShiftLeftLogical(fraction, U32{ir.BitwiseAnd(lift, ir.Imm32(31u))})},
                                       ir.Imm32(0x7FFFFFu))};
    const U32 mantissa_bits{ir.Select(denormal, normalized, fraction)};
    const U32 exponent{ir.Select(denormal, ir.ISub(ir.Imm32(static_cast<u32>(-125)), lift),
                                 ir.ISub(field, ir.Imm32(126u)))};
    const U32 mantissa{ir.BitwiseOr(sign, U32{ir.BitwiseOr(ir.Imm32(126u << 23), mantissa_bits)})};
    const U1 itself = ir.LogicalOr(special, zero);
    const U32 zero_bits = flush ? sign : bits;
    return {W32(ir.Select(itself, ir.Select(special, bits, zero_bits), mantissa)),
            W32(ir.Select(itself, ir.Imm32(0u), exponent))};
}

std::pair<U64, U32> Translator::Frexp64(const F64& value) {
    IR::IREmitter& ir = emitter;
    const U64 bits = ir.PackUint2x32(ir.UnpackDouble2x32(value));
    const U32 high = W32(ir.CompositeExtract(ir.UnpackUint2x32(bits), 1));
    const U64 sign{ir.BitwiseAnd(bits, ir.Imm64(u64{1} << 63))};
    const U32 field = ir.BitFieldExtract(high, ir.Imm32(20u), ir.Imm32(11u));
    const U64 fraction{ir.BitwiseAnd(bits, ir.Imm64((u64{1} << 52) - 1))};
    const U1 special = ir.IEqual(field, ir.Imm32(2047u));
    const U1 denormal = ir.IEqual(field, ir.Imm32(0u));
    const bool flush = FlushesInputs(runtime_info.fp_denorm_mode16_64);
    const U1 zero = flush ? denormal : ir.LogicalAnd(denormal, ir.IEqual(fraction, ir.Imm64(u64{0})));
    const U32 lift{ir.ISub(ir.Imm32(52u), ir.FindUMsb(fraction))};
    const U64 normalized{ir.BitwiseAnd(U64{ir.ShiftLeftLogical(fraction, U32{ir.BitwiseAnd(lift, ir.Imm32(63u))})},
                                       ir.Imm64((u64{1} << 52) - 1))};
    const U64 mantissa_bits{ir.Select(denormal, normalized, fraction)};
    const U32 exponent{ir.Select(denormal, ir.ISub(ir.Imm32(static_cast<u32>(-1021)), lift),
                                 ir.ISub(field, ir.Imm32(1022u)))};
    const U64 mantissa{ir.BitwiseOr(sign, U64{ir.BitwiseOr(ir.Imm64(u64{1022} << 52), mantissa_bits)})};
    const U1 itself = ir.LogicalOr(special, zero);
    const U64 zero_bits = flush ? sign : bits;
    return {W64(ir.Select(itself, ir.Select(special, bits, zero_bits), mantissa)),
            W32(ir.Select(itself, ir.Imm32(0u), exponent))};
}

// A float to the bits of a half, rounded toward zero: too large a value
// becomes the largest half, infinities stay and NaNs stay NaNs (quiet, with
// the top of their payload); values below the halves' range keep their
// sign. Denormal halves are flushed as the 16-bit mode says.
U32 Translator::HalfTowardZero(const F32& value) {
    IR::IREmitter& ir = emitter;
    const U32 bits = ir.BitCast<U32>(value);
    const U32 sign{ir.BitwiseAnd(U32{ir.ShiftRightLogical(bits, ir.Imm32(16u))}, ir.Imm32(0x8000u))};
    const U32 field = ir.BitFieldExtract(bits, ir.Imm32(23u), ir.Imm32(8u));
    const U32 fraction{ir.BitwiseAnd(bits, ir.Imm32(0x7FFFFFu))};
    // Exponent fields: 113 and up are normal halves, 143 and up too large.
    const U32 normal{ir.BitwiseOr(U32{ir.ShiftLeftLogical(U32{ir.ISub(field, ir.Imm32(112u))}, ir.Imm32(10u))},
                                  U32{ir.ShiftRightLogical(fraction, ir.Imm32(13u))})};
    // A denormal half: the significand with its implicit bit, shifted down
    // by 126 - field places (14 at field 112); gone from field 102 down.
    const U32 significand{ir.BitwiseOr(fraction, ir.Imm32(0x800000u))};
    const U32 places = ir.UMin(U32{ir.ISub(ir.Imm32(126u), field)}, ir.Imm32(31u));
    const U32 tiny = FlushesOutputs(runtime_info.fp_denorm_mode16_64)
                         ? ir.Imm32(0u)
                         : U32{ir.Select(ir.IGreaterThanEqual(field, ir.Imm32(102u), false),
                                         ir.ShiftRightLogical(significand, places), ir.Imm32(0u))};
    const U32 nan{ir.BitwiseOr(ir.Imm32(0x7E00u), U32{ir.ShiftRightLogical(fraction, ir.Imm32(13u))})};
    const U32 special{ir.Select(ir.IEqual(fraction, ir.Imm32(0u)), ir.Imm32(0x7C00u), nan)};
    U32 magnitude{ir.Select(ir.IGreaterThanEqual(field, ir.Imm32(113u), false), normal, tiny)};
    magnitude = U32{ir.Select(ir.IGreaterThanEqual(field, ir.Imm32(143u), false), ir.Imm32(0x7BFFu), magnitude)};
    magnitude = U32{ir.Select(ir.IEqual(field, ir.Imm32(255u)), special, magnitude)};
    return U32{ir.BitwiseOr(sign, magnitude)};
}

} // namespace Shader::Gcn
