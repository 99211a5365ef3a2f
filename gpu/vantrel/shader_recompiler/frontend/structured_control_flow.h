// Structurisation: the translated control-flow graph becomes the abstract
// syntax list of structured ifs, loops, breaks and returns that the SPIR-V
// back end needs, by goto elimination over a statement tree; the IR blocks
// are linked again by the edges of the structured form.
#pragma once

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/pools.h"

namespace Shader::Gcn {

// Every IR block of `cfg` must be translated, and every block ending in a
// conditional branch must carry its recorded branch condition. New blocks
// (loop headers, continue blocks, merges, epilogues) come from `pools`.
[[nodiscard]] IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg, const Info& info);

} // namespace Shader::Gcn
