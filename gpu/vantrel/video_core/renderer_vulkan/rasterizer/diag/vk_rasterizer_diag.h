// Pass diagnostics of the rasterizer: the profiler's pass key and label, the
// colour-target addresses that tell passes apart for image dumps, and the
// switches of the dumps and the scene-debug trigger.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>

#include "common/types.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// A pass's shape, zero-filled and hashed whole into its profiler id. The
// depth field holds the format number; the colour slots hold it plus one
// (0: no image, or past the attachment count).
struct PassLabelKey {
    u32 width;
    u32 height;
    u64 vs_hash;
    u64 ps_hash;
    u64 depth_format;
    std::array<u64, 8> color_formats;
    std::array<u64, 2> reserved;
};
static_assert(sizeof(PassLabelKey) == 112, "PassLabelKey holds padding");

// A format number as the key stores it (sign-extended from 32 bits).
[[nodiscard]] inline u64 FormatNumber(vk::Format format) {
    return static_cast<u64>(static_cast<s64>(static_cast<s32>(format)));
}

[[nodiscard]] u64 PassId(const PassLabelKey& key);

// "pass {w}x{h} [{colour formats, each followed by a space}] depth {name}
// vs {hash} ps {hash}"; an attachment without image is "-".
[[nodiscard]] std::string PassLabel(u32 width, u32 height, std::span<const std::optional<vk::Format>> colors,
                                    std::optional<vk::Format> depth, u64 vs_hash, u64 ps_hash);

// The eight colour-target addresses of a register file: base << 8, with the
// view's low byte for linear-general targets; 0 for a buffer that is not set.
[[nodiscard]] std::array<u64, 8> DiagColorTargets(const AmdGpu::Regs& regs);

// KW_DIAG_IMAGES is on when set and starting with '1'; read once.
[[nodiscard]] bool DiagImagesOn(const char* value);
[[nodiscard]] bool DiagImagesSwitch();

// "p%03u" for a pass number, "cs%08x" for a compute shader's hash.
[[nodiscard]] std::string PassTag(u32 number);
[[nodiscard]] std::string DispatchTag(u64 cs_hash);

} // namespace Vulkan
