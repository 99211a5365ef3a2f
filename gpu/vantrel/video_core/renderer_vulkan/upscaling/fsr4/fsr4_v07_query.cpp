// The jitter queries of the v07 model: its phase count for a scale and the
// Halton (2, 3) offset of a phase.
#include <cmath>

#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_v07.h"

namespace {

// Mirrors the digits of n in the given base behind the point. For n = 6 and base 2 the digits come
// out as 0, 1, 1, so the sum is 0 + 0.25 + 0.125 = 0.375. An n of 0 or less gives 0.
float Halton(int64_t n, int64_t base) {
    float result = 0.0f;
    float scale = 1.0f / static_cast<float>(base);
    for (; n > 0; n /= base) {
        result += static_cast<float>(n % base) * scale;
        scale /= static_cast<float>(base);
    }
    return result;
}

// The count grows with the square of the width ratio: 3840 over 1920 gives 8 * 2 * 2 = 32 phases,
// equal widths give 8. A render width of 0 also gives 8, which avoids the division.
int32_t PhaseCount(uint32_t output_width, uint32_t render_width) {
    if (render_width == 0) {
        return 8;
    }
    const double ratio = static_cast<double>(output_width) / static_cast<double>(render_width);
    const double count = std::ceil(8.0 * ratio * ratio);
    // Clamped while still a double, since converting a value outside the range of int32_t is
    // undefined.
    return count < 1.0 ? 1 : count > 256.0 ? 256 : static_cast<int32_t>(count);
}

} // namespace

extern "C" int32_t ffxFsr4V07Query(void*, const void* chain) {
    if (!chain) {
        return FFX_FSR4_V07_INVALID;
    }
    // Entries of other types are stepped over and do not change the result.
    for (const void* at = chain; at; at = static_cast<const FfxFsr4V07Header*>(at)->next) {
        const uint64_t type = static_cast<const FfxFsr4V07Header*>(at)->type;
        if (type == FFX_FSR4_V07_QUERY_PHASE_COUNT_TYPE) {
            const auto* q = static_cast<const FfxFsr4V07QueryPhaseCount*>(at);
            if (q->phase_count) {
                *q->phase_count = PhaseCount(q->output_width, q->render_width);
            }
        } else if (type == FFX_FSR4_V07_QUERY_JITTER_OFFSET_TYPE) {
            const auto* q = static_cast<const FfxFsr4V07QueryJitterOffset*>(at);
            if (!q->x || !q->y) {
                continue;
            }
            // A phase count of 0 names no phase; the remainder by it would trap.
            const int64_t n = q->phase_count != 0 ? int64_t{q->index} % q->phase_count + 1 : 0;
            // Phases start at 1, so index 0 gives n = 1 and the offset (0, -1/6).
            if (n <= 0) {
                *q->x = *q->y = -0.5f;
            } else {
                *q->x = Halton(n, 2) - 0.5f;
                *q->y = Halton(n, 3) - 0.5f;
            }
        }
    }
    return FFX_FSR4_V07_OK;
}
