// Module emission: the main function from the structured syntax list, the
// entry point and execution modes of the stage, capabilities and
// extensions, float controls and the phis' operands.
#include "shader_recompiler/backend/spirv/emit_spirv.h"

#include <atomic>
#include <bit>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/backend/spirv/spirv_validate.h"
#include "shader_recompiler/exception.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

namespace {

// A warning logged at most once per process.
#define KW_WARN_ONCE(...)                                  \
    do {                                                   \
        static std::atomic_flag warned = ATOMIC_FLAG_INIT; \
        if (!warned.test_and_set()) {                      \
            LOG_WARNING("Render.Vulkan", __VA_ARGS__);     \
        }                                                  \
    } while (0)

// Walks the flat syntax list once and emits each node in order. A Block node leaves its SPIR-V
// block open, and the node after it must end it. For Block A, If, Block B, EndIf, Block M: A ends
// in the If's conditional branch to B or M, B ends in the branch that EndIf adds, and M only opens
// its label, because after_block is false by then.
Id DefineMain(EmitContext& ctx, const IR::Program& program) {
    const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone, ctx.TypeFunction(ctx.void_id));
    for (IR::Block* block : program.blocks) {
        // Every block gets its label id before any code is emitted, since If and Loop refer to
        // merge and continue blocks that come later in the list. The id is kept in the block's
        // definition field.
        block->definition = ctx.OpLabel().value;
    }
    const auto label = [](const IR::Block* block) { return Id{block->definition}; };
    bool after_block = false;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        CheckCompileTime();
        using Type = IR::AbstractSyntaxNode::Type;
        switch (node.type) {
        case Type::Block: {
            const Id first = label(node.data.block);
            // SPIR-V has no fall-through: a block must end in a terminator, so two neighbouring
            // Block nodes need this branch between them.
            if (after_block) {
                ctx.OpBranch(first);
            }
            ctx.current_label = ctx.AddLabel(first);
            for (IR::Inst& inst : node.data.block->Instructions()) {
                EmitInst(ctx, &inst);
            }
            // Must follow the instruction loop, when current_label is the label the block really
            // ends under. PatchPhiNodes looks it up, because a phi has to name the actual
            // predecessor.
            ctx.first_to_last_label_map[first] = ctx.current_label;
            break;
        }
        case Type::If: {
            const Id cond = ctx.Def(node.data.if_node.cond);
            // The merge instruction has to stand directly before the branch, so the condition is
            // fetched ahead of it. The node has no else arm: a false condition goes straight to
            // the merge block.
            ctx.OpSelectionMerge(label(node.data.if_node.merge), spv::SelectionControlMask::MaskNone);
            ctx.OpBranchConditional(cond, label(node.data.if_node.body), label(node.data.if_node.merge));
            break;
        }
        case Type::EndIf:
            // After a Return, for instance, the body already has its terminator, and a second one
            // would make the module invalid.
            if (after_block) {
                ctx.OpBranch(label(node.data.end_if.merge));
            }
            break;
        case Type::Loop:
            // The header only declares the merge and continue targets and enters the body. Leaving
            // the loop is decided by the Break and Repeat nodes.
            ctx.OpLoopMerge(label(node.data.loop.merge), label(node.data.loop.continue_block),
                            spv::LoopControlMask::MaskNone);
            ctx.OpBranch(label(node.data.loop.body));
            break;
        case Type::Repeat: {
            const Id cond = ctx.Def(node.data.repeat.cond);
            ctx.OpBranchConditional(cond, label(node.data.repeat.loop_header), label(node.data.repeat.merge));
            break;
        }
        case Type::Break: {
            // A true condition leaves for the merge block. The false side needs a block of its
            // own, skip, because the conditional branch ends the current one.
            const Id cond = ctx.Def(node.data.break_node.cond);
            ctx.OpBranchConditional(cond, label(node.data.break_node.merge), label(node.data.break_node.skip));
            break;
        }
        case Type::Return:
            ctx.OpReturn();
            break;
        case Type::Unreachable:
            ctx.OpUnreachable();
            break;
        }
        // Only a Block leaves something open. Every other node has ended the current block or,
        // like EndIf, found it ended, so a branch after it would be outside any block.
        after_block = node.type == Type::Block;
    }
    ctx.OpFunctionEnd();
    return main;
}

