// The control-flow graph over small shaders built from GCN words.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../ir/compile_failure.h"
#include "gcn_words.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {
namespace {

// The S_SETPC_B64 resolution line is a debug line.
[[maybe_unused]] const int kDebugLog = setenv("KW_GPU_LOG", "debug", 1);

using namespace GcnWords;
using O = Opcode;
using IR::Condition;

// Decodes to the end of the words rather than to the first S_ENDPGM, so tests can place code
// behind one. Each decodeInstruction call moves the slice on by the instruction it read.
std::vector<GcnInst> Decode(const std::vector<u32>& code) {
    GcnCodeSlice slice(code);
    CompileScope scope;
    GcnDecodeContext decoder;
    std::vector<GcnInst> insts;
    while (!slice.atEnd()) {
        insts.push_back(decoder.decodeInstruction(slice));
    }
    return insts;
}

// Joins the words of the instructions, taking only the first `count` of each. An instruction with
// a literal adds two words, so the next one starts 8 bytes later instead of 4.
std::vector<u32> Code(const std::vector<Words>& words) {
    std::vector<u32> code;
    for (const Words& w : words) {
        code.insert(code.end(), w.dw.begin(), w.dw.begin() + w.count);
    }
    return code;
}

// Decodes the words and builds the graph from them. The members are destroyed in reverse order, so
// the graph goes before the pool and the instructions it was built from.
struct Graph {
    Graph(std::initializer_list<Words> words) : Graph(std::vector<Words>(words)) {}
    explicit Graph(const std::vector<Words>& words) : insts{Decode(Code(words))} {
        CompileScope scope;
        cfg.emplace(pool, insts);
    }
    // Finds the block that begins exactly at the address, not one that merely contains it. A miss
    // records a test failure and returns the first block, so the remaining checks still run. The
    // reference is to the graph's own block, which lets tests compare its address with a target
    // pointer.
    const Block& At(u32 begin) const {
        for (const Block& b : cfg->blocks) {
            if (b.begin == begin) {
                return b;
            }
        }
        ADD_FAILURE() << "no block at " << begin;
        return *cfg->blocks.begin();
    }
    // The addresses come in the graph's own order, so comparing them checks the order of the
    // blocks as well as where they begin.
    std::vector<u32> Begins() const {
        std::vector<u32> begins;
        for (const Block& b : cfg->blocks) {
            begins.push_back(b.begin);
        }
        return begins;
    }

