// The layer between the GPU library and the Vulkan loader: the loader itself,
// the instance with its extensions, layers and layer settings, the debug
// messenger, window surfaces, and the result check and object naming that
// every Vulkan-using unit shares.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/types.h"
#include "window/sdl_window.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

struct SDL_Window;

namespace Vulkan {

// The oldest Vulkan that both the instance and the device must offer.
constexpr u32 kRequiredApiVersion = VK_MAKE_API_VERSION(0, 1, 3, 0);

// Loads the loader on the first call (then reuses it), checks for Vulkan 1.3,
// creates the instance and fills the default dispatcher with its entry
// points. Every failure stops the process.
vk::UniqueInstance CreateInstance(Frontend::WindowSystemType window_type, bool enable_validation,
                                  bool enable_crash_diagnostic);

// The wanted instance extensions that the loader offers, in the wanted order.
std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type, bool enable_debug_utils);

// The wanted instance layers that are installed.
std::vector<const char*> GetInstanceLayers(bool enable_validation, bool enable_crash_diagnostic);

// Validation and performance messages of every severity, to the GPU log.
vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance);

// The window-system handles of an SDL3 window (X11 or Wayland; any other
// video driver gives a description of an unknown window system).
Frontend::WindowSystemInfo WindowSystemInfoOf(SDL_Window* window);

// A surface for the window; the caller owns it. An unsupported window system
// or a failed creation stops the process, so the result is never null.
vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSystemInfo& info);
vk::SurfaceKHR CreateSurface(vk::Instance instance, SDL_Window* window);

// Owners of handles created through the plain create functions; the deleter
// must name the dispatcher explicitly (a default-made one has none).
template <typename Handle>
vk::UniqueHandle<Handle, vk::detail::DispatchLoaderDynamic> MakeUnique(Handle handle) {
    using Destroy = vk::detail::ObjectDestroy<vk::detail::NoParent, vk::detail::DispatchLoaderDynamic>;
    return vk::UniqueHandle<Handle, vk::detail::DispatchLoaderDynamic>(handle,
                                                                     Destroy(nullptr, VULKAN_HPP_DEFAULT_DISPATCHER));
}

// Runs call(&count, nullptr) and call(&count, data) until the list stops
// growing between the two calls. On any other failure the list is empty.
template <typename T, typename Call>
vk::Result Enumerate(std::vector<T>& out, Call&& call) {
    vk::Result result;
    do {
        u32 count = 0;
        result = call(&count, nullptr);
        if (result != vk::Result::eSuccess) {
            break;
        }
        out.resize(count);
        result = call(&count, out.data());
        out.resize(std::min<std::size_t>(count, out.size()));
    } while (result == vk::Result::eIncomplete);
    if (result != vk::Result::eSuccess) {
        out.clear();
    }
    return result;
}

// A compile-time text naming the action that a failed Check reports.
template <std::size_t N>
struct StringLiteral {
    constexpr StringLiteral(const char (&text)[N]) { std::copy_n(text, N, value); }
    char value[N];
};

// Stops the process on a result other than success: "Failed to <action>:
// vk::Result=<name>", or "vk::Result=<name>" without an action.
template <StringLiteral action = "">
void Check(vk::Result result) {
    if (result == vk::Result::eSuccess) [[likely]] {
        return;
    }
    if constexpr (action.value[0] == '\0') {
        KW_ASSERT_FAIL("Assertion Failed!\nvk::Result={}", vk::to_string(result));
    } else {
        KW_ASSERT_FAIL("Assertion Failed!\nFailed to {}: vk::Result={}", action.value, vk::to_string(result));
    }
}

// The value of a successful result, moved out (owning handles pass on).
template <StringLiteral action = "", typename T>
T Check(vk::ResultValue<T>&& result) {
    Check<action>(result.result);
    return std::move(result.value);
}

// Gives a Vulkan object a debug name. Without the debug-utils entry point
// nothing is named; a failed naming is only logged.
template <typename T, typename... Args>
void SetObjectName(vk::Device device, const T& object, fmt::format_string<Args...> format, Args&&... args) {
    if (!VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT) {
        return;
    }
    const std::string name = fmt::format(format, std::forward<Args>(args)...);
    const auto native = static_cast<typename T::CType>(object);
    vk::DebugUtilsObjectNameInfoEXT info{};
    info.objectType = T::objectType;
    info.objectHandle = std::bit_cast<u64>(native);
    info.pObjectName = name.c_str();
    const vk::Result result = device.setDebugUtilsObjectNameEXT(&info);
    if (result != vk::Result::eSuccess) {
        LOG_DEBUG("Render.Vulkan", "Could not set object debug name: {}", vk::to_string(result));
    }
}

// A shader module from SPIR-V words, unchecked; the caller owns it. A failed
// creation stops the process.
vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device);

// A compute pipeline with entry point "main" from SPIR-V words; the module
// (named `module_name` when given) is released once the pipeline exists. The
// caller decides what a failed creation means.
vk::ResultValue<vk::UniquePipeline> CreateComputePipeline(vk::Device device, std::span<const u32> code,
                                                          vk::PipelineLayout layout,
                                                          const vk::SpecializationInfo* spec = nullptr,
                                                          std::string_view module_name = {});

} // namespace Vulkan
