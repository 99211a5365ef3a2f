/*
 * Keeps the cameras of the last two captured frames and records the compute passes that use them.
 * OnConstants moves the current camera to the previous one and reads a new one from a constant
 * block; MotionConstants turns the pair into push constants, which RecordPass sends to the motion
 * shader. OnDisplayPass closes the frame: it lets the next camera in, and drops the history if
 * none was captured. With the debug overlay on, it also sets aside the depth slot and constants
 * that OnFlip later draws with, so the display pass has to come before the flip.
 */
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include <vulkan/vulkan_format_traits.hpp>

#include "host_shaders/camera_motion.h"
#include "host_shaders/motion_overlay.h"
#include "kw_settings_environment.h"
#include "kw_toggle.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_seams.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

namespace {

// Float indices of the camera block.
constexpr u32 kSignature = 0;
// Has to hold the reciprocal of the signature; OnConstants accepts a block only when the two
// agree.
constexpr u32 kReciprocal = 1;
constexpr u32 kRenderWidth = 4;
constexpr u32 kRenderHeight = 5;
// Rows() reads twelve floats from here, 8 to 19; the inverse view likewise covers 180 to 191,
// within the 216 floats of an 864-byte block.
constexpr u32 kView = 8;
// The four projection indices are cells of one 4x4 matrix stored by rows from float 52: 52 + 0, 52
// + 5, 52 + 10 and 52 + 11, so the three diagonal scales and the last entry of the third row.
constexpr u32 kProjX = 52;
constexpr u32 kProjY = 57;
constexpr u32 kProjZ = 62;
constexpr u32 kProjW = 63;
constexpr u32 kInverseView = 180;

// Copies 48 bytes as they lie, row after row, so twelve floats have to be readable from the
// pointer.
CameraMotion::Affine Rows(const float* first) {
    CameraMotion::Affine rows;
    std::memcpy(rows.data(), first, sizeof(rows));
    return rows;
}

bool DebugOverlayWanted() {
    return KwSettings::EnvOn(KwSettings::Env::DebugMotion);
}

// Process-wide: the skip line is printed once, whatever the reason, and
// every 200th drawn overlay prints the cameras.
bool overlay_skip_printed = false;
u64 overlay_count = 0;
constexpr u64 kOverlayPrintEvery = 200;

// A push-descriptor set of one compute-stage descriptor per binding, in
// binding order.
vk::UniqueDescriptorSetLayout PushSetLayout(vk::Device device, std::span<const vk::DescriptorType> types) {
    // Room for four bindings, the number the overlay uses; a longer list would be cut to its first
    // four, so a pass with more needs a larger array.
    std::array<vk::DescriptorSetLayoutBinding, 4> bindings{};
    const u32 count = static_cast<u32>(std::min(types.size(), bindings.size()));
    for (u32 i = 0; i < count; ++i) {
        bindings[i] = vk::DescriptorSetLayoutBinding{i, types[i], 1, vk::ShaderStageFlagBits::eCompute};
    }
    vk::DescriptorSetLayoutCreateInfo set_info{};
    // With push descriptors the bindings are written straight into the command buffer, so there is
    // no pool or descriptor set to allocate or keep alive.
    set_info.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
    set_info.bindingCount = count;
    set_info.pBindings = bindings.data();
    return Check(device.createDescriptorSetLayoutUnique(set_info));
}

// That set and the 108 bytes of `Constants` for the compute stage.
vk::UniquePipelineLayout ConstantsLayout(vk::Device device, vk::DescriptorSetLayout set_layout) {
    // Vulkan guarantees at least 128 bytes of push constants, so these 108 fit on every device;
    // growing the struct by more than 20 bytes would make it depend on the device's limit.
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, sizeof(CameraMotion::Constants)};
    vk::PipelineLayoutCreateInfo layout_info{};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    return Check(device.createPipelineLayoutUnique(layout_info));
}

bool MotionWanted() {
    const char* value = KwSettings::EnvText(KwSettings::Env::Upscaler);
    // An unset variable counts as wanted; only the exact, case-sensitive text "none" turns the
    // motion pass off.
    return !value || std::strcmp(value, "none") != 0;
}

} // namespace

