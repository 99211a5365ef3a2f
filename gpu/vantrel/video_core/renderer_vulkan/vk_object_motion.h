// The object motion producer as the rasterizer calls it: every draw gets
// motion slot 0.
#pragma once

#include "common/types.h"

namespace Vulkan {

class Instance;
class Scheduler;

class ObjectMotion {
public:
    ObjectMotion(const Instance&, Scheduler&) {}

    void OnFrameStart() { ++frame; }

    u64 frame = 0;
};

} // namespace Vulkan
