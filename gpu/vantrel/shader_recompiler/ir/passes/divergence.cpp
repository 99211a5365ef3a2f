// Whether a branch condition can differ between the invocations of a
// workgroup: it depends, through the arguments of its instructions (phi
// operands included), on the invocation's local id or lane id.
#include <unordered_set>
#include <vector>

#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

bool IsDivergentCondition(const IR::Value& cond, bool lane_id_diverges) {
    using IR::Opcode;
    if (cond.IsImmediate()) {
        return false;
    }
    std::unordered_set<const IR::Inst*> visited{cond.InstRef()};
    std::vector<const IR::Inst*> queue{cond.InstRef()};
    for (std::size_t next = 0; next < queue.size(); ++next) {
        const IR::Inst* const inst = queue[next];
        const Opcode op = inst->GetOpcode();
        if (op == Opcode::GetAttributeU32 && inst->Arg(0).IsImmediate() &&
            inst->Arg(0).GetAttribute() == IR::Attribute::LocalInvocationId) {
            return true;
        }
        if (lane_id_diverges && op == Opcode::LaneId) {
            return true;
        }
        for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
            const IR::Value arg = inst->Arg(i);
            if (!arg.IsImmediate() && visited.insert(arg.InstRef()).second) {
                queue.push_back(arg.InstRef());
            }
        }
    }
    return false;
}

} // namespace Shader::Optimization
