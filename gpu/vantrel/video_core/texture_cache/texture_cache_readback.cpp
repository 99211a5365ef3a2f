// Readbacks of GPU-written images into guest memory.
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

bool TextureCache::ResolveReadbacks(u64 address, u64 size, bool in_gpu_thread, ReadbackSource source) {
    // Nothing is queued: there is no copy to wait for.
    (void)address, (void)size, (void)in_gpu_thread, (void)source;
    return false;
}

void TextureCache::CancelReadbacks(u64 address, u64 size, bool exact) {
    (void)address, (void)size, (void)exact;
}

} // namespace VideoCore
