// The upscaler's UI composition and scene redirection on the device, over a
// texture cache of real images: the UI images and their contents, display
// buffers redirected to host images, mirror and cached views, and a UI pass
// and a display draw through the rasterizer. One scenario per fresh process,
// since the output size is read from the environment at construction.
#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator_settings.h"
#include "../../../support/image_barrier.h"
#include "kw_settings.h"
#include "rasterizer_rig.h"
#include "scripted_scene.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "video_core/texture_cache/image.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;
using Upscaler = Vulkan::TemporalUpscaler;
using KwSettings::Values;
using VideoCore::Image;
using VideoCore::ImageInfo;

// On a little-endian host the lowest byte comes first in memory, so 0xFF0000FF is stored as FF 00
// 00 FF: full red, full alpha.
constexpr u32 kRed = 0xFF0000FF;   // RGBA8 in memory order r, g, b, a
constexpr u32 kBlue = 0xFFFF0000;
constexpr u32 kGreen = 0xFF00FF00;

// Level 0 of a host image in the general layout, one aspect of `texel`
// bytes per texel, after the recorded work; the image is back in the
// general layout.
std::vector<u8> ReadImage(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, vk::Image image,
                          vk::ImageAspectFlagBits aspect, u32 width, u32 height, u32 texel) {
    // The u64 operand comes first so the whole product is computed in 64 bits. With no row length
    // set in the region the rows are tightly packed, and texel (x, y) starts at (y * width + x) *
    // texel, the layout the helpers below rely on.
    VideoCore::Buffer out(instance, 0, u64{width} * height * texel, VideoCore::MemoryType::HostUncached, "Out");
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    // The image must already be in the general layout, since the barrier names that as the old
    // one. The second barrier puts it back, so a later pass or another read can start from the
    // same state.
    kwtest::Barrier(cmd, image, vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal, aspect);
    vk::BufferImageCopy region{};
    region.imageSubresource = {aspect, 0, 0, 1};
    region.imageExtent = vk::Extent3D{width, height, 1};
    cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, out.Handle(), region);
    kwtest::Barrier(cmd, image, vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral, aspect);
    // The copy's writes have to be made visible to the host before the submit, and the mapped
    // range is invalidated after the wait. Reading the mapping before both steps could return
    // stale bytes.
    probe::HostBarrier(cmd);
    scheduler.Finish();
    out.Invalidate(0, out.SizeBytes());
    // The bytes are copied out here because the buffer and its mapping end with this function.
    return {out.Mapped().begin(), out.Mapped().end()};
}

// The upscaler with real images behind its texture cache.
struct Setup {
    // The members are built in the order they are declared at the end of the struct, whatever
    // order this list has. Each one takes references to those declared before it, so moving a
    // declaration could hand out an object that does not exist yet.
    explicit Setup(const Vulkan::Instance& instance_)
        : instance(instance_), scheduler(instance, true), runtime(instance, scheduler), textures(instance, runtime),
          scene(instance, scheduler, runtime, textures), motion(instance, scheduler, textures, runtime),
          upscaler(instance, scheduler, textures, runtime, motion, scene,
                   Upscaler::DeviceSupport::Of(instance)) {}
    // Pending barriers are recorded and the GPU is waited for before the members go, in reverse
    // order. Otherwise images and views could be destroyed while submitted work still uses them.
    ~Setup() {
        runtime.FlushBarriers();
        scheduler.Finish();
    }

    // Registers an image at a guest address and returns its slot. The addresses matter to the
    // scenarios: a display buffer is recognised by the address registered for it, so images in one
    // scenario need distinct ones.
    Common::SlotId Add(vk::Format format, u32 width, u32 height, u64 address, u32 samples = 1) {
        ImageInfo info = rig::Describe(format, width, height, address, 1, samples);
        const bool depth = format == vk::Format::eD16Unorm || format == vk::Format::eD24UnormS8Uint ||
                           format == vk::Format::eD32Sfloat || format == vk::Format::eD32SfloatS8Uint;
        info.props.is_depth = depth;
        info.props.has_stencil = format == vk::Format::eD24UnormS8Uint || format == vk::Format::eD32SfloatS8Uint;
        // A depth image gets the plain 2D type whatever sample count was asked for, while other
        // formats keep the type the description chose.
        info.type = depth ? AmdGpu::ImageType::Color2D : info.type;
        return textures.Add(info);
    }
    Image& Get(Common::SlotId id) { return textures.Get(id); }

    // Writes level 0 of the guest image: one region per aspect, each from
    // its own bytes.
    void Upload(Common::SlotId id, const std::vector<std::pair<vk::ImageAspectFlagBits, std::vector<u8>>>& parts) {
        // Waits for the GPU before it returns and leaves the image in the transfer destination
        // layout, so whoever uses it next has to transition it first.
        Image& image = Get(id);
        u64 total = 0;
        for (const auto& part : parts) {
            // Each part is rounded up to four bytes, because Vulkan wants buffer offsets for depth
            // and stencil copies to be multiples of four: 5 bytes take 8. The offset step below
            // must round the same way, or the parts would no longer fit the buffer.
            total += (part.second.size() + 3) & ~u64{3};
        }
        auto staging = std::make_shared<VideoCore::Buffer>(instance, 0, total, VideoCore::MemoryType::HostUncached,
                                                           "Upload");
        std::vector<vk::BufferImageCopy> regions;
        u64 offset = 0;
        for (const auto& part : parts) {
            std::memcpy(staging->Mapped().data() + offset, part.second.data(), part.second.size());
            vk::BufferImageCopy region{};
            region.bufferOffset = offset;
            region.imageSubresource = {part.first, 0, 0, 1};
            region.imageExtent = vk::Extent3D{image.info.width, image.info.height, 1};
            regions.push_back(region);
            offset += (part.second.size() + 3) & ~u64{3};
        }
        // The transition has to be flushed into the command buffer before the copy is recorded, or
        // the copy would run on an image still in its old layout.
        runtime.Transit(&image, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eTransfer,
                        vk::AccessFlagBits2::eTransferWrite, {});
        runtime.FlushBarriers();
        scheduler.CommandBuffer().copyBufferToImage(staging->Handle(), image.backing->image.image,
                                                    vk::ImageLayout::eTransferDstOptimal, regions);
        // The staging buffer is released when this function returns, so the copy must have
        // finished by then.
        scheduler.Finish();
    }

