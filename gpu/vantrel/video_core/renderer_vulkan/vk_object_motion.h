// The object motion producer as the rasterizer calls it: every draw gets
// motion slot 0.
#pragma once

#include "common/types.h"

namespace Vulkan {

class Instance;
class Scheduler;
struct RenderState;

class ObjectMotion {
public:
    ObjectMotion(const Instance&, Scheduler&) {}

    void OnFrameStart() { ++frame; }
    // Without a motion image there is nothing to attach; calls are counted.
    void Attach(RenderState&, u32 /*width*/, u32 /*height*/) { ++attach_calls; }

    u64 frame = 0;
    u64 attach_calls = 0;
};

} // namespace Vulkan
