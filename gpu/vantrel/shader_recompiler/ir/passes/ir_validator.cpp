// Checks of the links every pass must keep: each listed instruction names its
// block as parent, reads no retired (Void) instruction, and its use count is
// the number of arguments that read it.
#include <unordered_map>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR {

std::string FindProgramFault(const Program& program) {
    std::unordered_map<const Inst*, u64> readers;
    for (const Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            if (inst.GetParent() != block) {
                return fmt::format("{} is listed in a block that is not its parent", NameOf(inst.GetOpcode()));
            }
            for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
                const Value arg = inst.Arg(i);
                if (arg.IsImmediate()) {
                    continue;
                }
                if (arg.InstRef()->GetOpcode() == Opcode::Void) {
                    return fmt::format("{} reads a retired instruction in argument {}", NameOf(inst.GetOpcode()),
                                       i);
                }
                ++readers[arg.InstRef()];
            }
        }
    }
    for (const Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            const auto it = readers.find(&inst);
            const u64 counted = it == readers.end() ? 0 : it->second;
            if (counted != inst.UseCount()) {
                return fmt::format("{} has {} uses recorded and {} readers", NameOf(inst.GetOpcode()),
                                   inst.UseCount(), counted);
            }
        }
    }
    return {};
}

void ValidateProgram(const Program& program, std::string_view pass_name) {
    const std::string fault = FindProgramFault(program);
    ASSERT_MSG(fault.empty(), "Invalid IR after {}: {}", pass_name, fault);
}

} // namespace Shader::IR
