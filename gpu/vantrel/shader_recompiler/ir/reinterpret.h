// Number-format helpers built from emitter sequences.
#pragma once

#include <bit>

#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {

// sRGB to linear for one channel: x > 0.04045 ? ((x + 0.055) / 1.055)^2.4 :
// x / 12.92. The comparison is ordered, so a NaN takes the linear branch.
inline F32 ApplyGammaToLinear(IREmitter& ir, const F32& x) {
    const F32 gamma = ir.Imm32(std::bit_cast<f32>(0x4019999Au));       // 2.4
    const F32 inv_scale = ir.Imm32(std::bit_cast<f32>(0x3F72A76Fu));   // 1 / 1.055, rounded up
    const F32 offset = ir.Imm32(std::bit_cast<f32>(0x3D6147AEu));      // 0.055
    const F32 shifted = F32{ir.FPAdd(x, offset)};
    const F32 scaled = F32{ir.FPMul(shifted, inv_scale)};
    const F32 curve = ir.FPPow(scaled, gamma);
    const F32 inv_slope = ir.Imm32(std::bit_cast<f32>(0x3D9E8391u));   // 1 / 12.92
    const F32 linear = F32{ir.FPMul(x, inv_slope)};
    const F32 threshold = ir.Imm32(std::bit_cast<f32>(0x3D25AEE6u));   // 0.04045
    const U1 above = ir.FPGreaterThan(x, threshold, true);
    return F32{ir.Select(above, curve, linear)};
}

} // namespace Shader::IR
