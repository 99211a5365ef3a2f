// The scene targets on the device, one scenario per fresh process: the
// eligibility rules over real images with a seeded feature cache, the entry
// states with fills and resolves read back, the scene size, the copies by
// blit and by the resample draw, and the release of freed images' proxies.
// Prints "name value" facts and the class's own lines.
#include <vulkan/vulkan.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "emulator_settings.h"
#include "runtime_interface.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/texture_cache/image.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;
using Size = Vulkan::SceneTargets::Size;
using VideoCore::Image;
using VideoCore::ImageInfo;

constexpr vk::Format kRgba = vk::Format::eR8G8B8A8Unorm;
constexpr vk::Format kD32 = vk::Format::eD32Sfloat;
constexpr vk::Format kD32S8 = vk::Format::eD32SfloatS8Uint;
// Sampled and depth-stencil attachment, no blits.
constexpr u32 kNoBlit = 0x1 | 0x200;

// Blits, draws, clears and pass begins, counted on their way to the driver.
struct Counts {
    // The tally grows when a recorded command reaches the hooks, so a scenario calls Finish before
    // it reads the numbers. Assigning {} starts a new count between set-up work and the step under
    // test.
    u32 blits = 0, draws = 0, clears = 0, begins = 0, stencil_begins = 0;
    // Starts as true and is cleared by the first blit with another filter, so with no blits it
    // still reads true. It says something only together with a non-zero blit count.
    bool all_nearest = true;
    std::vector<vk::ImageBlit> regions;
};
// File scope, because the hooks are lambdas converted to plain function pointers and cannot
// capture anything.
Counts counts;
// The driver entry points that the hooks forward to, saved by CountCommands.
PFN_vkCmdBlitImage fwd_blit = nullptr;
PFN_vkCmdDraw fwd_draw = nullptr;
PFN_vkCmdClearColorImage fwd_clear = nullptr;
PFN_vkCmdBeginRendering fwd_begin = nullptr;

// Swaps four entries of the default dispatcher for hooks that count and then forward. Call it once
// per process and before any work is recorded: a second call would save the hooks themselves as
// the forward targets, and each hook would then call itself without end.
void CountCommands() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    fwd_blit = d.vkCmdBlitImage;
    fwd_draw = d.vkCmdDraw;
    fwd_clear = d.vkCmdClearColorImage;
    fwd_begin = d.vkCmdBeginRendering;
    d.vkCmdBlitImage = [](VkCommandBuffer c, VkImage s, VkImageLayout sl, VkImage t, VkImageLayout tl, uint32_t n,
                          const VkImageBlit* r, VkFilter filter) {
        ++counts.blits;
        counts.all_nearest = counts.all_nearest && filter == VK_FILTER_NEAREST;
        // Keeps the first region of the call, whatever n is, so the list holds one entry per blit
        // command in recording order.
        counts.regions.push_back(*r);
        fwd_blit(c, s, sl, t, tl, n, r, filter);
    };
    d.vkCmdDraw = [](VkCommandBuffer c, uint32_t v, uint32_t i, uint32_t fv, uint32_t fi) {
        ++counts.draws;
        fwd_draw(c, v, i, fv, fi);
    };
    d.vkCmdClearColorImage = [](VkCommandBuffer c, VkImage image, VkImageLayout layout, const VkClearColorValue* v,
                                uint32_t n, const VkImageSubresourceRange* r) {
        ++counts.clears;
        fwd_clear(c, image, layout, v, n, r);
    };
    d.vkCmdBeginRendering = [](VkCommandBuffer c, const VkRenderingInfo* info) {
        ++counts.begins;
        // Adds one when the pass names a stencil attachment, which tells a depth-only pass from
        // one that also writes stencil.
        counts.stencil_begins += info->pStencilAttachment != nullptr;
        fwd_begin(c, info);
    };
}

// Builds the description of a 2D image. Depth and stencil flags come from the format: kD32 sets
// is_depth alone, kD32S8 sets both, and any other format counts as colour.
ImageInfo Describe(vk::Format format, u32 width, u32 height, u32 levels = 1, u32 samples = 1) {
    ImageInfo info;
    info.pixel_format = format;
    info.type = AmdGpu::ImageType::Color2D;
    info.width = width;
    info.height = height;
    info.levels = levels;
    info.num_samples = samples;
    info.num_fragments = samples;
    info.pitch = width;
    info.props.is_depth = format == kD32 || format == kD32S8;
    info.props.has_stencil = format == kD32S8;
    for (u32 level = 0; level < levels; ++level) {
        // Each level halves the size and stops at 1, so a 960x540 image with four levels gets
        // 960x540, 480x270, 240x135 and 120x67.
        info.mips_layout[level].pitch = std::max(1u, width >> level);
        info.mips_layout[level].height = std::max(1u, height >> level);
    }
    // Every image gets the same guest address, and the size covers level 0 at four bytes per
    // texel, without further levels or samples. The scenarios tell images apart by slot and uid,
    // not by address.
    info.guest_address = 0x100000;
    info.guest_size = width * height * 4;
    return info;
}

