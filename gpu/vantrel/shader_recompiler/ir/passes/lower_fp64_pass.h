// For hosts without 64-bit floats: every 64-bit float operation becomes its
// 32-bit twin, and the moves between a double and its two halves convert
// between an f32 and the binary64 bit layout with integer operations.
#pragma once

namespace Shader::IR {
class IREmitter;
struct Program;
class Value;
} // namespace Shader::IR

namespace Shader::Optimization {

void LowerFp64ToFp32(IR::Program& program);
// The (low, high) halves of the double equal to the f32 `value`, emitted at
// the emitter's position.
IR::Value F32ToPackedF64(IR::IREmitter& ir, const IR::Value& value);
// The f32 nearest in kind to the double given as (low, high) halves: out of
// range magnitudes become signed zero or infinity, NaNs stay NaNs.
IR::Value PackedF64ToF32(IR::IREmitter& ir, const IR::Value& packed);

} // namespace Shader::Optimization
