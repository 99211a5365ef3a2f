// The fused multiply-add of 32-bit floats, rounded once whatever the
// driver makes of a SPIR-V Fma (it may compute it unfused). With 64-bit
// floats the product is exact in a double and the sum is rounded to odd, so
// that its conversion to 32 bits is the single rounding; without them the
// whole operation runs on integers.
#include <utility>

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

// a * b + c in doubles: the product of two floats is exact, the sum s is
// rounded to nearest and TwoSum gives its exact error e. An inexact s with
// an even significand moves one unit toward the exact value: the sum
// rounded to odd at 53 bits, which the conversion rounds to 24 bits as the
// exact value would be.
F32 FmaThroughDoubles(IR::IREmitter& ir, const F32& a, const F32& b, const F32& c) {
    const F64 p = D64(ir.FPMul(D64(ir.FPConvert(64, a)), D64(ir.FPConvert(64, b))));
    const F64 q = D64(ir.FPConvert(64, c));
    const F64 s = D64(ir.FPAdd(p, q));
    const F64 q_part = D64(ir.FPAdd(s, D64(ir.FPNeg(p))));
    const F64 p_part = D64(ir.FPAdd(s, D64(ir.FPNeg(q_part))));
    const F64 e = D64(ir.FPAdd(D64(ir.FPAdd(p, D64(ir.FPNeg(p_part)))), D64(ir.FPAdd(q, D64(ir.FPNeg(q_part))))));
    const F64 zero = ir.Imm64(0.0);
    // NaN and infinite sums have no ordered non-zero error.
    const U1 inexact = ir.FPNotEqual(e, zero);
    const IR::Value halves = ir.UnpackDouble2x32(s);
    const U32 low = W32(ir.CompositeExtract(halves, 0));
    const U1 even = ir.IEqual(W32(ir.BitwiseAnd(low, ir.Imm32(1u))), ir.Imm32(0u));
    const U1 away = ir.LogicalNot(ir.LogicalXor(ir.FPGreaterThan(e, zero), ir.FPGreaterThan(s, zero)));
    const U64 bits = ir.PackUint2x32(halves);
    const U64 one = ir.Imm64(u64{1});
    const U64 odd = W64(ir.Select(away, ir.IAdd(bits, one), ir.ISub(bits, one)));
    const U64 rounded = W64(ir.Select(ir.LogicalAnd(inexact, even), odd, bits));
    return F32{ir.FPConvert(32, ir.PackDouble2x32(ir.UnpackUint2x32(rounded)))};
}

// One operand's fields: sign, significand with its implicit bit, and the
// exponent of its unit in the last place plus 150 (denormals at 1).
struct Unpacked {
    U32 sign;
    U32 significand;
    U32 exponent;
    U1 special; // infinity or NaN
    U32 flushed; // the bits, a flushed denormal as a signed zero
};

Unpacked Unpack(IR::IREmitter& ir, const U32& bits, bool flush) {
    const U32 field = ir.BitFieldExtract(bits, ir.Imm32(23u), ir.Imm32(8u));
    const U1 denormal = ir.IEqual(field, ir.Imm32(0u));
    const U32 fraction = W32(ir.BitwiseAnd(bits, ir.Imm32(0x7FFFFFu)));
    Unpacked out;
    out.sign = W32(ir.ShiftRightLogical(bits, ir.Imm32(31u)));
    out.special = ir.IEqual(field, ir.Imm32(255u));
    const U32 normal = W32(ir.BitwiseOr(fraction, ir.Imm32(0x800000u)));
    out.significand = W32(ir.Select(denormal, flush ? ir.Imm32(0u) : fraction, normal));
    out.exponent = W32(ir.Select(denormal, ir.Imm32(1u), field));
    out.flushed = flush ? W32(ir.Select(denormal, ir.BitwiseAnd(bits, ir.Imm32(0x80000000u)), bits)) : bits;
    return out;
}

