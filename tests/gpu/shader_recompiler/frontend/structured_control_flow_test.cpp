// Structurisation of small graphs: the syntax list's nodes and the IR edges
// of the structured form.
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <random>

#include "compile_failure.h"
#include "gcn_words.h"
#include "pass_fixture.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/recompiler.h"

namespace PassTest {
namespace {

using namespace GcnWords;
using NodeType = IR::AbstractSyntaxNode::Type;
using O = Shader::Gcn::Opcode;

std::vector<NodeType> Types(const IR::AbstractSyntaxList& list) {
    std::vector<NodeType> types;
    for (const auto& node : list) {
        types.push_back(node.type);
    }
    return types;
}

std::size_t IndexOf(const IR::AbstractSyntaxList& list, NodeType type) {
    return static_cast<std::size_t>(
        std::ranges::find_if(list, [&](const auto& n) { return n.type == type; }) - list.begin());
}

IR::AbstractSyntaxList Build(GraphProgram& g) { return Shader::Gcn::BuildASL(g.pools, *g.cfg, g.info); }

// Each translated block is the block of exactly one Block node.
void ExpectEveryBlockOnce(const GraphProgram& g, const IR::AbstractSyntaxList& list) {
    for (const IR::Block* block : g.program.blocks) {
        EXPECT_EQ(std::ranges::count_if(list,
                                        [&](const auto& n) { return n.type == NodeType::Block && n.data.block == block; }),
                  1);
    }
}

using Edges = std::vector<IR::Block*>;

TEST(Structurisation, EndProgramAlone) {
    GraphProgram g{Assemble({sopp(O::S_ENDPGM)}), [](u32, IR::IREmitter&) {}};
    for (IR::Block* b : g.program.blocks) {
        b->ResetGraph();
    }
    const IR::AbstractSyntaxList list = Build(g);
    ASSERT_EQ(Types(list), (std::vector<NodeType>{NodeType::Block, NodeType::Block, NodeType::Return}));
    IR::Block* const b0 = g.At(0);
    IR::Block* const epilogue = list[1].data.block;
    EXPECT_EQ(list[0].data.block, b0);
    EXPECT_EQ(b0->ImmSuccessors(), Edges{epilogue});
    EXPECT_EQ(epilogue->front().GetOpcode(), IR::Opcode::Epilogue);
    ExpectEveryBlockOnce(g, list);
}

TEST(Structurisation, IfOverOneBlock) {
    GraphProgram g{Assemble({branch(O::S_CBRANCH_SCC0, 0, 8), sopp(O::S_NOP), sopp(O::S_ENDPGM)}),
                   [](u32, IR::IREmitter&) {}};
    const IR::Inst* const branch_cond = g.At(0)->Cond().InstRef()->Arg(0).InstRef();
    for (IR::Block* b : g.program.blocks) {
        b->ResetGraph();
    }
    const IR::AbstractSyntaxList list = Build(g);
    ASSERT_EQ(Types(list), (std::vector<NodeType>{NodeType::Block, NodeType::If, NodeType::Block, NodeType::EndIf,
                                                  NodeType::Block, NodeType::Block, NodeType::Return}));
    IR::Block *b0 = g.At(0), *b1 = g.At(1), *b2 = g.At(2);
    EXPECT_EQ(list[0].data.block, b0);
    EXPECT_EQ(list[1].data.if_node.body, b1);
    EXPECT_EQ(list[1].data.if_node.merge, b2);
    EXPECT_EQ(list[3].data.end_if.merge, b2);
    // The if runs the block when the branch is not taken.
    const IR::Inst* const cond = list[1].data.if_node.cond.InstRef();
    ASSERT_EQ(cond->GetOpcode(), IR::Opcode::ConditionRef);
    ASSERT_EQ(cond->Arg(0).InstRef()->GetOpcode(), IR::Opcode::LogicalNot);
    EXPECT_EQ(cond->Arg(0).InstRef()->Arg(0).InstRef(), branch_cond);
    EXPECT_EQ(b0->ImmSuccessors(), (Edges{b1, b2}));
    EXPECT_EQ(b1->ImmSuccessors(), Edges{b2});
    EXPECT_EQ(b2->ImmSuccessors(), Edges{list[5].data.block});
    ExpectEveryBlockOnce(g, list);
}

TEST(Structurisation, BackwardBranchIsALoop) {
    GraphProgram g{Assemble({sopp(O::S_NOP), sopp(O::S_NOP), branch(O::S_CBRANCH_SCC1, 8, 4), sopp(O::S_ENDPGM)}),
                   [](u32, IR::IREmitter&) {}};
    ASSERT_EQ(g.program.blocks.size(), 3u);
    for (IR::Block* b : g.program.blocks) {
        b->ResetGraph();
    }
    const IR::AbstractSyntaxList list = Build(g);
    const std::size_t loop = IndexOf(list, NodeType::Loop);
    ASSERT_LT(loop, list.size());
    const IR::AbstractSyntaxNode::LoopData data = list[loop].data.loop;
    EXPECT_EQ(data.body, g.At(1));
    const std::size_t repeat = IndexOf(list, NodeType::Repeat);
    ASSERT_LT(repeat, list.size());
    IR::Block* const header = list[loop - 1].data.block;
    EXPECT_EQ(list[repeat].data.repeat.loop_header, header);
    EXPECT_EQ(list[repeat - 1].data.block, data.continue_block);
    EXPECT_EQ(header->ImmSuccessors(), Edges{data.body});
    EXPECT_EQ(data.continue_block->ImmSuccessors(), (Edges{header, data.merge}));
    // The repeat condition is computed in the continue block.
    EXPECT_EQ(list[repeat].data.repeat.cond.InstRef()->GetParent(), data.continue_block);
    ExpectEveryBlockOnce(g, list);
}

// What a random graph computes, lane by lane. Every block multiplies v1 by
// 5 and adds its ordinal plus one, and spends one unit of v2; its SCC is
// set when the fuel is gone or bit 3 of the new v1 is, so that a
// conditional branch (taken on SCC 0) ends every loop it closes.
struct RandomGraph {
    static void Fill(u32 ordinal, IR::IREmitter& ir) {
        const IR::U32 v1{ir.IAdd(ir.IMul(ir.GetVectorReg(IR::VectorReg{1}), ir.Imm32(5u)), ir.Imm32(ordinal + 1))};
        const IR::U32 v2{ir.ISub(ir.GetVectorReg(IR::VectorReg{2}), ir.Imm32(1u))};
        ir.SetVectorReg(IR::VectorReg{1}, v1);
        ir.SetVectorReg(IR::VectorReg{2}, v2);
        const IR::U1 spent = ir.ILessThanEqual(v2, ir.Imm32(0u), true);
        const IR::U1 bit = ir.INotEqual(IR::U32{ir.BitwiseAnd(ir.ShiftRightLogical(v1, ir.Imm32(3u)), ir.Imm32(1u))},
                                        ir.Imm32(0u));
        ir.SetScc(ir.LogicalOr(spent, bit));
    }
    static void Prologue(IR::IREmitter& ir) {
        ir.SetVectorReg(IR::VectorReg{1}, IR::U32{ir.IAdd(ir.IMul(ir.LaneId(), ir.Imm32(7u)), ir.Imm32(1u))});
        ir.SetVectorReg(IR::VectorReg{2}, IR::U32{ir.IAdd(ir.BitwiseAnd(ir.LaneId(), ir.Imm32(7u)), ir.Imm32(6u))});
    }

