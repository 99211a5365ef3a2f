// Runs the transfer runtime's image operations on the device in a fresh
// process per scenario: clears, uploads, downloads, resolves, image copies,
// backings of other sample counts, transfer marks, the copy-shader
// replacement and the blit helper's draws. Prints "name value" facts; texels
// are read back, those of multisampled images sample by sample.
#include <vulkan/vulkan.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/register_types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_frame_profiler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_shader_hle.h"
#include "video_core/renderer_vulkan/transfer/vk_stream_buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_transfer_mark.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image.h"
#include "blit_probe_fetch.h"
#include "blit_probe_fill.h"
#include "vk_probe_facts.h"

namespace {

using AmdGpu::ImageType;
using probe::Fact;
using VideoCore::Image;
using VideoCore::ImageInfo;
using VideoCore::MemoryType;

// Has main pick one scenario by name, which builds a Rig holding the scheduler, the runtime and
// the images, records operations through the runtime and reads results back with Rig::Read. How an
// operation was done is seen from the runtime's barrier count and from the global `counts`, filled
// by wrappers that CountCommands puts into the Vulkan dispatch table. FakeBlitter and FakeProfiler
// note what they are asked, while the blit scenarios draw with the real helper. Results are
// printed and not judged here, so a scenario returns 0 even if a value is bad. FactS serves names
// put together at run time.
void FactS(const std::string& name, unsigned long long value) {
    std::printf("%s %llu\n", name.c_str(), value);
}

// Calls of a few transfer commands, counted on their way to the driver.
struct Counts {
    u32 copy_image = 0, resolve = 0, to_buffer = 0, to_image = 0, dispatch = 0, copy_buffer = 0, barriers = 0;
    // The largest number of image barriers seen in a single barrier command, which shows whether a
    // long list was split.
    u32 most_image_barriers = 0;
    // One entry for each image copy or buffer copy command, in call order; back() is therefore the
    // latest of either kind.
    std::vector<u32> copy_regions;
};
// Global because the wrappers are plain function pointers and cannot carry state. Scenarios reset
// it just before the call they want to measure.
Counts counts;
// The entry points that were in the table before the wrappers, to which the wrappers pass their
// calls on.
PFN_vkCmdCopyImage fwd_copy = nullptr;
PFN_vkCmdResolveImage fwd_resolve = nullptr;
PFN_vkCmdCopyImageToBuffer fwd_to_buffer = nullptr;
PFN_vkCmdCopyBufferToImage fwd_to_image = nullptr;
PFN_vkCmdDispatch fwd_dispatch = nullptr;
PFN_vkCmdCopyBuffer fwd_copy_buffer = nullptr;
PFN_vkCmdPipelineBarrier2 fwd_barrier = nullptr;

// Needs a dispatch table that is already loaded, hence after the instance exists, and may run once
// per process. A second call would store the wrappers as their own targets, and the first counted
// command would then call itself without end.
void CountCommands() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    fwd_copy = d.vkCmdCopyImage;
    fwd_resolve = d.vkCmdResolveImage;
    fwd_to_buffer = d.vkCmdCopyImageToBuffer;
    fwd_to_image = d.vkCmdCopyBufferToImage;
    fwd_dispatch = d.vkCmdDispatch;
    fwd_copy_buffer = d.vkCmdCopyBuffer;
    fwd_barrier = d.vkCmdPipelineBarrier2;
    // A lambda without captures converts to the function pointer the table holds. The arguments go
    // on unchanged, so counting does not alter what the driver does.
    d.vkCmdCopyImage = [](VkCommandBuffer c, VkImage s, VkImageLayout sl, VkImage t, VkImageLayout tl, uint32_t n,
                          const VkImageCopy* r) {
        ++counts.copy_image;
        counts.copy_regions.push_back(n);
        fwd_copy(c, s, sl, t, tl, n, r);
    };
    d.vkCmdResolveImage = [](VkCommandBuffer c, VkImage s, VkImageLayout sl, VkImage t, VkImageLayout tl, uint32_t n,
                             const VkImageResolve* r) {
        ++counts.resolve;
        fwd_resolve(c, s, sl, t, tl, n, r);
    };
    d.vkCmdCopyImageToBuffer = [](VkCommandBuffer c, VkImage s, VkImageLayout sl, VkBuffer b, uint32_t n,
                                  const VkBufferImageCopy* r) {
        ++counts.to_buffer;
        fwd_to_buffer(c, s, sl, b, n, r);
    };
    d.vkCmdCopyBufferToImage = [](VkCommandBuffer c, VkBuffer b, VkImage t, VkImageLayout tl, uint32_t n,
                                  const VkBufferImageCopy* r) {
        ++counts.to_image;
        fwd_to_image(c, b, t, tl, n, r);
    };
    d.vkCmdDispatch = [](VkCommandBuffer c, uint32_t x, uint32_t y, uint32_t z) {
        ++counts.dispatch;
        fwd_dispatch(c, x, y, z);
    };
    d.vkCmdCopyBuffer = [](VkCommandBuffer c, VkBuffer s, VkBuffer t, uint32_t n, const VkBufferCopy* r) {
        ++counts.copy_buffer;
        counts.copy_regions.push_back(n);
        fwd_copy_buffer(c, s, t, n, r);
    };
    d.vkCmdPipelineBarrier2 = [](VkCommandBuffer c, const VkDependencyInfo* i) {
        ++counts.barriers;
        // Keeps a maximum and not a sum, so small barriers recorded before or after a large one do
        // not hide it.
        counts.most_image_barriers = std::max(counts.most_image_barriers, i->imageMemoryBarrierCount);
        fwd_barrier(c, i);
    };
}

// Fills in a description directly, without guest registers. The defaults give one level, one layer
// and one sample of a 2D colour image.
ImageInfo Describe(vk::Format format, u32 width, u32 height, u32 levels = 1, u32 layers = 1,
                   ImageType type = ImageType::Color2D, u32 depth = 1, u32 samples = 1) {
    ImageInfo info;
    info.pixel_format = format;
    info.type = type;
    info.width = width;
    info.height = height;
    info.depth = depth;
    info.levels = levels;
    info.layers = layers;
    info.num_samples = samples;
    // Both counts start equal; ColorDepth changes this one alone to stand for a guest that asked
    // for more samples.
    info.num_fragments = samples;
    info.pitch = width;
    info.props.is_volume = type == ImageType::Color3D;
    // Knows only the depth and block formats that the scenarios use; a new one has to be added
    // here or it is treated as colour.
    info.props.is_depth = format == vk::Format::eD32Sfloat || format == vk::Format::eD16Unorm;
    info.props.is_block = format == vk::Format::eBc1RgbaUnormBlock;
    for (u32 level = 0; level < levels; ++level) {
        // Halves per level and stops at 1: a width of 16 gives 16, 8 and 4 for levels 0 to 2.
        info.mips_layout[level].pitch = std::max(1u, width >> level);
        info.mips_layout[level].height = std::max(1u, height >> level);
    }
    info.guest_address = 0x100000;
    info.guest_size = width * height * 4;
    return info;
}

// Records what the runtime asks of the blit helper.
struct FakeBlitter final : Vulkan::MsBlitter {
    // Draws nothing, so an image that went through here does not have its contents copied. A
    // scenario using it can check the request but not the texels.
    void CopyBetweenMsImages(u32, u32, u32 samples, vk::Format, bool src_msaa, vk::Image, vk::Image) override {
        ++copies;
        last_samples = samples;
        last_src_msaa = src_msaa;
    }
    void ReinterpretColorAsMsDepth(u32, u32, u32 samples, vk::Format, vk::Format, vk::Image, vk::Image) override {
        ++reinterprets;
        last_samples = samples;
    }
    // `last_samples` is shared by both calls and holds the value of the latest, so it has to be
    // read before another request is made.
    u32 copies = 0, reinterprets = 0, last_samples = 0;
    bool last_src_msaa = false;
};

struct Rig {
    // The runtime is built from the scheduler, so the scheduler has to be declared, and thereby
    // constructed, first.
    explicit Rig(const Vulkan::Instance& instance_) : instance{instance_}, scheduler{instance, true},
                                                      runtime{instance, scheduler} {
        // Points at a member of this object, so a Rig must stay where it was built. The Blit
        // scenario replaces the pointer with a real helper.
        runtime.blit_helper = &blitter;
    }
    // Runs before the members are destroyed, so images and views go only after the device has
    // finished with them. Buffers that a scenario declares after its rig are destroyed earlier
    // than this, so work on them must be finished by the scenario itself.
    ~Rig() { scheduler.Finish(); }
    // A deque keeps its elements in place when it grows, so the references handed out here stay
    // valid over later calls.
    Image& Make(const ImageInfo& info) { return images.emplace_back(instance, &runtime, views, info); }