// Images in slots (slot = position + 1), the scene targets over them.
struct Rig {
    // The lookup handed to the scene targets turns a slot back into an image. It gives null for an
    // empty slot, one past the end, one marked dead, or one whose image has another uid than asked
    // for; uid 0 accepts whichever image is there. The uid check is what tells a taken-over slot
    // from its earlier owner.
    explicit Rig(const Vulkan::Instance& instance_)
        : instance{instance_}, scheduler{instance, true}, runtime{instance, scheduler},
          scene{instance, scheduler, runtime, [this](Common::SlotId slot, u64 uid) -> Image* {
                    if (!slot || slot.index > images.size() || dead[slot.index - 1]) {
                        return nullptr;
                    }
                    Image& image = images[slot.index - 1];
                    return uid != 0 && image.uid != uid ? nullptr : &image;
                }} {}
    // Runs before any member is destroyed, so the device is done with the images, views and
    // proxies when they go.
    ~Rig() { scheduler.Finish(); }

    // The slot is the size after the push, so the first image gets slot 1 and Get subtracts one
    // again. The images and dead lists must grow together, since the lookup indexes both with the
    // same number.
    Common::SlotId Add(const ImageInfo& info) {
        images.emplace_back(instance, &runtime, views, info);
        dead.push_back(false);
        if (info.num_samples > 1) {
            runtime.SetBackingSamples(images.back(), info.num_samples, false);
        }
        return Common::SlotId{static_cast<u32>(images.size())};
    }
    Image& Get(Common::SlotId slot) { return images[slot.index - 1]; }

