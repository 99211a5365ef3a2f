/*
 * Brings up the Vulkan loader and instance, routes driver messages to the log and builds shader
 * modules and compute pipelines. CreateInstance leads the way: it opens the loader, checks its
 * version, filters the wanted layers and extensions against what is offered, and creates the
 * instance. The shared default dispatcher is filled in two steps, first with the global entry
 * points and then with those of the new instance, so the messenger, shader and pipeline helpers
 * may be called only after CreateInstance has returned.
 */
#include "video_core/renderer_vulkan/device/vk_platform.h"

#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/ranges.h>

#include "common/path_util.h"
#include "emulator_settings.h"
#include "video_core/renderer_vulkan/device/vk_dlss.h"

// The one definition of the dispatcher that every Vulkan call of the library uses.
VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

namespace Vulkan {
namespace {

constexpr u32 kVersion1_0 = VK_MAKE_API_VERSION(0, 1, 0, 0);
constexpr char kValidationLayer[] = "VK_LAYER_KHRONOS_validation";
constexpr char kCrashDiagnosticLayer[] = "VK_LAYER_LUNARG_crash_diagnostic";
constexpr char kLayerSettings[] = VK_EXT_LAYER_SETTINGS_EXTENSION_NAME;
// The window-system headers stay out of this unit, and their names with them.
constexpr char kXlibSurface[] = "VK_KHR_xlib_surface";
constexpr char kWaylandSurface[] = "VK_KHR_wayland_surface";

// Opens "libvulkan.so", then "libvulkan.so.1", once per process; the handle
// stays open until exit. When neither opens, the lookup falls back to what
// the process has already loaded.
PFN_vkGetInstanceProcAddr LoaderEntryPoint() {
    static const vk::detail::DynamicLoader loader;
    return loader.getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
}

// Called by the driver or a layer, possibly on whichever thread made the Vulkan call that caused
// the message. Warnings are logged at info level and only errors at error level, while info and
// verbose messages go to debug.
VKAPI_ATTR vk::Bool32 VKAPI_CALL DebugUtilsCallback(vk::DebugUtilsMessageSeverityFlagBitsEXT severity,
                                                    vk::DebugUtilsMessageTypeFlagsEXT,
                                                    const vk::DebugUtilsMessengerCallbackDataEXT* data, void*) {
    spdlog::level level;
    switch (severity) {
    case vk::DebugUtilsMessageSeverityFlagBitsEXT::eError:
        level = spdlog::level::err;
        break;
    case vk::DebugUtilsMessageSeverityFlagBitsEXT::eWarning:
        level = spdlog::level::info;
        break;
    case vk::DebugUtilsMessageSeverityFlagBitsEXT::eInfo:
    case vk::DebugUtilsMessageSeverityFlagBitsEXT::eVerbose:
        level = spdlog::level::debug;
        break;
    default:
        level = spdlog::level::info;
        break;
    }
    // The message id name is optional in Vulkan, so a null is replaced before it reaches the
    // formatter.
    const char* id = data && data->pMessageIdName ? data->pMessageIdName : "<null>";
    const char* text = data && data->pMessage ? data->pMessage : "<null>";
    KW_LOG_AT(level, "Render.Vulkan", "{}: {}", id, text);
    // False lets the Vulkan call that caused the message carry on; true would ask the layer to
    // abort it.
    return VK_FALSE;
}

// The extension list, with the layer-settings extension appended once when
// one of the layers offers it.
std::vector<const char*> GetLayerExtensions(std::vector<const char*>&& extensions,
                                            const std::vector<const char*>& layers) {
    bool offered = false;
    for (const char* layer : layers) {
        std::vector<vk::ExtensionProperties> layer_extensions;
        // Passing the layer's name asks for the extensions that this layer itself provides, which
        // the query with a null name in GetInstanceExtensions does not cover.
        const vk::Result result = Enumerate(layer_extensions, [layer](u32* count, vk::ExtensionProperties* out) {
            return vk::enumerateInstanceExtensionProperties(layer, count, out);
        });
        if (result != vk::Result::eSuccess) {
            LOG_ERROR("Render.Vulkan", "Failed to query extension properties of {}: {}", layer,
                      vk::to_string(result));
        }
        // After a failed query the list is empty, so the layer simply counts as not offering the
        // extension.
        const bool has = std::any_of(layer_extensions.begin(), layer_extensions.end(),
                                     [](const vk::ExtensionProperties& p) {
                                         return std::string_view(p.extensionName) == kLayerSettings;
                                     });
        if (!has) {
            LOG_ERROR("Render.Vulkan", "Settings for layer {} not available.", layer);
        }
        // One offering layer is enough, and the flag is acted on after the loop, so two offering
        // layers still add the name only once. With no layers at all nothing is added.
        offered |= has;
    }
    if (offered) {
        extensions.push_back(kLayerSettings);
    }
    return std::move(extensions);
}

// Comparing through string_view matches the text, not the pointers, so equal names from different
// literals are found.
bool Contains(const std::vector<const char*>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [name](const char* n) { return name == n; });
}

// The settings of the validation and crash-diagnostic layers. Every pointer
// refers to static storage, so the records stay valid while the instance is
// being created.
std::array<vk::LayerSettingEXT, 12> LayerSettings() {
    static const vk::Bool32 on = VK_TRUE;
    static const vk::Bool32 off = VK_FALSE;
    // Being static, this setting and the log path below are read on the first call only; a later
    // change does not reach instances created afterwards in the same process.
    static const vk::Bool32 sync = EmulatorSettingsImpl::IsVkValidationSyncEnabled() ? VK_TRUE : VK_FALSE;
    static const std::string log_dir = Common::FS::GetUserPathString(Common::FS::PathType::Log);
    // A string setting is given as an array of char pointers, so the pointer itself needs storage
    // that outlives this call, not just the text.
    static const char* const log_dir_text = log_dir.c_str();

    constexpr auto kBool = vk::LayerSettingTypeEXT::eBool32;
    // The crash-diagnostic layer reads its settings under its short name.
    static constexpr char kCrashDiagnostic[] = "lunarg_crash_diagnostic";
    // Ten entries for the validation layer and two for the crash-diagnostic layer make up the 12
    // of the return type; adding one means changing that size here and in CreateInstance. Entries
    // for both layers are present whichever of them is enabled.
    return {{
        {kValidationLayer, "validate_core", kBool, 1, &on},
        {kValidationLayer, "validate_sync", kBool, 1, &sync},
        {kValidationLayer, "syncval_submit_time_validation", kBool, 1, &sync},
        {kValidationLayer, "gpuav_enable", kBool, 1, &off},
        {kValidationLayer, "gpuav_descriptor_checks", kBool, 1, &off},
        {kValidationLayer, "gpuav_buffers_validation", kBool, 1, &off},
        {kValidationLayer, "gpuav_indirect_draws_buffers", kBool, 1, &off},
        {kValidationLayer, "gpuav_indirect_dispatches_buffers", kBool, 1, &off},
        {kValidationLayer, "gpuav_indirect_trace_rays_buffers", kBool, 1, &off},
        {kValidationLayer, "gpuav_buffer_copies", kBool, 1, &off},
        {kCrashDiagnostic, "output_path", vk::LayerSettingTypeEXT::eString, 1, &log_dir_text},
        {kCrashDiagnostic, "sync_after_commands", kBool, 1, &on},
    }};
}

// Removes the names that no record offers (exact comparison), reporting
// each; the order of the rest is kept.
template <typename Record, typename Name, typename Report>
void KeepOffered(std::vector<const char*>& names, const std::vector<Record>& offered, Name Record::*name_of,
                 Report&& report) {
    // The member pointer `name_of` selects the name field, so one routine serves both extension
    // and layer records. The list is edited in place, and its pointers are kept as they are, never
    // redirected into `offered`.
    std::erase_if(names, [&](const char* name) {
        const bool available = std::any_of(offered.begin(), offered.end(), [&](const Record& record) {
            return std::strcmp((record.*name_of).data(), name) == 0;
        });
        if (!available) {
            report(name);
        }
        return !available;
    });
}

} // namespace

