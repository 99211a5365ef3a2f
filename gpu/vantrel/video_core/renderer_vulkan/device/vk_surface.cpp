// Window surfaces. The window-system headers come only into this unit and
// only their C declarations are used: the rest of the library sees Vulkan-Hpp
// without platform types (no X11 macros such as None or Bool anywhere else).
#include <cstdint>
#include <string_view>

#include "video_core/renderer_vulkan/device/vk_platform.h"

#include <SDL3/SDL_properties.h>
#include <SDL3/SDL_video.h>
#include <X11/Xlib.h>
#include <wayland-client.h>
#include <vulkan/vulkan_wayland.h>
#include <vulkan/vulkan_xlib.h>

namespace Vulkan {
namespace {

// Looks up an instance-level command by name through the dispatcher and casts it to the given C
// function type. vkGetInstanceProcAddr returns null for a command the instance does not offer, so
// callers test the result before calling it.
template <typename Function>
Function InstanceFunction(vk::Instance instance, const char* name) {
    return reinterpret_cast<Function>(VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr(instance, name));
}

} // namespace

// Packs SDL's native handles into untyped pointers, chosen by the name of the running video
// driver. CreateSurface casts them back according to `type`, so the two functions must agree on
// what each field holds.
Frontend::WindowSystemInfo WindowSystemInfoOf(SDL_Window* window) {
    Frontend::WindowSystemInfo info{};
    const char* driver = SDL_GetCurrentVideoDriver();
    // SDL returns null when no video driver is initialised, and a string_view must not be built
    // from a null pointer.
    const std::string_view name = driver ? driver : "";
    const SDL_PropertiesID props = SDL_GetWindowProperties(window);
    if (name == "x11") {
        info.type = Frontend::WindowSystemType::X11;
        info.display_connection = SDL_GetPointerProperty(props, SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr);
        // An X11 window is an integer ID, not a pointer, so SDL gives it as a number property. It
        // travels in the pointer field by way of uintptr_t, and CreateSurface undoes the same
        // casts.
        info.render_surface = reinterpret_cast<void*>(
            static_cast<std::uintptr_t>(SDL_GetNumberProperty(props, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0)));
    } else if (name == "wayland") {
        info.type = Frontend::WindowSystemType::Wayland;
        info.display_connection = SDL_GetPointerProperty(props, SDL_PROP_WINDOW_WAYLAND_DISPLAY_POINTER, nullptr);
        info.render_surface = SDL_GetPointerProperty(props, SDL_PROP_WINDOW_WAYLAND_SURFACE_POINTER, nullptr);
    } else {
        // Neither headless nor a system the library presents to.
        info.type = Frontend::WindowSystemType::Metal;
    }
    return info;
}

// Builds the surface for the system named in `info`; other types create nothing and end at the
// null check. The display and window must outlive the surface, and the caller has to destroy it
// before the instance.
vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSystemInfo& info) {
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (info.type == Frontend::WindowSystemType::X11) {
        VkXlibSurfaceCreateInfoKHR create{};
        create.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
        create.dpy = static_cast<Display*>(info.display_connection);
        create.window = static_cast<Window>(reinterpret_cast<std::uintptr_t>(info.render_surface));
        const auto create_xlib = InstanceFunction<PFN_vkCreateXlibSurfaceKHR>(instance, "vkCreateXlibSurfaceKHR");
        if (!create_xlib || create_xlib(instance, &create, nullptr, &surface) != VK_SUCCESS) {
            LOG_ERROR("Render.Vulkan", "Failed to initialize Xlib surface");
            UNREACHABLE();
        }
    } else if (info.type == Frontend::WindowSystemType::Wayland) {
        VkWaylandSurfaceCreateInfoKHR create{};
        create.sType = VK_STRUCTURE_TYPE_WAYLAND_SURFACE_CREATE_INFO_KHR;
        create.display = static_cast<wl_display*>(info.display_connection);
        create.surface = static_cast<wl_surface*>(info.render_surface);
        const auto create_wayland =
            InstanceFunction<PFN_vkCreateWaylandSurfaceKHR>(instance, "vkCreateWaylandSurfaceKHR");
        if (!create_wayland || create_wayland(instance, &create, nullptr, &surface) != VK_SUCCESS) {
            LOG_ERROR("Render.Vulkan", "Failed to initialize Wayland surface");
            UNREACHABLE();
        }
    }
    // Types without a branch above arrive here with a null handle, such as the Metal value
    // WindowSystemInfoOf gives for a driver it does not match.
    if (surface == VK_NULL_HANDLE) {
        LOG_CRITICAL("Render.Vulkan", "Presentation not supported on this platform");
        UNREACHABLE();
    }
    return vk::SurfaceKHR(surface);
}

vk::SurfaceKHR CreateSurface(vk::Instance instance, SDL_Window* window) {
    return CreateSurface(instance, WindowSystemInfoOf(window));
}

} // namespace Vulkan
