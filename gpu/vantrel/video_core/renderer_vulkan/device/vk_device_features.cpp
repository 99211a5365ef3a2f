/*
 * Carries feature bits from the physical device to the creation of the logical one.
 * FeatureQuery::Run fills one record per feature group, ChooseDeviceExtensions turns those into
 * flags, and CreationChain::Build then copies the wanted bits and links the records whose flags
 * are set; the three have to happen in that order. Both directions build their pNext chains with
 * ChainLinker, out of records that are members of the object, so a chain is valid only while that
 * object stays in place. The rest reads device properties, formats driver versions and picks the
 * MSAA default per driver.
 */
#include "video_core/renderer_vulkan/device/vk_device_features.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "video_core/renderer_vulkan/device/vk_device_extensions.h"

namespace Vulkan {
namespace {

// Appends records to a pNext chain, skipping those whose condition is false.
class ChainLinker {
public:
    // Starts with the address of the head's own pNext. From then on next is the address of the
    // slot at the end of the chain, where the following record will be attached.
    explicit ChainLinker(void** head_next) : next(head_next) {}

    // A template because each Vulkan record is a type of its own with its own pNext. The record is
    // linked, not copied, so it must stay alive and in place while the chain is used.
    template <typename Record>
    void Link(Record& record, bool when = true) {
        // A skipped record is not touched at all, and the next one attaches to the same slot, so
        // the chain has no gap.
        if (!when) {
            return;
        }
        // Ending the chain at the new record first keeps it null-terminated after each call and
        // discards any link left from earlier use.
        record.pNext = nullptr;
        *next = &record;
        // Moves the end of the chain into the record just added; without this the next Link would
        // overwrite it.
        next = &record.pNext;
    }

private:
    void** next;
};

// Clears the links once the driver has filled the records, so that a copy of the query does not
// carry pointers into the object it was copied from.
template <typename... Records>
void Unlink(Records&... records) {
    ((records.pNext = nullptr), ...);
}

} // namespace

// Fills the records by one call over a single chain. A record left out keeps the value it had
// before, so its bits say nothing new about the device.
void FeatureQuery::Run(vk::PhysicalDevice device, const std::vector<std::string>& available_extensions) {
    const auto listed = [&available_extensions](std::string_view name) {
        return std::find(available_extensions.begin(), available_extensions.end(), name) !=
               available_extensions.end();
    };
    // Records of extensions the device does not list stay unchained: the
    // driver would leave them untouched anyway, and a layer may not know
    // them at all.
    ChainLinker linker(&core.pNext);
    // These belong to core Vulkan versions, not to an extension, so no name is looked up for them.
    linker.Link(vk11);
    linker.Link(vk12);
    linker.Link(vk13);
    // If this one is not listed the query still completes; the missing extension is dealt with
    // later, in ChooseDeviceExtensions.
    linker.Link(robustness2, listed(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME));
    linker.Link(vertex_attribute_divisor, listed(VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME));
    linker.Link(dynamic_state_3, listed(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME));
    linker.Link(list_restart, listed(VK_EXT_PRIMITIVE_TOPOLOGY_LIST_RESTART_EXTENSION_NAME));
    linker.Link(shader_atomic_float2, listed(VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME));
    linker.Link(workgroup_memory_explicit_layout, listed(VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME));
    linker.Link(image_2d_view_of_3d, listed(VK_EXT_IMAGE_2D_VIEW_OF_3D_EXTENSION_NAME));
    linker.Link(shader_clock, listed(VK_KHR_SHADER_CLOCK_EXTENSION_NAME));
    linker.Link(compute_shader_derivatives, listed(VK_KHR_COMPUTE_SHADER_DERIVATIVES_EXTENSION_NAME));
    linker.Link(mixed_float_dot_product, listed(kMixedFloatDotProductExtension));
    linker.Link(pipeline_binary, listed(VK_KHR_PIPELINE_BINARY_EXTENSION_NAME));
    linker.Link(maintenance5, listed(VK_KHR_MAINTENANCE_5_EXTENSION_NAME));
    linker.Link(pipeline_executable_properties, listed(VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME));
    linker.Link(custom_border_color, listed(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME));
    linker.Link(depth_clip_control, listed(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME));
    linker.Link(depth_clip_enable, listed(VK_EXT_DEPTH_CLIP_ENABLE_EXTENSION_NAME));
    linker.Link(vertex_input_dynamic_state, listed(VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME));
    linker.Link(fragment_shader_barycentric, listed(VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME));
    linker.Link(provoking_vertex, listed(VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME));
    linker.Link(maintenance8, listed(VK_KHR_MAINTENANCE_8_EXTENSION_NAME));
    linker.Link(feedback_loop_layout, listed(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME));
    linker.Link(feedback_loop_dynamic_state, listed(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_DYNAMIC_STATE_EXTENSION_NAME));
    linker.Link(image_view_min_lod, listed(VK_EXT_IMAGE_VIEW_MIN_LOD_EXTENSION_NAME));
    // The driver walks the chain from core and writes into each record, so all linking has to be
    // finished by now.
    device.getFeatures2(&core);
    // Has to name the same records as the links above: one added there but not here would keep its
    // pointer after the call.
    Unlink(core, vk11, vk12, vk13, robustness2, vertex_attribute_divisor, dynamic_state_3, list_restart,
           shader_atomic_float2, workgroup_memory_explicit_layout, image_2d_view_of_3d, shader_clock,
           compute_shader_derivatives, mixed_float_dot_product, pipeline_binary, maintenance5,
           pipeline_executable_properties, custom_border_color, depth_clip_control, depth_clip_enable,
           vertex_input_dynamic_state, fragment_shader_barycentric, provoking_vertex, maintenance8,
           feedback_loop_layout, feedback_loop_dynamic_state, image_view_min_lod);
}

void PropertyQuery::Run(vk::PhysicalDevice device) {
    // Only the head of the chain: its core properties are dropped on return, and just the linked
    // member records keep their results. For the same reason it needs no unlinking.
    vk::PhysicalDeviceProperties2 core{};
    ChainLinker linker(&core.pNext);
    linker.Link(vk11);
    linker.Link(vk12);
    linker.Link(vk13);
    // Linked without a lookup; push descriptors are among the extensions ChooseDeviceExtensions
    // requires.
    linker.Link(push_descriptor);
    device.getProperties2(&core);
    Unlink(vk11, vk12, vk13, push_descriptor);
}

// Returns the head of a chain made of this object's members, meant for the pNext of the device
// creation info. The object must stay in place and unchanged until the device exists. Vulkan then
// wants pEnabledFeatures to be null, since the core features travel in the head record.
const void* CreationChain::Build(const FeatureQuery& query, const ExtensionFlags& flags) {
    const vk::PhysicalDeviceFeatures& q = query.core.features;
    vk::PhysicalDeviceFeatures& f = core.features;
    // Starting from all false means that a feature not copied below stays off even where the
    // device offers it. Using a new core feature therefore takes a new line here.
    f = vk::PhysicalDeviceFeatures{};
    // Bits are copied, never set to true outright, because requesting a feature the device lacks
    // makes device creation fail. This one is also a precondition of robustBufferAccess2 further
    // down.
    f.robustBufferAccess = q.robustBufferAccess;
    f.imageCubeArray = q.imageCubeArray;
    f.independentBlend = q.independentBlend;
    f.geometryShader = q.geometryShader;
    f.tessellationShader = q.tessellationShader;
    f.sampleRateShading = q.sampleRateShading;
    f.dualSrcBlend = q.dualSrcBlend;
    f.logicOp = q.logicOp;
    f.multiDrawIndirect = q.multiDrawIndirect;
    f.depthClamp = q.depthClamp;
    f.depthBiasClamp = q.depthBiasClamp;
    f.fillModeNonSolid = q.fillModeNonSolid;
    f.depthBounds = q.depthBounds;
    f.wideLines = q.wideLines;
    f.multiViewport = q.multiViewport;
    f.samplerAnisotropy = q.samplerAnisotropy;
    f.vertexPipelineStoresAndAtomics = q.vertexPipelineStoresAndAtomics;
    f.fragmentStoresAndAtomics = q.fragmentStoresAndAtomics;
    f.shaderImageGatherExtended = q.shaderImageGatherExtended;
    f.shaderStorageImageExtendedFormats = q.shaderStorageImageExtendedFormats;
    f.shaderStorageImageMultisample = q.shaderStorageImageMultisample;
    f.shaderStorageImageWriteWithoutFormat = q.shaderStorageImageWriteWithoutFormat;
    f.shaderClipDistance = q.shaderClipDistance;
    f.shaderFloat64 = q.shaderFloat64;
    f.shaderInt64 = q.shaderInt64;
    f.shaderInt16 = q.shaderInt16;
    // A queue family that can bind sparse memory is not enough by itself; the feature has to be
    // enabled on the device too.
    f.sparseBinding = q.sparseBinding;
    f.sparseResidencyBuffer = q.sparseResidencyBuffer;

    // The fresh value also resets pNext, so a second Build does not start from old links.
    vk11 = vk::PhysicalDeviceVulkan11Features{};
    vk11.storageBuffer16BitAccess = query.vk11.storageBuffer16BitAccess;
    vk11.shaderDrawParameters = query.vk11.shaderDrawParameters;

    const auto& q12 = query.vk12;
    // Features that became part of Vulkan 1.2 are requested through this record. Vulkan forbids
    // adding their older separate records, such as the one for timeline semaphores, to the same
    // chain.
    vk12 = vk::PhysicalDeviceVulkan12Features{};
    vk12.samplerMirrorClampToEdge = q12.samplerMirrorClampToEdge;
    vk12.drawIndirectCount = q12.drawIndirectCount;
    vk12.storageBuffer8BitAccess = q12.storageBuffer8BitAccess;
    vk12.shaderBufferInt64Atomics = q12.shaderBufferInt64Atomics;
    vk12.shaderSharedInt64Atomics = q12.shaderSharedInt64Atomics;
    vk12.shaderFloat16 = q12.shaderFloat16;
    vk12.shaderInt8 = q12.shaderInt8;
    vk12.scalarBlockLayout = q12.scalarBlockLayout;
    vk12.uniformBufferStandardLayout = q12.uniformBufferStandardLayout;
    vk12.separateDepthStencilLayouts = q12.separateDepthStencilLayouts;
    vk12.hostQueryReset = q12.hostQueryReset;
    vk12.timelineSemaphore = q12.timelineSemaphore;
    vk12.bufferDeviceAddress = q12.bufferDeviceAddress;
    vk12.shaderOutputLayer = q12.shaderOutputLayer;

    const auto& q13 = query.vk13;
    // The same rule holds for 1.3: synchronization2 or dynamicRendering must not appear a second
    // time in a record of its own.
    vk13 = vk::PhysicalDeviceVulkan13Features{};
    vk13.robustImageAccess = q13.robustImageAccess;
    vk13.shaderDemoteToHelperInvocation = q13.shaderDemoteToHelperInvocation;
    vk13.subgroupSizeControl = q13.subgroupSizeControl;
    vk13.synchronization2 = q13.synchronization2;
    vk13.dynamicRendering = q13.dynamicRendering;
    vk13.shaderIntegerDotProduct = q13.shaderIntegerDotProduct;
    vk13.maintenance4 = q13.maintenance4;

    // The renderer's "true" members, each as far as the query offers it.
    robustness2 = vk::PhysicalDeviceRobustness2FeaturesEXT{};
    // ChooseDeviceExtensions stops the process when any of these three is false, so after it has
    // run the copies are true.
    robustness2.robustBufferAccess2 = query.robustness2.robustBufferAccess2;
    robustness2.robustImageAccess2 = query.robustness2.robustImageAccess2;
    robustness2.nullDescriptor = query.robustness2.nullDescriptor;

    vertex_attribute_divisor = vk::PhysicalDeviceVertexAttributeDivisorFeaturesEXT{};
    vertex_attribute_divisor.vertexAttributeInstanceRateDivisor =
        query.vertex_attribute_divisor.vertexAttributeInstanceRateDivisor;
    // A guest step rate of 0 gives a divisor of 0, which is valid only with
    // this feature; without it the pipeline steps such bindings by 1.
    vertex_attribute_divisor.vertexAttributeInstanceRateZeroDivisor =
        query.vertex_attribute_divisor.vertexAttributeInstanceRateZeroDivisor;

    custom_border_color = vk::PhysicalDeviceCustomBorderColorFeaturesEXT{};
    custom_border_color.customBorderColors = query.custom_border_color.customBorderColors;
    // May stay false while the extension is in use, as only customBorderColors decides the flag.
    custom_border_color.customBorderColorWithoutFormat = query.custom_border_color.customBorderColorWithoutFormat;

    dynamic_state_3 = vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT{};
    // The extension has many independent bits and this is the only one requested, so the flag
    // dynamic_state_3 does not permit any other state of that extension.
    dynamic_state_3.extendedDynamicState3ColorWriteMask = query.dynamic_state_3.extendedDynamicState3ColorWriteMask;

    depth_clip_control = vk::PhysicalDeviceDepthClipControlFeaturesEXT{};
    depth_clip_control.depthClipControl = query.depth_clip_control.depthClipControl;
    depth_clip_enable = vk::PhysicalDeviceDepthClipEnableFeaturesEXT{};
    depth_clip_enable.depthClipEnable = query.depth_clip_enable.depthClipEnable;
    vertex_input_dynamic_state = vk::PhysicalDeviceVertexInputDynamicStateFeaturesEXT{};
    vertex_input_dynamic_state.vertexInputDynamicState = query.vertex_input_dynamic_state.vertexInputDynamicState;

    list_restart = vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT{};
    list_restart.primitiveTopologyListRestart = query.list_restart.primitiveTopologyListRestart;
    list_restart.primitiveTopologyPatchListRestart = query.list_restart.primitiveTopologyPatchListRestart;

    // The bit is copied whatever the flags say; the link further down decides whether the driver
    // sees it. On a device where the AMD vertex parameters were chosen it can be 1 here while the
    // record stays out of the chain.
    fragment_shader_barycentric = vk::PhysicalDeviceFragmentShaderBarycentricFeaturesKHR{};
    fragment_shader_barycentric.fragmentShaderBarycentric =
        query.fragment_shader_barycentric.fragmentShaderBarycentric;
    provoking_vertex = vk::PhysicalDeviceProvokingVertexFeaturesEXT{};
    provoking_vertex.provokingVertexLast = query.provoking_vertex.provokingVertexLast;
    maintenance5 = vk::PhysicalDeviceMaintenance5FeaturesKHR{};
    maintenance5.maintenance5 = query.maintenance5.maintenance5;
    pipeline_binary = vk::PhysicalDevicePipelineBinaryFeaturesKHR{};
    pipeline_binary.pipelineBinaries = query.pipeline_binary.pipelineBinaries;
    maintenance8 = vk::PhysicalDeviceMaintenance8FeaturesKHR{};
    maintenance8.maintenance8 = query.maintenance8.maintenance8;
    feedback_loop_layout = vk::PhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT{};
    feedback_loop_layout.attachmentFeedbackLoopLayout = query.feedback_loop_layout.attachmentFeedbackLoopLayout;
    feedback_loop_dynamic_state = vk::PhysicalDeviceAttachmentFeedbackLoopDynamicStateFeaturesEXT{};
    feedback_loop_dynamic_state.attachmentFeedbackLoopDynamicState =
        query.feedback_loop_dynamic_state.attachmentFeedbackLoopDynamicState;

    shader_atomic_float2 = vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT{};
    // Only the 32-bit min/max operations on buffers and images are requested; the record's other
    // bits stay false.
    shader_atomic_float2.shaderBufferFloat32AtomicMinMax = query.shader_atomic_float2.shaderBufferFloat32AtomicMinMax;
    shader_atomic_float2.shaderImageFloat32AtomicMinMax = query.shader_atomic_float2.shaderImageFloat32AtomicMinMax;

    const auto& qlayout = query.workgroup_memory_explicit_layout;
    workgroup_memory_explicit_layout = vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR{};
    workgroup_memory_explicit_layout.workgroupMemoryExplicitLayout = qlayout.workgroupMemoryExplicitLayout;
    workgroup_memory_explicit_layout.workgroupMemoryExplicitLayoutScalarBlockLayout =
        qlayout.workgroupMemoryExplicitLayoutScalarBlockLayout;
    workgroup_memory_explicit_layout.workgroupMemoryExplicitLayout16BitAccess =
        qlayout.workgroupMemoryExplicitLayout16BitAccess;

    image_2d_view_of_3d = vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT{};
    image_2d_view_of_3d.image2DViewOf3D = query.image_2d_view_of_3d.image2DViewOf3D;
    image_2d_view_of_3d.sampler2DViewOf3D = query.image_2d_view_of_3d.sampler2DViewOf3D;
    image_view_min_lod = vk::PhysicalDeviceImageViewMinLodFeaturesEXT{};
    image_view_min_lod.minLod = query.image_view_min_lod.minLod;
    shader_clock = vk::PhysicalDeviceShaderClockFeaturesKHR{};
    // Subgroup clock only: the device-wide clock of the same record stays off.
    shader_clock.shaderSubgroupClock = query.shader_clock.shaderSubgroupClock;
    compute_shader_derivatives = vk::PhysicalDeviceComputeShaderDerivativesFeaturesKHR{};
    compute_shader_derivatives.computeDerivativeGroupQuads = query.compute_shader_derivatives.computeDerivativeGroupQuads;
    compute_shader_derivatives.computeDerivativeGroupLinear =
        query.compute_shader_derivatives.computeDerivativeGroupLinear;
    mixed_float_dot_product = MixedFloatDotProductFeatures{};
    mixed_float_dot_product.float16_acc_float32 = query.mixed_float_dot_product.float16_acc_float32;
    pipeline_executable_properties = vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR{};
    // Travels only when the statistics switch led to the extension being enabled, though the bit
    // is copied on each run.
    pipeline_executable_properties.pipelineExecutableInfo =
        query.pipeline_executable_properties.pipelineExecutableInfo;

    // Linking comes after the last assignment on purpose: giving a record a fresh value once it is
    // linked would null its pNext and cut off everything behind it.
    ChainLinker linker(&core.pNext);
    linker.Link(vk11);
    linker.Link(vk12);
    linker.Link(vk13);
    // Both extensions are required, so their records always travel.
    linker.Link(robustness2);
    linker.Link(vertex_attribute_divisor);
    // From here on the flags decide, not the query, because a feature record may be passed only
    // when its extension is enabled. A device can offer a feature whose extension was left out,
    // and its record then has to stay behind.
    linker.Link(custom_border_color, flags.custom_border_color);
    linker.Link(dynamic_state_3, flags.dynamic_state_3);
    linker.Link(depth_clip_control, flags.depth_clip_control);
    linker.Link(depth_clip_enable, flags.depth_clip_enable);
    linker.Link(vertex_input_dynamic_state, flags.vertex_input_dynamic_state);
    linker.Link(list_restart, flags.list_restart);
    linker.Link(fragment_shader_barycentric, flags.fragment_shader_barycentric);
    linker.Link(provoking_vertex, flags.provoking_vertex);
    linker.Link(maintenance5, flags.maintenance5);
    linker.Link(pipeline_binary, flags.pipeline_binary);
    linker.Link(maintenance8, flags.maintenance8);
    // One flag links both feedback loop records, which matches the choice of both extensions or
    // neither.
    linker.Link(feedback_loop_layout, flags.attachment_feedback_loop);
    linker.Link(feedback_loop_dynamic_state, flags.attachment_feedback_loop);
    linker.Link(shader_atomic_float2, flags.shader_atomic_float2);
    linker.Link(workgroup_memory_explicit_layout, flags.workgroup_memory_explicit_layout);
    linker.Link(image_2d_view_of_3d, flags.image_2d_view_of_3d);
    linker.Link(image_view_min_lod, flags.image_view_min_lod);
    linker.Link(shader_clock, flags.shader_clock);
    linker.Link(compute_shader_derivatives, flags.compute_shader_derivatives);
    linker.Link(mixed_float_dot_product, flags.mixed_float_dot_product);
    linker.Link(pipeline_executable_properties, flags.pipeline_executable_properties);
    return &core;
}

// Drivers pack their version number differently, so the bit split depends on the driver. NVIDIA
// uses 10, 8, 8 and 6 bits: 2246066368 reads as 535.129.3.0. Intel on Windows uses 18 and 14 bits:
// 1656895 reads as 101.2111.
std::string DriverVersionName(vk::DriverId driver_id, u32 v) {
    switch (driver_id) {
    case vk::DriverId::eNvidiaProprietary:
        return fmt::format("{}.{}.{}.{}", v >> 22, (v >> 14) & 0xFF, (v >> 6) & 0xFF, v & 0x3F);
    case vk::DriverId::eIntelProprietaryWindows:
        return fmt::format("{}.{}", v >> 14, v & 0x3FFF);
    // The usual Vulkan split into 10, 10 and 12 bits serves all other drivers: 96473093 reads as
    // 23.1.5.
    default:
        return fmt::format("{}.{}.{}", v >> 22, (v >> 12) & 0x3FF, v & 0xFFF);
    }
}

bool NoMsaaFor(vk::DriverId driver_id, const char* no_msaa_env) {
    // A non-empty value settles the matter in both directions: "1" turns MSAA off on any driver,
    // while "0" keeps it even on the drivers listed below. Null and empty fall through to the
    // driver rule.
    if (no_msaa_env && no_msaa_env[0] != '\0') {
        return no_msaa_env[0] == '1';
    }
    // AMD's proprietary driver, Intel's Windows driver, and identity 28,
    // newer than the installed headers.
    const u32 id = static_cast<u32>(driver_id);
    // Compared as numbers because the enum may have no name for the last one. Any other driver
    // keeps MSAA.
    return id == 1 || id == 5 || id == 28;
}

} // namespace Vulkan