// The significand shifted so that its top bit is bit 61 (two spare bits
// above for the sum), and its exponent lowered by the shift.
std::pair<U64, U32> Normalize(IR::IREmitter& ir, const U64& significand, const U32& exponent) {
    const U32 shift = W32(ir.ISub(ir.Imm32(61u), ir.FindUMsb(significand)));
    return {W64(ir.ShiftLeftLogical(significand, W32(ir.BitwiseAnd(shift, ir.Imm32(63u))))),
            W32(ir.ISub(exponent, shift))};
}

F32 FmaOnIntegers(IR::IREmitter& ir, const F32& fa, const F32& fb, const F32& fc, bool flush_in, bool flush_out,
                  bool toward_zero) {
    const Unpacked a = Unpack(ir, ir.BitCast<U32>(fa), flush_in);
    const Unpacked b = Unpack(ir, ir.BitCast<U32>(fb), flush_in);
    const Unpacked c = Unpack(ir, ir.BitCast<U32>(fc), flush_in);
    const U32 zero32 = ir.Imm32(0u);
    const U32 one32 = ir.Imm32(1u);
    const U32 max_shift = ir.Imm32(63u);
    const U64 zero64 = ir.Imm64(u64{0});
    const U64 one64 = ir.Imm64(u64{1});
    const auto wide = [&](const U32& value) { return W64(ir.UConvert(64, value)); };
    // 2^count - 1 for a count of 0..63.
    const auto low_mask = [&](const U32& count) { return W64(ir.ISub(ir.ShiftLeftLogical(one64, count), one64)); };

    // Infinities, NaNs and zero products have exact float results: the
    // product is exact, and an infinite or NaN addend is the result.
    const U1 product_special =
        ir.LogicalOr(ir.LogicalOr(a.special, b.special),
                     ir.LogicalOr(ir.IEqual(a.significand, zero32), ir.IEqual(b.significand, zero32)));
    const F32 af = ir.BitCast<F32>(a.flushed);
    const F32 bf = ir.BitCast<F32>(b.flushed);
    const F32 cf = ir.BitCast<F32>(c.flushed);
    const F32 special_result{ir.Select(product_special, ir.FPAdd(F32{ir.FPMul(af, bf)}, cf), ir.FPAdd(cf, cf))};
    const U1 special = ir.LogicalOr(product_special, c.special);

    // The exact product and the addend, each normalized to bit 61; values
    // are significand * 2^(exponent - 300).
    const U64 product = W64(ir.IMul(wide(a.significand), wide(b.significand)));
    const auto [p, p_exp] = Normalize(ir, product, W32(ir.IAdd(a.exponent, b.exponent)));
    const U1 c_zero = ir.IEqual(c.significand, zero32);
    const auto [c_norm, q_exp] = Normalize(ir, wide(c.significand), W32(ir.IAdd(c.exponent, ir.Imm32(150u))));
    const U64 q = W64(ir.Select(c_zero, zero64, c_norm));

    // The larger magnitude keeps its place, the smaller is shifted right
    // with a sticky bit for everything shifted out.
    const U32 p_sign = W32(ir.BitwiseXor(a.sign, b.sign));
    const U1 p_larger = ir.LogicalOr(ir.LogicalOr(c_zero, ir.IGreaterThan(p_exp, q_exp, true)),
                                     ir.LogicalAnd(ir.IEqual(p_exp, q_exp), ir.IGreaterThanEqual(p, q, false)));
    const U64 big = W64(ir.Select(p_larger, p, q));
    const U64 small = W64(ir.Select(p_larger, q, p));
    const U32 big_exp = W32(ir.Select(p_larger, p_exp, q_exp));
    const U32 small_exp = W32(ir.Select(p_larger, q_exp, p_exp));
    const U32 sign = W32(ir.Select(p_larger, p_sign, c.sign));
    const U32 distance = W32(ir.Select(c_zero, zero32, ir.SMin(W32(ir.ISub(big_exp, small_exp)), max_shift)));
    const U64 lost = W64(ir.BitwiseAnd(small, low_mask(distance)));
    const U64 sticky = wide(W32(ir.Select(ir.INotEqual(lost, zero64), one32, zero32)));
    const U64 aligned = W64(ir.BitwiseOr(ir.ShiftRightLogical(small, distance), sticky));
    const U1 subtract = ir.INotEqual(p_sign, c.sign);
    const U64 sum = W64(ir.Select(subtract, ir.ISub(big, aligned), ir.IAdd(big, aligned)));

    // Keep 24 bits, or as many as a denormal has (its unit is 2^-149, bit
    // 151 - big_exp of the sum).
    const U32 top = ir.FindUMsb(sum);
    const U32 normal_shift = W32(ir.ISub(top, ir.Imm32(23u)));
    const U32 denormal_shift = W32(ir.ISub(ir.Imm32(151u), big_exp));
    const U1 normal = ir.IGreaterThanEqual(normal_shift, denormal_shift, true);
    const U32 shift = W32(ir.Select(normal, normal_shift, denormal_shift));
    // An exact sum of fewer bits moves up; one whose kept bits lie above
    // bit 63 is below half the smallest denormal.
    const U1 move_up = ir.ILessThanEqual(shift, zero32, true);
    const U1 vanishes = ir.IGreaterThan(shift, max_shift, true);
    const U32 down = ir.UClamp(shift, zero32, max_shift);
    const U32 up = ir.UClamp(W32(ir.INeg(shift)), zero32, max_shift);
    const U64 kept = W64(ir.ShiftRightLogical(sum, down));
    U1 round_up = ir.Imm1(false);
    if (!toward_zero) {
        const U32 guard = ir.UClamp(W32(ir.ISub(down, one32)), zero32, max_shift);
        const U64 half = W64(ir.ShiftLeftLogical(one64, guard));
        const U64 rest = W64(ir.BitwiseAnd(sum, low_mask(down)));
        const U1 odd = ir.INotEqual(W64(ir.BitwiseAnd(kept, one64)), zero64);
        round_up = ir.LogicalOr(ir.IGreaterThan(rest, half, false), ir.LogicalAnd(ir.IEqual(rest, half), odd));
    }
    const U32 kept_low = W32(ir.CompositeExtract(ir.UnpackUint2x32(kept), 0));
    const U32 rounded = W32(ir.IAdd(kept_low, W32(ir.Select(round_up, one32, zero32))));
    const U32 exact = W32(ir.CompositeExtract(ir.UnpackUint2x32(W64(ir.ShiftLeftLogical(sum, up))), 0));
    const U32 significand = W32(ir.Select(vanishes, zero32, ir.Select(move_up, exact, rounded)));

    // A normal result's biased exponent minus one goes below the
    // significand, whose implicit bit (or rounding carry) adds the rest.
    const U32 biased = W32(ir.IAdd(top, W32(ir.ISub(big_exp, ir.Imm32(173u)))));
    const U32 infinity = ir.Imm32(0x7F800000u);
    const U32 largest = toward_zero ? ir.Imm32(0x7F7FFFFFu) : infinity;
    const U1 too_large = ir.IGreaterThanEqual(biased, ir.Imm32(255u), true);
    const U32 normal_bits =
        W32(ir.IAdd(W32(ir.ShiftLeftLogical(W32(ir.ISub(biased, one32)), ir.Imm32(23u))), significand));
    const U1 overflows = ir.LogicalOr(too_large, ir.IGreaterThanEqual(normal_bits, infinity, false));
    const U32 capped = W32(ir.Select(overflows, largest, normal_bits));
    U32 magnitude = W32(ir.Select(normal, capped, significand));
    if (flush_out) {
        const U1 tiny = ir.ILessThan(magnitude, ir.Imm32(0x800000u), false);
        magnitude = W32(ir.Select(tiny, zero32, magnitude));
    }
    // An exact zero sum of opposite signs is +0.
    const U1 cancelled = ir.IEqual(sum, zero64);
    const U32 signed_bits = W32(ir.BitwiseOr(magnitude, W32(ir.ShiftLeftLogical(sign, ir.Imm32(31u)))));
    const U32 result = W32(ir.Select(cancelled, zero32, signed_bits));
    return F32{ir.Select(special, special_result, ir.BitCast<F32>(result))};
}

