// Wave-wide ballots, lane reads and lower-lane masks on hosts whose
// subgroups are narrower than a guest wave: the lowered program, run with
// the host's subgroups, computes what the guest program computes on one
// whole wave.
#include <bit>

#include "pass_fixture.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace PassTest {
namespace {

using IR::Opcode;
using Shader::HwStage;

constexpr u32 OwnShared = 100;

// The evaluated wave is the second one of its workgroup.
WaveState WaveStateFor(u32 subgroup_size) {
    WaveState state = StartState();
    state.subgroup_size = subgroup_size;
    state.lds.assign(1024, 0xEE);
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
        runtime_info.cs_info.shared_memory_size = OwnShared;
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
    // Runs the pass for a host of `subgroup` lanes and checks the program
    // there against the guest's whole-wave results.
    // A ballot left in place reads only its subgroup: `compare` is false
    // where one is expected to stay.
    void Lower(u32 subgroup, bool compare = true) {
        profile.subgroup_size = subgroup;
        const WaveState before = Evaluate(b.program, WaveStateFor(WaveSize));
        Shader::Optimization::LowerWave64BallotPass(b.program, runtime_info, profile);
        EXPECT_EQ(IR::FindProgramFault(b.program), "");
        if (compare) {
            ExpectSameOutputs(before, Evaluate(b.program, WaveStateFor(subgroup)));
        }
    }
};

TEST(Wave64Ballot, BallotsLaneReadsAndMasksAcrossSubgroups) {
    for (const u32 subgroup : {32u, 16u, 8u}) {
        SCOPED_TRACE(subgroup);
        WaveProgram p;
        p.OutHalves(p.ir, p.ir.Ballot(p.Cond(p.ir)));
        for (const u32 lane : {40u, 3u, 63u}) {
            Export(p.ir, p.next++, p.ir.ReadLane(p.x, p.ir.Imm32(lane)));
        }
        Export(p.ir, p.next++, p.ir.GetAttributeU32(IR::Attribute::SubgroupLtMask, 0));
        Export(p.ir, p.next++, p.ir.GetAttributeU32(IR::Attribute::SubgroupLtMask, 1));
        p.b.Code(p.entry);
        p.Seal();
        p.Lower(subgroup);
        // N = 104; a slot per host subgroup of the 128 invocations.
        EXPECT_EQ(p.b.info.extra_shared_mem, 4 + 4 * 128 / subgroup);
        EXPECT_EQ(CountOpcode(p.b.program, Opcode::Barrier), 2u * 4);
    }
}

TEST(Wave64Ballot, SizesOfTheExchangeArea) {
    WaveProgram p;
    p.runtime_info.cs_info.workgroup_size = {64, 1, 1};
    p.OutHalves(p.ir, p.ir.Ballot(p.Cond(p.ir)));
    p.b.Code(p.entry);
    p.Seal();
    p.profile.subgroup_size = 32;
    Shader::Optimization::LowerWave64BallotPass(p.b.program, p.runtime_info, p.profile);
    EXPECT_EQ(p.b.info.extra_shared_mem, 12u);
    // The subgroup's slot at 104 + 4 s.
    const IR::Inst* store = nullptr;
    for (const IR::Inst& inst : *p.entry) {
        store = inst.GetOpcode() == Opcode::WriteSharedU32 ? &inst : store;
    }
    ASSERT_NE(store, nullptr);
    const IR::Inst* const address = store->Arg(0).InstRef();
    EXPECT_EQ(address->GetOpcode(), Opcode::IAdd32);
    EXPECT_EQ(address->Arg(0), IR::Value{u32{104}});
}

TEST(Wave64Ballot, NothingToDoForWideHostsSmallGroupsOrWholeMasks) {
    struct Case {
        u32 subgroup;
        u32 workgroup;
        bool whole_mask;
    };
    for (const Case c : {Case{64, 128, false}, Case{32, 32, false}, Case{32, 128, true}}) {
        SCOPED_TRACE(c.subgroup);
        WaveProgram p;
        p.runtime_info.cs_info.workgroup_size = {c.workgroup, 1, 1};
        const IR::U64 mask = p.ir.Ballot(p.Cond(p.ir));
        if (c.whole_mask) {
            Export(p.ir, 0, p.ir.BallotFindLsb(mask));
        } else {
            p.OutHalves(p.ir, mask);
        }
        p.b.Code(p.entry);
        p.Seal();
        const std::size_t count = p.entry->Instructions().size();
        p.profile.subgroup_size = c.subgroup;
        Shader::Optimization::LowerWave64BallotPass(p.b.program, p.runtime_info, p.profile);
        EXPECT_EQ(p.entry->Instructions().size(), count);
        EXPECT_EQ(p.b.info.extra_shared_mem, 0u);
    }
}

// Ballots in an if: lowered when every invocation takes the same branch,
// left (with a warning) when the condition depends on the local id, and
// always left inside a loop.
TEST(Wave64Ballot, OnlyUniformBlocksAreLowered) {
    enum class Where { UniformIf, DivergentIf, Loop };
    for (const Where where : {Where::UniformIf, Where::DivergentIf, Where::Loop}) {
        SCOPED_TRACE(static_cast<int>(where));
        WaveProgram p;
        IR::Block* const inner = p.b.NewBlock();
        IR::Block* const merge = p.b.NewBlock();
        p.entry->AddBranch(inner);
        p.entry->AddBranch(merge);
        inner->AddBranch(merge);
        IR::IREmitter in{*inner};
        IR::IREmitter m{*merge};
        const IR::U32 local = p.ir.GetAttributeU32(IR::Attribute::LocalInvocationId, 0);
        const IR::U1 cond = p.ir.ConditionRef(where == Where::DivergentIf
                                                  ? p.ir.ILessThan(local, p.ir.Imm32(200u), false)
                                                  : p.ir.IEqual(p.ir.GetUserData(IR::ScalarReg{0}), p.ir.Imm32(0u)));
        const IR::U64 mask = in.Ballot(p.Cond(in));
        const IR::Value halves = in.UnpackUint2x32(mask);
        in.SetVectorReg(IR::VectorReg{1}, IR::U32{in.CompositeExtract(halves, 0)});
        in.SetVectorReg(IR::VectorReg{2}, IR::U32{in.CompositeExtract(halves, 1)});
        p.b.Code(p.entry);
        if (where == Where::Loop) {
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
        const bool lowered = where == Where::UniformIf;
        testing::internal::CaptureStderr();
        p.Lower(32, lowered);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(CountOpcode(*inner, Opcode::Barrier), lowered ? 2u : 0u);
        EXPECT_EQ(log.find("Ballot instruction in non uniform control flow") != std::string::npos, !lowered)
            << log;
    }
}

} // namespace
} // namespace PassTest