    std::vector<u8> Read(vk::Image image, vk::ImageAspectFlagBits aspect, u32 width, u32 height, u32 texel) {
        return ReadImage(instance, scheduler, image, aspect, width, height, texel);
    }

    // The order of these declarations is the order of construction and, reversed, of destruction:
    // the upscaler goes first and the scheduler it records through goes after it.
    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    rig::Textures textures;
    kwtest::ScriptedSceneTargets scene;
    Vulkan::CameraMotion motion;
    Upscaler upscaler;
};

// Four-byte texels, `left` in the left half and `right` in the other.
template <typename T>
std::vector<u8> Halves(u32 width, u32 height, T left, T right) {
    // The copies below assume four bytes per texel. That holds for a packed RGBA8 colour and for a
    // 32-bit float depth, the two kinds the scenarios pass.
    static_assert(sizeof(T) == 4);
    std::vector<u8> bytes(u64{width} * height * 4);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            // For an odd width the middle column goes to the right half: width 3 gives one left
            // texel and two right ones.
            const T value = x < width / 2 ? left : right;
            std::memcpy(&bytes[(u64{y} * width + x) * 4], &value, 4);
        }
    }
    return bytes;
}

// The coordinates must lie within the image and the width must be the one the bytes were read
// with, since it is the row stride. The copy through memcpy avoids an unaligned or mistyped load.
u32 Texel(const std::vector<u8>& bytes, u32 width, u32 x, u32 y) {
    u32 value = 0;
    std::memcpy(&value, &bytes[(u64{y} * width + x) * 4], 4);
    return value;
}

// Valid for 32-bit float depth alone; the other depth formats are decoded in UiDepth.
float Depth(const std::vector<u8>& bytes, u32 width, u32 x, u32 y) {
    float value = 0;
    std::memcpy(&value, &bytes[(u64{y} * width + x) * 4], 4);
    return value;
}

// Prints alpha first and red last, the reverse of memory order: opaque green reads ff00ff00.
void Hex(const char* name, u32 value) { std::printf("%s %08x\n", name, value); }

// The two markers fence whatever is printed between them, the upscaler's own messages included. A
// step that should print nothing then shows up as an empty section.
void Section(const char* name) { std::printf("-- %s\n", name); }
void End(const char* name) { std::printf("-- end %s\n", name); }

// The UI colour image's texels across the middle row.
void ColorRow(Setup& s, const char* prefix, std::initializer_list<u32> xs) {
    // The UI colour image must exist and be in the general layout. It is read back once for the
    // whole list of columns, with a submit and a wait, so this also ends the current batch of
    // commands.
    const Upscaler& u = s.upscaler;
    const std::vector<u8> ui = s.Read(u.ui_color_image->image, vk::ImageAspectFlagBits::eColor, u.ui_size.width,
                                      u.ui_size.height, 4);
    for (const u32 x : xs) {
        std::printf("%s_%u %08x\n", prefix, x, Texel(ui, u.ui_size.width, x, u.ui_size.height / 2));
    }
}