CameraMotion::CameraMotion(const Instance& instance_, Scheduler& scheduler_, RasterizerTextureCache& texture_cache_,
                           Runtime& runtime_)
    : instance(instance_), scheduler(scheduler_), texture_cache(texture_cache_), runtime(runtime_) {
    // The two flags are independent: with the upscaler set to "none" and the overlay on, only the
    // overlay's objects are built, Enabled() is still true and `pipeline` stays null.
    debug_overlay = DebugOverlayWanted();
    enabled = MotionWanted();
    if (debug_overlay) {
        CreateOverlay();
    }
    if (!enabled) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    // Binding order is depth, output, object motion, and RecordPass numbers its descriptor writes
    // the same way; change both together with the shader.
    const std::array types{vk::DescriptorType::eSampledImage, vk::DescriptorType::eStorageImage,
                           vk::DescriptorType::eSampledImage};
    set_layout = PushSetLayout(device, types);
    pipeline_layout = ConstantsLayout(device, *set_layout);
    SetObjectName(device, *pipeline_layout, "camera motion pipeline layout");

    pipeline = Check(CreateComputePipeline(device, camera_motion_comp, *pipeline_layout, nullptr, "camera_motion.comp"));
    SetObjectName(device, *pipeline, "camera motion pipeline");
}

// The overlay's and the pass's objects may still be in use by the GPU.
CameraMotion::~CameraMotion() { scheduler.Finish(); }

void CameraMotion::CreateOverlay() {
    const vk::Device device = instance.GetDevice();
    // Depth, display, the saved frame to read and the saved frame to write, in the order Overlay
    // pushes them.
    const std::array types{vk::DescriptorType::eSampledImage, vk::DescriptorType::eStorageImage,
                           vk::DescriptorType::eStorageBuffer, vk::DescriptorType::eStorageBuffer};
    overlay_set_layout = PushSetLayout(device, types);
    overlay_pipeline_layout = ConstantsLayout(device, *overlay_set_layout);
    SetObjectName(device, *overlay_pipeline_layout, "camera motion overlay pipeline layout");
    overlay_pipeline = Check(
        CreateComputePipeline(device, motion_overlay_comp, *overlay_pipeline_layout, nullptr, "motion_overlay.comp"));
    SetObjectName(device, *overlay_pipeline, "camera motion overlay pipeline");

    // 3840 * 2160 * 4 = 33,177,600 bytes for each of the two buffers, whatever the size of the
    // display.
    constexpr u64 kBytes = u64{kOverlayPixels} * 4;
    for (auto& buffer : overlay_buffers) {
        buffer = std::make_unique<VideoCore::Buffer>(instance, 0, kBytes, VideoCore::MemoryType::DeviceLocal);
    }
    // The first reprojection reads the buffer no frame has saved yet: it
    // starts out black rather than whatever the allocation held.
    scheduler.Record([first = overlay_buffers[0]->Handle(), second = overlay_buffers[1]->Handle()](
                         vk::CommandBuffer cmd) {
        cmd.fillBuffer(first, 0, VK_WHOLE_SIZE, 0);
        cmd.fillBuffer(second, 0, VK_WHOLE_SIZE, 0);
        // Filling a buffer counts as a clear command with transfer writes, hence this source stage
        // and access; without the barrier the first overlay dispatch could read the buffers before
        // the zeros arrive.
        const vk::MemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eClear, vk::AccessFlagBits2::eTransferWrite,
                                         vk::PipelineStageFlagBits2::eComputeShader,
                                         vk::AccessFlagBits2::eShaderStorageRead |
                                             vk::AccessFlagBits2::eShaderStorageWrite};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
    });
    std::printf("GPU: camera motion debug overlay on\n");
}

u32 CameraMotion::OverlayMode(u64 toggles) {
    // Tested in this order: the lowest set bit of the four wins.
    for (u32 bit = 20; bit <= 23; ++bit) {
        if (toggles & (u64{1} << bit)) {
            // Bits 20 to 23 become views 1 to 4, leaving 0 for no toggle; with bits 21 and 23 both
            // set the result is 2.
            return bit - 19;
        }
    }
    return 0;
}

