// The FSR 4 context: its creation and destruction inside the caller's block,
// the three frame slots, the table of the caller's images, the profile of
// the passes and the simple operations of the backend interface.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kw_settings_environment.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_vk_internal.h"

// ffxFsr4VkSetExternalImageState compares the caller's size field with this sizeof, so the
// structure's layout is part of the interface. A change of its size stops the build here instead
// of making callers fail at run time.
static_assert(sizeof(FfxFsr4VkExternalImageState) == 48);
static_assert(sizeof(FfxFsr4VkContext) <= FFX_FSR4_VK_SCRATCH_SIZE, "the context must fit the caller's block");
static_assert(alignof(FfxFsr4VkContext) <= 16);

namespace Vulkan::Fsr4 {
namespace {

// Shared by the whole process and not kept per context. Context creation reads the table through
// InstanceFunctions, so a replacement has to be set before the context that should use it is
// created.
FfxFsr4VkInstanceFunctions g_replaced{};
bool g_has_replaced = false;

// Returns the replaced table as a whole when there is one, without filling its null entries from
// the dispatcher. This is why callers test each function pointer before using it.
FfxFsr4VkInstanceFunctions InstanceFunctions() {
    if (g_has_replaced) {
        return g_replaced;
    }
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    return {d.vkEnumerateDeviceExtensionProperties, d.vkGetPhysicalDeviceFeatures2,
            d.vkGetPhysicalDeviceFormatProperties, d.vkGetPhysicalDeviceProperties,
            d.vkGetPhysicalDeviceMemoryProperties};
}

// Indexed by the pass number stored with each timestamp. The profile has room for 32 numbers, and
// those from 16 up are printed as "?".
constexpr const char* kPassNames[16] = {"pre",      "model 1",  "model 2",  "model 3",  "model 4",  "model 5",
                                        "model 6",  "model 7",  "model 8",  "model 9",  "model 10", "model 11",
                                        "model 12", "post",     "rcas",     "spd auto exposure"};
constexpr uint64_t kProfileFrames = 300;

bool ProfileOn() {
    return KwSettings::EnvOn(KwSettings::Env::Fsr4Profile);
}

// Looks for the compute shader derivatives extension with the usual two calls, one for the count
// and one for the list. Any failure on the way, including a lack of memory, reads as not
// supported.
bool HasDerivatives(const FfxFsr4VkInstanceFunctions& f, VkPhysicalDevice physical) {
    uint32_t count = 0;
    if (!f.enumerate_device_extension_properties ||
        f.enumerate_device_extension_properties(physical, nullptr, &count, nullptr) != VK_SUCCESS || count == 0) {
        return false;
    }
    auto* extensions = static_cast<VkExtensionProperties*>(std::calloc(count, sizeof(VkExtensionProperties)));
    if (!extensions) {
        return false;
    }
    bool found = false;
    // VK_INCOMPLETE is positive and passes this test: if the list grew between the two calls, the
    // entries that were written are still valid, and count now holds their number.
    if (f.enumerate_device_extension_properties(physical, nullptr, &count, extensions) >= VK_SUCCESS) {
        for (uint32_t i = 0; i < count && !found; ++i) {
            found = std::strcmp(extensions[i].extensionName, VK_KHR_COMPUTE_SHADER_DERIVATIVES_EXTENSION_NAME) == 0;
        }
    }
    std::free(extensions);
    return found;
}

// Reads the features; true when the model can run on them.
bool ReadFeatures(const FfxFsr4VkInstanceFunctions& f, FfxFsr4VkContext& context) {
    // The structures are linked from features through v13 and v12 to derivatives, so one call
    // fills all four. They start zeroed, which makes every feature read as absent when the
    // function is missing.
    VkPhysicalDeviceComputeShaderDerivativesFeaturesKHR derivatives{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_KHR};
    VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &derivatives};
    VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES, &v12};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &v13};
    if (f.get_physical_device_features2) {
        f.get_physical_device_features2(context.physical_device, &features);
    }
    // Stored before any verdict, so the context holds what the device reported even when the
    // result is false.
    context.float16 = v12.shaderFloat16;
    context.int8 = v12.shaderInt8;
    context.integer_dot_product = v13.shaderIntegerDotProduct;
    if (!derivatives.computeDerivativeGroupLinear) {
        context.derivatives = 0;
        return false;
    }
    // From here the linear derivative group is known to be present; the return value adds the
    // 16-bit and 8-bit types, the integer dot product and the two storage image features, and each
    // of them is required.
    context.derivatives = 1;
    return v12.shaderFloat16 && v12.shaderInt8 && v13.shaderIntegerDotProduct && features.features.shaderInt16 &&
           features.features.shaderStorageImageExtendedFormats &&
           features.features.shaderStorageImageWriteWithoutFormat;
}