// Output 1920x1080 (scaled 0) or 3840x2160: the frame stretched into the UI
// colour image, the state it leaves and the composition line.
int Compose(const Vulkan::Instance& instance) {
    Setup s(instance);
    Upscaler& u = s.upscaler;
    // Sizes are settled at the start of a frame, so this comes before they are printed.
    u.OnFrameStart();
    Fact("scaled", u.Scaled());
    std::printf("render %ux%u\n", u.render_size.width, u.render_size.height);
    // Nothing needs stretching at an output of 1920x1080. The scenario reports whether a UI image
    // exists regardless and ends there.
    if (!u.Scaled()) {
        Fact("ui_image", u.ui_color_image != nullptr);
        return 0;
    }
    const Common::SlotId color = s.Add(vk::Format::eR8G8B8A8Unorm, 1920, 1080, 0x200000);
    s.Upload(color, {{vk::ImageAspectFlagBits::eColor, Halves(1920, 1080, kRed, kBlue)}});
    // Cleared by hand so that the value printed further down is the one the composition leaves.
    u.reset_history = false;
    rig::Profiler profiler;
    // The profiler is a local object behind a global pointer. It is hooked up for the one
    // composition under test and unhooked right after, so later frames add no stamps and the
    // pointer does not outlast the object.
    Vulkan::GpuProfiler::instance_ptr = &profiler;
    Section("first");
    u.RunUiOnly(color, {});
    End("first");
    Vulkan::GpuProfiler::instance_ptr = nullptr;
    // The label is looked up only after contains, since indexing the map would insert an empty
    // entry and hide a missing label.
    std::printf("profiler_label %s\n", profiler.labels.contains(0xf5a10000) ? profiler.labels[0xf5a10000].c_str()
                                                                             : "-");
    Fact("profiler_stamps", std::count(profiler.ids.begin(), profiler.ids.end(), u64{0xf5a10000}));
    std::printf("ui_size %ux%u\n", u.ui_size.width, u.ui_size.height);
    Fact("ui_mode", u.ui_mode);
    Fact("native_pass", u.native_pass);
    Fact("reset_history", u.reset_history);
    Fact("ui_target", u.ui_target == color);
    // No guest depth was passed, so this tells whether the composition still records a depth
    // target.
    Fact("ui_depth_target_valid", static_cast<bool>(u.ui_depth_target));
    // Linear: the texels at the seam mix, those beside it do not.
    ColorRow(s, "x", {0, 1918, 1919, 1920, 1921, 3839});

    // A second frame's composition reuses the images without a line.
    u.OnFrameStart();
    // The handle is compared after the second composition: with the size and formats unchanged,
    // the image must be the same one.
    const vk::Image before = u.ui_color_image->image;
    Section("second");
    u.RunUiOnly(color, {});
    End("second");
    Fact("same_image", u.ui_color_image->image == before);

    // A scene drawn smaller: the proxy at the render size is the source.
    u.OnFrameStart();
    const Common::SlotId depth = s.Add(vk::Format::eD32Sfloat, 1920, 1080, 0x900000);
    const u32 rw = u.render_size.width;
    const u32 rh = u.render_size.height;
    // The proxy is 64 texels larger than the render size each way. Stretching all of it instead of
    // the render-size part would bring the red border into the right end of the sampled row.
    const Common::SlotId proxy = s.Add(vk::Format::eR8G8B8A8Unorm, rw + 64, rh + 64, 0xA00000);
    // The proxy holds green within the render size, red beyond it.
    std::vector<u8> green = Halves(rw + 64, rh + 64, kRed, kRed);
    for (u32 y = 0; y < rh; ++y) {
        for (u32 x = 0; x < rw; ++x) {
            // The row stride is the proxy's full width, rw + 64, although only rw texels of each
            // row are written.
            std::memcpy(&green[(u64{y} * (rw + 64) + x) * 4], &kGreen, 4);
        }
    }
    s.Upload(proxy, {{vk::ImageAspectFlagBits::eColor, green}});
    // The scripted read below returns a raw handle and records no barrier, so the proxy has to be
    // moved out of the upload's layout beforehand.
    s.runtime.Transit(&s.Get(proxy), vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eTransfer,
                      vk::AccessFlagBits2::eTransferRead, {});
    s.runtime.FlushBarriers();
    s.motion.gbuffer_depth = depth;
    s.scene.script.eligible_scene = [](const ImageInfo&) { return true; };
    u32 reads = 0;
    // The count goes up only for a request that names the guest colour image, as one level of
    // RGBA8. The proxy is returned in any case, so a wrong request shows in the count rather than
    // in the colours.
    s.scene.script.read = [&](Common::SlotId slot, const VideoCore::ImageViewInfo& view, vk::PipelineStageFlags2,
                              vk::AccessFlags2) {
        reads += slot == color && view.format == vk::Format::eR8G8B8A8Unorm && view.range.level_count == 1;
        return s.Get(proxy).backing->image.image;
    };
    u.RunUiOnly(color, {});
    Fact("proxy_reads", reads);
    // All three columns should be green. The guest image itself would give red at column 0 and
    // blue at 3839, so the colours also tell which source was used.
    ColorRow(s, "proxy", {0, 1920, 3839});
    return 0;
}

// KW_RENDER_RES=1280x720: the guest image whole, whatever the scene holds.
int Fixed(const Vulkan::Instance& instance) {
    // The depth and the eligible scene are set up as for the proxy in Compose, and the scene is
    // given a size of its own. The guest image must be the source even so.
    Setup s(instance);
    Upscaler& u = s.upscaler;
    u.OnFrameStart();
    std::printf("render %ux%u\n", u.render_size.width, u.render_size.height);
    const Common::SlotId color = s.Add(vk::Format::eR8G8B8A8Unorm, 1920, 1080, 0x200000);
    const Common::SlotId depth = s.Add(vk::Format::eD32Sfloat, 1920, 1080, 0x900000);
    s.Upload(color, {{vk::ImageAspectFlagBits::eColor, Halves(1920, 1080, kRed, kBlue)}});
    s.scene.SetSize({1280, 720});
    s.motion.gbuffer_depth = depth;
    s.scene.script.eligible_scene = [](const ImageInfo&) { return true; };
    u32 reads = 0;
    // Every read counts here, whatever it asks for, and returns a null image. The scenario relies
    // on the count staying 0.
    s.scene.script.read = [&](Common::SlotId, const VideoCore::ImageViewInfo&, vk::PipelineStageFlags2,
                              vk::AccessFlags2) {
        ++reads;
        return vk::Image{};
    };
    u.RunUiOnly(color, {});
    Fact("proxy_reads", reads);
    std::printf("ui_size %ux%u\n", u.ui_size.width, u.ui_size.height);
    // Columns 1918 and 1921 sit just outside the mixed pair at the seam. Red and blue there mean
    // the full 1920 texels were stretched, not a 1280-wide part of them.
    ColorRow(s, "x", {0, 1918, 1921, 3839});
    return 0;
}

// The depth blits recorded: source and destination aspects and the filter.
struct Blits {
    // The dispatch table takes a plain function pointer, so the lambda put there cannot capture.
    // What it needs therefore lives in static members.
    static inline PFN_vkCmdBlitImage forward = nullptr;
    static inline std::vector<std::array<u32, 3>> seen;
};

