// Phi simplification: a unary operation shared by the values entering a
// group of phis moves behind them, and equal groups merge; the program
// computes the same.
#include "pass_fixture.h"

namespace PassTest {
namespace {

using IR::Opcode;

// entry -> header -> body -> header (twice more) | merge. The header holds a
// counter phi; the test adds its phis with Phi(type) and fills them with
// Incoming once the body exists.
struct LoopProgram {
    // The entry edge into the header is added before the back edge, and Incoming fills phi
    // operands in that same order. The counter phi is made here without operands, because the
    // value it takes from the body exists only once Finish has emitted the increment.
    LoopProgram() {
        entry = b.NewBlock();
        header = b.NewBlock();
        body = b.NewBlock();
        merge = b.NewBlock();
        entry->AddBranch(header);
        header->AddBranch(body);
        body->AddBranch(header);
        body->AddBranch(merge);
        e = IR::IREmitter{*entry};
        bd = IR::IREmitter{*body};
        m = IR::IREmitter{*merge};
        x = WriteInput(e);
        count = Phi(IR::Type::U32);
    }
    IR::Inst* Phi(IR::Type type) {
        // Inserting at the header's end keeps the phis in the order of their creation. They stay
        // at the head of the block because the tests emit their other code into the entry, body
        // and merge blocks. The type travels in the instruction's flags, since there are no
        // operands yet to take it from.
        return &*header->PrependNewInst(header->end(), Opcode::Phi, {}, static_cast<u64>(type));
    }
    static void Incoming(IR::Inst* phi, IR::Block* from_entry, const IR::Value& a, IR::Block* from_body,
                         const IR::Value& c) {
        phi->AddPhiOperand(from_entry, a);
        phi->AddPhiOperand(from_body, c);
    }
    // Call this after the test has emitted its own body code: it appends the increment and the
    // loop condition, closes the counter phi and seals the program. The counter enters the body as
    // 0, 1 and 2; `next` is then 1, 2 and 3, and 3 < 3 ends the loop after the third run.
    void Finish() {
        const IR::U32 next{bd.IAdd(IR::U32{IR::Value{count}}, bd.Imm32(1u))};
        const IR::U1 repeat = bd.ConditionRef(bd.ILessThan(next, bd.Imm32(3u), false));
        Incoming(count, entry, IR::Value{u32{0}}, body, next);
        b.SimpleLoop(entry, header, body, merge, repeat);
    }
    void Run() {
        // The program is evaluated before and after the pass, so Finish must have run first to
        // give the evaluator its syntax list.
        ExpectPassKeepsResults(b.program, [&] { Shader::Optimization::PhiSimplificationPass(b.program); });
    }
    IR::U32 Counter() const { return IR::U32{IR::Value{count}}; }