// 128-bit unsigned integers as two U64 halves, for the exact product of
// two doubles. Shift counts are 0 to 127.
struct Wide {
    U64 hi;
    U64 lo;
};

struct WideMath {
    IR::IREmitter& ir;

    U64 Zero() const { return ir.Imm64(u64{0}); }
    U1 Below64(const U32& n) const { return ir.ILessThan(n, ir.Imm32(64u), false); }
    U32 Low6(const U32& n) const { return W32(ir.BitwiseAnd(n, ir.Imm32(63u))); }

    Wide Shl(const Wide& x, const U32& n) const {
        const U32 m = Low6(n);
        const U64 cross = W64(ir.Select(ir.IEqual(m, ir.Imm32(0u)), Zero(),
                                        ir.ShiftRightLogical(x.lo, Low6(W32(ir.ISub(ir.Imm32(64u), m))))));
        const U64 hi = W64(ir.BitwiseOr(W64(ir.ShiftLeftLogical(x.hi, m)), cross));
        const U64 lo = W64(ir.ShiftLeftLogical(x.lo, m));
        return {W64(ir.Select(Below64(n), hi, lo)), W64(ir.Select(Below64(n), lo, Zero()))};
    }
    Wide Shr(const Wide& x, const U32& n) const {
        const U32 m = Low6(n);
        const U64 cross = W64(ir.Select(ir.IEqual(m, ir.Imm32(0u)), Zero(),
                                        ir.ShiftLeftLogical(x.hi, Low6(W32(ir.ISub(ir.Imm32(64u), m))))));
        const U64 lo = W64(ir.BitwiseOr(W64(ir.ShiftRightLogical(x.lo, m)), cross));
        const U64 hi = W64(ir.ShiftRightLogical(x.hi, m));
        return {W64(ir.Select(Below64(n), hi, Zero())), W64(ir.Select(Below64(n), lo, hi))};
    }
    Wide Add(const Wide& a, const Wide& b) const {
        const U64 lo = W64(ir.IAdd(a.lo, b.lo));
        const U64 carry = W64(ir.Select(ir.ILessThan(lo, a.lo, false), ir.Imm64(u64{1}), Zero()));
        return {W64(ir.IAdd(W64(ir.IAdd(a.hi, b.hi)), carry)), lo};
    }
    Wide Sub(const Wide& a, const Wide& b) const {
        const U64 borrow = W64(ir.Select(ir.ILessThan(a.lo, b.lo, false), ir.Imm64(u64{1}), Zero()));
        return {W64(ir.ISub(W64(ir.ISub(a.hi, b.hi)), borrow)), W64(ir.ISub(a.lo, b.lo))};
    }
    Wide And(const Wide& a, const Wide& b) const {
        return {W64(ir.BitwiseAnd(a.hi, b.hi)), W64(ir.BitwiseAnd(a.lo, b.lo))};
    }
    // 2^n - 1.
    Wide LowMask(const U32& n) const {
        const Wide bit = Shl({Zero(), ir.Imm64(u64{1})}, n);
        return Sub(bit, {Zero(), ir.Imm64(u64{1})});
    }
    U1 IsZero(const Wide& x) const { return ir.IEqual(W64(ir.BitwiseOr(x.hi, x.lo)), Zero()); }
    U1 Less(const Wide& a, const Wide& b) const {
        return ir.LogicalOr(ir.ILessThan(a.hi, b.hi, false),
                            ir.LogicalAnd(ir.IEqual(a.hi, b.hi), ir.ILessThan(a.lo, b.lo, false)));
    }
    // The top set bit's position; only for a non-zero value.
    U32 Msb(const Wide& x) const {
        return W32(ir.Select(ir.INotEqual(x.hi, Zero()), ir.IAdd(ir.FindUMsb(x.hi), ir.Imm32(64u)),
                             ir.FindUMsb(x.lo)));
    }
    // a * b of two values below 2^53.
    Wide Mul(const U64& a, const U64& b) const {
        const auto half = [&](const U64& v, u32 i) { return W64(ir.UConvert(64, W32(ir.CompositeExtract(ir.UnpackUint2x32(v), i)))); };
        const U64 a0 = half(a, 0), a1 = half(a, 1), b0 = half(b, 0), b1 = half(b, 1);
        const U64 low = W64(ir.IMul(a0, b0));
        // Each cross product has at most 53 bits, their sum 54.
        const U64 mid = W64(ir.IAdd(W64(ir.IMul(a0, b1)), W64(ir.IMul(a1, b0))));
        const Wide sum = Add({W64(ir.ShiftRightLogical(mid, ir.Imm32(32u))), W64(ir.ShiftLeftLogical(mid, ir.Imm32(32u)))},
                             {W64(ir.IMul(a1, b1)), low});
        return sum;
    }
};