// The UI depth image: without a guest depth, from a D32_SFLOAT_S8_UINT one,
// from one whose format cannot be blitted; remade for a new output and for
// a depth-format change alone.
int UiDepth(const Vulkan::Instance& instance) {
    // One upscaler goes through all the cases in turn, so each starts with the images the previous
    // one left. The order matters: the resize and format cases compare handles against those.
    Setup s(instance);
    Upscaler& u = s.upscaler;
    u.OnFrameStart();
    const Common::SlotId color = s.Add(vk::Format::eR8G8B8A8Unorm, 1920, 1080, 0x200000);
    // Depth values as floats, whatever the format.
    const auto read_depth = [&](const char* name) {
        const u32 w = u.ui_size.width;
        // The format decides how a texel is decoded: D16 divides by 65535, and D24 takes the low
        // 24 bits and divides by 16777215, since the top byte of a copied texel is undefined.
        // 0xBFFFFF then prints as 0.750. The rest is read as float.
        const bool d16 = u.ui_depth_format == vk::Format::eD16Unorm;
        const std::vector<u8> d =
            s.Read(u.ui_depth_image->image, vk::ImageAspectFlagBits::eDepth, w, u.ui_size.height, d16 ? 2 : 4);
        const auto at = [&](u32 x) {
            const u64 index = u64{u.ui_size.height / 2} * w + x;
            if (d16) {
                u16 value = 0;
                std::memcpy(&value, &d[index * 2], 2);
                return value / 65535.0f;
            }
            if (u.ui_depth_format == vk::Format::eD24UnormS8Uint) {
                u32 value = 0;
                std::memcpy(&value, &d[index * 4], 4);
                return (value & 0xFFFFFF) / 16777215.0f;
            }
            return Depth(d, w, x, u.ui_size.height / 2);
        };
        // The columns are the two edges and the two beside the centre. With the depths uploaded
        // below, a nearest blit gives 0.250 twice and 0.750 twice. For 2560 columns, 1279 maps to
        // source texel 959 and 1280 to 960, one on each side of the seam.
        std::printf("%s_depth %.3f %.3f %.3f %.3f\n", name, at(0), at(w / 2 - 1), at(w / 2), at(w - 1));
    };
    // Stencil is copied out as its own aspect at one byte per texel. One wrong texel anywhere is
    // enough to make the count nonzero.
    const auto read_stencil = [&](const char* name) {
        const std::vector<u8> st = s.Read(u.ui_depth_image->image, vk::ImageAspectFlagBits::eStencil,
                                          u.ui_size.width, u.ui_size.height, 1);
        u32 nonzero = 0;
        for (const u8 b : st) {
            nonzero += b != 0;
        }
        std::printf("%s_stencil_nonzero %u\n", name, nonzero);
    };

    Section("none");
    u.RunUiOnly(color, {});
    End("none");
    std::printf("none_format %s\n", vk::to_string(u.ui_depth_format).c_str());
    read_depth("none");
    read_stencil("none");

    // A D32_SFLOAT_S8_UINT scene depth, stencil 7 everywhere. The blit
    // names the depth aspect alone (a driver may still carry stencil).
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    // The real entry point must be saved before the slot is overwritten, as the hook forwards each
    // call to it. The hook then stays in place for the rest of the process.
    Blits::forward = d.vkCmdBlitImage;
    d.vkCmdBlitImage = [](VkCommandBuffer cmd, VkImage src, VkImageLayout src_layout, VkImage dst,
                          VkImageLayout dst_layout, uint32_t count, const VkImageBlit* regions, VkFilter filter) {
        for (u32 i = 0; i < count; ++i) {
            // The composition blits colour as well. Skipping those regions leaves the list with
            // the depth blits alone, while the call itself is always forwarded.
            if (regions[i].dstSubresource.aspectMask == VK_IMAGE_ASPECT_COLOR_BIT) {
                continue;
            }
            Blits::seen.push_back({regions[i].srcSubresource.aspectMask, regions[i].dstSubresource.aspectMask,
                                   static_cast<u32>(filter)});
        }
        Blits::forward(cmd, src, src_layout, dst, dst_layout, count, regions, filter);
    };
    // Printed because the copy below depends on the device: without blit support for this format
    // the depth would not be copied.
    Fact("d32s8_blittable", s.scene.Blittable(vk::Format::eD32SfloatS8Uint));
    const Common::SlotId d32 = s.Add(vk::Format::eD32SfloatS8Uint, 1920, 1080, 0x900000);
    // The depth goes in as a float per texel and the stencil as a byte per texel, as two regions
    // of one staging buffer.
    s.Upload(d32, {{vk::ImageAspectFlagBits::eDepth, Halves(1920, 1080, 0.25f, 0.75f)},
                   {vk::ImageAspectFlagBits::eStencil, std::vector<u8>(1920 * 1080, 7)}});
    u.OnFrameStart();
    // Cleared just before the composition, so the list holds the blits of this one frame.
    Blits::seen.clear();
    u.RunUiOnly(color, d32);
    Fact("d32_target", u.ui_depth_target == d32);
    read_depth("d32");
    for (const auto& blit : Blits::seen) {
        std::printf("d32_blit %s %s %s\n", vk::to_string(vk::ImageAspectFlags(blit[0])).c_str(),
                    vk::to_string(vk::ImageAspectFlags(blit[1])).c_str(),
                    vk::to_string(static_cast<vk::Filter>(blit[2])).c_str());
    }

    // A depth format without blit support, while D32_SFLOAT_S8_UINT has it:
    // nothing is copied and the depth stays cleared.
    const vk::FormatProperties d24 = instance.GetPhysicalDevice().getFormatProperties(vk::Format::eD24UnormS8Uint);
    // D24 with stencil is optional in Vulkan, while D16 is required to work as a depth attachment,
    // so one of the two can be created on any device.
    const vk::Format other = (d24.optimalTilingFeatures & vk::FormatFeatureFlagBits::eDepthStencilAttachment)
                                 ? vk::Format::eD24UnormS8Uint
                                 : vk::Format::eD16Unorm;
    const Common::SlotId unblittable = s.Add(other, 1920, 1080, 0xB00000);
    const u32 features = s.scene.Features(other);
    // Only the feature table of the scripted scene is changed, not the device. Both blit bits go,
    // and the saved value is put back further down to show that the same image is then copied.
    s.scene.SetFeatures(other, features & ~static_cast<u32>(vk::FormatFeatureFlagBits::eBlitSrc |
                                                            vk::FormatFeatureFlagBits::eBlitDst));
    u.depth_blit = true;
    u.OnFrameStart();
    Blits::seen.clear();
    Section("other");
    u.RunUiOnly(color, unblittable);
    End("other");
    std::printf("other %s blits %zu\n", vk::to_string(other).c_str(), Blits::seen.size());
    // The UI depth takes over the guest's format even when its contents cannot be copied. That new
    // format is also why the image is remade here.
    Fact("other_format_kept", u.ui_depth_format == other);
    read_depth("other");
    // A multisampled scene depth cannot be blitted either.
    const Common::SlotId msaa = s.Add(vk::Format::eD32SfloatS8Uint, 1920, 1080, 0xC00000, 4);
    // The count is read from the image as it was created, which confirms that it really is
    // multisampled. Its format is the one copied earlier, so the samples are what prevents the
    // blit.
    Fact("msaa_samples", static_cast<u32>(s.Get(msaa).backing->image.image_ci.samples));
    u.OnFrameStart();
    Blits::seen.clear();
    u.RunUiOnly(color, msaa);
    std::printf("msaa blits %zu\n", Blits::seen.size());
    read_depth("msaa");

    // With its blit features the same depth is copied.
    s.scene.SetFeatures(other, features);
    Fact("other_blittable", s.scene.Blittable(other));
    u.OnFrameStart();
    Blits::seen.clear();
    u.RunUiOnly(color, unblittable);
    // The count should now be above 0 for the very image that gave none before, which ties the
    // earlier result to the missing features.
    std::printf("other_restored blits %zu\n", Blits::seen.size());

    // 2560x1440 to 3840x2160: both images remade, the line again.
    const vk::Image color_before = u.ui_color_image->image;
    const vk::Image depth_before = u.ui_depth_image->image;
    // The setting is changed while running and takes effect at the next frame start. The old
    // handles are saved before that, for the comparison after the composition.
    Values.output_res = 3;
    u.OnFrameStart();
    // Taken after the frame start, so only submits made by the composition can move it. A higher
    // tick afterwards shows that earlier work was submitted before the images were replaced.
    const u64 tick = s.scheduler.CurrentTick();
    Section("resize");
    u.RunUiOnly(color, {});
    End("resize");
    Fact("resize_waited", s.scheduler.CurrentTick() > tick);
    Fact("resize_color_new", u.ui_color_image->image != color_before);
    Fact("resize_depth_new", u.ui_depth_image->image != depth_before);
    std::printf("resize_size %ux%u\n", u.ui_size.width, u.ui_size.height);

    // The depth format alone.
    const vk::Image color_kept = u.ui_color_image->image;
    const vk::Image depth_old = u.ui_depth_image->image;
    Section("depth_only");
    // Called directly with the current size and colour format, so the depth format is the single
    // difference and the colour image must survive.
    u.EnsureUiResources(u.ui_size.width, u.ui_size.height, u.ui_color_format, vk::Format::eD32Sfloat);
    End("depth_only");
    Fact("depth_only_color_kept", u.ui_color_image->image == color_kept);
    Fact("depth_only_depth_new", u.ui_depth_image->image != depth_old);
    std::printf("depth_only_format %s\n", vk::to_string(u.ui_depth_format).c_str());
    // A new image has no defined contents. With no guest depth given, this step has to clear it
    // before it can be read.
    u.PrepareUiDepth({});
    read_depth("depth_only");
    // Nothing differs: nothing is remade.
    const vk::Image depth_new = u.ui_depth_image->image;
    Section("same");
    // The same arguments a second time: both handles must stay, and the fenced section shows
    // whether anything was printed.
    u.EnsureUiResources(u.ui_size.width, u.ui_size.height, u.ui_color_format, vk::Format::eD32Sfloat);
    End("same");
    Fact("same_kept", u.ui_depth_image->image == depth_new && u.ui_color_image->image == color_kept);
    return 0;
}

