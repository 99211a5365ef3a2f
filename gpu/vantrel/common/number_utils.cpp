/*
 * Converts packed integer and small float channel values to 32-bit floats. The normalising
 * functions divide by the largest positive code of their width; the float ones take exponent and
 * mantissa apart and rebuild the value.
 */
#include "common/number_utils.h"

#include <bit>
#include <cmath>

namespace NumberUtils {
namespace {

constexpr float Scale(float value, float divisor) { return value * (1.0f / divisor); }

// Small unsigned float with a 5-bit exponent biased by 15 and no sign.
float SmallFloat(u32 exponent, u32 mantissa, int mantissa_bits) {
    // Zero and subnormals: there is no implicit leading 1.
    if (exponent == 0) {
        return std::ldexp(static_cast<float>(mantissa), -14 - mantissa_bits);
    }
    // Mantissa 0 gives infinity, anything else a NaN.
    if (exponent == 31) {
        return std::bit_cast<float>(0x7F800000u | mantissa);
    }
    // For Uf11ToF32(0x3E0), exponent 15 and mantissa 32 give 1.5.
    const float fraction = 1.0f + static_cast<float>(mantissa) / static_cast<float>(1u << mantissa_bits);
    return std::ldexp(fraction, static_cast<int>(exponent) - 15);
}

} // namespace

// Inputs are not masked, so bits above the width must be clear.
float U2ToUnorm(u8 x) { return Scale(x, 3.0f); }
float U4ToUnorm(u8 x) { return Scale(x, 15.0f); }
float U5ToUnorm(u8 x) { return Scale(x, 31.0f); }
float U6ToUnorm(u8 x) { return Scale(x, 63.0f); }
float U8ToUnorm(u8 x) { return Scale(x, 255.0f); }
float U10ToUnorm(u16 x) { return Scale(x, 1023.0f); }
float U16ToUnorm(u16 x) { return Scale(x, 65535.0f); }
// Inputs must already be sign-extended. Nothing is clamped: S8ToSnorm(-128) is about -1.008.
float S2ToSnorm(s8 x) { return Scale(x, 1.0f); }
float S4ToSnorm(s8 x) { return Scale(x, 7.0f); }
float S5ToSnorm(s8 x) { return Scale(x, 15.0f); }
float S6ToSnorm(s8 x) { return Scale(x, 31.0f); }
float S8ToSnorm(s8 x) { return Scale(x, 127.0f); }
float S10ToSnorm(s16 x) { return Scale(x, 511.0f); }
float S16ToSnorm(s16 x) { return Scale(x, 32767.0f); }

float Uf11ToF32(u16 value) { return SmallFloat((value >> 6) & 0x1F, value & 0x3F, 6); }

float Uf10ToF32(u16 value) { return SmallFloat((value >> 5) & 0x1F, value & 0x1F, 5); }

float Uf16ToF32(u16 value) {
    const u32 sign = static_cast<u32>(value & 0x8000) << 16;
    const u32 exponent = (value >> 10) & 0x1F;
    const u32 mantissa = value & 0x3FF;
    if (exponent == 0x1F) {
        // The shift by 13 aligns the 10-bit mantissa with the 23-bit one.
        return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
    }
    const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -24)
                                          : std::ldexp(1.0f + static_cast<float>(mantissa) / 1024.0f,
                                                       static_cast<int>(exponent) - 15);
    // 0xC100 has exponent 16 and mantissa 256: 1.25 * 2, negated to -2.5. Negative zero keeps its
    // sign.
    return sign ? -magnitude : magnitude;
}

} // namespace NumberUtils