    // Level `level`, all layers, tightly packed at offset 0 of `buffer`.
    void Download(Image& image, VideoCore::Buffer& buffer, u32 level = 0) {
        vk::BufferImageCopy region{};
        // The aspect comes from the image, so the same helper reads colour and depth.
        region.imageSubresource = {image.aspect_mask, level, 0, image.info.layers};
        region.imageExtent = vk::Extent3D{std::max(1u, image.info.width >> level),
                                          std::max(1u, image.info.height >> level),
                                          std::max(1u, image.info.depth >> level)};
        runtime.DownloadImage(&image, &buffer, std::span(&region, 1));
    }
    // Sets the integer member of the clear value, as the R32 integer format needs; ClearF below is
    // for float and unorm formats. The range is one level from `level` and `layers` layers from
    // `layer`.
    void Clear(Image& image, u32 level, u32 layer, std::array<u32, 4> colour, u32 layers = 1) {
        vk::ClearValue value{};
        value.color.uint32 = colour;
        runtime.ClearImage(&image, {level, layer, 1, layers}, value);
    }
    void ClearF(Image& image, u32 layer, std::array<float, 4> colour, u32 layers = 1) {
        vk::ClearValue value{};
        value.color.float32 = colour;
        runtime.ClearImage(&image, {0, layer, 1, layers}, value);
    }
    // Waits for the recorded work and makes the buffer's bytes readable.
    const u32* Read(VideoCore::Buffer& buffer) {
        // Barriers that are still pending must be recorded before the host barrier, and the wait
        // comes after both. Without this order the mapped bytes could be read before the copy into
        // them is visible.
        runtime.FlushBarriers();
        scheduler.Record([](vk::CommandBuffer cmdbuf) { probe::HostBarrier(cmdbuf); });
        scheduler.Finish();
        // Host memory need not be coherent, so stale cached bytes are dropped before the read.
        buffer.Invalidate(0, buffer.SizeBytes());
        // Points into the mapped buffer and not to a copy: the next download into the same buffer
        // changes what an older pointer shows.
        return reinterpret_cast<const u32*>(buffer.Mapped().data());
    }

    const Vulkan::Instance& instance;
    // Declared before the runtime and the images, and so destroyed after them.
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    FakeBlitter blitter;
    // Declared before the images so that the views go first.
    std::deque<Image> images;
    Common::SlotVector<VideoCore::ImageView> views;
};

constexpr vk::Format kRgba = vk::Format::eR8G8B8A8Unorm;
// An integer format, so that a cleared value is read back bit for bit without conversion.
constexpr vk::Format kR32 = vk::Format::eR32Uint;

int Clear(const Vulkan::Instance& instance) {
    CountCommands();
    Rig rig{instance};
    Image& image = rig.Make(Describe(kR32, 16, 16));
    VideoCore::Buffer out(instance, 0, 16 * 16 * 4, MemoryType::HostUncached, "Out");
    rig.Clear(image, 0, 0, {0xA1B2C3D4u, 0, 0, 0});
    Fact("flags_after_clear", image.flags);
    const u64 before = rig.runtime.BarriersRecorded();
    // Uses another value than the first clear, so the texel check below fails if the two writes
    // land in the wrong order.
    rig.Clear(image, 0, 0, {0x01020304u, 0, 0, 0});
    // The image is already set up for a clear by the first one, so the difference shows what a
    // clear straight after a clear costs.
    Fact("second_clear_barriers", rig.runtime.BarriersRecorded() - before);
    rig.Download(image, out);
    const u32* texels = rig.Read(out);
    bool all = true;
    // All 16 x 16 texels are compared.
    for (u32 i = 0; i < 256; ++i) {
        all = all && texels[i] == 0x01020304u;
    }
    Fact("clear_texels", all);
    return 0;
}

int RoundTrip(const Vulkan::Instance& instance) {
    CountCommands();
    Rig rig{instance};
    Image& image = rig.Make(Describe(kR32, 32, 8, 1, 2));
    VideoCore::Buffer in(instance, 0, 32 * 8 * 2 * 4, MemoryType::HostUncached, "In");
    // The texels take 32 x 8 x 2 x 4 = 2048 bytes. The room behind them leaves a range at offset
    // 4096 that the first download does not touch.
    VideoCore::Buffer out(instance, 0, 32 * 8 * 2 * 4 + 4096, MemoryType::HostUncached, "Out");
    u32* words = reinterpret_cast<u32*>(in.Mapped().data());
    for (u32 i = 0; i < 32 * 8 * 2; ++i) {
        // Multiplying by an odd number gives a different word for every index, so a texel that
        // ends up in the wrong place is noticed.
        words[i] = i * 2654435761u;
    }
    // Makes the words written through the mapping visible to the device, in case the memory is not
    // coherent.
    in.Flush(0, in.SizeBytes());
    vk::BufferImageCopy region{};
    region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 2};
    region.imageExtent = vk::Extent3D{32, 8, 1};
    // A range written since the last flush and the image's transition: one
    // barrier before the copy.
    rig.runtime.FlushBarriers();
    rig.runtime.AccessBuffer(&in, 0, 64, vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite);
    u64 before = rig.runtime.BarriersRecorded();
    rig.runtime.UploadImage(&image, &in, std::span(&region, 1));
    Fact("upload_after_write_barriers", rig.runtime.BarriersRecorded() - before);
    Fact("flags_after_upload", image.flags);
    // Kept to show that a download, which only reads the image, leaves its flags alone.
    const u32 flags = image.flags;
    // Flushed first, so that the count taken below covers only the conflict with the read marked
    // on the next line.
    rig.runtime.FlushBarriers();
    rig.runtime.AccessBuffer(&out, 0, 64, vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead);
    before = rig.runtime.BarriersRecorded();
    // Writes the first 2048 bytes of `out`. The bytes 100 to 103 asked about below lie past the 64
    // marked by hand, so only this download can have made them count as accessed.
    rig.Download(image, out);
    Fact("download_after_read_barriers", rig.runtime.BarriersRecorded() - before);
    Fact("download_keeps_flags", image.flags == flags);
    // Written by the download: a read of the range now conflicts.
    Fact("download_tracked", rig.runtime.IsBufferAccessed(&out, 100, 4, false));
    const u32* got = rig.Read(out);
    Fact("roundtrip_bytes", std::memcmp(got, words, 32 * 8 * 2 * 4) == 0);

    // Into an untouched range with the image already in place: no barrier.
    vk::BufferImageCopy tail = region;
    // Past the 2048 bytes already written, so the range has no earlier access to wait for.
    tail.bufferOffset = 4096;
    tail.imageSubresource.layerCount = 1;
    tail.imageExtent = vk::Extent3D{1, 1, 1};
    before = rig.runtime.BarriersRecorded();
    rig.runtime.DownloadImage(&image, &out, std::span(&tail, 1));
    Fact("download_untouched_barriers", rig.runtime.BarriersRecorded() - before);
    // Both buffers are destroyed before the rig, so the last copy has to be complete here.
    rig.scheduler.Finish();
    return 0;
}

int Resolve(const Vulkan::Instance& instance) {
    CountCommands();
    Rig rig{instance};
    // Vulkan's resolve command needs a multisampled source, so a source with one sample has to be
    // copied some other way. Both counts are printed to show which command was used.
    for (const u32 samples : {4u, 1u}) {
        Image& src = rig.Make(Describe(kRgba, 8, 8, 1, 3, ImageType::Color2DArray, 1, samples));
        Image& dst = rig.Make(Describe(kRgba, 8, 8, 1, 1));
        VideoCore::Buffer out(instance, 0, 8 * 8 * 4, MemoryType::HostUncached, "Out");
        rig.ClearF(src, 0, {0.0f, 0.0f, 0.0f, 0.0f}, 3);
        // Only layer 2 is red and the other two stay zero, so a resolve that reads the wrong layer
        // gives a texel of 0.
        rig.ClearF(src, 2, {1.0f, 0.0f, 0.0f, 1.0f});
        // Reset after the clears, so that the counts belong to the resolve alone.
        counts = {};
        rig.runtime.ResolveImage(&src, &dst, {0, 2, 1, 1}, {0, 0, 1, 1});
        // Counts are looked at after Finish, when the recorded commands have certainly passed
        // through the wrappers.
        rig.scheduler.Finish();
        const std::string tag = "s" + std::to_string(samples) + "_";
        FactS(tag + "resolves", counts.resolve);
        FactS(tag + "copies", counts.copy_image);
        FactS(tag + "dst_flags", dst.flags);
        rig.scheduler.Finish();
        rig.Download(dst, out);
        const u32* texels = rig.Read(out);
        // Texel 9 is column 1 of row 1. Opaque red has the bytes FF 00 00 FF, which is 0xFF0000FF
        // as a word and prints as 4278190335.
        FactS(tag + "texel", texels[9]);
    }
    return 0;
}

