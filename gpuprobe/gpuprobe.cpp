// gpuprobe: answers, for the Vulkan devices of this machine, one question on
// the command line (see usage in main). Links only the Vulkan loader and libc:
// no C++ library facilities beyond the language itself.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_preference.h"

namespace {

// Owns the instance and the device handle array; every exit path frees the
// array and then destroys the instance.
struct Session {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice* devices = nullptr;
    std::uint32_t count = 0;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        std::free(devices);
        if (instance != VK_NULL_HANDLE) {
            vkDestroyInstance(instance, nullptr);
        }
    }
};

// Device names are fixed arrays; the precision keeps printf inside them even
// if a driver leaves one unterminated.
constexpr int name_limit = VK_MAX_PHYSICAL_DEVICE_NAME_SIZE;

std::uint64_t largest_local_heap(VkPhysicalDevice device) {
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(device, &memory);
    const std::uint32_t heaps = memory.memoryHeapCount < VK_MAX_MEMORY_HEAPS ? memory.memoryHeapCount
                                                                             : VK_MAX_MEMORY_HEAPS;
    std::uint64_t largest = 0;
    for (std::uint32_t i = 0; i < heaps; ++i) {
        const VkMemoryHeap& heap = memory.memoryHeaps[i];
        if ((heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0 && heap.size > largest) {
            largest = heap.size;
        }
    }
    return largest;
}

device_rank rank_of(VkPhysicalDevice device) {
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(device, &properties);
    return {properties.apiVersion, static_cast<std::uint32_t>(properties.deviceType), largest_local_heap(device)};
}

} // namespace

// Whether candidate is preferred to current as the automatic choice.
bool better_device(VkPhysicalDevice candidate, VkPhysicalDevice current) {
    return device_preferred(rank_of(candidate), rank_of(current));
}

namespace {

bool open_session(Session& session) {
    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = "kilnward scene scaling probe";
    application.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo create{};
    create.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    create.pApplicationInfo = &application;
    if (vkCreateInstance(&create, nullptr, &session.instance) != VK_SUCCESS) {
        session.instance = VK_NULL_HANDLE;
        std::fputs("GPU scene scaling: cannot create Vulkan instance\n", stderr);
        return false;
    }

    std::uint32_t count = 0;
    if (vkEnumeratePhysicalDevices(session.instance, &count, nullptr) != VK_SUCCESS || count == 0) {
        std::fputs("GPU scene scaling: no Vulkan device\n", stderr);
        return false;
    }
    session.devices = static_cast<VkPhysicalDevice*>(std::calloc(count, sizeof(VkPhysicalDevice)));
    // An incomplete list means the set changed between the two calls: refuse
    // rather than guess.
    if (session.devices == nullptr ||
        vkEnumeratePhysicalDevices(session.instance, &count, session.devices) != VK_SUCCESS) {
        std::fputs("GPU scene scaling: cannot enumerate Vulkan devices\n", stderr);
        return false;
    }
    session.count = count;
    return true;
}

std::uint32_t automatic_choice(const Session& session) {
    std::uint32_t pick = 0;
    for (std::uint32_t i = 1; i < session.count; ++i) {
        if (better_device(session.devices[i], session.devices[pick])) {
            pick = i;
        }
    }
    return pick;
}

// KW_GPU_ID: a decimal index; negative (as a 32-bit value) means automatic.
std::uint32_t chosen_device(const Session& session) {
    const char* text = std::getenv("KW_GPU_ID");
    if (text == nullptr) {
        return automatic_choice(session);
    }
    if (static_cast<std::int32_t>(std::strtol(text, nullptr, 10)) < 0) {
        return automatic_choice(session);
    }
    const unsigned long index = std::strtoul(text, nullptr, 10);
    if (index < session.count) {
        return static_cast<std::uint32_t>(index);
    }
    std::fputs("GPU: KW_GPU_ID is outside the device list; choosing automatically\n", stderr);
    return automatic_choice(session);
}

// Drivers whose handling of live resolution changes is known to be unreliable.
bool driver_trusted(std::uint32_t driver_id) {
    constexpr std::uint32_t distrusted[] = {
        VK_DRIVER_ID_AMD_PROPRIETARY,
        VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS,
        28, // newer than the installed headers
    };
    for (const std::uint32_t id : distrusted) {
        if (driver_id == id) {
            return false;
        }
    }
    return true;
}

int list_devices(const Session& session) {
    const auto get_properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
        vkGetInstanceProcAddr(session.instance, "vkGetPhysicalDeviceProperties2"));
    const std::uint32_t pick = automatic_choice(session);
    for (std::uint32_t i = 0; i < session.count; ++i) {
        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(session.devices[i], &properties);

        // Left at driver id 0 (trusted) when the driver cannot be asked.
        VkPhysicalDeviceDriverProperties driver{};
        driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
        if (get_properties2 != nullptr && properties.apiVersion >= VK_API_VERSION_1_2) {
            VkPhysicalDeviceProperties2 properties2{};
            properties2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
            properties2.pNext = &driver;
            get_properties2(session.devices[i], &properties2);
        }

        const char* kind = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU     ? "discrete"
                           : properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? "integrated"
                                                                                             : "other";
        std::printf("%u\t%.*s\t%s\t%s\t%d\n", i, name_limit, properties.deviceName, kind,
                    driver_trusted(static_cast<std::uint32_t>(driver.driverID)) ? "on" : "off", i == pick ? 1 : 0);
    }
    return 0;
}

