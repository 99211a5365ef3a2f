// Guest memory events: the set of GPU-mapped ranges and the forwarding of
// maps, unmaps, CPU writes and CPU reads to the caches. They arrive on any
// thread, fault handlers included, and never wait for recorded work.
#include <mutex>

#include "common/recursive_lock.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace Vulkan {

namespace {

using Interval = boost::icl::interval<u64>;

} // namespace

void Rasterizer::RegisterMemory(u64 address, u64 size) { page_manager.OnGpuMap(address, size); }

void Rasterizer::MapMemory(u64 address, u64 size) {
    if (size == 0 || address + size < address) {
        return;
    }
    std::scoped_lock lock(mapping_lock);
    mapped_ranges.add(Interval::right_open(address, address + size));
}

void Rasterizer::UnmapMemory(u64 address, u64 size) {
    DrainDrawPipe(kDrainRasterizer, __LINE__, "UnmapMemory");
    buffer_cache->InvalidateMemory(address, size, false);
    texture_cache->UnmapMemory(address, size);
    if (size == 0 || address + size < address) {
        return;
    }
    std::scoped_lock lock(mapping_lock);
    mapped_ranges.subtract(Interval::right_open(address, address + size));
}

bool Rasterizer::IsMapped(u64 address, u64 size) {
    if (size == 0 || address + size < address) {
        return false;
    }
    // A thread that holds the shared side already (a cache called from
    // inside another memory event) must not lock again.
    Common::RecursiveSharedLock lock(mapping_lock);
    const auto range = Interval::right_open(address, address + size);
    const auto it = mapped_ranges.find(range);
    return it != mapped_ranges.end() && boost::icl::contains(*it, range);
}

bool Rasterizer::InvalidateMemory(u64 address, u64 size, bool from_gpu_thread) {
    DrainDrawPipe(kDrainRasterizer, __LINE__, "InvalidateMemory");
    if (!IsMapped(address, size)) {
        return false;
    }
    texture_cache->ResolveReadbacks(address, size, from_gpu_thread, ReadbackSource::CpuWrite);
    buffer_cache->InvalidateMemory(address, size, from_gpu_thread);
    texture_cache->InvalidateMemory(address, size);
    return true;
}

bool Rasterizer::OnWriteFault(u64 address, bool from_gpu_thread) {
    DrainDrawPipe(kDrainRasterizer, __LINE__, "OnWriteFault");
    const bool mapped = InvalidateMemory(address, 8, from_gpu_thread);
    if (mapped) {
        buffer_cache->ExtendWriteFault(address);
    }
    return mapped;
}

bool Rasterizer::ReadMemory(u64 address, u64 size, bool from_gpu_thread) {
    DrainDrawPipe(kDrainRasterizer, __LINE__, "ReadMemory");
    if (!IsMapped(address, size)) {
        return false;
    }
    const bool resolved = texture_cache->ResolveReadbacks(address, size, from_gpu_thread, ReadbackSource::CpuRead);
    if (!resolved || buffer_cache->IsRegionGpuModified(address, size)) {
        buffer_cache->ReadMemory(address, size, false, from_gpu_thread);
    }
    return true;
}

} // namespace Vulkan