// One double's fields: sign, significand normalized so that its top bit is
// bit 52, and the exponent of its unit in the last place plus 1075.
struct Unpacked64 {
    U32 sign;
    U64 significand;
    U32 exponent;
    U1 zero;     // a zero significand (zero or flushed denormal)
    U1 special;  // infinity or NaN
    F64 flushed; // the value, a flushed denormal as a signed zero
};

Unpacked64 Unpack64(IR::IREmitter& ir, const F64& value, bool flush) {
    const U64 bits = ir.PackUint2x32(ir.UnpackDouble2x32(value));
    const U32 high = W32(ir.CompositeExtract(ir.UnpackUint2x32(bits), 1));
    const U32 field = ir.BitFieldExtract(high, ir.Imm32(20u), ir.Imm32(11u));
    const U1 denormal = ir.IEqual(field, ir.Imm32(0u));
    const U64 fraction = W64(ir.BitwiseAnd(bits, ir.Imm64((u64{1} << 52) - 1)));
    Unpacked64 out;
    out.sign = W32(ir.ShiftRightLogical(high, ir.Imm32(31u)));
    out.special = ir.IEqual(field, ir.Imm32(2047u));
    const U64 raw = W64(ir.Select(denormal, flush ? ir.Imm64(u64{0}) : fraction,
                                  ir.BitwiseOr(fraction, ir.Imm64(u64{1} << 52))));
    out.zero = ir.IEqual(raw, ir.Imm64(u64{0}));
    const U32 lift = W32(ir.BitwiseAnd(W32(ir.ISub(ir.Imm32(52u), ir.FindUMsb(raw))), ir.Imm32(63u)));
    out.significand = W64(ir.ShiftLeftLogical(raw, lift));
    out.exponent = W32(ir.ISub(W32(ir.Select(denormal, ir.Imm32(1u), field)), lift));
    const U64 sign_only = W64(ir.BitwiseAnd(bits, ir.Imm64(u64{1} << 63)));
    out.flushed = flush ? F64{ir.PackDouble2x32(ir.UnpackUint2x32(W64(ir.Select(denormal, sign_only, bits))))} : value;
    return out;
}