// Copies between levels, arrays and 3D images, texels read back.
int Copies(const Vulkan::Instance& instance) {
    CountCommands();
    Rig rig{instance};
    VideoCore::Buffer out(instance, 0, 1 << 16, MemoryType::HostUncached, "Out");
    {
        Image& src = rig.Make(Describe(kR32, 16, 16, 3));
        // Two more levels than the source has; only the three that both images share are compared.
        Image& dst = rig.Make(Describe(kR32, 16, 16, 5));
        for (u32 level = 0; level < 3; ++level) {
            // A value of its own for each level, so that levels swapped by the copy do not go
            // unnoticed.
            rig.Clear(src, level, 0, {0x100u + level, 0, 0, 0});
        }
        // Set by hand so that the source carries a known flag when the destination's flags are
        // printed after the copy.
        src.flags |= VideoCore::GpuModified;
        counts = {};
        rig.runtime.CopyImage(&src, &dst);
        rig.scheduler.Finish();
        // back() is not allowed on an empty list, so 0 is printed when no copy command was
        // recorded.
        Fact("levels_regions", counts.copy_regions.empty() ? 0 : counts.copy_regions.back());
        Fact("levels_flags", dst.flags);
        for (u32 level = 0; level < 3; ++level) {
            // Each level is written to the start of the same buffer, so it has to be compared
            // before the next one is downloaded.
            rig.Download(dst, out, level);
            const u32* texels = rig.Read(out);
            // Level 2 of 16 x 16 is 4 x 4, so 16 words are compared there.
            const u32 n = std::max(1u, 16u >> level);
            bool all = true;
            for (u32 i = 0; i < n * n; ++i) {
                all = all && texels[i] == 0x100u + level;
            }
            FactS("level_" + std::to_string(level), all);
        }
    }
    {
        // 6 layers into 6 depth slices of one 3D level.
        Image& src = rig.Make(Describe(kR32, 4, 4, 1, 6, ImageType::Color2DArray));
        // One layer and a depth of 6: the slices of a 3D image count as depth and not as array
        // layers.
        Image& dst = rig.Make(Describe(kR32, 4, 4, 1, 1, ImageType::Color3D, 6));
        for (u32 layer = 0; layer < 6; ++layer) {
            rig.Clear(src, 0, layer, {0x200u + layer, 0, 0, 0});
        }
        rig.runtime.CopyImage(&src, &dst);
        rig.Download(dst, out);
        const u32* texels = rig.Read(out);
        bool all = true;
        for (u32 slice = 0; slice < 6; ++slice) {
            // A slice is 4 x 4 texels, so these are its first and last texel. Together they show
            // that a slice was filled from its own layer over its whole extent.
            all = all && texels[slice * 16] == 0x200u + slice && texels[slice * 16 + 15] == 0x200u + slice;
        }
        Fact("array_to_3d", all);
        // And back: 3D slices into layers of an array.
        Image& back = rig.Make(Describe(kR32, 4, 4, 1, 6, ImageType::Color2DArray));
        rig.runtime.CopyImage(&dst, &back);
        rig.Download(back, out);
        // Read again after the second download, which has replaced the bytes of the first.
        texels = rig.Read(out);
        all = true;
        for (u32 layer = 0; layer < 6; ++layer) {
            all = all && texels[layer * 16 + 5] == 0x200u + layer;
        }
        Fact("3d_to_array", all);
    }
    {
        // 3D to 3D, two levels: depth halves with the level.
        Image& src = rig.Make(Describe(kR32, 8, 8, 2, 1, ImageType::Color3D, 4));
        Image& dst = rig.Make(Describe(kR32, 8, 8, 2, 1, ImageType::Color3D, 4));
        rig.Clear(src, 0, 0, {0x300u, 0, 0, 0});
        rig.Clear(src, 1, 0, {0x301u, 0, 0, 0});
        rig.runtime.CopyImage(&src, &dst);
        rig.Download(dst, out, 1);
        const u32* texels = rig.Read(out);
        // Level 1 of 8 x 8 x 4 is 4 x 4 x 2, so index 31 is the last texel of the second slice.
        Fact("3d_level1", texels[0] == 0x301u && texels[4 * 4 * 2 - 1] == 0x301u);
    }
    {
        // 4 layers against 6: 4 layers at every level.
        Image& src = rig.Make(Describe(kR32, 4, 4, 1, 4, ImageType::Color2DArray));
        Image& dst = rig.Make(Describe(kR32, 4, 4, 1, 6, ImageType::Color2DArray));
        // All six layers get a marker first; the two that have no counterpart in the source must
        // still hold it after the copy.
        rig.Clear(dst, 0, 0, {0xEEu, 0, 0, 0}, 6);
        rig.Clear(src, 0, 0, {0x400u, 0, 0, 0}, 4);
        rig.runtime.CopyImage(&src, &dst);
        rig.Download(dst, out);
        const u32* texels = rig.Read(out);
        // A layer is 16 texels: word 48 opens layer 3, the last one copied, and word 64 opens
        // layer 4, which keeps the marker.
        Fact("layers_4_of_6", texels[3 * 16] == 0x400u && texels[4 * 16] == 0xEEu);
    }
    {
        // A smaller destination takes what fits.
        Image& src = rig.Make(Describe(kR32, 16, 16));
        Image& dst = rig.Make(Describe(kR32, 8, 4));
        rig.Clear(src, 0, 0, {0x500u, 0, 0, 0});
        rig.runtime.CopyImage(&src, &dst);
        rig.Download(dst, out);
        // The destination has 8 x 4 = 32 texels, so index 31 is its last one and shows that the
        // copy reached the far corner.
        Fact("clamped_copy", rig.Read(out)[31] == 0x500u);
    }
    {
        // Different formats of one size still copy.
        Image& src = rig.Make(Describe(kRgba, 4, 4));
        Image& dst = rig.Make(Describe(kR32, 4, 4));
        rig.ClearF(src, 0, {1.0f, 0.0f, 0.0f, 1.0f});
        rig.runtime.CopyImage(&src, &dst);
        rig.Download(dst, out);
        // An image copy moves raw bits between formats of equal texel size, so opaque red arrives
        // as the integer 0xFF0000FF, printed as 4278190335.
        Fact("format_copy_texel", rig.Read(out)[0]);
    }
    {
        // A block-compressed 64x64 image into level 2 of a 256x256 one.
        Image& src = rig.Make(Describe(vk::Format::eBc1RgbaUnormBlock, 64, 64));
        Image& dst = rig.Make(Describe(vk::Format::eBc1RgbaUnormBlock, 256, 256, 3));
        counts = {};
        // 256 halved twice is 64, so the source fits the destination's level 2 exactly. The source
        // has no contents set, so only the command count and the flags are reported.
        rig.runtime.CopyMip(&src, &dst, 2, 0);
        rig.scheduler.Finish();
        Fact("mip_copies", counts.copy_image);
        Fact("mip_flags", dst.flags);
    }
    {
        // Through a buffer: level 0 of a 1-level and a 3-level image.
        Image& src = rig.Make(Describe(kR32, 8, 8));
        Image& dst = rig.Make(Describe(kR32, 8, 8, 3));
        rig.Clear(src, 0, 0, {0x600u, 0, 0, 0});
        VideoCore::Buffer via(instance, 0, 4096, MemoryType::DeviceLocal, "Via");
        counts = {};
        rig.runtime.CopyImageWithBuffer(&src, &dst, &via, 256);
        rig.scheduler.Finish();
        // Counts image-to-buffer copies, which tells the way through the buffer from a direct
        // image copy giving the same texel.
        Fact("via_buffer_copies", counts.to_buffer);
        rig.Download(dst, out);
        Fact("via_buffer_texel", rig.Read(out)[63] == 0x600u);
    }
    return 0;
}

int ColorDepth(const Vulkan::Instance& instance) {
    CountCommands();
    Rig rig{instance};
    // Printed because the expected path of the colour-to-depth copy below depends on it: the
    // extension allows copies between colour and depth images of matching formats.
    Fact("maintenance8", instance.IsMaintenance8Supported());
    {
        // Four colour samples into depth: not done.
        Image& src = rig.Make(Describe(kRgba, 8, 8, 1, 1, ImageType::Color2DMsaa, 1, 4));
        Image& dst = rig.Make(Describe(vk::Format::eD32Sfloat, 8, 8));
        const u32 flags = dst.flags;
        // Compared with the value after the call, along with the flags. Equal values show that a
        // refused copy has not queued transitions or marked the destination as changed.
        const u64 before = rig.runtime.PendingImageBarriers();
        rig.runtime.CopyColorAndDepth(&src, &dst);
        Fact("unsupported_untouched", dst.flags == flags && rig.runtime.PendingImageBarriers() == before);
    }
    {
        // Single-sampled colour into depth whose guest asked for 4: drawn.
        Image& src = rig.Make(Describe(kR32, 8, 8));
        ImageInfo depth_info = Describe(vk::Format::eD32Sfloat, 8, 8);
        // Only the fragment count becomes 4; the sample count from Describe stays 1.
        depth_info.num_fragments = 4;
        Image& dst = rig.Make(depth_info);
        rig.runtime.CopyColorAndDepth(&src, &dst);
        // The fake blitter draws nothing, so the request and its sample count are checked here and
        // not the depth values.
        Fact("draw_reinterprets", rig.blitter.reinterprets);
        Fact("draw_samples", rig.blitter.last_samples);
        rig.runtime.FlushBarriers();
    }
    {
        // Two single-sampled images, one depth: staging without the
        // extension, a direct copy with it.
        Image& src = rig.Make(Describe(vk::Format::eR32Sfloat, 8, 8));
        Image& dst = rig.Make(Describe(vk::Format::eD32Sfloat, 8, 8));
        VideoCore::Buffer out(instance, 0, 4096, MemoryType::HostUncached, "Out");
        vk::ClearValue value{};
        // One half has an exact float representation, so the depth read back can be compared with
        // ==.
        value.color.float32 = std::array<float, 4>{0.5f, 0.0f, 0.0f, 0.0f};
        rig.runtime.ClearImage(&src, {0, 0, 1, 1}, value);
        // Leaves out the clear above, so that the two counts below show only which way the copy
        // took.
        counts = {};
        rig.runtime.CopyColorAndDepth(&src, &dst);
        rig.scheduler.Finish();
        Fact("staging_to_buffer", counts.to_buffer);
        Fact("staging_direct", counts.copy_image);
        rig.Download(dst, out);
        float depth = 0;
        // Copies the bytes instead of reading a float through a pointer to integers, which the
        // aliasing rules forbid.
        std::memcpy(&depth, rig.Read(out), 4);
        Fact("depth_texel_half", depth == 0.5f);
    }
    {
        // Two colour images: a plain copy.
        Image& src = rig.Make(Describe(kR32, 8, 8));
        Image& dst = rig.Make(Describe(kR32, 8, 8));
        counts = {};
        rig.runtime.CopyColorAndDepth(&src, &dst);
        rig.scheduler.Finish();
        Fact("colour_copies", counts.copy_image);
    }
    return 0;
}

