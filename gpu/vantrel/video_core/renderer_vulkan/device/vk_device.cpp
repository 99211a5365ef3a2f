/*
 * Turns the chosen physical device into a logical one with its queues and allocator. Queried
 * features and properties come first, because they decide the extensions, and the chosen
 * extensions decide which feature records are kept and what goes into the creation chain. Queue
 * families and the extra DLSS extensions must be settled before the create info is filled.
 * Everything after creation needs the live device: the dispatcher, the pipeline binary cache,
 * DLSS, the queues and the allocator. A failed choice of extensions or a failed creation returns
 * false, with some members already overwritten.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "kw_settings_environment.h"
#include "video_core/renderer_vulkan/device/vk_device_choice.h"
#include "video_core/renderer_vulkan/device/vk_device_features.h"
#include "video_core/renderer_vulkan/device/vk_dlss.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_memory.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace Vulkan {

bool Instance::CreateDevice() {
    FeatureQuery query;
    query.Run(physical_device, available_extensions);
    PropertyQuery props;
    props.Run(physical_device);
    features = query.core.features;
    vk11_props = props.vk11;
    vk12_props = props.vk12;
    vk13_props = props.vk13;
    push_descriptor_props = props.push_descriptor;
    LOG_INFO("Render.Vulkan", "Physical device subgroup size {}", vk11_props.subgroupSize);

    EnabledExtensions enabled;
    const ExtensionSwitches switches{driver_id, KwSettings::EnvText(KwSettings::Env::PipelineBinaries),
                                     KwSettings::EnvText(KwSettings::Env::WaveStats), AmdPathsOff::Current()};
    const std::optional<ExtensionFlags> chosen =
        ChooseDeviceExtensions(available_extensions, query, switches, enabled);
    if (!chosen) {
        return false;
    }
    extensions = *chosen;
    vertex_zero_divisor = query.vertex_attribute_divisor.vertexAttributeInstanceRateZeroDivisor != VK_FALSE;
    // The records of enabled extensions are kept for their readers.
    if (extensions.dynamic_state_3) {
        dynamic_state_3_features = query.dynamic_state_3;
    }
    if (extensions.list_restart) {
        list_restart_features = query.list_restart;
    }
    if (extensions.shader_atomic_float2) {
        shader_atomic_float2_features = query.shader_atomic_float2;
    }
    if (extensions.workgroup_memory_explicit_layout) {
        workgroup_memory_explicit_layout_features = query.workgroup_memory_explicit_layout;
    }
    if (extensions.image_2d_view_of_3d) {
        image_2d_view_of_3d_features = query.image_2d_view_of_3d;
    }
    if (extensions.compute_shader_derivatives) {
        compute_shader_derivatives_features = query.compute_shader_derivatives;
    }
    if (extensions.shader_clock) {
        shader_clock_features = query.shader_clock;
    }
    if (extensions.pipeline_executable_properties) {
        pipeline_executable_features = query.pipeline_executable_properties;
    }

    const std::vector<vk::QueueFamilyProperties> families = physical_device.getQueueFamilyProperties();
    const QueueFamilies queues = FindQueueFamilies(families);
    queue_family_index = queues.graphics;
    vk12_features = query.vk12;
    vk13_features = query.vk13;

    if (Dlss* dlss = Dlss::Get()) {
        std::vector<const char*> extra;
        dlss->AppendDeviceExtensions(*instance, physical_device, extra);
        for (const char* name : extra) {
            // Compared by text, since equal names may sit at different addresses. This keeps a
            // name from being listed twice.
            const bool listed = std::find_if(enabled.begin(), enabled.end(), [name](const char* e) {
                                    return std::strcmp(e, name) == 0;
                                }) != enabled.end();
            // Names beyond the list's capacity are dropped without a log. Only the pointer is
            // stored, so the text behind it must outlive this loop, up to createDevice.
            if (!listed && enabled.size() < enabled.capacity()) {
                enabled.push_back(name);
            }
        }
    }

    // The create info below points into the chain, the priority and the queue infos, so all of
    // them must stay in scope until createDevice returns.
    CreationChain chain;
    const float priority = 1.0f;
    vk::DeviceQueueCreateInfo queue_infos[2]{};
    queue_infos[0].queueFamilyIndex = queues.graphics;
    queue_infos[0].queueCount = 1;
    queue_infos[0].pQueuePriorities = &priority;
    queue_infos[1] = queue_infos[0];
    queue_infos[1].queueFamilyIndex = queues.sparse;

    vk::DeviceCreateInfo create_info{};
    create_info.pNext = chain.Build(query, extensions);
    // Vulkan wants each family in its own single entry. When one family serves both purposes, the
    // second entry is left out of the count.
    create_info.queueCreateInfoCount = queues.sparse == queues.graphics ? 1 : 2;
    create_info.pQueueCreateInfos = queue_infos;
    create_info.enabledExtensionCount = static_cast<u32>(enabled.size());
    create_info.ppEnabledExtensionNames = enabled.data();

    vk::Device created;
    const vk::Result result = physical_device.createDevice(&create_info, nullptr, &created);
    if (result != vk::Result::eSuccess) {
        LOG_CRITICAL("Render.Vulkan", "Failed to create device: {}", vk::to_string(result));
        return false;
    }
    device = MakeUnique(created);
    // Loads the device-level function pointers, so the calls on the device further down go
    // straight to its driver.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*device);

    // Pipeline persistence works only with the driver's global pipeline key;
    // without one the extension gives nothing and the flag goes off.
    extensions.pipeline_binary = InitializePipelineBinaryCache(*device, extensions.pipeline_binary, pipeline_binary_key);

    if (Dlss* dlss = Dlss::Get()) {
        dlss->Initialize(*instance, physical_device, *device);
    }
    // Graphics and present are the same queue, and so is the bind queue when the families match.
    // Vulkan requires access to one queue to be synchronized, so these handles must not be treated
    // as independent.
    graphics_queue = device->getQueue(queues.graphics, 0);
    bind_queue = device->getQueue(queues.sparse, 0);
    present_queue = device->getQueue(queues.graphics, 0);
    CreateAllocator();
    return true;
}

} // namespace Vulkan
