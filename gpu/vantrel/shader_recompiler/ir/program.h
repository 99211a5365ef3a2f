// A shader in IR form: its structured control flow, its blocks in emission
// order and in post order, and the shader's description record. The program
// owns only its vectors; blocks and instructions belong to the pools they
// were made from and stay valid until those pools are released.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {
struct Info;
}

namespace Shader::IR {

using BlockList = std::vector<Block*>;

struct Program {
    explicit Program(Info& info_) : info{info_} {}

    AbstractSyntaxList syntax_list;
    // Every block, in the order the structurizer emitted them.
    BlockList blocks;
    // The blocks reachable from the first syntax node's block, entry last;
    // recomputed whenever blocks or edges change.
    BlockList post_order_blocks;
    // Virtual registers handed out so far: the next one takes this index.
    u32 num_virtual_regs = 0;
    Info& info;
};

// Writes "<stage>_<hash>.<prefix>irprogram.txt" and "...asl.txt" into the
// "dumps" folder of the shader directory when KW_DUMP_SHADERS starts with
// '1', 'y' or 't' (read once per process). A failure to write is logged and
// abandons that dump: a diagnostic never stops a compile.
void DumpProgram(const Program& program, const Info& info, const std::string& prefix = {});

// Whether KW_DUMP_SHADERS asks for dumps (read once per process).
[[nodiscard]] bool ShaderDumpsEnabled();
// The stage's short name that starts every dump file name ("vs", "cs", ...).
[[nodiscard]] std::string_view StageShortName(HwStage stage);

// The switch's reading of one KW_DUMP_SHADERS value (null: unset).
[[nodiscard]] bool ShaderDumpsRequested(const char* value) noexcept;

} // namespace Shader::IR
