/*
 * Brings up Vulkan in a fixed order: instance, list of GPUs, choice of one, its extensions,
 * formats and properties, then the logical device and the reports that follow it. The steps pass
 * data through members, so each relies on those before it: physical_device feeds the queries,
 * while properties and driver_id feed the version text and the multisampling choice. Two
 * constructors delegate to the full one; a third stops after listing the GPUs. Failures without
 * which nothing can run end in an assertion, the others are only logged.
 */
#include "video_core/renderer_vulkan/device/vk_instance.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/ranges.h>

#include "common/assert.h"
#include "kw_settings_environment.h"
#include "video_core/amdgpu/no_msaa.h"
#include "video_core/renderer_vulkan/device/vk_device_choice.h"
#include "video_core/renderer_vulkan/device/vk_device_features.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace Vulkan {
namespace {

// Device and driver names are fixed arrays; a driver that fills one to the
// end without a terminator still gives a bounded text.
template <std::size_t N>
std::string FixedText(const vk::ArrayWrapper1D<char, N>& text) {
    const char* data = text.data();
    return std::string(data, strnlen(data, N));
}

} // namespace

Instance::Instance(SDL_Window* window, s32 physical_device_index, bool enable_validation,
                   bool enable_crash_diagnostic)
    : Instance(WindowSystemInfoOf(window), physical_device_index, enable_validation, enable_crash_diagnostic) {}

// An empty window description stands in for a window, and crash diagnostics stay off.
Instance::Instance(s32 physical_device_index, bool enable_validation)
    : Instance(Frontend::WindowSystemInfo{}, physical_device_index, enable_validation, false) {}

// For listing GPUs only: no device is chosen or created here, so what depends on physical_device,
// such as the format cache and the properties, is not collected.
Instance::Instance(bool enable_validation, bool enable_crash_diagnostic)
    : instance(CreateInstance(Frontend::WindowSystemType::Headless, enable_validation, enable_crash_diagnostic)) {
    EnumeratePhysicalDevices();
}

Instance::Instance(const Frontend::WindowSystemInfo& info, s32 physical_device_index, bool enable_validation,
                   bool enable_crash_diagnostic)
    : instance(CreateInstance(info.type, enable_validation, enable_crash_diagnostic)) {
    EnumeratePhysicalDevices();
    if (enable_validation) {
        debug_callback = CreateDebugCallback(*instance);
    }

    const u16 count = static_cast<u16>(physical_devices.size());
    // Must come before the choice below, which indexes the list and has nothing to pick from when
    // it is empty.
    ASSERT_MSG(count != 0, "No physical devices found");
    LOG_INFO("Render.Vulkan", "Found {} physical devices", count);
    for (std::size_t i = 0; i < physical_devices.size(); ++i) {
        const vk::PhysicalDeviceProperties props = physical_devices[i].getProperties();
        // The printed number is the position in physical_devices, the same number that
        // physical_device_index selects by.
        std::printf("GPU %zu: %s (%s)\n", i, FixedText(props.deviceName).c_str(),
                    vk::to_string(props.deviceType).c_str());
    }
    ChoosePhysicalDevice(physical_device_index);

    std::vector<vk::ExtensionProperties> listed;
    const vk::Result result = Enumerate(listed, [this](u32* n, vk::ExtensionProperties* out) {
        return physical_device.enumerateDeviceExtensionProperties(nullptr, n, out);
    });
    for (const vk::ExtensionProperties& extension : listed) {
        available_extensions.push_back(FixedText(extension.extensionName));
    }
    // A failed query does not stop the start: whatever was listed is kept, and extensions not
    // listed count as unavailable from here on.
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render.Vulkan", "Could not query supported extensions: {}", vk::to_string(result));
    }

    // Needs the chosen GPU but no logical device. CollectImageFormatInfo later reads this cache
    // and would hit its assertion without it.
    CacheFormatProperties();

    // Filled before CollectDeviceParameters, which reads the API version, device name, device type
    // and driver version from it.
    properties = physical_device.getProperties();
    memory_properties = physical_device.getMemoryProperties();
    CollectDeviceParameters();
    // Has to follow CollectDeviceParameters, which sets vendor_name and the driver_id that decides
    // how the version is split.
    std::printf("GPU: using %s (%s %s)\n", FixedText(properties.deviceName).c_str(), vendor_name.c_str(),
                GetDriverVersionName().c_str());

    // A device chosen by index is refused here rather than skipped.
    ASSERT_MSG(properties.apiVersion >= kRequiredApiVersion,
               "Vulkan {}.{} is required, but only {}.{} is supported by device!", 1, 3,
               properties.apiVersion >> 22, (properties.apiVersion >> 12) & 0x3FF);

    // Nothing of the renderer can run without a device; the reason is
    // already logged.
    const bool created = CreateDevice();
    ASSERT_MSG(created, "Vulkan device creation failed");
    CollectPhysicalMemoryInfo();
    CollectImageFormatInfo();
    CollectToolingInfo();
}

