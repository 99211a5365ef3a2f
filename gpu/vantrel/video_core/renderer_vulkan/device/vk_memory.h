// How much device memory the renderer may fill, and the driver's pipeline key
// for the pipeline-binary cache.
#pragma once

#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// One memory heap as the budget rules see it. budget and usage are read only
// when the memory-budget record was filled.
struct HeapFigure {
    u64 size = 0;
    bool device_local = false;
    u64 budget = 0;
    u64 usage = 0;
};

struct MemoryFigures {
    std::vector<u32> valid_heaps; // heap indices that count, in heap order
    u64 total_memory_budget = 0;  // bytes
};

// Device-local heaps count, and on an integrated GPU every heap. An
// integrated GPU may fill all but 8 GiB of what remains (at least its local
// heaps); any other device all but an eighth up to 8 GiB, all but 1 GiB above.
MemoryFigures ComputeMemoryFigures(std::span<const HeapFigure> heaps, bool integrated, bool memory_budget);

// Resets `key`, then obtains the driver's global pipeline key; true only when
// a key of 1 to 32 bytes came back. `enabled` is whether the extension is on.
bool InitializePipelineBinaryCache(vk::Device device, bool enabled, vk::PipelineBinaryKeyKHR& key);

} // namespace Vulkan
