// Compile time of the pass pipeline: GCN words decoded and cut into a graph,
// its blocks filled with register traffic as translation leaves it (one
// read, an add and a write per instruction), then every pass to the final
// IR. Median and worst over repetitions; the pools' size after 1,000
// compiles on the same pools.
#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "shader_recompiler/exception.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/recompiler.h"

namespace {

namespace IR = Shader::IR;

// S_NOP, S_BRANCH, S_CBRANCH_SCC0/SCC1 and S_ENDPGM encodings.
constexpr u32 Sopp(u32 op, u32 simm = 0) { return 0xBF800000u | (op << 16) | (simm & 0xFFFF); }
// Sopp(0) is the filler word. It gives the decoder and the graph builder something to walk; the IR
// in CompileOnce does not come from it.
constexpr u32 Nop = Sopp(0);
constexpr u32 EndPgm = Sopp(1);
// The offset counts words from the instruction after the branch. From pc 60 to 72 it is (72 - 60 -
// 4) / 4 = 2. Going back from 60 to 0, the unsigned subtraction wraps and Sopp keeps the low 16
// bits, 0xFFF0, which is -16.
u32 Branch(u32 op, u32 pc, u32 target) { return Sopp(op, (target - pc - 4) / 4); }

// `count` instructions in runs of 16: every third run is skipped by a
// forward branch, every fifth repeats by a backward one.
std::vector<u32> MakeShader(u32 count) {
    std::vector<u32> words;
    // A run adds 16 words and starts only if at least two more remain for the tail. For 50 words,
    // runs start at 0, 16 and 32, leaving one filler and the end.
    for (u32 i = 0; words.size() + 17 < count; ++i) {
        const u32 start = static_cast<u32>(words.size()) * 4;
        for (u32 k = 0; k < 15; ++k) {
            words.push_back(Nop);
        }
        const u32 pc = static_cast<u32>(words.size()) * 4;
        // The forward test comes first, so run 4, which meets both conditions, branches forward.
        // Run 9 is the first to loop, hence the 50-word shader with its three runs has no loop.
        if (i % 3 == 1) {
            words.push_back(Branch(4, pc, pc + 12)); // s_cbranch_scc0 over two
        } else if (i % 5 == 4) {
            words.push_back(Branch(5, pc, start)); // s_cbranch_scc1 back
        } else {
            words.push_back(Nop);
        }
    }
    while (words.size() + 1 < count) {
        words.push_back(Nop);
    }
    words.push_back(EndPgm);
    return words;
}


void CompileOnce(const std::vector<u32>& words, Shader::Pools& pools) {
    Shader::Info info;
    Shader::RuntimeInfo runtime_info;
    const Shader::Profile profile;
    IR::Program program{info};
    std::vector<Shader::Gcn::GcnInst> insts;
    Shader::Gcn::GcnDecodeContext decoder;
    Shader::Gcn::GcnCodeSlice slice{std::span<const u32>{words}};
    while (!slice.atEnd()) {
        insts.push_back(decoder.decodeInstruction(slice));
    }
    // Must precede the first Create below: IR from the previous call lives in these pools and is
    // gone after this.
    pools.ReleaseContents();
    Common::ObjectPool<Shader::Gcn::Block> cfg_pool{64};
    Shader::Gcn::CFG cfg{cfg_pool, insts};
    for (Shader::Gcn::Block& block : cfg.blocks) {
        IR::Block* const ir_block = pools.block_pool.Create(pools.inst_pool);
        block.ir_block = ir_block;
        IR::IREmitter ir{*ir_block};
        // end_index is inclusive. Taking the index modulo 8 keeps reusing eight registers, so
        // values flow from block to block and the passes have to resolve them across branches and
        // loops.
        for (u32 i = block.begin_index; i <= block.end_index; ++i) {
            const IR::VectorReg reg{i % 8};
            ir.SetVectorReg(reg, IR::U32{ir.IAdd(ir.GetVectorReg(reg), ir.LaneId())});
        }
        // Each block writes SCC itself, so the condition read below has a definition in the same
        // block.
        ir.SetScc(ir.INotEqual(ir.GetVectorReg(IR::VectorReg{0}), ir.Imm32(0u)));
        if (block.cond != IR::Condition::True && block.cond != IR::Condition::False) {
            ir_block->SetCond(ir.ConditionRef(ir.Condition(block.cond)));
        }
        // The export at the exit gives the register traffic a visible result.
        if (block.end_class == Shader::Gcn::EndClass::Exit) {
            ir.SetAttribute(IR::Attribute::Param0, ir.BitCast<IR::F32, IR::U32>(ir.GetVectorReg(IR::VectorReg{1})), 0);
        }
        program.blocks.push_back(ir_block);
    }
    // A separate loop, because a forward branch names a block whose ir_block is set only once the
    // loop above has reached it.
    for (Shader::Gcn::Block& block : cfg.blocks) {
        if (block.true_target) {
            block.ir_block->AddBranch(block.true_target->ir_block);
        }
        if (block.false_target) {
            block.ir_block->AddBranch(block.false_target->ir_block);
        }
    }
    // The walk follows the branches just added, so it has to come after the linking.
    program.post_order_blocks = IR::PostOrder(program.blocks.front());
    Shader::RunPassPipeline(program, pools, cfg, runtime_info, profile, {});
    benchmark::DoNotOptimize(program.blocks.data());
}

// Needs at least one value, as the maximum is dereferenced.
double Worst(const std::vector<double>& v) { return *std::ranges::max_element(v); }

void BM_PassPipeline(benchmark::State& state) {
    const std::vector<u32> words = MakeShader(static_cast<u32>(state.range(0)));
    // The pools outlive the iterations, so later compiles can reuse what earlier ones allocated.
    // The timed part includes decoding and building the graph, not only the passes.
    Shader::Pools pools;
    for (auto _ : state) {
        CompileOnce(words, pools);
    }
}
BENCHMARK(BM_PassPipeline)->Arg(50)->Arg(200)->Arg(500)->Repetitions(9)->ComputeStatistics("worst", Worst)
    ->ReportAggregatesOnly(true);

void BM_PoolsAfterThousandCompiles(benchmark::State& state) {
    const std::vector<std::vector<u32>> set{MakeShader(50), MakeShader(200), MakeShader(500)};
    for (auto _ : state) {
        Shader::Pools pools;
        // The three sizes alternate, so small and large compiles follow each other on the same
        // pools; the 50-word shader runs 334 times, the others 333.
        for (u32 i = 0; i < 1000; ++i) {
            CompileOnce(set[i % set.size()], pools);
        }
        const auto sum = [](const std::vector<std::size_t>& v) { return std::accumulate(v.begin(), v.end(), std::size_t{0}); };
        state.counters["inst_slots"] = static_cast<double>(sum(pools.inst_pool.ChunkSizes()));
        state.counters["block_slots"] = static_cast<double>(sum(pools.block_pool.ChunkSizes()));
        state.counters["inst_bytes"] = static_cast<double>(sum(pools.inst_pool.ChunkSizes()) * sizeof(IR::Inst));
    }
}
// One iteration is enough: the counters describe the pools at its end, and the time shown is for
// all thousand compiles.
BENCHMARK(BM_PoolsAfterThousandCompiles)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
