// The whole pass pipeline on programs as the translator leaves them: the
// final IR (structured, SSA rebuilt, dead code gone) computes the results
// worked out by hand for a diamond, a loop and a loop with a break.
#include <bit>

#include "compile_failure.h"
#include "gcn_words.h"
#include "pass_fixture.h"
#include "shader_recompiler/recompiler.h"

namespace PassTest {
namespace {

using namespace GcnWords;
using O = Shader::Gcn::Opcode;
const IR::VectorReg v1{1}, v2{2}, v3{3};

// Host-side copy of the value WriteInput computes; the two must stay in step. Lanes 0, 1 and 2
// give 3, 4 and 13.
u32 Input(u32 lane) { return (lane * 7) ^ 3; }

struct Compiled {
    // Builds the graph program, runs the pipeline on it and evaluates the result once, so tests
    // only read Out. `options` is a copy, and validation is switched on whatever the caller chose.
    // The checks are EXPECTs because gtest's fatal assertions cannot be used in a constructor.
    Compiled(const std::vector<u32>& words, const GraphProgram::Fill& fill, Shader::PassOptions options = {})
        : g{words, fill} {
        options.validate = true;
        const CompileFailure f = FailInCompile([&] {
            Shader::RunPassPipeline(g.program, g.pools, *g.cfg, runtime_info, profile, options);
        });
        EXPECT_FALSE(f.thrown) << f.log;
        EXPECT_EQ(IR::FindProgramFault(g.program), "");
        // An empty state is enough: the programs derive their inputs from the lane number and read
        // no attributes.
        state = Evaluate(g.program, WaveState{});
    }
    // Undoes the bit-cast made by Export, so integers compare exactly. An index that was never
    // exported makes the lookup throw.
    u32 Out(u32 index, u32 lane) const { return std::bit_cast<u32>(Exported(state, index, lane)); }