std::optional<u32> CameraMotion::OverlayLayout(vk::Format format) {
    switch (format) {
    case vk::Format::eR8G8B8A8Unorm:
    case vk::Format::eR8G8B8A8Srgb:
        // The sRGB and unorm forms share a code because they place the channels alike and differ
        // only in how the values are encoded, which a raw 32-bit view does not convert.
        return 0u;
    case vk::Format::eB8G8R8A8Unorm:
    case vk::Format::eB8G8R8A8Srgb:
        return 1u;
    case vk::Format::eA2R10G10B10UnormPack32:
        return 2u;
    case vk::Format::eA2B10G10R10UnormPack32:
        return 3u;
    default:
        return std::nullopt;
    }
}

void CameraMotion::OnFlip(Common::SlotId display, vk::Format stored) {
    if (overlay_depth && display) {
        Overlay(display, stored);
    }
    // Cleared whether or not anything was drawn, so another flip without a new display pass paints
    // nothing.
    overlay_depth = {};
}

// Checks first that both images can be bound as the shader expects, and otherwise leaves the
// display untouched. Then it makes temporary views, moves the images to the general layout,
// records one dispatch that reads one saved frame and writes the other, and leaves the views to be
// destroyed later.
void CameraMotion::Overlay(Common::SlotId display, vk::Format stored) {
    // Its pieces exist only when construction asked for the overlay.
    if (!overlay_pipeline) {
        return;
    }
    const Common::SlotId depth_slot = overlay_depth;
    VideoCore::Image* depth_image = texture_cache.GetImage(depth_slot);
    VideoCore::Image* color_image = texture_cache.GetImage(display);
    // The slots were noted earlier, so each is looked up again here, and nothing is drawn if
    // either has no image.
    if (!depth_image || !color_image) {
        return;
    }
    texture_cache.TouchImage(depth_slot);
    texture_cache.TouchImage(display);

    // The formats of the Vulkan images the views are made of: the cache may
    // have given a backing another format than the guest's.
    const auto format = [](const VideoCore::Image& image) {
        return image.HasBacking() ? image.backing->image.image_ci.format : image.info.pixel_format;
    };
    const vk::Format depth_format = format(*depth_image);
    const vk::Format color_format = format(*color_image);
    const u32 width = color_image->info.width;
    const u32 height = color_image->info.height;
    const bool depth_ok = depth_format == vk::Format::eD32Sfloat || depth_format == vk::Format::eD32SfloatS8Uint;
    // The display is bound as raw 32-bit words through a view of another
    // format, which every image of the cache allows (mutable format,
    // extended usage) when it has storage usage at all.
    const std::optional<u32> layout = OverlayLayout(stored);
    // A view in another format needs texels of the same size, so only 4-byte formats can be seen
    // as R32Uint. The channel layout comes from `stored`, since that is how the display will be
    // read, while the size test looks at the backing's own format.
    const bool color_ok = layout && vk::blockSize(color_format) == 4 &&
                          (color_image->usage_flags & vk::ImageUsageFlagBits::eStorage) &&
                          (color_image->backing->image.image_ci.flags & vk::ImageCreateFlagBits::eMutableFormat);
    // One size in the constants serves both images, so a depth target of another resolution than
    // the display cannot be used.
    const bool same_size = width == depth_image->info.width && height == depth_image->info.height;
    // The saved frames hold kOverlayPixels: a larger display would index
    // past them.
    const bool fits = u64{width} * height <= kOverlayPixels;
    // The views are single-sampled 2D views of the current backings.
    const auto single = [](const VideoCore::Image& image) {
        return image.HasBacking() && image.backing->num_samples == 1;
    };
    if (!depth_ok || !color_ok || !same_size || !fits || !single(*depth_image) || !single(*color_image)) {
        if (!overlay_skip_printed) {
            overlay_skip_printed = true;
            std::printf("Camera motion: overlay skipped (depth %s, frame %s %ux%u)\n",
                        vk::to_string(depth_format).c_str(), vk::to_string(stored).c_str(), width, height);
        }
        return;
    }

    const vk::Device device = instance.GetDevice();
    // A view used for sampling may name depth or stencil but not both, so D32SfloatS8Uint is
    // viewed through its depth aspect alone.
    const vk::ImageSubresourceRange depth_range{vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1};
    const vk::ImageSubresourceRange color_range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    const vk::ImageView depth_view = Check(device.createImageView(vk::ImageViewCreateInfo{
        {}, depth_image->backing->image.image, vk::ImageViewType::e2D, depth_format, {}, depth_range}));
    const vk::ImageView color_view = Check(device.createImageView(vk::ImageViewCreateInfo{
        {}, color_image->backing->image.image, vk::ImageViewType::e2D, vk::Format::eR32Uint, {}, color_range}));

    // A dispatch is not allowed inside a rendering scope, so any open one has to end before the
    // work below is recorded.
    scheduler.EndRendering();
    // The general layout requested for both images is the one the descriptors below declare; the
    // two have to stay in step, and the transitions have to be recorded before the dispatch.
    runtime.Transit(depth_image, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderSampledRead);
    runtime.Transit(color_image, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderStorageRead | vk::AccessFlagBits2::eShaderStorageWrite);
    runtime.FlushBarriers();

    // Starts from the constants saved at the display pass, because OnConstants may already have
    // taken a newer camera by the time of the flip. They were saved with zero size and mode, which
    // are filled in now that the display is known.
    Constants constants = overlay_constants;
    constants.size = {static_cast<float>(width), static_cast<float>(height)};
    // The view sits in the low bits and the texel layout in bits 8 and 9: view 2 on an A2B10G10R10
    // display gives 2 | (3 << 8) = 770.
    constants.mode = OverlayMode(KwToggle::Mask()) | (*layout << 8);

    // Counted before the test, so the first print comes with overlay 200 and the next with 400;
    // skipped overlays return earlier and do not count.
    if (++overlay_count % kOverlayPrintEvery == 0) {
        const Affine& v = current.view;
        const Affine& r = constants.reproject;
        const auto& p = current.proj;
        const auto& q = previous.proj;
        std::printf("Camera motion: proj %g %g %g %g prev %g %g %g %g\n"
                    "  view  %8.4f %8.4f %8.4f %9.3f | %8.4f %8.4f %8.4f %9.3f | %8.4f %8.4f %8.4f %9.3f\n"
                    "  reproj %8.4f %8.4f %8.4f %9.4f | %8.4f %8.4f %8.4f %9.4f | %8.4f %8.4f %8.4f %9.4f\n"
                    "  depth %s %ux%u, frame %ux%u\n",
                    p[0], p[1], p[2], p[3], q[0], q[1], q[2], q[3], v[0][0], v[0][1], v[0][2], v[0][3], v[1][0],
                    v[1][1], v[1][2], v[1][3], v[2][0], v[2][1], v[2][2], v[2][3], r[0][0], r[0][1], r[0][2],
                    r[0][3], r[1][0], r[1][1], r[1][2], r[1][3], r[2][0], r[2][1], r[2][2], r[2][3],
                    vk::to_string(depth_format).c_str(), depth_image->info.width, depth_image->info.height, width,
                    height);
    }

    // The buffers swap roles with each drawn overlay: at index 0 this one writes buffer 0 and
    // reads buffer 1, and the next writes 1 and reads 0. A skipped overlay does not swap, so
    // `prev` is the last frame drawn, not necessarily the last one flipped.
    const vk::Buffer next = overlay_buffers[overlay_index]->Handle();
    const vk::Buffer prev = overlay_buffers[1 - overlay_index]->Handle();
    overlay_index = 1 - overlay_index;

    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    const vk::DescriptorImageInfo depth_info{{}, depth_view, vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo color_info{{}, color_view, vk::ImageLayout::eGeneral};
    const vk::DescriptorBufferInfo prev_info{prev, 0, VK_WHOLE_SIZE};
    const vk::DescriptorBufferInfo next_info{next, 0, VK_WHOLE_SIZE};
    // The destination set is left null because pushed descriptors ignore it; the binding numbers
    // follow the type list in CreateOverlay.
    const std::array writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &depth_info},
        vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage, &color_info},
        vk::WriteDescriptorSet{{}, 2, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &prev_info},
        vk::WriteDescriptorSet{{}, 3, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &next_info},
    };
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *overlay_pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *overlay_pipeline_layout, 0, writes);
    cmd.pushConstants(*overlay_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(Constants), &constants);
    // The previous overlay's buffer writes come before this pass reads them.
    const vk::MemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eComputeShader,
                                     vk::AccessFlagBits2::eShaderStorageWrite,
                                     vk::PipelineStageFlagBits2::eComputeShader,
                                     vk::AccessFlagBits2::eShaderStorageRead |
                                         vk::AccessFlagBits2::eShaderStorageWrite};
    // The buffer written now is the one the last overlay read, and the compute-to-compute
    // dependency keeps this write behind that read as well.
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
    // Rounds up to whole blocks of 8 x 8 pixels: 1920 x 1080 takes 240 x 135 groups, and a width
    // of 1921 takes 241, the last reaching past the edge.
    cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);

    // The recorded commands still refer to the views, so they must live until the GPU is done with
    // them; the handles are captured by value because the locals end with this call.
    scheduler.DeferOperation([device, depth_view, color_view] {
        device.destroyImageView(depth_view);
        device.destroyImageView(color_view);
    });
}