// The copy comes from malloc and has to be released with free, which ffxFsr4VkDestroyContext does.
// Returns null without memory.
void* CopyBytes(const void* data, size_t size) {
    void* copy = std::malloc(size);
    if (copy) {
        std::memcpy(copy, data, size);
    }
    return copy;
}

// Takes a weight file's copy: -3 when pointer and size disagree, -1 without memory.
int32_t CopyWeights(const void* data, size_t size, void*& copy, size_t& copy_size) {
    if ((data == nullptr) != (size == 0)) {
        return -3;
    }
    // A null pointer with size 0 is accepted as "no weights": the result is 0 and the two outputs
    // keep their values.
    if (data) {
        copy = CopyBytes(data, size);
        if (!copy) {
            return -1;
        }
        copy_size = size;
    }
    return 0;
}

// One linear sampler that clamps to the edge, kept in the context. The VkResult is returned
// unchanged, so 0 means success here as well.
int32_t CreateSampler(FfxFsr4VkContext& context) {
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = info.minFilter = VK_FILTER_LINEAR;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.maxLod = 1000.0f;
    return VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateSampler(context.device, &info, context.allocator, &context.sampler);
}

// Makes the descriptor pool of each frame slot, with room for 64 sets. Shared out evenly, a set
// may use 1024 / 64 = 16 storage buffers, 1 uniform buffer, 1344 / 64 = 21 sampled images, 1
// sampler and 832 / 64 = 13 storage images. A pass that needs more takes from the others' share.
int32_t CreateDescriptorPools(FfxFsr4VkContext& context) {
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1024},
                                          {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 64},
                                          {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1344},
                                          {VK_DESCRIPTOR_TYPE_SAMPLER, 64},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 832}};
    const VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr,
                                          VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT, 64,
                                          static_cast<uint32_t>(std::size(sizes)), sizes};
    // When one pool fails, the ones already made stay in the context, and the caller's failure
    // path destroys them.
    for (VkDescriptorPool& pool : context.descriptor_pools) {
        const VkResult result =
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorPool(context.device, &info, context.allocator, &pool);
        if (result != VK_SUCCESS) {
            return result;
        }
    }
    return 0;
}

// A reset gives back all sets of the slot at once, so the GPU must be done with them before this
// is called. A slot without a pool counts as a failure.
bool ResetPool(const FfxFsr4VkContext& context, uint32_t slot) {
    const VkDescriptorPool pool = context.descriptor_pools[slot];
    return pool && VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool(context.device, pool, 0) == VK_SUCCESS;
}

