// Blocks: edges in insertion order, instruction creation and its failures,
// post order, dominators and dominance frontiers on small graphs.
#include <deque>
#include <initializer_list>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "compile_failure.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/pools.h"

namespace {

using namespace Shader::IR;

// A graph of n blocks with edges added in the given order.
struct Graph {
    // Edges are added one by one in list order, and that order fixes each block's successor and
    // predecessor lists, which the post-order tests below depend on. Both ends are indices below
    // n.
    Graph(std::size_t n, std::initializer_list<std::pair<int, int>> edges) {
        for (std::size_t i = 0; i < n; ++i) {
            blocks.push_back(pools.block_pool.Create(pools.inst_pool));
        }
        for (const auto& [from, to] : edges) {
            blocks[from]->AddBranch(blocks[to]);
        }
    }
    Block* operator[](std::size_t i) const { return blocks[i]; }

    // The blocks live in these pools and the vector holds bare pointers to them, so no block taken
    // from a graph may be used after the graph is gone.
    Shader::Pools pools;
    std::vector<Block*> blocks;
};

std::vector<Opcode> OpcodesOf(const Block& block) {
    std::vector<Opcode> ops;
    for (const Inst& inst : block) {
        ops.push_back(inst.GetOpcode());
    }
    return ops;
}

TEST(Block, EdgesKeepInsertionOrder) {
    // The edge 0 to 1 is added before 2 to 1, so block 1 must list its predecessors as 0, then 2.
    const Graph g{3, {{0, 1}, {0, 2}, {2, 1}}};
    EXPECT_EQ(g[0]->ImmSuccessors(), (std::vector<Block*>{g[1], g[2]}));
    EXPECT_EQ(g[1]->ImmPredecessors(), (std::vector<Block*>{g[0], g[2]}));
    EXPECT_TRUE(g[0]->ImmPredecessors().empty());
}

TEST(Block, DuplicateEdgeFails) {
    const Graph g{2, {{0, 1}}};
    ExpectFails("basic_block.cpp", "AddBranch", "Unreachable code!\nSuccessor already inserted",
                [&] { g[0]->AddBranch(g[1]); });
    // One entry on each side shows that the refused edge changed neither list.
    EXPECT_EQ(g[0]->ImmSuccessors().size(), 1u);
    EXPECT_EQ(g[1]->ImmPredecessors().size(), 1u);
}

TEST(Block, NewInstructionsLinkInPlaceWithUsesAndParent) {
    Shader::Pools pools;
    Block block{pools.inst_pool};
    // Creation returns an iterator. Taking the address of what it points at gives the Inst pointer
    // that a Value needs to use the result as an operand.
    const auto undef = block.AppendNewInst(Opcode::UndefU32, {});
    const auto add = block.AppendNewInst(Opcode::IAdd32, {Value{&*undef}, Value{2u}});
    // Created last but linked in front of add, so list order and creation order differ. The flag
    // is bit 40, which would be lost if flags were kept in 32 bits.
    const auto neg = block.PrependNewInst(add, Opcode::INeg32, {Value{&*undef}}, u64{1} << 40);
    EXPECT_EQ(OpcodesOf(block), (std::vector{Opcode::UndefU32, Opcode::INeg32, Opcode::IAdd32}));
    EXPECT_EQ(block.size(), 3u);
    EXPECT_EQ(neg->GetParent(), &block);
    EXPECT_EQ(neg->Flags(), u64{1} << 40);
    // One use comes from add and one from neg. The copy of add made below reads undef too and
    // raises the count to 3.
    EXPECT_EQ(undef->UseCount(), 2u);
    EXPECT_EQ(add->Arg(1), Value{2u});

    // This overload clones an existing instruction: the clone gets its own uses and parent, and
    // add stays where it was, so the block grows to four.
    const auto copy = block.PrependNewInst(block.begin(), *add);
    EXPECT_EQ(copy->GetOpcode(), Opcode::IAdd32);
    EXPECT_EQ(copy->GetParent(), &block);
    EXPECT_EQ(undef->UseCount(), 3u);
    EXPECT_EQ(block.size(), 4u);
}

// Passes skip the blocks that cannot hold what they look for: every way an
// instruction gets its opcode must be counted, or a pass misses its work.
TEST(Block, CountsEveryOpcodeItsInstructionsTake) {
    Shader::Pools pools;
    Block block{pools.inst_pool};
    Block other{pools.inst_pool};
    // The predicate accepts every opcode, so an empty block must answer no even to the widest
    // possible set.
    EXPECT_FALSE(block.MayHold(OpcodeSet::Where([](Opcode) { return true; })));

    const auto undef = block.AppendNewInst(Opcode::UndefU32, {});
    // Inserting at end() takes the other creation call, which has to count its opcode just as
    // AppendNewInst does.
    const auto add = block.PrependNewInst(block.end(), Opcode::IAdd32, {Value{&*undef}, Value{2u}});
    EXPECT_TRUE(block.MayHold({Opcode::IAdd32}));
    // One match is enough: FPAdd64 was not added to this block, but UndefU32 was.
    EXPECT_TRUE(block.MayHold({Opcode::FPAdd64, Opcode::UndefU32}));
    EXPECT_FALSE(block.MayHold({Opcode::ISub32, Opcode::Phi}));

    // Cloning into another block counts the cloned opcode there. The operand's UndefU32 stays in
    // the first block, so it must not be counted in this one.
    other.PrependNewInst(other.begin(), *add);
    EXPECT_TRUE(other.MayHold({Opcode::IAdd32}));
    EXPECT_FALSE(other.MayHold({Opcode::UndefU32}));

    // The change is made through the instruction, so it has to reach the counts of the block that
    // is its parent.
    add->ReplaceOpcode(Opcode::ISub32);
    EXPECT_TRUE(block.MayHold({Opcode::ISub32}));
    // What an instruction had stays counted.
    add->Invalidate();
    // A yes may therefore be out of date, which costs a pass a wasted look. A no has to be right,
    // since the pass then skips the block.
    EXPECT_TRUE(block.MayHold({Opcode::IAdd32}));
    EXPECT_TRUE(block.MayHold({Opcode::ISub32}));

    const auto phi = block.AppendNewInst(Opcode::Phi, {});
    EXPECT_TRUE(block.MayHold({Opcode::Phi}));
    phi->ReplaceOpcode(Opcode::UndefU1);
    EXPECT_TRUE(block.MayHold({Opcode::UndefU1}));
    // The counts belong to one block: what phi and add became in the first block must not show up
    // in the second.
    EXPECT_FALSE(other.MayHold({Opcode::UndefU1, Opcode::Phi, Opcode::ISub32}));

    // A pass that leaves none of some opcodes counts them out, and only them.
    block.ForgetOpcodes({Opcode::IAdd32, Opcode::ISub32});
    // Forgetting is right here because add was invalidated and nothing else in this block has
    // either opcode. If one were left, a later pass would skip the block and miss it.
    EXPECT_FALSE(block.MayHold({Opcode::IAdd32, Opcode::ISub32}));
    EXPECT_TRUE(block.MayHold({Opcode::UndefU32}));

    // An instruction of no block changes opcode all the same.
    Inst loose{Opcode::UndefU32};
    // It has no parent block whose counts could be updated, so the change must work without one.
    loose.ReplaceOpcode(Opcode::UndefF32);
    EXPECT_EQ(loose.GetOpcode(), Opcode::UndefF32);
}

TEST(Block, PhiTakesNoArgumentsAtCreation) {
    Shader::Pools pools;
    Block block{pools.inst_pool};
    Block pred{pools.inst_pool};
    const auto phi = block.AppendNewInst(Opcode::Phi, {});
    // Operands of a phi come in pairs of predecessor and value, which the creation call has no
    // room for, so they are added afterwards.
    phi->AddPhiOperand(&pred, Value{1u});
    EXPECT_EQ(phi->NumArgs(), 1u);

    // Phi is refused with any initial argument, and IAdd32 below with one instead of two. With the
    // valid phi from above, the two refused instructions make the final size three.
    ExpectFails("basic_block.cpp", "PrependNewInst", "Unreachable code!\nInvalid number of arguments 1 in Phi",
                [&] { block.AppendNewInst(Opcode::Phi, {Value{1u}}); });
    ExpectFails("basic_block.cpp", "PrependNewInst",
                "Unreachable code!\nInvalid number of arguments 1 in IAdd32",
                [&] { block.AppendNewInst(Opcode::IAdd32, {Value{1u}}); });
    // The failed instructions were linked before the check.
    EXPECT_EQ(block.size(), 3u);
}

TEST(Block, DestructionUnlinksInstructions) {
    Shader::Pools pools;
    // The instruction's memory belongs to the pool, not to the block, so it can still be read
    // after the block is destroyed, as long as the pools live.
    Inst* inst;
    {
        Block block{pools.inst_pool};
        inst = &*block.AppendNewInst(Opcode::UndefU32, {});
        EXPECT_TRUE(inst->is_linked());
    }
    EXPECT_FALSE(inst->is_linked());
}

TEST(Block, SsaRegisterValuesStartVoid) {
    Shader::Pools pools;
    Block block{pools.inst_pool};
    for (u32 key = 0; key < NumRegKeys; ++key) {
        EXPECT_TRUE(block.SsaRegValue(key).IsEmpty());
    }
    // The enum value of M0 is used directly as its key, and the next check pins that key to 364.
    block.SetSsaRegValue(static_cast<u32>(RegType::M0), Value{5u});
    EXPECT_EQ(block.SsaRegValue(364), Value{5u});
    // NumRegKeys is one past the last valid key, so the write must end the compile instead of
    // landing outside the table.
    EXPECT_TRUE(FailInCompile([&] { block.SetSsaRegValue(NumRegKeys, Value{1u}); }).thrown);
}

TEST(Dominance, SingleBlock) {
    const Graph g{1, {}};
    // The order of calls matters: PostOrder numbers the blocks, ComputeDominators works on that
    // list, and the frontiers need the dominators. The entry block ends up as its own immediate
    // dominator.
    const auto order = PostOrder(g[0]);
    EXPECT_EQ(order, (std::vector<Block*>{g[0]}));
    EXPECT_EQ(g[0]->post_order_index, 0u);
    ComputeDominators(order);
    ComputeDominanceFrontiers(order);
    EXPECT_EQ(g[0]->imm_dominator, g[0]);
    EXPECT_TRUE(g[0]->dom_frontiers.empty());
}

TEST(Dominance, Diamond) {
    // B1 -> B2, B1 -> B3, B2 -> B4, B3 -> B4.
    const Graph g{4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}}};
    const auto order = PostOrder(g[0]);
    // The walk follows the first successor first: 0, 1, 3. Block 3 finishes first, then 1, then 2,
    // whose successor is already visited, and the entry comes last.
    ASSERT_EQ(order, (std::vector<Block*>{g[3], g[1], g[2], g[0]}));
    for (u32 i = 0; i < order.size(); ++i) {
        EXPECT_EQ(order[i]->post_order_index, i);
    }
    ComputeDominators(order);
    for (Block* b : g.blocks) {
        // Block 3 can be reached through 1 or through 2, so neither dominates it and its immediate
        // dominator is the entry.
        EXPECT_EQ(b->imm_dominator, g[0]);
    }
    ComputeDominanceFrontiers(order);
    EXPECT_TRUE(g[0]->dom_frontiers.empty());
    // Block 1 dominates itself, a predecessor of 3, but not 3, which puts 3 in its frontier. The
    // same holds for block 2.
    EXPECT_EQ(g[1]->dom_frontiers, (std::vector<Block*>{g[3]}));
    EXPECT_EQ(g[2]->dom_frontiers, (std::vector<Block*>{g[3]}));
    EXPECT_TRUE(g[3]->dom_frontiers.empty());
}