int Backing(const Vulkan::Instance& instance) {
    Rig rig{instance};
    Image& image = rig.Make(Describe(kRgba, 16, 16));
    // Taken before the first change of sample count, so the difference printed below covers both
    // calls that should need no copy.
    const u64 barriers = rig.runtime.BarriersRecorded();
    // Asks for the count the image already has, with its contents to be kept. The number of
    // backings shows whether this made a new one.
    rig.runtime.SetBackingSamples(image, 1, true);
    Fact("same_count_backings", image.backing_images.size());
    // The last argument says whether the contents move to the new backing. With false, neither a
    // barrier nor a blit should be needed.
    rig.runtime.SetBackingSamples(image, 4, false);
    Fact("first_backings", image.backing_images.size());
    Fact("current_samples", image.backing->num_samples);
    // Vulkan's sample count bits have the value of the count itself, so the cast prints 4 for four
    // samples.
    Fact("vk_samples", static_cast<u32>(image.backing->image.image_ci.samples));
    Fact("no_copy_barriers", rig.runtime.BarriersRecorded() - barriers);
    Fact("no_copy_blits", rig.blitter.copies);
    rig.runtime.SetBackingSamples(image, 1, false);
    // The four-sample backing exists from before, so the number of backings tells reuse from a new
    // allocation. This time the contents are asked to come along, which goes through the fake
    // blitter.
    rig.runtime.SetBackingSamples(image, 4, true);
    Fact("reused_backings", image.backing_images.size());
    Fact("copy_blits", rig.blitter.copies);
    Fact("copy_src_msaa", rig.blitter.last_src_msaa);
    Fact("copy_layout", static_cast<u32>(image.backing->state.layout));
    // The opposite direction: the source now has several samples and the target has one, which the
    // two facts below read from the blitter's last request.
    rig.runtime.SetBackingSamples(image, 1, true);
    Fact("back_src_msaa", rig.blitter.last_src_msaa);
    Fact("back_samples", rig.blitter.last_samples);
    // Beyond what the device has: reduced, but found again by the asked count.
    const u32 supported = static_cast<u32>(image.supported_samples);
    // What follows looks at two separate numbers: the image's real count, which must be among the
    // supported bits, and num_samples, which must keep the 16 asked for. If the reduced count were
    // stored there instead, the next request for 16 would find no match.
    rig.runtime.SetBackingSamples(image, 16, false);
    Fact("over_vk_samples_ok",
         (static_cast<u32>(image.backing->image.image_ci.samples) & supported) != 0 && image.backing->num_samples == 16);
    const std::size_t count = image.backing_images.size();
    // Leaves the sixteen-sample backing and asks for it again, to see that the list does not grow.
    rig.runtime.SetBackingSamples(image, 1, false);
    rig.runtime.SetBackingSamples(image, 16, false);
    Fact("over_reused", image.backing_images.size() == count);
    rig.runtime.SetBackingSamples(image, 1, false);
    // A depth image at its own count is left alone.
    Image& depth = rig.Make(Describe(vk::Format::eD32Sfloat, 16, 16));
    rig.runtime.SetBackingSamples(depth, 1, true);
    Fact("depth_same_backings", depth.backing_images.size());
    rig.runtime.FlushBarriers();
    return 0;
}

int DepthSwap(const Vulkan::Instance& instance) {
    Rig rig{instance};
    Image& depth = rig.Make(Describe(vk::Format::eD32Sfloat, 16, 16));
    std::printf("before_swap 1\n");
    // Flushed before the next call, so that the line reaches the reader even if the process ends
    // inside that call.
    std::fflush(stdout);
    rig.runtime.SetBackingSamples(depth, 4, false);
    return 0;
}

// Label texts and timestamps of a profiler on the rig's scheduler.
struct FakeProfiler final : Vulkan::TimestampProfiler {
    // The scheduler that this profiler belongs to; Marks points it at another one to see that
    // marks then keep out.
    const Vulkan::Scheduler* RecordingScheduler() const override { return scheduler; }
    u64 LastLabel() const override { return last; }
    // emplace keeps the text stored first when an id comes again, so the size of the map is the
    // number of different labels.
    void AddLabel(u64 id, std::string text) override { labels.emplace(id, std::move(text)); }
    bool HasLabel(u64 id) const override { return labels.contains(id); }
    void WriteTimestamp(u64 id) override {
        // The label written last counts as the current one, which is what LastLabel gives back to
        // a mark.
        last = id;
        ++timestamps;
    }
    const Vulkan::Scheduler* scheduler = nullptr;
    u64 last = 0;
    u32 timestamps = 0;
    std::map<u64, std::string> labels;
};

int Marks(const Vulkan::Instance& instance) {
    Rig rig{instance};
    Image& a = rig.Make(Describe(kRgba, 64, 32));
    Image& b = rig.Make(Describe(kRgba, 64, 32));
    VideoCore::Buffer buffer(instance, 0, 64 * 32 * 4, MemoryType::HostUncached, "Texels");
    vk::BufferImageCopy region{};
    region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    region.imageExtent = vk::Extent3D{64, 32, 1};
    // Done while no profiler has been installed by this scenario, as the case without marks.
    rig.runtime.UploadImage(&a, &buffer, std::span(&region, 1));
    Fact("off_instance", Vulkan::TimestampProfiler::instance_ptr != nullptr);

    FakeProfiler profiler;
    profiler.scheduler = &rig.scheduler;
    // A global pointer to a local object: it is set back to null before the scenario returns, as
    // the profiler dies with this function.
    Vulkan::TimestampProfiler::instance_ptr = &profiler;
    rig.runtime.UploadImage(&a, &buffer, std::span(&region, 1));
    Fact("first_timestamps", profiler.timestamps);
    rig.runtime.UploadImage(&b, &buffer, std::span(&region, 1));
    // The two images have the same description, so this tells whether equal uploads share a label.
    Fact("equal_upload_labels", profiler.labels.size());
    Fact("second_timestamps", profiler.timestamps);
    rig.runtime.DownloadImage(&a, &buffer, std::span(&region, 1));
    // The same image in the other direction, so a label of its own would raise the number.
    Fact("with_download_labels", profiler.labels.size());
    for (const auto& [id, text] : profiler.labels) {
        std::printf("label %s\n", text.c_str());
    }
    // A profiler of another scheduler: nothing.
    Vulkan::Scheduler other(instance, false);
    profiler.scheduler = &other;
    // Taken before the upload so that the difference counts only timestamps written while the
    // profiler names another scheduler.
    const u32 before = profiler.timestamps;
    rig.runtime.UploadImage(&a, &buffer, std::span(&region, 1));
    Fact("other_scheduler_timestamps", profiler.timestamps - before);
    ImageInfo odd = a.info;
    // Not a named vk::Format, to see what the label text looks like when the format has no name.
    odd.pixel_format = static_cast<vk::Format>(0x7abc);
    std::printf("odd_label %s\n", Vulkan::Runtime::TransferMark::FormatLabel("image upload", odd).c_str());
    // Cleared before the remaining work is finished and before `profiler` goes out of scope.
    Vulkan::TimestampProfiler::instance_ptr = nullptr;
    other.Finish();
    rig.scheduler.Finish();
    return 0;
}

