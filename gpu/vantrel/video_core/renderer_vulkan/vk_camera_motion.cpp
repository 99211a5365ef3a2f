/*
 * Captures the guest's camera from its constant blocks and turns depth into motion vectors with a
 * compute pass. OnConstants keeps the first block per frame that passes its checks and moves the
 * earlier camera to previous; OnDisplayPass closes the frame and allows the next capture.
 * RecordMotion works from that pair of cameras, adding object motion when it is available. The
 * accessors at the end derive depth parameters, field of view and near distance from the same
 * state, so they are meaningful only after a valid capture.
 */
#include "video_core/renderer_vulkan/vk_camera_motion.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_shaders/camera_motion.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {

namespace {

// Float indices of the camera block.
constexpr u32 kSignature = 0;
constexpr u32 kReciprocal = 1;
constexpr u32 kRenderWidth = 4;
constexpr u32 kRenderHeight = 5;
// Rows copies three rows of four floats from here, so the view matrix takes indices 8 to 19.
constexpr u32 kView = 8;
// The indices 52, 57 and 62 lie five apart, like the diagonal of a 4x4 matrix stored from 52, and
// 63 directly follows the third of them.
constexpr u32 kProjX = 52;
constexpr u32 kProjY = 57;
constexpr u32 kProjZ = 62;
constexpr u32 kProjW = 63;
constexpr u32 kInverseView = 180;

CameraMotion::Affine Rows(const float* first) {
    CameraMotion::Affine rows;
    std::memcpy(rows.data(), first, sizeof(rows));
    return rows;
}

// Only the first character counts, so "1" and "10" both turn the overlay on.
bool DebugOverlayWanted() {
    const char* value = std::getenv("KW_DEBUG_MOTION");
    return value && value[0] == '1';
}

// On by default: an unset variable or any value other than exactly "none" enables motion.
bool MotionWanted() {
    const char* value = std::getenv("KW_UPSCALER");
    return !value || std::strcmp(value, "none") != 0;
}

} // namespace

CameraMotion::CameraMotion(const Instance& instance_, Scheduler& scheduler_, RasterizerTextureCache& texture_cache_,
                           Runtime& runtime_)
    : instance(instance_), scheduler(scheduler_), texture_cache(texture_cache_), runtime(runtime_) {
    debug_overlay = DebugOverlayWanted();
    enabled = MotionWanted();
    // When disabled, no layout or pipeline is created, so RecordPass would have nothing to bind.
    if (!enabled) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    // The numbers and types must match the writes in RecordPass: depth at 0, motion output at 1,
    // object motion at 2.
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1, vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageImage, 1, vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{2, vk::DescriptorType::eSampledImage, 1, vk::ShaderStageFlagBits::eCompute},
    };
    vk::DescriptorSetLayoutCreateInfo set_info{};
    // Push descriptors are written straight into the command buffer, so no pool or set has to be
    // kept alive.
    set_info.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
    set_info.bindingCount = static_cast<u32>(bindings.size());
    set_info.pBindings = bindings.data();
    set_layout = Check(device.createDescriptorSetLayoutUnique(set_info));

    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, sizeof(Constants)};
    vk::PipelineLayoutCreateInfo layout_info{};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &*set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    pipeline_layout = Check(device.createPipelineLayoutUnique(layout_info));
    SetObjectName(device, *pipeline_layout, "camera motion pipeline layout");

    pipeline = Check(CreateComputePipeline(device, camera_motion_comp, *pipeline_layout, nullptr, "camera_motion.comp"));
    SetObjectName(device, *pipeline, "camera motion pipeline");
}

CameraMotion::~CameraMotion() = default;

// Truncates towards zero, so 1920.7 gives 1920. Negative, non-finite or too large values give 0,
// since converting them to an unsigned integer would be undefined in C++.
u32 CameraMotion::RenderDimension(float value) {
    // The guest's floats may be anything; only a value that fits converts.
    if (!std::isfinite(value) || value < 0.0f || value >= 4294967296.0f) {
        return 0;
    }
    return static_cast<u32>(value);
}