// Turns the timestamps of a finished slot into milliseconds per pass and prints the averages after
// every 300 profiled frames. Pass i lies between stamps i and i + 1, so n passes need n + 1
// stamps. The counter is cleared first, so one recording is not counted twice, even when its
// results are dropped.
void CollectProfile(FfxFsr4VkContext& context, uint32_t slot) {
    const uint32_t n = context.timestamps_written[slot];
    context.timestamps_written[slot] = 0;
    if (!context.query_pool || n == 0) {
        return;
    }
    uint64_t stamps[FFX_FSR4_VK_QUERIES_PER_SLOT] = {};
    // With 14 passes this reads 15 queries; the cap keeps the read within the slot's own range and
    // the local array.
    const uint32_t count = n + 1 < FFX_FSR4_VK_QUERIES_PER_SLOT ? n + 1 : FFX_FSR4_VK_QUERIES_PER_SLOT;
    // Without waiting: a frame whose results are not there is dropped.
    const VkResult read = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetQueryPoolResults(
        context.device, context.query_pool, slot * FFX_FSR4_VK_QUERIES_PER_SLOT, count, sizeof(stamps), stamps,
        sizeof(uint64_t), VK_QUERY_RESULT_64_BIT);
    if (read != VK_SUCCESS) {
        return;
    }
    for (uint32_t i = 0; i + 1 < count; ++i) {
        // Keeps the index inside the 32 entries of the totals.
        const uint32_t pass = context.timestamp_pass[slot][i] % 32;
        // timestampPeriod is in nanoseconds per tick and 1e-6 turns nanoseconds into milliseconds:
        // 100000 ticks of 10 ns are 1 ms.
        context.pass_ms[pass] += static_cast<double>(stamps[i + 1] - stamps[i]) * context.timestamp_period * 1e-6;
        ++context.pass_count[pass];
    }
    ++context.profiled_frames;
    // The frame counter is not reset after a report, hence the remainder; only the totals start
    // again from zero.
    if (context.profiled_frames % kProfileFrames != 0) {
        return;
    }
    double total = 0.0;
    for (const double ms : context.pass_ms) {
        total += ms;
    }
    std::printf("FSR 4 profile: %.3f ms/frame over %llu frames\n", total / kProfileFrames,
                static_cast<unsigned long long>(kProfileFrames));
    // The time is divided by frames and not by how often the pass ran, so a pass recorded twice in
    // a frame shows the sum of both. pass_count only decides whether a line is printed.
    for (uint32_t pass = 0; pass < 32; ++pass) {
        if (context.pass_count[pass] != 0) {
            std::printf("  %6.3f ms/frame  %s\n", context.pass_ms[pass] / kProfileFrames,
                        pass < 16 ? kPassNames[pass] : "?");
        }
        context.pass_ms[pass] = 0.0;
        context.pass_count[pass] = 0;
    }
    std::fflush(stdout);
}

uint32_t GetSDKVersion(FfxFsr4BackendInterface*) {
    return 0x800000u;
}

// Adds up the ring, the images and buffers the context made itself, and the staging memory of
// uploads not yet retired. External resources are left out because their memory belongs to the
// caller.
int32_t GetEffectGpuMemoryUsage(FfxFsr4BackendInterface* backend, uint32_t, FfxFsr4EffectMemoryUsage* out) {
    const FfxFsr4VkContext* context = ContextOf(backend);
    if (!context || !out) {
        return FFX_FSR4_ERROR_NULL_POINTER;
    }
    uint64_t total = context->ring_memory_size;
    for (uint32_t i = 0; i < context->resource_count && i < FFX_FSR4_VK_MAX_RESOURCES; ++i) {
        if (!context->resources[i].external) {
            total += context->resources[i].memory_size;
        }
    }
    for (uint32_t i = 0; i < context->upload_count && i < FFX_FSR4_VK_MAX_UPLOADS; ++i) {
        total += context->uploads[i].staging_memory_size;
    }
    *out = {total, 0};
    return 0;
}

// Succeeds even without a context and then reports both feature flags as false. The 8-bit dot
// product needs the 8-bit type and the integer dot product together.
int32_t GetDeviceCapabilities(FfxFsr4BackendInterface* backend, FfxFsr4DeviceCapabilities* out) {
    if (!out) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    const FfxFsr4VkContext* context = ContextOf(backend);
    *out = {};
    out->shader_model = 100;
    out->float16 = context && context->float16 != 0;
    out->int8_dot_product = context && context->int8 != 0 && context->integer_dot_product != 0;
    return 0;
}