// a * b + c on integers: the exact 106-bit product and the addend, each
// normalized to bit 125 of 128, the smaller shifted to the larger with a
// sticky bit, summed, and rounded once to 53 bits or a denormal's fewer.
F64 Fma64OnIntegers(IR::IREmitter& ir, const F64& fa, const F64& fb, const F64& fc, bool flush_in, bool flush_out,
                    bool toward_zero) {
    const WideMath w{ir};
    const Unpacked64 a = Unpack64(ir, fa, flush_in);
    const Unpacked64 b = Unpack64(ir, fb, flush_in);
    const Unpacked64 c = Unpack64(ir, fc, flush_in);
    const U32 zero32 = ir.Imm32(0u);
    const U32 one32 = ir.Imm32(1u);
    const U64 zero64 = ir.Imm64(u64{0});

    // Infinities, NaNs and zero products have exact results in the host's
    // doubles; an infinite or NaN addend is the result.
    const U1 product_special = ir.LogicalOr(ir.LogicalOr(a.special, b.special), ir.LogicalOr(a.zero, b.zero));
    const U64 product_sum = ir.PackUint2x32(ir.UnpackDouble2x32(F64{ir.FPAdd(F64{ir.FPMul(a.flushed, b.flushed)}, c.flushed)}));
    const U64 addend_sum = ir.PackUint2x32(ir.UnpackDouble2x32(F64{ir.FPAdd(c.flushed, c.flushed)}));
    const F64 special_result{ir.PackDouble2x32(ir.UnpackUint2x32(W64(ir.Select(product_special, product_sum, addend_sum))))};
    const U1 special = ir.LogicalOr(product_special, c.special);

    // In the 128-bit frame a value is m * 2^(e - 2150): the product's top
    // bit (104 or 105) moves to bit 125, and so does the addend's (52).
    const Wide product = w.Mul(a.significand, b.significand);
    const U32 product_top = w.Msb(product);
    const U32 p_shift = W32(ir.ISub(ir.Imm32(125u), product_top));
    const Wide p = w.Shl(product, p_shift);
    const U32 p_exp = W32(ir.ISub(W32(ir.IAdd(a.exponent, b.exponent)), p_shift));
    const Wide q_raw = w.Shl({zero64, c.significand}, ir.Imm32(73u));
    const Wide q{W64(ir.Select(c.zero, zero64, q_raw.hi)), W64(ir.Select(c.zero, zero64, q_raw.lo))};
    // The addend's unit is 2^(e - 1075) = 2^((e + 1075) - 2150), and 73
    // places of it went into the shift.
    const U32 q_exp = W32(ir.ISub(W32(ir.IAdd(c.exponent, ir.Imm32(1075u))), ir.Imm32(73u)));

    const U32 p_sign = W32(ir.BitwiseXor(a.sign, b.sign));
    const U1 p_larger = ir.LogicalOr(ir.LogicalOr(c.zero, ir.IGreaterThan(p_exp, q_exp, true)),
                                     ir.LogicalAnd(ir.IEqual(p_exp, q_exp), ir.LogicalNot(w.Less(p, q))));
    const auto pick = [&](const Wide& x, const Wide& y) {
        return Wide{W64(ir.Select(p_larger, x.hi, y.hi)), W64(ir.Select(p_larger, x.lo, y.lo))};
    };
    const Wide big = pick(p, q);
    const Wide small = pick(q, p);
    const U32 big_exp = W32(ir.Select(p_larger, p_exp, q_exp));
    const U32 small_exp = W32(ir.Select(p_larger, q_exp, p_exp));
    const U32 sign = W32(ir.Select(p_larger, p_sign, c.sign));
    const U32 distance = W32(ir.Select(c.zero, zero32, ir.SMin(W32(ir.ISub(big_exp, small_exp)), ir.Imm32(127u))));
    const U1 lost = ir.LogicalNot(w.IsZero(w.And(small, w.LowMask(distance))));
    const Wide shifted = w.Shr(small, distance);
    const Wide aligned{shifted.hi, W64(ir.BitwiseOr(shifted.lo, W64(ir.Select(lost, ir.Imm64(u64{1}), zero64))))};
    const U1 subtract = ir.INotEqual(p_sign, c.sign);
    const Wide add = w.Add(big, aligned);
    const Wide sub = w.Sub(big, aligned);
    const Wide sum{W64(ir.Select(subtract, sub.hi, add.hi)), W64(ir.Select(subtract, sub.lo, add.lo))};

    // Keep 53 bits, or as many as a denormal has: its unit 2^-1074 is bit
    // 1076 - big_exp of the sum.
    const U32 top = w.Msb(sum);
    const U32 normal_shift = W32(ir.ISub(top, ir.Imm32(52u)));
    const U32 denormal_shift = W32(ir.ISub(ir.Imm32(1076u), big_exp));
    const U1 normal = ir.IGreaterThanEqual(normal_shift, denormal_shift, true);
    const U32 shift = W32(ir.Select(normal, normal_shift, denormal_shift));
    const U1 move_up = ir.ILessThanEqual(shift, zero32, true);
    const U1 vanishes = ir.IGreaterThan(shift, ir.Imm32(127u), true);
    const U32 down = ir.UClamp(shift, zero32, ir.Imm32(127u));
    const U32 up = ir.UClamp(W32(ir.INeg(shift)), zero32, ir.Imm32(63u));
    const U64 kept = w.Shr(sum, down).lo;
    U1 round_up = ir.Imm1(false);
    if (!toward_zero) {
        const U32 guard_at = ir.UClamp(W32(ir.ISub(down, one32)), zero32, ir.Imm32(127u));
        const Wide half = w.Shl({zero64, ir.Imm64(u64{1})}, guard_at);
        const Wide rest = w.And(sum, w.LowMask(down));
        const U1 odd = ir.INotEqual(W64(ir.BitwiseAnd(kept, ir.Imm64(u64{1}))), zero64);
        const U1 above = w.Less(half, rest);
        const U1 tie = ir.LogicalAnd(ir.LogicalNot(w.Less(rest, half)), ir.LogicalNot(above));
        round_up = ir.LogicalAnd(ir.LogicalNot(move_up), ir.LogicalOr(above, ir.LogicalAnd(tie, odd)));
    }
    const U64 rounded = W64(ir.IAdd(kept, W64(ir.Select(round_up, ir.Imm64(u64{1}), zero64))));
    const U64 exact = W64(ir.ShiftLeftLogical(sum.lo, up));
    const U64 significand = W64(ir.Select(vanishes, zero64, ir.Select(move_up, exact, rounded)));

    // A normal result's biased exponent minus one goes above the
    // significand, whose implicit bit (or rounding carry) adds the rest:
    // the top bit weighs 2^(top + big_exp - 2150), biased by 1023.
    const U32 biased = W32(ir.IAdd(top, W32(ir.ISub(big_exp, ir.Imm32(1127u)))));
    const U64 infinity = ir.Imm64(u64{0x7FF0000000000000});
    const U64 largest = toward_zero ? ir.Imm64(u64{0x7FEFFFFFFFFFFFFF}) : infinity;
    const U1 too_large = ir.IGreaterThanEqual(biased, ir.Imm32(2047u), true);
    const U64 exponent_bits = W64(ir.ShiftLeftLogical(W64(ir.UConvert(64, W32(ir.ISub(biased, one32)))), ir.Imm32(52u)));
    const U64 normal_bits = W64(ir.IAdd(exponent_bits, significand));
    const U1 overflows = ir.LogicalOr(too_large, ir.IGreaterThanEqual(normal_bits, infinity, false));
    const U64 capped = W64(ir.Select(overflows, largest, normal_bits));
    U64 magnitude = W64(ir.Select(normal, capped, significand));
    if (flush_out) {
        const U1 tiny = ir.ILessThan(magnitude, ir.Imm64(u64{1} << 52), false);
        magnitude = W64(ir.Select(tiny, zero64, magnitude));
    }
    // An exact zero sum of opposite signs is +0.
    const U1 cancelled = w.IsZero(sum);
    const U64 sign_bit = W64(ir.ShiftLeftLogical(W64(ir.UConvert(64, sign)), ir.Imm32(63u)));
    const U64 result = W64(ir.Select(cancelled, zero64, ir.BitwiseOr(magnitude, sign_bit)));
    const U64 special_bits = ir.PackUint2x32(ir.UnpackDouble2x32(special_result));
    return F64{ir.PackDouble2x32(ir.UnpackUint2x32(W64(ir.Select(special, special_bits, result))))};
}

} // namespace

IR::F64 Translator::ExactFma64(const IR::F64& a, const IR::F64& b, const IR::F64& c) {
    if (!profile.support_float64 || !profile.support_int64) {
        return F64{emitter.FPFma(a, b, c)};
    }
    const u32 denorm = runtime_info.fp_denorm_mode16_64;
    return Fma64OnIntegers(emitter, a, b, c, FlushesInputs(denorm), FlushesOutputs(denorm),
                           runtime_info.fp_round_mode16_64 == RoundTowardZero);
}

IR::F32 Translator::ExactFma(const IR::F32& a, const IR::F32& b, const IR::F32& c) {
    if (profile.support_float64) {
        return FmaThroughDoubles(emitter, a, b, c);
    }
    const u32 denorm = runtime_info.fp_denorm_mode32;
    return FmaOnIntegers(emitter, a, b, c, FlushesInputs(denorm), FlushesOutputs(denorm),
                         runtime_info.fp_round_mode32 == RoundTowardZero);
}

} // namespace Shader::Gcn
