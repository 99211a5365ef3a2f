// What the float handlers that compute on bits share: the MODE register's
// denormal and rounding fields, and names for the widths of IR values.
#pragma once

#include "shader_recompiler/ir/value.h"

namespace Shader::Gcn::FloatMode {

// MODE's FP_DENORM values: 0 flushes inputs and outputs, 1 only outputs,
// 2 only inputs, 3 neither. FP_ROUND 3 rounds toward zero.
inline constexpr u32 RoundTowardZero = 3;

inline bool FlushesInputs(u32 denorm_mode) { return denorm_mode == 0 || denorm_mode == 2; }
inline bool FlushesOutputs(u32 denorm_mode) { return denorm_mode == 0 || denorm_mode == 1; }

// The IR's arithmetic returns the width-generic aliases; these name the
// width each value has.
inline IR::U32 W32(const IR::Value& value) { return IR::U32{value}; }
inline IR::U64 W64(const IR::Value& value) { return IR::U64{value}; }
inline IR::F64 D64(const IR::Value& value) { return IR::F64{value}; }

} // namespace Shader::Gcn::FloatMode