// The profiler as KW_GPU_PROFILE makes it, over the rig's scheduler: a
// transfer mark inside label A is charged to its own label, then A resumes.
int Profile(const Vulkan::Instance& instance) {
    Rig rig{instance};
    Vulkan::GpuProfiler::Init(instance, rig.scheduler);
    // Gives null when Init installed no profiler or one of another type, and the scenario then
    // stops after the pointer facts.
    auto* profiler = dynamic_cast<Vulkan::GpuFrameProfiler*>(Vulkan::GpuProfiler::instance_ptr);
    Fact("profiler", profiler != nullptr);
    Fact("both_pointers", Vulkan::TimestampProfiler::instance_ptr == profiler && profiler);
    Fact("timestamp_pointer", Vulkan::TimestampProfiler::instance_ptr != nullptr);
    if (!profiler) {
        return 0;
    }
    // Prints the line a reader should find in the log, built from the device's own timestamp
    // period because that differs between devices.
    std::printf("expected GPU profile: on (timestamp period %.2f ns)\n",
                instance.GetProperties().limits.timestampPeriod);
    Image& a = rig.Make(Describe(kRgba, 64, 32));
    VideoCore::Buffer buffer(instance, 0, 64 * 32 * 4, MemoryType::HostUncached, "Texels");
    vk::BufferImageCopy region{};
    region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    region.imageExtent = vk::Extent3D{64, 32, 1};
    constexpr u64 kA = 0xA;
    profiler->AddLabel(kA, "label A");
    // Opens label A before the upload. The mark inside the upload switches to its own label and
    // has to write A again at its end, which the `resumed` fact checks.
    profiler->WriteTimestamp(kA);
    rig.runtime.UploadImage(&a, &buffer, std::span(&region, 1));
    Fact("resumed", profiler->LastLabel() == kA);
    // Goes once round the profiler's slots, with the device finished after each frame, before the
    // totals are read.
    for (u32 i = 0; i < Vulkan::GpuFrameProfiler::kSlots; ++i) {
        profiler->BeginFrame();
        rig.scheduler.Finish();
    }
    Fact("frames", profiler->Frames());
    // at() throws for a missing key, so a label without intervals is printed as 0.
    Fact("a_intervals", profiler->Totals().contains(kA) ? profiler->Totals().at(kA).count : 0);
    // A and the mark's own label.
    Fact("labels", profiler->Totals().size());
    // Released while the scheduler still exists; afterwards neither global pointer may be left
    // pointing at the profiler.
    Vulkan::GpuProfiler::Release(rig.scheduler);
    Fact("released", Vulkan::GpuProfiler::instance_ptr == nullptr && Vulkan::TimestampProfiler::instance_ptr == nullptr);
    return 0;
}

// Guest memory of the copy-shader replacement: one host array standing for
// guest addresses from kGuestBase; source and destination buffers mirror
// their guest ranges one to one.
constexpr u64 kGuestBase = 0x10000000;
// The source lies 0xF0000 bytes below the destination, and ObtainBuffer tells the two apart by
// address alone. Source ranges used by a scenario therefore have to end before kDstAddr.
constexpr u64 kSrcAddr = kGuestBase + 0x10000;
constexpr u64 kDstAddr = kGuestBase + 0x100000;

struct HleRig final : Vulkan::HleCopyHost {
    explicit HleRig(const Vulkan::Instance& instance)
        : rig{instance}, stream{instance, rig.scheduler, MemoryType::HostUncached, 1 << 20},
          src{instance, kSrcAddr, 1 << 20, MemoryType::HostUncached, "Src"},
          dst{instance, kDstAddr, 4 << 20, MemoryType::HostUncached, "Dst"}, guest(0x1000) {}

    Vulkan::Runtime& GetRuntime() override { return rig.runtime; }
    // Returns the buffer with the offset of the address in it. The destination must be asked for
    // as written and the source as read; `written_ok` turns false at the first mismatch and stays
    // so.
    std::pair<const VideoCore::Buffer*, u64> ObtainBuffer(u64 address, u64 size, bool written) override {
        ++obtains;
        if (address >= kDstAddr) {
            written_ok = written_ok && written;
            return {&dst, address - kDstAddr};
        }
        written_ok = written_ok && !written;
        (void)size;
        return {&src, address - kSrcAddr};
    }
    VideoCore::StreamBuffer& GetStreamBuffer() override { return stream; }
    // An empty span stands for memory that is not there, given when part of the range falls
    // outside the array.
    std::span<const u8> GuestBytes(u64 address, u64 size) override {
        if (address < kGuestBase || address + size > kGuestBase + guest.size()) {
            return {};
        }
        return std::span<const u8>(guest.data() + (address - kGuestBase), size);
    }

    // Declared first, so it is destroyed last, after the buffers below. A scenario must therefore
    // finish its work before returning, which the final Read does.
    Rig rig;
    VideoCore::StreamBuffer stream;
    VideoCore::Buffer src, dst;
    std::vector<u8> guest;
    u32 obtains = 0;
    bool written_ok = true;
};

// Packs a buffer descriptor into the four words a shader resource carries; bit_cast would not
// compile if the sizes differed.
std::array<u32, 4> BufferWords(u64 address, u32 stride, u32 records) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.stride = stride;
    sharp.num_records = records;
    return std::bit_cast<std::array<u32, 4>>(sharp);
}

Shader::Info CopyShaderInfo(u32 stride, u32 records = 1 << 20, u32 dst_stride = 0, u32 list_stride = 12,
                            u32 list_records = 256) {
    Shader::Info info;
    info.pgm_hash = Vulkan::kCopyShaderHash;
    // The order matters: the list of copies, then the source, then the destination. A `dst_stride`
    // of 0 means the same stride as the source, and a list entry is three words, hence 12 bytes.
    for (const auto& words : {BufferWords(kGuestBase, list_stride, list_records), BufferWords(kSrcAddr, stride, records),
                              BufferWords(kDstAddr, dst_stride ? dst_stride : stride, records)}) {
        Shader::BufferResource resource{};
        resource.inline_sharp = words;
        info.buffers.push_back(resource);
    }
    return info;
}

// Copies of 4 elements each from source element 8 i to destination element
// 8 i + 4, or 8 i + 5 for the entry `odd`.
int Hle(const Vulkan::Instance& instance) {
    CountCommands();
    HleRig host{instance};
    u32* source = reinterpret_cast<u32*>(host.src.Mapped().data());
    for (u32 i = 0; i < (1 << 18); ++i) {
        // The low bits hold the index of the word, so the value of a copied word tells where it
        // came from.
        source[i] = 0xC0000000u | i;
    }
    host.src.Flush(0, host.src.SizeBytes());
    static AmdGpu::Regs regs{};
    AmdGpu::ComputeProgram program{};

    Shader::Info other = CopyShaderInfo(4);
    other.pgm_hash = 0x1234;
    Fact("other_hash", Vulkan::ExecuteShaderHLE(other, regs, program, host));
    // The group count in `program` is still 0 here, so there are no entries to copy.
    Fact("empty_list", Vulkan::ExecuteShaderHLE(CopyShaderInfo(4), regs, program, host));
    Fact("unequal_strides", Vulkan::ExecuteShaderHLE(CopyShaderInfo(4, 1 << 18, 8), regs, program, host));
    Fact("list_stride_16", Vulkan::ExecuteShaderHLE(CopyShaderInfo(4, 1 << 18, 4, 16), regs, program, host));

    // Entry i is the destination element, the source element and the number of elements less one,
    // so 3 stands for four elements. With `odd` equal to 3, entry 3 goes to element 29 instead of
    // 28 from source element 24. Passing ~0u shifts no entry.
    const auto write_list = [&](u32 n, u32 odd) {
        u32* list = reinterpret_cast<u32*>(host.guest.data());
        for (u32 i = 0; i < n; ++i) {
            list[i * 3 + 0] = i * 8 + (i == odd ? 5 : 4);
            list[i * 3 + 1] = i * 8;
            list[i * 3 + 2] = 3;
        }
    };
    // Compares four elements per entry after reading the destination back, which also waits for
    // the device. Gaps between the entries are not looked at. `n`, `stride` and `odd` must match
    // the list and the shader description used.
    const auto copied = [&](u32 n, u32 stride, u32 odd) {
        const u8* out = reinterpret_cast<const u8*>(host.rig.Read(host.dst));
        const u8* in = host.src.Mapped().data();
        bool all = true;
        for (u32 i = 0; i < n; ++i) {
            const u64 at = u64{i * 8 + (i == odd ? 5u : 4u)} * stride;
            all = all && std::memcmp(out + at, in + u64{i} * 8 * stride, 4 * stride) == 0;
        }
        return all;
    };
    // Clears the destination from the host, so the device must be done with it; the Read at the
    // end of the previous case has seen to that.
    const auto reset = [&] {
        std::memset(host.dst.Mapped().data(), 0, host.dst.SizeBytes());
        counts = {};
        host.obtains = 0;
    };

    // One group per list entry: this is the number of entries the replacement works through.
    program.dim[0] = 8;
    write_list(8, ~0u);
    reset();
    Fact("aligned_replaced", Vulkan::ExecuteShaderHLE(CopyShaderInfo(4), regs, program, host));
    Fact("aligned_texels", copied(8, 4, ~0u));
    // Read after the texel check, whose wait makes sure that the recorded commands have been
    // counted. Dispatches and buffer copies together show which of the two ways was taken.
    Fact("aligned_dispatches", counts.dispatch);
    Fact("aligned_buffer_copies", counts.copy_buffer);
    Fact("aligned_obtains", host.obtains);
    Fact("written_flags", host.written_ok);

    // Stride 2 with one entry shifted by one element: a 2-byte offset.
    write_list(8, 3);
    reset();
    // Element 29 with a stride of 2 starts at byte 58, which is not a multiple of four. A buffer
    // copy takes such offsets, and the counts below show whether it was used.
    Fact("odd_replaced", Vulkan::ExecuteShaderHLE(CopyShaderInfo(2), regs, program, host));
    Fact("odd_texels", copied(8, 2, 3));
    Fact("odd_dispatches", counts.dispatch);
    Fact("odd_buffer_copies", counts.copy_buffer);
    Fact("odd_regions", counts.copy_regions.empty() ? 0 : counts.copy_regions.back());

    // Records past the destination's 62 elements are not copied.
    write_list(8, ~0u);
    reset();
    // The last entry aims at elements 60 to 63 of a buffer with 62 records, so 60 and 61 are
    // written and 62 must stay zero.
    Vulkan::ExecuteShaderHLE(CopyShaderInfo(4, 62), regs, program, host);
    const u32* out = host.rig.Read(host.dst);
    Fact("clamped_last", out[60] == (0xC0000000u | 56u) && out[61] == (0xC0000000u | 57u) && out[62] == 0);

    // Two groups when the destinations lie 1 MiB apart.
    u32* list = reinterpret_cast<u32*>(host.guest.data());
    list[0] = 0, list[1] = 0, list[2] = 3;
    // Destination element 262144 is byte 1 MiB at stride 4. It takes source elements 4 to 7, so
    // its fourth element is checked against 7.
    list[3] = (1 << 20) / 4, list[4] = 4, list[5] = 3;
    program.dim[0] = 2;
    reset();
    Vulkan::ExecuteShaderHLE(CopyShaderInfo(4), regs, program, host);
    // Counts the buffer lookups, to be compared with those of the single group above.
    Fact("far_obtains", host.obtains);
    out = host.rig.Read(host.dst);
    Fact("far_texels", out[0] == 0xC0000000u && out[(1 << 20) / 4 + 3] == (0xC0000000u | 7u));

    // Bit 43 sends an aligned group to a buffer copy.
    program.dim[0] = 8;
    write_list(8, ~0u);
    reset();
    // A global switch, so it is set for this one call and cleared again with the other bits left
    // as they were. The list is the aligned one from the first case, so a different command count
    // comes from the switch.
    runtime_disabled_optimizations |= Vulkan::kToggleHleMultiCopy;
    Vulkan::ExecuteShaderHLE(CopyShaderInfo(4), regs, program, host);
    runtime_disabled_optimizations &= ~Vulkan::kToggleHleMultiCopy;
    Fact("bit43_texels", copied(8, 4, ~0u));
    Fact("bit43_dispatches", counts.dispatch);
    return 0;
}

