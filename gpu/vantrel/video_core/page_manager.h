// The page manager: for every 4 KiB page of the 40-bit guest address space,
// how many parties need to see CPU writes (write watchers) and CPU reads
// (read watchers), with the host protection kept in line with the counts.
// The protection itself and the turning of faults into calls to the
// rasterizer are done by one of two back ends, chosen once at construction:
// host page protection with signals, or userfaultfd write protection.
#pragma once

#include <memory>

#include "common/bit_array.h"
#include "common/types.h"

namespace VideoCore {

// One bit per page of a 4 MiB region.
using RegionBits = Common::BitArray<1024>;

inline constexpr u64 kTrackedPageBits = 12;
inline constexpr u64 kTrackedPageSize = u64{1} << kTrackedPageBits;
inline constexpr u64 kTrackedAddressBits = 40;
inline constexpr u64 kTrackedAddressEnd = u64{1} << kTrackedAddressBits;
inline constexpr u64 kRegionBits = 22;
inline constexpr u64 kRegionSize = u64{1} << kRegionBits;

// What the page manager asks of the rasterizer, which owns it: whether a
// range is GPU-mapped, and what to do about a CPU access to a watched page.
// The fault calls run on the faulting thread (inside the signal handler) or
// on the userfaultfd thread.
class GuestFaultTarget {
public:
    virtual ~GuestFaultTarget() = default;
    virtual bool IsMapped(u64 address, u64 size) = 0;
    // Invalidates what the GPU side holds of the written page and lifts its
    // write protection; false when the address is not the GPU's.
    virtual bool OnWriteFault(u64 address, bool gpu_thread) = 0;
    // Reads GPU results back into the page before the CPU reads it.
    virtual bool ReadMemory(u64 address, u64 size, bool gpu_thread) = 0;
    virtual bool IsGpuSideThread() = 0;
    virtual bool IsGpuSideThreadId(u32 thread_id) = 0;
};

class PageManager {
public:
    // Userfaultfd (KW_UFFD=1) only without the draw pipe: under it, a fault
    // of the command processor's own guest writes would wait for that very
    // thread.
    explicit PageManager(GuestFaultTarget* rasterizer, bool draw_pipe = false);
    ~PageManager();
    PageManager(const PageManager&) = delete;
    PageManager& operator=(const PageManager&) = delete;

    void OnGpuMap(u64 address, u64 size);
    void OnGpuUnmap(u64 address, u64 size);

    // Adds (track) or removes one watcher on every page that the range
    // touches; is_read selects the read watchers.
    template <bool track, bool is_read>
    void UpdatePageWatchers(u64 address, u64 size) const;
    // The same for the pages of the 4 MiB region at `base` whose bit is set.
    template <bool track, bool is_read>
    void UpdatePageWatchersForRegion(u64 base, const RegionBits& mask) const;

    // True when the userfaultfd back end was chosen.
    bool UsesUserfaultfd() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace VideoCore
