// Readback waits asked for by threads that must not drive the scheduler run
// as jobs of the command-processor thread, between packets; the asking thread
// blocks until the job ran.
#include <utility>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace Vulkan {

void Rasterizer::InstallReadbackRunner() {
    // Without a command processor serving this rasterizer the waits run on
    // the calling thread.
    if (!registered_with_liverpool) {
        return;
    }
    texture_cache->SetGpuThreadRunner([this](std::function<void()> job) {
        // A GPU-side thread drives the scheduler itself; the command
        // processor must never wait for its own job.
        if (IsGpuSideThread()) {
            job();
            return;
        }
        liverpool->SendCommand<true>(std::move(job));
    });
}

} // namespace Vulkan