// Picks the execution model from the logical stage, attaches the modes that stage needs from the
// runtime info, and finally registers main with the interface variables. Values with no SPIR-V
// counterpart in the switches end in UNREACHABLE_MSG, except Pow2 partitioning, which is replaced
// with a warning.
void DefineEntryPoint(const Info& info, EmitContext& ctx, Id main) {
    const RuntimeInfo& runtime_info = ctx.runtime_info;
    spv::ExecutionModel model{};
    switch (info.l_stage) {
    case SwStage::Fragment:
        model = spv::ExecutionModel::Fragment;
        // Vulkan requires this origin of every fragment entry point.
        ctx.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
        if (Writes(info, IR::Attribute::Depth)) {
            // SPIR-V demands this declaration from a shader that writes its own depth; it tells
            // the driver that the interpolated depth is not final.
            ctx.AddExecutionMode(main, spv::ExecutionMode::DepthReplacing);
        }
        if (info.has_discard) {
            ctx.AddCapability(spv::Capability::DemoteToHelperInvocation);
        }
        break;
    case SwStage::TessellationControl:
        model = spv::ExecutionModel::TessellationControl;
        ctx.AddCapability(spv::Capability::Tessellation);
        // Here the mode gives the control points of the output patch; in the geometry case below
        // the same mode caps the vertices one invocation may emit.
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, HullOutputVertices(runtime_info));
        break;
    case SwStage::TessellationEval: {
        model = spv::ExecutionModel::TessellationEvaluation;
        const TessEvalRuntimeInfo& vs = runtime_info.tes_info;
        constexpr spv::ExecutionMode primitives[]{spv::ExecutionMode::Isolines, spv::ExecutionMode::Triangles,
                                                  spv::ExecutionMode::Quads};
        // tess_type indexes primitives (0 isolines, 1 triangles, 2 quads), so a larger value has
        // to be stopped before the lookup.
        if (vs.tess_type > 2) {
            UNREACHABLE_MSG("Tessellation primitive {}", vs.tess_type);
        }
        ctx.AddExecutionMode(main, primitives[vs.tess_type]);
        switch (vs.tess_partitioning) {
        case 0:
            ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
            break;
        case 1:
            LOG_WARNING("Render.Vulkan",
                        "Tessellation partitioning Pow2 has no Vulkan equivalent, falling back to SpacingEqual");
            ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
            break;
        case 2:
            ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingFractionalOdd);
            break;
        case 3:
            ctx.AddExecutionMode(main, spv::ExecutionMode::SpacingFractionalEven);
            break;
        default:
            UNREACHABLE_MSG("Tessellation spacing {}", vs.tess_partitioning);
        }
        ctx.AddExecutionMode(main, vs.tess_topology == 3 ? spv::ExecutionMode::VertexOrderCcw
                                                          : spv::ExecutionMode::VertexOrderCw);
        break;
    }
    case SwStage::Vertex:
        model = spv::ExecutionModel::Vertex;
        break;
    case SwStage::Geometry: {
        model = spv::ExecutionModel::Geometry;
        const HwGeometryRuntimeInfo& gs = runtime_info.gs_info;
        switch (gs.in_primitive) {
        case 1:
            ctx.AddExecutionMode(main, spv::ExecutionMode::InputPoints);
            break;
        // The input mode fixes only how many vertices each primitive brings, so different types
        // can share one: 2 and 3 both declare InputLines, and 4, 6 and 17 all declare Triangles.
        case 2:
        case 3:
            ctx.AddExecutionMode(main, spv::ExecutionMode::InputLines);
            break;
        case 4:
        case 6:
        case 17:
            ctx.AddExecutionMode(main, spv::ExecutionMode::Triangles);
            break;
        case 10:
            ctx.AddExecutionMode(main, spv::ExecutionMode::InputLinesAdjacency);
            break;
        case 12:
            ctx.AddExecutionMode(main, spv::ExecutionMode::InputTrianglesAdjacency);
            break;
        default:
            UNREACHABLE_MSG("Unknown input primitive type {}", gs.in_primitive);
        }
        constexpr spv::ExecutionMode outputs[]{spv::ExecutionMode::OutputPoints, spv::ExecutionMode::OutputLineStrip,
                                               spv::ExecutionMode::OutputTriangleStrip};
        // Only the first output primitive is consulted. The check keeps it inside the three-entry
        // table, where 2, for example, selects OutputTriangleStrip.
        if (gs.out_primitive[0] > 2) {
            UNREACHABLE_MSG("Unknown output primitive type {}", gs.out_primitive[0]);
        }
        ctx.AddExecutionMode(main, outputs[gs.out_primitive[0]]);
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, gs.output_vertices);
        ctx.AddExecutionMode(main, spv::ExecutionMode::Invocations, gs.num_invocations);
        break;
    }
    case SwStage::Compute: {
        model = spv::ExecutionModel::GLCompute;
        const auto& size = runtime_info.cs_info.workgroup_size;
        // The workgroup size becomes a literal of the module, so shaders that differ only in this
        // size need separate modules.
        ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, size[0], size[1], size[2]);
        break;
    }
    default:
        UNREACHABLE_MSG("Stage {}", static_cast<u32>(info.stage));
    }
    ctx.AddEntryPoint(model, main, "main", ctx.interfaces);
}