// Region and barrier lists of guest size, each larger than a record chunk:
// one command takes the whole list, and every entry takes effect.
int LongLists(const Vulkan::Instance& instance) {
    CountCommands();
    {
        Rig rig{instance};
        // A slot is 32 bytes and a region moves 16 of them.
        constexpr u32 kRegions = 6000;
        VideoCore::Buffer src(instance, 0, kRegions * 32, MemoryType::HostUncached, "Src");
        VideoCore::Buffer dst(instance, 0, kRegions * 32, MemoryType::HostUncached, "Dst");
        u32* words = reinterpret_cast<u32*>(src.Mapped().data());
        for (u32 i = 0; i < kRegions * 8; ++i) {
            words[i] = i * 2654435761u;
        }
        src.Flush(0, src.SizeBytes());
        std::memset(dst.Mapped().data(), 0, dst.SizeBytes());
        dst.Flush(0, dst.SizeBytes());
        // Region i moves 16 bytes from slot i to the back half of slot
        // kRegions - 1 - i.
        std::vector<vk::BufferCopy> regions;
        for (u32 i = 0; i < kRegions; ++i) {
            // Region 0 goes from byte 0 to 5999 x 32 + 16 = 191984 and ends exactly at the
            // buffer's end. The targets do not overlap, so the result does not depend on the order
            // in which regions are carried out.
            regions.push_back({u64{i} * 32, u64{kRegions - 1 - i} * 32 + 16, 16});
        }
        rig.runtime.CopyBuffer(&src, &dst, regions);
        const u8* out = reinterpret_cast<const u8*>(rig.Read(dst));
        bool all = true;
        for (const vk::BufferCopy& r : regions) {
            all = all && std::memcmp(out + r.dstOffset, src.Mapped().data() + r.srcOffset, 16) == 0;
        }
        Fact("copy_regions_same", all);
        // 0 means that no copy command was seen; otherwise this is the number of regions the
        // command took.
        Fact("copy_regions_in_one", counts.copy_regions.empty() ? 0 : counts.copy_regions.back());

        constexpr u32 kImages = 2000;
        std::vector<Image*> images;
        for (u32 i = 0; i < kImages; ++i) {
            // The pointers stay valid because the rig keeps its images in a deque.
            images.push_back(&rig.Make(Describe(kR32, 4, 4)));
        }
        // Gets earlier barriers out of the way, so that the flush after the loop carries only the
        // transitions requested there.
        rig.runtime.FlushBarriers();
        for (Image* image : images) {
            // Queues a transition without recording it yet, so the barriers of 2000 images pile up
            // until the flush.
            rig.runtime.Transit(image, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eClear,
                                vk::AccessFlagBits2::eTransferWrite);
        }
        counts = {};
        rig.runtime.FlushBarriers();
        bool moved = true;
        for (Image* image : images) {
            // This is the layout the runtime keeps for the image; the clears that follow put it to
            // use.
            moved = moved && image->backing->state.layout == vk::ImageLayout::eTransferDstOptimal;
        }
        Fact("transit_layouts", moved);
        // Cleared in the layout the barrier gave: the layer checks it.
        for (u32 i = 0; i < kImages; ++i) {
            // Starts at 1, so that an image left unwritten does not pass for the first one.
            rig.Clear(*images[i], 0, 0, {i + 1, 0, 0, 0});
        }
        VideoCore::Buffer texels(instance, 0, 16 * 4 * 3, MemoryType::HostUncached, "Texels");
        for (u32 k = 0; k < 3; ++k) {
            vk::BufferImageCopy region{};
            region.bufferOffset = k * 64;
            region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
            region.imageExtent = vk::Extent3D{4, 4, 1};
            // Picks images 0, 999 and 1999: the first, the middle and the last. Their clear values
            // are 1, 1000 and 2000, each stored 64 bytes, or 16 words, after the one before.
            rig.runtime.DownloadImage(images[k * (kImages - 1) / 2], &texels, std::span(&region, 1));
        }
        const u32* got = rig.Read(texels);
        Fact("transit_texels", got[0] == 1 && got[16] == (kImages - 1) / 2 + 1 && got[32] == kImages);
        Fact("most_image_barriers", counts.most_image_barriers);
    }

    // The copy-shader replacement over 6000 entries of one 2-byte element
    // each, every destination at an odd element: one buffer copy of 6000
    // regions.
    HleRig host{instance};
    constexpr u32 kEntries = 6000;
    u32* source = reinterpret_cast<u32*>(host.src.Mapped().data());
    for (u32 i = 0; i < (1 << 18); ++i) {
        source[i] = 0xC0000000u | i;
    }
    host.src.Flush(0, host.src.SizeBytes());
    std::memset(host.dst.Mapped().data(), 0, host.dst.SizeBytes());
    // The list needs 72000 bytes, more than the array starts with. It is resized before its
    // address is taken, because assign may move the storage.
    host.guest.assign(kEntries * 12, 0);
    u32* list = reinterpret_cast<u32*>(host.guest.data());
    for (u32 i = 0; i < kEntries; ++i) {
        // Entry i moves element 2i to element 2i + 1. The third word is the count less one, so 0
        // means a single element.
        list[i * 3 + 0] = i * 2 + 1;
        list[i * 3 + 1] = i * 2;
        list[i * 3 + 2] = 0;
    }
    static AmdGpu::Regs regs{};
    AmdGpu::ComputeProgram program{};
    program.dim[0] = kEntries;
    counts = {};
    // The list descriptor is given 6000 records here, as the default of 256 would not cover the
    // entries.
    Fact("long_replaced",
         Vulkan::ExecuteShaderHLE(CopyShaderInfo(2, 1 << 18, 0, 12, kEntries), regs, program, host));
    const u8* out = reinterpret_cast<const u8*>(host.rig.Read(host.dst));
    const u8* in = host.src.Mapped().data();
    bool all = true;
    for (u32 i = 0; i < kEntries; ++i) {
        // In bytes, entry i comes from 4i and goes to 4i + 2, which is never a multiple of four.
        all = all && std::memcmp(out + (i * 2 + 1) * 2, in + i * 4, 2) == 0;
    }
    Fact("long_texels", all);
    Fact("long_dispatches", counts.dispatch);
    Fact("long_regions", counts.copy_regions.empty() ? 0 : counts.copy_regions.back());
    return 0;
}

