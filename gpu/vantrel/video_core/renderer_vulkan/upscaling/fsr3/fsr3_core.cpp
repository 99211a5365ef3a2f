// The core behind new upscale contexts.
#include <atomic>

#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_core.h"

namespace Vulkan::Fsr3 {
namespace {
std::atomic<const Core*> active{nullptr};
} // namespace

const Core& ActiveCore() {
    const Core* core = active.load();
    return core ? *core : TemporalCore();
}

const Core* SetCore(const Core* core) {
    const Core* previous = active.exchange(core);
    return previous ? previous : &TemporalCore();
}

} // namespace Vulkan::Fsr3
