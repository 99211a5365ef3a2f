// A guest workgroup of 64 invocations is one wave whose lanes see each
// other's shared-memory writes without a barrier; on hosts that split it
// into several subgroups, barriers go between shared reads and writes of
// uniform code and at the reconvergence point after divergent control flow.
#include <unordered_set>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

namespace {

using namespace IR;
using Node = AbstractSyntaxNode;

// Phis have to stay at the head of their block, so the barrier goes in after the last of them. In
// a block that holds nothing else it lands at the end.
void BarrierAtStart(Block& block) {
    auto pos = block.begin();
    while (pos != block.end() && pos->GetOpcode() == Opcode::Phi) {
        ++pos;
    }
    IREmitter{block, pos}.Barrier();
}

bool IsSharedLoad(Opcode op) {
    return op == Opcode::LoadSharedU16 || op == Opcode::LoadSharedU32 || op == Opcode::LoadSharedU64;
}

bool IsSharedStore(Opcode op) {
    return op == Opcode::WriteSharedU16 || op == Opcode::WriteSharedU32 || op == Opcode::WriteSharedU64;
}

// Remembers the kind of the last access and puts a barrier in front of the first access of the
// other kind. For write, write, read, write that means one before the read and one before the last
// write. Runs of the same kind need none between them.
void SeparateAccesses(Block& block) {
    enum class State { None, Read, Write } state = State::None;
    for (Inst& inst : block) {
        const Opcode op = inst.GetOpcode();
        State next;
        if (IsSharedLoad(op)) {
            // An atomic counts as a write, but only with its flags clear; flagged ones neither
            // cause a barrier nor change the state.
            next = State::Read;
        } else if (IsSharedStore(op) || (IsSharedAtomic(op) && inst.Flags() == 0)) {
            next = State::Write;
        } else {
            continue;
        }
        if (state != State::None && state != next) {
            IREmitter{inst}.Barrier();
        }
        state = next;
    }
    // The next block starts with no knowledge of this one, so a block that touched shared memory
    // gets one more barrier ahead of its last instruction.
    if (state != State::None && !block.empty()) {
        IREmitter{block.back()}.Barrier();
    }
}

} // namespace

void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info, const Profile& profile) {
    if (program.info.stage != HwStage::Compute || !profile.needs_lds_barriers) {
        return;
    }
    const HwComputeRuntimeInfo& cs = runtime_info.cs_info;
    // Widened to 64 bits so that the product of three large sizes cannot wrap round to 64. A group
    // of 8 by 8 by 1 qualifies.
    const u64 invocations = u64{cs.workgroup_size[0]} * cs.workgroup_size[1] * cs.workgroup_size[2];
    if (invocations != 64 || cs.shared_memory_size == 0) {
        return;
    }
    // The conditions that make a loop divergent sit on its Break and Repeat nodes, which come
    // after the Loop node. This first sweep gathers them by merge block, so that the second knows
    // on entering a loop whether to count it.
    std::unordered_set<const Block*> divergent_loops;
    for (const Node& node : program.syntax_list) {
        if (node.type == Node::Type::Repeat && IsDivergentCondition(node.data.repeat.cond, false)) {
            divergent_loops.insert(node.data.repeat.merge);
        } else if (node.type == Node::Type::Break && IsDivergentCondition(node.data.break_node.cond, false)) {
            divergent_loops.insert(node.data.break_node.merge);
        }
    }
    // Number of divergent ifs and loops open at the current node. A barrier must be reached by the
    // whole workgroup, so blocks get one only while this is zero.
    u32 depth = 0;
    std::unordered_set<const Block*> divergent_ifs;
    for (const Node& node : program.syntax_list) {
        switch (node.type) {
        case Node::Type::If:
            if (IsDivergentCondition(node.data.if_node.cond, false)) {
                // Only the outermost divergent construct gets a barrier at its merge block; the
                // merge of a nested one is still inside divergent flow.
                if (depth == 0) {
                    BarrierAtStart(*node.data.if_node.merge);
                }
                divergent_ifs.insert(node.data.if_node.merge);
                ++depth;
            }
            break;
        case Node::Type::EndIf:
            // An EndIf carries no condition, so its merge block tells whether the matching If was
            // counted.
            if (divergent_ifs.contains(node.data.end_if.merge)) {
                --depth;
            }
            break;
        case Node::Type::Loop:
            if (divergent_loops.contains(node.data.loop.merge)) {
                ++depth;
            }
            break;
        case Node::Type::Repeat:
            if (divergent_loops.contains(node.data.repeat.merge)) {
                ASSERT(depth > 0);
                // Undoes the count made at the Loop node with the same merge block. At zero all
                // lanes have left the loop, and the merge block is where they meet again.
                if (--depth == 0) {
                    BarrierAtStart(*node.data.repeat.merge);
                }
            }
            break;
        case Node::Type::Block:
            if (depth == 0) {
                SeparateAccesses(*node.data.block);
            }
            break;
        default:
            break;
        }
    }
}

} // namespace Shader::Optimization
