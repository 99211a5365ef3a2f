// Structurisation of small graphs: the syntax list's nodes and the IR edges
// of the structured form.
#include <algorithm>
#include <random>

#include "compile_failure.h"
#include "gcn_words.h"
#include "pass_fixture.h"
#include "shader_recompiler/frontend/structured_control_flow.h"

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

// Random graphs of up to a dozen blocks with forward and backward, taken and
// conditional branches and early ends: the ones the graph accepts structure
// without a failure, with every block in one Block node and no block
// branching to itself.
TEST(Structurisation, RandomGraphsStructure) {
    std::mt19937 rng{1};
    int structured = 0;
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
            const int kind = rng() % 5;
            insts.push_back(kind == 0   ? branch(O::S_BRANCH, pc + 4, target)
                            : kind == 4 ? sopp(O::S_ENDPGM)
                            : kind <= 2 ? branch(O::S_CBRANCH_SCC0, pc + 4, target)
                                        : sopp(O::S_NOP));
        }
        std::vector<u32> words;
        for (const Words& w : insts) {
            words.insert(words.end(), w.dw.begin(), w.dw.begin() + w.count);
        }
        std::optional<GraphProgram> g;
        if (FailInCompile([&] { g.emplace(words, [](u32, IR::IREmitter&) {}); }).thrown) {
            continue;
        }
        for (IR::Block* b : g->program.blocks) {
            b->ResetGraph();
        }
        IR::AbstractSyntaxList list;
        const CompileFailure f = FailInCompile([&] { list = Build(*g); });
        ASSERT_FALSE(f.thrown) << f.log;
        ++structured;
        ExpectEveryBlockOnce(*g, list);
        for (const auto& node : list) {
            if (node.type == NodeType::Block) {
                EXPECT_EQ(std::ranges::count(node.data.block->ImmSuccessors(), node.data.block), 0);
            }
        }
    }
    EXPECT_GT(structured, 1000);
}

} // namespace
} // namespace PassTest
