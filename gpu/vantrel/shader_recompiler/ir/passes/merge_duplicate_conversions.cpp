// Bit-casts, 64-bit unpacks and ballots repeated on the same arguments within
// a block are one value: later copies give way to the first, so that the
// mask and phi passes see equal values as equal.
#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

void MergeDuplicateConversions(IR::Block& block) {
    using IR::Opcode;
    // Earlier conversions by a hash of opcode and arguments, in block order:
    // a long block holds hundreds of bit-casts, too many to compare each
    // with all before it.
    // Flat, so that a conversion costs no node of its own.
    if (!block.MayHold({Opcode::BitCastU32F32, Opcode::BitCastF32U32, Opcode::UnpackUint2x32, Opcode::Ballot})) {
        return;
    }
    boost::unordered_flat_map<u64, boost::container::small_vector<IR::Inst*, 2>> seen;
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
        u64 key = static_cast<u64>(op);
        for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
            key = key * 0x9E3779B97F4A7C15ull + inst.Arg(i).Hash();
        }
        auto& candidates = seen[key];
        const auto same = std::ranges::find_if(candidates, [&](const IR::Inst* earlier) {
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
        if (same != candidates.end()) {
            inst.ReplaceUsesWith(IR::Value{*same});
        } else {
            candidates.push_back(&inst);
        }
    }
}

} // namespace Shader::Optimization
