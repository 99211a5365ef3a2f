// A guest wave of 64 invocations runs as several host subgroups when the
// host's subgroups are narrower. Wave-wide ballots and lane reads are built
// again from per-subgroup results that each subgroup leaves in a slot of a
// small shared-memory area after the shader's own, between workgroup
// barriers. The exchange needs every invocation at the barrier, so only
// blocks that all invocations reach together are lowered.
#include <bit>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/logging/log.h"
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

// Blocks outside every loop and every divergent if; empty when the syntax
// list does not nest.
std::unordered_set<const Block*> FindUniformBlocks(const Program& program) {
    std::unordered_set<const Block*> uniform;
    std::vector<std::pair<const Block*, bool>> ifs;
    u32 divergent = 0;
    std::vector<const Block*> loops;
    for (const Node& node : program.syntax_list) {
        switch (node.type) {
        case Node::Type::Block:
            if (divergent == 0 && loops.empty()) {
                uniform.insert(node.data.block);
            }
            break;
        case Node::Type::If: {
            const bool flag = IsDivergentCondition(node.data.if_node.cond, true);
            ifs.emplace_back(node.data.if_node.merge, flag);
            divergent += flag;
            break;
        }
        case Node::Type::EndIf:
            ASSERT(!ifs.empty() && ifs.back().first == node.data.end_if.merge);
            divergent -= ifs.back().second;
            ifs.pop_back();
            break;
        case Node::Type::Loop:
            loops.push_back(node.data.loop.merge);
            break;
        case Node::Type::Repeat:
            if (loops.empty() || loops.back() != node.data.repeat.merge) {
                return {};
            }
            loops.pop_back();
            break;
        default:
            break;
        }
    }
    if (!ifs.empty() || !loops.empty()) {
        return {};
    }
    return uniform;
}

bool IsCandidate(const Inst& inst) {
    if (inst.GetOpcode() == Opcode::ReadLane) {
        return inst.Arg(1).IsImmediate();
    }
    if (inst.GetOpcode() == Opcode::Ballot) {
        for (const UseRecord& use : inst.Uses()) {
            if (use.User()->GetOpcode() == Opcode::UnpackUint2x32) {
                return true;
            }
        }
    }
    return false;
}

bool IsLtMask(const Inst& inst) {
    return inst.GetOpcode() == Opcode::GetAttributeU32 && inst.Arg(0).IsImmediate() &&
           inst.Arg(0).GetAttribute() == Attribute::SubgroupLtMask;
}

struct Exchange {
    u32 base;       // N: the first byte of the area
    u32 slot_shift; // log2 of the host subgroup size
};

// The byte address of this invocation's subgroup slot, and of the first
// slot of its guest wave.
std::pair<U32, U32> Slots(IREmitter& ir, const Exchange& area, const U32& index) {
    const U32 subgroup{ir.ShiftRightLogical(index, ir.Imm32(area.slot_shift))};
    const U32 slot{ir.IAdd(ir.Imm32(area.base), U32{ir.ShiftLeftLogical(subgroup, ir.Imm32(2u))})};
    const U32 wave{ir.ShiftRightLogical(index, ir.Imm32(6u))};
    const U32 first{ir.IAdd(ir.Imm32(area.base), U32{ir.ShiftLeftLogical(wave, ir.Imm32(8u - area.slot_shift))})};
    return {slot, first};
}