// Has nothing to do and reports success; it is there so the interface has a function to call in
// this place.
int32_t RegisterStaticResource(FfxFsr4BackendInterface*) {
    return 0;
}

int32_t Reserved19(FfxFsr4BackendInterface*) {
    return 0;
}

void Reserved20(FfxFsr4BackendInterface*) {}

// Narrows a resource id to an image, which is kind 2. Other kinds and ids without a resource give
// null, and the getters below turn that into 0 or a null handle.
const FfxFsr4VkResource* ImageOf(FfxFsr4BackendInterface* backend, uint32_t id) {
    const FfxFsr4VkResource* resource = ResourceOf(backend, id);
    return resource && resource->kind == 2 ? resource : nullptr;
}

// The pointers to members let one body serve both weight files. The size is zeroed before the
// context is looked up, so a null result for a missing context comes with a size of 0.
const void* CopyOf(FfxFsr4BackendInterface* backend, void* FfxFsr4VkContext::*data,
                   size_t FfxFsr4VkContext::*size, size_t* out_size) {
    if (out_size) {
        *out_size = 0;
    }
    const FfxFsr4VkContext* context = ContextOf(backend);
    if (!context) {
        return nullptr;
    }
    if (out_size) {
        *out_size = context->*size;
    }
    return context->*data;
}

} // namespace
} // namespace Vulkan::Fsr4

using namespace Vulkan::Fsr4;

