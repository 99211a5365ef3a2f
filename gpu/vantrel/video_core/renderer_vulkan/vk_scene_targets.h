// The scene-size proxies of guest render targets: here their size, the
// active flag and the generation that the rasterizer reads, and the lock of
// the size chosen at start.
#pragma once

#include "common/types.h"

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;

class SceneTargets {
public:
    struct Size {
        u32 width;
        u32 height;
    };

    SceneTargets(const Instance&, Scheduler&, Runtime&) {}

    // Resizes the scene targets to the given even size and keeps it fixed.
    void Lock(Size size) {
        width = size.width;
        height = size.height;
        locked = true;
    }

    u32 width = 1920;
    u32 height = 1080;
    bool active = false;
    bool locked = false;
    u64 generation = 0;
    u8 debug = 0;
};

} // namespace Vulkan