    // v1 of every lane when the program ends, walking the graph itself;
    // none when some lane runs forever (a loop closed by taken branches).
    static std::optional<std::array<u32, WaveSize>> Simulate(const Shader::Gcn::CFG& cfg) {
        std::map<const Shader::Gcn::Block*, u32> ordinals;
        for (const Shader::Gcn::Block& block : cfg.blocks) {
            ordinals.emplace(&block, static_cast<u32>(ordinals.size()));
        }
        std::array<u32, WaveSize> result{};
        for (u32 lane = 0; lane < WaveSize; ++lane) {
            u32 v1 = lane * 7 + 1;
            u32 v2 = (lane & 7) + 6;
            const Shader::Gcn::Block* block = &*cfg.blocks.begin();
            for (u32 step = 0;; ++step) {
                if (step == 10000) {
                    return std::nullopt;
                }
                v1 = v1 * 5 + ordinals.at(block) + 1;
                v2 -= 1;
                const bool scc = static_cast<s32>(v2) <= 0 || ((v1 >> 3) & 1) != 0;
                if (block->end_class == Shader::Gcn::EndClass::Exit) {
                    break;
                }
                block = block->cond == IR::Condition::True || !scc ? block->true_target : block->false_target;
            }
            result[lane] = v1;
        }
        return result;
    }
};

// The driver's road from the translated graph to the structured program:
// SSA, phis lowered, structurisation, the generated blocks, SSA again.
IR::AbstractSyntaxList Structure(GraphProgram& g) {
    Shader::Optimization::SsaRewritePass(g.program);
    for (IR::Block* b : g.program.blocks) {
        b->ResetGraph();
    }
    Shader::Optimization::LowerPhisToRegsPass(g.program);
    g.program.syntax_list = Build(g);
    g.program.blocks = Shader::GenerateBlocks(g.program.syntax_list);
    g.program.post_order_blocks = IR::PostOrder(g.program.syntax_list.front().data.block);
    Shader::Optimization::SsaRepairPass(g.program);
    Shader::Optimization::SsaRewritePass(g.program);
    return g.program.syntax_list;
}

// Random graphs of up to a dozen blocks with forward and backward, taken
// and conditional branches (a taken branch to the next block and over
// blocks nothing else reaches among them), early ends and loops back to the
// first block: the ones the graph accepts and that end structure without a
// failure, with every block in one Block node, no block branching to itself,
// and the structured program computes on every lane what the graph does.
TEST(Structurisation, RandomGraphsComputeWhatTheGraphDoes) {
    std::mt19937 rng{1};
    int compared = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const u32 n = 3 + rng() % 10;
        std::vector<Words> insts;
        for (u32 i = 0; i < n; ++i) {
            const u32 pc = i * 8;
            insts.push_back(sopp(O::S_NOP));
            if (i + 1 == n) {
                insts.push_back(sopp(O::S_ENDPGM));
                break;
            }
            const u32 target = (rng() % n) * 8;
            const int kind = rng() % 6;
            insts.push_back(kind == 0   ? branch(O::S_BRANCH, pc + 4, target)
                            : kind == 5 ? branch(O::S_BRANCH, pc + 4, pc + 8)
                            : kind == 4 ? sopp(O::S_ENDPGM)
                            : kind <= 2 ? branch(O::S_CBRANCH_SCC0, pc + 4, target)
                                        : sopp(O::S_NOP));
        }
        std::vector<u32> words;
        for (const Words& w : insts) {
            words.insert(words.end(), w.dw.begin(), w.dw.begin() + w.count);
        }
        std::optional<GraphProgram> g;
        if (FailInCompile([&] { g.emplace(words, RandomGraph::Fill, RandomGraph::Prologue); }).thrown) {
            continue;
        }
        const std::optional<std::array<u32, WaveSize>> expected = RandomGraph::Simulate(*g->cfg);
        if (!expected) {
            continue;
        }
        const std::vector<IR::Block*> translated = g->program.blocks;
        IR::AbstractSyntaxList list;
        const CompileFailure f = FailInCompile([&] { list = Structure(*g); });
        ASSERT_FALSE(f.thrown) << f.log << "\n" << g->cfg->Dot();
        ++compared;
        for (const IR::Block* block : translated) {
            EXPECT_EQ(std::ranges::count_if(
                          list, [&](const auto& node) { return node.type == NodeType::Block && node.data.block == block; }),
                      1);
        }
        for (const auto& node : list) {
            if (node.type == NodeType::Block) {
                EXPECT_EQ(std::ranges::count(node.data.block->ImmSuccessors(), node.data.block), 0);
            }
        }
        EXPECT_EQ(IR::FindProgramFault(g->program), "") << g->cfg->Dot();
        WaveState state;
        ShaderTest::WaveEvaluator wave{state};
        wave.Run(g->program);
        for (u32 lane = 0; lane < WaveSize; ++lane) {
            ASSERT_EQ(state.vgpr[1][lane], (*expected)[lane]) << "lane " << lane << "\n" << g->cfg->Dot();
        }
    }
    EXPECT_GT(compared, 1000);
}

} // namespace
} // namespace PassTest