void CameraMotion::OnConstants(const float* block) {
    if (block[kSignature] != 3000.0f) {
        return;
    }
    if (block[kRenderWidth] < 64.0f || block[kRenderHeight] < 64.0f) {
        return;
    }
    // Accepts a reciprocal within 0.1 percent of 1/3000. Written as a negated comparison so that a
    // NaN is rejected. Once a camera is captured, further blocks in the frame are ignored.
    if (!(std::abs(3000.0f * block[kReciprocal] - 1.0f) <= 0.001f) || captured) {
        return;
    }
    // Must come before current is overwritten, or both cameras would be the same and no motion
    // would result.
    previous = current;
    current.view = Rows(block + kView);
    current.inverse_view = Rows(block + kInverseView);
    current.proj = {block[kProjX], block[kProjY], block[kProjZ], block[kProjW]};
    // A NaN counts as a scale.
    current.valid = block[kProjY] != 0.0f && block[kProjX] != 0.0f;
    const std::array<u32, 2> size{RenderDimension(block[kRenderWidth]), RenderDimension(block[kRenderHeight])};
    if (size != game_render_size) {
        std::printf("Camera motion: scene render size %ux%u\n", size[0], size[1]);
        game_render_size = size;
    }
    captured = true;
}

// Ends the frame. The overlay comes first because it needs the G-buffer depth and both cameras,
// which the lines below may clear.
void CameraMotion::OnDisplayPass(Common::SlotId display) {
    if (debug_overlay && display && gbuffer_depth && current.valid && previous.valid) {
        Overlay(display);
    }
    if (!captured) {
        // A frame without a camera breaks the chain until the next capture.
        ResetHistory();
    }
    captured = false;
    gbuffer_depth = {};
}

// Treats both matrices as having a fourth row of 0 0 0 1, so the translation of a is added only in
// column 3. Translations of 2 and 3 along x combine as 2 + 1 * 3 = 5.
CameraMotion::Affine CameraMotion::MultiplyAffine(const Affine& a, const Affine& b) {
    Affine result{};
    for (u32 row = 0; row < 3; ++row) {
        for (u32 col = 0; col < 4; ++col) {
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
        // PrepareRead reports through this flag whether its image can be used. If not, the view is
        // still bound but mode 0 is passed.
        bool valid = false;
        const vk::ImageView object = object_motion->PrepareRead(cmd, width, height, valid);
        RecordPass(cmd, depth, out, object, valid ? 1u : 0u, width, height);
        return;
    }
    RecordPass(cmd, depth, out, depth, 0, width, height);
}

// Records no barriers. All three images must already be in the general layout.
void CameraMotion::RecordPass(vk::CommandBuffer cmd, vk::ImageView depth, vk::ImageView out, vk::ImageView object,
                              u32 mode, u32 width, u32 height) {
    const Constants constants = MotionConstants(width, height, mode);
    const vk::DescriptorImageInfo depth_info{{}, depth, vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo out_info{{}, out, vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo object_info{{}, object, vk::ImageLayout::eGeneral};
    const std::array writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &depth_info},
        vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage, &out_info},
        vk::WriteDescriptorSet{{}, 2, 0, 1, vk::DescriptorType::eSampledImage, &object_info},
    };
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, writes);
    cmd.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(Constants), &constants);
    // One group per 8x8 pixels, rounded up so the edges are covered: 1920x1080 gives 240 by 135
    // groups, and a height of 1083 gives 136.
    cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);
}

CameraMotion::TaaDepth CameraMotion::TaaDepthParameters() const {
    return {current.proj, previous.proj, Reproject()[2]};
}

// In radians. A vertical scale of 1 gives 2 * atan(1), a right angle.
float CameraMotion::VerticalFov() const {
    return 2.0f * std::atan(1.0f / current.proj[1]);
}

// Solves proj[2] * z + proj[3] = 0 for z, the distance at which projected depth is zero. Values of
// 1 and -0.1 give 0.1.
float CameraMotion::Near() const {
    return -current.proj[3] / current.proj[2];
}

vk::ImageView CameraMotion::ObjectMotionView() const {
    return object_motion && object_motion->Enabled() ? object_motion->View() : vk::ImageView{};
}

// Returns a null image unless object motion has been written at exactly this size, so a leftover
// image from another resolution is not used.
vk::Image CameraMotion::ObjectMotionImage(u32 width, u32 height) const {
    if (!object_motion || !object_motion->Enabled() || !object_motion->image_written ||
        object_motion->width != width || object_motion->height != height) {
        return {};
    }
    return object_motion->Image();
}

} // namespace Vulkan
