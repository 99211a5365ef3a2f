// The sharpening and upscaling pass that frame preparation runs before the
// post-processing pass: when the frame is larger than the game's image it is
// upscaled by the edge-adaptive filter (EASU), optionally sharpened by the
// contrast-adaptive one (RCAS); at equal sizes RCAS alone sharpens the
// game's image. Render hands back the view to post-process: the pass's
// own output, or its input when it does not run.
#pragma once

#include <array>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/host_passes/post_processing_pass.h"

struct VmaAllocator_T;

namespace Vulkan {
class Scheduler;
struct Frame;
}

namespace Vulkan::HostPasses {

class FsrPass {
public:
    struct Settings {
        // Upscale when the output is larger (settings key fsr1).
        bool enable = true;
        // Sharpen (settings key rcas).
        bool use_rcas = true;
        // Sharpening strength in stops: 0 strongest, each unit halves it.
        f32 rcas_attenuation = 0.25f;
    };

    // The 80 pushed bytes of one dispatch, the shader's block const_buffer;
    // floats are stored as their bit patterns.
    struct Constants {
        std::array<u32, 4> const0{};
        std::array<u32, 4> const1{};
        std::array<u32, 4> const2{};
        std::array<u32, 4> const3{};
        std::array<u32, 4> sample{};
    };
    static_assert(sizeof(Constants) == 80);

    // One run's images; complete in fsr_pass.cpp.
    struct Img;

    FsrPass();
    ~FsrPass();
    FsrPass(const FsrPass&) = delete;
    FsrPass& operator=(const FsrPass&) = delete;

    // Once, with the frame pool's size. Images replaced after a size change
    // are released once `retire`'s current tick has completed (at once
    // without a scheduler).
    void Create(vk::Device device, VmaAllocator_T* allocator, u32 num_images, Scheduler* retire = nullptr);
    // `input` is in the shader-read-only layout; `hdr` is the frame's HDR
    // state. Returns the view to sample next, left in the shader-read-only
    // layout.
    vk::ImageView Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D input_size,
                         vk::Extent2D output_size, Settings settings, bool hdr);
    // At equal sizes with the sharpening on, RCAS can write the frame
    // itself with the post-processing pass's work on each texel (bars, HDR,
    // sRGB input, the display curve), in one dispatch in place of RCAS into
    // the pass's own image and the post-processing draw from it. The frame's
    // image must take storage writes of its format without a format in the
    // shader.
    static bool SharpensIntoFrame(const Settings& settings, vk::Extent2D input_size, vk::Extent2D frame_size);
    // Records that dispatch: the frame's image from any layout (its content
    // is discarded) to the general one, written and made visible to every
    // later command. `input` is in the shader-read-only layout and of the
    // frame's size.
    void RenderIntoFrame(vk::CommandBuffer cmdbuf, vk::ImageView input, const Frame& frame, Settings settings,
                         const PostProcessingPass::Settings& post);
    // Makes the sets for a new output size; each is rebuilt when next used.
    void ResizeAndInvalidate(u32 width, u32 height);

    // Whether Render records anything for these sizes.
    static bool Runs(const Settings& settings, vk::Extent2D input_size, vk::Extent2D output_size);
    // EASU's constants for a viewport and input of `input_size`; `square`
    // squares its result.
    static Constants EasuConstants(vk::Extent2D input_size, vk::Extent2D output_size, bool square);
    // RCAS's constants: the sharpness 2^-attenuation as a float and, twice,
    // as a half float.
    static Constants RcasConstants(f32 attenuation, bool square);
    // RCAS's constants into the frame: Const1 carries the post-processing's
    // gamma (float bits), HDR and sRGB-input words, Const2 its picture
    // rectangle.
    static Constants RcasFrameConstants(f32 attenuation, bool square, const PostProcessingPass::Settings& post);
    // A float's half-float bits by table: the mantissa truncated, magnitudes
    // past the half range clamped to 65504.
    static u16 HalfBits(f32 value);

    u32 NumImages() const { return num_images; }
    vk::Extent2D CurrentSize() const { return cur_size; }
    // The set the next run takes.
    u32 NextSet() const { return cur_image; }
    bool IsDirty(u32 set) const;
    // The EASU pipeline and the layout of both, for a caller that records
    // EASU itself (push descriptors 0 and 1, the 80 bytes of Constants).
    vk::Pipeline EasuPipeline() const { return *easu_pipeline; }
    vk::PipelineLayout PipelineLayout() const { return *pipeline_layout; }

private:
    // False when an image could not be allocated: the set stays dirty.
    bool CreateImages(Img& img) const;

    vk::Device device{};
    u32 num_images = 0;
    Scheduler* retire_scheduler = nullptr;
    vk::UniqueDescriptorSetLayout descriptor_set_layout;
    vk::UniqueSampler sampler;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline easu_pipeline;
    vk::UniquePipeline rcas_pipeline;
    vk::UniquePipeline rcas_frame_pipeline;
    vk::Extent2D cur_size{};
    u32 cur_image = 0;
    std::vector<Img> available_imgs;
};

} // namespace Vulkan::HostPasses