// RedirectColor and RedirectDepth for the UI targets, display buffers and
// other targets (output 2560x1440, then 3840x2160).
int Redirect(const Vulkan::Instance& instance) {
    Setup s(instance);
    Upscaler& u = s.upscaler;
    const Common::SlotId color = s.Add(vk::Format::eR8G8B8A8Unorm, 1920, 1080, 0x200000);
    const Common::SlotId depth = s.Add(vk::Format::eD32SfloatS8Uint, 1920, 1080, 0x900000);
    const Common::SlotId display = s.Add(vk::Format::eR8G8B8A8Unorm, 1920, 1080, 0x400000);
    const Common::SlotId other = s.Add(vk::Format::eR8G8B8A8Unorm, 1920, 1080, 0x600000);
    // The registered address is the one the display image was added at. That match is what sets it
    // apart from the other RGBA8 images of the same size.
    Vulkan::FrameCapture::AddDisplayBuffer(0x400000);
    VideoCore::ImageViewInfo view{};
    view.format = vk::Format::eR8G8B8A8Unorm;
    Upscaler::Target target{};
    // The redirect call is an argument, so it has filled the target by the time this body runs.
    // Resetting the target afterwards keeps a refused redirection from printing the values of the
    // one before it.
    const auto show = [&](const char* name, bool redirected) {
        std::printf("%s %d %ux%u output %d view %d layout %s\n", name, redirected, target.width, target.height,
                    target.output, static_cast<bool>(target.view), vk::to_string(target.layout).c_str());
        target = {};
    };

    // The tonemapped frame: an RGBA8 target of the G-buffer's size, the
    // last of the frame, only while no UI is composed.
    const Common::SlotId small = s.Add(vk::Format::eR8G8B8A8Unorm, 16, 16, 0x700000);
    u.OnFrameStart();
    // No G-buffer depth is known yet, so there is no size to compare with and the colour image
    // must not be taken.
    u.OnColorTarget(color);
    Fact("composite_without_gbuffer", static_cast<bool>(u.composite_target));
    s.motion.gbuffer_depth = depth;
    u.OnColorTarget(color);
    Fact("composite_first", u.composite_target == color);
    // The first of these has the wrong size and the second is a depth format. Neither may replace
    // the target already recorded.
    u.OnColorTarget(small);
    u.OnColorTarget(depth);
    Fact("composite_kept", u.composite_target == color);
    u.OnColorTarget(other);
    Fact("composite_last", u.composite_target == other);
    // Set by hand to stand in for a frame whose UI has been composed. A matching target drawn
    // after that belongs to the UI and is ignored.
    u.ui_mode = true;
    u.OnColorTarget(color);
    Fact("composite_in_ui", u.composite_target == other);
    u.ui_mode = false;
    s.motion.gbuffer_depth = {};

    // The first frame follows one without UI: the display buffer stays.
    u.OnFrameStart();
    // The recorded target lasts for one frame; the frame start has to drop it.
    Fact("composite_next_frame", static_cast<bool>(u.composite_target));
    show("display_before_ui", u.RedirectColor(display, view, target));
    // The refused redirection still leaves an entry for the address, marked inactive. It is looked
    // up through contains first, as at would throw for a missing key.
    Fact("entry_inactive", u.displays.contains(0x400000) && !u.displays.at(0x400000).active);

    u.RunUiOnly(color, depth);
    // After the composition the colour and depth given to it are redirected within the same frame,
    // while an unrelated image asked for as depth is not.
    show("ui_color", u.RedirectColor(color, view, target));
    show("ui_depth", u.RedirectDepth(depth, target));
    show("ui_depth_other", u.RedirectDepth(other, target));

    // The frame after: the display buffer goes to a host image.
    u.OnFrameStart();
    // The depth redirection ends with its frame. The display buffer works the other way round: it
    // is redirected because the frame before had UI.
    show("ui_depth_next_frame", u.RedirectDepth(depth, target));
    Section("display");
    // The second call repeats the first with the same view. It should find the host image and its
    // view ready, so the section shows only what the first call prints and the entry holds one
    // mirror.
    show("display", u.RedirectColor(display, view, target));
    show("display_again", u.RedirectColor(display, view, target));
    End("display");
    Fact("entry_active", u.displays.at(0x400000).active);
    Fact("display_mirrors", u.displays.at(0x400000).mirrors.size());

    // A new output: the image is remade after one full wait.
    Values.output_res = 3;
    // The first frame start picks up the new output, the composition makes this a frame with UI,
    // and the second start turns it into the previous frame. Only after these three steps is the
    // display buffer redirected at the new size.
    u.OnFrameStart();
    u.RunUiOnly(color, depth);
    u.OnFrameStart();
    const vk::Image old_image = u.displays.at(0x400000).image->image;
    const u64 tick = s.scheduler.CurrentTick();
    Section("resized");
    show("display_resized", u.RedirectColor(display, view, target));
    End("resized");
    // Prints the number of ticks that passed, not just whether any did, so a second needless wait
    // would show.
    Fact("resized_waits", s.scheduler.CurrentTick() - tick);
    Fact("resized_new_image", u.displays.at(0x400000).image->image != old_image);

    // A draw into another target ends the redirection for the frame.
    show("other", u.RedirectColor(other, view, target));
    Fact("ui_mode_last_after_other", u.ui_mode_last);
    show("display_after_other", u.RedirectColor(display, view, target));
    Fact("entry_active_after_other", u.displays.at(0x400000).active);
    return 0;
}

