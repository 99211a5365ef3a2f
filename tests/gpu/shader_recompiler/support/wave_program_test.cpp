// The wave evaluator over a whole program: lanes follow the structured
// control flow (if, loop with a break, repeat, return) and keep their own
// register values.
#include <gtest/gtest.h>

#include <algorithm>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/pools.h"
#include "wave_evaluator.h"

namespace ShaderTest {
namespace {
namespace wave_program {

namespace IR = Shader::IR;
using Node = IR::AbstractSyntaxNode;

// Bits 2, 4 and so on up to 30 are set, then 40 to 47; lane 0 and lanes 32 to 39 are stopped.
constexpr u64 kPartialExec = 0x0000FF0055555554ull;

Node BlockNode(IR::Block* block) {
    Node node{};
    node.type = Node::Type::Block;
    node.data.block = block;
    return node;
}

// Leaves the data zeroed. The caller fills in the member that belongs to the type, except for
// Return, which is pushed as it is.
Node Tagged(Node::Type type) {
    Node node{};
    node.type = type;
    return node;
}

// The member order matters: program is built from info, so info must come first, and the pools
// that own the blocks are destroyed last.
struct ProgramFixture {
    IR::Block* NewBlock() { return pools.block_pool.Create(pools.inst_pool); }

    Shader::Pools pools;
    Shader::Info info;
    IR::Program program{info};
};

// v1 = lane * 3 on entry.
//   v2 = 0; v3 = 0
//   if ((v1 & 4) != 0) v2 = v1 + 100
//   do { v3 += 1; if (v3 == 3) break; } while (v3 < (v1 & 7))
//   v4 = v3 + 10
//   return
TEST(WaveProgram, LanesFollowIfsLoopsBreaksAndReturn) {
    ProgramFixture f;
    IR::Block* entry = f.NewBlock();
    IR::Block* then_block = f.NewBlock();
    // This block and skip stay empty; they exist as targets for the If and Break nodes.
    IR::Block* after_if = f.NewBlock();
    IR::Block* body = f.NewBlock();
    IR::Block* skip = f.NewBlock();
    IR::Block* merge = f.NewBlock();

    const IR::VectorReg v1{1}, v2{2}, v3{3}, v4{4};
    IR::IREmitter e0{*entry};
    e0.SetVectorReg(v2, e0.Imm32(0u));
    e0.SetVectorReg(v3, e0.Imm32(0u));
    const IR::U1 has_bit = e0.INotEqual(e0.BitwiseAnd(e0.GetVectorReg(v1), e0.Imm32(4u)), e0.Imm32(0u));

    IR::IREmitter e1{*then_block};
    e1.SetVectorReg(v2, IR::U32{e1.IAdd(e1.GetVectorReg(v1), e1.Imm32(100u))});

    IR::IREmitter eb{*body};
    // The new count is kept as a value, so both comparisons below use this pass's number without
    // reading v3 again.
    const IR::U32 count = IR::U32{eb.IAdd(eb.GetVectorReg(v3), eb.Imm32(1u))};
    eb.SetVectorReg(v3, count);
    const IR::U1 at_three = eb.IEqual(count, eb.Imm32(3u));
    const IR::U32 limit = IR::U32{eb.BitwiseAnd(eb.GetVectorReg(v1), eb.Imm32(7u))};
    // Computed in the body, before the break is taken, but used by the Repeat node at the end of
    // the loop. The false argument makes the comparison unsigned.
    const IR::U1 again = eb.ILessThan(count, limit, false);

    IR::IREmitter em{*merge};
    em.SetVectorReg(v4, IR::U32{em.IAdd(em.GetVectorReg(v3), em.Imm32(10u))});

    // The list is flat: the order of the nodes carries the nesting, and each block gets its own
    // Block node after the node that leads into it.
    auto& list = f.program.syntax_list;
    list.push_back(BlockNode(entry));
    Node if_node = Tagged(Node::Type::If);
    if_node.data.if_node = {has_bit, then_block, after_if};
    list.push_back(if_node);
    list.push_back(BlockNode(then_block));
    Node end_if = Tagged(Node::Type::EndIf);
    end_if.data.end_if = {after_if};
    list.push_back(end_if);
    list.push_back(BlockNode(after_if));
    Node loop = Tagged(Node::Type::Loop);
    loop.data.loop = {body, skip, merge};
    list.push_back(loop);
    list.push_back(BlockNode(body));
    Node brk = Tagged(Node::Type::Break);
    // Lanes whose count is 3 go to merge, the others go on to skip and reach the Repeat.
    brk.data.break_node = {at_three, merge, skip};
    list.push_back(brk);
    list.push_back(BlockNode(skip));
    Node repeat = Tagged(Node::Type::Repeat);
    repeat.data.repeat = {again, body, merge};
    list.push_back(repeat);
    list.push_back(BlockNode(merge));
    list.push_back(Tagged(Node::Type::Return));

    WaveState state;
    state.exec = kPartialExec;
    for (u32 l = 0; l < WaveSize; ++l) {
        state.vgpr[1][l] = l * 3;
        // A marker that the program does not produce, so a stopped lane that still wrote v4 would
        // be noticed.
        state.vgpr[4][l] = 0xDEAD;
    }
    WaveEvaluator wave{state};
    wave.Run(f.program);

    for (u32 l = 0; l < WaveSize; ++l) {
        SCOPED_TRACE(l);
        const u32 v = l * 3;
        if (((kPartialExec >> l) & 1) == 0) {
            EXPECT_EQ(state.vgpr[2][l], 0u);
            EXPECT_EQ(state.vgpr[4][l], 0xDEADu);
            continue;
        }
        // The body runs before its test, hence at least 1, and the break caps it at 3. Lane 8 has
        // 24 & 7 = 0 and runs once, lane 6 has 18 & 7 = 2 and runs twice, lane 2 has 6 and breaks
        // at 3.
        const u32 iterations = std::min(std::max(1u, v & 7), 3u);
        EXPECT_EQ(state.vgpr[2][l], (v & 4) != 0 ? v + 100 : 0u);
        EXPECT_EQ(state.vgpr[3][l], iterations);
        EXPECT_EQ(state.vgpr[4][l], iterations + 10);
    }
}

TEST(WaveProgram, ALoopThatNeverEndsIsStopped) {
    ProgramFixture f;
    IR::Block* body = f.NewBlock();
    IR::Block* merge = f.NewBlock();
    auto& list = f.program.syntax_list;
    Node loop = Tagged(Node::Type::Loop);
    loop.data.loop = {body, body, merge};
    list.push_back(loop);
    list.push_back(BlockNode(body));
    Node repeat = Tagged(Node::Type::Repeat);
    // The condition is a constant true and the loop has no Break, so only the limit passed to Run
    // can end it.
    repeat.data.repeat = {IR::U1{IR::Value{true}}, body, merge};
    list.push_back(repeat);
    list.push_back(BlockNode(merge));

    WaveState state;
    WaveEvaluator wave{state};
    EXPECT_THROW(wave.Run(f.program, 1000), EvaluationError);
}

} // namespace wave_program
} // namespace
} // namespace ShaderTest