// The blit helper's draws: contents broadcast into four samples and back
// from sample 0, read back; one pipeline per key.
int Blit(const Vulkan::Instance& instance) {
    Rig rig{instance};
    VideoCore::BlitHelper helper{instance, rig.scheduler};
    // Replaces the fake blitter, so that a change of sample count really draws.
    rig.runtime.blit_helper = &helper;
    VideoCore::Buffer out(instance, 0, 16 * 16 * 4, MemoryType::HostUncached, "Out");
    // The second round repeats the same formats and counts on a new image with another colour. It
    // shows stale contents, and a pipeline created again would raise the number printed below.
    for (u32 round = 0; round < 2; ++round) {
        Image& image = rig.Make(Describe(kRgba, 16, 16));
        rig.ClearF(image, 0, {round ? 0.0f : 1.0f, 1.0f, 0.0f, 1.0f});
        // Spreads the colour into four samples; the next call takes it back to one, so the
        // download reads what went through both draws.
        rig.runtime.SetBackingSamples(image, 4, true);
        rig.runtime.SetBackingSamples(image, 1, true);
        rig.Download(image, out);
        const u32* texels = rig.Read(out);
        bool all = true;
        for (u32 i = 0; i < 256; ++i) {
            // The colour is opaque yellow in round 0 and opaque green in round 1; red sits in the
            // lowest byte.
            all = all && texels[i] == (round ? 0xFF00FF00u : 0xFF00FFFFu);
        }
        FactS("round" + std::to_string(round) + "_texels", all);
    }
    Fact("copy_pipelines", helper.NumCopyPipelines());
    // Colour channels into the samples of a depth image.
    Image& colour = rig.Make(Describe(vk::Format::eR32G32B32A32Sfloat, 8, 8));
    ImageInfo depth_info = Describe(vk::Format::eD32Sfloat, 8, 8, 1, 1, ImageType::Color2DMsaa, 1, 4);
    Image& depth = rig.Make(depth_info);
    rig.ClearF(colour, 0, {0.25f, 0.5f, 0.75f, 1.0f});
    rig.runtime.CopyColorAndDepth(&colour, &depth);
    // The same request twice, so that the second can find the pipeline of the first.
    rig.runtime.CopyColorAndDepth(&colour, &depth);
    Fact("depth_pipelines", helper.NumDepthPipelines());
    // The helper is destroyed before the rig's own wait, so the draws have to be complete here.
    rig.scheduler.Finish();
    return 0;
}

// Compute passes over the samples of an image: `Fill` stores a value of its
// own into each of four samples, `Fetch` reads every sample back into a
// buffer, four words a sample.
struct SamplePasses {
    explicit SamplePasses(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_)
        : device{instance_.GetDevice()}, scheduler{scheduler_} {
        // The position in the list becomes the binding number, so the order has to match the
        // bindings in the shader and the writes in Fetch.
        fetch_set = MakeSet({vk::DescriptorType::eSampledImage, vk::DescriptorType::eStorageBuffer});
        fill_set = MakeSet({vk::DescriptorType::eStorageImage});
        // Set layouts come first, then pipeline layouts, then pipelines, as each step takes the
        // handle from the one before.
        fetch_layout = MakeLayout(*fetch_set);
        fill_layout = MakeLayout(*fill_set);
        fetch = MakePipeline(kShader_fetch, *fetch_layout);
        fill = MakePipeline(kShader_fill, *fill_layout);
    }
    ~SamplePasses() {
        // The views are plain handles and are destroyed by hand, so the device must be done with
        // them first. The pipelines and layouts release themselves after this.
        scheduler.Finish();
        for (const vk::ImageView view : views) {
            device.destroyImageView(view);
        }
    }

    void Fetch(Image& image, vk::Format format, vk::ImageAspectFlags aspect, const VideoCore::Buffer& out,
               Vulkan::Runtime& runtime) {
        runtime.Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal, vk::PipelineStageFlagBits2::eComputeShader,
                        vk::AccessFlagBits2::eShaderSampledRead);
        // The dispatch is recorded directly, past the runtime, so the pending transition has to be
        // recorded before it.
        runtime.FlushBarriers();
        // No sampler is given, as a sampled image descriptor does not use one.
        const vk::DescriptorImageInfo image_info{{}, View(image, format, aspect, vk::ImageUsageFlagBits::eSampled),
                                                 vk::ImageLayout::eShaderReadOnlyOptimal};
        const vk::DescriptorBufferInfo buffer_info{out.Handle(), 0, vk::WholeSize};
        // The destination set stays empty because these writes are pushed into the command buffer
        // and not into an allocated set.
        const std::array writes{
            vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &image_info},
            vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &buffer_info},
        };
        Dispatch(*fetch, *fetch_layout, writes, image);
        // The shader writes `out` behind the runtime's back, so the step that makes those writes
        // visible to the host is recorded here.
        vk::MemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                                   vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
        scheduler.CommandBuffer().pipelineBarrier2(vk::DependencyInfo{{}, barrier});
    }

    void Fill(Image& image, Vulkan::Runtime& runtime) {
        // A storage image is written in the general layout, which must match the layout named in
        // the descriptor below.
        runtime.Transit(&image, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                        vk::AccessFlagBits2::eShaderStorageWrite);
        runtime.FlushBarriers();
        const vk::DescriptorImageInfo image_info{
            {}, View(image, kRgba, vk::ImageAspectFlagBits::eColor, vk::ImageUsageFlagBits::eStorage),
            vk::ImageLayout::eGeneral};
        const std::array writes{vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eStorageImage, &image_info}};
        Dispatch(*fill, *fill_layout, writes, image);
    }

    // What Fill stores into sample s, as the unorm bytes of each channel.
    static std::array<u32, 4> Filled(u32 s) { return {(s + 1) * 16, 255 - s * 16, s, 255}; }

private:
    static constexpr vk::Format kRgba = vk::Format::eR8G8B8A8Unorm;

    // Builds a set layout whose binding numbers follow the order of `types`, with one descriptor
    // each, for compute.
    vk::UniqueDescriptorSetLayout MakeSet(std::initializer_list<vk::DescriptorType> types) {
        std::vector<vk::DescriptorSetLayoutBinding> bindings;
        for (const vk::DescriptorType type : types) {
            bindings.push_back({static_cast<u32>(bindings.size()), type, 1, vk::ShaderStageFlagBits::eCompute});
        }
        vk::DescriptorSetLayoutCreateInfo info{};
        // Dispatch pushes its descriptors, which Vulkan allows only with a set layout made with
        // this flag.
        info.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
        info.setBindings(bindings);
        return Vulkan::Check(device.createDescriptorSetLayoutUnique(info));
    }
    vk::UniquePipelineLayout MakeLayout(vk::DescriptorSetLayout set) {
        vk::PipelineLayoutCreateInfo info{};
        info.setSetLayouts(set);
        return Vulkan::Check(device.createPipelineLayoutUnique(info));
    }
    vk::UniquePipeline MakePipeline(std::span<const u32> code, vk::PipelineLayout layout) {
        const vk::ShaderModule module = Vulkan::CompileSPV(code, device);
        vk::ComputePipelineCreateInfo info{};
        info.stage = {{}, vk::ShaderStageFlagBits::eCompute, module, "main"};
        info.layout = layout;
        auto [result, pipeline] = device.createComputePipelineUnique({}, info);
        // A pipeline does not need its shader module once it is created. The module goes before
        // the result is checked, so a failure does not leave it behind.
        device.destroyShaderModule(module);
        return Vulkan::Check(vk::ResultValue<vk::UniquePipeline>{result, std::move(pipeline)});
    }
    vk::ImageView View(Image& image, vk::Format format, vk::ImageAspectFlags aspect, vk::ImageUsageFlags usage) {
        // Limits the view to the one usage it is made for; otherwise it would inherit those of the
        // image, which its format may not support.
        const vk::ImageViewUsageCreateInfo usage_info{usage};
        vk::ImageViewCreateInfo info{};
        info.pNext = &usage_info;
        // Takes the backing in use at this moment, so a view does not follow the image to another
        // sample count.
        info.image = image.backing->image.image;
        info.viewType = vk::ImageViewType::e2D;
        info.format = format;
        info.subresourceRange = vk::ImageSubresourceRange{aspect, 0, 1, 0, 1};
        // Keeps the handle until the destructor, because recorded work refers to the view after
        // this call has returned.
        return views.emplace_back(Vulkan::Check(device.createImageView(info)));
    }
    // Records one compute pass. A dispatch is not allowed inside rendering, so that is ended
    // first, and the number of groups equals the image's width and height.
    template <std::size_t N>
    void Dispatch(vk::Pipeline pipeline, vk::PipelineLayout layout, const std::array<vk::WriteDescriptorSet, N>& writes,
                  const Image& image) {
        scheduler.EndRendering();
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmdbuf.dispatch(image.info.width, image.info.height, 1);
    }

    vk::Device device;
    Vulkan::Scheduler& scheduler;
    vk::UniqueDescriptorSetLayout fetch_set, fill_set;
    vk::UniquePipelineLayout fetch_layout, fill_layout;
    vk::UniquePipeline fetch, fill;
    std::vector<vk::ImageView> views;
};

