// Phi lowering: register phis become reads of their register, keyless phis
// virtual registers written at the end of each predecessor; the program
// computes the same.
#include "pass_fixture.h"

namespace PassTest {
namespace {

using IR::Opcode;

TEST(LowerPhis, RegisterAndKeylessPhis) {
    IfProgram p;
    ProgramBuilder& b = p.b;
    IR::Block *entry = p.entry, *then_block = p.then_block, *join = p.join;
    const IR::U32 x = p.x;
    p.e.SetVectorReg(IR::VectorReg{5}, p.e.Imm32(1u));
    const IR::U32 y = IR::U32{p.t.IAdd(x, p.t.Imm32(9u))};
    p.t.SetVectorReg(IR::VectorReg{5}, y);

    IR::Inst* const reg_phi = &*join->PrependNewInst(join->end(), Opcode::Phi, {}, static_cast<u64>(IR::Type::U32));
    reg_phi->SetRegTag({IR::RegType::VectorReg, 5, IR::Type::Void});
    reg_phi->AddPhiOperand(then_block, y);
    reg_phi->AddPhiOperand(entry, IR::Value{u32{1}});
    IR::Inst* const free_phi = &*join->PrependNewInst(join->end(), Opcode::Phi, {}, static_cast<u64>(IR::Type::U32));
    free_phi->AddPhiOperand(then_block, x);
    free_phi->AddPhiOperand(entry, IR::Value{u32{77}});
    Export(p.j, 0, IR::U32{IR::Value{reg_phi}});
    Export(p.j, 1, IR::U32{IR::Value{free_phi}});
    p.Finish();
    b.program.num_virtual_regs = 3;
    ExpectPassKeepsResults(b.program, [&] { Shader::Optimization::LowerPhisToRegsPass(b.program); });

    EXPECT_EQ(reg_phi->GetOpcode(), Opcode::Void);
    EXPECT_EQ(free_phi->GetOpcode(), Opcode::Void);
    EXPECT_EQ(CountOpcode(*join, Opcode::GetVectorRegister), 1u);
    EXPECT_EQ(CountOpcode(*join, Opcode::GetVirtualRegister), 1u);
    // The register phi adds no writes; the keyless one one per predecessor,
    // at its end, with virtual register 3.
    for (IR::Block* pred : {entry, then_block}) {
        const IR::Inst& last = pred->back();
        ASSERT_EQ(last.GetOpcode(), Opcode::SetVirtualRegister);
        EXPECT_EQ(last.Arg(0).GetVirtualReg(), (IR::VirtualReg{3, IR::Type::U32}));
    }
    EXPECT_EQ(b.program.num_virtual_regs, 4u);
}

} // namespace
} // namespace PassTest
