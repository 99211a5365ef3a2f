// Packed GPU number formats to single precision.
#pragma once

#include "common/types.h"

namespace NumberUtils {

// Each is x times the single-precision reciprocal of the format's maximum;
// the signed forms do not clamp (-128 / 127 is below -1).
float U2ToUnorm(u8 x);
float U4ToUnorm(u8 x);
float U5ToUnorm(u8 x);
float U6ToUnorm(u8 x);
float U8ToUnorm(u8 x);
float U10ToUnorm(u16 x);
float U16ToUnorm(u16 x);
float S2ToSnorm(s8 x);
float S4ToSnorm(s8 x);
float S5ToSnorm(s8 x);
float S6ToSnorm(s8 x);
float S8ToSnorm(s8 x);
float S10ToSnorm(s16 x);
float S16ToSnorm(s16 x);

// Unsigned 11-bit float: exponent bits 10..6, mantissa bits 5..0.
float Uf11ToF32(u16 value);
// Unsigned 10-bit float: exponent bits 9..5, mantissa bits 4..0.
float Uf10ToF32(u16 value);
// IEEE half precision, exact for every input.
float Uf16ToF32(u16 value);

} // namespace NumberUtils
