// The camera motion producer's state that the rasterizer reads: both
// enables off.
#pragma once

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

    bool motion_vectors = false;
    bool debug_overlay = false;
    ObjectMotion* object_motion = nullptr;
};

} // namespace Vulkan