void LowerBallot(Inst& inst, const Exchange& area) {
    IREmitter ir{inst};
    const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex, 0);
    const auto [slot, first] = Slots(ir, area, index);
    const U32 bits{ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(U1{inst.Arg(0)})), 0)};
    ir.WriteShared(32, bits, slot);
    ir.Barrier();
    // Each slot holds one subgroup's bits at the bottom: the wave's two
    // halves gather 32 / S slots each. Dword reads only, so that the area
    // adds no second width to the shader's workgroup memory.
    const u32 size = 1u << area.slot_shift;
    const u32 per_half = 32 / size;
    U32 halves[2];
    for (u32 h = 0; h < 2; ++h) {
        for (u32 k = 0; k < per_half; ++k) {
            const U32 address{ir.IAdd(first, ir.Imm32(4 * (h * per_half + k)))};
            const U32 part{ir.LoadShared(32, false, address)};
            const U32 placed = k == 0 ? part : U32{ir.ShiftLeftLogical(part, ir.Imm32(k * size))};
            halves[h] = k == 0 ? placed : U32{ir.BitwiseOr(halves[h], placed)};
        }
    }
    const U64 mask = ir.PackUint2x32(ir.CompositeConstruct(halves[0], halves[1]));
    ir.Barrier();
    inst.ReplaceUsesWith(mask);
}

void LowerReadLane(Inst& inst, const Exchange& area) {
    IREmitter ir{inst};
    const u32 lane = inst.Arg(1).GetU32() & 63;
    const u32 size = 1u << area.slot_shift;
    const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex, 0);
    const auto [slot, first] = Slots(ir, area, index);
    const U32 value = ir.ReadLane(U32{inst.Arg(0)}, ir.Imm32(lane & (size - 1)));
    ir.WriteShared(32, value, slot);
    ir.Barrier();
    const U32 address{ir.IAdd(first, ir.Imm32(4 * (lane >> area.slot_shift)))};
    const U32 result{ir.LoadShared(32, false, address)};
    ir.Barrier();
    inst.ReplaceUsesWith(result);
}

void LowerLtMask(Inst& inst) {
    IREmitter ir{inst};
    const u32 half = inst.Arg(1).GetU32();
    const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex, 0);
    const U32 lane{ir.BitwiseAnd(index, ir.Imm32(63u))};
    const U64 mask{ir.ISub(U64{ir.ShiftLeftLogical(ir.Imm64(u64{1}), lane)}, ir.Imm64(u64{1}))};
    inst.ReplaceUsesWith(ir.CompositeExtract(ir.UnpackUint2x32(mask), half));
}

} // namespace

void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info, const Profile& profile) {
    Info& info = program.info;
    const u32 subgroup = profile.subgroup_size;
    const HwComputeRuntimeInfo& cs = runtime_info.cs_info;
    const u32 invocations = cs.workgroup_size[0] * cs.workgroup_size[1] * cs.workgroup_size[2];
    // Host subgroups of 64 run a guest wave as it is; wider ones hold
    // several guest waves, which a slot per subgroup cannot separate.
    if (info.stage != HwStage::Compute || subgroup >= 64 || !std::has_single_bit(subgroup) ||
        invocations <= subgroup) {
        return;
    }
    const std::unordered_set<const Block*> uniform = FindUniformBlocks(program);
    std::vector<Inst*> work;
    for (Block* const block : program.blocks) {
        const bool is_uniform = uniform.contains(block);
        for (Inst& inst : *block) {
            if (IsLtMask(inst)) {
                work.push_back(&inst);
            } else if (IsCandidate(inst)) {
                if (is_uniform) {
                    work.push_back(&inst);
                } else {
                    LOG_WARNING("Render.Recompiler", "{} instruction in non uniform control flow", inst.GetOpcode());
                }
            }
        }
    }
    if (work.empty()) {
        return;
    }
    const u32 own = cs.shared_memory_size;
    const Exchange area{(own + 7) & ~7u, static_cast<u32>(std::countr_zero(subgroup))};
    const u32 rounded = (invocations + 63) & ~63u;
    info.extra_shared_mem = (area.base - own) + 4 * rounded / subgroup;
    for (Inst* const inst : work) {
        LOG_INFO("Render.Recompiler", "Lowering {} instruction for wave64", inst->GetOpcode());
        switch (inst->GetOpcode()) {
        case Opcode::Ballot:
            LowerBallot(*inst, area);
            break;
        case Opcode::ReadLane:
            LowerReadLane(*inst, area);
            break;
        default:
            LowerLtMask(*inst);
            break;
        }
    }
}

} // namespace Shader::Optimization
