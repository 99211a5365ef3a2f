// The object-motion step of a direct draw (see vk_rasterizer_vertex_motion.cpp).
#pragma once

#include "common/types.h"

namespace AmdGpu {
struct Regs;
}
namespace Core {
class MemoryManager;
}
namespace Shader {
struct Info;
}

namespace Vulkan {

class ObjectMotion;
namespace Motion {
struct Draw;
}

struct MotionStepInputs {
    u64 motion_key = 0;
    bool indexed = false;
    u32 index_offset = 0;
    u32 count = 0;     // VGT_NUM_INDICES
    u32 instances = 0; // VGT_NUM_INSTANCES; 0 counts as 1
    s32 vertex_offset = 0;
    u32 first_instance = 0;
    // KW_OBJECT_MOTION_ALL: every draw skips the gate.
    bool motion_all = false;
};

struct MotionIndexQuery {
    u64 address = 0;
    u32 count = 0;
    u32 index_size = 2;
    s32 vertex_offset = 0;
    bool restart = false;
};

// XXH3-64 chain over the vertex stage's small constant buffers (stride 16,
// 96 to 639 bytes in multiples of 48, wholly mapped); `big` when one of 640
// bytes or more was met, which ends the walk.
[[nodiscard]] u64 MotionConstantsHash(const Shader::Info& vs, Core::MemoryManager& memory, bool& big);

// The draw's first vertex, vertex count and index hash through the object
// motion's index-range cache; the index range must be mapped.
void ResolveMotionIndexRange(ObjectMotion& motion, const MotionIndexQuery& query, Motion::Draw& draw);

// The push block's motion_param: the draw's motion slot, 0 when the gate
// found the draw unchanged.
[[nodiscard]] u32 RunObjectMotionStep(ObjectMotion& motion, const AmdGpu::Regs& regs, const Shader::Info& vs,
                                      const MotionStepInputs& in, Core::MemoryManager& memory);

// KW_OBJECT_MOTION_ALL starts with '1' (read once per process).
[[nodiscard]] bool ObjectMotionAllDraws();

} // namespace Vulkan