u32 CameraMotion::RenderDimension(float value) {
    // The guest's floats may be anything; only a value that fits converts.
    if (!std::isfinite(value) || value < 0.0f || value >= 4294967296.0f) {
        return 0;
    }
    // The fraction is dropped, not rounded: 1919.9 gives 1919.
    return static_cast<u32>(value);
}

void CameraMotion::OnConstants(const float* block) {
    // An exact comparison works here because 3000 has an exact float representation.
    if (block[kSignature] != 3000.0f) {
        return;
    }
    if (block[kRenderWidth] < 64.0f || block[kRenderHeight] < 64.0f) {
        return;
    }
    // Written as a negated "<=" so that a NaN reciprocal is rejected too. The product may be off
    // by 0.001: 1/3000 passes, while 0.00034 gives 1.02 and fails. Once a block has been taken,
    // later ones are ignored until OnDisplayPass clears `captured`.
    if (!(std::abs(3000.0f * block[kReciprocal] - 1.0f) <= 0.001f) || captured) {
        return;
    }
    // Has to come before `current` is overwritten. The valid flag moves along, so after
    // ResetHistory the first capture still leaves `previous` invalid and it takes a second one to
    // have a usable pair.
    previous = current;
    current.view = Rows(block + kView);
    current.inverse_view = Rows(block + kInverseView);
    current.proj = {block[kProjX], block[kProjY], block[kProjZ], block[kProjW]};
    // A NaN counts as a scale.
    current.valid = block[kProjY] != 0.0f && block[kProjX] != 0.0f;
    const std::array<u32, 2> size{RenderDimension(block[kRenderWidth]), RenderDimension(block[kRenderHeight])};
    // Reported only when the size changes, not once a frame.
    if (size != game_render_size) {
        std::printf("Camera motion: scene render size %ux%u\n", size[0], size[1]);
        game_render_size = size;
    }
    captured = true;
}