    ProgramBuilder b;
    IR::Block *entry, *header, *body, *merge;
    IR::IREmitter e{}, bd{}, m{};
    IR::U32 x;
    IR::Inst* count;
};

IR::U32 AsBits(IR::IREmitter& ir, const IR::F32& value) {
    return ir.BitCast<IR::U32, IR::F32>(value);
}
IR::F32 AsFloat(IR::IREmitter& ir, const IR::Value& value) {
    return ir.BitCast<IR::F32, IR::U32>(IR::U32{value});
}

TEST(PhiSimplification, BitCastsSinkBehindLoopPhis) {
    LoopProgram p;
    IR::IREmitter& e = p.e;
    IR::IREmitter& bd = p.bd;
    // In lane 0, x is 3, so phi0 starts at 3.0 and phi1 at 1.5. Over the three runs phi0 is 3,
    // 4.5, 9 and phi1 is 1.5, 4.5, 13.5. The exports are the bits of the last next0, 22.5, and of
    // phi1 as it entered the last run, 13.5.
    const IR::F32 start0{e.ConvertUToF(32, 32, p.x)};
    const IR::F32 start1{e.FPMul(start0, e.Imm32(0.5f))};
    IR::Inst* const phi0 = p.Phi(IR::Type::U32);
    IR::Inst* const phi1 = p.Phi(IR::Type::U32);
    // Only phi0 gets a tag. It describes a U32 register value, and the checks below want it reset
    // once the phi carries F32.
    phi0->SetRegTag(IR::RegTag{IR::RegType::VectorReg, 4, IR::Type::U32});
    const IR::F32 next0{bd.FPAdd(AsFloat(bd, IR::Value{phi0}), AsFloat(bd, IR::Value{phi1}))};
    const IR::F32 next1{bd.FPMul(AsFloat(bd, IR::Value{phi1}), bd.Imm32(3.0f))};
    LoopProgram::Incoming(phi0, p.entry, AsBits(e, start0), p.body, AsBits(bd, next0));
    LoopProgram::Incoming(phi1, p.entry, AsBits(e, start1), p.body, AsBits(bd, next1));
    Export(p.m, 0, AsBits(bd, next0));
    Export(p.m, 1, IR::U32{IR::Value{phi1}});
    p.Finish();
    p.Run();
    for (IR::Inst* const phi : {phi0, phi1}) {
        EXPECT_EQ(phi->Type(), IR::Type::F32);
        EXPECT_EQ(phi->GetRegTag(), IR::RegTag{});
        for (std::size_t i = 0; i < phi->NumArgs(); ++i) {
            EXPECT_EQ(phi->Arg(i).Type(), IR::Type::F32);
        }
    }
    // One bit-cast per phi, after the header's phis.
    EXPECT_EQ(CountOpcode(*p.header, Opcode::BitCastU32F32), 2u);
}

TEST(PhiSimplification, ExtractionsSinkOnlyWithOneIndex) {
    // A fresh program is built for each index, because the pass rewrites the one it is given.
    for (const u32 second_index : {1u, 2u}) {
        SCOPED_TRACE(second_index);
        LoopProgram p;
        IR::IREmitter& e = p.e;
        IR::IREmitter& bd = p.bd;
        // With index 1 on both sides, lane 0 (x = 3) sees the phi as 7, 10, 13. With index 2 in
        // the body, the phi takes the counter instead and is 7, 0, 1.
        const IR::Value v = e.CompositeConstruct(p.x, e.Imm32(7u), e.Imm32(8u), e.Imm32(9u));
        IR::Inst* const phi = p.Phi(IR::Type::U32);
        const IR::Value w = bd.CompositeConstruct(bd.Imm32(1u), IR::U32{bd.IAdd(IR::U32{IR::Value{phi}}, p.x)},
                                                  p.Counter(), bd.Imm32(4u));
        LoopProgram::Incoming(phi, p.entry, e.CompositeExtract(v, 1), p.body, bd.CompositeExtract(w, second_index));
        Export(p.m, 0, IR::U32{IR::Value{phi}});
        p.Finish();
        p.Run();
        if (second_index == 1) {
            // The phi now carries the whole vector, with `v` itself as its entry operand, and a
            // single extraction in the header supplies the old scalar.
            EXPECT_EQ(phi->Type(), IR::Type::U32x4);
            EXPECT_EQ(phi->Arg(0), v);
            EXPECT_EQ(CountOpcode(*p.header, Opcode::CompositeExtractU32x4), 1u);
        } else {
            EXPECT_EQ(phi->Type(), IR::Type::U32);
            EXPECT_EQ(CountOpcode(*p.header, Opcode::CompositeExtractU32x4), 0u);
        }
    }
}

// Inputs that do not share one unary operation stay as they are.
TEST(PhiSimplification, MixedInputsAreNotSunk) {
    // InverseBallots has the same operation on both inputs, and its phi is still expected to stay,
    // so sharing an operation is not enough for that one.
    enum class Kind { InverseBallots, TwoOperations, Immediate };
    for (const Kind kind : {Kind::InverseBallots, Kind::TwoOperations, Kind::Immediate}) {
        SCOPED_TRACE(static_cast<int>(kind));
        LoopProgram p;
        IR::IREmitter& e = p.e;
        IR::IREmitter& bd = p.bd;
        const IR::U1 odd = OddLane(e);
        IR::Inst* const phi = p.Phi(kind == Kind::InverseBallots ? IR::Type::U1 : IR::Type::U32);
        IR::Value a, c;
        switch (kind) {
        case Kind::InverseBallots:
            a = e.InverseBallot(e.Ballot(odd));
            c = bd.InverseBallot(bd.Ballot(bd.LogicalNot(IR::U1{IR::Value{phi}})));
            break;
        case Kind::TwoOperations:
            a = AsBits(e, IR::F32{e.ConvertUToF(32, 32, p.x)});
            c = bd.BitwiseNot(IR::U32{IR::Value{phi}});
            break;
        case Kind::Immediate:
            // An immediate has no instruction behind it, so there is no operation on this side to
            // move.
            a = IR::Value{u32{5}};
            c = bd.BitwiseNot(IR::U32{IR::Value{phi}});
            break;
        }
        LoopProgram::Incoming(phi, p.entry, a, p.body, c);
        // A U1 cannot be exported directly, so that phi is turned into 1 or 0 first.
        const IR::U32 out = kind == Kind::InverseBallots
                                ? IR::U32{p.m.Select(IR::U1{IR::Value{phi}}, p.m.Imm32(1u), p.m.Imm32(0u))}
                                : IR::U32{IR::Value{phi}};
        Export(p.m, 0, out);
        p.Finish();
        p.Run();
        // Identity is checked as well as the results: the operands must be the very values passed
        // to Incoming.
        EXPECT_EQ(phi->Arg(0), a);
        EXPECT_EQ(phi->Arg(1), c);
    }
}

// p1 and p2 carry the same values, p3 differs from p4 only in an immediate.
TEST(PhiSimplification, EqualGroupsMerge) {
    LoopProgram p;
    IR::IREmitter& e = p.e;
    IR::IREmitter& bd = p.bd;
    const IR::U32 start{e.IAdd(p.x, e.Imm32(3u))};
    IR::Inst* const p1 = p.Phi(IR::Type::U32);
    IR::Inst* const p2 = p.Phi(IR::Type::U32);
    IR::Inst* const p3 = p.Phi(IR::Type::U32);
    IR::Inst* const p4 = p.Phi(IR::Type::U32);
    // The body step reads p1 alone, so p2 is used only by its cast in the merge block and should
    // end with no uses once it is folded into p1.
    const IR::U32 step{bd.IAdd(IR::U32{IR::Value{p1}}, p.x)};
    const IR::U32 other{bd.IMul(IR::U32{IR::Value{p3}}, bd.Imm32(3u))};
    LoopProgram::Incoming(p1, p.entry, start, p.body, step);
    LoopProgram::Incoming(p2, p.entry, start, p.body, step);
    // p3 runs 5, 15, 45 and p4 runs 6, 15, 45, so the exported sum is 90 even if p4 were replaced
    // by p3. The use checks after the run are what tell the two apart.
    LoopProgram::Incoming(p3, p.entry, IR::Value{u32{5}}, p.body, other);
    LoopProgram::Incoming(p4, p.entry, IR::Value{u32{6}}, p.body, other);
    const IR::F32 cast1 = AsFloat(p.m, IR::Value{p1});
    const IR::F32 cast2 = AsFloat(p.m, IR::Value{p2});
    p.m.SetAttribute(IR::Attribute::Param0, IR::F32{p.m.FPAdd(cast1, cast2)}, 0);
    Export(p.m, 1, IR::U32{p.m.IAdd(IR::U32{IR::Value{p3}}, IR::U32{IR::Value{p4}})});
    p.Finish();
    p.Run();
    EXPECT_FALSE(p2->HasUses());
    EXPECT_TRUE(p3->HasUses());
    EXPECT_TRUE(p4->HasUses());
    // The two bit-casts of the merge block are one now.
    const IR::Inst* const add = cast1.InstRef()->Uses().front().User();
    EXPECT_EQ(add->Arg(0), add->Arg(1));
}

} // namespace
} // namespace PassTest
