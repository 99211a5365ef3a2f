// The back end's entry: one finished IR program to one SPIR-V module.
#pragma once

#include <vector>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

class EmitContext;

// The module's words: entry point "main" with its interface, the stage's
// execution modes, capabilities, extensions and float controls. Advances
// the binding counters by the stage's resources and user data. The words
// have passed the SPIR-V validator (in this call, or earlier in the process
// for the same words).
[[nodiscard]] std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                                         const IR::Program& program, Bindings& bindings);
// EmitSPIRV before the validator has seen the module: the emission alone,
// for measuring it. Every module for the driver comes from EmitSPIRV.
[[nodiscard]] std::vector<u32> EmitSPIRVUnvalidated(const Profile& profile, const RuntimeInfo& runtime_info,
                                                    const IR::Program& program, Bindings& bindings);

// Emits one instruction through its opcode's emitter and records the
// emitter's result as the instruction's definition.
void EmitInst(EmitContext& ctx, IR::Inst* inst);

} // namespace Shader::Backend::SPIRV