// The returned pointers refer to string constants, not to the local `offered` records, so they
// stay valid after this returns.
std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type, bool enable_debug_utils) {
    std::vector<vk::ExtensionProperties> offered;
    const vk::Result result = Enumerate(offered, [](u32* count, vk::ExtensionProperties* out) {
        return vk::enumerateInstanceExtensionProperties(nullptr, count, out);
    });
    // An empty list is treated like a failed query, so the logged result may read as success here.
    if (result != vk::Result::eSuccess || offered.empty()) {
        LOG_ERROR("Render.Vulkan", "Failed to query extension properties: {}", vk::to_string(result));
        return {};
    }

    std::vector<const char*> wanted;
    switch (window_type) {
    case Frontend::WindowSystemType::Headless:
        // No window to present to, but the device's required swapchain
        // extension depends on this one.
        wanted.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
        break;
    case Frontend::WindowSystemType::X11:
        wanted.push_back(kXlibSurface);
        wanted.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
        break;
    case Frontend::WindowSystemType::Wayland:
        wanted.push_back(kWaylandSurface);
        wanted.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
        break;
    // An unknown window system is not fatal at this point: the generic surface extension is still
    // requested and instance creation goes on.
    default:
        LOG_ERROR("Render.Vulkan", "Presentation not supported on this platform");
        wanted.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
        break;
    }
    // This extension adds the surface colour spaces beyond the standard sRGB one that HDR output
    // needs.
    if (EmulatorSettingsImpl::IsHdrAllowed()) {
        wanted.push_back(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
    }
    if (enable_debug_utils) {
        wanted.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }

    // An extension that is not offered is dropped with a log line instead of making instance
    // creation fail, because Vulkan rejects the whole instance when a single requested name is
    // unknown.
    KeepOffered(wanted, offered, &vk::ExtensionProperties::extensionName, [](const char* name) {
        LOG_INFO("Render.Vulkan", "Candidate instance extension {} is not available", name);
    });
    return wanted;
}

// A requested layer that is not installed is logged and left out, so asking for validation on a
// system without the layer still gives a working instance, only without the checks.
std::vector<const char*> GetInstanceLayers(bool enable_validation, bool enable_crash_diagnostic) {
    std::vector<vk::LayerProperties> installed;
    const vk::Result result = Enumerate(installed, [](u32* count, vk::LayerProperties* out) {
        return vk::enumerateInstanceLayerProperties(count, out);
    });
    if (result != vk::Result::eSuccess || installed.empty()) {
        LOG_ERROR("Render.Vulkan", "Failed to query layer properties: {}", vk::to_string(result));
        return {};
    }

    std::vector<const char*> layers;
    if (enable_validation) {
        layers.push_back(kValidationLayer);
    }
    if (enable_crash_diagnostic) {
        layers.push_back(kCrashDiagnosticLayer);
    }
    KeepOffered(layers, installed, &vk::LayerProperties::layerName, [](const char* name) {
        LOG_ERROR("Render.Vulkan", "Requested layer {} is not available", name);
    });
    return layers;
}

// The order of the steps matters: loader, global entry points, version, layers, extensions,
// instance, instance entry points. Each one uses what the one before it produced.
vk::UniqueInstance CreateInstance(Frontend::WindowSystemType window_type, bool enable_validation,
                                  bool enable_crash_diagnostic) {
    LOG_INFO("Render.Vulkan", "Creating vulkan instance");

    const PFN_vkGetInstanceProcAddr get_instance_proc_addr = LoaderEntryPoint();
    ASSERT_MSG(get_instance_proc_addr != nullptr, "Vulkan loader not found (libvulkan.so, libvulkan.so.1)");
    // Only the entry points that work without an instance are loaded here; the version, layer and
    // extension queries below go through them.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(get_instance_proc_addr);

    u32 version = kVersion1_0;
    // Vulkan 1.0 loaders lack this function, so its absence leaves the version at 1.0 and the
    // check below stops the process.
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceVersion) {
        const vk::Result result = vk::enumerateInstanceVersion(&version);
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query Vulkan API version: {}", vk::to_string(result));
    }
    // Packed versions compare as plain integers because the major number sits above the minor and
    // the minor above the patch: 1.2.198 is below 1.3.0, and 1.3.0 itself passes.
    ASSERT_MSG(version >= kRequiredApiVersion, "Vulkan {}.{} is required, but only {}.{} is supported by instance!",
               1, 3, VK_API_VERSION_MAJOR(version), VK_API_VERSION_MINOR(version));

    // Chosen before the extensions, since GetLayerExtensions has to ask these very layers for the
    // settings extension.
    const std::vector<const char*> layers = GetInstanceLayers(enable_validation, enable_crash_diagnostic);
    // Debug utils also name objects for capture tools, so they are wanted
    // without validation too.
    std::vector<const char*> extensions =
        GetLayerExtensions(GetInstanceExtensions(window_type, true), layers);
    // These names are added after the filtering in GetInstanceExtensions, so KeepOffered does not
    // see them. The append has to stay ahead of the create-info below, which takes the vector's
    // data pointer and size; growing the vector later could leave that pointer dangling.
    if (Dlss* dlss = Dlss::Get()) {
        dlss->AppendInstanceExtensions(extensions);
    }
    LOG_INFO("Render.Vulkan", "Enabled instance extensions: {}", fmt::join(extensions, ", "));
    LOG_INFO("Render.Vulkan", "Enabled instance layers: {}", fmt::join(layers, ", "));

    vk::ApplicationInfo application{};
    application.pApplicationName = "Vantrel";
    application.applicationVersion = VK_MAKE_VERSION(1, 0, 0);
    application.pEngineName = "Vantrel Vulkan";
    application.engineVersion = VK_MAKE_VERSION(1, 0, 0);
    // Passes on the version the loader reported, which may be above 1.3, and not just the required
    // minimum.
    application.apiVersion = version;

    // Kept in a local because `settings_info` points into it, and the array must live until
    // vk::createInstance returns.
    const std::array<vk::LayerSettingEXT, 12> settings = LayerSettings();
    vk::LayerSettingsCreateInfoEXT settings_info{};
    settings_info.settingCount = static_cast<u32>(settings.size());
    settings_info.pSettings = settings.data();

    vk::InstanceCreateInfo create_info{};
    create_info.pApplicationInfo = &application;
    create_info.enabledLayerCount = static_cast<u32>(layers.size());
    create_info.ppEnabledLayerNames = layers.data();
    create_info.enabledExtensionCount = static_cast<u32>(extensions.size());
    create_info.ppEnabledExtensionNames = extensions.data();
    // The settings record belongs to its extension: chained without it, the
    // create-info would be invalid API use.
    if (Contains(extensions, kLayerSettings)) {
        create_info.pNext = &settings_info;
    }

    vk::Instance instance;
    const vk::Result result = vk::createInstance(&create_info, nullptr, &instance);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create instance: {}", vk::to_string(result));
    // Loads the entry points that need an instance, vkDestroyInstance among them, which the
    // returned owner calls when it is released.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(instance);
    return MakeUnique(instance);
}

