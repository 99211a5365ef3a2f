// The pieces of draw and dispatch binding that stand on their own: the
// user-data push, the capacity check of a pipeline's stages, the rules of
// a draw's depth writes and full-frame viewport, and rate-limited warnings.
#pragma once

#include <array>
#include <span>
#include <string>

#include "common/rate_limited_warning.h"
#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"

namespace AmdGpu {
struct Regs;
}

namespace Shader {
struct Info;
}

namespace Vulkan {

using Common::RateLimitedWarning;

// Copies the stage's user-data registers (mask bits, lowest first) into the
// push block's consecutive slots from the bindings' user-data counter; slots
// past 15 are counted and not written (the stage reads those registers from
// its flat buffer). False when a register is past s15.
bool PushUd(const Shader::Info& info, std::span<const u32> user_data, Shader::Backend::Bindings& bindings,
            Shader::PushData& push);

// The user data of the shader: the thread's snapshot of it, else its own.
std::span<const u32> StageUserData(const Shader::Info& info);

// The buffers and user-data registers of a pipeline's stages together, and
// whether they fit the 40 buffer infos, accesses and push offsets.
struct StageLoad {
    u32 buffers = 0;
    u32 user_data = 0;
    bool Fits() const;
};
StageLoad CountStageLoad(std::span<const Shader::Info* const> stages);

// The draw writes depth or stencil (the squaring pass is then skipped).
bool DrawWritesDepthOrStencil(const AmdGpu::Regs& regs);
// Viewport 0 covers the full 1920x1080 frame.
bool FullFrameViewport(float xscale, float yscale);
// The lag report line of the histogram (lag 0 to 16).
std::string FormatLagLine(std::span<const u64> histogram);

} // namespace Vulkan
