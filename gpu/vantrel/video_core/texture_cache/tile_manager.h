// Conversion between the guest's tiled layouts and a linear layout on the
// host GPU: one compute pipeline per tile mode, element size, sample count
// and direction, built on first use from embedded SPIR-V.
#pragma once

#include <span>
#include <unordered_map>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

struct Image;

// A range of a GPU buffer.
struct BufferRange {
    vk::Buffer buffer;
    u64 offset = 0;
    u64 size = 0;
};

// What the tile manager takes from the transfer runtime: room for the
// per-dispatch parameter block, device-local staging space, barrier
// tracking and image downloads. Calls happen while GPU work is recorded.
class TilingRuntime {
public:
    virtual ~TilingRuntime() = default;
    // Copies the bytes into uniform-buffer memory aligned for a uniform
    // binding and valid until the current submission has passed.
    virtual BufferRange UploadUniform(std::span<const u8> bytes) = 0;
    // Device-local scratch of `size` bytes, valid likewise.
    virtual BufferRange RequestStaging(u64 size) = 0;
    virtual void FlushBarriers() = 0;
    // The range is accessed with that stage and access; a later conflicting
    // access gets a barrier.
    virtual void AccessBuffer(vk::Buffer buffer, u64 offset, u64 size, vk::PipelineStageFlags2 stage,
                              vk::AccessFlags2 access) = 0;
    // Records the image-to-buffer copies; nothing waits.
    virtual void DownloadImage(Image& image, vk::Buffer buffer, std::span<vk::BufferImageCopy> copies) = 0;
};

// The embedded module of a family and element size; empty for a size
// without one.
std::span<const u32> TilingShaderModule(bool macro, u32 bits_per_element);

class TileManager {
public:
    struct TilingKey {
        AmdGpu::TileMode tile_mode;
        u32 num_bits;
        u32 num_samples;
        bool is_tiler;
        bool operator==(const TilingKey&) const = default;
        struct Hash {
            std::size_t operator()(const TilingKey& key) const noexcept;
        };
    };

    TileManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, TilingRuntime& runtime);
    ~TileManager();
    TileManager(const TileManager&) = delete;
    TileManager& operator=(const TileManager&) = delete;

    vk::Pipeline GetTilingPipeline(const ImageInfo& info, bool is_tiler);

    // Where the image's linear data lies after the recorded dispatch; the
    // input itself for a linear image.
    BufferRange DetileImage(vk::Buffer in_buffer, u64 in_offset, const ImageInfo& info);

    // Writes the image in the guest's layout into out_buffer at out_offset.
    // `copies` has one copy per level whose buffer offsets are the levels'
    // guest offsets; they are moved by the base offsets in place.
    void TileImage(Image& image, std::span<vk::BufferImageCopy> copies, vk::Buffer out_buffer, u64 out_offset);

    // Tiles linear data (levels back to back) into out_buffer at out_offset.
    void TileLinear(const BufferRange& linear, const ImageInfo& info, u32 num_mips, vk::Buffer out_buffer,
                    u64 out_offset);

    // One level's dispatch: x groups of 64 runs cover a row, y the rows of a
    // slice, z the slices. A run is a micro tile's row of 8 elements (16 of 8
    // bits, 1 of 96 or 128 bits).
    struct LevelGroups {
        u32 x = 0;
        u32 y = 0;
        u32 z = 0;
        u64 Count() const { return u64{x} * y * z; }
    };
    static LevelGroups GroupsOfLevel(const ImageInfo& info, u32 level);
    // The groups of the first `num_mips` levels together.
    static u64 NumGroups(const ImageInfo& info, u32 num_mips);
    static u64 NumGroups(const ImageInfo& info) { return NumGroups(info, info.levels); }
    // Elements of one invocation's run.
    static u32 RunElements(u32 bits_per_element) {
        return bits_per_element == 8 ? 16 : bits_per_element <= 64 ? 8 : 1;
    }

    // One level's dispatch with a parameter block that describes the levels
    // up to it; the shader moves the last level described.
    void RecordTilingDispatch(vk::Pipeline pipeline, const vk::DescriptorBufferInfo& tiled,
                              const vk::DescriptorBufferInfo& linear, const vk::DescriptorBufferInfo& params,
                              LevelGroups groups);
    // Bytes of specialisation data a pipeline of the description receives.
    static u32 SpecializationSize(const ImageInfo& info);

    std::size_t NumPipelines() const { return pipelines.size(); }

private:
    BufferRange UploadParams(const ImageInfo& info, u32 num_mips);
    // A dispatch per level, each with its own parameter block.
    void DispatchLevels(vk::Pipeline pipeline, const ImageInfo& info, u32 num_mips,
                        const vk::DescriptorBufferInfo& tiled, const vk::DescriptorBufferInfo& linear);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    TilingRuntime& runtime;
    vk::UniqueDescriptorSetLayout desc_layout;
    vk::UniquePipelineLayout pipeline_layout;
    std::unordered_map<TilingKey, vk::UniquePipeline, TilingKey::Hash> pipelines;
};

} // namespace VideoCore
