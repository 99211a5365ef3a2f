// The FSR 4.1.1 replay's object: construction, the resources of one variant
// and output size, and their release.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/durable_file.h"
#include "kw_settings_environment.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr411_impl.h"

namespace Fsr411 {

namespace {

// Builds and releases the Vulkan objects that the replay's passes run on. The constructor gathers
// device limits and the push-descriptor function; Create then discards the previous set and makes
// the sampler, the passes, the images and the buffers, in an order where later steps use earlier
// ones. A step that fails returns false and leaves its partial objects in the members, where the
// next Destroy finds them. Destroy can be repeated, and both Create and the destructor rely on it.
// None of this waits for the device, so the caller must make sure no submitted work still uses the
// old objects.
constexpr VkImageUsageFlags kImageUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                          VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;

// The first memory type allowed by the mask that has every wanted flag.
int32_t MemoryType(const VkPhysicalDeviceMemoryProperties& properties, uint32_t allowed, VkMemoryPropertyFlags wanted) {
    // Bit i of the mask stands for memory type i, so a mask of 0b1010 tries types 1 and 3 only. A
    // type with more flags than wanted still matches, and -1 means that none does.
    for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) && (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

bool ProfilingAsked() {
    return KwSettings::EnvOn(KwSettings::Env::Fsr4Profile);
}

} // namespace

Upscaler::Impl::Impl(VkPhysicalDevice physical_device_, VkDevice device_, std::string directory_)
    : physical_device{physical_device_}, device{device_}, directory{std::move(directory_)} {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    d.vkGetPhysicalDeviceMemoryProperties(physical_device, &memory_properties);
    VkPhysicalDeviceProperties properties{};
    d.vkGetPhysicalDeviceProperties(physical_device, &properties);
    // Vulkan's alignment limits are powers of two, so the larger value is a multiple of the
    // smaller: a device limit of 64 gives 256, and one of 512 stays 512. Create sizes the
    // constants buffer with it.
    uniform_alignment = std::max<uint64_t>(256, properties.limits.minUniformBufferOffsetAlignment);
    timestamp_period = properties.limits.timestampPeriod;
    // The pointer is null when the device was created without the extension. The constructor
    // cannot report that, so Create tests it.
    push_descriptor =
        reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(d.vkGetDeviceProcAddr(device, "vkCmdPushDescriptorSetKHR"));
    if (ProfilingAsked()) {
        VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        info.queryType = VK_QUERY_TYPE_TIMESTAMP;
        // 8 slots of 30 queries make 240, and each slot has one query more than there are passes.
        info.queryCount = kSlots * kQueriesPerSlot;
        // A failure only leaves the handle null, so construction goes on without a query pool.
        if (d.vkCreateQueryPool(device, &info, nullptr, &query_pool) != VK_SUCCESS) {
            query_pool = VK_NULL_HANDLE;
        }
    }
}

// The variant argument must not refer to the member of the same name, because Destroy clears that
// member before it is copied.
bool Upscaler::Impl::Create(const std::string& variant_, uint32_t w, uint32_t h, bool large_tier) {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    Destroy();
    if (!push_descriptor) {
        return Fail("VK_KHR_push_descriptor is required");
    }
    // Must be set before the passes and the initializer are loaded, since both build their paths
    // from it.
    variant = variant_;
    width = w;
    height = h;

    VkSamplerCreateInfo sampler_info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler_info.magFilter = VK_FILTER_LINEAR;
    sampler_info.minFilter = VK_FILTER_LINEAR;
    sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    sampler_info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // This equals VK_LOD_CLAMP_NONE, so the level of detail has no upper clamp.
    sampler_info.maxLod = 1000.0f;
    if (d.vkCreateSampler(device, &sampler_info, nullptr, &sampler) != VK_SUCCESS) {
        sampler = VK_NULL_HANDLE;
        return Fail("sampler creation failed");
    }

    // Runs after the sampler exists, because each pass with a sampler binding builds the handle
    // into its set layout.
    for (uint32_t i = 0; i < kPassCount; ++i) {
        if (!LoadPass(i)) {
            return false;
        }
    }

    const std::string path = directory + "/" + variant + "/initializer.bin";
    std::vector<u8> bytes;
    const bool read = static_cast<bool>(Common::FS::ReadBounded(path, kInitializerSize, bytes));
    initializer.assign(bytes.begin(), bytes.end());
    // The size must match exactly, not just stay within the limit, as the copy into the staging
    // buffer below takes kInitializerSize bytes without a further test.
    if (!read || initializer.size() != kInitializerSize) {
        return Fail("missing or wrong " + path);
    }

    // Divides by 16 and rounds up: 1080 gives 1095 >> 4 = 68, so a partial block at the edge still
    // gets a texel.
    const uint32_t aw = (w + 15) >> 4, ah = (h + 15) >> 4;
    // The rows follow the order of ImageIndex, so both must change together.
    const struct {
        VkFormat format;
        uint32_t w, h;
    } plan[8] = {{VK_FORMAT_R8G8B8A8_UNORM, w, h},          {VK_FORMAT_R16G16B16A16_SFLOAT, w, h},
                 {VK_FORMAT_R16G16B16A16_SFLOAT, w, h},     {VK_FORMAT_R16G16B16A16_SFLOAT, w, h},
                 {VK_FORMAT_R32_SFLOAT, 2, 1},              {VK_FORMAT_R32_SFLOAT, 2, 1},
                 {VK_FORMAT_R32_UINT, 1, 1},                {VK_FORMAT_R32_SFLOAT, aw, ah}};
    for (uint32_t i = 0; i < 8; ++i) {
        if (!MakeImage(images[i], plan[i].format, plan[i].w, plan[i].h)) {
            return false;
        }
    }
    // Stops at the first buffer that fails. The scratch and initializer buffers are device-local,
    // and the other three are mapped for writing by the CPU. With an alignment of 256 the
    // constants buffer takes 4 * 8 * 256 = 8192 bytes, which is four aligned blocks for each slot.
    if (!MakeBuffer(buffers[kScratch], large_tier ? kScratchLarge : kScratchSmall,
                    VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false) ||
        !MakeBuffer(buffers[kInitializerBuffer], kInitializerSize,
                    VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false) ||
        !MakeBuffer(buffers[kStaging], kInitializerSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true) ||
        !MakeBuffer(buffers[kConstants], 4 * kSlots * uniform_alignment, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true) ||
        !MakeBuffer(buffers[kTensorSizes], kTensorSizesSize, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true)) {
        return false;
    }

    std::memcpy(buffers[kStaging].mapped, initializer.data(), kInitializerSize);
    auto* sizes = static_cast<uint32_t*>(buffers[kTensorSizes].mapped);
    std::memset(sizes, 0, kTensorSizesSize);
    // Rounding up to a multiple of 8 keeps the shifts below exact, since the largest is 3: a width
    // of 1366 becomes 1368, and 1368 >> 3 is 171.
    const uint32_t w8 = (w + 7) & ~7u, h8 = (h + 7) & ~7u;
    // Each entry takes four 32-bit words, of which the last two stay zero from the memset. The 17
    // entries fill 17 * 16 = 272 bytes, which is kTensorSizesRange.
    for (uint32_t k = 0; k < 17; ++k) {
        sizes[4 * k] = w8 >> kShift[k];
        sizes[4 * k + 1] = h8 >> kShift[k];
    }
    // Set only after every step has succeeded. Destroy cleared it at the start, so a failed Create
    // leaves it false.
    created = true;
    prev_pre_exposure = 0.0f;
    return true;
}

bool Upscaler::Impl::Allocate(const VkMemoryRequirements& requirements, VkMemoryPropertyFlags wanted,
                              VkDeviceMemory& memory) {
    // The requirements' type mask limits the choice, so memory with the wanted flags may exist and
    // still be refused for this resource.
    const int32_t type = MemoryType(memory_properties, requirements.memoryTypeBits, wanted);
    if (type < 0) {
        return Fail("no memory type");
    }
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = static_cast<uint32_t>(type);
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateMemory(device, &allocate, nullptr, &memory) != VK_SUCCESS) {
        memory = VK_NULL_HANDLE;
        return Fail("out of memory");
    }
    return true;
}

// Handles go straight into img as they are made, so after a failure Destroy can release whatever
// part exists.
bool Upscaler::Impl::MakeImage(Img& img, VkFormat format, uint32_t w, uint32_t h) {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {w, h, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = kImageUsage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // The image starts without defined contents or a usable layout, so a barrier must move it out
    // of UNDEFINED before a shader uses it.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (d.vkCreateImage(device, &info, nullptr, &img.image) != VK_SUCCESS) {
        img.image = VK_NULL_HANDLE;
        return Fail("image creation failed");
    }
    VkMemoryRequirements requirements{};
    d.vkGetImageMemoryRequirements(device, img.image, &requirements);
    if (!Allocate(requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, img.memory)) {
        return false;
    }
    if (d.vkBindImageMemory(device, img.image, img.memory, 0) != VK_SUCCESS) {
        return false;
    }
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = img.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (d.vkCreateImageView(device, &view, nullptr, &img.view) != VK_SUCCESS) {
        img.view = VK_NULL_HANDLE;
        return Fail("image view creation failed");
    }
    return true;
}

bool Upscaler::Impl::MakeBuffer(Buf& buf, uint64_t size, uint32_t usage, bool host_visible) {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (d.vkCreateBuffer(device, &info, nullptr, &buf.buffer) != VK_SUCCESS) {
        buf.buffer = VK_NULL_HANDLE;
        return Fail("buffer creation failed");
    }
    VkMemoryRequirements requirements{};
    d.vkGetBufferMemoryRequirements(device, buf.buffer, &requirements);
    // Coherent memory makes CPU writes visible to the device without explicit flushes, which the
    // plain memcpy in Create depends on.
    const VkMemoryPropertyFlags wanted = host_visible
                                             ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT
                                             : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    if (!Allocate(requirements, wanted, buf.memory)) {
        return false;
    }
    if (d.vkBindBufferMemory(device, buf.buffer, buf.memory, 0) != VK_SUCCESS) {
        return false;
    }
    // This is the requested size; the allocation behind it may be larger.
    buf.size = size;
    // The mapping stays open for the buffer's whole life. No unmap call is needed, since freeing
    // the memory ends it.
    if (host_visible && d.vkMapMemory(device, buf.memory, 0, VK_WHOLE_SIZE, 0, &buf.mapped) != VK_SUCCESS) {
        buf.mapped = nullptr;
        return Fail("map failed");
    }
    return true;
}

// Skips null handles and resets each entry after release, so it may run on a partly built set or
// twice in a row. The query pool, the frame counter and the error text are left as they are.
void Upscaler::Impl::Destroy() {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    for (Pass& pass : passes) {
        if (pass.pipeline) {
            d.vkDestroyPipeline(device, pass.pipeline, nullptr);
        }
        if (pass.pipeline_layout) {
            d.vkDestroyPipelineLayout(device, pass.pipeline_layout, nullptr);
        }
        if (pass.set_layout) {
            d.vkDestroyDescriptorSetLayout(device, pass.set_layout, nullptr);
        }
        // Also empties the reflected bindings. Reflect appends to that list and ignores binding
        // numbers already in it, so old entries would hide those of the next variant.
        pass = Pass{};
    }
    if (sampler) {
        d.vkDestroySampler(device, sampler, nullptr);
        sampler = VK_NULL_HANDLE;
    }
    slot_timestamps.fill(0);
    for (Img& img : images) {
        // The view goes before its image, and the memory is freed last, once nothing is bound to
        // it.
        if (img.view) {
            d.vkDestroyImageView(device, img.view, nullptr);
        }
        if (img.image) {
            d.vkDestroyImage(device, img.image, nullptr);
        }
        if (img.memory) {
            d.vkFreeMemory(device, img.memory, nullptr);
        }
        img = Img{};
    }
    for (Buf& buf : buffers) {
        if (buf.buffer) {
            d.vkDestroyBuffer(device, buf.buffer, nullptr);
        }
        if (buf.memory) {
            d.vkFreeMemory(device, buf.memory, nullptr);
        }
        buf = Buf{};
    }
    variant.clear();
    created = false;
    uploaded = false;
}

Upscaler::Upscaler(VkPhysicalDevice physical_device, VkDevice device, std::string directory)
    : impl{std::make_unique<Impl>(physical_device, device, std::move(directory))} {}

// Defined here because the unique_ptr needs the complete Impl to delete it. The query pool is
// released separately since it belongs to the constructor and survives each Create. The device
// must still be alive at this point.
Upscaler::~Upscaler() {
    impl->Destroy();
    if (impl->query_pool) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyQueryPool(impl->device, impl->query_pool, nullptr);
    }
}

// Refers to the member itself, so a later failure changes the text behind the reference. Create
// does not clear it on success.
const std::string& Upscaler::Error() const {
    return impl->error;
}

// Before the first Create the variant is empty and both sizes are 0, giving " output 0x0".
std::string Upscaler::Describe() const {
    return impl->variant + " output " + std::to_string(impl->width) + "x" + std::to_string(impl->height);
}

bool Upscaler::Record(const Frame& frame) {
    return impl->Record(frame);
}

} // namespace Fsr411