    GraphProgram g;
    Shader::RuntimeInfo runtime_info;
    Shader::Profile profile;
    WaveState state;
};

void SetSccWhen(IR::IREmitter& ir, const IR::U1& cond) { ir.SetScc(cond); }

IR::U32 Low(IR::IREmitter& ir, u32 mask) { return IR::U32{ir.BitwiseAnd(ir.LaneId(), ir.Imm32(mask))}; }

// The numbers given to `branch` are its own byte offset and its target's, at 4 bytes per
// instruction. The blocks start at 0, 4, 12 and 16: SCC clear jumps to block 2 at 12, SCC set
// falls through to block 1 at 4, and both meet in block 3.
const std::vector<u32> kDiamond = Assemble({branch(O::S_CBRANCH_SCC0, 0, 12), sopp(O::S_NOP),
                                            branch(O::S_BRANCH, 8, 16), sopp(O::S_NOP), sopp(O::S_ENDPGM)});

// The words only give the shape of the graph; what each block computes is emitted here by ordinal.
// GraphProgram reads SCC for the branch after this returns, so block 0 only has to set it.
void FillDiamond(u32 block, IR::IREmitter& ir) {
    switch (block) {
    case 0: {
        const IR::U32 x = WriteInput(ir);
        SetSccWhen(ir, ir.INotEqual(IR::U32{ir.BitwiseAnd(x, ir.Imm32(1u))}, ir.Imm32(0u)));
        break;
    }
    case 1:
        ir.SetVectorReg(v1, IR::U32{ir.IAdd(ir.GetVectorReg(IR::VectorReg{0}), ir.Imm32(10u))});
        break;
    case 2:
        ir.SetVectorReg(v1, IR::U32{ir.IAdd(ir.GetVectorReg(IR::VectorReg{0}), ir.Imm32(20u))});
        break;
    case 3:
        // v1 has a different writer on each path, so rebuilding SSA must join the two values here.
        Export(ir, 0, ir.GetVectorReg(v1));
        break;
    }
}

TEST(PassPipeline, Diamond) {
    const Compiled c{kDiamond, FillDiamond};
    for (u32 lane = 0; lane < WaveSize; ++lane) {
        const u32 x = Input(lane);
        // Lane 0 has x = 3, odd, and gives 13; lane 1 has x = 4, even, and gives 24.
        EXPECT_EQ(c.Out(0, lane), (x & 1) ? x + 10 : x + 20) << lane;
    }
    // The structured graph replaced the translated one; what is left are the
    // exports, the epilogue and what they need.
    EXPECT_EQ(CountOpcode(c.g.program, IR::Opcode::GetVectorRegister), 0u);
    EXPECT_EQ(CountOpcode(c.g.program, IR::Opcode::SetVectorRegister), 0u);
    EXPECT_EQ(CountOpcode(c.g.program, IR::Opcode::GetGotoVariable), 0u);
    EXPECT_EQ(c.g.program.blocks, Shader::GenerateBlocks(c.g.program.syntax_list));
}

// v2 counts the iterations up to (lane & 3) + 1, v3 adds them to x.
TEST(PassPipeline, Loop) {
    // The first NOP is a block of its own, which keeps the initial writes outside the loop that
    // starts at offset 4. The branch at 8 goes back there while SCC is set.
    const std::vector<u32> words =
        Assemble({sopp(O::S_NOP), sopp(O::S_NOP), branch(O::S_CBRANCH_SCC1, 8, 4), sopp(O::S_ENDPGM)});
    const Compiled c{words, [](u32 block, IR::IREmitter& ir) {
                         switch (block) {
                         case 0:
                             ir.SetVectorReg(v3, WriteInput(ir));
                             ir.SetVectorReg(v2, ir.Imm32(0u));
                             break;
                         case 1: {
                             const IR::U32 n = IR::U32{ir.IAdd(ir.GetVectorReg(v2), ir.Imm32(1u))};
                             ir.SetVectorReg(v2, n);
                             ir.SetVectorReg(v3, IR::U32{ir.IAdd(ir.GetVectorReg(v3), n)});
                             const IR::U32 limit = IR::U32{ir.IAdd(Low(ir, 3), ir.Imm32(1u))};
                             SetSccWhen(ir, ir.ILessThan(n, limit, false));
                             break;
                         }
                         case 2:
                             Export(ir, 0, ir.GetVectorReg(v3));
                             Export(ir, 1, ir.GetVectorReg(v2));
                             break;
                         }
                     }};
    for (u32 lane = 0; lane < WaveSize; ++lane) {
        // Lanes leave after different numbers of runs, and a finished lane must keep its values
        // while others go on. Lane 2 has x = 13 and n = 3, so v3 ends at 13 + 1 + 2 + 3 = 19.
        const u32 n = (lane & 3) + 1;
        EXPECT_EQ(c.Out(1, lane), n) << lane;
        EXPECT_EQ(c.Out(0, lane), Input(lane) + n * (n + 1) / 2) << lane;
    }
}

// Counts up to (lane & 7) + 1 but leaves the loop at 3; the exit through
// the break and the one through the loop's end meet after it.
TEST(PassPipeline, LoopWithBreak) {
    // Block 1 (offsets 4 and 8) leaves for 20 when SCC is set, block 2 (12 and 16) returns to 4
    // when SCC is set, and block 3 at 20 is reached from both.
    const std::vector<u32> words =
        Assemble({sopp(O::S_NOP), sopp(O::S_NOP), branch(O::S_CBRANCH_SCC1, 8, 20), sopp(O::S_NOP),
                  branch(O::S_CBRANCH_SCC1, 16, 4), sopp(O::S_ENDPGM)});
    // The result must not depend on the optional passes, so the same program also runs with
    // constant propagation and dead code elimination off.
    for (const bool optimise : {true, false}) {
        SCOPED_TRACE(optimise);
        Shader::PassOptions options;
        options.constant_propagation = optimise;
        options.dead_code_elimination = optimise;
        const Compiled c{words,
                         [](u32 block, IR::IREmitter& ir) {
                             switch (block) {
                             case 0:
                                 ir.SetVectorReg(v2, ir.Imm32(0u));
                                 break;
                             case 1: {
                                 const IR::U32 n = IR::U32{ir.IAdd(ir.GetVectorReg(v2), ir.Imm32(1u))};
                                 ir.SetVectorReg(v2, n);
                                 // The break is tested before the loop's own limit, so a lane with
                                 // limit 3 leaves here too.
                                 SetSccWhen(ir, ir.IEqual(n, ir.Imm32(3u)));
                                 break;
                             }
                             case 2: {
                                 const IR::U32 limit = IR::U32{ir.IAdd(Low(ir, 7), ir.Imm32(1u))};
                                 SetSccWhen(ir, ir.ILessThan(ir.GetVectorReg(v2), limit, false));
                                 break;
                             }
                             case 3:
                                 Export(ir, 0, ir.GetVectorReg(v2));
                                 break;
                             }
                         },
                         options};
        for (u32 lane = 0; lane < WaveSize; ++lane) {
            // Lane 0 has limit 1 and leaves at the loop's end with 1; lane 5 has limit 6 and
            // leaves through the break with 3.
            EXPECT_EQ(c.Out(0, lane), std::min((lane & 7) + 1, 3u)) << lane;
        }
    }
}

} // namespace
} // namespace PassTest