void CameraMotion::OnDisplayPass(Common::SlotId display) {
    // The display pass may cover the whole image (a copy of the finished
    // frame): the overlay goes over what is flipped, with this frame's
    // cameras and jitters.
    overlay_depth = {};
    // Both cameras have to be valid, since the saved constants hold a reprojection from one to the
    // other; this also has to run before the reset and the clearing of the depth slot below.
    if (debug_overlay && display && gbuffer_depth && current.valid && previous.valid) {
        overlay_depth = gbuffer_depth;
        overlay_constants = MotionConstants(0, 0, 0);
    }
    if (!captured) {
        // A frame without a camera breaks the chain until the next capture.
        ResetHistory();
    }
    // Opens the next frame: its first matching block can be captured again, and this frame's depth
    // target is not carried over to it.
    captured = false;
    gbuffer_depth = {};
}

CameraMotion::Affine CameraMotion::MultiplyAffine(const Affine& a, const Affine& b) {
    Affine result{};
    for (u32 row = 0; row < 3; ++row) {
        for (u32 col = 0; col < 4; ++col) {
            // The implied fourth row of b is (0, 0, 0, 1), so a's translation enters column 3
            // alone. For two pure translations by 2 and 5 along x the sum starts at 2, adds 1 * 5
            // and ends at 7.
            float sum = col == 3 ? a[row][3] : 0.0f;
            for (u32 k = 0; k < 3; ++k) {
                sum += a[row][k] * b[k][col];
            }
            result[row][col] = sum;
        }
    }
    return result;
}