// Declares the capabilities and extensions that the emitted instructions rely on. An instruction
// without its capability is invalid, and so is a capability the device does not offer, so most
// optional features are tested against both the shader's use in info and the support in profile.
void SetupCapabilities(const Info& info, const Profile& profile, EmitContext& ctx) {
    // Declared for every module whatever info says, so a device must offer all of these to run any
    // shader from here.
    for (const spv::Capability capability :
         {spv::Capability::Image1D, spv::Capability::Sampled1D, spv::Capability::ImageQuery, spv::Capability::Int8,
          spv::Capability::Int16, spv::Capability::Int64, spv::Capability::StorageBuffer8BitAccess,
          spv::Capability::StorageBuffer16BitAccess}) {
        ctx.AddCapability(capability);
    }
    if (info.uses_fp16) {
        ctx.AddCapability(spv::Capability::Float16);
    }
    if (info.uses_fp64) {
        ctx.AddCapability(spv::Capability::Float64);
    }
    if (info.has_image_write) {
        ctx.AddCapability(spv::Capability::StorageImageExtendedFormats);
        ctx.AddCapability(spv::Capability::StorageImageReadWithoutFormat);
        ctx.AddCapability(spv::Capability::StorageImageWriteWithoutFormat);
        if (profile.supports_image_load_store_lod) {
            ctx.AddExtension("SPV_AMD_shader_image_load_store_lod");
            ctx.AddCapability(spv::Capability::ImageReadWriteLodAMD);
        }
    }
    if (info.has_image_gather) {
        ctx.AddCapability(spv::Capability::ImageGatherExtended);
    }
    // One capability covers float min/max on both images and buffers, so either matching pair of
    // use and support is enough. A use without support does not add it.
    if ((info.uses_image_atomic_float_min_max && profile.supports_image_fp32_atomic_min_max) ||
        (info.uses_buffer_atomic_float_min_max && profile.supports_buffer_fp32_atomic_min_max)) {
        ctx.AddExtension("SPV_EXT_shader_atomic_float_min_max");
        ctx.AddCapability(spv::Capability::AtomicFloat32MinMaxEXT);
    }
    if (info.uses_lane_id) {
        ctx.AddCapability(spv::Capability::GroupNonUniform);
    }
    if (info.uses_quad_broadcast) {
        ctx.AddCapability(spv::Capability::GroupNonUniformQuad);
    }
    if (info.uses_group_vote) {
        ctx.AddCapability(spv::Capability::GroupNonUniformVote);
    }
    if (info.uses_shuffle) {
        ctx.AddCapability(spv::Capability::GroupNonUniformShuffle);
    }
    // The mask is a ballot built-in: reading it needs the capability even in a shader without
    // ballot instructions.
    if (info.uses_group_ballot || Reads(info, IR::Attribute::SubgroupLtMask)) {
        ctx.AddCapability(spv::Capability::GroupNonUniformBallot);
    }
    if (info.uses_shader_clock) {
        if (profile.supports_shader_clock) {
            ctx.AddExtension("SPV_KHR_shader_clock");
            ctx.AddCapability(spv::Capability::ShaderClockKHR);
        } else {
            LOG_WARNING("Render.Recompiler", "Shader requires support for ShaderClockKHR capability that your "
                                             "Vulkan instance does not advertise. Results may vary");
        }
    }
    const SwStage s = info.l_stage;
    if (s == SwStage::Vertex) {
        ctx.AddExtension("SPV_KHR_shader_draw_parameters");
        ctx.AddCapability(spv::Capability::DrawParameters);
    } else if (s == SwStage::Geometry) {
        ctx.AddCapability(spv::Capability::Geometry);
    }
    if (info.stage == HwStage::Fragment) {
        // The AMD extension wins where both are supported, so this is true only on devices that
        // take the KHR branch below.
        const bool khr_barycentric =
            !profile.supports_amd_shader_explicit_vertex_parameter && profile.supports_fragment_shader_barycentric;
        if (profile.supports_amd_shader_explicit_vertex_parameter) {
            ctx.AddExtension("SPV_AMD_shader_explicit_vertex_parameter");
        } else if (profile.supports_fragment_shader_barycentric) {
            ctx.AddExtension("SPV_KHR_fragment_shader_barycentric");
            ctx.AddCapability(spv::Capability::FragmentBarycentricKHR);
            ctx.AddCapability(spv::Capability::InterpolationFunction);
        }
        const u8 input_addr = ctx.runtime_info.fs_info.input_addr[0];
        // Three things need per-sample shading: reading the sample index, bit 0 or bit 4 of
        // input_addr, and per-sample barycentrics on the KHR path. An input_addr of 0x12 gives
        // 0x12 & 0x11 = 0x10 and asks for it; 0x02 gives 0 and leaves it to the other two.
        if (Reads(info, IR::Attribute::SampleIndex) || (input_addr & 0x11) != 0 ||
            (khr_barycentric && Reads(info, IR::Attribute::BaryCoordSmoothSample))) {
            ctx.AddCapability(spv::Capability::SampleRateShading);
        }
        if (Reads(info, IR::Attribute::RenderTargetIndex)) {
            // Reading the layer in a fragment shader is tied to this capability in SPIR-V, even
            // when the pipeline has no geometry stage.
            ctx.AddCapability(spv::Capability::Geometry);
        }
        if (Writes(info, IR::Attribute::StencilRef) && profile.supports_stencil_export) {
            ctx.AddExtension("SPV_EXT_shader_stencil_export");
            ctx.AddCapability(spv::Capability::StencilExportEXT);
        }
    }
    if (s == SwStage::TessellationControl || s == SwStage::TessellationEval) {
        ctx.AddCapability(spv::Capability::Tessellation);
    }
    // Outside the geometry stage, writing the layer or viewport index needs a capability for each.
    // A geometry shader may write the layer under Geometry itself, so only the viewport index asks
    // for more there.
    if (s == SwStage::TessellationControl || s == SwStage::TessellationEval || s == SwStage::Vertex) {
        if (Writes(info, IR::Attribute::RenderTargetIndex)) {
            ctx.AddCapability(spv::Capability::ShaderLayer);
        }
        if (Writes(info, IR::Attribute::ViewportIndex)) {
            ctx.AddCapability(spv::Capability::ShaderViewportIndex);
        }
    } else if (s == SwStage::Geometry && Writes(info, IR::Attribute::ViewportIndex)) {
        ctx.AddCapability(spv::Capability::MultiViewport);
    }
    if (info.uses_dma) {
        ctx.AddCapability(spv::Capability::PhysicalStorageBufferAddresses);
        ctx.AddExtension("SPV_KHR_physical_storage_buffer");
    }
    // Counts the bits of shared_types, so 0b101 gives 2. From two types on, explicit layouts allow
    // differently typed workgroup variables to overlap in the same memory, which plain workgroup
    // variables cannot do.
    if (std::popcount(static_cast<u32>(info.shared_types)) >= 2 && profile.supports_workgroup_explicit_memory_layout) {
        ctx.AddExtension("SPV_KHR_workgroup_memory_explicit_layout");
        ctx.AddCapability(spv::Capability::WorkgroupMemoryExplicitLayoutKHR);
        ctx.AddCapability(spv::Capability::WorkgroupMemoryExplicitLayout16BitAccessKHR);
    }
    // There is no fallback for 64-bit atomics, so missing support stops the compile here instead
    // of handing the driver a capability it does not have.
    ASSERT_MSG(!info.uses_buffer_int64_atomics || profile.supports_buffer_int64_atomics,
               "Shader requires support for atomic Int64 buffer operations that your Vulkan instance does not "
               "advertise");
    ASSERT_MSG(!info.uses_shared_int64_atomics || profile.supports_shared_int64_atomics,
               "Shader requires support for atomic Int64 shared memory operations that your Vulkan instance does "
               "not advertise");
    if (info.uses_buffer_int64_atomics || info.uses_shared_int64_atomics) {
        ctx.AddCapability(spv::Capability::Int64Atomics);
    }
    ctx.AddExtension("SPV_KHR_float_controls");
}