    // A buffer-to-image or image-to-buffer copy of one aspect of a level.
    void Transfer(vk::Image image, vk::ImageLayout layout, VideoCore::Buffer& buffer, vk::ImageAspectFlagBits aspect,
                  u32 level, u32 width, u32 height, bool to_image) {
        // Offset and row length stay zero, which means tightly packed rows from the start of the
        // buffer. The copy covers one level of layer 0 from its top left corner.
        vk::BufferImageCopy region{};
        region.imageSubresource = {aspect, level, 0, 1};
        region.imageExtent = vk::Extent3D{width, height, 1};
        // The recorded lambda copies the handle, not the buffer object, so the caller has to keep
        // the buffer alive until the work has finished, usually by calling Wait.
        const vk::Buffer handle = buffer.Handle();
        scheduler.Record([=](vk::CommandBuffer cmdbuf) {
            probe::HostBarrier(cmdbuf);
            if (to_image) {
                cmdbuf.copyBufferToImage(handle, image, layout, region);
            } else {
                cmdbuf.copyImageToBuffer(image, layout, handle, region);
            }
            probe::HostBarrier(cmdbuf);
        });
    }
    // Native level contents from host bytes, through the runtime's layouts.
    void Upload(Image& image, VideoCore::Buffer& buffer, vk::ImageAspectFlagBits aspect, u32 level = 0) {
        runtime.Transit(&image, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eTransfer,
                        vk::AccessFlagBits2::eTransferWrite);
        runtime.FlushBarriers();
        Transfer(image.backing->image.image, vk::ImageLayout::eTransferDstOptimal, buffer, aspect, level,
                 std::max(1u, image.info.width >> level), std::max(1u, image.info.height >> level), true);
    }
    // The transition to a transfer source is a native read, so a newer proxy is resolved into the
    // image before the copy. The returned pointer looks into the buffer's own mapping: the next
    // download into that buffer overwrites it, and it ends with the buffer.
    const u8* Download(Image& image, VideoCore::Buffer& buffer, vk::ImageAspectFlagBits aspect, u32 level = 0) {
        runtime.Transit(&image, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eTransfer,
                        vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
        Transfer(image.backing->image.image, vk::ImageLayout::eTransferSrcOptimal, buffer, aspect, level,
                 std::max(1u, image.info.width >> level), std::max(1u, image.info.height >> level), false);
        return Wait(buffer);
    }
    // Reads a proxy instead of the native image, so the layout change goes through the scene
    // targets, which keep the entry's layout. Rows 0 means the full height; another value reads
    // that many rows from the top, and the buffer need only hold those.
    const u8* DownloadProxy(Vulkan::SceneTargets::Entry& entry, const Image& image, VideoCore::Buffer& buffer,
                            vk::ImageAspectFlagBits aspect, u32 rows = 0) {
        scene.Transition(entry, image.aspect_mask, vk::ImageLayout::eTransferSrcOptimal,
                         vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead);
        const vk::Extent3D extent = entry.image.image_ci.extent;
        Transfer(entry.image.image, vk::ImageLayout::eTransferSrcOptimal, buffer, aspect, 0, extent.width,
                 rows ? rows : extent.height, false);
        return Wait(buffer);
    }
    // Waits for the device first and invalidates second. The other way round, the host could still
    // see bytes from before the copy on memory that is not coherent.
    const u8* Wait(VideoCore::Buffer& buffer) {
        scheduler.Finish();
        buffer.Invalidate(0, buffer.SizeBytes());
        return buffer.Mapped().data();
    }
    VideoCore::Buffer Host(u64 size) {
        return VideoCore::Buffer(instance, 0, size, VideoCore::MemoryType::HostUncached, "probe");
    }

    const Vulkan::Instance& instance;
    // Members are built in this order and destroyed in reverse. The scene targets come last
    // because they refer to the scheduler and runtime and look up images, so they must be gone
    // before any of those.
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    // A deque, because adding at the end leaves references to earlier elements valid, and the
    // scenarios hold on to the references that Get returns.
    std::deque<Image> images;
    // A slot marked here is gone for the lookup while its Image object still exists, so
    // OnImageFree can be given a valid reference to it.
    std::vector<bool> dead;
    Common::SlotVector<VideoCore::ImageView> views;
    Vulkan::SceneTargets scene;
};

// Prints the verdict and the proxy size independently, so a size also appears for an ineligible
// image. The test compares whole lines such as "half_2560 1 1280x720".
void Rule(Rig& rig, const char* name, Common::SlotId slot, u32 level = 0) {
    const Image& image = rig.Get(slot);
    const Size size = rig.scene.ProxySize(image, level);
    std::printf("%s %d %ux%u\n", name, rig.scene.Eligible(image) ? 1 : 0, size.width, size.height);
}

// The steps build on one another in a single rig: features are seeded before the format that needs
// them is asked about, and Lock comes last because States of later size changes would be refused
// after it.
int Rules(const Vulkan::Instance& instance) {
    Rig rig{instance};
    const Common::SlotId half = rig.Add(Describe(kRgba, 960, 540));
    const Common::SlotId full_levels = rig.Add(Describe(kRgba, 1920, 1080, 4));
    const Common::SlotId half_levels = rig.Add(Describe(kRgba, 960, 540, 4));
    const Common::SlotId ms_colour = rig.Add(Describe(kRgba, 1920, 1080, 1, 4));
    const Common::SlotId ms_depth = rig.Add(Describe(kD32, 1920, 1080, 1, 4));
    const Common::SlotId packed = rig.Add(Describe(vk::Format::eB10G11R11UfloatPack32, 1920, 1080));
    const Common::SlotId depth_stencil = rig.Add(Describe(kD32S8, 1920, 1080));
    const Common::SlotId odd = rig.Add(Describe(kRgba, 1000, 540));
    rig.scene.SetSize({2560, 1440});
    Rule(rig, "half_2560", half);
    Rule(rig, "full_four_levels", full_levels);
    Rule(rig, "odd_size", odd);
    Rule(rig, "ms_colour_unlocked", ms_colour);
    Rule(rig, "packed", packed);
    rig.scene.SetFeatures(kD32S8, kNoBlit);
    Rule(rig, "depth_stencil_no_blit", depth_stencil);
    Fact("depth_stencil_shader", rig.scene.ShaderResampled(rig.Get(depth_stencil)));
    // The switch is a process-wide global, so it is cleared straight after the check; left set, it
    // would also affect the later rules on half-size images. With it set, the half-size image is
    // expected to be ineligible and to report the full 2560x1440.
    runtime_disabled_optimizations |= u64{1} << 50;
    Rule(rig, "half_bit50", half);
    runtime_disabled_optimizations &= ~(u64{1} << 50);
    // Half of 1281 is not a whole number, so the half-size image is expected to be ineligible here
    // although its own size has not changed.
    rig.scene.SetSize({1281, 720});
    Rule(rig, "half_odd_scene", half);
    rig.scene.SetSize({1280, 720});
    // The half-size proxy of this scene is 640x360, and the levels go on from there: 640x360,
    // 320x180, 160x90, 80x45.
    for (u32 level = 0; level < 4; ++level) {
        Rule(rig, ("half_level" + std::to_string(level)).c_str(), half_levels, level);
    }
    // Far past the image's four levels: 640 and 360 shifted right by 12 are both zero, so this
    // checks that the size stops at 1x1.
    Rule(rig, "half_level12", half_levels, 12);
    // The four-sample colour image is asked about before and after the lock. It is expected to
    // change from ineligible to eligible, while the four-sample depth image stays ineligible even
    // when locked.
    rig.scene.Lock({2560, 1440});
    Rule(rig, "ms_colour_locked", ms_colour);
    Rule(rig, "ms_depth_locked", ms_depth);
    return 0;
}

// A colour pass into the proxy that clears it to the value.
void ClearPass(Rig& rig, const Vulkan::SceneTargets::Proxy& proxy, Size size, float value) {
    rig.scheduler.Record([proxy, size, value](vk::CommandBuffer cmdbuf) {
        vk::RenderingAttachmentInfo colour{};
        colour.imageView = proxy.view;
        colour.imageLayout = proxy.layout;
        colour.loadOp = vk::AttachmentLoadOp::eClear;
        colour.storeOp = vk::AttachmentStoreOp::eStore;
        colour.clearValue.color = vk::ClearColorValue{std::array<float, 4>{value, value, value, value}};
        vk::RenderingInfo info{};
        info.renderArea = vk::Rect2D{{0, 0}, {size.width, size.height}};
        info.layerCount = 1;
        info.colorAttachmentCount = 1;
        info.pColorAttachments = &colour;
        cmdbuf.beginRendering(info);
        cmdbuf.endRendering();
    });
}

// The count is in 32-bit words, not bytes. Copying each word out avoids any demand on the
// alignment of the pointer.
bool AllWords(const u8* bytes, u64 count, u32 word) {
    for (u64 i = 0; i < count; ++i) {
        u32 got;
        std::memcpy(&got, bytes + i * 4, 4);
        if (got != word) {
            return false;
        }
    }
    return true;
}

// The "-- " lines cut the output into sections, and the test counts the fill and resolve lines
// within each. Moving a call across one of these markers, or renaming a marker, changes what is
// counted.
int States(const Vulkan::Instance& instance) {
    Rig rig{instance};
    rig.scene.debug = true;
    const Common::SlotId colour = rig.Add(Describe(kRgba, 1920, 1080));
    const Common::SlotId depth = rig.Add(Describe(kD32, 1920, 1080));
    Image& image = rig.Get(colour);
    VideoCore::Buffer bytes = rig.Host(1920 * 1080 * 4);
    // Differs from both clear values used later. If the read below did not resolve the proxy, the
    // words would come back as 0x11111111 instead of 0xFFFFFFFF.
    std::memset(bytes.Mapped().data(), 0x11, bytes.SizeBytes());
    bytes.Flush(0, bytes.SizeBytes());
    rig.Upload(image, bytes, vk::ImageAspectFlagBits::eColor);
    rig.scene.SetSize({1280, 720});

    std::printf("-- attachment\n");
    VideoCore::ImageViewInfo view{};
    view.format = kRgba;
    const Vulkan::SceneTargets::Proxy proxy = rig.scene.Attachment(colour, view);
    Fact("attachment_layout_colour", proxy.layout == vk::ImageLayout::eColorAttachmentOptimal);
    Fact("has_proxy", rig.scene.HasProxy(image));
    ClearPass(rig, proxy, {1280, 720}, 1.0f);
    std::printf("-- read access\n");
    const u8* native = rig.Download(image, bytes, vk::ImageAspectFlagBits::eColor);
    Fact("native_resolved", AllWords(native, 1920 * 1080, 0xFFFFFFFFu));
    Fact("current_after_read", rig.scene.ProxyCurrent(image, 0, 1));
    // The image has one level, so a question about two is expected to be answered with no, even
    // while level 0 is current.
    Fact("current_two_levels", rig.scene.ProxyCurrent(image, 0, 2));
    std::printf("-- write access\n");
    // Declaring the access is enough to make the proxy stale; no bytes need to be written. The
    // proxy was resolved by the read above and not rendered to since, so no resolve is expected
    // either.
    rig.runtime.Transit(&image, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eTransfer,
                        vk::AccessFlagBits2::eTransferWrite);
    rig.runtime.FlushBarriers();
    Fact("current_after_write", rig.scene.ProxyCurrent(image, 0, 1));
    std::printf("-- get\n");
    Vulkan::SceneTargets::Entry& entry = rig.scene.Get(colour, 0);
    Fact("current_after_get", entry.current);
    // The presenter samples a display proxy through an sRGB view: a format
    // without storage support, so the view must not carry that usage.
    VideoCore::ImageViewInfo srgb = view;
    srgb.format = vk::Format::eR8G8B8A8Srgb;
    Fact("srgb_sampled", rig.scene.SampleProxy(colour, srgb).has_value());
    // A compute pass writing the native image as storage (as the motion
    // overlay does) leaves the proxy older than the image.
    std::printf("-- storage write\n");
    rig.runtime.Transit(&image, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                        vk::AccessFlagBits2::eShaderStorageRead | vk::AccessFlagBits2::eShaderStorageWrite);
    rig.runtime.FlushBarriers();
    Fact("current_after_storage_write", rig.scene.ProxyCurrent(image, 0, 1));
    // Called for its fill, which the test counts in this section; the entry itself is not needed.
    rig.scene.Get(colour, 0);
    std::printf("-- depth\n");
    VideoCore::ImageViewInfo depth_view{};
    depth_view.format = kD32;
    // This attachment is left unresolved until the end of the scenario, where ResolveAll must
    // still resolve it while it passes over the taken-over slot.
    rig.scene.Attachment(depth, depth_view);
    Fact("depth_current", rig.scene.ProxyCurrent(rig.Get(depth), 0, 1));

    // A stale proxy that the next draw overwrites whole is attached without
    // a fill; a touch of the native image in between cancels that.
    const auto stale = [&] {
        rig.runtime.Transit(&image, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eTransfer,
                            vk::AccessFlagBits2::eTransferWrite);
        rig.runtime.FlushBarriers();
    };
    std::printf("-- overwrite\n");
    stale();
    // The order matters: the proxy is made stale first, then the overwrite is announced, then it
    // is attached. A native access after the announcement would cancel it, as the next section
    // shows.
    rig.scene.OverwriteNext(colour);
    rig.scene.Attachment(colour, view);
    Fact("current_after_overwrite", rig.scene.ProxyCurrent(image, 0, 1));
    std::printf("-- overwrite cancelled\n");
    stale();
    rig.scene.OverwriteNext(colour);
    // A read is enough to cancel the announcement, so the attachment that follows must fill again.
    rig.runtime.Transit(&image, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                        vk::AccessFlagBits2::eShaderRead);
    rig.runtime.FlushBarriers();
    rig.scene.Attachment(colour, view);
    // Only an attachment skips the fill: a read in its place fills.
    std::printf("-- overwrite read\n");
    stale();
    rig.scene.OverwriteNext(colour);
    rig.scene.Read(colour, view, vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead);

    std::printf("-- taken-over slot\n");
    // Brings the proxy back from the compute read to an attachment. The clear then uses the view
    // and layout saved from the first Attachment call, which works because the scene size has not
    // changed since.
    rig.scene.Attachment(colour, view);
    ClearPass(rig, proxy, {1280, 720}, 0.0f);
    // Another image takes the slot: same place, new uid.
    rig.scheduler.Finish();
    // The new image is built in the same storage, so the slot and the address stay the same and
    // only the uid gives the change away. The wait above is needed because the device may still be
    // using the old image.
    rig.images[colour.index - 1].~Image();
    new (&rig.images[colour.index - 1]) Image(instance, &rig.runtime, rig.views, Describe(kRgba, 1920, 1080));
    Image& taker = rig.Get(colour);
    std::memset(bytes.Mapped().data(), 0x22, bytes.SizeBytes());
    bytes.Flush(0, bytes.SizeBytes());
    rig.Upload(taker, bytes, vk::ImageAspectFlagBits::eColor);
    // The upload must have read the buffer before it is zeroed below.
    rig.Wait(bytes);
    rig.scene.ResolveAll();
    // Clears the old 0x22 bytes, so the check can pass only on what the download brings back. A
    // wrong resolve of the old proxy would have left zeros in the image instead.
    std::memset(bytes.Mapped().data(), 0, bytes.SizeBytes());
    bytes.Flush(0, bytes.SizeBytes());
    Fact("taker_untouched", AllWords(rig.Download(taker, bytes, vk::ImageAspectFlagBits::eColor), 1920 * 1080,
                                     0x22222222u));
    return 0;
}

int Sizes(const Vulkan::Instance& instance) {
    Rig rig{instance};
    const Common::SlotId colour = rig.Add(Describe(kRgba, 1920, 1080));
    std::printf("-- first\n");
    Fact("set", rig.scene.SetSize({2560, 1440}));
    std::printf("-- same\n");
    Fact("set_same", rig.scene.SetSize({2560, 1440}));
    rig.scene.Get(colour, 0);
    // Taken before the resize together with the tick, so each later fact compares the state on
    // both sides of the one Resize call.
    const u64 generation = rig.scene.generation;
    Fact("entries_before", rig.scene.EntryCount());
    const u64 tick = rig.scheduler.CurrentTick();
    rig.scene.Resize({1280, 720});
    // One submission, waited for.
    Fact("resize_submits", rig.scheduler.CurrentTick() - tick);
    // The tick was current before the call, so finding it completed right after shows that Resize
    // itself waited for the device and did not leave that to the caller.
    Fact("resize_waited", rig.scheduler.GetMasterSemaphore().IsCompleted(tick));
    Fact("entries_after", rig.scene.EntryCount());
    Fact("generation_moved", rig.scene.generation != generation);
    Fact("has_proxy_after_resize", rig.scene.HasProxy(rig.Get(colour)));
    // After the lock a different size must be refused, which shows as set_locked 0 and a width
    // that stays 3840.
    rig.scene.Lock({3840, 2160});
    std::printf("-- locked\n");
    Fact("set_locked", rig.scene.SetSize({2560, 1440}));
    Fact("width", rig.scene.width);
    return 0;
}

// A depth-stencil pattern: depth (i % 97) / 97, stencil i & 255.
constexpr u32 kW = 64;
constexpr u32 kH = 32;

// Depth and stencil are uploaded separately, because a buffer copy region names a single aspect.
// Depth takes four bytes a texel and stencil one.
void Pattern(Rig& rig, Image& image, bool stencil) {
    VideoCore::Buffer depth = rig.Host(kW * kH * 4);
    auto* d = reinterpret_cast<float*>(depth.Mapped().data());
    for (u32 i = 0; i < kW * kH; ++i) {
        d[i] = static_cast<float>(i % 97) / 97.0f;
    }
    depth.Flush(0, depth.SizeBytes());
    rig.Upload(image, depth, vk::ImageAspectFlagBits::eDepth);
    if (stencil) {
        VideoCore::Buffer bits = rig.Host(kW * kH);
        for (u32 i = 0; i < kW * kH; ++i) {
            bits.Mapped()[i] = static_cast<u8>(i & 255);
        }
        bits.Flush(0, bits.SizeBytes());
        rig.Upload(image, bits, vk::ImageAspectFlagBits::eStencil);
        // The stencil buffer ends with this block, so its copy has to finish here. The same holds
        // for the depth buffer at the end of the function.
        rig.Wait(bits);
    }
    rig.Wait(depth);
}

// Fills the proxy of a kW x kH depth target at the same size and compares.
int DepthCopy(const Vulkan::Instance& instance, vk::Format format, bool seed_no_blit) {
    CountCommands();
    Rig rig{instance};
    const Common::SlotId slot = rig.Add(Describe(format, kW, kH));
    Image& image = rig.Get(slot);
    if (seed_no_blit) {
        rig.scene.SetFeatures(format, kNoBlit);
    }
    rig.scene.SetSize({kW, kH});
    const bool stencil = format == kD32S8;
    Pattern(rig, image, stencil);
    // Drops whatever the pattern upload recorded, so the counts belong to the fill made by Get.
    counts = {};
    Vulkan::SceneTargets::Entry& entry = rig.scene.Get(slot, 0);
    rig.scheduler.Finish();
    Fact("blits", counts.blits);
    Fact("nearest", counts.all_nearest);
    Fact("draws", counts.draws);
    Fact("stencil_passes", counts.stencil_begins);
    Fact("export_module", rig.scene.HasStencilExportModule());
    VideoCore::Buffer out = rig.Host(kW * kH * 4);
    // Points into the shared buffer, so the depth comparison has to be finished before the stencil
    // download below overwrites the same bytes.
    const auto* d = reinterpret_cast<const float*>(rig.DownloadProxy(entry, image, out, vk::ImageAspectFlagBits::eDepth));
    u32 wrong = 0;
    for (u32 i = 0; i < kW * kH; ++i) {
        // Compares with the same expression that Pattern stored. Exact equality is intended, as a
        // copy at the same size must not change a value.
        wrong += d[i] != static_cast<float>(i % 97) / 97.0f;
    }
    Fact("depth_wrong", wrong);
    if (stencil) {
        const u8* s = rig.DownloadProxy(entry, image, out, vk::ImageAspectFlagBits::eStencil);
        wrong = 0;
        for (u32 i = 0; i < kW * kH; ++i) {
            wrong += s[i] != (i & 255);
        }
        Fact("stencil_wrong", wrong);
    }
    return 0;
}

// Uses Lock instead of SetSize because a multisampled colour image is eligible only at a locked
// size. The counts run on from the fill through both native reads, so the zeros printed at the end
// cover the whole sequence.
int Multisample(const Vulkan::Instance& instance) {
    CountCommands();
    Rig rig{instance};
    const Common::SlotId slot = rig.Add(Describe(kRgba, 1920, 1080, 1, 4));
    Image& image = rig.Get(slot);
    rig.scene.Lock({1280, 720});
    counts = {};
    VideoCore::ImageViewInfo view{};
    view.format = kRgba;
    rig.scene.Attachment(slot, view);
    rig.scheduler.Finish();
    Fact("fill_clears", counts.clears);
    Fact("fill_blits", counts.blits);
    // Two rounds of a native read followed by a new attachment. Neither may blit or draw, and the
    // message about the older image is expected once, not once per round.
    for (u32 i = 0; i < 2; ++i) {
        rig.runtime.Transit(&image, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eTransfer,
                            vk::AccessFlagBits2::eTransferRead);
        rig.runtime.FlushBarriers();
        rig.scene.Attachment(slot, view);
    }
    rig.scheduler.Finish();
    Fact("resolve_blits", counts.blits);
    Fact("resolve_draws", counts.draws);
    // The zeros of the fill, resolved to one sample for reading.
    VideoCore::Buffer out = rig.Host(16);
    Vulkan::SceneTargets::Entry& entry = rig.scene.Get(slot, 0);
    // Starts from the proxy's own description, so format and usage match, and changes just the
    // sample count and the size.
    vk::ImageCreateInfo single = entry.image.image_ci;
    single.samples = vk::SampleCountFlagBits::e1;
    single.extent = vk::Extent3D{2, 2, 1};
    VideoCore::UniqueImage resolved(instance.GetDevice(), instance.GetAllocator());
    resolved.Create(single);
    rig.scene.Transition(entry, image.aspect_mask, vk::ImageLayout::eTransferSrcOptimal,
                         vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead);
    const vk::Image src = entry.image.image;
    const vk::Image dst = resolved.image;
    const vk::Buffer buffer = out.Handle();
    rig.scheduler.Record([src, dst, buffer](vk::CommandBuffer cmdbuf) {
        // The old layout is left at its default, undefined, which is fine because the new image
        // holds nothing worth keeping.
        vk::ImageMemoryBarrier2 to_dst{};
        to_dst.dstStageMask = vk::PipelineStageFlagBits2::eTransfer;
        to_dst.dstAccessMask = vk::AccessFlagBits2::eTransferWrite;
        to_dst.newLayout = vk::ImageLayout::eTransferDstOptimal;
        to_dst.image = dst;
        to_dst.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_dst});
        // An image with several samples cannot be copied to a buffer, so a 2x2 corner is resolved
        // to one sample first.
        const vk::ImageResolve region{{vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {},
                                      {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {}, {2, 2, 1}};
        cmdbuf.resolveImage(src, vk::ImageLayout::eTransferSrcOptimal, dst, vk::ImageLayout::eTransferDstOptimal,
                            region);
        // Keeps the image, range and destination stage of the first barrier. It makes the
        // resolve's write visible to the copy that reads it.
        vk::ImageMemoryBarrier2 to_src = to_dst;
        to_src.srcStageMask = vk::PipelineStageFlagBits2::eTransfer;
        to_src.srcAccessMask = vk::AccessFlagBits2::eTransferWrite;
        to_src.dstAccessMask = vk::AccessFlagBits2::eTransferRead;
        to_src.oldLayout = vk::ImageLayout::eTransferDstOptimal;
        to_src.newLayout = vk::ImageLayout::eTransferSrcOptimal;
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_src});
        vk::BufferImageCopy copy{};
        copy.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        copy.imageExtent = vk::Extent3D{2, 2, 1};
        cmdbuf.copyImageToBuffer(dst, vk::ImageLayout::eTransferSrcOptimal, buffer, copy);
        probe::HostBarrier(cmdbuf);
    });
    // Wait also keeps the single-sample image and the buffer alive until the device has used them,
    // as both are destroyed on return.
    Fact("fill_zero", AllWords(rig.Wait(out), 4, 0));
    return 0;
}