// Mirror views, RedirectSampled's barrier, ReservesNativeInput and the view
// cache's eviction.
struct BarrierCount {
    // The hooks are plain function pointers, so their state is static. The mutex guards the list
    // of destroyed views, which the destroy hook appends to and Views searches while it waits.
    static inline VkImage image = VK_NULL_HANDLE;
    static inline u32 count = 0;
    static inline PFN_vkCmdPipelineBarrier2 forward = nullptr;
    static inline std::vector<VkImageView> destroyed;
    static inline PFN_vkDestroyImageView forward_destroy = nullptr;
    static inline std::mutex mutex;
};

int Views(const Vulkan::Instance& instance) {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    // Both hooks go in before the set-up is built, so the upscaler's calls pass through them from
    // the start.
    BarrierCount::forward = d.vkCmdPipelineBarrier2;
    d.vkCmdPipelineBarrier2 = [](VkCommandBuffer cmd, const VkDependencyInfo* info) {
        for (u32 i = 0; i < info->imageMemoryBarrierCount; ++i) {
            const VkImageMemoryBarrier2& b = info->pImageMemoryBarriers[i];
            // Counts barriers on the watched image that stay in the general layout and make it
            // readable for shaders, and nothing else. The watched handle is null until the first
            // composition is done, so the barriers of that composition are not counted.
            BarrierCount::count += b.image == BarrierCount::image && b.oldLayout == VK_IMAGE_LAYOUT_GENERAL &&
                                   b.newLayout == VK_IMAGE_LAYOUT_GENERAL &&
                                   b.dstAccessMask == VK_ACCESS_2_SHADER_READ_BIT;
        }
        BarrierCount::forward(cmd, info);
    };
    BarrierCount::forward_destroy = d.vkDestroyImageView;
    d.vkDestroyImageView = [](VkDevice device, VkImageView view, const VkAllocationCallbacks* callbacks) {
        {
            std::scoped_lock lock{BarrierCount::mutex};
            // Noted before the call is forwarded, and the lock is released first so that it is not
            // held during the driver's call.
            BarrierCount::destroyed.push_back(view);
        }
        BarrierCount::forward_destroy(device, view, callbacks);
    };

    Setup s(instance);
    Upscaler& u = s.upscaler;
    const Common::SlotId color = s.Add(vk::Format::eR8G8B8A8Unorm, 1920, 1080, 0x200000);
    const Common::SlotId other = s.Add(vk::Format::eR8G8B8A8Unorm, 1920, 1080, 0x600000);
    u.OnFrameStart();
    u.RunUiOnly(color, {});
    // Counting starts here, once the UI image exists.
    BarrierCount::image = u.ui_color_image->image;
    Fact("reserves_ui_frame", u.ReservesNativeInput(color));

    u.OnFrameStart();
    VideoCore::ImageViewInfo unorm{};
    unorm.format = vk::Format::eR8G8B8A8Unorm;
    VideoCore::ImageViewInfo srgb = unorm;
    srgb.format = vk::Format::eR8G8B8A8Srgb;
    vk::ImageView first{};
    vk::ImageView second{};
    vk::ImageLayout layout{};
    bool all = true;
    // The &= form runs each call even after a failure, so the views and barriers below are counted
    // for the full five reads.
    all &= u.RedirectSampled(color, unorm, first, layout);
    all &= u.RedirectSampled(color, srgb, second, layout);
    for (int i = 0; i < 3; ++i) {
        vk::ImageView again{};
        all &= u.RedirectSampled(color, i % 2 ? srgb : unorm, again, layout);
        // The loop asks for UNORM, SRGB and UNORM again, and must get the first, second and first
        // view back. A new view each time would fail here.
        all &= again == (i % 2 ? second : first);
    }
    Fact("sampled_all", all);
    Fact("two_views", first && second && first != second);
    Fact("mirror_views", u.mirror_views.size());
    std::printf("sampled_layout %s\n", vk::to_string(layout).c_str());
    vk::ImageView none{};
    Fact("other_sampled", u.RedirectSampled(other, unorm, none, layout));
    Fact("reserves_ui", u.ReservesNativeInput(color));
    Fact("reserves_other", u.ReservesNativeInput(other));
    s.scheduler.Finish();
    // Five redirected reads came before this. The count tells whether they shared one barrier or
    // each recorded its own.
    Fact("barriers", BarrierCount::count);

    // A frame without UI before it: nothing is replaced or reserved.
    u.OnFrameStart();
    Fact("after_reserves", u.ReservesNativeInput(color));
    Fact("after_sampled", u.RedirectSampled(color, unorm, none, layout));

    // Seven distinct cached views among six entries.
    std::vector<Common::SlotId> images;
    for (u32 i = 0; i < 7; ++i) {
        // The addresses are 0x10000 apart, while a 16x16 RGBA8 image takes 1024 bytes, so the
        // images do not overlap in guest memory.
        images.push_back(s.Add(vk::Format::eR8G8B8A8Unorm, 16, 16, 0x1000000 + i * 0x10000));
    }
    std::vector<vk::ImageView> cached;
    for (u32 i = 0; i < 6; ++i) {
        cached.push_back(u.CachedView(s.Get(images[i]), vk::Format::eR8G8B8A8Unorm, vk::ImageAspectFlagBits::eColor));
    }
    // The first is used again: the second is now the least recent.
    Fact("hit", u.CachedView(s.Get(images[0]), vk::Format::eR8G8B8A8Unorm, vk::ImageAspectFlagBits::eColor) ==
                    cached[0]);
    // The format is part of the key, so the same image with another format needs an entry of its
    // own. The six entries are taken, and the least recently used one has to make room.
    Fact("format_miss", u.CachedView(s.Get(images[0]), vk::Format::eR8G8B8A8Uint,
                                     vk::ImageAspectFlagBits::eColor) != cached[0]);
    // That evicted the second; the seventh evicts the third.
    const std::size_t destroyed_before = [] {
        // Later searches start at this position. A driver may reuse the value of a destroyed
        // handle, so views destroyed earlier could otherwise be taken for the ones evicted now.
        std::scoped_lock lock{BarrierCount::mutex};
        return BarrierCount::destroyed.size();
    }();
    const vk::ImageView seventh =
        u.CachedView(s.Get(images[6]), vk::Format::eR8G8B8A8Unorm, vk::ImageAspectFlagBits::eColor);
    Fact("seventh_new", seventh && seventh != cached[2]);
    const auto destroyed = [&](vk::ImageView view) {
        std::scoped_lock lock{BarrierCount::mutex};
        return std::find(BarrierCount::destroyed.begin() + destroyed_before, BarrierCount::destroyed.end(),
                         static_cast<VkImageView>(view)) != BarrierCount::destroyed.end();
    };
    // Should be 0: recorded work may still use an evicted view, so it must not be destroyed at the
    // moment of eviction.
    Fact("destroyed_before_gpu", destroyed(cached[1]) || destroyed(cached[2]));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Destruction may lag behind the wait, so the loop finishes and sleeps until both views are
    // gone. The 60 seconds stay below the watchdog's 120, so a view that is never destroyed gives
    // a printed 0 instead of a killed process.
    while (!(destroyed(cached[1]) && destroyed(cached[2])) && std::chrono::steady_clock::now() < deadline) {
        s.scheduler.Finish();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Fact("destroyed_after_gpu", destroyed(cached[1]) && destroyed(cached[2]));
    Fact("others_kept", !destroyed(cached[0]) && !destroyed(cached[3]) && !destroyed(cached[4]) &&
                            !destroyed(cached[5]));
    // The fourth view was not touched by either eviction, so asking again has to return the same
    // handle.
    Fact("kept_hit", u.CachedView(s.Get(images[3]), vk::Format::eR8G8B8A8Unorm, vk::ImageAspectFlagBits::eColor) ==
                         cached[3]);
    return 0;
}

// Through the rasterizer at 3840x2160: the UI pass renders into the UI
// colour image with the viewport scaled, the next frame's draw into the
// display buffer into its host image.
int Raster(const Vulkan::Instance& instance) {
    // The passes go through the rasterizer's own render state here, instead of calls made straight
    // to the redirect functions as in the other scenarios.
    rig::Rig rig(instance, 1920, 1080);
    Upscaler& u = rig.r->GetTemporalUpscaler();
    // The probe records on its own thread, not on the command processor's.
    rig.r->GetSceneTargets().thread_check = nullptr;
    const Common::SlotId color{rig::kColorId};
    rig.textures->Add(rig::Describe(vk::Format::eR8G8B8A8Unorm, 1920, 1080, 0x300000));
    Vulkan::FrameCapture::AddDisplayBuffer(0x300000);
    Fact("active", u.fsr3_enabled);
    // The frame must be started and the UI composed before the pass begins, since the redirection
    // of the colour target depends on that state.
    u.OnFrameStart();
    u.RunUiOnly(color, {});

    rig.Color();
    // Registers hold raw 32-bit words, so the floats are stored by bit pattern and not converted
    // to integers. The values are half of 1920 and half of 1080, the latter negated.
    rig.Reg(0xA10F) = std::bit_cast<u32>(960.0f);
    rig.Reg(0xA111) = std::bit_cast<u32>(-540.0f);
    Vulkan::RenderState ui = rig.Begin();
    // The redirection is asked for directly with the same target, and its view must be the one the
    // rasterizer attached.
    const Upscaler::Target expect_ui = [&] {
        Upscaler::Target t{};
        VideoCore::ImageViewInfo view{};
        view.format = vk::Format::eR8G8B8A8Unorm;
        u.RedirectColor(color, view, t);
        return t;
    }();
    Fact("ui_view", ui.color_attachments[0].view == expect_ui.view);
    std::printf("ui_area %ux%u layout %s\n", static_cast<u32>(ui.width), static_cast<u32>(ui.height),
                vk::to_string(ui.color_attachments[0].layout).c_str());
    // Going from 1920x1080 to 3840x2160, both factors come to 2.
    std::printf("ui_scale %.4f %.4f\n", rig.r->pass_scale[0], rig.r->pass_scale[1]);
    ui.color_attachments[0].clear = 1;
    ui.color_attachments[0].clear_value.color = vk::ClearColorValue{std::array<float, 4>{0.0f, 1.0f, 0.0f, 1.0f}};
    rig.Record(ui);
    // The last texel lies far outside 1920x1080. Opaque green, ff00ff00, is found there only if
    // the render area grew with the image.
    Hex("ui_texel_far", Texel(ReadImage(instance, rig.scheduler, u.ui_color_image->image,
                                        vk::ImageAspectFlagBits::eColor, 3840, 2160, 4),
                              3840, 3839, 2159));

    // The next frame: the game's copy into the display buffer.
    u.OnFrameStart();
    // The register holds the address shifted right by eight bits: 0x3000 stands for 0x300000, the
    // display buffer registered above.
    rig.Reg(RegNumber(AmdGpu::Reg::CB_COLOR_BASE)) = 0x3000;
    Vulkan::RenderState shown = rig.Begin();
    Fact("display_entry", u.displays.contains(0x300000) && u.displays.at(0x300000).active);
    std::printf("display_area %ux%u\n", static_cast<u32>(shown.width), static_cast<u32>(shown.height));
    std::printf("display_scale %.4f %.4f\n", rig.r->pass_scale[0], rig.r->pass_scale[1]);
    shown.color_attachments[0].clear = 1;
    // Blue this time, so the result, ffff0000, cannot be mistaken for the green left by the UI
    // pass.
    shown.color_attachments[0].clear_value.color =
        vk::ClearColorValue{std::array<float, 4>{0.0f, 0.0f, 1.0f, 1.0f}};
    rig.Record(shown);
    Hex("display_texel_far", Texel(ReadImage(instance, rig.scheduler, u.displays.at(0x300000).image->image,
                                             vk::ImageAspectFlagBits::eColor, 3840, 2160, 4),
                                   3840, 3839, 2159));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    // Armed before the instance is created, so a hang in the driver's set-up is covered as well as
    // one in a scenario.
    probe::Watchdog(std::chrono::seconds(120));
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // Stays 2 when no command matches, so a misspelt scenario cannot pass for one that ran and
    // returned 0.
    int status = 2;
    if (command == "compose") {
        status = Compose(instance);
    } else if (command == "fixed") {
        status = Fixed(instance);
    } else if (command == "depth") {
        status = UiDepth(instance);
    } else if (command == "redirect") {
        status = Redirect(instance);
    } else if (command == "views") {
        status = Views(instance);
    } else if (command == "raster") {
        status = Raster(instance);
    }
    std::fflush(stdout);
    return status;
}
