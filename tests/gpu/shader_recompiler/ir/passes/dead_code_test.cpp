// Dead code: what reaches no side effect goes, across blocks and through
// phis; side effects stay even without readers.
#include "pass_fixture.h"

namespace PassTest {
namespace {

using IR::Opcode;

TEST(DeadCode, UnusedWorkGoesSideEffectsStay) {
    ProgramBuilder b;
    IR::Block* entry = b.NewBlock();
    IR::Block* header = b.NewBlock();
    IR::Block* body = b.NewBlock();
    IR::Block* merge = b.NewBlock();
    entry->AddBranch(header);
    header->AddBranch(body);
    body->AddBranch(header);
    body->AddBranch(merge);

    IR::IREmitter e{*entry};
    const IR::U32 x = WriteInput(e);
    // An add of an attribute read that nothing reads.
    (void)e.FPAdd(e.GetAttribute(IR::Attribute::Param1, 0), e.Imm32(1.0f));
    e.Discard();
    e.Discard(e.IEqual(x, e.Imm32(1000u)));

    // A loop phi that only feeds itself through an add.
    IR::Inst* const phi = &*header->PrependNewInst(header->end(), Opcode::Phi, {}, static_cast<u64>(IR::Type::U32));
    IR::IREmitter bd{*body};
    const IR::U32 next = IR::U32{bd.IAdd(IR::U32{IR::Value{phi}}, bd.Imm32(1u))};
    phi->AddPhiOperand(entry, IR::Value{u32{0}});
    phi->AddPhiOperand(body, next);
    const IR::U1 again = bd.ConditionRef(bd.ILessThan(x, bd.Imm32(0u), false));

    // A store keeps its inputs from another block alive.
    IR::IREmitter m{*merge};
    Export(m, 0, IR::U32{m.IAdd(x, m.Imm32(2u))});

    b.SimpleLoop(entry, header, body, merge, again);
    ExpectPassKeepsResults(b.program, [&] { Shader::Optimization::DeadCodeEliminationPass(b.program); }, false);

    EXPECT_EQ(CountOpcode(b.program, Opcode::GetAttribute), 0u);
    EXPECT_EQ(CountOpcode(b.program, Opcode::FPAdd32), 0u);
    EXPECT_EQ(CountOpcode(b.program, Opcode::Phi), 0u);
    EXPECT_TRUE(header->empty());
    EXPECT_EQ(CountOpcode(*body, Opcode::IAdd32), 0u);
    EXPECT_EQ(CountOpcode(*entry, Opcode::Discard), 1u);
    EXPECT_EQ(CountOpcode(*entry, Opcode::DiscardCond), 1u);
    // The register write had no side effect.
    EXPECT_EQ(CountOpcode(*entry, Opcode::SetVectorRegister), 0u);
    EXPECT_EQ(CountOpcode(*merge, Opcode::SetAttribute), 1u);
    EXPECT_EQ(CountOpcode(b.program, Opcode::Void), 0u);
}

} // namespace
} // namespace PassTest
