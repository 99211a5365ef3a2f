// Lane reads of spilled vectors and inverse ballots of lane masks become the
// per-lane values they stand for; the program computes the same.
#include "pass_fixture.h"

namespace PassTest {
namespace {

using IR::Opcode;

// Checks three passes that replace work on whole vectors or lane masks with simpler values behind
// it: lane reads, repeated conversions and inverse ballots. The tests build a program with the
// emitter, keep hold of instructions that use the values of interest, run the pass and look at
// what the operands have become; apart from the conversions test, they also compare the program's
// results before and after. Loops are built by hand, with the phi made first and its operands
// added once the body exists. Uniform supplies a value that is the same across lanes, and AsU32
// makes a U1 exportable.
IR::U32 Uniform(IR::IREmitter& ir, u32 value) {
    return IR::U32{ir.IAdd(ir.GetUserData(IR::ScalarReg{0}), ir.Imm32(value))};
}

IR::U32 AsU32(IR::IREmitter& ir, const IR::U1& value) {
    return IR::U32{ir.Select(value, ir.Imm32(1u), ir.Imm32(0u))};
}

TEST(ReadLaneElimination, WritesOfFixedLanes) {
    struct Case {
        u32 lane;
        int expected; // 0: a, 1: b, -1: unchanged
    };
    // Lane 3 is found by looking past the later write to lane 5; lane 4 is touched by neither
    // write, so the search ends at the input and the read stays.
    for (const Case c : {Case{3, 0}, Case{5, 1}, Case{4, -1}}) {
        SCOPED_TRACE(c.lane);
        ProgramBuilder b;
        IR::Block* entry = b.NewBlock();
        IR::IREmitter ir{*entry};
        const IR::U32 v = WriteInput(ir);
        const IR::U32 a = Uniform(ir, 11);
        const IR::U32 bv = Uniform(ir, 22);
        const IR::U32 w = ir.WriteLane(ir.WriteLane(v, a, ir.Imm32(3u)), bv, ir.Imm32(5u));
        const IR::U32 read = ir.ReadLane(w, ir.Imm32(c.lane));
        ir.SetVectorReg(IR::VectorReg{9}, read);
        // The register write holds the read as operand 1 and is noted before Export adds to the
        // block.
        const IR::Inst* consumer = &entry->back();
        Export(ir, 0, read);
        b.Code(entry);
        b.Return();
        b.Seal();
        ExpectPassKeepsResults(b.program, [&] { Shader::Optimization::ReadLaneEliminationPass(b.program); });
        const IR::Value got = consumer->Arg(1);
        if (c.expected < 0) {
            EXPECT_EQ(got, read);
        } else {
            EXPECT_EQ(got, c.expected == 0 ? a : bv);
        }
    }
}

TEST(ReadLaneElimination, LoopCarriedVectorReadsTheFirstWrite) {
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
    const IR::U32 v = WriteInput(e);
    const IR::U32 x = Uniform(e, 7);
    // x goes into lane 7 before the loop, and the body writes lane 5. Both ways into the header
    // therefore carry x in lane 7, and the read can be replaced by x.
    const IR::U32 first = e.WriteLane(v, x, e.Imm32(7u));
    IR::Inst* const phi = &*header->PrependNewInst(header->end(), Opcode::Phi, {}, static_cast<u64>(IR::Type::U32));
    IR::IREmitter bd{*body};
    const IR::U32 read = bd.ReadLane(IR::U32{IR::Value{phi}}, bd.Imm32(7u));
    const IR::U32 again = bd.WriteLane(IR::U32{IR::Value{phi}}, Uniform(bd, 9), bd.Imm32(5u));
    phi->AddPhiOperand(entry, first);
    phi->AddPhiOperand(body, again);
    // A constant false ends the loop after one pass of the body.
    const IR::U1 repeat = bd.ConditionRef(bd.Imm1(false));
    IR::IREmitter m{*merge};
    Export(m, 0, read);
    b.SimpleLoop(entry, header, body, merge, repeat);
    ExpectPassKeepsResults(b.program, [&] { Shader::Optimization::ReadLaneEliminationPass(b.program); });
    // The first instruction in merge comes from Export and takes the exported value as operand 0.
    EXPECT_EQ(merge->front().Arg(0), x);
    // The U32 phi built for lane 7 was trivial and is gone; the vector phi
    // stays for its other user.
    EXPECT_EQ(CountOpcode(*header, Opcode::Phi), 1u);
}

// Repeats of a conversion on the same argument give way to the first; a
// repeat whose argument was itself a repeat follows it; other arguments and
// other opcodes stay apart.
TEST(MergeDuplicateConversions, RepeatsGiveWayToTheFirst) {
    ProgramBuilder b;
    IR::Block* entry = b.NewBlock();
    IR::IREmitter ir{*entry};
    const IR::U32 a = Uniform(ir, 1);
    const IR::U32 c = Uniform(ir, 2);
    const IR::F32 first = ir.BitCast<IR::F32, IR::U32>(a);
    const IR::F32 other = ir.BitCast<IR::F32, IR::U32>(c);
    const IR::F32 again = ir.BitCast<IR::F32, IR::U32>(a);
    const IR::U32 back = ir.BitCast<IR::U32, IR::F32>(first);
    // Its argument differs from that of back until again gives way to first; then the two are
    // alike.
    const IR::U32 back_again = ir.BitCast<IR::U32, IR::F32>(again);
    const IR::U1 lane = ir.IEqual(a, c);
    const IR::U64 ballot = IR::U64{ir.Ballot(lane)};
    const IR::U64 ballot_again = IR::U64{ir.Ballot(lane)};
    std::vector<const IR::Inst*> users;
    // Gives a value a register write of its own and records it, so that users[i] shows what the
    // value at index i was replaced by.
    const auto use = [&](const IR::Value& value) {
        ir.SetVectorReg(IR::VectorReg{static_cast<u32>(users.size())}, IR::U32{value});
        users.push_back(&entry->back());
    };
    use(ir.BitCast<IR::U32, IR::F32>(other));
    use(back);
    use(back_again);
    const IR::Value unpacked = ir.UnpackUint2x32(ballot);
    use(IR::U32{ir.CompositeExtract(unpacked, 0)});
    use(IR::U32{ir.CompositeExtract(ir.UnpackUint2x32(ballot_again), 0)});
    Shader::Optimization::MergeDuplicateConversions(*entry);
    EXPECT_EQ(users[0]->Arg(1).InstRef()->Arg(0), other) << "another argument";
    EXPECT_EQ(users[1]->Arg(1), back);
    EXPECT_EQ(users[2]->Arg(1), back) << "its argument merged first";
    EXPECT_EQ(users[4]->Arg(1).InstRef()->Arg(0), unpacked) << "the ballot merged, then its unpack";
}

TEST(InverseBallotElimination, MasksBecomeLogic) {
    ProgramBuilder b;
    IR::Block* entry = b.NewBlock();
    IR::IREmitter ir{*entry};
    const IR::U32 x = WriteInput(ir);
    const IR::U1 a = ir.INotEqual(IR::U32{ir.BitwiseAnd(x, ir.Imm32(1u))}, ir.Imm32(0u));
    const IR::U1 c = ir.INotEqual(IR::U32{ir.BitwiseAnd(x, ir.Imm32(4u))}, ir.Imm32(0u));
    // Lane bits are set where a holds and c does not, so the inverse ballot has to become a && !c.
    const IR::U64 mask = IR::U64{ir.BitwiseAnd(ir.Ballot(a), IR::U64{ir.BitwiseNot(ir.Ballot(c))})};
    const IR::U1 lane_bit = ir.InverseBallot(mask);
    const IR::U1 constant = ir.InverseBallot(ir.Imm64(u64{1}));
    const IR::U1 all = ir.InverseBallot(ir.Imm64(~u64{0}));
    const IR::U32 r0 = AsU32(ir, lane_bit);
    const IR::U32 r1 = AsU32(ir, constant);
    const IR::U32 r2 = AsU32(ir, all);
    Export(ir, 0, r0);
    Export(ir, 1, r1);
    Export(ir, 2, r2);
    b.Code(entry);
    b.Return();
    b.Seal();
    ExpectPassKeepsResults(b.program, [&] { Shader::Optimization::InverseBallotEliminationPass(b.program); });
    // r0 is the select made by AsU32; its condition is where the replacement shows.
    const IR::Inst* const and_inst = r0.InstRef()->Arg(0).InstRef();
    ASSERT_EQ(and_inst->GetOpcode(), Opcode::LogicalAnd);
    EXPECT_EQ(and_inst->Arg(0), a);
    ASSERT_EQ(and_inst->Arg(1).InstRef()->GetOpcode(), Opcode::LogicalNot);
    EXPECT_EQ(and_inst->Arg(1).InstRef()->Arg(0), c);
    // A constant mask other than none or all is a per-lane bit test.
    EXPECT_NE(r1.InstRef()->Arg(0).InstRef()->GetOpcode(), Opcode::InverseBallot);
    // A mask with every bit set needs no test of the lane and folds to true.
    EXPECT_EQ(r2.InstRef()->Arg(0), IR::Value{true});
    EXPECT_EQ(CountOpcode(b.program, Opcode::InverseBallot), 0u);
}

// m = Ballot(a) before the loop; m = m & Ballot(c) in the body, twice.
TEST(InverseBallotElimination, LoopMaskPhiBecomesAU1Phi) {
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
    const IR::U1 a = e.INotEqual(IR::U32{e.BitwiseAnd(x, e.Imm32(1u))}, e.Imm32(0u));
    const IR::U64 start = e.Ballot(a);
    IR::Inst* const phi = &*header->PrependNewInst(header->end(), Opcode::Phi, {}, static_cast<u64>(IR::Type::U64));
    IR::Inst* const count = &*header->PrependNewInst(header->end(), Opcode::Phi, {}, static_cast<u64>(IR::Type::U32));
    IR::IREmitter bd{*body};
    // count is 1, then 2, so the two passes test bit 0 and bit 1 of x. With a testing bit 0 as
    // well, a lane where x = 3 ends set and one where x = 1 ends clear.
    const IR::U1 c = bd.INotEqual(IR::U32{bd.BitwiseAnd(IR::U32{IR::Value{count}}, x)}, bd.Imm32(0u));
    const IR::U64 next = IR::U64{bd.BitwiseAnd(IR::U64{IR::Value{phi}}, bd.Ballot(c))};
    const IR::U32 next_count = IR::U32{bd.IAdd(IR::U32{IR::Value{count}}, bd.Imm32(1u))};
    // next_count is 2 after the first pass, which repeats, and 3 after the second, which does not.
    const IR::U1 repeat = bd.ConditionRef(bd.ILessThan(next_count, bd.Imm32(3u), false));
    phi->AddPhiOperand(entry, start);
    phi->AddPhiOperand(body, next);
    count->AddPhiOperand(entry, IR::Value{u32{1}});
    count->AddPhiOperand(body, next_count);
    IR::IREmitter m{*merge};
    // The ballot is undone after the loop, so the pass has to follow the mask through the AND and
    // round the phi to find per-lane values.
    Export(m, 0, AsU32(m, m.InverseBallot(next)));
    b.SimpleLoop(entry, header, body, merge, repeat);
    ExpectPassKeepsResults(b.program, [&] { Shader::Optimization::InverseBallotEliminationPass(b.program); });
    EXPECT_EQ(CountOpcode(b.program, Opcode::InverseBallot), 0u);
    std::size_t u1_phis = 0;
    for (const IR::Inst& inst : *header) {
        // Phis without readers are left out of the count, so leftovers do not disturb it.
        u1_phis += inst.GetOpcode() == Opcode::Phi && inst.Type() == IR::Type::U1 && inst.HasUses();
    }
    EXPECT_EQ(u1_phis, 1u);
}

} // namespace
} // namespace PassTest
