// The usage facts of a finished program, recorded in its Info.
#pragma once

#include "shader_recompiler/ir/program.h"

namespace Shader {
struct Info;
struct Profile;
} // namespace Shader

namespace Shader::Optimization {

// Visits every instruction once, then settles direct memory access: without
// the switch it is never compiled; with it, a shader that reads unflattened
// constants gets the page table and the fault buffer bound.
void CollectShaderInfoPass(IR::Program& program, const Profile& profile);

// The record one instruction leaves in `info`.
void Visit(Info& info, const IR::Inst& inst);

} // namespace Shader::Optimization
