// Typed buffer accesses lowered to raw ones.
#pragma once

#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

// Rewrites every typed buffer load and store as raw accesses with the
// format's unpacking or packing, number conversion and selects in the
// shader. Runs after resource patching: argument 0 is the buffer index and
// argument 1 the address in elements of the format.
void LowerBufferFormatToRaw(IR::Program& program);

} // namespace Shader::Optimization
