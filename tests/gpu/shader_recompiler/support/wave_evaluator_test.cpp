// The wave evaluator's lane semantics over hand-made IR instructions.
#include <gtest/gtest.h>

#include "wave_evaluator.h"

namespace ShaderTest {
namespace {

namespace IR = Shader::IR;
using IR::Opcode;
using IR::Value;

// Even lanes and lanes 40..47 run.
constexpr u64 kPartialExec = 0x0000FF0055555554ull;

// Gives each test its own wave. Register v1 holds lane * 3 in all lanes, running or not, so a
// value taken from a stopped lane would show. Lane 0 is stopped because bit 0 of the mask is
// clear.
struct Fixture {
    Fixture() {
        state.exec = kPartialExec;
        for (u32 l = 0; l < WaveSize; ++l) {
            state.vgpr[1][l] = l * 3;
        }
    }
    WaveState state;
};

TEST(WaveEvaluator, InverseBallotOfBallotIsTheConditionOnEveryLiveLane) {
    Fixture f;
    IR::Inst v1(Opcode::GetVectorRegister);
    v1.SetArg(0, Value{IR::VectorReg{1}});
    IR::Inst masked(Opcode::BitwiseAnd32);
    masked.SetArg(0, Value{&v1});
    masked.SetArg(1, Value{4u});
    IR::Inst cond(Opcode::INotEqual32);
    cond.SetArg(0, Value{&masked});
    cond.SetArg(1, Value{0u});
    IR::Inst ballot(Opcode::Ballot);
    ballot.SetArg(0, Value{&cond});
    IR::Inst inverse(Opcode::InverseBallot);
    inverse.SetArg(0, Value{&ballot});
    // Operands stand before their users, because a result can be read only once its instruction
    // has run.
    IR::Inst* const insts[] = {&v1, &masked, &cond, &ballot, &inverse};
    WaveEvaluator eval(f.state);
    eval.Run(insts);
    u64 expected_mask = 0;
    for (u32 l = 0; l < WaveSize; ++l) {
        if ((kPartialExec >> l) & 1) {
            // Lane 2 holds 6, and 6 & 4 is nonzero, so its bit is set; lane 6 holds 18, which
            // gives 0. Lane 7 holds 21 and would pass, but it is stopped and must stay out of the
            // mask.
            const bool c = ((l * 3) & 4) != 0;
            EXPECT_EQ(eval.U1(&inverse, l), c) << "lane " << l;
            expected_mask |= u64{c} << l;
        }
    }
    // Lanes that do not run contribute no bit.
    EXPECT_EQ(eval.U64(&ballot, 2), expected_mask);
}

TEST(WaveEvaluator, LaneReadsAndWrites) {
    Fixture f;
    IR::Inst v1(Opcode::GetVectorRegister);
    v1.SetArg(0, Value{IR::VectorReg{1}});
    IR::Inst first(Opcode::ReadFirstLane);
    first.SetArg(0, Value{&v1});
    IR::Inst lane(Opcode::ReadLane);
    lane.SetArg(0, Value{&v1});
    // Lane 41 is live and holds 41 * 3 = 123; the check below reads that value from lane 2.
    lane.SetArg(1, Value{41u});
    IR::Inst write(Opcode::WriteLane);
    write.SetArg(0, Value{&v1});
    write.SetArg(1, Value{99u});
    // The arguments are the base value, the new value and the lane: lane 4 gets 99 instead of 12,
    // while lane 6 passes its 18 through.
    write.SetArg(2, Value{4u});
    IR::Inst store(Opcode::SetVectorRegister);
    store.SetArg(0, Value{IR::VectorReg{2}});
    store.SetArg(1, Value{&write});
    IR::Inst* const insts[] = {&v1, &first, &lane, &write, &store};
    WaveEvaluator eval(f.state);
    eval.Run(insts);
    // The first live lane is 2.
    EXPECT_EQ(eval.U32(&first, 40), 6u);
    EXPECT_EQ(eval.U32(&lane, 2), 123u);
    EXPECT_EQ(f.state.vgpr[2][4], 99u);
    EXPECT_EQ(f.state.vgpr[2][6], 18u);
    // Lanes that do not run keep their registers.
    EXPECT_EQ(f.state.vgpr[2][3], 0u);
}

TEST(WaveEvaluator, UnknownOpcodeAndUnrunResultsAreErrors) {
    Fixture f;
    IR::Inst sample(Opcode::ImageSampleRaw);
    IR::Inst* const insts[] = {&sample};
    WaveEvaluator eval(f.state);
    EXPECT_THROW(eval.Run(insts), EvaluationError);
    IR::Inst never(Opcode::LaneId);
    // This instruction was not passed to Run, so asking for its result throws.
    EXPECT_THROW((void)eval.Result(&never), EvaluationError);
    IR::Inst load(Opcode::LoadSharedU32);
    load.SetArg(0, Value{0u});
    IR::Inst* const lds[] = {&load};
    EXPECT_THROW(eval.Run(lds), EvaluationError);
}

} // namespace
} // namespace ShaderTest