// Needs an instance created with the debug-utils extension, and the dispatcher already filled from
// that instance. The messenger has to be released before the instance, since its deleter uses the
// instance handle.
vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance) {
    vk::DebugUtilsMessengerCreateInfoEXT info{};
    // Subscribes to every severity; the only sorting is the choice of log level in
    // DebugUtilsCallback.
    info.messageSeverity =
        vk::DebugUtilsMessageSeverityFlagBitsEXT::eVerbose | vk::DebugUtilsMessageSeverityFlagBitsEXT::eInfo |
        vk::DebugUtilsMessageSeverityFlagBitsEXT::eWarning | vk::DebugUtilsMessageSeverityFlagBitsEXT::eError;
    info.messageType = vk::DebugUtilsMessageTypeFlagBitsEXT::eGeneral |
                       vk::DebugUtilsMessageTypeFlagBitsEXT::eValidation |
                       vk::DebugUtilsMessageTypeFlagBitsEXT::ePerformance;
    info.pfnUserCallback = &DebugUtilsCallback;

    vk::DebugUtilsMessengerEXT messenger;
    const vk::Result result = instance.createDebugUtilsMessengerEXT(&info, nullptr, &messenger);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create debug callback: {}", vk::to_string(result));
    using Destroy = vk::detail::ObjectDestroy<vk::Instance, vk::detail::DispatchLoaderDynamic>;
    // A messenger is destroyed through its instance, so the deleter carries that parent;
    // MakeUnique builds a deleter without one and would not fit here.
    return vk::UniqueDebugUtilsMessengerEXT(messenger, Destroy(instance, nullptr, VULKAN_HPP_DEFAULT_DISPATCHER));
}

vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device) {
    vk::ShaderModuleCreateInfo info{};
    // Vulkan wants the size in bytes while the span counts words: 300 words give 1200.
    info.codeSize = code.size() * sizeof(u32);
    info.pCode = code.data();
    vk::ShaderModule module;
    const vk::Result result = device.createShaderModule(&info, nullptr, &module);
    if (result != vk::Result::eSuccess) {
        KW_ASSERT_FAIL("Assertion Failed!\nFailed to compile SPIR-V shader: {}", vk::to_string(result));
    }
    return module;
}

vk::ResultValue<vk::UniquePipeline> CreateComputePipeline(vk::Device device, std::span<const u32> code,
                                                          vk::PipelineLayout layout,
                                                          const vk::SpecializationInfo* spec,
                                                          std::string_view module_name) {
    // No null check follows, because CompileSPV stops the process when the module cannot be
    // created.
    const vk::ShaderModule module = CompileSPV(code, device);
    if (!module_name.empty()) {
        SetObjectName(device, module, "{}", module_name);
    }
    vk::ComputePipelineCreateInfo info{};
    info.stage.stage = vk::ShaderStageFlagBits::eCompute;
    info.stage.module = module;
    info.stage.pName = "main";
    // Null means no specialization, so the constants keep the defaults in the shader. Otherwise
    // the record and its data must stay alive until the creation call below returns.
    info.stage.pSpecializationInfo = spec;
    info.layout = layout;
    // The empty first argument means that no pipeline cache is used.
    auto created = device.createComputePipelineUnique({}, info);
    // Vulkan needs the module only while the pipeline is being created. It is released before the
    // result is looked at, so a returned error code does not leak it.
    device.destroyShaderModule(module);
    return created;
}

} // namespace Vulkan
