// SSA construction and repair: register reads take the reaching values,
// joins get phis in predecessor order, trivial phis go, and repaired uses go
// through virtual registers; the program computes the same before and after.
#include <bit>

#include "pass_fixture.h"

namespace PassTest {
namespace {

using IR::Opcode;
const IR::VectorReg v0{0}, v1{1}, v2{2}, v3{3}, v7{7};

TEST(SsaRewrite, EntryReadWithoutAWriteIsUndefined) {
    ProgramBuilder b;
    IR::Block* entry = b.NewBlock();
    IR::IREmitter ir{*entry};
    Export(ir, 0, ir.GetVectorReg(v7));
    ir.SetScc(ir.LogicalNot(ir.GetScc()));
    b.Code(entry);
    b.Return();
    b.Seal();
    ExpectPassKeepsResults(b.program, [&] { Shader::Optimization::SsaRewritePass(b.program); }, false);
    // One undefined value per register kind, at the front of the entry block.
    auto it = entry->begin();
    EXPECT_EQ(it->GetOpcode(), Opcode::UndefU1);
    EXPECT_EQ((++it)->GetOpcode(), Opcode::UndefU32);
    EXPECT_EQ(CountOpcode(*entry, Opcode::GetVectorRegister), 0u);
}

// entry: v1 = v0; v3 = 0
// loop { v3 = v3 + 1 } while (v3 < 4)
// merge: export v1 + v3
struct CountedLoop {
    CountedLoop() {
        entry = b.NewBlock();
        header = b.NewBlock();
        body = b.NewBlock();
        cont = b.NewBlock();
        merge = b.NewBlock();
        entry->AddBranch(header);
        header->AddBranch(body);
        body->AddBranch(cont);
        cont->AddBranch(header);
        cont->AddBranch(merge);
        IR::IREmitter e{*entry};
        WriteInput(e);
        e.SetVectorReg(v1, e.GetVectorReg(v0));
        e.SetVectorReg(v3, e.Imm32(0u));
        IR::IREmitter bd{*body};
        bd.SetVectorReg(v3, IR::U32{bd.IAdd(bd.GetVectorReg(v3), bd.Imm32(1u))});
        IR::IREmitter c{*cont};
        const IR::U1 again = c.ConditionRef(c.ILessThan(c.GetVectorReg(v3), c.Imm32(4u), false));
        IR::IREmitter m{*merge};
        Export(m, 0, IR::U32{m.IAdd(m.GetVectorReg(v1), m.GetVectorReg(v3))});
        b.Code(entry);
        b.Code(header);
        b.Loop(body, cont, merge);
        b.Code(body);
        b.Code(cont);
        b.Repeat(again, header, merge);
        b.Code(merge);
        b.Return();
        b.Seal();
    }
    ProgramBuilder b;
    IR::Block *entry, *header, *body, *cont, *merge;
};

TEST(SsaRewrite, LoopInvariantPhiIsRemovedAndTheCounterPhiStays) {
    CountedLoop l;
    const WaveState before = Evaluate(l.b.program);
    for (u32 lane = 0; lane < WaveSize; ++lane) {
        ASSERT_EQ(std::bit_cast<u32>(Exported(before, 0, lane)), ((lane * 7) ^ 3) + 4);
    }
    ExpectPassKeepsResults(l.b.program, [&] { Shader::Optimization::SsaRewritePass(l.b.program); });
    // Only v3 needs a phi: v1's (entry, itself) phi was removed.
    ASSERT_EQ(CountOpcode(l.b.program, Opcode::Phi), 1u);
    const IR::Inst& phi = l.header->front();
    ASSERT_EQ(phi.GetOpcode(), Opcode::Phi);
    EXPECT_EQ(phi.GetRegTag(), (IR::RegTag{IR::RegType::VectorReg, 3, IR::Type::Void}));
    EXPECT_EQ(phi.Type(), IR::Type::U32);
    ASSERT_EQ(phi.NumArgs(), 2u);
    EXPECT_EQ(phi.PhiBlock(0), l.entry);
    EXPECT_EQ(phi.Arg(0), IR::Value{u32{0}});
    EXPECT_EQ(phi.PhiBlock(1), l.cont);
    EXPECT_EQ(CountOpcode(l.b.program, Opcode::GetVectorRegister), 0u);
}

TEST(SsaRewrite, WritesOnTwoArmsMeetInOnePhiInPredecessorOrder) {
    ProgramBuilder b;
    IR::Block* entry = b.NewBlock();
    IR::Block* left = b.NewBlock();
    IR::Block* right = b.NewBlock();
    IR::Block* join = b.NewBlock();
    entry->AddBranch(left);
    entry->AddBranch(right);
    right->AddBranch(join);
    left->AddBranch(join);
    IR::IREmitter e{*entry};
    WriteInput(e);
    const IR::U1 odd = OddLane(e);
    const IR::U1 even = e.ConditionRef(e.LogicalNot(odd));
    IR::IREmitter l{*left};
    l.SetVectorReg(v2, l.Imm32(10u));
    IR::IREmitter r{*right};
    r.SetVectorReg(v2, IR::U32{r.IAdd(r.GetVectorReg(v0), r.Imm32(20u))});
    IR::IREmitter j{*join};
    Export(j, 1, j.GetVectorReg(v2));
    b.Code(entry);
    b.If(odd, left, right);
    b.Code(left);
    b.EndIf(right);
    b.If(even, right, join);
    b.Code(right);
    b.EndIf(join);
    b.Code(join);
    b.Return();
    b.Seal();
    ExpectPassKeepsResults(b.program, [&] { Shader::Optimization::SsaRewritePass(b.program); });
    ASSERT_EQ(CountOpcode(b.program, Opcode::Phi), 1u);
    const IR::Inst& phi = join->front();
    ASSERT_EQ(phi.NumArgs(), 2u);
    EXPECT_EQ(phi.PhiBlock(0), right);
    EXPECT_EQ(phi.PhiBlock(1), left);
    EXPECT_EQ(phi.Arg(1), IR::Value{u32{10}});
}

TEST(SsaRepair, UsesOutsideTheDominatedBlocksReadAVirtualRegister) {
    // A value of the then-block read after the if is not dominated.
    IfProgram p;
    ProgramBuilder& b = p.b;
    IR::Block *entry = p.entry, *then_block = p.then_block, *join = p.join;
    const IR::U32 value = IR::U32{p.t.IAdd(p.t.GetVectorReg(v0), p.t.Imm32(5u))};
    p.t.SetVectorReg(v1, value);
    const IR::U32 sum = IR::U32{p.j.IAdd(value, value)};
    Export(p.j, 0, sum);
    p.Finish();
    b.program.num_virtual_regs = 5;
    const WaveState before = Evaluate(b.program);
    Shader::Optimization::SsaRepairPass(b.program);
    EXPECT_EQ(IR::FindProgramFault(b.program), "");
    EXPECT_EQ(b.program.num_virtual_regs, 6u);
    EXPECT_EQ(CountOpcode(*then_block, Opcode::SetVirtualRegister), 1u);
    // One read per argument, right before the user.
    EXPECT_EQ(CountOpcode(*join, Opcode::GetVirtualRegister), 2u);
    const IR::Inst* sum_inst = sum.InstRef();
    EXPECT_EQ(sum_inst->Arg(0).InstRef()->GetOpcode(), Opcode::GetVirtualRegister);
    EXPECT_EQ(sum_inst->Arg(1).InstRef()->GetOpcode(), Opcode::GetVirtualRegister);
    // The lanes that ran the then-block see the same sums.
    const WaveState after = Evaluate(b.program);
    for (u32 lane = 1; lane < WaveSize; lane += 2) {
        EXPECT_EQ(Exported(after, 0, lane), Exported(before, 0, lane));
    }
    // Then the second rewrite gives the others an undefined value.
    Shader::Optimization::SsaRewritePass(b.program);
    EXPECT_EQ(IR::FindProgramFault(b.program), "");
    EXPECT_EQ(CountOpcode(*join, Opcode::Phi), 1u);
    EXPECT_EQ(CountOpcode(*entry, Opcode::UndefU32), 1u);
}

} // namespace
} // namespace PassTest
