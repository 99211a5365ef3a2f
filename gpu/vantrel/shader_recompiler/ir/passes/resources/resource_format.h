// What the host cannot do for a guest resource format, emitted as IR: the
// destination selects of storage images and typed buffers, and the number
// conversions of formats without a host equivalent, per component.
#pragma once

#include <array>

#include "common/types.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::Optimization {

// Destination selects X, Y, Z, W: 0 the constant 0.0, 1 the constant 1.0,
// 4 to 7 the channel R, G, B, A.
using Selects = std::array<u32, 4>;

// The selects a storage image's descriptor gives, adjusted for the order
// the host view of its data format holds the channels in.
[[nodiscard]] Selects AdjustStorageSelects(AmdGpu::DataFormat format, const Selects& selects);

// Read: component i is select i applied to the four channels of `value`.
[[nodiscard]] IR::Value ApplySwizzle(IR::IREmitter& ir, const IR::Value& value, const Selects& selects);
// Write: channel c takes the first component whose select names it, 0.0
// when none does.
[[nodiscard]] IR::Value ApplyInverseSwizzle(IR::IREmitter& ir, const IR::Value& value, const Selects& selects);

// The read or write conversion applied to each of four F32 components;
// `value` is returned as it is for no conversion.
[[nodiscard]] IR::Value ApplyReadConversion(IR::IREmitter& ir, const IR::Value& value,
                                            AmdGpu::NumberConversion conversion);
[[nodiscard]] IR::Value ApplyWriteConversion(IR::IREmitter& ir, const IR::Value& value,
                                             AmdGpu::NumberConversion conversion);

// Component i of a four-component F32 value.
[[nodiscard]] IR::F32 ComponentOf(IR::IREmitter& ir, const IR::Value& value, u32 i);

} // namespace Shader::Optimization