extern "C" {

void ffxFsr4VkGetInstanceFunctions(FfxFsr4VkInstanceFunctions* out) {
    if (out) {
        *out = InstanceFunctions();
    }
}

// Copies the table, so the caller need not keep its own. Passing null brings the dispatcher's
// functions back.
void ffxFsr4VkSetInstanceFunctions(const FfxFsr4VkInstanceFunctions* functions) {
    g_has_replaced = functions != nullptr;
    g_replaced = functions ? *functions : FfxFsr4VkInstanceFunctions{};
}

size_t ffxFsr4VkGetScratchMemorySize(void) {
    return FFX_FSR4_VK_SCRATCH_SIZE;
}

// Builds the context in the caller's block, in order: device checks, copies of shaders and
// weights, sampler, profile queries, ring, descriptor pools. The interface in out is emptied at
// the start and filled at the end, so a caller finds it either complete or empty. The block must
// stay in place until ffxFsr4VkDestroyContext has run on it.
int32_t ffxFsr4VkCreateContext(const FfxFsr4VkContextDesc* desc, FfxFsr4BackendInterface* out) {
    if (!desc || !out || !desc->scratch) {
        return -3;
    }
    *out = {};
    // The context is built in the caller's block: it must be aligned for it.
    if (desc->scratch_size < FFX_FSR4_VK_SCRATCH_SIZE || !desc->device || !desc->physical_device ||
        reinterpret_cast<uintptr_t>(desc->scratch) % alignof(FfxFsr4VkContext) != 0) {
        return -3;
    }
    // Placement new: no memory is allocated, and each handle and count starts at zero, which the
    // failure path relies on.
    auto* context = new (desc->scratch) FfxFsr4VkContext{};
    context->device = desc->device;
    context->physical_device = desc->physical_device;
    context->allocator = desc->allocator;
    // -1 means that no frame is open; otherwise this is the index of the open frame's slot.
    context->current_slot = -1;

    const FfxFsr4VkInstanceFunctions f = InstanceFunctions();
    // The extension is checked by name before its features are trusted. Without it the other
    // features are still read into the context, and the derivatives flag is then forced to 0. The
    // returns up to the format check skip the cleanup because the context owns nothing yet.
    if (!HasDerivatives(f, context->physical_device)) {
        ReadFeatures(f, *context);
        context->derivatives = 0;
        return -8;
    }
    if (!ReadFeatures(f, *context)) {
        return -8;
    }
    // Each of these formats must be sampled with linear filtering in optimal tiling. The
    // properties start at zero, so a missing query function ends in -11 as well.
    for (const VkFormat format : {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32_SFLOAT}) {
        VkFormatProperties properties{};
        if (f.get_physical_device_format_properties) {
            f.get_physical_device_format_properties(context->physical_device, format, &properties);
        }
        constexpr VkFormatFeatureFlags needed =
            VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
        if ((properties.optimalTilingFeatures & needed) != needed) {
            return -11;
        }
    }

    // Works on a half-built context because ffxFsr4VkDestroyContext tests each handle and follows
    // the counts. From here on every failure has to leave through it, or what was made so far
    // would leak.
    const auto fail = [&](int32_t result) {
        ffxFsr4VkDestroyContext(context);
        *out = {};
        return result;
    };
    for (uint32_t slot = 0; slot < FFX_FSR4_VK_SHADER_SLOTS; ++slot) {
        const FfxFsr4VkShader& shader = desc->shaders[slot];
        // A slot with neither code nor size is left empty and is no error; only one of the two is.
        if (!shader.code && shader.size == 0) {
            continue;
        }
        // SPIR-V is a stream of 32-bit words, so a size such as 1022 cannot be a whole module.
        if (!shader.code || shader.size == 0 || shader.size % 4 != 0) {
            return fail(FFX_FSR4_VK_ERROR_SHADER);
        }
        FfxFsr4VkShaderCopy& copy = context->shaders[slot];
        // Stored in the context before it is checked, so the failure path also frees a copy that
        // the layout check rejects.
        copy.code = static_cast<uint32_t*>(CopyBytes(shader.code, shader.size));
        if (!copy.code) {
            return fail(-1);
        }
        copy.size = shader.size;
        copy.entry = shader.entry;
        const int32_t checked = CheckShaderLayout({copy.code, copy.size, copy.entry}, slot, nullptr);
        if (checked != 0) {
            return fail(checked);
        }
    }
    int32_t result = CopyWeights(desc->initializers, desc->initializers_size, context->initializers,
                                 context->initializers_size);
    // From here the steps are chained on result: once one fails the rest are skipped, and a single
    // test handles the failure.
    if (result == 0) {
        result = CopyWeights(desc->pre_pass_weights, desc->pre_pass_weights_size, context->pre_pass_weights,
                             context->pre_pass_weights_size);
    }
    if (result == 0) {
        result = CreateSampler(*context);
    }
    if (result != 0) {
        return fail(result);
    }

    // Profiling is optional: if the query pool cannot be made, the handle stays null, creation
    // goes on, and CollectProfile returns early.
    if (ProfileOn()) {
        VkPhysicalDeviceProperties properties{};
        if (f.get_physical_device_properties) {
            f.get_physical_device_properties(context->physical_device, &properties);
        }
        context->timestamp_period = properties.limits.timestampPeriod;
        const VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0,
                                         VK_QUERY_TYPE_TIMESTAMP, FFX_FSR4_VK_QUERY_COUNT, 0};
        if (VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateQueryPool(context->device, &info, context->allocator,
                                                            &context->query_pool) != VK_SUCCESS) {
            context->query_pool = VK_NULL_HANDLE;
        }
    }

    // The ring is mapped once and stays mapped until the context is destroyed. Host-coherent
    // memory makes CPU writes visible without a flush, so the ring needs both memory properties.
    result = CreateBuffer(*context, f, FFX_FSR4_VK_RING_SIZE,
                          VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                          VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                          context->ring_buffer, context->ring_memory, context->ring_memory_size);
    if (result == 0) {
        result = VULKAN_HPP_DEFAULT_DISPATCHER.vkMapMemory(context->device, context->ring_memory, 0, VK_WHOLE_SIZE, 0,
                                                           &context->ring_mapped);
        if (result != 0) {
            context->ring_mapped = nullptr;
        }
    }
    if (result == 0) {
        result = CreateDescriptorPools(*context);
    }
    if (result != 0) {
        return fail(result);
    }

    context->current_slot = -1;
    // Reached only when every step has succeeded, so no function is handed out for a context that
    // could not be finished.
    out->GetSDKVersion = GetSDKVersion;
    out->GetEffectGpuMemoryUsage = GetEffectGpuMemoryUsage;
    out->CreateBackendContext = CreateBackendContext;
    out->GetDeviceCapabilities = GetDeviceCapabilities;
    out->DestroyBackendContext = DestroyBackendContext;
    out->CreateResource = CreateResource;
    out->RegisterResource = RegisterResource;
    out->GetResource = GetResource;
    out->UnregisterResources = UnregisterResources;
    out->RegisterStaticResource = RegisterStaticResource;
    out->GetResourceDescription = GetResourceDescription;
    out->DestroyResource = DestroyResource;
    out->MapResource = MapResource;
    out->UnmapResource = UnmapResource;
    out->StageConstantBufferData = StageConstantBufferData;
    out->CreatePipeline = CreatePipeline;
    out->DestroyPipeline = DestroyPipeline;
    out->ScheduleGpuJob = ScheduleGpuJob;
    out->ExecuteGpuJobs = ExecuteGpuJobs;
    out->Reserved19 = Reserved19;
    out->Reserved20 = Reserved20;
    out->scratch = desc->scratch;
    out->scratch_size = desc->scratch_size;
    out->context = context;
    return 0;
}

