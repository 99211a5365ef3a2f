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
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace {

void PrintFlags(const Vulkan::Instance& instance) {
    const Vulkan::ExtensionFlags& flags = instance.GetExtensionFlags();
// Expanded once per entry of the extension list: the name is both printed as text and used to pick
// the member of flags, so an entry added to the list is printed without a change here.
#define KW_PRINT_FLAG(name, accessor, extension) std::printf("flag %s %s %d\n", #name, extension, flags.name ? 1 : 0);
    KW_DEVICE_EXTENSION_FLAGS(KW_PRINT_FLAG)
#undef KW_PRINT_FLAG
    std::printf("no_msaa %d\n", AmdGpu::no_msaa ? 1 : 0);
    // The handles differ from run to run, so only whether each queue exists is printed.
    std::printf("queues %d %d %d\n", instance.GetGraphicsQueue() ? 1 : 0, instance.GetPresentQueue() ? 1 : 0,
                instance.GetBindQueue() ? 1 : 0);
    const vk::PhysicalDeviceFeatures& features = instance.GetFeatures();
    std::printf("sparse %d %d\n", features.sparseBinding, features.sparseResidencyBuffer);
}

// The driver's own extension list, asked through the loader's plain entry
// point rather than the library's device code.
int DriverExtensions() {
    Vulkan::Instance only_instance(false, false);
    const VkPhysicalDevice device = only_instance.GetPhysicalDevices().at(0);
    // Read after only_instance is built, since nothing in this function fills the dispatcher
    // itself.
    const auto enumerate = reinterpret_cast<PFN_vkEnumerateDeviceExtensionProperties>(
        VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateDeviceExtensionProperties);
    uint32_t count = 0;
    // The first call passes no array and only obtains the count that sizes the list.
    if (enumerate(device, nullptr, &count, nullptr) != VK_SUCCESS) {
        return 1;
    }
    std::vector<VkExtensionProperties> listed(count);
    // The second call writes the count again, and the loop below relies on that value. A list that
    // has grown in between gives VK_INCOMPLETE, which also ends in 1.
    if (enumerate(device, nullptr, &count, listed.data()) != VK_SUCCESS) {
        return 1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        std::printf("ext %s\n", listed[i].extensionName);
    }
    return 0;
}

// Returns 3 when SDL offers no video or no window, so that the caller can tell a machine without a
// display from a failed probe.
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
        // The inner block ends the instance's life before the window is destroyed and SDL shuts
        // down.
        Vulkan::Instance instance(window, -1, true, false);
        const vk::SurfaceKHR surface = Vulkan::CreateSurface(instance.GetInstance(), window);
        // Starts as false, so a failed query prints 0 instead of an unset value.
        vk::Bool32 present = VK_FALSE;
        const vk::Result result = instance.GetPhysicalDevice().getSurfaceSupportKHR(
            instance.GetQueueFamilyIndex(), surface, &present);
        std::printf("surface %d present %d\n", result == vk::Result::eSuccess ? 1 : 0, present ? 1 : 0);
        // The surface belongs to the instance and has to go before the instance does at the
        // closing brace.
        instance.GetInstance().destroySurfaceKHR(surface);
    }
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}

// Every table format: whether the device has what the renderer asks of it,
// and the format the fallback chains give instead.
void PrintFormats(const Vulkan::Instance& instance) {
    // Prints seven fields separated by spaces, which the formats test reads back in this order.
    // Support is asked twice with the row's own flags, first for the wanted format and then for
    // the chosen one. Where R8Srgb is lacking, the row reads "surface 1 9 R8Srgb 0 R8Unorm 1".
    const auto print = [&instance](const char* table, const Vulkan::LiverpoolToVK::SurfaceFormatEntry& row) {
        const vk::Format chosen = instance.GetSupportedFormat(row.vk_format, row.flags);
        std::printf("%s %u %u %s %d %s %d\n", table, row.format, row.second, vk::to_string(row.vk_format).c_str(),
                    instance.IsFormatSupported(row.vk_format, row.flags) ? 1 : 0, vk::to_string(chosen).c_str(),
                    instance.IsFormatSupported(chosen, row.flags) ? 1 : 0);
    };
    for (const auto& row : Vulkan::LiverpoolToVK::SurfaceFormats()) {
        print("surface", row);
    }
    for (const auto& row : Vulkan::LiverpoolToVK::DepthFormats()) {
        print("depth", row);
    }
    // No real format has all 64 feature bits, so a 1 in the next line shows that eUndefined is
    // accepted without comparing features.
    const vk::FormatFeatureFlags2 all{~0ull};
    std::printf("undefined %d\n", instance.IsFormatSupported(vk::Format::eUndefined, all) ? 1 : 0);
    std::printf("empty %d\n", instance.IsFormatSupported(vk::Format::eB8G8R8A8Unorm, {}) ? 1 : 0);
    std::printf("block_texel_view %d\n", instance.IsBlockTexelViewSupported() ? 1 : 0);
}

