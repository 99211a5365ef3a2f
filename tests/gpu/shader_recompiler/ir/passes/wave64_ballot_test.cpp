// Wave-wide operations on hosts whose subgroups are narrower than a guest
// wave: the lowered program, run with the host's subgroups, computes what
// the guest program computes on one whole wave; what cannot be rebuilt is
// refused with the instruction's name.
#include <algorithm>
#include <bit>
#include <string>

#include "pass_fixture.h"
#include "shader_recompiler/exception.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace PassTest {
namespace {

using IR::Opcode;
using Shader::HwStage;

// The evaluated wave is the second one of its workgroup; the exchange area
// starts out as garbage, as workgroup memory does.
WaveState WaveStateFor(u32 subgroup_size) {
    WaveState state = StartState();
    state.subgroup_size = subgroup_size;
    state.wave_exchange.assign(1024, 0xEE);
    state.user_data[0] = 45;
    auto& index = state.attributes[{static_cast<u64>(IR::Attribute::LocalInvocationIndex), 0}];
    auto& local = state.attributes[{static_cast<u64>(IR::Attribute::LocalInvocationId), 0}];
    for (u32 l = 0; l < WaveSize; ++l) {
        index[l] = std::bit_cast<f32>(l + 64);
        local[l] = std::bit_cast<f32>(l + 64);
    }
    return state;
}

struct WaveProgram : ComputeShader {
    WaveProgram() {
        runtime_info.cs_info.shared_memory_size = 100;
        runtime_info.cs_info.workgroup_size = {32, 4, 1};
    }
    IR::U1 Cond(IR::IREmitter& at) const {
        return at.INotEqual(IR::U32{at.BitwiseAnd(x, at.Imm32(5u))}, at.Imm32(0u));
    }
    void OutHalves(IR::IREmitter& at, const IR::U64& mask) {
        const IR::Value halves = at.UnpackUint2x32(mask);
        Export(at, next++, IR::U32{at.CompositeExtract(halves, 0)});
        Export(at, next++, IR::U32{at.CompositeExtract(halves, 1)});
    }
    void Seal() {
        b.Return();
        b.Seal();
    }
    void Pass(u32 subgroup) {
        profile.subgroup_size = subgroup;
        Shader::Optimization::LowerWave64BallotPass(b.program, runtime_info, profile);
        EXPECT_EQ(IR::FindProgramFault(b.program), "");
    }
    // Runs the pass for a host of `subgroup` lanes and checks the program
    // there against the guest's whole-wave results.
    void Lower(u32 subgroup) {
        const WaveState before = Evaluate(b.program, WaveStateFor(WaveSize));
        Pass(subgroup);
        // Lowered programs use no subgroup operations; the evaluator's
        // subgroups go up to 64 lanes.
        ExpectSameOutputs(before, Evaluate(b.program, WaveStateFor(std::min(subgroup, WaveSize))));
    }
    // The message the pass refuses the program with.
    std::string Refusal(u32 subgroup) {
        try {
            Pass(subgroup);
        } catch (const Shader::CompileError& error) {
            return error.what();
        }
        return {};
    }
};

TEST(Wave64Ballot, LaneOperationsAcrossSubgroups) {
    for (const u32 subgroup : {128u, 32u, 16u, 8u}) {
        SCOPED_TRACE(subgroup);
        WaveProgram p;
        const IR::U64 mask = p.ir.Ballot(p.Cond(p.ir));
        p.OutHalves(p.ir, mask);
        Export(p.ir, p.next++, p.ir.BitCount(mask));
        Export(p.ir, p.next++, p.ir.BallotFindLsb(mask));
        Export(p.ir, p.next++, IR::U32{p.ir.Select(p.ir.InverseBallot(mask), p.ir.Imm32(1u), p.ir.Imm32(2u))});
        for (const u32 lane : {40u, 3u, 63u}) {
            Export(p.ir, p.next++, p.ir.ReadLane(p.x, p.ir.Imm32(lane)));
        }
        // A lane named by user data, the same in every lane.
        Export(p.ir, p.next++, p.ir.ReadLane(p.x, p.ir.GetUserData(IR::ScalarReg{0})));
        Export(p.ir, p.next++, p.ir.WriteLane(p.x, p.ir.Imm32(77u), p.ir.Imm32(9u)));
        Export(p.ir, p.next++, p.ir.ShuffleXor(p.x, p.ir.Imm32(17u)));
        Export(p.ir, p.next++, p.ir.GetAttributeU32(IR::Attribute::SubgroupLtMask, 0));
        Export(p.ir, p.next++, p.ir.GetAttributeU32(IR::Attribute::SubgroupLtMask, 1));
        p.b.Code(p.entry);
        p.Seal();
        p.Lower(subgroup);
        // Two waves: 8 mask bytes and 256 value bytes each.
        EXPECT_EQ(p.b.info.extra_shared_mem, 2 * 8 + 2 * 256u);
        // The masks cleared once, then a ballot and five lane reads.
        EXPECT_EQ(CountOpcode(p.b.program, Opcode::Barrier), 1 + 2 * 6u);
    }
}

// Subgroups of 64 lanes, the device's own or those that compute pipelines
// require where the device allows, hold the guest's waves.
TEST(Wave64Ballot, NothingToDoOnSubgroupsOfAWave) {
    for (const bool required : {false, true}) {
        WaveProgram p;
        p.OutHalves(p.ir, p.ir.Ballot(p.Cond(p.ir)));
        Export(p.ir, p.next++, p.ir.ReadLane(p.x, p.ir.Imm32(40u)));
        p.b.Code(p.entry);
        p.Seal();
        const std::size_t count = p.entry->Instructions().size();
        p.profile.supports_compute_wave64 = required;
        p.Pass(required ? 32 : 64);
        EXPECT_EQ(p.entry->Instructions().size(), count);
        EXPECT_EQ(p.b.info.extra_shared_mem, 0u);
    }
}

// What the wave agrees on needs no exchange: lane reads of a value the
// same in every lane, and a ballot's terms that are; a ballot of the
// lanes alone is the wave's own lanes.
TEST(Wave64Ballot, UniformValuesNeedNoExchange) {
    WaveProgram p;
    const IR::U32 uniform = p.ir.GetUserData(IR::ScalarReg{1});
    Export(p.ir, p.next++, p.ir.ReadLane(uniform, p.ir.Imm32(40u)));
    const IR::U1 flag = p.ir.IEqual(uniform, p.ir.Imm32(0u));
    p.OutHalves(p.ir, p.ir.Ballot(p.ir.LogicalAnd(flag, p.ir.Imm1(true))));
    p.b.Code(p.entry);
    p.Seal();
    p.Lower(8);
    EXPECT_EQ(CountOpcode(p.b.program, Opcode::Barrier), 0u);
    EXPECT_EQ(p.b.info.extra_shared_mem, 0u);
}

// A ballot in an if: lowered where every invocation takes the same branch,
// and inside a loop of a uniform trip count; inside an if that lanes take
// apart, moved before it when its condition is known there, else refused
// for a workgroup of several waves.
TEST(Wave64Ballot, ControlFlowAroundABallot) {
    enum class Where { UniformIf, UniformLoop, HoistedFromDivergentIf, DivergentIf };
    for (const Where where : {Where::UniformIf, Where::UniformLoop, Where::HoistedFromDivergentIf, Where::DivergentIf}) {
        SCOPED_TRACE(static_cast<int>(where));
        WaveProgram p;
        IR::Block* const inner = p.b.NewBlock();
        IR::Block* const merge = p.b.NewBlock();
        p.entry->AddBranch(inner);
        p.entry->AddBranch(merge);
        inner->AddBranch(merge);
        IR::IREmitter in{*inner};
        const IR::U32 local = p.ir.GetAttributeU32(IR::Attribute::LocalInvocationId, 0);
        const bool divergent = where == Where::HoistedFromDivergentIf || where == Where::DivergentIf;
        const IR::U1 early = p.Cond(p.ir);
        const IR::U1 cond = p.ir.ConditionRef(divergent ? p.ir.ILessThan(local, p.ir.Imm32(100u), false)
                                                        : p.ir.IEqual(p.ir.GetUserData(IR::ScalarReg{0}),
                                                                      p.ir.Imm32(45u)));
        const IR::U64 mask = in.Ballot(where == Where::HoistedFromDivergentIf ? early : p.Cond(in));
        const IR::Value halves = in.UnpackUint2x32(mask);
        in.SetVectorReg(IR::VectorReg{1}, IR::U32{in.CompositeExtract(halves, 0)});
        in.SetVectorReg(IR::VectorReg{2}, IR::U32{in.CompositeExtract(halves, 1)});
        p.b.Code(p.entry);
        if (where == Where::UniformLoop) {
            p.b.Loop(inner, inner, merge);
            p.b.Code(inner);
            p.b.Repeat(in.ConditionRef(in.Imm1(false)), p.entry, merge);
        } else {
            p.b.If(cond, inner, merge);
            p.b.Code(inner);
            p.b.EndIf(merge);
        }
        p.b.Code(merge);
        p.Seal();
        if (where == Where::DivergentIf) {
            const std::string refusal = p.Refusal(32);
            EXPECT_NE(refusal.find("Ballot: a wave-wide operation in control flow that the 2 waves of a "
                                   "128-invocation workgroup may take differently"),
                      std::string::npos)
                << refusal;
            continue;
        }
        p.Lower(32);
        const bool moved = where == Where::HoistedFromDivergentIf;
        EXPECT_EQ(CountOpcode(*inner, Opcode::Barrier), moved ? 0u : 2u);
        EXPECT_EQ(CountOpcode(*p.entry, Opcode::Barrier), moved ? 3u : 1u);
    }
}

// A swizzle inside vector code that only some lanes run reads what every
// lane held before it: it moves before the if, where the whole wave
// exchanges.
TEST(Wave64Ballot, ShufflesMoveOutOfMaskedCode) {
    WaveProgram p;
    p.runtime_info.cs_info.workgroup_size = {64, 1, 1};
    IR::Block* const inner = p.b.NewBlock();
    IR::Block* const merge = p.b.NewBlock();
    p.entry->AddBranch(inner);
    p.entry->AddBranch(merge);
    inner->AddBranch(merge);
    const IR::U1 cond = p.ir.ConditionRef(p.Cond(p.ir));
    IR::IREmitter in{*inner};
    in.SetVectorReg(IR::VectorReg{1}, in.ShuffleXor(p.x, in.Imm32(9u)));
    p.b.Code(p.entry);
    p.b.If(cond, inner, merge);
    p.b.Code(inner);
    p.b.EndIf(merge);
    p.b.Code(merge);
    p.Seal();
    p.Lower(8);
    EXPECT_EQ(CountOpcode(*inner, Opcode::Barrier), 0u);
    EXPECT_EQ(CountOpcode(*p.entry, Opcode::Barrier), 2u);
}

// A branch on the wave's EXEC (S_CBRANCH_EXECZ) stays decided in each
// subgroup when skipping it in a subgroup of idle lanes changes nothing;
// scalar work whose result outlives the branch makes it the wave's.
TEST(Wave64Ballot, ExecBranchesSeenOutsideAreTheWaves) {
    for (const bool scalar_result : {false, true}) {
        SCOPED_TRACE(scalar_result);
        WaveProgram p;
        p.runtime_info.cs_info.workgroup_size = {64, 1, 1};
        IR::Block* const region = p.b.NewBlock();
        IR::Block* const body = p.b.NewBlock();
        IR::Block* const body_end = p.b.NewBlock();
        IR::Block* const merge = p.b.NewBlock();
        p.entry->AddBranch(region);
        p.entry->AddBranch(merge);
        region->AddBranch(body);
        region->AddBranch(body_end);
        body->AddBranch(body_end);
        body_end->AddBranch(merge);
        // EXEC: the lanes below 20; lanes 0 to 19 are in the first subgroups.
        const IR::U1 exec = p.ir.ILessThan(IR::U32{p.ir.BitwiseAnd(p.x, p.ir.Imm32(0xFFFFu))}, p.ir.Imm32(20u), false);
        const IR::U1 any = p.ir.ConditionRef(p.ir.GroupAny(exec));
        IR::IREmitter r{*region};
        const IR::U1 lane_cond = r.ConditionRef(exec);
        IR::IREmitter bd{*body};
        const IR::U32 written = IR::U32{bd.IAdd(p.x, bd.Imm32(1000u))};
        // The vector register: the body's value in EXEC lanes, else x.
        IR::Inst& body_phi = *body_end->PrependNewInst(body_end->begin(), Opcode::Phi);
        body_phi.SetFlags(IR::Type::U32);
        body_phi.AddPhiOperand(body, written);
        body_phi.AddPhiOperand(region, p.x);
        IR::IREmitter m{*merge};
        IR::Inst& vector_phi = *merge->PrependNewInst(merge->begin(), Opcode::Phi);
        vector_phi.SetFlags(IR::Type::U32);
        vector_phi.AddPhiOperand(body_end, IR::Value{&body_phi});
        vector_phi.AddPhiOperand(p.entry, p.x);
        Export(m, p.next++, IR::U32{IR::Value{&vector_phi}});
        if (scalar_result) {
            // A scalar register set inside: 7 where the wave enters, 3 not.
            IR::Inst& scalar_phi = *merge->PrependNewInst(merge->begin(), Opcode::Phi);
            scalar_phi.SetFlags(IR::Type::U32);
            scalar_phi.AddPhiOperand(body_end, IR::Value{u32{7}});
            scalar_phi.AddPhiOperand(p.entry, IR::Value{u32{3}});
            Export(m, p.next++, IR::U32{IR::Value{&scalar_phi}});
        }
        p.b.Code(p.entry);
        p.b.If(any, region, merge);
        p.b.Code(region);
        p.b.If(lane_cond, body, body_end);
        p.b.Code(body);
        p.b.EndIf(body_end);
        p.b.Code(body_end);
        p.b.EndIf(merge);
        p.b.Code(merge);
        p.Seal();
        p.Lower(8);
        EXPECT_EQ(CountOpcode(p.b.program, Opcode::GroupAny), scalar_result ? 0u : 1u);
        EXPECT_EQ(CountOpcode(*p.entry, Opcode::Barrier), scalar_result ? 3u : 0u);
    }
}

// Stages without workgroups take the host subgroup as the wave: a read of
// a lane the subgroup does not have is refused, and a mask that vector code
// made for its own lanes may not be read outside that code.
TEST(Wave64Ballot, SubgroupsAsWavesRefuseWhatTheyCannotHold) {
    {
        WaveProgram p;
        p.b.info.stage = HwStage::Vertex;
        Export(p.ir, p.next++, p.ir.ReadLane(p.x, p.ir.Imm32(40u)));
        p.b.Code(p.entry);
        p.Seal();
        const std::string refusal = p.Refusal(8);
        EXPECT_NE(refusal.find("ReadLane: a read of a lane that the device's 8-lane subgroups"), std::string::npos)
            << refusal;
        EXPECT_EQ(p.Refusal(64), "");
        // A subgroup of two waves has no one wave's lanes.
        const std::string wide = p.Refusal(128);
        EXPECT_NE(wide.find(": a wave-wide operation in a stage that the device runs in 128-lane subgroups"),
                  std::string::npos)
            << wide;
    }
    {
        IfProgram p;
        p.b.info.stage = HwStage::Fragment;
        const IR::U64 mask = p.t.Ballot(p.t.ILessThan(p.x, p.t.Imm32(100u), false));
        IR::Inst& phi = *p.join->PrependNewInst(p.join->begin(), Opcode::Phi);
        phi.SetFlags(IR::Type::U64);
        phi.AddPhiOperand(p.then_block, mask);
        phi.AddPhiOperand(p.entry, IR::Value{u64{0}});
        Export(p.j, 0, p.j.BitCount(IR::U64{IR::Value{&phi}}));
        p.Finish();
        Shader::RuntimeInfo runtime_info{HwStage::Fragment};
        Shader::Profile profile;
        profile.subgroup_size = 32;
        std::string refusal;
        try {
            Shader::Optimization::LowerWave64BallotPass(p.b.program, runtime_info, profile);
        } catch (const Shader::CompileError& error) {
            refusal = error.what();
        }
        EXPECT_NE(refusal.find("Ballot: a wave-wide mask made inside vector code that only the lanes in EXEC run "
                               "is read outside it"),
                  std::string::npos)
            << refusal;
    }
}

} // namespace
} // namespace PassTest
