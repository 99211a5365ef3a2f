// The presenter's arithmetic, apart from the device: the frame size for a
// window, the view format of a display buffer, the movie bars, the
// sharpening settings, the present-trace grid, dump names and the blits
// into the swapchain.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"

namespace Vulkan {

struct FrameSize {
    u32 width;
    u32 height;
    bool operator==(const FrameSize&) const = default;
};

// The largest rectangle of the ratio (width / height) that fits the size;
// none for a size below 1. Neither side is below 1.
std::optional<FrameSize> FitFrameToRatio(s32 width, s32 height, f32 ratio);

// The view a flipped buffer is read through, by its video-out pixel format;
// an unknown format stops the process.
vk::Format DisplayViewFormat(u32 pixel_format);

// The picture rectangle (x0, y0, x1, y1) of a source: a centred 16:9
// picture for a quarter of a second after a movie picture (clock in
// steady-clock ms, MovieBars::kNoPicture for none), else the whole frame.
std::array<f32, 4> MovieBarsPicture(u32 source_width, u32 source_height, s64 clock_ms, s64 now_ms);

// RCAS strength in stops from the settings' percentage; 0.5 outside 0..100.
f32 RcasAttenuation(s32 strength);
// Whether the sharpening pass sharpens a source shown on a frame.
bool SharpensFrame(const HostPasses::FsrPass::Settings& settings, vk::Extent2D source, vk::Extent2D frame);

// The present trace samples a 48 x 27 grid of texels, row by row.
inline constexpr u32 kTraceSampleCount = 48 * 27;
vk::Offset2D TraceSamplePosition(u32 index, u32 width, u32 height);
// 8 bytes per sample for R16G16B16A16Sfloat frames, else 4.
u32 TraceSampleSize(vk::Format format);

// "<dir>/<name>_<index>_<w>x<h>.raw" (index of at least three digits), at
// most 511 characters.
std::string DumpFileName(const std::string& dir, const char* name, s32 index, u32 width, u32 height);

// Blits of a frame into the swapchain image.
vk::ImageSubresourceLayers MakeImageSubresourceLayers();
vk::ImageBlit MakeImageBlit(s32 frame_width, s32 frame_height, s32 dst_width, s32 dst_height, s32 offset_x,
                            s32 offset_y);
vk::ImageBlit MakeImageBlitStretch(s32 frame_width, s32 frame_height, s32 dst_width, s32 dst_height);
// Centred, keeping the frame's aspect ratio: bars above and below a wider
// frame, left and right of a narrower one.
vk::ImageBlit MakeImageBlitFit(s32 frame_width, s32 frame_height, s32 dst_width, s32 dst_height);
bool CanBlitToSwapchain(vk::PhysicalDevice physical_device, vk::Format format);
// Nearest for a blit that copies texel for texel, else linear.
vk::Filter BlitFilter(const vk::ImageBlit& blit);
// Whether the blit writes every texel of an image of `extent`: then no bar
// is left to clear to black.
bool BlitCoversImage(const vk::ImageBlit& blit, vk::Extent2D extent);

} // namespace Vulkan
