// What the texture cache's device probes share: one "name value" line per
// fact, the debug names of one object type on their way to the driver, and
// the choice of a scenario by the first argument on a fresh device.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "emulator_settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace tctest {

inline void Fact(const std::string& name, unsigned long long value) {
    std::printf("%s %llu\n", name.c_str(), value);
}

struct NameWatch {
    VkObjectType type = VK_OBJECT_TYPE_UNKNOWN;
    PFN_vkSetDebugUtilsObjectNameEXT forward = nullptr;
    std::vector<std::string> names;
};

inline NameWatch& Watch() {
    static NameWatch watch;
    return watch;
}

inline VKAPI_ATTR VkResult VKAPI_CALL NoteName(VkDevice device, const VkDebugUtilsObjectNameInfoEXT* info) {
    if (info->objectType == Watch().type) {
        Watch().names.emplace_back(info->pObjectName);
    }
    return Watch().forward(device, info);
}

// Names given to objects of the type from now on land in Watch().names.
inline void WatchNames(VkObjectType type) {
    Watch().type = type;
    Watch().forward = VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT;
    if (Watch().forward) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT = NoteName;
    }
}

using Scenario = int (*)(const Vulkan::Instance&);

// Status 2 for an unknown scenario.
inline int RunScenario(int argc, char** argv, std::initializer_list<std::pair<const char*, Scenario>> scenarios) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    int status = 2;
    for (const auto& [name, run] : scenarios) {
        if (command == name) {
            status = run(instance);
        }
    }
    std::fflush(stdout);
    return status;
}

} // namespace tctest
