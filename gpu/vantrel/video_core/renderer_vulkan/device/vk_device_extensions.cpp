/*
 * Turns the device's extension list, its feature query and the switches into two results that must
 * agree: the names handed to device creation and one flag per optional extension.
 * ChooseDeviceExtensions runs once from top to bottom and sends its requests through a Chooser,
 * which appends to the caller's list and reports the outcome as a bool that becomes the flag. The
 * feature query has to be filled beforehand, because many requests depend on its bits. Some steps
 * read flags set by earlier ones, so their order is part of the logic.
 */
#include "video_core/renderer_vulkan/device/vk_device_extensions.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_device_features.h"

namespace Vulkan {
namespace {

// Holds references to the caller's two lists, so it must not outlive them; here it lives for one
// call of ChooseDeviceExtensions. The enabled list stores bare pointers, which is why the names
// passed in have to be static strings.
class Chooser {
public:
    Chooser(const std::vector<std::string>& available_, EnabledExtensions& enabled_)
        : available(available_), enabled(enabled_) {}

    // Appends name when the device lists it (exact comparison).
    bool EnableOptionalExtension(const char* name) {
        // The string_view makes this a comparison of characters, not of addresses, and a name that
        // is only a prefix of a listed one does not match.
        const bool found = std::find(available.begin(), available.end(), std::string_view(name)) != available.end();
        if (!found) {
            // A miss changes nothing but the log, so the caller can store the result straight into
            // its flag.
            LOG_WARNING("Render.Vulkan", "Extension {} unavailable.", name);
            return false;
        }
        LOG_INFO("Render.Vulkan", "Enabling extension: {}", name);
        // A full list throws the container's allocation error; the fixed
        // capacity leaves room for every name this file asks for.
        enabled.push_back(name);
        // There is no test for a name that is already in the list, so a name should be requested
        // on one path only.
        return true;
    }

    // EnableOptionalExtension, when the device also offers the features the
    // renderer turns on with the extension.
    bool EnableWith(const char* name, bool features) {
        // Four cases meet here. Features and name present: enabled. Features without the name: the
        // inner call logs it as unavailable. Neither: false without a log line. Name present but
        // features missing: the condition fails and the warning below is written.
        if (features || std::find(available.begin(), available.end(), std::string_view(name)) == available.end()) {
            return features && EnableOptionalExtension(name);
        }
        LOG_WARNING("Render.Vulkan", "Extension {} lacks the features the renderer uses; not enabled.", name);
        return false;
    }

