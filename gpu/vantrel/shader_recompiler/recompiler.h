// The single entry into the shader recompiler: one guest GCN shader in, one
// IR program out. The whole call is a compile scope: a check that the
// shader's code or state fails throws Shader::CompileError out of it after
// logging its report, and no program is returned.
#pragma once

#include <span>

#include "common/types.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

// `code` in dwords, first dword first. The program refers to `info` and to
// blocks and instructions in `pools`, which the next compile on the same
// pools empties first.
[[nodiscard]] IR::Program TranslateProgram(const std::span<const u32>& code, Pools& pools, Info& info,
                                           RuntimeInfo& runtime_info, const Profile& profile);

// The same with some optional passes switched off, or validation after each
// pass switched on.
[[nodiscard]] IR::Program TranslateProgram(const std::span<const u32>& code, Pools& pools, Info& info,
                                           RuntimeInfo& runtime_info, const Profile& profile,
                                           const PassOptions& options);

// The IR passes, in the order they run, from a translated program whose
// blocks are linked as `cfg` links them to the finished program.
void RunPassPipeline(IR::Program& program, Pools& pools, Gcn::CFG& cfg, RuntimeInfo& runtime_info,
                     const Profile& profile, const PassOptions& options);

// Translates every block of `cfg` into an IR block of `program`, in the
// graph's order, places the stage prologue in the first one and links the
// blocks as the graph does.
void EmitControlFlowGraph(IR::Program& program, Pools& pools, Gcn::CFG& cfg, RuntimeInfo& runtime_info,
                          const Profile& profile);

// The block of every Block node of `syntax_list`, in list order.
[[nodiscard]] IR::BlockList GenerateBlocks(const IR::AbstractSyntaxList& syntax_list);

} // namespace Shader
