// Small IR programs for pass tests: blocks with their edges, the syntax list
// the wave evaluator walks, and a check that a pass keeps what the program
// computes.
#pragma once

#include <bit>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "wave_evaluator.h"

namespace PassTest {

namespace IR = Shader::IR;
using Node = IR::AbstractSyntaxNode;
using ShaderTest::WaveSize;
using ShaderTest::WaveState;

struct ProgramBuilder {
    IR::Block* NewBlock() {
        IR::Block* const block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        return block;
    }

    void Push(Node::Type type, IR::Block* block = nullptr) {
        Node node{};
        node.type = type;
        node.data.block = block;
        program.syntax_list.push_back(node);
    }
    void Code(IR::Block* block) { Push(Node::Type::Block, block); }
    void If(IR::U1 cond, IR::Block* body, IR::Block* merge) {
        Push(Node::Type::If);
        program.syntax_list.back().data.if_node = {cond, body, merge};
    }
    void EndIf(IR::Block* merge) { Push(Node::Type::EndIf, merge); }
    void Loop(IR::Block* body, IR::Block* cont, IR::Block* merge) {
        Push(Node::Type::Loop);
        program.syntax_list.back().data.loop = {body, cont, merge};
    }
    void Repeat(IR::U1 cond, IR::Block* header, IR::Block* merge) {
        Push(Node::Type::Repeat);
        program.syntax_list.back().data.repeat = {cond, header, merge};
    }
    void Break(IR::U1 cond, IR::Block* merge, IR::Block* skip) {
        Push(Node::Type::Break);
        program.syntax_list.back().data.break_node = {cond, merge, skip};
    }
    void Return() { Push(Node::Type::Return); }

    // entry, header, a loop of one body block repeating while `repeat`,
    // merge, return; sealed.
    void SimpleLoop(IR::Block* entry, IR::Block* header, IR::Block* body, IR::Block* merge, IR::U1 repeat) {
        Code(entry);
        Code(header);
        Loop(body, body, merge);
        Code(body);
        Repeat(repeat, header, merge);
        Code(merge);
        Return();
        Seal();
    }

    // The post order from the first block made.
    void Seal() { program.post_order_blocks = IR::PostOrder(program.blocks.front()); }

    Shader::Pools pools;
    Shader::Info info;
    IR::Program program{info};
};

// Param1 component 0 holds lane + 0.5.
inline WaveState StartState() {
    WaveState state;
    auto& param1 = state.attributes[{u64{33}, 0}];
    for (u32 l = 0; l < WaveSize; ++l) {
        param1[l] = static_cast<f32>(l) + 0.5f;
    }
    return state;
}

// The program's input: v0 := (lane * 7) ^ 3, written by the entry block as a
// prologue would (register reads before any write are undefined in SSA).
inline IR::U32 WriteInput(IR::IREmitter& ir) {
    const IR::U32 value = IR::U32{ir.BitwiseXor(IR::U32{ir.IMul(ir.LaneId(), ir.Imm32(7u))}, ir.Imm32(3u))};
    ir.SetVectorReg(IR::VectorReg{0}, value);
    return value;
}

// A branch condition true on odd lanes.
inline IR::U1 OddLane(IR::IREmitter& ir) {
    return ir.ConditionRef(ir.INotEqual(IR::U32{ir.BitwiseAnd(ir.LaneId(), ir.Imm32(1u))}, ir.Imm32(0u)));
}

inline void Export(IR::IREmitter& ir, u32 index, const IR::U32& value) {
    ir.SetAttribute(IR::Attribute::Param0 + static_cast<int>(index), ir.BitCast<IR::F32, IR::U32>(value), 0);
}

inline f32 Exported(const WaveState& state, u32 index, u32 lane) {
    return state.attributes.at({u64{32} + index, 0})[lane];
}

inline WaveState Evaluate(const IR::Program& program, WaveState state = StartState()) {
    ShaderTest::WaveEvaluator wave{state};
    wave.Run(program);
    return state;
}

// The outputs: attributes and, unless `registers` is false, the vector
// registers.
// Attributes compare by their bits, so that NaNs compare too.
inline std::map<std::pair<u64, u32>, std::array<u32, WaveSize>> AttributeBits(const WaveState& state) {
    std::map<std::pair<u64, u32>, std::array<u32, WaveSize>> bits;
    for (const auto& [key, values] : state.attributes) {
        for (u32 l = 0; l < WaveSize; ++l) {
            bits[key][l] = std::bit_cast<u32>(values[l]);
        }
    }
    return bits;
}

inline void ExpectSameOutputs(const WaveState& before, const WaveState& after, bool registers = true) {
    EXPECT_EQ(AttributeBits(before), AttributeBits(after));
    if (registers) {
        EXPECT_TRUE(before.vgpr == after.vgpr);
    }
}

// Runs `pass` and checks that the program computes what it did before and
// that its links hold.
inline void ExpectPassKeepsResults(IR::Program& program, const std::function<void()>& pass,
                                   bool registers = true) {
    const WaveState before = Evaluate(program);
    pass();
    EXPECT_EQ(IR::FindProgramFault(program), "");
    ExpectSameOutputs(before, Evaluate(program), registers);
}

// entry (input written, odd lanes branch) -> then -> join, and entry -> join;
// the test fills the blocks through e, t and j, then calls Finish.
struct IfProgram {
    IfProgram() {
        entry = b.NewBlock();
        then_block = b.NewBlock();
        join = b.NewBlock();
        entry->AddBranch(then_block);
        entry->AddBranch(join);
        then_block->AddBranch(join);
        e = IR::IREmitter{*entry};
        t = IR::IREmitter{*then_block};
        j = IR::IREmitter{*join};
        x = WriteInput(e);
        odd = OddLane(e);
    }
    void Finish() {
        b.Code(entry);
        b.If(odd, then_block, join);
        b.Code(then_block);
        b.EndIf(join);
        b.Code(join);
        b.Return();
        b.Seal();
    }

