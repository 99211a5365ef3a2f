// The census line of a captured pass.
#include <algorithm>

#include <fmt/format.h>

#include "video_core/renderer_vulkan/rasterizer/diag/vk_rasterizer_diag_census.h"

namespace Vulkan::PassCensus {

namespace {

// Classifies how a pass's attachment sample counts relate, and renders a pass's state as one line
// of text. SampleMix yields a code from 0 to 3; Format takes such a code from State as given,
// without checking it against the counts, and spells it through MixName.
const char* MixName(u8 mix) {
    switch (mix) {
    case 0:
        return "equal";
    case 1:
        return "mixed-amd";
    case 2:
        return "mixed-nv";
    case 3:
        return "forced-equal";
    default:
        return "?";
    }
}

const char* DepthClearName(u8 clear) {
    switch (clear) {
    case 2:
        return "htile";
    case 1:
        return "register";
    default:
        return "none";
    }
}

// A flag as the one character the line holds: '0' plus its value.
char Digit(u8 value) { return static_cast<char>('0' + value); }

} // namespace

u8 SampleMix(std::span<const u8> color_samples, bool has_depth, u8 depth_samples, bool amd_mixed, bool nv_mixed) {
    // Also keeps the color_samples[0] reads below in bounds; a depth-only pass therefore counts as
    // equal.
    if (color_samples.empty()) {
        return 0;
    }
    const bool colors_equal = std::all_of(color_samples.begin(), color_samples.end(),
                                          [&](u8 count) { return count == color_samples[0]; });
    const bool depth_differs = has_depth && depth_samples != color_samples[0];
    if (colors_equal && !depth_differs) {
        return 0;
    }
    // Tested first, so it wins when both flags are set, and it covers colour counts that differ
    // among themselves.
    if (amd_mixed) {
        return 1;
    }
    // Needs equal colours: 4,4 with depth 8 gives 2, but 4,8 falls through to 3.
    if (colors_equal && nv_mixed) {
        return 2;
    }
    return 3;
}

std::string Format(const State& s) {
    std::string line = "state samples c";
    if (s.color_samples.empty()) {
        line += '0';
    }
    // Counts of 4 and 4 print as "c4,4"; an empty list leaves "c0".
    for (std::size_t i = 0; i < s.color_samples.size(); ++i) {
        line += fmt::format("{}{}", i == 0 ? "" : ",", s.color_samples[i]);
    }
    line += fmt::format(" d{} r{} {} shading {}", s.depth_samples, s.raster_samples, MixName(s.sample_mix),
                        Digit(s.sample_shading));
    line += fmt::format(" | stencil t{} w{} c{}", Digit(s.stencil_test), Digit(s.stencil_write),
                        Digit(s.stencil_clear));
    line += fmt::format(" | zclear {} | ds {} | fb {}", DepthClearName(s.depth_clear),
                        s.depth_layout_name.empty() ? "-" : s.depth_layout_name.c_str(), Digit(s.feedback_loop));
    line += fmt::format(" | area {}x{}", s.area_width, s.area_height);
    // A zero depth width suppresses the suffix; area 1920x1080 with depth 1920x1088 appends "
    // (depth 1920x1088)".
    if (s.depth_width != 0 && (s.depth_width != s.area_width || s.depth_height != s.area_height)) {
        line += fmt::format(" (depth {}x{})", s.depth_width, s.depth_height);
    }
    return line;
}

} // namespace Vulkan::PassCensus