// Whether the unorm channels `words` (raw float bits) are `bytes`.
bool IsUnorm(const u32* words, const std::array<u32, 4>& bytes) {
    for (u32 c = 0; c < 4; ++c) {
        // Rounds after scaling by 255, so a tiny float error does not matter: 128 / 255 read back
        // as a float gives 128 again.
        if (std::lround(std::bit_cast<float>(words[c]) * 255.0f) != static_cast<long>(bytes[c])) {
            return false;
        }
    }
    return true;
}

// The helper's draws checked sample by sample at four samples: a broadcast,
// sample i into sample i, sample 0 into one sample, and channel i of a colour
// texel as sample i's depth.
int BlitSamples(const Vulkan::Instance& instance) {
    Rig rig{instance};
    // Called directly in this scenario; the runtime keeps its fake blitter.
    VideoCore::BlitHelper helper{instance, rig.scheduler};
    // Declared after the helper, so its destructor, which waits for the device, runs before the
    // helper is destroyed.
    SamplePasses passes{instance, rig.scheduler};
    // 4 x 4 texels with 4 samples of 4 words make 256 words, or 1024 bytes.
    constexpr u32 kSize = 4, kSamples = 4, kWords = kSize * kSize * kSamples * 4;
    VideoCore::Buffer out(instance, 0, kWords * 4, MemoryType::HostUncached, "Samples");
    const auto ms_info = Describe(kRgba, kSize, kSize, 1, 1, ImageType::Color2DMsaa, 1, kSamples);
    const auto to_source = [&](Image& image) {
        rig.runtime.Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal,
                            vk::PipelineStageFlagBits2::eFragmentShader, vk::AccessFlagBits2::eShaderSampledRead);
    };
    // The helper leaves the layouts to its caller.
    const auto copy_samples = [&](Image& src, Image& dst, u32 samples, bool src_msaa) {
        // Both transitions are only queued at first; the flush records them ahead of the helper's
        // draw, which relies on these layouts.
        to_source(src);
        rig.runtime.Transit(&dst, vk::ImageLayout::eColorAttachmentOptimal,
                            vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                            vk::AccessFlagBits2::eColorAttachmentWrite);
        rig.runtime.FlushBarriers();
        helper.CopyBetweenMsImages(kSize, kSize, samples, kRgba, src_msaa, src.backing->image.image,
                                   dst.backing->image.image);
    };
    // Sample s of every texel of the readback against `expected(s)`.
    const auto every_sample = [&](auto&& expected) {
        // The samples of a texel lie side by side, four words each, so entry i belongs to sample i
        // % 4; entry 5 is sample 1 of the second texel.
        const u32* words = rig.Read(out);
        bool all = true;
        for (u32 i = 0; i < kSize * kSize * kSamples; ++i) {
            all = all && IsUnorm(words + i * 4, expected(i % kSamples));
        }
        return all;
    };

    Image& single = rig.Make(Describe(kRgba, kSize, kSize));
    // Three different channel values, so that swapped channels would be noticed too.
    rig.ClearF(single, 0, {1.0f, 0.0f, 128.0f / 255.0f, 1.0f});
    Image& broadcast = rig.Make(ms_info);
    copy_samples(single, broadcast, kSamples, false);
    passes.Fetch(broadcast, kRgba, vk::ImageAspectFlagBits::eColor, out, rig.runtime);
    Fact("broadcast_samples", every_sample([](u32) { return std::array<u32, 4>{255, 0, 128, 255}; }));

    Image& source = rig.Make(ms_info);
    // Gives each sample its own colour, without which a copy that spreads sample 0 everywhere
    // would look correct.
    passes.Fill(source, rig.runtime);
    Image& copy = rig.Make(ms_info);
    copy_samples(source, copy, kSamples, true);
    passes.Fetch(copy, kRgba, vk::ImageAspectFlagBits::eColor, out, rig.runtime);
    Fact("sample_to_sample", every_sample(SamplePasses::Filled));
    // The fill itself, so that a copy that lost the samples cannot pass.
    passes.Fetch(source, kRgba, vk::ImageAspectFlagBits::eColor, out, rig.runtime);
    Fact("filled_samples", every_sample(SamplePasses::Filled));

    Image& resolved = rig.Make(Describe(kRgba, kSize, kSize));
    // The target has one sample although the source has four, so the draw has to choose one sample
    // and not average them.
    copy_samples(source, resolved, 1, true);
    rig.Download(resolved, out);
    const u32* texels = rig.Read(out);
    bool sample0 = true;
    for (u32 i = 0; i < kSize * kSize; ++i) {
        // Fill stores 16, 255, 0 and 255 in sample 0, which packs to 0xFF00FF10. Sample 1 would
        // give 0xFF01EF20, and an average would differ as well.
        sample0 = sample0 && texels[i] == 0xFF00FF10u;
    }
    Fact("one_sample_gets_sample0", sample0);

    Image& colour = rig.Make(Describe(vk::Format::eR32G32B32A32Sfloat, kSize, kSize));
    // These values are exact in binary, so the depths can be compared without a tolerance.
    rig.ClearF(colour, 0, {0.125f, 0.25f, 0.5f, 0.75f});
    Image& depth = rig.Make(Describe(vk::Format::eD32Sfloat, kSize, kSize, 1, 1, ImageType::Color2DMsaa, 1, kSamples));
    to_source(colour);
    // Depth is written in the early or the late fragment tests, so the transition covers both
    // stages.
    rig.runtime.Transit(&depth, vk::ImageLayout::eDepthAttachmentOptimal,
                        vk::PipelineStageFlagBits2::eEarlyFragmentTests | vk::PipelineStageFlagBits2::eLateFragmentTests,
                        vk::AccessFlagBits2::eDepthStencilAttachmentWrite);
    rig.runtime.FlushBarriers();
    helper.ReinterpretColorAsMsDepth(kSize, kSize, kSamples, vk::Format::eR32G32B32A32Sfloat, vk::Format::eD32Sfloat,
                                     colour.backing->image.image, depth.backing->image.image);
    passes.Fetch(depth, vk::Format::eD32Sfloat, vk::ImageAspectFlagBits::eDepth, out, rig.runtime);
    const u32* words = rig.Read(out);
    bool channels = true;
    constexpr std::array<float, 4> kChannels{0.125f, 0.25f, 0.5f, 0.75f};
    for (u32 i = 0; i < kSize * kSize * kSamples; ++i) {
        // Depth comes back in the first word of a sample's four. Sample 1, for instance, must hold
        // the second channel, 0.25.
        channels = channels && std::bit_cast<float>(words[i * 4]) == kChannels[i % kSamples];
    }
    Fact("channel_as_sample_depth", channels);
    // One pipeline for each of the three copy keys.
    Fact("sample_copy_pipelines", helper.NumCopyPipelines());
    return 0;
}

int BlitOddSamples(const Vulkan::Instance&) {
    std::printf("before_blit 1\n");
    // Sends the line out before the call below, so it can be read even if the process stops there.
    std::fflush(stdout);
    // Three is not a sample count that Vulkan knows.
    VideoCore::ToSampleCount(3);
    return 0;
}

// Only the copy between two formats, for its debug message.
int FormatCopy(const Vulkan::Instance& instance) {
    Rig rig{instance};
    Image& src = rig.Make(Describe(kRgba, 4, 4));
    Image& dst = rig.Make(Describe(kR32, 4, 4));
    // Nothing is read back; the rig's destructor finishes the recorded copy.
    rig.runtime.CopyImage(&src, &dst);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "format-copy") {
        // Has to come before the instance is created, so that the setting is in place from the
        // start.
        setenv("KW_GPU_LOG", "debug", 1);
    }
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // Remains 2 when the argument is missing or names no scenario; a scenario that runs to its end
    // gives 0.
    int status = 2;
    const std::pair<const char*, int (*)(const Vulkan::Instance&)> scenarios[] = {
        {"clear", Clear},   {"roundtrip", RoundTrip}, {"resolve", Resolve},       {"copies", Copies},
        {"colour-depth", ColorDepth}, {"backing", Backing}, {"depth-swap", DepthSwap}, {"marks", Marks}, {"profile", Profile},
        {"hle", Hle}, {"format-copy", FormatCopy}, {"long-lists", LongLists},
        {"blit", Blit}, {"blit-3", BlitOddSamples}, {"blit-samples", BlitSamples},
    };
    // The names in the table differ, so at most one scenario runs. CountCommands and the global
    // counters depend on this.
    for (const auto& [name, run] : scenarios) {
        if (command == name) {
            status = run(instance);
        }
    }
    std::fflush(stdout);
    return status;
}