    std::vector<GcnInst> insts;
    Common::ObjectPool<Block> pool;
    std::optional<CFG> cfg;
};

// Returns what the body writes to stderr, where the log lines go. GoogleTest allows one stderr
// capture at a time, so calls must not nest.
std::string Captured(auto&& body) {
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

// The graph text around the lines of its blocks, entered at 0.
std::string DotOf(const std::string& block_lines) {
    return "digraph shader {\n\tsubgraph cluster_0 {\n\t\tnode [style=filled];\n" + block_lines +
           "\t\tlabel = \"main\";\n\t}\n\tStart -> \"0x0\";\n\tStart [shape=diamond];\n}\n";
}

TEST(GcnCfg, BranchFreeCodeIsOneBlock) {
    const Graph g{sop1(O::S_MOV_B32, S(0), Int(1)), vop2(O::V_ADD_F32, 0, V(1), 2), sopp(O::S_ENDPGM)};
    ASSERT_EQ(g.Begins(), std::vector<u32>{0});
    const Block& b = g.At(0);
    // The end address is exclusive but the end index is inclusive: three 4-byte instructions end
    // at 12, and the last one has index 2.
    EXPECT_EQ(b.end, 12u);
    EXPECT_EQ(b.begin_index, 0u);
    EXPECT_EQ(b.end_index, 2u);
    EXPECT_EQ(b.cond, Condition::True);
    EXPECT_EQ(b.end_class, EndClass::Exit);
    EXPECT_EQ(b.end_inst.opcode, O::S_ENDPGM);
    EXPECT_EQ(b.true_target, nullptr);
    // There is one entry more than there are instructions: the last is the address just past the
    // code.
    EXPECT_EQ(g.cfg->index_to_pc, (std::vector<u32>{0, 4, 8, 12}));
    EXPECT_EQ(g.cfg->Dot(), DotOf("\t\t\"0x0\";\n"
                                  "\t\t\"0x0\"->N0;\n"
                                  "\t\tN0 [label=\"Exit\"][shape=square][style=stripped];\n"));
}

// The `branch` helper takes the branch's own address and then its target, so the first one here
// sits at 0 and goes to 4, where control would fall through anyway.
TEST(GcnCfg, BranchToTheNextInstruction) {
    // Alone it adds no label.
    const Graph alone{branch(O::S_CBRANCH_SCC0, 0, 4), sopp(O::S_NOP), sopp(O::S_ENDPGM)};
    EXPECT_EQ(alone.Begins(), std::vector<u32>{0});
    // The labels are the start and the end of the code. The end is a label although no block
    // begins there.
    EXPECT_EQ((std::vector<u32>(alone.cfg->labels.begin(), alone.cfg->labels.end())), (std::vector<u32>{0, 12}));

    // Ending a block (another branch targets its next address), it is one edge.
    const Graph g{branch(O::S_CBRANCH_SCC0, 0, 4), sopp(O::S_NOP), branch(O::S_CBRANCH_EXECZ, 8, 4),
                  sopp(O::S_ENDPGM)};
    // The branch at 8 makes its target 4 and its fall-through 12 into labels, so now the branch at
    // 0 is the last instruction of a block.
    ASSERT_EQ(g.Begins(), (std::vector<u32>{0, 4, 12}));
    const Block& first = g.At(0);
    EXPECT_EQ(first.cond, Condition::True);
    EXPECT_EQ(first.true_target, &g.At(4));
    EXPECT_EQ(first.false_target, nullptr);
    const Block& loop = g.At(4);
    EXPECT_EQ(loop.cond, Condition::Execz);
    EXPECT_EQ(loop.true_target, &loop);
    EXPECT_EQ(loop.false_target, &g.At(12));
    // One edge comes from the block at 0, although both ways out of its branch lead here, and one
    // from the loop itself.
    EXPECT_EQ(loop.num_predecessors, 2u);
    EXPECT_EQ(g.At(12).num_predecessors, 1u);
}

// The branch at 8 puts a label at 4, which leaves the compare alone in the block at 0. Although it
// writes EXEC, the block gets a single edge with no EXEC condition.
TEST(GcnCfg, CompareAndWriteExecBeforeALabelFallsThroughUnconditionally) {
    const Graph g{vopc(O::V_CMPX_EQ_U32, S(1), 2), sopp(O::S_NOP), branch(O::S_CBRANCH_SCC0, 8, 4),
                  sopp(O::S_ENDPGM)};
    ASSERT_EQ(g.Begins(), (std::vector<u32>{0, 4, 12}));
    EXPECT_EQ(g.At(0).cond, Condition::True);
    EXPECT_EQ(g.At(0).true_target, &g.At(4));
    EXPECT_EQ(g.At(0).false_target, nullptr);
}

// s_getpc_b64 s[0:1]; s_add_u32 or s_sub_u32 s0, s0, literal; s_nop; s_setpc_b64 s[0:1].
// s_getpc_b64 s[0:1]; s_add_u32 or s_sub_u32 s0, s0, literal; s_nop; s_setpc_b64 s[0:1],
// followed by two S_ENDPGM, or after a branch around an S_ENDPGM.
std::vector<Words> SetPc(Opcode arith, u32 literal, bool ends_first) {
    // The add takes 8 bytes with its literal, so the four instructions start at 0, 4, 12 and 16
    // and the code behind them at 20.
    std::vector<Words> code{sop1(O::S_GETPC_B64, S(0), 0), sop2(arith, S(0), S(0), Lit) + literal, sopp(O::S_NOP),
                            sop1(O::S_SETPC_B64, 0, S(0))};
    if (ends_first) {
        // The two instructions in front take 8 bytes and move S_GETPC_B64 to 8; the branch at 0
        // jumps there, over the S_ENDPGM at 4.
        code.insert(code.begin(), {branch(O::S_CBRANCH_SCC0, 0, 8), sopp(O::S_ENDPGM)});
    } else {
        code.insert(code.end(), {sopp(O::S_ENDPGM), sopp(O::S_ENDPGM)});
    }
    return code;
}

TEST(GcnCfg, SetPcThroughGetPcAndAdd) {
    // Optional, so that the graph can be built inside the captured call and still be examined
    // after it.
    std::optional<Graph> g;
    // Base 4 (past the S_GETPC_B64); 4 + 21 = 25, cleared to 24: the second S_ENDPGM.
    const std::string log = Captured([&] { g.emplace(SetPc(O::S_ADD_U32, 21, false)); });
    EXPECT_NE(log.find("SetPC target: 4 + 21 = 25\n"), std::string::npos) << log;
    EXPECT_NE(log.find("GPU [Render.Recompiler] <Warning>"), std::string::npos) << log;
    // 0x14 is the first S_ENDPGM, at 20. It follows the S_SETPC_B64 and no edge leads to it, so
    // its block is missing from the list below.
    EXPECT_NE(log.find("Removing unreachable block begin=0x14\n"), std::string::npos) << log;
    ASSERT_EQ(g->Begins(), (std::vector<u32>{0, 24}));
    EXPECT_EQ(g->At(0).true_target, &g->At(24));
    EXPECT_EQ(g->At(0).cond, Condition::True);
    EXPECT_EQ(g->At(24).end_class, EndClass::Exit);

    // Subtracting: from the S_GETPC_B64 at 8 (base 12) back to the S_ENDPGM at 4.
    const std::string back = Captured([&] { g.emplace(SetPc(O::S_SUB_U32, 8, true)); });
    EXPECT_NE(back.find("SetPC target: 12 + -8 = 4\n"), std::string::npos) << back;
    EXPECT_EQ(g->At(8).true_target, &g->At(4));
    // The branch at 0 falls through to this block, and the S_SETPC_B64 jumps back to it.
    EXPECT_EQ(g->At(4).num_predecessors, 2u);
}

TEST(GcnCfg, UnresolvableSetPcFailsTheCompile) {
    const std::string report = "Assertion Failed!\nS_SETPC_B64 without a resolvable offset at PC {} (Index 3): "
                               "Involved instructions not recognized or invalid pattern";
    // Each case breaks one link of the pattern that SetPc builds. The S_SETPC_B64 is at 0x10 when
    // the add carries a literal, and at 0xc when it does not.
    const std::vector<std::pair<std::vector<Words>, std::string>> cases = {
        // Another register in the S_GETPC_B64.
        {{sop1(O::S_GETPC_B64, S(2), 0), sop2(O::S_ADD_U32, S(0), S(0), Lit) + 8, sopp(O::S_NOP),
          sop1(O::S_SETPC_B64, 0, S(0))},
         "0x10"},
        // Another register in the add.
        {{sop1(O::S_GETPC_B64, S(0), 0), sop2(O::S_ADD_U32, S(2), S(0), Lit) + 8, sopp(O::S_NOP),
          sop1(O::S_SETPC_B64, 0, S(0))},
         "0x10"},
        // Another register in the S_SETPC_B64.
        {{sop1(O::S_GETPC_B64, S(0), 0), sop2(O::S_ADD_U32, S(0), S(0), Lit) + 8, sopp(O::S_NOP),
          sop1(O::S_SETPC_B64, 0, S(4))},
         "0x10"},
        // No literal.
        {{sop1(O::S_GETPC_B64, S(0), 0), sop2(O::S_ADD_U32, S(0), S(0), S(5)), sopp(O::S_NOP),
          sop1(O::S_SETPC_B64, 0, S(0))},
         "0xc"},
    };
    for (const auto& [words, pc] : cases) {
        const std::vector<GcnInst> insts = Decode(Code(words));
        Common::ObjectPool<Block> pool;
        std::string expected = report;
        expected.replace(expected.find("{}"), 2, pc);
        ExpectFails("control_flow_graph.cpp", "SetPcTarget", expected, [&] { CFG cfg(pool, insts); });
    }
}

// EXEC is saved and narrowed at 4 and restored at 24. The split encloses only the vector
// instructions at 12 and 16: the scalar moves at 8 and 20 stay in the blocks around them, so they
// run even when no lane is active.
TEST(GcnCfg, SaveExecScopeSplitsIntoThreeBlocks) {
    const Graph g{
        vopc(O::V_CMP_GT_F32, Zero, 1),              // 0
        sop1(O::S_AND_SAVEEXEC_B64, S(4), VccLo),    // 4
        sop1(O::S_MOV_B32, S(6), Int(1)),            // 8
        vop1(O::V_MOV_B32, 1, S(0)),                 // 12
        vop2(O::V_ADD_F32, 0, V(1), 2),              // 16
        sop1(O::S_MOV_B32, S(7), Int(2)),            // 20
        sop1(O::S_MOV_B64, ExecLo, S(4)),            // 24
        sopp(O::S_ENDPGM),                           // 28
    };
    ASSERT_EQ(g.Begins(), (std::vector<u32>{0, 12, 20}));
    const Block& head = g.At(0);
    const Block& body = g.At(12);
    const Block& rest = g.At(20);
    EXPECT_EQ(head.end_index, 2u);
    // The block ends in an ordinary scalar move, not in a branch: the Execnz condition comes from
    // the split, and its false edge skips the vector code.
    EXPECT_EQ(head.end_inst.opcode, O::S_MOV_B32);
    EXPECT_EQ(head.cond, Condition::Execnz);
    EXPECT_EQ(head.true_target, &body);
    EXPECT_EQ(head.false_target, &rest);
    EXPECT_EQ(body.begin_index, 3u);
    EXPECT_EQ(body.end_index, 4u);
    EXPECT_EQ(body.cond, Condition::True);
    EXPECT_EQ(body.true_target, &rest);
    EXPECT_EQ(body.num_predecessors, 1u);
    EXPECT_EQ(rest.begin_index, 5u);
    EXPECT_EQ(rest.end_index, 7u);
    EXPECT_EQ(rest.end, 32u);
    EXPECT_EQ(rest.end_class, EndClass::Exit);
    EXPECT_EQ(rest.num_predecessors, 2u);
    EXPECT_EQ(g.cfg->Dot(), DotOf("\t\t\"0x0\";\n"
                            "\t\t\"0x0\"->\"0xc\" [label=\"Execnz\"]\n"
                            "\t\t\"0x0\"->\"0x14\"\n"
                            "\t\t\"0xc\";\n"
                            "\t\t\"0xc\"->\"0x14\"\n"
                            "\t\t\"0x14\";\n"
                            "\t\t\"0x14\"->N0;\n"
                            "\t\tN0 [label=\"Exit\"][shape=square][style=stripped];\n"));
}

// V_READLANE_B32 ignores EXEC, so like the scalar move it has to run even with no active lane, and
// nothing in this scope may be skipped.
TEST(GcnCfg, ScopeOfScalarsAndLaneReadsIsNotSplit) {
    const Graph g{sop1(O::S_AND_SAVEEXEC_B64, S(4), VccLo), sop1(O::S_MOV_B32, S(6), Int(1)),
                  vop2(O::V_READLANE_B32, 2, V(1), Int(3)), sop1(O::S_MOV_B64, ExecLo, S(4)), sopp(O::S_ENDPGM)};
    EXPECT_EQ(g.Begins(), std::vector<u32>{0});
}

TEST(GcnCfg, ShapesTheGraphCannotHoldFailTheCompile) {
    struct Case {
        std::vector<Words> words;
        const char* function;
        const char* report;
    };
    // `sopp` takes the raw offset in words from the next instruction: 20 at address 0 means 4 + 20
    // * 4 = 84, or 0x54. In the last case the target 8 is the end address of the code, so the
    // failure comes only when a block is looked up there.
    const std::vector<Case> cases = {
        {{sopp(O::S_CBRANCH_CDBGSYS, 1), sopp(O::S_ENDPGM)}, "IsConditionalBranch",
         "Assertion Failed!\nUnimplemented code!"},
        // A branch past the end of the code.
        {{sopp(O::S_BRANCH, 20), sopp(O::S_ENDPGM)}, "GetIndex",
         "Assertion Failed!\nA branch to 0x54, which is not the start of an instruction of the shader"},
        // A block that falls through past the end of the code.
        {{branch(O::S_CBRANCH_SCC0, 0, 8), sopp(O::S_NOP)}, "BlockAt",
         "Assertion Failed!\nControl reaches 0x8, past the shader's last instruction"},
    };
    for (const Case& c : cases) {
        const std::vector<GcnInst> insts = Decode(Code(c.words));
        Common::ObjectPool<Block> pool;
        ExpectFails("control_flow_graph.cpp", c.function, c.report, [&] { CFG cfg(pool, insts); });
    }
}

TEST(GcnCfg, ForkEndingABlockFailsTheCompile) {
    // The decoder has no format rows for the forks: make one from a branch.
    std::vector<GcnInst> insts =
        Decode(Code({branch(O::S_CBRANCH_SCC0, 0, 8), sopp(O::S_BRANCH, 0), sopp(O::S_ENDPGM)}));
    // Only the opcode changes. The instruction keeps its address 4, which the report names, and it
    // ends a block because the branch at 0 makes 8 a label.
    insts[1].opcode = O::S_CBRANCH_I_FORK;
    Common::ObjectPool<Block> pool;
    ExpectFails("control_flow_graph.cpp", "LinkBlocks",
                "Unreachable code!\nS_CBRANCH_I_FORK at 0x4: the fork and join branches have no translation",
                [&] { CFG cfg(pool, insts); });
}

TEST(GcnCfg, EmptyCodeHasNoBlocks) {
    Common::ObjectPool<Block> pool;
    const CFG cfg(pool, {});
    EXPECT_TRUE(cfg.blocks.empty());
    // With no first block to point to, Start stands alone where DotOf has an edge to "0x0".
    EXPECT_NE(cfg.Dot().find("\t}\nStart;\n\tStart [shape=diamond];\n}\n"), std::string::npos);
}

} // namespace
} // namespace Shader::Gcn
