// The pass census: one line per render pass begun while a frame capture is
// armed or running, telling how its sample counts were reconciled and how
// its stencil, depth clear, depth layout and render area were set up.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/types.h"

namespace Vulkan::PassCensus {

struct State {
    std::vector<u8> color_samples; // per colour attachment with an image
    u8 depth_samples = 0;          // 0 without a depth image
    u8 raster_samples = 0;
    u8 sample_mix = 0; // 0 equal, 1 mixed-amd, 2 mixed-nv, 3 forced-equal
    u8 sample_shading = 0;
    u8 stencil_test = 0;
    u8 stencil_write = 0;
    u8 stencil_clear = 0;
    u8 depth_clear = 0; // 0 none, 1 register, 2 htile
    std::string depth_layout_name;
    u8 feedback_loop = 0;
    u32 area_width = 0;
    u32 area_height = 0;
    u32 depth_width = 0;
    u32 depth_height = 0;
};

// How the counts relate, given the mixed-samples extensions the device has.
[[nodiscard]] u8 SampleMix(std::span<const u8> color_samples, bool has_depth, u8 depth_samples, bool amd_mixed,
                           bool nv_mixed);

[[nodiscard]] std::string Format(const State& state);

} // namespace Vulkan::PassCensus
