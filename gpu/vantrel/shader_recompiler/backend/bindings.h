// The three counters that the back end, the pipelines' set layouts and the
// rasterizer's binders walk in the same order over a pipeline's stages, so
// that all of them arrive at the same binding numbers, buffer indices and
// push-block user-data slots without reading the SPIR-V.
#pragma once

#include <type_traits>

#include "common/types.h"

namespace Shader::Backend {

struct Bindings {
    // Next free binding number in descriptor set 0.
    u32 binding = 0;
    // Next free buffer index (selects a byte of the push block's buffer offsets).
    u32 buffer = 0;
    // First free user-data slot of the push block.
    u32 user_data = 0;

    [[nodiscard]] bool operator==(const Bindings&) const noexcept = default;
};
static_assert(sizeof(Bindings) == 12);
static_assert(std::is_trivially_copyable_v<Bindings>);

} // namespace Shader::Backend
