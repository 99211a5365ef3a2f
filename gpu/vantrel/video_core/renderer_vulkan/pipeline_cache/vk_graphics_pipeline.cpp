/*
 * Builds the Vulkan pipeline for one graphics key in a single constructor, along with a second,
 * squaring pipeline when the blend state asks for one. The record sdata ties the two ways in
 * together: a fresh build derives vertex input, multisampling and generated shader words and
 * writes them there, while a restored build reads them back. From there both fill the same create
 * info, which points at locals of the constructor. A restored pipeline that does not fit the
 * device or is refused by the driver returns early with failure set, whereas a fresh one stops the
 * process.
 */
#include <chrono>

#include <boost/container/static_vector.hpp>

#include "common/assert.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_diagnostic_switches.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline_aux.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline_blend.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_set_layout.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_binary_store.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_cached_create.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_disk_shaders.h"

namespace Vulkan {

// Running totals of build time in nanoseconds and of pipelines built. Only constructors that reach
// their end add to them, so the quotient is the mean time of a completed build.
std::atomic<u64> g_kw_pipeline_total_ns{0};
std::atomic<u32> g_kw_pipelines_built{0};

namespace {

using Shader::SwStage;

// Plain integers, because the primitive type is masked out of the key's flag word as a number.
constexpr u32 kRectList = u32(AmdGpu::PrimitiveType::RectList);
constexpr u32 kQuadList = u32(AmdGpu::PrimitiveType::QuadList);

// Indexed by stage slot, so the order has to follow SwStage. BuildDescSetLayout pairs each slot
// with the entry at the same index, and a shifted entry would make bindings visible to the wrong
// stage.
constexpr std::array<vk::ShaderStageFlagBits, kNumStageSlots> kSlotStages{
    vk::ShaderStageFlagBits::eFragment,    vk::ShaderStageFlagBits::eTessellationControl,
    vk::ShaderStageFlagBits::eTessellationEvaluation, vk::ShaderStageFlagBits::eVertex,
    vk::ShaderStageFlagBits::eGeometry,    vk::ShaderStageFlagBits::eCompute,
};

// State set while recording commands instead of being part of the pipeline. The create info's own
// values for these are ignored, and a command buffer has to set the ones a draw depends on before
// that draw.
constexpr std::array kAlwaysDynamic{
    vk::DynamicState::eViewportWithCount,     vk::DynamicState::eScissorWithCount,
    vk::DynamicState::eBlendConstants,        vk::DynamicState::eDepthTestEnable,
    vk::DynamicState::eDepthWriteEnable,      vk::DynamicState::eDepthCompareOp,
    vk::DynamicState::eDepthBiasEnable,       vk::DynamicState::eDepthBias,
    vk::DynamicState::eStencilTestEnable,     vk::DynamicState::eStencilReference,
    vk::DynamicState::eStencilCompareMask,    vk::DynamicState::eStencilWriteMask,
    vk::DynamicState::eStencilOp,             vk::DynamicState::eCullMode,
    vk::DynamicState::eFrontFace,             vk::DynamicState::eRasterizerDiscardEnable,
    vk::DynamicState::eLineWidth,             vk::DynamicState::ePrimitiveRestartEnable,
};

// A generated shader's module, from fresh words or from the saved record;
// null when the driver refuses saved words.
vk::ShaderModule GeneratedModule(vk::Device device, std::vector<u32>& words, bool restoring,
                                 const auto& generate) {
    // The saved words are used as they are and generate is not called, so nothing it captures can
    // influence a restored shader.
    if (restoring) {
        return CreateSavedShaderModule(words, device);
    }
    // The words go into the caller's record by reference, which is what lets a later restore do
    // without the generator.
    words = generate();
    return CompileSPV(words, device);
}

// The generated modules are needed only while the pipelines are created;
// every exit destroys them.
struct GeneratedModules {
    vk::Device device;
    // A pipeline has at most one stage of each kind, so three places cover a generated control,
    // evaluation and fragment shader.
    boost::container::static_vector<vk::ShaderModule, 3> modules;
    // Vulkan allows a module to be destroyed once the pipelines using it have been created. Guest
    // modules are not put in this list and so are left alone here.
    ~GeneratedModules() {
        for (const vk::ShaderModule module : modules) {
            device.destroyShaderModule(module);
        }
    }
};

} // namespace

// infos, runtime_infos and modules are all indexed by stage slot, and modules needs an entry for
// every slot that the stage plan takes from the guest. While restoring, an early return leaves the
// object without a pipeline and with failure naming the cause; only a run to the end gives a
// usable one.
GraphicsPipeline::GraphicsPipeline(const Instance& instance_, Scheduler& scheduler_, DescriptorSetSource& desc_heap_,
                                   const Shader::Profile& profile_, const GraphicsPipelineKey& key_,
                                   vk::PipelineCache pipeline_cache,
                                   std::span<const Shader::Info* const, kNumStageSlots> infos,
                                   std::span<const Shader::RuntimeInfo, kNumStageSlots> runtime_infos,
                                   std::optional<Shader::Gcn::FetchShaderData> fetch_shader_,
                                   std::span<const vk::ShaderModule> modules, SerializationSupport& sdata,
                                   bool restoring, std::optional<u32> push_descriptor_limit)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, pipeline_cache, false}, key{key_},
      fetch_shader{std::move(fetch_shader_)} {
    const auto start = std::chrono::steady_clock::now();
    // Has to come before BuildDescSetLayout, which walks stages. Only pointers are copied, so the
    // infos must outlive the pipeline's use of them.
    std::copy(infos.begin(), infos.end(), stages.begin());
    const vk::Device device = instance.GetDevice();
    const ExtensionFlags& ext = instance.GetExtensionFlags();
    const vk::PhysicalDeviceLimits& limits = instance.GetProperties().limits;

    BuildDescSetLayout(push_descriptor_limit);
    const std::string debug = GetDebugString();

    // One range shared by all graphics stages, so a push into it has to name all of those stages
    // too, not just the one that reads the value.
    const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eAllGraphics, 0, kPushConstantSize};
    const vk::DescriptorSetLayout set_layout = *desc_layout;
    auto [layout_result, layout] =
        device.createPipelineLayoutUnique(vk::PipelineLayoutCreateInfo{{}, set_layout, push_range});
    ASSERT_MSG(layout_result == vk::Result::eSuccess, "Failed to create graphics pipeline layout: {}",
               vk::to_string(layout_result));
    pipeline_layout = std::move(layout);
    SetObjectName(device, *pipeline_layout, "Graphics PipelineLayout {}", debug);

    const Shader::RuntimeInfo& vs_runtime = runtime_infos[u32(SwStage::Vertex)];
    const Shader::HwFragmentRuntimeInfo& fs_runtime = runtime_infos[u32(SwStage::Fragment)].fs_info;

    // Vertex input.
    const bool dynamic_vertex_input = ext.vertex_input_dynamic_state;
    // Only a fresh build without dynamic vertex input works the layout out. A restored one takes
    // it from the record, and with dynamic vertex input the create info gets no vertex-input state
    // at all.
    if (!restoring && !dynamic_vertex_input) {
        VertexVector<AmdGpu::Buffer> guest_buffers;
        VertexVector<vk::VertexInputAttributeDescription> attributes;
        VertexVector<vk::VertexInputBindingDescription> bindings;
        VertexVector<vk::VertexInputBindingDivisorDescription> divisors;
        GetVertexInputs(attributes, bindings, divisors, guest_buffers, vs_runtime.vertex_info.step_rate_0,
                        vs_runtime.vertex_info.step_rate_1);
        // The loops below append, so leftovers from an earlier use of the record would otherwise
        // end up in this pipeline. The create info points into these arrays, so they must stay
        // unchanged until the last pipeline is created.
        sdata.vertex_attributes.clear();
        sdata.vertex_bindings.clear();
        sdata.binding_divisors.clear();
        // Both hold at most the 32 attributes a fetch shader has.
        for (const auto& attribute : attributes) {
            (void)sdata.vertex_attributes.push_back(attribute);
        }
        for (const auto& binding : bindings) {
            (void)sdata.vertex_bindings.push_back(binding);
        }
        for (const auto& divisor : divisors) {
            (void)sdata.binding_divisors.push_back(divisor);
        }
    }
    const vk::PipelineVertexInputDivisorStateCreateInfo divisor_state{u32(sdata.binding_divisors.size()),
                                                                      sdata.binding_divisors.data()};
    vk::PipelineVertexInputStateCreateInfo vertex_input{{},
                                                        u32(sdata.vertex_bindings.size()),
                                                        sdata.vertex_bindings.data(),
                                                        u32(sdata.vertex_attributes.size()),
                                                        sdata.vertex_attributes.data()};
    // Vulkan does not accept a divisor structure with a count of zero, so it is chained only when
    // there is a divisor.
    vertex_input.pNext = sdata.binding_divisors.empty() ? nullptr : &divisor_state;

    // Input assembly and tessellation.
    const u32 primitive = key.raster_flags & kRasterPrimitiveMask;
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        {}, LiverpoolToVK::PrimitiveType(AmdGpu::PrimitiveType(primitive)), false};
    // Rectangle and quad lists are drawn as patches through generated control shaders, which fixes
    // the count at 3 and 4 vertices; any other primitive takes the key's count. Vulkan ignores
    // this state in a pipeline without tessellation stages, so it can be filled in every case.
    const u32 control_points =
        primitive == kRectList ? 3 : primitive == kQuadList ? 4 : key.patch_control_points;
    const vk::PipelineTessellationStateCreateInfo tessellation{{}, control_points};

    // Rasterization.
    const bool depth_clip = (key.raster_flags & kRasterDepthClip) != 0;
    // In core Vulkan, enabling depth clamp switches depth clipping off. When the key asks for
    // both, clamping is kept only if the depth-clip extension can state clipping separately. With
    // clamp and clip set and no extension, the second term is (false || false), so clamping is
    // dropped and clipping survives.
    const bool depth_clamp = (key.depth_flags & kDepthClamp) != 0 && (!depth_clip || ext.depth_clip_enable);
    vk::PipelineRasterizationStateCreateInfo rasterization{};
    rasterization.depthClampEnable = depth_clamp;
    rasterization.polygonMode = LiverpoolToVK::PolygonMode(
        AmdGpu::PolygonMode((key.raster_flags >> kRasterPolygonModeShift) & 0x3));
    // Cull mode, front face and line width are dynamic, so these three values only fill the
    // structure.
    rasterization.cullMode = vk::CullModeFlagBits::eNone;
    rasterization.frontFace = vk::FrontFace::eCounterClockwise;
    rasterization.lineWidth = 1.0f;
    vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT provoking{
        (key.raster_flags & kRasterProvokingLast) ? vk::ProvokingVertexModeEXT::eLastVertex
                                                  : vk::ProvokingVertexModeEXT::eFirstVertex};
    vk::PipelineRasterizationDepthClipStateCreateInfoEXT depth_clip_state{{}, depth_clip};
    // Points at the pNext that the next structure goes into. With both extensions the chain is
    // rasterization, provoking, depth_clip_state; with only one, that structure hangs directly on
    // rasterization. A structure whose extension is not enabled must not be in the chain.
    const void** raster_tail = &rasterization.pNext;
    if (ext.provoking_vertex) {
        *raster_tail = &provoking;
        raster_tail = &provoking.pNext;
    }
    if (ext.depth_clip_enable) {
        *raster_tail = &depth_clip_state;
    }

    // Multisampling.
    const vk::SampleCountFlags color_counts = limits.framebufferColorSampleCounts;
    // A combined depth-stencil attachment needs a sample count that both aspects support, hence
    // the intersection.
    const vk::SampleCountFlags depth_counts =
        limits.framebufferDepthSampleCounts & limits.framebufferStencilSampleCounts;
    if (!restoring) {
        // Either bit of the mask is enough: 0x12 & 0x11 is 0x10 and counts as per-sample input,
        // while 0x22 & 0x11 is 0 and does not. Sample shading also needs the device feature, and
        // the diagnostic shading switch turns it off regardless.
        const bool per_sample_input = (fs_runtime.ps_input_addr & 0x11) != 0;
        const bool sample_shading =
            !LightingTest::Current().shading && per_sample_input && instance.GetFeatures().sampleRateShading;
        vk::PipelineMultisampleStateCreateInfo& ms = sdata.multisample_state;
        ms = vk::PipelineMultisampleStateCreateInfo{};
        // One rasterization count serves colour and depth, so the choice is limited to the counts
        // both kinds of attachment support.
        ms.rasterizationSamples = LiverpoolToVK::NumSamples(key.max_samples, color_counts & depth_counts);
        ms.sampleShadingEnable = sample_shading;
        ms.minSampleShading = 0.0f;
    }
    // Works on a copy. Pointers in a structure that may come from a saved record mean nothing in
    // this process, so both are cleared before Vulkan can follow them.
    vk::PipelineMultisampleStateCreateInfo multisampling = sdata.multisample_state;
    multisampling.pNext = nullptr;
    multisampling.pSampleMask = nullptr;
    // The saved count was chosen under the limits of the device that wrote the record. It is
    // worked out again from the key and this device's limits, and a different result rejects the
    // record before any pipeline is created.
    if (restoring && multisampling.rasterizationSamples != LiverpoolToVK::NumSamples(key.max_samples,
                                                                                     color_counts & depth_counts)) {
        failure = "sample count of another device";
        return;
    }

    // Viewports and scissors come with their counts from dynamic state.
    vk::PipelineViewportStateCreateInfo viewport{};
    // The structure's flag means a clip-space depth of -1 to 1, the opposite of the key's
    // zero-to-one bit, hence the comparison with 0. Without the extension Vulkan's own 0 to 1
    // range applies.
    const vk::PipelineViewportDepthClipControlCreateInfoEXT clip_control{
        (key.raster_flags & kRasterZeroToOne) == 0};
    if (ext.depth_clip_control) {
        viewport.pNext = &clip_control;
    }

    // The fixed list has 18 entries and the code below adds at most 4: two for depth bounds, one
    // for the write mask and one for vertex input. That makes 22 of the 32 places; keep the sum
    // within the capacity when adding states.
    boost::container::static_vector<vk::DynamicState, 32> dynamic_states(kAlwaysDynamic.begin(),
                                                                         kAlwaysDynamic.end());
    if (instance.GetFeatures().depthBounds) {
        dynamic_states.push_back(vk::DynamicState::eDepthBoundsTestEnable);
        dynamic_states.push_back(vk::DynamicState::eDepthBounds);
    }
    const bool dynamic_write_mask =
        ext.dynamic_state_3 && instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask;
    if (dynamic_write_mask) {
        dynamic_states.push_back(vk::DynamicState::eColorWriteMaskEXT);
    }
    // Fully dynamic vertex input already includes the strides. Otherwise formats and offsets are
    // part of the pipeline and only the stride is left to the bind command, which matters only if
    // there are bindings.
    if (dynamic_vertex_input) {
        dynamic_states.push_back(vk::DynamicState::eVertexInputEXT);
    } else if (!sdata.vertex_bindings.empty()) {
        dynamic_states.push_back(vk::DynamicState::eVertexInputBindingStride);
    }
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, u32(dynamic_states.size()), dynamic_states.data()};

    // Stages, with the generated ones where the guest has none.
    boost::container::static_vector<vk::PipelineShaderStageCreateInfo, kNumStageSlots> shader_stages;
    // Declared before the first module is made, so each return from here on destroys what was
    // collected. It has to live past the squaring pipeline too, because both create calls use the
    // same stages.
    GeneratedModules generated{device, {}};
    // A restored pipeline has the discard stage its record saved words for;
    // the runtime infos a warm-up passes are not this pipeline's.
    const bool clip_discard =
        restoring ? !sdata.discard_fragment_spirv.empty() : fs_runtime.clip_distance_emulation != 0;
    // The plan decides for each stage whether a guest module or a generated shader fills it, from
    // the guest stages present, the primitive type and the discard flag.
    for (const PlannedStage& planned : PlanGraphicsStages(infos, primitive, clip_discard)) {
        vk::ShaderModule module{};
        switch (planned.source) {
        case PlannedStage::Source::Guest:
            module = modules[planned.slot];
            break;
        case PlannedStage::Source::RectListTCS:
        case PlannedStage::Source::QuadListTCS:
        case PlannedStage::Source::PassthroughTES: {
            // Both control shader kinds share one field of the record, since a pipeline has a
            // single control stage; the evaluation shader has its own.
            const bool tes = planned.source == PlannedStage::Source::PassthroughTES;
            const AuxShaderType type = tes ? AuxShaderType::PassthroughTES
                                           : planned.source == PlannedStage::Source::RectListTCS
                                                 ? AuxShaderType::RectListTCS
                                                 : AuxShaderType::QuadListTCS;
            // A restored build does not run the lambda, so fs_runtime, which may belong to another
            // pipeline then, has no effect on the shader.
            module = GeneratedModule(device, tes ? sdata.tess_eval_spirv : sdata.tess_control_spirv, restoring,
                                     [&] { return EmitAuxTessShader(type, fs_runtime); });
            break;
        }
        case PlannedStage::Source::DiscardFS:
            module = GeneratedModule(device, sdata.discard_fragment_spirv, restoring,
                                     [&] { return EmitDiscardShader(vs_runtime.vs_info.outputs); });
            break;
        }
        if (planned.source != PlannedStage::Source::Guest) {
            // A null module here means the saved words were refused. Generated modules already
            // collected are destroyed as the function returns.
            if (!module) {
                failure = "saved generated shader refused";
                return;
            }
            // Added only after the null check, so the list holds valid handles.
            generated.modules.push_back(module);
        }
        shader_stages.push_back({{}, planned.stage, module, "main"});
    }
    // One structure serves every stage that can take the request. The stages keep its address, so
    // it has to stay alive until both pipelines exist.
    vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup_size{64};
    for (vk::PipelineShaderStageCreateInfo& stage : shader_stages) {
        // A stage the device cannot size stays without the request.
        if (instance.CanRequireSubgroupSize(stage.stage, 64)) {
            stage.pNext = &subgroup_size;
        }
    }

    // Attachments.
    const u32 color_count = std::min(key.num_color_attachments, kNumColorTargets);
    const auto z_format = AmdGpu::DepthBuffer::ZFormat(key.depth_flags & kDepthFormatMask);
    const auto stencil_format = (key.depth_flags & kDepthStencilPresent) ? AmdGpu::DepthBuffer::StencilFormat::Stencil8
                                                                         : AmdGpu::DepthBuffer::StencilFormat::Invalid;
    // Looked up once for both aspects, even if the key has neither; the rendering info below
    // decides which aspect really uses it.
    const vk::Format depth_format = instance.GetSupportedFormat(
        LiverpoolToVK::DepthFormat(z_format, stencil_format), vk::FormatFeatureFlagBits2::eDepthStencilAttachment);
    std::array<vk::Format, kNumColorTargets> color_formats{};
    std::array<vk::SampleCountFlagBits, kNumColorTargets> color_samples{};
    // Runs over all targets, not just those in use, so each sample entry holds a valid count. A
    // key value of 0 becomes one sample without going through NumSamples. Formats beyond
    // color_count keep their zero value, which is eUndefined.
    for (u32 k = 0; k < kNumColorTargets; ++k) {
        color_samples[k] = key.color_samples[k] == 0 ? vk::SampleCountFlagBits::e1
                                                     : LiverpoolToVK::NumSamples(key.color_samples[k], color_counts);
        if (k >= color_count) {
            continue;
        }
        const ColorTargetKey& target = key.color_targets[k];
        constexpr auto kColorAttachment = vk::FormatFeatureFlagBits2::eColorAttachment;
        color_formats[k] = instance.GetSupportedFormat(
            LiverpoolToVK::SurfaceFormat(AmdGpu::DataFormat(target.data_format), AmdGpu::NumberFormat(target.num_format)),
            kColorAttachment);
        if (!instance.IsFormatSupported(color_formats[k], kColorAttachment)) {
            LOG_WARNING("Render.Vulkan", "color buffer format {} does not support COLOR_ATTACHMENT_BIT",
                        vk::to_string(color_formats[k]));
        }
    }
    vk::PipelineRenderingCreateInfo rendering{};
    rendering.colorAttachmentCount = color_count;
    rendering.pColorAttachmentFormats = color_formats.data();
    // Depth and stencil share one image format, and an aspect the key lacks is declared undefined.
    // With depth but no stencil, depth gets depth_format and stencil gets eUndefined.
    rendering.depthAttachmentFormat =
        z_format != AmdGpu::DepthBuffer::ZFormat::Invalid ? depth_format : vk::Format::eUndefined;
    rendering.stencilAttachmentFormat =
        stencil_format != AmdGpu::DepthBuffer::StencilFormat::Invalid ? depth_format : vk::Format::eUndefined;
    // Gives colour and depth attachments their own sample counts, which may differ from the
    // rasterization count. That is only possible with one of the two mixed-sample extensions, so
    // the structure is chained only then.
    const vk::AttachmentSampleCountInfoAMD mixed_samples{color_count, color_samples.data(),
                                                         LiverpoolToVK::NumSamples(key.depth_samples, depth_counts)};
    if (ext.nv_framebuffer_mixed_samples || ext.amd_mixed_attachment_samples) {
        rendering.pNext = &mixed_samples;
    }

    // Receives the same write-mask flag that put the mask into the dynamic list, so the blend
    // state and the dynamic list agree on where the mask comes from.
    const BlendState blend = BuildBlendState(key, {dynamic_write_mask, instance.GetFeatures().logicOp != 0});
    // The attachment count has to equal the one in the rendering info. The blend constants are
    // dynamic, so the four ones are not what a draw uses.
    vk::PipelineColorBlendStateCreateInfo color_blend{
        {}, blend.logic_op_enable, blend.logic_op, color_count, blend.attachments.data(), {1.0f, 1.0f, 1.0f, 1.0f}};

    // Every depth and stencil value is dynamic. The zeroed state goes with
    // every pipeline: without the depthBounds feature the depth-bounds
    // states are not dynamic, and a depth attachment then needs it.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{};

    // Holds pointers to the locals above, not copies, so none of them may go out of scope or
    // change before the squaring pipeline has been created as well.
    vk::GraphicsPipelineCreateInfo create_info{};
    // The pipeline is made for dynamic rendering: the chained attachment formats take the place of
    // a render pass, which stays null.
    create_info.pNext = &rendering;
    create_info.stageCount = u32(shader_stages.size());
    create_info.pStages = shader_stages.data();
    // Null is allowed here because vertex input is then a dynamic state of this pipeline.
    create_info.pVertexInputState = dynamic_vertex_input ? nullptr : &vertex_input;
    create_info.pInputAssemblyState = &input_assembly;
    create_info.pTessellationState = &tessellation;
    create_info.pViewportState = &viewport;
    create_info.pRasterizationState = &rasterization;
    create_info.pMultisampleState = &multisampling;
    create_info.pDepthStencilState = &depth_stencil;
    create_info.pColorBlendState = &color_blend;
    create_info.pDynamicState = &dynamic;
    create_info.layout = *pipeline_layout;

    const std::filesystem::path binary_dir = PipelineBinaryDirectory();
    auto [result, created] = CreateCachedGraphicsPipeline(device, pipeline_cache, create_info, key,
                                                          instance.GetPipelineBinaryKey(), binary_dir);
    // A refused restore is reported to the caller through failure. The same result in a fresh
    // build reaches the assertion below.
    if (restoring && result != vk::Result::eSuccess) {
        failure = vk::to_string(result);
        return;
    }
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline: {}", vk::to_string(result));
    pipeline = std::move(created);
    SetObjectName(device, *pipeline, "Graphics Pipeline {}", debug);
    RecordWaveSizes();

    // The squaring pass differs from the main pipeline in its blend state alone; the copied create
    // info shares shaders, layout and everything else by pointer. Logic ops are turned off because
    // Vulkan disables blending while one is enabled, and this pass depends on its blend
    // attachments.
    if (blend.needs_squaring) {
        vk::PipelineColorBlendStateCreateInfo square_blend = color_blend;
        square_blend.logicOpEnable = false;
        square_blend.pAttachments = blend.square_attachments.data();
        vk::GraphicsPipelineCreateInfo square_info = create_info;
        square_info.pColorBlendState = &square_blend;
        auto [square_result, square] = CreateCachedGraphicsPipeline(device, pipeline_cache, square_info, key,
                                                                    instance.GetPipelineBinaryKey(), binary_dir);
        if (restoring && square_result != vk::Result::eSuccess) {
            // Drops the main pipeline that was already created, so a failed restore does not leave
            // an object that can draw but lacks its squaring pass.
            pipeline.reset();
            failure = vk::to_string(square_result);
            return;
        }
        ASSERT_MSG(square_result == vk::Result::eSuccess, "Failed to create the squaring pipeline: {}",
                   vk::to_string(square_result));
        square_pipeline = std::move(square);
        SetObjectName(device, *square_pipeline, "Graphics Pipeline {} squaring pass", debug);
    }

    // Covers the whole constructor, including layouts, generated shaders and the squaring
    // pipeline. Relaxed ordering keeps each total exact, but a reader may see the time updated
    // before the count.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    g_kw_pipeline_total_ns.fetch_add(u64(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
                                     std::memory_order_relaxed);
    g_kw_pipelines_built.fetch_add(1, std::memory_order_relaxed);
}

GraphicsPipeline::~GraphicsPipeline() = default;

// Numbers the bindings of all present stages in one run, in slot order, each stage starting where
// the previous one ended. If the fragment stage has 3 bindings it takes 0 to 2, and the next
// present stage starts at 3. Absent stages take no numbers. Needs stages to be filled and gives
// the constructor the desc_layout for its pipeline layout.
void GraphicsPipeline::BuildDescSetLayout(std::optional<u32> push_descriptor_limit) {
    SetLayoutBindings bindings;
    u32 binding = 0;
    for (u32 slot = 0; slot < kNumStageSlots; ++slot) {
        if (stages[slot] != nullptr) {
            binding = AppendStageBindings(*stages[slot], kSlotStages[slot], binding, bindings);
        }
    }
    const u32 limit = push_descriptor_limit.value_or(instance.GetMaxPushDescriptors());
    // After the loop binding is the total over all stages, so the stages share one limit: with 32,
    // fragment and vertex stages of 20 bindings each make 40 and push descriptors are not used.
    uses_push_descriptors = binding < limit;
    desc_layout = CreateSetLayout(instance.GetDevice(), bindings, uses_push_descriptors, "graphics");
}

} // namespace Vulkan