CameraMotion::Constants CameraMotion::MotionConstants(u32 width, u32 height, u32 mode) const {
    Constants c{};
    // Goes from the current view space to the world and on into the previous view space; for a
    // camera that has not moved the result is the identity, up to rounding. The valid flags are
    // not checked here, so callers have to look at them first.
    c.reproject = Reproject();
    c.proj = current.proj;
    c.prev_proj = previous.proj;
    c.size = {static_cast<float>(width), static_cast<float>(height)};
    c.jitter = jitter[0];
    c.previous_jitter = jitter[1];
    c.mode = mode;
    return c;
}

void CameraMotion::RecordMotion(vk::CommandBuffer cmd, vk::ImageView depth, vk::ImageView out, u32 width,
                                u32 height) {
    // Without object motion the depth view fills its binding, and mode 0
    // leaves it unread.
    if (object_motion && object_motion->Enabled()) {
        // Stays false unless PrepareRead sets it; the object view is then still bound, but mode 0
        // keeps the shader from merging it.
        bool valid = false;
        const vk::ImageView object = object_motion->PrepareRead(cmd, width, height, valid);
        RecordPass(cmd, depth, out, object, valid ? 1u : 0u, width, height);
        return;
    }
    RecordPass(cmd, depth, out, depth, 0, width, height);
}

void CameraMotion::RecordPass(vk::CommandBuffer cmd, vk::ImageView depth, vk::ImageView out, vk::ImageView object,
                              u32 mode, u32 width, u32 height) {
    // No barriers are recorded here: the caller has to make the depth readable by compute
    // beforehand and order later reads of `out` after this dispatch.
    const Constants constants = MotionConstants(width, height, mode);
    const vk::DescriptorImageInfo depth_info{{}, depth, vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo out_info{{}, out, vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo object_info{{}, object, vk::ImageLayout::eGeneral};
    const std::array writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &depth_info},
        vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage, &out_info},
        vk::WriteDescriptorSet{{}, 2, 0, 1, vk::DescriptorType::eSampledImage, &object_info},
    };
    // This pipeline exists only when construction found the motion pass wanted, so `enabled` has
    // to be true before coming here.
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, writes);
    cmd.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(Constants), &constants);
    cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);
}

CameraMotion::TaaDepth CameraMotion::TaaDepthParameters() const {
    // Row 2 is all that is needed for the previous view depth: its first three entries times the
    // current view-space position, plus the fourth.
    return {current.proj, previous.proj, Reproject()[2]};
}

float CameraMotion::VerticalFov() const {
    // The vertical scale is 1 / tan(fov / 2), solved here for the angle: a scale of 1 gives pi /
    // 2, or 90 degrees, and 1.732 about 60 degrees.
    return 2.0f * std::atan(1.0f / current.proj[1]);
}

float CameraMotion::Near() const {
    // Solves scale * z + offset = 0 for z, the view depth at which the projected depth is 0: a
    // scale of 1 with an offset of -0.1 gives 0.1.
    return -current.proj[3] / current.proj[2];
}

vk::ImageView CameraMotion::ObjectMotionView() const {
    return object_motion && object_motion->Enabled() ? object_motion->View() : vk::ImageView{};
}

vk::Image CameraMotion::ObjectMotionImage(u32 width, u32 height) const {
    // The image is handed out only once it has been written and when its size matches exactly; in
    // the other cases the caller gets a null handle and has to do without object motion.
    if (!object_motion || !object_motion->Enabled() || !object_motion->image_written ||
        object_motion->width != width || object_motion->height != height) {
        return {};
    }
    return object_motion->Image();
}

} // namespace Vulkan