// Takes the scratch block itself and not the interface. The GPU must have finished with everything
// in it, since nothing here waits. Handles and counts are cleared as they are released, so a
// second call on the same block finds nothing left to release. The block's memory remains the
// caller's.
void ffxFsr4VkDestroyContext(void* block) {
    if (!block) {
        return;
    }
    auto& context = *static_cast<FfxFsr4VkContext*>(block);
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    context.job_count = 0;
    for (FfxFsr4Pipeline& pipeline : context.pipelines) {
        DestroyPipelineRecord(context, pipeline);
    }
    for (FfxFsr4VkShaderCopy& shader : context.shaders) {
        std::free(shader.code);
        shader = {};
    }
    std::free(context.initializers);
    std::free(context.pre_pass_weights);
    context.initializers = context.pre_pass_weights = nullptr;
    context.initializers_size = context.pre_pass_weights_size = 0;
    // The count is held against the array size as well, so the loop stays inside the array
    // whatever the count says.
    for (uint32_t i = 0; i < context.resource_count && i < FFX_FSR4_VK_MAX_RESOURCES; ++i) {
        DestroyResourceRecord(context, context.resources[i]);
    }
    context.resource_count = 0;
    for (uint32_t i = 0; i < context.upload_count && i < FFX_FSR4_VK_MAX_UPLOADS; ++i) {
        DestroyUpload(context, context.uploads[i]);
    }
    context.upload_count = 0;
    // The mapping goes first, while the memory it belongs to still exists, then the buffer, and
    // last the memory it was bound to.
    if (context.ring_mapped) {
        d.vkUnmapMemory(context.device, context.ring_memory);
        context.ring_mapped = nullptr;
    }
    if (context.ring_buffer) {
        d.vkDestroyBuffer(context.device, context.ring_buffer, context.allocator);
        context.ring_buffer = VK_NULL_HANDLE;
    }
    if (context.ring_memory) {
        d.vkFreeMemory(context.device, context.ring_memory, context.allocator);
        context.ring_memory = VK_NULL_HANDLE;
    }
    context.ring_memory_size = 0;
    for (VkDescriptorPool& pool : context.descriptor_pools) {
        if (pool) {
            d.vkDestroyDescriptorPool(context.device, pool, context.allocator);
            pool = VK_NULL_HANDLE;
        }
    }
    context.current_slot = -1;
    for (FfxFsr4VkFrameSlot& slot : context.slots) {
        slot = {};
    }
    if (context.query_pool) {
        d.vkDestroyQueryPool(context.device, context.query_pool, context.allocator);
        context.query_pool = VK_NULL_HANDLE;
    }
    if (context.sampler) {
        d.vkDestroySampler(context.device, context.sampler, context.allocator);
        context.sampler = VK_NULL_HANDLE;
    }
}

