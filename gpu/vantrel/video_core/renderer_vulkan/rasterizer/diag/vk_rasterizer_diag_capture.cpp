// The pass census of a begin while a frame capture is armed or running: the
// record's depth fields as the depth target is set up, the rest once the
// pass is built, then the capture's pass with the census line and the
// refill of the pass image list that the image dumps read.
#include <cstdio>

#include "video_core/amdgpu/no_msaa.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/diag/vk_rasterizer_diag_census.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace Vulkan {

namespace {

using AmdGpu::Reg;

constexpr u32 kColorAttribOffset = 5;

// 1 << a two-bit sample-count field, or 1 while MSAA is off.
u8 Samples(u32 field) {
    return AmdGpu::no_msaa ? 1 : static_cast<u8>(1u << (field & 3));
}

} // namespace

void Rasterizer::CensusDepth(const VideoCore::ImageInfo* info, vk::ImageLayout layout, bool register_clear,
                             bool mark_clear) {
    using namespace TargetRegs;
    const AmdGpu::Regs& regs = RecordingRegs();
    PassCensus::State& census = *pass_census;
    census.depth_samples = Samples(regs.reg_array[RegNumber(Reg::DB_Z_INFO)] >> 2);
    census.stencil_test = regs.reg_array[RegNumber(Reg::DB_DEPTH_CONTROL)] & 1;
    census.stencil_write = layout == vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal ? 1 : 0;
    census.stencil_clear = (regs.reg_array[RegNumber(Reg::DB_RENDER_CONTROL)] >> 1) & 1;
    census.depth_clear = mark_clear ? 2 : register_clear ? 1 : 0;
    census.depth_layout_name = vk::to_string(layout);
    if (info) {
        census.depth_width = info->width;
        census.depth_height = info->height;
    }
}

void Rasterizer::FeedCapture(const PipelineTargets& pipeline, const RenderState& state) {
    using namespace TargetRegs;
    const AmdGpu::Regs& regs = RecordingRegs();
    PassCensus::State& census = *pass_census;
    const u32 count = std::min<u32>(state.color_count, RenderState::kMaxColorAttachments);
    std::array<const VideoCore::ImageInfo*, RenderState::kMaxColorAttachments> colors{};
    num_diag_pass_images = 0;
    for (u32 n = 0; n < count; ++n) {
        const Common::SlotId id = targets.slots[n].id;
        if (!id) {
            continue;
        }
        const u32 attrib = regs.reg_array[RegNumber(Reg::CB_COLOR_BASE) + n * kColorGroupDwords + kColorAttribOffset];
        census.color_samples.push_back(Samples(attrib >> 15));
        colors[n] = texture_cache->Info(id);
        diag_pass_images[num_diag_pass_images++] = id;
    }
    const Common::SlotId depth = targets.slots[RenderTargets::kDepthSlot].id;
    const ExtensionFlags& extensions = instance.GetExtensionFlags();
    census.raster_samples = pipeline.samples;
    census.sample_mix = PassCensus::SampleMix(census.color_samples, static_cast<bool>(depth), census.depth_samples,
                                              extensions.amd_mixed_attachment_samples,
                                              extensions.nv_framebuffer_mixed_samples);
    census.sample_shading = (regs.reg_array[RegNumber(Reg::SPI_PS_INPUT_ADDR)] & 0x11) != 0 ? 1 : 0;
    census.feedback_loop = pass_not_memoizable ? 1 : 0;
    census.area_width = state.width;
    census.area_height = state.height;
    FrameCapture::BeginPass(colors.data(), count, depth ? texture_cache->Info(depth) : nullptr,
                            PassCensus::Format(census));
}

} // namespace Vulkan
