// Bit-casts, 64-bit unpacks and ballots repeated on the same arguments within
// a block are one value: later copies give way to the first, so that the
// mask and phi passes see equal values as equal.
#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

void MergeDuplicateConversions(IR::Block& block) {
    using IR::Opcode;
    boost::container::small_vector<IR::Inst*, 8> seen;
    auto it = block.begin();
    while (it != block.end() && it->GetOpcode() == Opcode::Phi) {
        ++it;
    }
    for (; it != block.end(); ++it) {
        IR::Inst& inst = *it;
        const Opcode op = inst.GetOpcode();
        if (op != Opcode::BitCastU32F32 && op != Opcode::BitCastF32U32 && op != Opcode::UnpackUint2x32 &&
            op != Opcode::Ballot) {
            continue;
        }
        const auto same = std::ranges::find_if(seen, [&](const IR::Inst* earlier) {
            if (earlier->GetOpcode() != op) {
                return false;
            }
            for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
                if (earlier->Arg(i) != inst.Arg(i)) {
                    return false;
                }
            }
            return true;
        });
        if (same != seen.end()) {
            inst.ReplaceUsesWith(IR::Value{*same});
        } else {
            seen.push_back(&inst);
        }
    }
}

} // namespace Shader::Optimization
