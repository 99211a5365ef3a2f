// The replacement of the game's buffer-copy compute shader: its copy list is
// read on the host, neighbouring copies are merged into groups, and each
// group becomes one compute dispatch of our own copy shader or one buffer
// copy.
#pragma once

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace AmdGpu {
struct ComputeProgram;
struct Regs;
} // namespace AmdGpu

namespace Shader {
struct Info;
}

namespace VideoCore {
class Buffer;
class StreamBuffer;
} // namespace VideoCore

namespace Vulkan {

class Runtime;

// Bit 43 of the toggle mask: no compute copy, every group is a buffer copy.
inline constexpr u64 kToggleHleMultiCopy = u64{1} << 43;

// The program hash of the game's copy shader.
inline constexpr u64 kCopyShaderHash = 0xFEFEBF9F;

// What the replacement takes from the rasterizer.
class HleCopyHost {
public:
    virtual ~HleCopyHost() = default;
    virtual Runtime& GetRuntime() = 0;
    // The host buffer holding the guest range and the range's offset in it;
    // `written` tells the buffer cache that the GPU writes it.
    virtual std::pair<const VideoCore::Buffer*, u64> ObtainBuffer(u64 address, u64 size, bool written) = 0;
    virtual VideoCore::StreamBuffer& GetStreamBuffer() = 0;
    // The guest bytes of the range; empty when it is not mapped.
    virtual std::span<const u8> GuestBytes(u64 address, u64 size) = 0;
};

// The compute copy's layouts and pipeline, made on first use and owned by
// the transfer runtime (destroyed with it, while the device lives).
struct HleCopyPipeline {
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
};
std::unique_ptr<HleCopyPipeline> CreateHleCopyPipeline(vk::Device device);

// False when the shader is not the copy shader, or when its descriptors are
// of a shape the replacement does not take (then the game's shader runs);
// true when the dispatch was replaced.
bool ExecuteShaderHLE(const Shader::Info& info, const AmdGpu::Regs& regs, const AmdGpu::ComputeProgram& cs_program,
                      HleCopyHost& host);

// Records the regions as one dispatch; false (nothing recorded) for 7
// regions or fewer, an offset or size that is not a multiple of 4, or with
// bit 43 set.
bool MultiCopy(HleCopyHost& host, const VideoCore::Buffer* src, const VideoCore::Buffer* dst,
               std::span<const vk::BufferCopy> regions);

// KW_COPY_MERGE_KB as a byte limit: unset gives 64 KiB, a value that is no
// number gives 0 (no merging).
u64 ParseMergeLimit(const char* value);

// Splits the regions, in list order, into groups whose source and
// destination spans stay within the limit; returns the group sizes.
std::vector<u32> GroupRegions(std::span<const vk::BufferCopy> regions, u64 limit);

} // namespace Vulkan