// The proxy belongs to one level of the native image. Level 2 of 960x540 is 240x135, and its proxy
// is level 2 of 640x360, which is 160x90. The attachment fills it from native level 2 into its own
// level 0, and the native read after it blits the other way.
int HalfLevel(const Vulkan::Instance& instance) {
    CountCommands();
    Rig rig{instance};
    const Common::SlotId slot = rig.Add(Describe(kRgba, 960, 540, 4));
    Image& image = rig.Get(slot);
    rig.scene.SetSize({1280, 720});
    VideoCore::ImageViewInfo view{};
    view.format = kRgba;
    view.range.base_level = 2;
    counts = {};
    rig.scene.Attachment(slot, view);
    rig.runtime.Transit(&image, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eTransfer,
                        vk::AccessFlagBits2::eTransferRead);
    rig.runtime.FlushBarriers();
    rig.scheduler.Finish();
    for (const vk::ImageBlit& r : counts.regions) {
        // The second corner of each region is printed as its size, which holds for regions that
        // start at the origin.
        std::printf("blit level %u %dx%d -> level %u %dx%d\n", r.srcSubresource.mipLevel, r.srcOffsets[1].x,
                    r.srcOffsets[1].y, r.dstSubresource.mipLevel, r.dstOffsets[1].x, r.dstOffsets[1].y);
    }
    return 0;
}

