/*
 * Drives one compile from guest code to finished IR. The code is decoded into an instruction list,
 * a control-flow graph is built over that list, each graph block is translated into an IR block,
 * and the pass pipeline then rewrites the result. Halfway through the pipeline the edges taken
 * from the guest graph are dropped and the block lists are rebuilt from a structured syntax list,
 * so passes before and after that point work on different graphs. The IR lives in the caller's
 * pools, while the decoded list and the guest graph last only for the call.
 */
#include "shader_recompiler/recompiler.h"

#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/object_pool.h"
#include "shader_recompiler/exception.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/passes/clip_distance_pass.h"
#include "shader_recompiler/ir/passes/interpolated_integer_pass.h"
#include "shader_recompiler/ir/passes/resources/lower_buffer_format_pass.h"
#include "shader_recompiler/ir/passes/lower_fp64_pass.h"
#include "shader_recompiler/ir/passes/resources/resource_discovery.h"
#include "shader_recompiler/ir/passes/resources/resource_patching_images.h"
#include "shader_recompiler/ir/passes/ring_access_elimination.h"
#include "shader_recompiler/ir/passes/shader_info_collection.h"
#include "shader_recompiler/ir/passes/tessellation.h"

namespace Shader {

namespace {

// S_MOV_B32 vcc_hi, #literal: the compiler's marker in front of every
// guest shader.
constexpr u32 ShaderHeaderWord = 0xBEEB03FF;

// The first chunk of the local pool of graph blocks.
constexpr std::size_t CfgBlockChunk = 64;

} // namespace

IR::Program TranslateProgram(const std::span<const u32>& code, Pools& pools, Info& info, RuntimeInfo& runtime_info,
                             const Profile& profile) {
    return TranslateProgram(code, pools, info, runtime_info, profile, PassOptions{});
}

IR::Program TranslateProgram(const std::span<const u32>& code, Pools& pools, Info& info, RuntimeInfo& runtime_info,
                             const Profile& profile, const PassOptions& options) {
    const CompileScope scope;
    // Held until the function returns, so that it spans the CheckCompileTime calls made for each
    // block and after each pass.
    const CompileDeadline deadline{options.time_limit};
    if (code.empty()) {
        UNREACHABLE_MSG("TranslateProgram received an empty instruction stream");
    }
    // Only shaders built with binary info carry it; its absence is common.
    if (code.front() != ShaderHeaderWord) {
        LOG_DEBUG("Render.Recompiler", "First instruction is not s_mov_b32 vcc_hi, #imm");
    }

    IR::Program program{info};
    // The decoded guest program, which the graph reads until the passes end.
    // Every instruction takes at least one dword.
    std::vector<Gcn::GcnInst> insts;
    insts.reserve(code.size());
    Gcn::GcnDecodeContext decoder;
    // The slice covers the whole span, so the marker word, when present, is decoded like any other
    // instruction.
    Gcn::GcnCodeSlice slice{code};
    u32 offset = 0;
    try {
        while (!slice.atEnd()) {
            insts.emplace_back(decoder.decodeInstruction(slice));
            // Advanced only after a successful decode, so on a throw it still marks the start of
            // the failing instruction: after lengths of 4 and 8 the report says 0xc.
            offset += insts.back().length;
        }
    } catch (const CompileError& error) {
        // The pools have not been released yet, so a decoding failure leaves the program of the
        // previous compile intact.
        throw CompileError(fmt::format("{}\n(decoding the instruction at {:#x})", error.what(), offset));
    }

    // What the previous compile on these pools left is destroyed here, never
    // at the end of a compile: the returned program lives in them.
    pools.ReleaseContents();

    // The pool and insts are declared before the graph that uses them, and all three must outlive
    // RunPassPipeline, which still reads the graph when it builds the syntax list.
    Common::ObjectPool<Gcn::Block> cfg_block_pool{CfgBlockChunk};
    Gcn::CFG cfg{cfg_block_pool, insts};
    EmitControlFlowGraph(program, pools, cfg, runtime_info, profile);
    RunPassPipeline(program, pools, cfg, runtime_info, profile, options);
    return program;
}

void RunPassPipeline(IR::Program& program, Pools& pools, Gcn::CFG& cfg, RuntimeInfo& runtime_info, const Profile& profile,
                     const PassOptions& options) {
    // This function can also be called without TranslateProgram around it, so it opens a scope of
    // its own; within TranslateProgram the two nest. It sets no deadline itself.
    const CompileScope scope;
#ifndef NDEBUG
    // Debug builds validate after every pass, whatever options.validate says.
    const bool validate = true;
#else
    const bool validate = options.validate;
#endif
    // Every pass goes through this wrapper, which runs it, validates the program if asked and then
    // checks the time. A pass called directly would lose all three services, including its name in
    // the error text.
    const auto checked = [&](std::string_view name, auto&& pass) {
        // A failed check names the pass it failed in.
        try {
            pass();
        } catch (const CompileError& error) {
            throw CompileError(fmt::format("{}\n(in {})", error.what(), name));
        }
        if (validate) {
            // This sits outside the try block, so a failure here gets no "(in ...)" suffix; the
            // pass name is handed over as an argument instead.
            IR::ValidateProgram(program, name);
        }
        CheckCompileTime();
    };
    Info& info = program.info;
    // The block order is read at the time of the call, so the second use, after the rebuild, walks
    // the new post_order_blocks and not the translated ones.
    const auto constant_propagation = [&] {
        if (options.constant_propagation) {
            checked("ConstantPropagationPass",
                    [&] { Optimization::ConstantPropagationPass(program.post_order_blocks); });
        }
    };
    const auto dead_code_elimination = [&] {
        if (options.dead_code_elimination) {
            checked("DeadCodeEliminationPass", [&] { Optimization::DeadCodeEliminationPass(program); });
        }
    };

    checked("InjectClipDistanceAttributes", [&] { InjectClipDistanceAttributes(program, runtime_info); });
    if (!profile.support_float64) {
        checked("LowerFp64ToFp32", [&] { Optimization::LowerFp64ToFp32(program); });
    }
    // Runs twice: here on the graph as translated, and again once the structured graph has
    // replaced it.
    checked("SsaRewritePass", [&] { Optimization::SsaRewritePass(program); });
    constant_propagation();
    if (info.l_stage == SwStage::TessellationControl) {
        checked("TessellationPreprocess", [&] { Optimization::TessellationPreprocess(program, runtime_info); });
        checked("HullShaderTransform", [&] { Optimization::HullShaderTransform(program, runtime_info); });
    } else if (info.l_stage == SwStage::TessellationEval) {
        checked("TessellationPreprocess", [&] { Optimization::TessellationPreprocess(program, runtime_info); });
        checked("DomainShaderTransform", [&] { Optimization::DomainShaderTransform(program, runtime_info); });
    }
    checked("RingAccessElimination", [&] { Optimization::RingAccessElimination(program, runtime_info); });
    checked("ReadLaneEliminationPass", [&] { Optimization::ReadLaneEliminationPass(program); });
    IR::DumpProgram(program, info, "pre-res-discover.");
    // Declared outside the wrapper's lambdas because the discovery pass fills it and both patching
    // passes below consume it. They must therefore stay after discovery, in this pipeline run.
    Optimization::ResourceDiscoveries discoveries;
    checked("ResourceDiscoverPass", [&] { discoveries = Optimization::ResourceDiscoverPass(program, profile); });
    checked("FlattenExtendedUserdataPass", [&] { Optimization::FlattenExtendedUserdataPass(program); });
    IR::DumpProgram(program, info, "pre-res-patch.");
    checked("ResourcePatchingPass", [&] { Optimization::ResourcePatchingPass(info, discoveries, profile); });
    checked("ResourcePatchingImagesPass",
            [&] { Optimization::ResourcePatchingImagesPass(info, discoveries, profile); });
    checked("LowerBufferFormatToRaw", [&] { Optimization::LowerBufferFormatToRaw(program); });
    checked("SharedMemorySimplifyPass", [&] { Optimization::SharedMemorySimplifyPass(program, profile); });
    checked("SharedMemoryToStoragePass",
            [&] { Optimization::SharedMemoryToStoragePass(program, runtime_info, profile); });
    checked("LowerUserClipPlanes", [&] { Optimization::LowerUserClipPlanes(program, runtime_info); });
    checked("PhiSimplificationPass", [&] { Optimization::PhiSimplificationPass(program); });
    checked("InverseBallotEliminationPass", [&] { Optimization::InverseBallotEliminationPass(program); });
    checked("LowerHardwareIntrinsics", [&] { Optimization::LowerHardwareIntrinsics(program); });
    IR::DumpProgram(program, info, "pre-lower-phi.");

    // The edges and definitions of the translated graph give way to those of
    // the structured form; the instructions stay.
    for (IR::Block* const block : program.blocks) {
        // This has to come before program.blocks is reassigned below, while the list still names
        // the translated blocks.
        block->ResetGraph();
    }
    // Phi operands belong to predecessor edges, and the structured form brings a new set of edges,
    // so the phis have to give way before BuildASL runs. The later SsaRewritePass works on the new
    // graph.
    checked("LowerPhisToRegsPass", [&] { Optimization::LowerPhisToRegsPass(program); });
    program.syntax_list = Gcn::BuildASL(pools, cfg, info);
    // Both block lists are derived from the new syntax list at once, before the next pass runs;
    // otherwise passes would go on walking the lists of the old graph.
    program.blocks = GenerateBlocks(program.syntax_list);
    // The first node is read as a block without a test of its type, so the syntax list must be
    // non-empty and start with a Block node.
    program.post_order_blocks = IR::PostOrder(program.syntax_list.front().data.block);
    checked("SsaRepairPass", [&] { Optimization::SsaRepairPass(program); });
    checked("SsaRewritePass", [&] { Optimization::SsaRewritePass(program); });
    checked("SharedMemoryBarrierPass",
            [&] { Optimization::SharedMemoryBarrierPass(program, runtime_info, profile); });
    dead_code_elimination();
    // The ballot lowering lies between two clean-up rounds, so the instructions it emits still go
    // through constant propagation and dead-code elimination when those are enabled.
    checked("LowerWave64BallotPass", [&] { Optimization::LowerWave64BallotPass(program, runtime_info, profile); });
    constant_propagation();
    dead_code_elimination();
    if (info.l_stage == SwStage::Fragment && profile.interpolated_int_fix) {
        checked("InterpolatedIntegerPass", [&] { Optimization::InterpolatedIntegerPass(program); });
    }
    // This is the last pass, so what it collects comes from the final instructions. A new pass
    // that changes the program belongs above it.
    checked("CollectShaderInfoPass", [&] { Optimization::CollectShaderInfoPass(program, profile); });
    IR::DumpProgram(program, info, "");
}

void EmitControlFlowGraph(IR::Program& program, Pools& pools, Gcn::CFG& cfg, RuntimeInfo& runtime_info,
                          const Profile& profile) {
    Gcn::Translator translator{program.info, runtime_info, profile};
    for (Gcn::Block& block : cfg.blocks) {
        CheckCompileTime();
        IR::Block* const ir_block = pools.block_pool.Create(pools.inst_pool);
        // The graph block remembers its IR block; the linking loop below finds branch targets
        // through this pointer.
        block.ir_block = ir_block;
        // end_index is inclusive, hence the added one: a block from index 3 to index 5 spans three
        // instructions.
        const std::span<const Gcn::GcnInst> insts =
            cfg.inst_list.subspan(block.begin_index, block.end_index - block.begin_index + 1);
        translator.Translate(ir_block, block.begin, block.cond, insts);
        program.blocks.push_back(ir_block);
    }
    ASSERT_MSG(!program.blocks.empty(), "The control-flow graph has no block");
    // A separate entry block receives no guest instructions. It is placed in front and branches to
    // its target, whose IR block exists only because the loop above has already run.
    if (cfg.entry != nullptr) {
        cfg.entry->ir_block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.insert(program.blocks.begin(), cfg.entry->ir_block);
        cfg.entry->ir_block->AddBranch(cfg.entry->true_target->ir_block);
    }
    // The front block is the separate entry if the graph has one, else the first translated block,
    // so this call must follow the insertion above.
    translator.EmitPrologue(program.blocks.front());
    // Tested once, after all blocks, so a failed translation is reported here and not at the block
    // where it arose; the message names first_missing.
    ASSERT_MSG(!program.info.translation_failed, "Shader translation has failed: {} has no translation",
               translator.first_missing);

    // Linking needs a second loop because a branch may lead forward: when block 0 is translated,
    // the IR block of a target further down the list does not exist yet. A block with neither
    // target gets no edge here.
    for (Gcn::Block& block : cfg.blocks) {
        if (block.true_target) {
            block.ir_block->AddBranch(block.true_target->ir_block);
        }
        if (block.false_target) {
            block.ir_block->AddBranch(block.false_target->ir_block);
        }
    }
    // The order follows the edges, so it can be computed only after the last AddBranch.
    program.post_order_blocks = IR::PostOrder(program.blocks.front());
}

IR::BlockList GenerateBlocks(const IR::AbstractSyntaxList& syntax_list) {
    const auto is_block = [](const IR::AbstractSyntaxNode& node) {
        return node.type == IR::AbstractSyntaxNode::Type::Block;
    };
    IR::BlockList blocks;
    // Counting first lets the list reserve its exact size: five nodes of which two are Block nodes
    // reserve two entries.
    blocks.reserve(std::ranges::count_if(syntax_list, is_block));
    for (const IR::AbstractSyntaxNode& node : syntax_list) {
        // data.block is read only under this test, since the other node types do not stand for a
        // block.
        if (is_block(node)) {
            blocks.push_back(node.data.block);
        }
    }
    return blocks;
}

} // namespace Shader
