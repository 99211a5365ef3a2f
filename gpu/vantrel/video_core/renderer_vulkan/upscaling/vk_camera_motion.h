// Camera motion vectors: the game's camera block is recognised among the
// constant buffers of the G-buffer pass, the cameras of this frame and the
// last one are kept, and a compute pass turns the scene depth into the
// offset, in scene pixels, from each pixel to where its surface was one
// frame earlier.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace VideoCore {
class Buffer;
}

namespace Vulkan {

class Instance;
class ObjectMotion;
class RasterizerTextureCache;
class Runtime;
class Scheduler;

class CameraMotion {
public:
    // Three rows of an affine transform; the fourth row is (0, 0, 0, 1).
    using Affine = std::array<std::array<float, 4>, 3>;

    // One frame's camera as the game's constant block holds it.
    struct Snapshot {
        Affine view{};         // world to view
        Affine inverse_view{}; // view to world
        // Horizontal scale, vertical scale, depth scale, depth offset.
        std::array<float, 4> proj{};
        bool valid = false;
    };

    // The motion pass's push constants.
    struct Constants {
        Affine reproject;                     // current view space to previous view space
        std::array<float, 4> proj;            // current camera
        std::array<float, 4> prev_proj;       // previous camera
        std::array<float, 2> size;            // pass extent
        std::array<float, 2> jitter;          // this frame's, in scene pixels
        std::array<float, 2> previous_jitter; // the last frame's
        u32 mode;                             // 1: merge the object-motion image
    };
    static_assert(offsetof(Constants, reproject) == 0);
    static_assert(offsetof(Constants, proj) == 48);
    static_assert(offsetof(Constants, prev_proj) == 64);
    static_assert(offsetof(Constants, size) == 80);
    static_assert(offsetof(Constants, jitter) == 88);
    static_assert(offsetof(Constants, previous_jitter) == 96);
    static_assert(offsetof(Constants, mode) == 104);
    static_assert(sizeof(Constants) == 108);

    // What the TAA pass takes to rebuild the previous view depth.
    struct TaaDepth {
        std::array<float, 4> proj;
        std::array<float, 4> prev_proj;
        std::array<float, 4> previous_z; // third row of the reprojection
    };

    CameraMotion(const Instance& instance, Scheduler& scheduler, RasterizerTextureCache& texture_cache,
                 Runtime& runtime);
    ~CameraMotion();
    CameraMotion(const CameraMotion&) = delete;
    CameraMotion& operator=(const CameraMotion&) = delete;

    bool Enabled() const { return enabled || debug_overlay; }

    // One 864-byte constant block of a G-buffer draw, host-readable; taken
    // when it is the camera block and nothing was taken this frame.
    void OnConstants(const float* block);
    // The frame's G-buffer depth target.
    void OnGBufferPass(Common::SlotId depth) { gbuffer_depth = depth; }
    // End of frame, at the first draw into the displayed image.
    void OnDisplayPass(Common::SlotId display);
    // The flip of the image the frame ended in, whose texels are laid out
    // as `stored` (the view format the display is shown in): the debug
    // overlay paints over it when its display pass left the frame's camera.
    void OnFlip(Common::SlotId display, vk::Format stored);
    // The upscaler dropped its history: the camera chain restarts too.
    void ResetHistory() {
        current.valid = false;
        previous.valid = false;
    }

    // Records the motion pass; both images are in the general layout and
    // `width` x `height` in size. Only while `enabled`.
    void RecordMotion(vk::CommandBuffer cmd, vk::ImageView depth, vk::ImageView out, u32 width, u32 height);
    // The pass with the object-motion view and merge mode given.
    void RecordPass(vk::CommandBuffer cmd, vk::ImageView depth, vk::ImageView out, vk::ImageView object, u32 mode,
                    u32 width, u32 height);
    Constants MotionConstants(u32 width, u32 height, u32 mode) const;

    TaaDepth TaaDepthParameters() const;
    // Of the current camera: the vertical field of view in radians, and the
    // near plane's distance.
    float VerticalFov() const;
    float Near() const;
    // Null while object motion is off.
    vk::ImageView ObjectMotionView() const;
    vk::Image ObjectMotionImage(u32 width, u32 height) const;

    // a · b for the implied fourth rows.
    static Affine MultiplyAffine(const Affine& a, const Affine& b);
    // Current view space to previous view space.
    Affine Reproject() const { return MultiplyAffine(previous.view, current.inverse_view); }
    // A render dimension from the block: a float that is not a finite value
    // below 2^32 gives 0.
    static u32 RenderDimension(float value);
    // The overlay's view from the toggle mask (bits 20 to 23).
    static u32 OverlayMode(u64 toggles);

    // One saved overlay frame: 3840 x 2160 pixels of four bytes.
    static constexpr u32 kOverlayPixels = 3840 * 2160;

    const Instance& instance;
    Scheduler& scheduler;
    RasterizerTextureCache& texture_cache;
    Runtime& runtime;
    bool debug_overlay = false;
    bool enabled = false;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline pipeline;
    ObjectMotion* object_motion = nullptr;
    Snapshot current{};
    Snapshot previous{};
    bool captured = false;
    // The jitter of this frame and of the previous one.
    std::array<std::array<float, 2>, 2> jitter{};
    std::array<u32, 2> game_render_size{};
    Common::SlotId gbuffer_depth{};

    // The debug overlay's pieces, only with `debug_overlay`.
    vk::UniqueDescriptorSetLayout overlay_set_layout;
    vk::UniquePipelineLayout overlay_pipeline_layout;
    vk::UniquePipeline overlay_pipeline;
    std::array<std::unique_ptr<VideoCore::Buffer>, 2> overlay_buffers;
    // Which buffer receives the next overlay frame.
    u32 overlay_index = 0;
    // What the display pass left for the overlay at the frame's flip: the
    // G-buffer depth and the frame's cameras and jitters (size and layout
    // still to fill); no depth when there is nothing to draw.
    Common::SlotId overlay_depth{};
    Constants overlay_constants{};

    // The overlay's texel layout code (bits 8-9 of its mode) for a display
    // stored as `format`; none for a format it cannot read.
    static std::optional<u32> OverlayLayout(vk::Format format);

private:
    void CreateOverlay();
    // The motion debug view over the displayed image.
    void Overlay(Common::SlotId display, vk::Format stored);
};

} // namespace Vulkan