TEST(Dominance, LoopHeaderIsInItsOwnFrontier) {
    // P -> H, H -> L, L -> H, H -> X.
    const Graph g{4, {{0, 1}, {1, 2}, {2, 1}, {1, 3}}};
    Block* const p = g[0];
    Block* const h = g[1];
    Block* const l = g[2];
    Block* const x = g[3];
    EXPECT_EQ(h->ImmPredecessors(), (std::vector<Block*>{p, l}));
    const auto order = PostOrder(p);
    // The only successor of l is h, which is already being visited, so l finishes before x.
    EXPECT_EQ(order, (std::vector<Block*>{l, x, h, p}));
    ComputeDominators(order);
    EXPECT_EQ(h->imm_dominator, p);
    EXPECT_EQ(l->imm_dominator, h);
    EXPECT_EQ(x->imm_dominator, h);
    ComputeDominanceFrontiers(order);
    EXPECT_EQ(l->dom_frontiers, (std::vector<Block*>{h}));
    // The header dominates l, which is a predecessor of the header, yet it does not strictly
    // dominate itself. That makes it part of its own frontier.
    EXPECT_EQ(h->dom_frontiers, (std::vector<Block*>{h}));
    EXPECT_TRUE(p->dom_frontiers.empty());
    EXPECT_TRUE(x->dom_frontiers.empty());
}