// A 1920x1080 depth image whose texels hold their column, filled at 2560x1440.
int Upscaled(const Vulkan::Instance& instance) {
    Rig rig{instance};
    const Common::SlotId slot = rig.Add(Describe(kD32, 1920, 1080));
    Image& image = rig.Get(slot);
    // Takes blits away from the format, so the fill has to go through the resample draw.
    rig.scene.SetFeatures(kD32, kNoBlit);
    rig.scene.SetSize({2560, 1440});
    VideoCore::Buffer in = rig.Host(1920 * 1080 * 4);
    auto* d = reinterpret_cast<float*>(in.Mapped().data());
    for (u32 i = 0; i < 1920 * 1080; ++i) {
        // Dividing by a power of two keeps every column exact in a float, and the largest, 1919 /
        // 2048, stays below 1. Any blending between neighbours would give a value that fails the
        // comparison.
        d[i] = static_cast<float>(i % 1920) / 2048.0f;
    }
    in.Flush(0, in.SizeBytes());
    rig.Upload(image, in, vk::ImageAspectFlagBits::eDepth);
    rig.Wait(in);
    Vulkan::SceneTargets::Entry& entry = rig.scene.Get(slot, 0);
    // One row is enough because every row holds the same values.
    VideoCore::Buffer out = rig.Host(2560 * 4);
    const auto* row =
        reinterpret_cast<const float*>(rig.DownloadProxy(entry, image, out, vk::ImageAspectFlagBits::eDepth, 1));
    u32 wrong = 0;
    for (u32 x = 0; x < 2560; ++x) {
        // The column whose texel contains the centre of the output pixel. Each output pixel spans
        // 0.75 of a texel: x = 0 gives 0.375 and texel 0, x = 1 gives 1.125 and texel 1, x = 2
        // gives 1.875 and texel 1 again, x = 3 gives 2.625 and texel 2.
        const u32 texel = static_cast<u32>(std::floor((x + 0.5) * 1920.0 / 2560.0));
        wrong += row[x] != static_cast<float>(texel) / 2048.0f;
    }
    Fact("columns_wrong", wrong);
    return 0;
}

