// The overlay's own Vulkan renderer for ImGui's draw lists: one pipeline per
// colour format, push constants for the transform, one push descriptor per
// draw command for its texture, and the managed textures with their uploads
// on the present command buffer. Memory the GPU may still read is kept until
// the present scheduler's tick that used it has completed.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <vk_mem_alloc.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

struct ImDrawData;

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace KwOverlay {

// An RGBA picture on the device. Made on the render thread; drawn through
// its pointer as the ImTextureID.
class Texture {
public:
    enum class Status : u8 {
        WantCreate,  // pixels wait for their upload
        Ok,          // on the device
        WantDestroy, // retired: destroyed once the frames that drew it are done
        Destroyed,   // no device objects left; the owner frees it
    };
    Status status = Status::WantCreate;
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> pixels;
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    vk::ImageView view;
    // The present tick of the last frame that drew it (0: none).
    u64 last_tick = 0;
};

class Renderer {
public:
    // Null when a device object cannot be made.
    static std::unique_ptr<Renderer> Start(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                                           vk::Format surface_format);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    Texture* Create(u32 width, u32 height, const u8* rgba);
    // A texture that was never uploaded is destroyed at once.
    void Retire(Texture* texture);
    // Forgets a destroyed texture.
    void Free(Texture* texture);
    std::size_t Textures() const { return textures.size(); }

    // Uploads waiting textures, destroys retired ones whose frames are done,
    // then draws the lists into the view inside its own rendering scope. The
    // caller holds the scheduler's submit mutex only around the draw.
    void Record(vk::CommandBuffer cmdbuf, vk::ImageView view, vk::Extent2D extent, vk::Format format,
                const ImDrawData* draw_data);

private:
    struct HostBuffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VmaAllocation allocation = nullptr;
        void* mapped = nullptr;
        u64 size = 0;
    };
    // The vertex and index memory of one recorded frame.
    struct FrameMemory {
        HostBuffer vertices;
        HostBuffer indices;
        u64 tick = 0;
    };
    struct Staging {
        HostBuffer buffer;
        u64 tick = 0;
    };

    Renderer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, vk::Format surface_format);
    bool CreateObjects();
    vk::Pipeline PipelineFor(vk::Format format);
    bool Allocate(HostBuffer& out, u64 size, vk::BufferUsageFlags usage);
    void Release(HostBuffer& buffer);
    bool Completed(u64 tick);
    void Upkeep(vk::CommandBuffer cmdbuf, u64 tick);
    bool Upload(vk::CommandBuffer cmdbuf, Texture& texture, u64 tick);
    void DestroyImage(Texture& texture);
    FrameMemory* FreeFrame();
    void Draw(vk::CommandBuffer cmdbuf, vk::Extent2D extent, vk::Pipeline pipeline, const ImDrawData& draw_data,
              FrameMemory& frame, u64 tick);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    vk::Device device;
    VmaAllocator allocator;
    vk::Format surface_format;
    vk::Sampler sampler;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout pipeline_layout;
    vk::ShaderModule vertex_shader;
    vk::ShaderModule fragment_shader;
    std::vector<std::pair<vk::Format, vk::Pipeline>> pipelines;
    std::vector<std::unique_ptr<Texture>> textures;
    std::vector<FrameMemory> frames;
    std::vector<Staging> staging;
    // Reused by every Record: filled with the textures to upload.
    std::vector<vk::ImageMemoryBarrier2> barriers;
    // The semaphore is read from the device at most once a Record: with many
    // frames in flight every incomplete one would otherwise ask again.
    bool refreshed = false;
};

} // namespace KwOverlay