// A buffer with a device address, mapped, written and flushed, and an image,
// all through the allocator.
int Allocate(const Vulkan::Instance& instance) {
    VmaAllocator allocator = instance.GetAllocator();
    if (!allocator) {
        return 4;
    }
    vk::BufferCreateInfo buffer_info{};
    buffer_info.size = 65536;
    buffer_info.usage = vk::BufferUsageFlagBits::eStorageBuffer | vk::BufferUsageFlagBits::eShaderDeviceAddress |
                        vk::BufferUsageFlagBits::eTransferSrc;
    VmaAllocationCreateInfo alloc_info{};
    alloc_info.usage = VMA_MEMORY_USAGE_AUTO;
    // With automatic memory usage VMA wants a host access flag before it allows mapping. The
    // mapped flag keeps the memory mapped from creation, which makes info.pMappedData usable
    // below.
    alloc_info.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation buffer_memory = nullptr;
    VmaAllocationInfo info{};
    // The C++ structure converts to a reference to its C counterpart, so VMA reads buffer_info
    // itself and not a copy.
    const VkBufferCreateInfo& raw_buffer_info = buffer_info;
    if (vmaCreateBuffer(allocator, &raw_buffer_info, &alloc_info, &buffer, &buffer_memory, &info) != VK_SUCCESS) {
        return 5;
    }
    std::memset(info.pMappedData, 0x5A, 65536);
    // Memory that is not host-coherent needs the flush before the device can see the write; for
    // coherent memory VMA does nothing.
    const bool flushed = vmaFlushAllocation(allocator, buffer_memory, 0, VK_WHOLE_SIZE) == VK_SUCCESS;
    void* mapped = nullptr;
    // VMA counts mappings, so mapping memory that is already mapped is allowed. This one needs its
    // own unmap, which leaves the lasting mapping in place.
    const bool mapped_again = vmaMapMemory(allocator, buffer_memory, &mapped) == VK_SUCCESS;
    // Looks at the last of the 65536 bytes, and only if the mapping succeeded, since mapped is
    // null otherwise.
    const bool kept = mapped_again && static_cast<const u8*>(mapped)[65535] == 0x5A;
    if (mapped_again) {
        vmaUnmapMemory(allocator, buffer_memory);
    }
    vk::BufferDeviceAddressInfo address_info{};
    address_info.buffer = buffer;
    // Valid only because the buffer was created with the eShaderDeviceAddress usage.
    const vk::DeviceAddress address = instance.GetDevice().getBufferAddress(address_info);
    std::printf("buffer flushed %d kept %d address %d\n", flushed ? 1 : 0, kept ? 1 : 0, address != 0 ? 1 : 0);

    vk::ImageCreateInfo image_info{};
    image_info.imageType = vk::ImageType::e2D;
    image_info.format = vk::Format::eR8G8B8A8Unorm;
    image_info.extent = vk::Extent3D{256, 128, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = vk::SampleCountFlagBits::e1;
    image_info.tiling = vk::ImageTiling::eOptimal;
    image_info.usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment;
    VmaAllocationCreateInfo image_alloc{};
    image_alloc.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation image_memory = nullptr;
    const VkImageCreateInfo& raw_image_info = image_info;
    const bool image_ok =
        vmaCreateImage(allocator, &raw_image_info, &image_alloc, &image, &image_memory, nullptr) == VK_SUCCESS;
    std::printf("image %d\n", image_ok ? 1 : 0);
    // Read while the buffer and the image are still allocated, so a usage of zero would be wrong.
    std::printf("memory usage %d budget %d total %d\n", instance.GetDeviceMemoryUsage() != 0 ? 1 : 0,
                instance.GetDeviceMemoryBudgetNow() != 0 ? 1 : 0, instance.GetTotalMemoryBudget() != 0 ? 1 : 0);
    if (image_ok) {
        vmaDestroyImage(allocator, image, image_memory);
    }
    vmaDestroyBuffer(allocator, buffer, buffer_memory);
    return 0;
}

} // namespace

// Runs the one command named by the first argument. An unknown or absent command gives 2, apart
// from the 1 of a failed extension listing, the 3 of a missing display and the 4 and 5 of
// Allocate.
int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "device") {
        // The presenter's choice without a window, validation on.
        Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
        PrintFlags(instance);
        return 0;
    }
    if (command == "formats" || command == "allocate" || command == "unknown-format") {
        Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
        if (command == "formats") {
            PrintFormats(instance);
            return 0;
        }
        if (command == "unknown-format") {
            // Not in any table and not one of the extras.
            instance.GetFormatFeatureFlags(vk::Format::eR4G4UnormPack8);
            // Reached only if the lookup above did not stop the process, so 0 here means failure
            // to the test that runs it.
            return 0;
        }
        return Allocate(instance);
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