// Sums the bytes held by live allocations, not the blocks the allocator keeps in reserve, so the
// figure falls as soon as an image is freed even if its block stays.
u64 DeviceBytes(const Vulkan::Instance& instance) {
    VmaTotalStatistics stats{};
    vmaCalculateStatistics(instance.GetAllocator(), &stats);
    return stats.total.statistics.allocationBytes;
}

int Free(const Vulkan::Instance& instance) {
    Rig rig{instance};
    const Common::SlotId slot = rig.Add(Describe(kRgba, 1920, 1080));
    rig.scene.SetSize({2560, 1440});
    rig.scheduler.Finish();
    // The baseline is taken after the native image exists and the queue is idle, so the growth
    // that follows comes from the proxy. Nothing else may be allocated before the last comparison,
    // or the figure would not come back to exactly this value.
    const u64 before = DeviceBytes(instance);
    VideoCore::ImageViewInfo view{};
    view.format = kRgba;
    rig.scene.Attachment(slot, view);
    Fact("proxy_bytes", DeviceBytes(instance) > before);
    // Marked dead before the call, so a lookup during the release finds no image, while the
    // reference passed in is still valid.
    rig.dead[slot.index - 1] = true;
    rig.scene.OnImageFree(rig.Get(slot));
    Fact("entries_after_free", rig.scene.EntryCount());
    Fact("has_proxy_after_free", rig.scene.HasProxy(rig.Get(slot)));
    rig.scheduler.Finish();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    // The entry goes at once but its memory may come back later, through operations the scheduler
    // runs when they are due. The loop keeps popping them for up to 60 seconds, within the 120
    // seconds of the watchdog.
    while (DeviceBytes(instance) != before && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
        rig.scheduler.PopPendingOperations();
    }
    Fact("memory_returned", DeviceBytes(instance) == before);

    // Freed off the recording thread: kept until the next call, then dropped
    // unresolved.
    const Common::SlotId other = rig.Add(Describe(kRgba, 1920, 1080));
    rig.scene.Attachment(other, view);
    // Makes the next OnImageFree look like a call from another thread. The entry must then still
    // be counted afterwards.
    rig.scene.thread_check = [](void*) { return false; };
    rig.dead[other.index - 1] = true;
    rig.scene.OnImageFree(rig.Get(other));
    Fact("entries_queued", rig.scene.EntryCount());
    rig.scene.thread_check = nullptr;
    rig.scene.debug = true;
    // The next call on the recording thread drops the queued entry. Debug lines are switched on
    // just before it, so that a resolve of the freed image would appear in the output, where the
    // test expects none.
    rig.scene.ResolveAll();
    Fact("entries_after_next_call", rig.scene.EntryCount());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    // Started before the instance, so a hang while the device is being created is covered too.
    probe::Watchdog(std::chrono::seconds{120});
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    // Returned as it is when the command is missing or unknown, so a mistyped scenario does not
    // pass as a success.
    int status = 2;
    if (command == "rules") {
        status = Rules(instance);
    } else if (command == "states") {
        status = States(instance);
    } else if (command == "sizes") {
        status = Sizes(instance);
    } else if (command == "depth-stencil") {
        status = DepthCopy(instance, kD32S8, false);
    } else if (command == "depth-stencil-no-blit") {
        status = DepthCopy(instance, kD32S8, true);
    } else if (command == "depth") {
        status = DepthCopy(instance, kD32, false);
    } else if (command == "multisample") {
        status = Multisample(instance);
    } else if (command == "half-level") {
        status = HalfLevel(instance);
    } else if (command == "upscaled") {
        status = Upscaled(instance);
    } else if (command == "free") {
        status = Free(instance);
    }
    // Pushes the facts out before the instance is destroyed on return, so they are not lost if the
    // teardown fails.
    std::fflush(stdout);
    return status;
}