TEST(Dominance, UnreachablePredecessorIsIgnored) {
    // U -> J is an edge from a block the entry does not reach.
    const Graph g{4, {{0, 1}, {0, 2}, {3, 2}, {1, 2}}};
    const auto order = PostOrder(g[0]);
    EXPECT_EQ(order.size(), 3u);
    ComputeDominators(order);
    // Block 2 has predecessors 0, 3 and 1. Block 3 is not in the order and has no dominator to
    // intersect with, so the answer must come from 0 and 1 alone.
    EXPECT_EQ(g[2]->imm_dominator, g[0]);
    ComputeDominanceFrontiers(order);
    EXPECT_EQ(g[1]->dom_frontiers, (std::vector<Block*>{g[2]}));
    EXPECT_TRUE(g[3]->dom_frontiers.empty());
}

TEST(Dominance, PostOrderOfADeepChainNeedsNoRecursion) {
    // Deep enough that a walk with one call frame per block would use a lot of stack.
    constexpr std::size_t n = 5000;
    Shader::Pools pools;
    std::vector<Block*> chain;
    for (std::size_t i = 0; i < n; ++i) {
        chain.push_back(pools.block_pool.Create(pools.inst_pool));
        if (i > 0) {
            chain[i - 1]->AddBranch(chain[i]);
        }
    }
    const auto order = PostOrder(chain[0]);
    ASSERT_EQ(order.size(), n);
    EXPECT_EQ(order.front(), chain.back());
    ComputeDominators(order);
    // In a chain each block is dominated by the one before it: for the last block, index 4999,
    // that is index 4998.
    EXPECT_EQ(chain.back()->imm_dominator, chain[n - 2]);
}

} // namespace