// Opens a frame in the first slot that is not active. Returns 0 on success, 1 when every slot
// still waits for ffxFsr4VkRetireFrame, and a negative code without a context or when the pool
// cannot be reset. A second call while a frame is open gives the frame state error.
int32_t ffxFsr4VkBeginFrame(FfxFsr4BackendInterface* backend, uint64_t frame_id) {
    FfxFsr4VkContext* context = ContextOf(backend);
    if (!context) {
        return -3;
    }
    if (context->current_slot != -1) {
        return FFX_FSR4_VK_ERROR_FRAME_STATE;
    }
    for (uint32_t slot = 0; slot < FFX_FSR4_VK_FRAME_SLOTS; ++slot) {
        if (context->slots[slot].active) {
            continue;
        }
        if (!ResetPool(*context, slot)) {
            return -4;
        }
        // Written only after the pool was reset, so a failed reset leaves the slot free and no
        // frame open.
        context->slots[slot] = {frame_id, 0, 1};
        context->current_slot = static_cast<int32_t>(slot);
        // The caller hands its images over afresh every frame, and their
        // views change whenever its targets are remade.
        context->external_count = 0;
        return 0;
    }
    return 1;
}

// Releases each frame whose id is not above frame_id, along with its staging memory. With frames
// 5, 6 and 7 active, retiring 6 frees the slots of 5 and 6. The caller must know that the GPU has
// finished these frames, as there is no wait here, and ids have to rise from frame to frame for
// the comparison to hold.
int32_t ffxFsr4VkRetireFrame(FfxFsr4BackendInterface* backend, uint64_t frame_id) {
    FfxFsr4VkContext* context = ContextOf(backend);
    if (!context) {
        return -3;
    }
    if (context->current_slot != -1) {
        // While a frame is open, only a call that covers its id is accepted, and it closes that
        // frame too. An older id is refused before any slot has been touched.
        if (frame_id < context->slots[context->current_slot].frame_id) {
            return FFX_FSR4_VK_ERROR_FRAME_STATE;
        }
        context->current_slot = -1;
    }
    for (uint32_t slot = 0; slot < FFX_FSR4_VK_FRAME_SLOTS; ++slot) {
        FfxFsr4VkFrameSlot& s = context->slots[slot];
        if (!s.active || s.frame_id > frame_id) {
            continue;
        }
        // The queries belong to the slot, so they are read before the slot is free for another
        // frame to write them.
        CollectProfile(*context, slot);
        if (!ResetPool(*context, slot)) {
            return -4;
        }
        s = {};
    }
    // Has no step of its own: removing an entry moves the last one into its place, and that one
    // must be looked at next. With three uploads, removing index 0 puts entry 2 there and index 0
    // is tested again.
    for (uint32_t i = 0; i < context->upload_count && i < FFX_FSR4_VK_MAX_UPLOADS;) {
        FfxFsr4VkUpload& upload = context->uploads[i];
        // An upload not yet recorded into a command buffer still needs its staging data, whatever
        // its frame id.
        if (!upload.recorded || upload.frame_id > frame_id) {
            ++i;
            continue;
        }
        DestroyUpload(*context, upload);
        --context->upload_count;
        // When the removed entry was the last one, there is nothing to move. Otherwise the old
        // last place is cleared, so two entries never hold the same handles.
        if (i != context->upload_count) {
            upload = context->uploads[context->upload_count];
            context->uploads[context->upload_count] = {};
        }
    }
    return 0;
}

