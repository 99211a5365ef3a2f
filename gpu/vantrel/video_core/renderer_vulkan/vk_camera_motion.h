// The camera motion producer's state that the rasterizer reads: both
// enables off.
#pragma once

#include <array>

#include "common/slot_vector.h"
#include "common/types.h"

namespace Vulkan {

class Instance;
class ObjectMotion;
class Runtime;
class Scheduler;

class CameraMotion {
public:
    CameraMotion(const Instance&, Scheduler&, Runtime&) {}

    bool Enabled() const { return motion_vectors || debug_overlay; }
    // The frame's G-buffer depth target.
    void OnGBufferPass(Common::SlotId depth) { gbuffer_depth = depth; }

    void OnDisplayPass(Common::SlotId) { ++display_passes; }
    // One 864-byte constant buffer of a G-buffer draw, host-readable.
    void OnConstants(const float* constants) {
        ++constants_offered;
        last_constants = constants;
    }

    bool motion_vectors = false;
    bool debug_overlay = false;
    ObjectMotion* object_motion = nullptr;
    Common::SlotId gbuffer_depth{};
    // The game's own render size from its camera constants; 0x0 until read.
    std::array<u32, 2> game_render_size{};
    // The jitter of this frame and of the previous one.
    std::array<std::array<float, 2>, 2> jitter{};
    u64 display_passes = 0;
    u64 constants_offered = 0;
    const float* last_constants = nullptr;
};

} // namespace Vulkan