    ProgramBuilder b;
    IR::Block *entry, *then_block, *join;
    IR::IREmitter e{}, t{}, j{};
    IR::U32 x;
    IR::U1 odd;
};

// A compute shader of one entry block (input written) with its runtime
// info and host profile; `next` numbers the exports.
struct ComputeShader {
    explicit ComputeShader(Shader::HwStage stage = Shader::HwStage::Compute) {
        b.info.stage = stage;
        entry = b.NewBlock();
        ir = IR::IREmitter{*entry};
        x = WriteInput(ir);
    }
    ProgramBuilder b;
    IR::Block* entry;
    IR::IREmitter ir;
    IR::U32 x;
    Shader::RuntimeInfo runtime_info{Shader::HwStage::Compute};
    Shader::Profile profile;
    u32 next = 0;
};

inline std::size_t CountOpcode(const IR::Block& block, IR::Opcode op) {
    std::size_t n = 0;
    for (const IR::Inst& inst : block) {
        n += inst.GetOpcode() == op;
    }
    return n;
}

inline std::size_t CountOpcode(const IR::Program& program, IR::Opcode op) {
    std::size_t n = 0;
    for (const IR::Block* block : program.blocks) {
        n += CountOpcode(*block, op);
    }
    return n;
}

} // namespace PassTest

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"

namespace PassTest {

// A program as the translator would leave it for the passes: the graph of
// the GCN words, one IR block per graph block filled by `fill` (block
// ordinal, emitter at the block's end), the branch condition recorded for
// conditional blocks, the graph's entry block when it has one, `prologue`
// at the start of the first block (the entry when there is one), and the
// blocks linked as the graph links them.
struct GraphProgram {
    using Fill = std::function<void(u32 ordinal, IR::IREmitter& ir)>;
    using Prologue = std::function<void(IR::IREmitter& ir)>;

    GraphProgram(const std::vector<u32>& words, const Fill& fill, const Prologue& prologue = {}) {
        Shader::Gcn::GcnDecodeContext decoder;
        Shader::Gcn::GcnCodeSlice slice{std::span<const u32>{words}};
        while (!slice.atEnd()) {
            insts.push_back(decoder.decodeInstruction(slice));
        }
        cfg.emplace(cfg_pool, insts);
        u32 ordinal = 0;
        for (Shader::Gcn::Block& block : cfg->blocks) {
            IR::Block* const ir_block = pools.block_pool.Create(pools.inst_pool);
            block.ir_block = ir_block;
            IR::IREmitter ir{*ir_block};
            fill(ordinal++, ir);
            if (block.cond != IR::Condition::True && block.cond != IR::Condition::False) {
                ir_block->SetCond(ir.ConditionRef(ir.Condition(block.cond)));
            }
            program.blocks.push_back(ir_block);
        }
        if (cfg->entry != nullptr) {
            cfg->entry->ir_block = pools.block_pool.Create(pools.inst_pool);
            program.blocks.insert(program.blocks.begin(), cfg->entry->ir_block);
            cfg->entry->ir_block->AddBranch(cfg->entry->true_target->ir_block);
        }
        if (prologue) {
            IR::Block* const first = program.blocks.front();
            IR::IREmitter ir{*first, first->begin()};
            prologue(ir);
        }
        for (Shader::Gcn::Block& block : cfg->blocks) {
            if (block.true_target) {
                block.ir_block->AddBranch(block.true_target->ir_block);
            }
            if (block.false_target) {
                block.ir_block->AddBranch(block.false_target->ir_block);
            }
        }
        program.post_order_blocks = IR::PostOrder(program.blocks.front());
    }

    // The block of the graph block with that ordinal.
    IR::Block* At(u32 ordinal) const { return program.blocks.at(ordinal + (cfg->entry != nullptr ? 1 : 0)); }

    Shader::Pools pools;
    Shader::Info info;
    IR::Program program{info};
    // The decoded words, which the graph reads.
    std::vector<Shader::Gcn::GcnInst> insts;
    Common::ObjectPool<Shader::Gcn::Block> cfg_pool{64};
    std::optional<Shader::Gcn::CFG> cfg;
};

} // namespace PassTest
