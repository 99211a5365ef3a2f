// What decides a draw's dynamic-rendering pass, and the memo of the last
// pass built: a draw whose signature matches, inside the very pass the
// scheduler still has open, reuses the record without refreshing targets.
#pragma once

#include <array>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/scheduler/vk_render_state.h"
#include "video_core/texture_cache/image_view.h"

namespace Vulkan {

struct BeginSignature {
    std::array<Common::SlotId, 9> ids{};
    std::array<VideoCore::ImageViewInfo, 9> views{};
    u32 color_mask = 0;
    u32 samples = 0;
    std::array<u8, 8> target_samples{};
    bool motion = false;
    bool scene_pass = false;
    bool raster_scaling = false;
    // The upscaler's per-frame redirect state: three flags and two slot ids,
    // kept apart so that no id can mask another's bits.
    bool redirect_armed = false;
    bool redirect_armed_before = false;
    bool upscale_done = false;
    Common::SlotId redirect_color{};
    Common::SlotId redirect_depth{};
    u64 generation = 0;
    u32 depth_control = 0;
    bool depth_present = false;
    bool stencil_present = false;

    bool operator==(const BeginSignature&) const = default;
};

struct BeginMemo {
    bool valid = false;
    BeginSignature signature{};
    RenderState state{};
    u32 scene_size = 0;
    std::array<float, 2> pass_scale{1.0f, 1.0f};
};

// The memo statistics and the texture-set counters printed beside them.
struct PassCounters {
    u64 memo_hits = 0;
    u64 memo_misses = 0;
    u64 set_hits = 0;
    u64 set_misses = 0;
    u64 set_miss_key = 0;
    u64 set_miss_generation = 0;
    u64 set_miss_image = 0;
    u64 set_miss_other = 0;
    u64 proxies_sampled = 0;
};

} // namespace Vulkan
