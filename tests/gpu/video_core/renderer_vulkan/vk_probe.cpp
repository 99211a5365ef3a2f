// Builds the Vulkan device in a fresh process, so that what is read once per
// process (the log threshold, the environment switches, the guest
// multisampling flag) comes from the environment the test gives.
#include <vulkan/vulkan.h>

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "video_core/amdgpu/no_msaa.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace {

// Runs one command per process and prints what it finds as plain lines for a test to match. main
// picks the command; apart from an unknown one, each builds a Vulkan::Instance, with or without a
// device or window, and prints facts about it. The exit status tells the outcome: 0 for a finished
// command, 1 when listing extensions fails, 2 for an unknown or absent command and 3 when there is
// no video or window.
void PrintFlags(const Vulkan::Instance& instance) {
    const Vulkan::ExtensionFlags& flags = instance.GetExtensionFlags();
// Expanded once for each row of the extension list, so a flag added there is printed without a
// change here.
#define KW_PRINT_FLAG(name, accessor, extension) std::printf("flag %s %s %d\n", #name, extension, flags.name ? 1 : 0);
    KW_DEVICE_EXTENSION_FLAGS(KW_PRINT_FLAG)
#undef KW_PRINT_FLAG
    std::printf("no_msaa %d\n", AmdGpu::no_msaa ? 1 : 0);
    std::printf("queues %d %d %d\n", instance.GetGraphicsQueue() ? 1 : 0, instance.GetPresentQueue() ? 1 : 0,
                instance.GetBindQueue() ? 1 : 0);
    const vk::PhysicalDeviceFeatures& features = instance.GetFeatures();
    std::printf("sparse %d %d\n", features.sparseBinding, features.sparseResidencyBuffer);
}

// The driver's own extension list, asked through the loader's plain entry
// point rather than the library's device code.
int DriverExtensions() {
    Vulkan::Instance only_instance(false, false);
    // at() throws when the loader reports no device, rather than reading past the list.
    const VkPhysicalDevice device = only_instance.GetPhysicalDevices().at(0);
    const auto enumerate = reinterpret_cast<PFN_vkEnumerateDeviceExtensionProperties>(
        VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateDeviceExtensionProperties);
    // The usual two calls: the first gets the count that sizes the vector, the second fills it and
    // may lower the count, so the loop below goes by `count`.
    uint32_t count = 0;
    if (enumerate(device, nullptr, &count, nullptr) != VK_SUCCESS) {
        return 1;
    }
    std::vector<VkExtensionProperties> listed(count);
    if (enumerate(device, nullptr, &count, listed.data()) != VK_SUCCESS) {
        return 1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        std::printf("ext %s\n", listed[i].extensionName);
    }
    return 0;
}

int Window() {
    if (!SDL_Init(SDL_INIT_VIDEO)) {
        std::printf("no video: %s\n", SDL_GetError());
        return 3;
    }
    SDL_Window* window = SDL_CreateWindow("vk probe", 320, 240, SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN);
    if (!window) {
        std::printf("no window: %s\n", SDL_GetError());
        return 3;
    }
    {
        // The inner scope destroys the instance before the window, and the surface is destroyed by
        // hand first, because a surface must not outlive its instance.
        Vulkan::Instance instance(window, -1, true, false);
        const vk::SurfaceKHR surface = Vulkan::CreateSurface(instance.GetInstance(), window);
        vk::Bool32 present = VK_FALSE;
        const vk::Result result = instance.GetPhysicalDevice().getSurfaceSupportKHR(
            instance.GetQueueFamilyIndex(), surface, &present);
        std::printf("surface %d present %d\n", result == vk::Result::eSuccess ? 1 : 0, present ? 1 : 0);
        instance.GetInstance().destroySurfaceKHR(surface);
    }
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "device") {
        // The presenter's choice without a window, validation on.
        Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
        PrintFlags(instance);
        return 0;
    }
    if (command == "instance-only") {
        Vulkan::Instance instance(true, false);
        std::printf("devices %zu\n", instance.GetPhysicalDevices().size());
        return 0;
    }
    if (command == "driver-extensions") {
        return DriverExtensions();
    }
    if (command == "window") {
        return Window();
    }
    return 2;
}
