// The guest's hand-overs between the export, geometry and local hardware
// stages go through rings in memory or LDS; on the host they are stage
// outputs and inputs.
#pragma once

namespace Shader {
struct RuntimeInfo;
namespace IR {
struct Program;
}
} // namespace Shader

namespace Shader::Optimization {

// ES: ring stores become output attributes (position first, then the
// parameters). LS: LDS stores become parameter outputs. GS: ring loads become
// per-vertex input reads, and ring stores the outputs the copy shader exports;
// the copy shader's layout is recorded in the program's Info. Other stages are
// left alone.
void RingAccessElimination(const IR::Program& program, const RuntimeInfo& runtime_info);

} // namespace Shader::Optimization
