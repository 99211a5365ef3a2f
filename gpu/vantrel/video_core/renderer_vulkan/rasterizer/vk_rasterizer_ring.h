// What the ring road of buffer binding reads from a replayed draw's
// constant copies: the widescreen hints of a projection matrix.
#pragma once

#include <span>

#include "common/types.h"

namespace AmdGpu {
struct Regs;
}

namespace Vulkan {

struct AspectHints {
    bool clamp_scissor = false; // a projection matrix
    bool keep_buffer = false;   // an orthographic projection for a 16:9 screen
};
// The hints of the first 16 floats of a vertex stage's first constant buffer.
AspectHints ProjectionAspectHints(std::span<const float, 16> m);
// DB_DEPTH_CONTROL's depth test with a depth buffer bound and a depth format.
bool DepthTestActive(const AmdGpu::Regs& regs);

} // namespace Vulkan
