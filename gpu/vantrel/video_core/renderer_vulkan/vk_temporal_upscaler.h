// The temporal upscaler's state that the rasterizer reads: inactive, no
// raster scaling, no redirect.
#pragma once

#include "common/types.h"

namespace Vulkan {

class CameraMotion;
class Instance;
class Runtime;
class Scheduler;
class SceneTargets;

class TemporalUpscaler {
public:
    TemporalUpscaler(const Instance&, Scheduler&, Runtime&, CameraMotion&, SceneTargets&) {}

    bool RasterScaling() const { return false; }
    bool OnFrameStart() { return false; }

    bool active = false;
    bool upscaled = false;
    float jitter[2]{};
};

} // namespace Vulkan