enum class Extension { present, absent, unknown };

// Whether the device lists the named extension; unknown when even the count
// cannot be had.
Extension find_extension(VkPhysicalDevice device, const char* name) {
    std::uint32_t count = 0;
    if (vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr) < 0) {
        return Extension::unknown;
    }
    const std::uint32_t capacity = count > 0 ? count : 1;
    auto* extensions = static_cast<VkExtensionProperties*>(std::calloc(capacity, sizeof(VkExtensionProperties)));
    if (extensions == nullptr) {
        return Extension::absent;
    }
    count = capacity;
    Extension found = Extension::absent;
    // An incomplete answer still fills the records it reports.
    if (vkEnumerateDeviceExtensionProperties(device, nullptr, &count, extensions) >= 0) {
        for (std::uint32_t i = 0; i < count && i < capacity; ++i) {
            if (std::strncmp(extensions[i].extensionName, name, VK_MAX_EXTENSION_NAME_SIZE) == 0) {
                found = Extension::present;
                break;
            }
        }
    }
    std::free(extensions);
    return found;
}

int live_resolution(VkPhysicalDevice device) {
    constexpr std::uint32_t nvidia = 0x10DE;
    constexpr std::uint64_t enough_memory = 0x1E0000000; // 7680 MiB

    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(device, &properties);
    const std::uint64_t heap = largest_local_heap(device);
    const bool discrete = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;

    bool on = discrete && heap >= enough_memory;
    // This vendor's drivers need barycentrics for the resolution-change path.
    if (properties.vendorID == nvidia) {
        const Extension barycentric = find_extension(device, "VK_KHR_fragment_shader_barycentric");
        on = on && barycentric == Extension::present;
    }

    std::fprintf(stderr, "GPU: %.*s, %s, %llu MiB: live resolution changes %s\n", name_limit, properties.deviceName,
                 discrete ? "discrete" : "integrated or other", static_cast<unsigned long long>(heap >> 20),
                 on ? "on" : "off (startup resolution patch)");
    std::printf("%d\n", on ? 1 : 0);
    return 0;
}

struct SceneFormat {
    VkFormat format;
    const char* label;
};

constexpr SceneFormat scene_formats[] = {
    {VK_FORMAT_R8G8B8A8_UNORM, "RGBA8"},
    {VK_FORMAT_R8G8B8A8_SRGB, "RGBA8 sRGB"},
    {VK_FORMAT_B10G11R11_UFLOAT_PACK32, "B10G11R11"},
    {VK_FORMAT_R16G16B16A16_SFLOAT, "RGBA16F"},
    {VK_FORMAT_D32_SFLOAT_S8_UINT, "D32S8"},
};

// Scaling the scene blits between these formats in optimal tiling.
int check_formats(VkPhysicalDevice device) {
    constexpr VkFormatFeatureFlags blits = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;

    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(device, &properties);
    bool complete = true;
    for (const SceneFormat& scene : scene_formats) {
        VkFormatProperties features{};
        vkGetPhysicalDeviceFormatProperties(device, scene.format, &features);
        if ((features.optimalTilingFeatures & blits) != blits) {
            std::fprintf(stderr, "GPU scene scaling: %.*s lacks blit support for %s\n", name_limit,
                         properties.deviceName, scene.label);
            complete = false;
        }
    }
    if (!complete) {
        return 1;
    }
    std::fprintf(stderr, "GPU scene scaling: %.*s supports live presets\n", name_limit, properties.deviceName);
    return 0;
}

} // namespace

// gpuprobe --list | --live-resolution | (anything else: the format check).
// Only the first argument counts.
int main(int argc, char** argv) {
    const char* option = argc > 1 ? argv[1] : "";
    const bool list = std::strcmp(option, "--list") == 0;
    const bool live = std::strcmp(option, "--live-resolution") == 0;

    Session session;
    if (!open_session(session)) {
        return 1;
    }
    if (list) {
        return list_devices(session);
    }
    const VkPhysicalDevice device = session.devices[chosen_device(session)];
    return live ? live_resolution(device) : check_formats(device);
}
