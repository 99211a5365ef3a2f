// Dead code: what reaches no side effect goes, across blocks and through
// phis; side effects stay even without readers.
#include "pass_fixture.h"

namespace PassTest {
namespace {

using IR::Opcode;

// entry -> header <-> body -> merge, with a loop phi in the header that only
// an add in the body feeds; the tests add what else the blocks hold, then
// close the loop.
struct CountingLoop {
    CountingLoop() {
        entry->AddBranch(header);
        header->AddBranch(body);
        body->AddBranch(header);
        body->AddBranch(merge);
        IR::IREmitter e{*entry};
        x = WriteInput(e);
        phi = &*header->PrependNewInst(header->end(), Opcode::Phi, {}, static_cast<u64>(IR::Type::U32));
        IR::IREmitter bd{*body};
        const IR::U32 next = IR::U32{bd.IAdd(IR::U32{IR::Value{phi}}, bd.Imm32(1u))};
        phi->AddPhiOperand(entry, IR::Value{u32{0}});
        phi->AddPhiOperand(body, next);
        again = bd.ConditionRef(bd.ILessThan(x, bd.Imm32(0u), false));
    }
    void Close() { b.SimpleLoop(entry, header, body, merge, again); }

    ProgramBuilder b;
    IR::Block* entry = b.NewBlock();
    IR::Block* header = b.NewBlock();
    IR::Block* body = b.NewBlock();
    IR::Block* merge = b.NewBlock();
    IR::U32 x;
    IR::Inst* phi = nullptr;
    IR::U1 again;
};

TEST(DeadCode, UnusedWorkGoesSideEffectsStay) {
    CountingLoop loop;
    ProgramBuilder& b = loop.b;
    IR::IREmitter e{*loop.entry};
    // An add of an attribute read that nothing reads.
    (void)e.FPAdd(e.GetAttribute(IR::Attribute::Param1, 0), e.Imm32(1.0f));
    e.Discard();
    e.Discard(e.IEqual(loop.x, e.Imm32(1000u)));

    // A store keeps its inputs from another block alive; the loop phi only
    // feeds itself.
    IR::IREmitter m{*loop.merge};
    Export(m, 0, IR::U32{m.IAdd(loop.x, m.Imm32(2u))});

    loop.Close();
    ExpectPassKeepsResults(b.program, [&] { Shader::Optimization::DeadCodeEliminationPass(b.program); }, false);

    EXPECT_EQ(CountOpcode(b.program, Opcode::GetAttribute), 0u);
    EXPECT_EQ(CountOpcode(b.program, Opcode::FPAdd32), 0u);
    EXPECT_EQ(CountOpcode(b.program, Opcode::Phi), 0u);
    EXPECT_TRUE(loop.header->empty());
    EXPECT_EQ(CountOpcode(*loop.body, Opcode::IAdd32), 0u);
    EXPECT_EQ(CountOpcode(*loop.entry, Opcode::Discard), 1u);
    EXPECT_EQ(CountOpcode(*loop.entry, Opcode::DiscardCond), 1u);
    // The register write had no side effect.
    EXPECT_EQ(CountOpcode(*loop.entry, Opcode::SetVectorRegister), 0u);
    EXPECT_EQ(CountOpcode(*loop.merge, Opcode::SetAttribute), 1u);
    EXPECT_EQ(CountOpcode(b.program, Opcode::Void), 0u);
}

// A second run judges afresh: a loop that was live in the first run and lost
// its last reader outside the loop goes in the second.
TEST(DeadCode, SecondRunRemovesWhatTheFirstKept) {
    CountingLoop loop;
    IR::IREmitter m{*loop.merge};
    Export(m, 0, IR::U32{IR::Value{loop.phi}});
    loop.Close();

    Shader::Optimization::DeadCodeEliminationPass(loop.b.program);
    ASSERT_EQ(CountOpcode(loop.b.program, Opcode::Phi), 1u);
    ASSERT_EQ(CountOpcode(*loop.body, Opcode::IAdd32), 1u);

    IR::Inst* store = nullptr;
    for (IR::Inst& inst : *loop.merge) {
        if (inst.GetOpcode() == Opcode::SetAttribute) {
            store = &inst;
        }
    }
    ASSERT_NE(store, nullptr);
    store->SetArg(1, IR::Value{1.0f});
    Shader::Optimization::DeadCodeEliminationPass(loop.b.program);
    EXPECT_EQ(CountOpcode(loop.b.program, Opcode::Phi), 0u);
    EXPECT_EQ(CountOpcode(*loop.body, Opcode::IAdd32), 0u);
    EXPECT_EQ(CountOpcode(*loop.merge, Opcode::SetAttribute), 1u);
}

} // namespace
} // namespace PassTest