    void Drop(const char* name) {
        enabled.erase(std::remove(enabled.begin(), enabled.end(), name), enabled.end());
    }

private:
    const std::vector<std::string>& available;
    EnabledExtensions& enabled;
};

// Whether "VK_KHR_pipeline_binary" is requested.
bool WantPipelineBinaries(bool supported, const ExtensionSwitches& switches) {
    // A non-empty switch wins over the driver rule below, and only its first character counts: "0"
    // turns binaries off, "1" or "yes" turns them on. It cannot force them on where the device
    // lacks support. An empty value counts as unset.
    const char* env = switches.pipeline_binaries;
    if (env && env[0] != '\0') {
        return env[0] != '0' && supported;
    }
    // Reached only when the switch gives no answer; this driver then gets no binaries even if it
    // supports them.
    if (switches.driver_id == vk::DriverId::eNvidiaProprietary) {
        std::printf("GPU: pipeline binary cache off with NVIDIA's Linux driver (KW_PIPELINE_BINARIES=1 turns it on)\n");
        return false;
    }
    return supported;
}

} // namespace

// The query must have been run with the same extension list, since it fills a record only for a
// listed extension. Names are appended to whatever enabled already holds.
std::optional<ExtensionFlags> ChooseDeviceExtensions(const std::vector<std::string>& available,
                                                     const FeatureQuery& query, const ExtensionSwitches& switches,
                                                     EnabledExtensions& enabled) {
    // Returning before a Chooser exists leaves the enabled list untouched.
    if (available.empty()) {
        LOG_CRITICAL("Render.Vulkan", "No extensions supported by device.");
        return std::nullopt;
    }
    Chooser chooser(available, enabled);

    for (const char* required : {VK_KHR_SWAPCHAIN_EXTENSION_NAME, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME,
                                 VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME, VK_EXT_ROBUSTNESS_2_EXTENSION_NAME}) {
        // The condition does the work as well as the test: evaluating it is what appends the
        // required name.
        ASSERT_MSG(chooser.EnableOptionalExtension(required), "Required Vulkan extension unavailable: {}", required);
    }
    // A listed extension does not promise each of its features, so the three bits are tested one
    // by one. CreationChain::Build later copies them without another check.
    ASSERT_MSG(query.robustness2.robustBufferAccess2, "Required Vulkan feature unavailable: robustBufferAccess2");
    ASSERT_MSG(query.robustness2.robustImageAccess2, "Required Vulkan feature unavailable: robustImageAccess2");
    ASSERT_MSG(query.robustness2.nullDescriptor, "Required Vulkan feature unavailable: nullDescriptor");

    // Each flag starts false, so a request that is skipped below reads the same as one that
    // failed.
    ExtensionFlags flags;
    // Has to be decided before the pipeline binaries, whose support test reads this flag.
    flags.maintenance5 = chooser.EnableWith(VK_KHR_MAINTENANCE_5_EXTENSION_NAME, query.maintenance5.maintenance5);
    const bool binaries_supported =
        flags.maintenance5 && query.maintenance5.maintenance5 && query.pipeline_binary.pipelineBinaries;
    if (WantPipelineBinaries(binaries_supported, switches)) {
        flags.pipeline_binary = chooser.EnableOptionalExtension(VK_KHR_PIPELINE_BINARY_EXTENSION_NAME);
    }
    flags.maintenance8 = chooser.EnableWith(VK_KHR_MAINTENANCE_8_EXTENSION_NAME, query.maintenance8.maintenance8);

    // The layout is of no use without its dynamic state: both or neither.
    if (chooser.EnableWith(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME,
                           query.feedback_loop_layout.attachmentFeedbackLoopLayout)) {
        // Asked for only once the layout is in, and the flag takes this second result.
        // CreationChain::Build uses the one flag to link both feature records.
        flags.attachment_feedback_loop =
            chooser.EnableWith(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_DYNAMIC_STATE_EXTENSION_NAME,
                               query.feedback_loop_dynamic_state.attachmentFeedbackLoopDynamicState);
        if (!flags.attachment_feedback_loop) {
            chooser.Drop(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME);
        }
    }

    flags.depth_range_unrestricted = chooser.EnableOptionalExtension(VK_EXT_DEPTH_RANGE_UNRESTRICTED_EXTENSION_NAME);
    // Listing alone decides here, so the flag can be true while the colour write mask bit is
    // false. The log line shows the bit, and CreationChain::Build passes it on as the query gave
    // it.
    flags.dynamic_state_3 = chooser.EnableOptionalExtension(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME);
    if (flags.dynamic_state_3) {
        LOG_INFO("Render.Vulkan", "- extendedDynamicState3ColorWriteMask: {}",
                 query.dynamic_state_3.extendedDynamicState3ColorWriteMask);
    }
    // Samplers name a format with their border colour: the colours without
    // one are taken where offered, not needed.
    flags.custom_border_color =
        chooser.EnableWith(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME, query.custom_border_color.customBorderColors);
    // For requests made through EnableWith, a true flag stands for both the extension and the
    // named feature, so users of the flag need not look at the query.
    flags.depth_clip_control =
        chooser.EnableWith(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME, query.depth_clip_control.depthClipControl);
    flags.depth_clip_enable =
        chooser.EnableWith(VK_EXT_DEPTH_CLIP_ENABLE_EXTENSION_NAME, query.depth_clip_enable.depthClipEnable);
    flags.vertex_input_dynamic_state = chooser.EnableWith(VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME,
                                                          query.vertex_input_dynamic_state.vertexInputDynamicState);
    flags.list_restart = chooser.EnableOptionalExtension(VK_EXT_PRIMITIVE_TOPOLOGY_LIST_RESTART_EXTENSION_NAME);
    if (flags.list_restart) {
        LOG_INFO("Render.Vulkan", "- primitiveTopologyListRestart: {}",
                 query.list_restart.primitiveTopologyListRestart);
        LOG_INFO("Render.Vulkan", "- primitiveTopologyPatchListRestart: {}",
                 query.list_restart.primitiveTopologyPatchListRestart);
    }

    // Explicit vertex parameters serve where barycentrics would: the KHR
    // extension is asked for only without them.
    const AmdPathsOff& amd_off = switches.amd_paths_off;
    const bool barycentrics = query.fragment_shader_barycentric.fragmentShaderBarycentric;
    // With a device that offers both ways, the switch decides: set, it takes the KHR extension and
    // never asks for the AMD one; clear, it takes the AMD one and leaves the KHR flag false. The
    // two flags are therefore never true together.
    if (amd_off.shaderext) {
        flags.fragment_shader_barycentric =
            chooser.EnableWith(VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME, barycentrics);
        std::printf("GPU: fragment barycentrics: %s\n",
                    flags.fragment_shader_barycentric ? VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME : "none");
    } else {
        flags.amd_shader_explicit_vertex_parameter =
            chooser.EnableOptionalExtension(VK_AMD_SHADER_EXPLICIT_VERTEX_PARAMETER_EXTENSION_NAME);
        if (!flags.amd_shader_explicit_vertex_parameter) {
            flags.fragment_shader_barycentric =
                chooser.EnableWith(VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME, barycentrics);
        }
    }

    // Only the last-vertex convention matters: a device that lists the extension without
    // provokingVertexLast is treated as not having it.
    flags.provoking_vertex =
        chooser.EnableWith(VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME, query.provoking_vertex.provokingVertexLast);
    flags.shader_stencil_export = chooser.EnableOptionalExtension(VK_EXT_SHADER_STENCIL_EXPORT_EXTENSION_NAME);
    flags.image_load_store_lod = chooser.EnableOptionalExtension(VK_AMD_SHADER_IMAGE_LOAD_STORE_LOD_EXTENSION_NAME);
    // The switch that turned off explicit vertex parameters also keeps these two off. The image
    // load/store LOD request above does not depend on it.
    if (!amd_off.shaderext) {
        flags.amd_gcn_shader = chooser.EnableOptionalExtension(VK_AMD_GCN_SHADER_EXTENSION_NAME);
        flags.amd_trinary_minmax = chooser.EnableOptionalExtension(VK_AMD_SHADER_TRINARY_MINMAX_EXTENSION_NAME);
    }
    flags.nv_framebuffer_mixed_samples =
        chooser.EnableOptionalExtension(VK_NV_FRAMEBUFFER_MIXED_SAMPLES_EXTENSION_NAME);
    // This switch covers the AMD extension alone; the NV counterpart is requested either way.
    if (!amd_off.mixed) {
        flags.amd_mixed_attachment_samples =
            chooser.EnableOptionalExtension(VK_AMD_MIXED_ATTACHMENT_SAMPLES_EXTENSION_NAME);
    }

    flags.shader_atomic_float = chooser.EnableOptionalExtension(VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME);
    flags.shader_atomic_float2 = chooser.EnableOptionalExtension(VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME);
    if (flags.shader_atomic_float2) {
        LOG_INFO("Render.Vulkan", "- shaderBufferFloat32AtomicMinMax: {}",
                 query.shader_atomic_float2.shaderBufferFloat32AtomicMinMax);
        LOG_INFO("Render.Vulkan", "- shaderImageFloat32AtomicMinMax: {}",
                 query.shader_atomic_float2.shaderImageFloat32AtomicMinMax);
    }
    flags.workgroup_memory_explicit_layout =
        chooser.EnableOptionalExtension(VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME);
    // The flag says only that the extension is on; these three bits can still differ from device
    // to device, hence the separate log lines.
    if (flags.workgroup_memory_explicit_layout) {
        const auto& layout = query.workgroup_memory_explicit_layout;
        LOG_INFO("Render.Vulkan", "- workgroupMemoryExplicitLayout: {}", layout.workgroupMemoryExplicitLayout);
        LOG_INFO("Render.Vulkan", "- workgroupMemoryExplicitLayoutScalarBlockLayout: {}",
                 layout.workgroupMemoryExplicitLayoutScalarBlockLayout);
        LOG_INFO("Render.Vulkan", "- workgroupMemoryExplicitLayout16BitAccess: {}",
                 layout.workgroupMemoryExplicitLayout16BitAccess);
    }
    flags.image_2d_view_of_3d = chooser.EnableOptionalExtension(VK_EXT_IMAGE_2D_VIEW_OF_3D_EXTENSION_NAME);
    if (flags.image_2d_view_of_3d) {
        LOG_INFO("Render.Vulkan", "- image2DViewOf3D: {}", query.image_2d_view_of_3d.image2DViewOf3D);
        LOG_INFO("Render.Vulkan", "- sampler2DViewOf3D: {}", query.image_2d_view_of_3d.sampler2DViewOf3D);
    }
    flags.image_view_min_lod =
        chooser.EnableWith(VK_EXT_IMAGE_VIEW_MIN_LOD_EXTENSION_NAME, query.image_view_min_lod.minLod);
    flags.memory_budget = chooser.EnableOptionalExtension(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    flags.compute_shader_derivatives =
        chooser.EnableOptionalExtension(VK_KHR_COMPUTE_SHADER_DERIVATIVES_EXTENSION_NAME);
    // Testing the bit first means a device without the feature is passed over with no warning at
    // all.
    if (query.mixed_float_dot_product.float16_acc_float32) {
        flags.mixed_float_dot_product = chooser.EnableOptionalExtension(kMixedFloatDotProductExtension);
    }
    flags.shader_clock = chooser.EnableOptionalExtension(VK_KHR_SHADER_CLOCK_EXTENSION_NAME);
    if (flags.shader_clock) {
        LOG_INFO("Render.Vulkan", "- shaderSubgroupClock: {}", query.shader_clock.shaderSubgroupClock);
    }

    // Buffers over the process's own zero pages: the device-address page
    // table then reads as zero without a fill of its hundreds of MiB.
    flags.external_memory_host = chooser.EnableOptionalExtension(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);

    // Opt-in: the value must begin with '1', so unset, empty and "0" all leave both flags false.
    if (switches.wave_stats && switches.wave_stats[0] == '1') {
        flags.pipeline_executable_properties =
            chooser.EnableOptionalExtension(VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME);
        // The shader info extension is tried only after this one succeeded, so amd_shader_info
        // implies pipeline_executable_properties.
        if (flags.pipeline_executable_properties) {
            flags.amd_shader_info = chooser.EnableOptionalExtension(VK_AMD_SHADER_INFO_EXTENSION_NAME);
        }
    }
    return flags;
}

} // namespace Vulkan