bool Has(const Profile& profile, FloatControl control) {
    return (profile.float_controls & control) != 0;
}

// Used for log text only. The mask keeps the index inside the table: 6 & 3 = 2 reads as MinInf.
const char* RoundModeName(u32 mode) {
    constexpr const char* names[]{"NearestEven", "PlusInf", "MinInf", "ToZero"};
    return names[mode & 3];
}

// Turns the denormal and rounding modes of the runtime info into execution modes of main, one per
// float width. A mode is declared only where the profile reports support; otherwise a warning is
// logged and the device's own behaviour applies. The 16-bit and 64-bit widths share one setting,
// but their support is tested separately.
void SetupFloatMode(const Info& info, const Profile& profile, const RuntimeInfo& runtime_info, EmitContext& ctx,
                    Id main) {
    // These three helpers add the capability together with its execution mode, since the mode is
    // invalid without it.
    const auto flush = [&](u32 width) {
        ctx.AddCapability(spv::Capability::DenormFlushToZero);
        ctx.AddExecutionMode(main, spv::ExecutionMode::DenormFlushToZero, width);
    };
    const auto preserve = [&](u32 width) {
        ctx.AddCapability(spv::Capability::DenormPreserve);
        ctx.AddExecutionMode(main, spv::ExecutionMode::DenormPreserve, width);
    };
    const auto round_to_zero = [&](u32 width) {
        ctx.AddCapability(spv::Capability::RoundingModeRTZ);
        ctx.AddExecutionMode(main, spv::ExecutionMode::RoundingModeRTZ, width);
    };
    // 32-bit denormals: mode 0 flushes inputs and outputs, 3 keeps both
    // (float mode 0xF0, common); 1 and 2 flush one side only, which Vulkan
    // has no mode for: those are left to the device.
    switch (runtime_info.fp_denorm_mode32) {
    case 0:
        if (profile.support_fp32_denorm_flush) {
            flush(32);
        } else {
            KW_WARN_ONCE("Float32 denorm flushing is not supported by the GPU");
        }
        break;
    case 3:
        if (profile.support_fp32_denorm_preserve) {
            preserve(32);
        } else {
            KW_WARN_ONCE("Float32 denorm preserving is not supported by the GPU");
        }
        break;
    default:
        LOG_DEBUG("Render.Vulkan", "FP denorm mode {} is left to the device", runtime_info.fp_denorm_mode32);
        break;
    }
    const bool wide = info.uses_fp16 || info.uses_fp64;
    if (wide) {
        // Some devices can't treat the widths differently. The 32-bit choice then stands and
        // nothing is declared for the others: with mode 0 for 32-bit and 3 for 16/64, only the
        // 32-bit flush remains, if supported.
        if (runtime_info.fp_denorm_mode16_64 != runtime_info.fp_denorm_mode32 &&
            !Has(profile, SeparateDenormBehavior)) {
            KW_WARN_ONCE("Float32 and Float16/64 denorm modes are different but the GPU does not support that");
        } else if (runtime_info.fp_denorm_mode16_64 == 0) {
            if (Has(profile, Fp16DenormFlush)) {
                flush(16);
            } else {
                KW_WARN_ONCE("Float16 denorm flushing is not supported by the GPU");
            }
            if (Has(profile, Fp64DenormFlush)) {
                flush(64);
            } else {
                KW_WARN_ONCE("Float64 denorm flushing is not supported by the GPU");
            }
        } else if (runtime_info.fp_denorm_mode16_64 == 3) {
            if (Has(profile, Fp16DenormPreserve)) {
                preserve(16);
            } else {
                KW_WARN_ONCE("Float16 denorm preserving is not supported by the GPU");
            }
            if (Has(profile, Fp64DenormPreserve)) {
                preserve(64);
            } else {
                KW_WARN_ONCE("Float64 denorm preserving is not supported by the GPU");
            }
        } else {
            LOG_WARNING("Render.Vulkan", "Unknown Float16/64 denorm mode {}", runtime_info.fp_denorm_mode16_64);
        }
    }
    switch (runtime_info.fp_round_mode32) {
    // Mode 0 is NearestEven; no execution mode is added for it, which leaves rounding to the
    // device's default.
    case 0:
        break;
    case 3:
        if (profile.support_fp32_round_to_zero) {
            round_to_zero(32);
        } else {
            KW_WARN_ONCE("Float32 rounding to zero is not supported by the GPU");
        }
        break;
    default:
        LOG_WARNING("Render.Vulkan", "Unimplemented FP rounding mode {}", RoundModeName(runtime_info.fp_round_mode32));
        break;
    }
    if (wide) {
        // The same precedence as for denormals: if the modes differ and the device can't separate
        // them, the 32-bit rounding stands. Otherwise round-to-zero is requested for each width
        // the shader really uses.
        if (runtime_info.fp_round_mode16_64 != runtime_info.fp_round_mode32 && !Has(profile, SeparateRoundingMode)) {
            KW_WARN_ONCE("Float32 and Float16/64 rounding modes are different but the GPU does not support that");
        } else if (runtime_info.fp_round_mode16_64 == 3) {
            if (info.uses_fp16) {
                if (Has(profile, Fp16RoundToZero)) {
                    round_to_zero(16);
                } else {
                    KW_WARN_ONCE("Float16 rounding to zero is not supported by the GPU");
                }
            }
            if (info.uses_fp64) {
                if (Has(profile, Fp64RoundToZero)) {
                    round_to_zero(64);
                } else {
                    KW_WARN_ONCE("Float64 rounding to zero is not supported by the GPU");
                }
            }
        } else if (runtime_info.fp_round_mode16_64 != 0) {
            LOG_WARNING("Render.Vulkan", "Unknown Float16/64 rounding mode {}", runtime_info.fp_round_mode16_64);
        }
    }
    // The capability is common to all widths, so support for any one declares it; the execution
    // modes below are still tested width by width.
    const u16 preserve_any = Fp16SignedZeroInfNanPreserve | Fp32SignedZeroInfNanPreserve | Fp64SignedZeroInfNanPreserve;
    if ((profile.float_controls & preserve_any) != 0) {
        ctx.AddCapability(spv::Capability::SignedZeroInfNanPreserve);
    }
    const auto signed_zero = [&](u32 width) {
        ctx.AddExecutionMode(main, spv::ExecutionMode::SignedZeroInfNanPreserve, width);
    };
    // Keeps the driver from optimising as if NaN, infinity and the sign of zero did not matter. No
    // guest setting is consulted: 32-bit gets it wherever supported, the other widths only when
    // used.
    if (Has(profile, Fp32SignedZeroInfNanPreserve)) {
        signed_zero(32);
    } else {
        KW_WARN_ONCE("Float32 signed zero/inf/nan preserve mode is not supported by the GPU");
    }
    if (info.uses_fp16) {
        if (Has(profile, Fp16SignedZeroInfNanPreserve)) {
            signed_zero(16);
        } else {
            KW_WARN_ONCE("Float16 signed zero/inf/nan preserve mode is not supported by the GPU");
        }
    }
    if (info.uses_fp64) {
        if (Has(profile, Fp64SignedZeroInfNanPreserve)) {
            signed_zero(64);
        } else {
            KW_WARN_ONCE("Float64 signed zero/inf/nan preserve mode is not supported by the GPU");
        }
    }
}

