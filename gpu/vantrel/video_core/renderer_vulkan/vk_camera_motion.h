// The camera motion producer's state that the rasterizer reads: both
// enables off.
#pragma once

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

    bool motion_vectors = false;
    bool debug_overlay = false;
    ObjectMotion* object_motion = nullptr;
    Common::SlotId gbuffer_depth{};
};

} // namespace Vulkan