Instance::~Instance() {
    // Allocations live in device memory, so the allocator goes before the
    // device; the members follow in reverse declaration order.
    if (allocator) {
        vmaDestroyAllocator(allocator);
    }
}

// Depends on driver_id being set already. The result is only logged, so skipping the query or
// failing it changes nothing else.
void Instance::CollectToolingInfo() const {
    // The proprietary AMD and Intel drivers are known to fail the query.
    if (driver_id == vk::DriverId::eAmdProprietary || driver_id == vk::DriverId::eIntelProprietaryWindows) {
        return;
    }
    std::vector<vk::PhysicalDeviceToolProperties> tools;
    const vk::Result result = Enumerate(tools, [this](u32* n, vk::PhysicalDeviceToolProperties* out) {
        return physical_device.getToolProperties(n, out);
    });
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render.Vulkan", "Could not get Vulkan tool properties: {}", vk::to_string(result));
        return;
    }
    for (const vk::PhysicalDeviceToolProperties& tool : tools) {
        LOG_INFO("Render.Vulkan", "Attached debugging tool: {}", FixedText(tool.name));
    }
}

void Instance::EnumeratePhysicalDevices() {
    const vk::Result result =
        Enumerate(physical_devices, [this](u32* n, vk::PhysicalDevice* out) {
            return instance->enumeratePhysicalDevices(n, out);
        });
    // Anything but eSuccess stops here, including eIncomplete, which Vulkan returns when the list
    // was cut short.
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to enumerate physical devices: {}", vk::to_string(result));
}

// With two GPUs, index 1 takes the second, 2 prints a notice and falls back to the automatic
// choice, and -1 goes there silently.
void Instance::ChoosePhysicalDevice(s32 physical_device_index) {
    const std::size_t count = physical_devices.size();
    // The sign is tested before the cast, because -1 as std::size_t would become the largest
    // value.
    if (physical_device_index >= 0 && static_cast<std::size_t>(physical_device_index) < count) {
        physical_device = physical_devices[physical_device_index];
        return;
    }
    if (physical_device_index >= 0) {
        std::printf("GPU: selected GPU %d is not in the device list; choosing automatically\n",
                    physical_device_index);
    }
    // The automatic choice is used as an index into physical_devices, so the ranking records have
    // to keep that list's order.
    physical_device = physical_devices[ChooseAutomatically(RankRecords(physical_devices))];
}

void Instance::CollectDeviceParameters() {
    vk::PhysicalDeviceDriverProperties driver{};
    vk::PhysicalDeviceProperties2 props{};
    // The driver record is filled in through the chain by the single getProperties2 call; the core
    // properties it also returns are not used, as the member already has them.
    props.pNext = &driver;
    physical_device.getProperties2(&props);
    driver_id = driver.driverID;
    // Despite its name, vendor_name holds the name of the driver.
    vendor_name = FixedText(driver.driverName);

    // Writes a setting shared beyond this object, and must follow the driver_id assignment because
    // the default depends on the driver.
    AmdGpu::no_msaa = NoMsaaFor(driver_id, KwSettings::EnvText(KwSettings::Env::NoMsaa));
    std::printf("GPU: guest multisampling %s\n",
                AmdGpu::no_msaa ? "off (single-sampled images; KW_NO_MSAA=0 keeps it)" : "on");

    const u32 api = properties.apiVersion;
    LOG_INFO("Render.Vulkan", "GPU_Vendor: {}", vendor_name);
    LOG_INFO("Render.Vulkan", "GPU_Model: {}", FixedText(properties.deviceName));
    LOG_INFO("Render.Vulkan", "GPU_Integrated: {}",
             properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu ? "Yes" : "No");
    LOG_INFO("Render.Vulkan", "GPU_Vulkan_Driver: {} {}", vendor_name, GetDriverVersionName());
    // The version is packed as major from bit 22, minor in bits 12 to 21 and patch in the low 12
    // bits: 4206842 >> 22 is 1, (4206842 >> 12) & 0x3FF is 3 and the low bits give 250, so
    // 1.3.250.
    LOG_INFO("Render.Vulkan", "GPU_Vulkan_Version: {}.{}.{}", api >> 22, (api >> 12) & 0x3FF, api & 0xFFF);
    LOG_INFO("Render.Vulkan", "GPU_Vulkan_Extensions: {}", fmt::join(available_extensions, ", "));
}

// Meaningful only once both properties and driver_id are filled, since the same packed number is
// split differently for different drivers.
std::string Instance::GetDriverVersionName() const {
    return DriverVersionName(driver_id, properties.driverVersion);
}

} // namespace Vulkan
