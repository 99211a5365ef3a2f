// The debug labels that bracket the host passes' and the presenter's
// commands while KW_VK_MARKERS is on.
#pragma once

#include "emulator_settings.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan::HostPasses {

// Opens the label when markers are on and the device has labels; true when
// one was opened, which the caller closes with EndMarker.
inline bool BeginMarker(vk::CommandBuffer cmdbuf, const char* name) {
    if (!EmulatorSettingsImpl::IsVkHostMarkersEnabled() ||
        !VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginDebugUtilsLabelEXT) {
        return false;
    }
    vk::DebugUtilsLabelEXT label{};
    label.pLabelName = name;
    cmdbuf.beginDebugUtilsLabelEXT(label);
    return true;
}

inline void EndMarker(vk::CommandBuffer cmdbuf, bool begun) {
    if (begun) {
        cmdbuf.endDebugUtilsLabelEXT();
    }
}

} // namespace Vulkan::HostPasses