// Tells the context how the caller's image is used and which state it must end in. Entries are
// found by view, so a second call for the same view replaces the first. ffxFsr4VkBeginFrame
// empties the table, so the calls belong after it, once for each image and frame.
int32_t ffxFsr4VkSetExternalImageState(FfxFsr4BackendInterface* backend, const FfxFsr4VkExternalImageState* state) {
    FfxFsr4VkContext* context = ContextOf(backend);
    if (!context) {
        return -3;
    }
    // A barrier cannot move an image into the undefined or preinitialized layout, so neither is
    // accepted as the final one. The size field must match this build's structure.
    if (!state || state->size != sizeof(FfxFsr4VkExternalImageState) || !state->image || !state->view ||
        state->stage == 0 || state->final_stage == 0 || state->final_layout == VK_IMAGE_LAYOUT_UNDEFINED ||
        state->final_layout == VK_IMAGE_LAYOUT_PREINITIALIZED) {
        return FFX_FSR4_VK_ERROR_FRAME_STATE;
    }
    for (uint32_t i = 0; i < context->external_count; ++i) {
        if (context->external_images[i].view == state->view) {
            context->external_images[i] = *state;
            return 0;
        }
    }
    // Checked after the search, so a view already in a full table can still be updated.
    if (context->external_count >= FFX_FSR4_VK_MAX_EXTERNAL_IMAGES) {
        return FFX_FSR4_VK_ERROR_TABLE_FULL;
    }
    context->external_images[context->external_count++] = *state;
    return 0;
}

VkImage ffxFsr4VkGetImage(FfxFsr4BackendInterface* backend, uint32_t resource_id) {
    const FfxFsr4VkResource* image = ImageOf(backend, resource_id);
    return image ? image->image : VK_NULL_HANDLE;
}

// A width of 0 means that the id names no image.
uint32_t ffxFsr4VkGetWidth(FfxFsr4BackendInterface* backend, uint32_t resource_id) {
    const FfxFsr4VkResource* image = ImageOf(backend, resource_id);
    return image ? image->width : 0;
}

uint32_t ffxFsr4VkGetHeight(FfxFsr4BackendInterface* backend, uint32_t resource_id) {
    const FfxFsr4VkResource* image = ImageOf(backend, resource_id);
    return image ? image->height : 0;
}

// External images report 0, because their layouts come from the caller through
// ffxFsr4VkSetExternalImageState.
uint32_t ffxFsr4VkNeedsInitialTransition(FfxFsr4BackendInterface* backend, uint32_t resource_id) {
    const FfxFsr4VkResource* image = ImageOf(backend, resource_id);
    return image && !image->external ? image->needs_initial_transition : 0;
}

// ImageOf hands out a const pointer, so the write goes through the context; its answer is what
// shows that the id names an image. Other ids are ignored. Call it once the first transition is
// recorded, or the image will keep asking for one.
void ffxFsr4VkMarkImageInitialized(FfxFsr4BackendInterface* backend, uint32_t resource_id) {
    if (ImageOf(backend, resource_id)) {
        ContextOf(backend)->resources[resource_id].needs_initial_transition = 0;
    }
}

// Returns the context's own copy, which stays valid until the context is destroyed and must not be
// freed by the caller. Without a file at creation the result is null and the size 0.
const void* ffxFsr4VkGetModelInitializer(FfxFsr4BackendInterface* backend, size_t* out_size) {
    return CopyOf(backend, &FfxFsr4VkContext::initializers, &FfxFsr4VkContext::initializers_size, out_size);
}

const void* ffxFsr4VkGetPrePassWeights(FfxFsr4BackendInterface* backend, size_t* out_size) {
    return CopyOf(backend, &FfxFsr4VkContext::pre_pass_weights, &FfxFsr4VkContext::pre_pass_weights_size, out_size);
}

} // extern "C"