// The phis' incoming values, now that every instruction has its id; each
// parent becomes the label current at the end of that predecessor, which an
// emitter may have split.
void PatchPhiNodes(EmitContext& ctx) {
    // The callback receives an operand index but not which phi it belongs to, so an index of 0 is
    // taken as the start of the next phi, and started keeps the very first one at phi 0. Indices
    // 0, 1, 0, 1, 2 thus map to phis 0, 0, 1, 1, 1. This holds only while phi_insts has the order
    // in which the phis were deferred and each has at least one operand.
    std::size_t phi = 0;
    bool started = false;
    ctx.PatchDeferredPhi([&](std::size_t index, Id& parent) {
        if (index == 0) {
            phi = started ? phi + 1 : 0;
            started = true;
        }
        const IR::Inst* inst = ctx.phi_insts[phi];
        // If a block opened as label 10 and ended under label 14, parent 10 becomes 14. A label
        // missing from the map stays as it is.
        if (const auto it = ctx.first_to_last_label_map.find(parent); it != ctx.first_to_last_label_map.end()) {
            parent = it->second;
        }
        return ctx.Def(inst->Arg(index));
    });
}

} // namespace

std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info, const IR::Program& program,
                           Bindings& bindings) {
    const CompileDeadline deadline;
    std::vector<u32> words = EmitSPIRVUnvalidated(profile, runtime_info, program, bindings);
    // A module the validator refuses would reach the driver as undefined
    // behaviour: it fails its compile here instead. The same words compiled
    // again are not validated again.
    RequireValidModule(words, fmt::format("shader {:#x}", program.info.pgm_hash));
    return words;
}

// The order matters: DefineMain yields the id that the name, entry point and float modes attach
// to, and it gives the instructions the ids that PatchPhiNodes reads. The patching in turn has to
// precede Assemble, which produces the returned words.
std::vector<u32> EmitSPIRVUnvalidated(const Profile& profile, const RuntimeInfo& runtime_info,
                                      const IR::Program& program, Bindings& bindings) {
    const CompileDeadline deadline;
    Info& info = program.info;
    EmitContext ctx{profile, runtime_info, info, bindings};
    const Id main = DefineMain(ctx, program);
    ctx.Name(main, "main");
    DefineEntryPoint(info, ctx, main);
    SetupCapabilities(info, profile, ctx);
    SetupFloatMode(info, profile, runtime_info, ctx, main);
    PatchPhiNodes(ctx);
    // Moves on by one slot per register in ud_mask, as PushUd does with its own counter: a mask of
    // 0b1011 adds 3. If the two counts differed, the next stage's shader would look for its user
    // data in slots the host did not fill for it.
    bindings.user_data += static_cast<u32>(std::popcount(info.ud_mask));
    return ctx.Assemble();
}

} // namespace Shader::Backend::SPIRV
